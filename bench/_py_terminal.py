"""Plain-Python renderings of the terminal session's receiving side, for the
benchmark only: the frame read as the session's description gives it (a 12-byte
read, then the body), and a chunked reader as a careful Python programmer would
write it."""
import json
import logging
import queue
import socket
import struct
import threading

from orbisk.mod.tradeapi.sdk.common.broker_enums import PacketType
from orbisk.mod.tradeapi.sdk.utils import NameDict
from orbisk.utils.logger import system_log

HEADER = struct.Struct("<4sII")
TYPES = {m.value: m for m in PacketType}
LOST = "服务端连接断开。"


class _Base:
    queue_class = queue.Queue

    def __init__(self, ip, port, begin=b"\xaa"):
        self.begin = begin
        self._closed = False
        self._socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._socket.setsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE, 1)
        self._socket.connect((ip, port))
        self.packet_queue = {}
        self.logger = system_log
        self._queue = self.queue_class()
        self._recv_d = threading.Thread(target=self._recv_data)
        self._recv_d.start()

    def _deliver(self, type_number, length, raw):
        packet = NameDict(packet_type=TYPES[type_number], data=raw.rstrip(b"\0"))
        self.packet_queue.get(packet.packet_type, self._queue).put((type_number, packet))
        if self.logger.isEnabledFor(logging.DEBUG):
            self.logger.debug("recv_data", extra={"length": length, "data": raw})

    def recv_packet(self, packet_type=None, queue=None):
        q = queue or self._queue
        while True:
            code, payload = q.get()
            if code < 0:
                raise RuntimeError(payload)
            if packet_type is not None and payload.packet_type != packet_type:
                continue
            try:
                data = payload.data
                return payload.packet_type, (json.loads(data.decode("gbk")) if data else data)
            except Exception as e:
                self.logger.error("recv_packet_fail", extra={"reason": str(e)})
                raise

    def close(self):
        self._closed = True
        try:
            self._socket.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._socket.close()
        self._recv_d.join()


class PartSession(_Base):
    """Reads a 12-byte header, then the body, one frame at a time."""

    def _read(self, n):
        parts = []
        while n:
            chunk = self._socket.recv(n)
            if not chunk:
                return None
            parts.append(chunk)
            n -= len(chunk)
        return b"".join(parts)

    def _recv_data(self):
        try:
            while not self._closed:
                header = self._read(12)
                if header is None:
                    break
                begin, type_number, length = HEADER.unpack(header)
                if not begin.startswith(self.begin):
                    continue
                raw = self._read(length + 1)
                if raw is None:
                    break
                self._deliver(type_number, length, raw)
            else:
                return
        except OSError:
            pass
        self._queue.put((-1, LOST))


class ChunkedSession(_Base):
    """Reads 256 KiB at a time and cuts frames with struct.unpack_from."""

    queue_class = queue.SimpleQueue

    def _recv_data(self):
        buf = b""
        unpack_from = HEADER.unpack_from
        try:
            while not self._closed:
                chunk = self._socket.recv(262144)
                if not chunk:
                    break
                buf = buf + chunk if buf else chunk
                pos, size = 0, len(buf)
                while size - pos >= 12:
                    begin, type_number, length = unpack_from(buf, pos)
                    if not begin.startswith(self.begin):
                        pos += 12
                        continue
                    end = pos + 13 + length
                    if end > size:
                        break
                    self._deliver(type_number, length, buf[pos + 12:end])
                    pos = end
                buf = buf[pos:]
            else:
                return
        except OSError:
            pass
        self._queue.put((-1, LOST))
