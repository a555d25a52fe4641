"""Helpers shared by the c_portal tests and the scenario programs they run.

Scenario programs run in their own interpreter (the library's state is per
process); they print their findings as one JSON line that starts with
RESULT_MARK.
"""
import json
import logging
import socket
import struct

RESULT_MARK = "@@result "


def _hex_bytes(value):
    if isinstance(value, (bytes, bytearray)):
        return value.hex()
    raise TypeError("cannot report %r" % (value,))


def emit(result):
    """Reports `result` as JSON; bytes are written as hexadecimal text."""
    print(RESULT_MARK + json.dumps(result, default=_hex_bytes), flush=True)


class LogCapture(logging.Handler):
    """Collects (level name, message) of every record logged to a logger."""

    def __init__(self, logger_name="vexotrade"):
        super().__init__(level=logging.DEBUG)
        self.records = []
        self._logger = logging.getLogger(logger_name)

    def emit(self, record):
        self.records.append((record.levelname, record.getMessage()))

    def __enter__(self):
        self._old_level = self._logger.level
        self._logger.setLevel(logging.DEBUG)
        self._logger.addHandler(self)
        return self

    def __exit__(self, *exc):
        self._logger.removeHandler(self)
        self._logger.setLevel(self._old_level)


def _utf8(text):
    raw = text.encode("utf-8")
    return struct.pack("!H", len(raw)) + raw


def _remaining_length(n):
    out = bytearray()
    while True:
        byte, n = n % 128, n // 128
        out.append(byte | (0x80 if n else 0))
        if not n:
            return bytes(out)


def _packet(kind, body):
    return bytes([kind]) + _remaining_length(len(body)) + body


def mqtt_publish(port, messages, client_id="vexo-test-publisher"):
    """Publishes (topic, payload) pairs at QoS 0 over one MQTT 3.1.1
    connection to 127.0.0.1:port, in order, then disconnects cleanly."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        connect = _utf8("MQTT") + bytes([4, 0x02]) + struct.pack("!H", 30) + _utf8(client_id)
        sock.sendall(_packet(0x10, connect))
        ack = sock.recv(4)
        if len(ack) != 4 or ack[0] != 0x20 or ack[3] != 0:
            raise RuntimeError("broker refused the connection: %r" % ack)
        for topic, payload in messages:
            sock.sendall(_packet(0x30, _utf8(topic) + bytes(payload)))
        sock.sendall(bytes([0xE0, 0]))
