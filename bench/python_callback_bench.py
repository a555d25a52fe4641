#!/usr/bin/python3
"""Live events per second into a Python callback (through c_portal) next to
the same stream into a C callback (vexo_c_callback_bench), in one run.

    /usr/bin/python3 bench/python_callback_bench.py [--build DIR] [--count N]
                     [--timeout S] [--payload BYTES]

It starts a mosquitto of its own on a free 127.0.0.1 port and the fake
terminal server announcing it, then both sides, each in its own process (the
library's state is per process), logged in to the same account. Once both
receive warm-up events, the same N Order events go to both at once, in two
phases:

  flowing  the sides are released first, then the stream is published as
           fast as one connection can: events/s as the broker delivers them,
           so a side that keeps up shows the delivery pace, not its own.
  backlog  the stream is published while the first event of each side waits
           inside its callback; once it has had time to reach both sides
           (1.5 times what the C side's flowing rate says, plus half a
           second), both are released: events/s draining a full queue, the
           callback path's own ceiling.

Both callbacks do the least a strategy could (compare the type name, count,
read the clock at the first and last event), so the ratio is what the
binding costs per event. Not a test: run it by hand.
"""
import argparse
import os
import queue
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
ACCOUNT = "A"
ORDER_TOPIC = "pb/accounts/%s/order" % ACCOUNT
WARM_TOPIC = "pb/accounts/%s/cash" % ACCOUNT


class BenchError(Exception):
    pass


# ---------------------------------------------------------------- Python side
# Runs in a process of its own: python_callback_bench.py --python-side ADDR.
# Speaks the same line protocol as vexo_c_callback_bench (see its header).

def python_side(terminal_address):
    import c_portal

    warm = threading.Event()
    gate = threading.Event()
    done = threading.Event()
    monotonic_ns = time.monotonic_ns
    # Closure cells rather than globals: the cheapest state a Python
    # callback can keep, as in the C side's plain statics.
    count = 0
    target = 0
    first = last = 0

    def on_event(name, payload):
        nonlocal count, first, last
        if name != "core.api.Order":
            if not warm.is_set():
                warm.set()
            return
        count += 1
        if count == 1:
            gate.wait()
            first = monotonic_ns()
        if count == target:
            last = monotonic_ns()
            done.set()

    def say(line):
        sys.stdout.write(line + "\n")
        sys.stdout.flush()

    c_portal.py_vxi_set_serv_addr(terminal_address)
    c_portal.py_vxi_set_token("bench-token")
    c_portal.py_vxi_set_data_callback(on_event)
    status = c_portal.py_vxi_login(ACCOUNT)
    if status != 0:
        raise SystemExit("python side: login failed with %d" % status)
    status = c_portal.py_vxi_start()
    if status != 0:
        raise SystemExit("python side: start failed with %d" % status)
    say("started")
    warm.wait()
    say("warm")

    timeout = 60.0
    for line in sys.stdin:
        words = line.split()
        if words[:1] == ["arm"]:
            gate.clear()
            done.clear()
            target, timeout = int(words[1]), float(words[2])
            count = 0
            first = last = 0
            say("armed")
        elif words[:1] == ["go"]:
            gate.set()
            finished = done.wait(timeout)
            # Past the deadline the run thread may still be counting: the
            # figures are then a lower bound, reported as not done.
            say("result %d %d %d %d" % (count, first, last if finished else monotonic_ns(), int(finished)))
    c_portal.py_vxi_stop()


# ---------------------------------------------------------------- publisher
# A bare MQTT 3.1.1 connection at QoS 0: no client library needed, and a
# whole burst leaves in one sendall, faster than either side can take it.

def _utf8(text):
    raw = text.encode("utf-8")
    return struct.pack("!H", len(raw)) + raw


def _packet(kind, body):
    n, length = len(body), bytearray()
    while True:
        byte, n = n % 128, n // 128
        length.append(byte | (0x80 if n else 0))
        if not n:
            break
    return bytes([kind]) + bytes(length) + body


class Publisher:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        # Keep-alive 0: the broker never drops us while a long phase runs.
        connect = _utf8("MQTT") + bytes([4, 0x02]) + struct.pack("!H", 0) + _utf8("vexo-callback-bench-pub")
        self.sock.sendall(_packet(0x10, connect))
        ack = self._read(4)
        if ack[0] != 0x20 or ack[3] != 0:
            raise BenchError("broker refused the publisher: %r" % ack)

    def _read(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise BenchError("broker closed the publisher's connection")
            data += chunk
        return data

    def publish(self, topic, payload, times=1):
        self.sock.sendall(_packet(0x30, _utf8(topic) + payload) * times)

    def sync(self):
        """Returns once the broker has taken in everything sent before (it
        answers a ping only after the publishes ahead of it). Delivery to
        the subscribers may still be under way."""
        self.sock.sendall(bytes([0xC0, 0]))
        if self._read(2) != bytes([0xD0, 0]):
            raise BenchError("unexpected answer to a ping")

    def close(self):
        try:
            self.sock.sendall(bytes([0xE0, 0]))
        finally:
            self.sock.close()


# ---------------------------------------------------------------- driver

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, proc, what, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise BenchError("%s exited with %s" % (what, proc.returncode))
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.02)
    raise BenchError("%s did not listen on %d" % (what, port))


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Side:
    """One side's process and its line protocol."""

    def __init__(self, name, argv, env, cwd):
        self.name = name
        self.proc = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, bufsize=1)
        self.lines = queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.proc.stdout:
            self.lines.put(line.strip())
        self.lines.put(None)

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def expect(self, word, timeout):
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise BenchError("%s side: no %r within %g s" % (self.name, word, timeout)) from None
        if line is None or line.split()[:1] != [word]:
            raise BenchError("%s side: expected %r, got %r (exit %s)" % (self.name, word, line, self.proc.poll()))
        return line.split()[1:]

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(10)
            except (OSError, subprocess.TimeoutExpired):
                stop(self.proc)


def run_phase(phase, sides, pub, count, timeout, payload, settle=0.0):
    for s in sides:
        s.send("arm %d %g" % (count, timeout))
    for s in sides:
        s.expect("armed", 10)
    if phase == "flowing":
        for s in sides:
            s.send("go")
        pub.publish(ORDER_TOPIC, payload, count)
        pub.sync()
    else:
        pub.publish(ORDER_TOPIC, payload, count)
        pub.sync()
        # The broker has taken the whole stream in, but hands it to each
        # connection only as fast as that side's network thread reads: wait
        # for the delivery the flowing phase measured, with room to spare.
        time.sleep(settle)
        for s in sides:
            s.send("go")
    results = {}
    for s in sides:
        got, first, last, done = (int(w) for w in s.expect("result", timeout + 10))
        span = (last - first) / 1e9
        rate = (got - 1) / span if got > 1 and span > 0 else 0.0
        results[s.name] = (got, rate, bool(done))
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", type=Path, default=Path(os.environ.get("VEXO_BUILD_DIR", REPO / "build")),
                        help="build folder with bin/ and lib/ (default: $VEXO_BUILD_DIR or the repository's build)")
    parser.add_argument("--count", type=int, default=100000, help="Order events per phase (default 100000)")
    parser.add_argument("--timeout", type=float, default=60, help="seconds a side may take per phase (default 60)")
    parser.add_argument("--payload", type=int, default=200, help="bytes per event (default 200)")
    parser.add_argument("--python", default="/usr/bin/python3", help="interpreter c_portal is built for")
    parser.add_argument("--python-side", metavar="TERMINAL", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.python_side:
        python_side(args.python_side)
        return 0

    build = args.build.resolve()
    c_side = build / "bin" / "vexo_c_callback_bench"
    terminal_server = build / "bin" / "fake_terminal_server"
    for needed in (c_side, terminal_server):
        if not needed.exists():
            raise BenchError("%s is not built" % needed)
    if not list((build / "lib").glob("c_portal*.so")):
        raise BenchError("c_portal is not built in %s" % (build / "lib"))
    if args.count < 2:
        raise BenchError("--count must be at least 2")

    work = Path(tempfile.mkdtemp(prefix="vexo-callback-bench-"))
    procs, sides, pub = [], [], None
    try:
        port = free_port()
        # No cap on queued messages: a burst is never thinned out by the broker.
        (work / "mosquitto.conf").write_text("listener %d 127.0.0.1\nallow_anonymous true\n"
                                             "max_queued_messages 0\nlog_dest none\n" % port)
        broker = subprocess.Popen(["mosquitto", "-c", str(work / "mosquitto.conf")], cwd=work,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(broker)
        wait_for_port(port, broker, "mosquitto")

        terminal = subprocess.Popen([str(terminal_server), "0", "127.0.0.1:%d" % port], cwd=work,
                                    stdout=subprocess.PIPE, text=True)
        procs.append(terminal)
        line = terminal.stdout.readline().strip()
        if not line.startswith("listening "):
            raise BenchError("fake_terminal_server said %r" % line)
        address = line.split()[1]

        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join([str(REPO / "python"), str(build / "lib")])
        sides = [Side("C", [str(c_side), address], env, work),
                 Side("Python", [args.python, str(Path(__file__).resolve()), "--python-side", address], env, work)]
        for s in sides:
            s.expect("started", 30)

        pub = Publisher(port)
        # Warm-up events (Cash, which the sides only note) until both
        # subscriptions carry traffic end to end.
        warm = queue.Queue()
        for s in sides:
            threading.Thread(target=lambda s=s: warm.put(s.lines.get()), daemon=True).start()
        seen, deadline = [], time.monotonic() + 10
        while len(seen) < len(sides) and time.monotonic() < deadline:
            pub.publish(WARM_TOPIC, b"warm-up")
            try:
                seen.append(warm.get(timeout=0.02))
            except queue.Empty:
                pass
        if seen != ["warm"] * len(sides):
            raise BenchError("warm-up failed: %r" % seen)
        pub.sync()
        time.sleep(0.2)  # late warm-up events drain before the first phase

        payload = (b"vexo-bench-" * (args.payload // 11 + 1))[:args.payload]
        flowing = run_phase("flowing", sides, pub, args.count, args.timeout, payload)
        # The C callback keeps up with delivery, so its flowing rate is the
        # broker-to-library pace.
        delivery = flowing["C"][1]
        settle = min(args.timeout, 0.5 + 1.5 * args.count / delivery) if delivery else args.timeout
        backlog = run_phase("backlog", sides, pub, args.count, args.timeout, payload, settle)
        table = [("flowing", flowing), ("backlog", backlog)]
    finally:
        for s in sides:
            s.close()
        if pub:
            pub.close()
        for p in reversed(procs):
            stop(p)
        shutil.rmtree(work, ignore_errors=True)

    print("events into a callback: %d Order events of %d bytes per phase, both sides on one broker at once"
          % (args.count, args.payload))
    print("%-8s %-7s %9s %12s %9s" % ("phase", "side", "events", "events/s", "us/event"))
    for phase, results in table:
        for name in ("C", "Python"):
            got, rate, done = results[name]
            print("%-8s %-7s %9d %12.0f %9.3f%s" % (phase, name, got, rate, 1e6 / rate if rate else 0,
                                                    "" if done else "  (timed out: a lower bound)"))
    print("Python / C events/s: " + ", ".join(
        "%s %.3f" % (phase, r["Python"][1] / r["C"][1] if r["C"][1] else 0) for phase, r in table))
    if backlog["C"][1] < 2 * flowing["C"][1]:
        print("note: the C side drained its backlog hardly faster than it was delivered, so the queue was "
              "probably not full when released; the backlog figures are then delivery-bound")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BenchError as e:
        sys.exit("python callback bench: %s" % e)
