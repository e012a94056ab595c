"""Terminal frames: a loopback terminal streams frames with ~100-byte JSON bodies
that are taken and decoded through `recv_packet`, against (a) a plain-Python
session reading a 12-byte header and then the body per frame into a
`queue.Queue`, and (b) a chunked plain-Python reader (256 KiB reads,
`struct.unpack_from`, `queue.SimpleQueue`); and `send_packet` against
`json.dumps` + `struct.pack` + `sendall`."""
import json
import os
import socket
import struct
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))
from _py_terminal import ChunkedSession, PartSession  # noqa: E402
from _timing import interleaved, row  # noqa: E402
from terminal_peer import RESPONSE, TerminalPeer, json_frame  # noqa: E402

from orbisk.mod.tradeapi.sdk.broker_session import NimboSession  # noqa: E402
from orbisk.mod.tradeapi.sdk.common.broker_enums import PacketType  # noqa: E402

FRAMES = 40000
SENDS = 40000


def body(i):
    return {"id": str(i), "ReqType": 8193,
            "result": {"symbol": "600000.XSHG", "price": 10.53 + i % 7, "volume": 1200, "side": "买入"}}


def make_stream(n):
    return b"".join(json_frame(RESPONSE, body(i)) for i in range(n))


def receive(peer, cls, blob, n, keep=False):
    s = cls(*peer.address)
    conn = peer.connection()
    sender = threading.Thread(target=conn.send, args=(blob,))
    sender.start()
    if keep:
        out = [s.recv_packet() for _ in range(n)]
    else:
        recv = s.recv_packet
        for _ in range(n):
            recv()
        out = None
    sender.join()
    s.close()
    return out


class Sink:
    """A listener on 127.0.0.1 that reads and drops everything sent to it."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.address = self.listener.getsockname()
        self.received = {}
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._drain, args=(sock,), daemon=True).start()

    def _drain(self, sock):
        while sock.recv(1 << 20):
            pass
        sock.close()


def plain_send(sock, packet_type, data, header=struct.Struct("<4sII"), dumps=json.dumps):
    b = dumps(data, separators=(",", ":")).encode("gbk")
    sock.sendall(header.pack(b"\xaa", packet_type.value, len(b)) + b + b"\0")


def main():
    peer = TerminalPeer()
    # Same packets, same decoded bodies, on every side.
    small = make_stream(300)
    expected = [(PacketType.Response, body(i)) for i in range(300)]
    for cls in (NimboSession, PartSession, ChunkedSession):
        assert receive(peer, cls, small, 300, keep=True) == expected, cls

    blob = make_stream(FRAMES)
    ours, part, chunked = interleaved([lambda: receive(peer, NimboSession, blob, FRAMES),
                                       lambda: receive(peer, PartSession, blob, FRAMES),
                                       lambda: receive(peer, ChunkedSession, blob, FRAMES)], repeat=5)
    row("recv_packet per frame, vs 12-byte header read", ours / FRAMES, part / FRAMES)
    row("recv_packet per frame, vs 256 KiB chunked reader", ours / FRAMES, chunked / FRAMES)
    print("frames/s: ours %.0f, header-read Python %.0f, chunked Python %.0f"
          % (FRAMES / ours, FRAMES / part, FRAMES / chunked))

    sink = Sink()
    # The bytes on the wire are the same.
    session = NimboSession(*peer.address)
    conn = peer.connection()
    session.send_packet(PacketType.Request, body(7))
    plain = socket.create_connection(peer.address)
    plain_conn = peer.connection()
    plain_send(plain, PacketType.Request, body(7))
    conn.next_request()
    plain_conn.next_request()
    assert conn.raw == plain_conn.raw, (conn.raw, plain_conn.raw)
    session.close()
    plain.close()

    session = NimboSession(*sink.address)
    plain = socket.create_connection(sink.address)
    data = [body(i) for i in range(SENDS)]
    send = session.send_packet

    def ours_send():
        for d in data:
            send(PacketType.Request, d)

    def plain_sends():
        for d in data:
            plain_send(plain, PacketType.Request, d)

    o, t = interleaved([ours_send, plain_sends], repeat=5)
    row("send_packet per frame, vs json.dumps + struct.pack + sendall", o / SENDS, t / SENDS)
    print("sends/s: ours %.0f, Python %.0f" % (SENDS / o, SENDS / t))
    session.close()
    plain.close()
    peer.close()


if __name__ == "__main__":
    main()
