"""A loopback HTTP peer that writes its replies byte for byte from a script,
for the web clients' exchange: it can stop anywhere in a reply (inside the
status line, a header, a body) and watches when the client shuts its end."""
import json
import socket
import threading
import time

from together import stop_listening

LOGIN = json.dumps({"meta": {"code": 200, "message": "ok"}, "data": {"token": "script-token"}}).encode()


class ScriptPeer:
    """Answers a login (a path ending in "/login") at once with a token, and any
    other request by `script(path)`: (pieces, pause, end), the raw reply's pieces
    (bytes, or None for a pause of `pause` seconds) and whether the reply ends
    after them (the peer then shuts its sending side).  It then reads until the
    client shuts its end.  `asked` holds the paths asked, `ended` those whose
    connection the client has shut, in order."""

    def __init__(self, script):
        self.script = script
        self.asked, self.ended = [], []
        self.server = socket.create_server(("127.0.0.1", 0), backlog=64)
        self.url = "http://127.0.0.1:%d" % self.server.getsockname()[1]
        self._accepting = threading.Thread(target=self._serve, daemon=True)
        self._accepting.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def _answer(self, conn):
        with conn:
            try:
                request = b""
                while b"\r\n\r\n" not in request:
                    data = conn.recv(65536)
                    if not data:
                        return
                    request += data
                path = request.split(b" ")[1].decode()
                if path.endswith("/login"):
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(LOGIN), LOGIN))
                    return
                self.asked.append(path)
                pieces, pause, end = self.script(path)
                for piece in pieces:
                    if piece is None:
                        time.sleep(pause)
                    else:
                        conn.sendall(piece)
                if end:
                    conn.shutdown(socket.SHUT_WR)
                conn.settimeout(60)
                while conn.recv(65536):
                    pass
                self.ended.append(path)
            except OSError:
                pass

    def wait(self, what, count, timeout=60):
        """The sorted list `what` (asked or ended) once it holds `count` paths, or
        as it stands after `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while len(what) < count and time.monotonic() < deadline:
            time.sleep(0.01)
        return sorted(what)

    def close(self):
        stop_listening(self.server, self._accepting)
