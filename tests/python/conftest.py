"""Fixtures of the c_portal tests: the built module, Python classes of the
schemas, a real mosquitto broker and the fake terminal server, and a runner
for scenario programs that need a fresh process."""
import os

# The C++ descriptor pool of python3-protobuf would clash with the one inside
# libvexotrade once both are loaded; the pure-Python runtime keeps its own.
os.environ["PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION"] = "python"

import glob
import json
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import time
import types
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
BUILD = Path(os.environ.get("VEXO_BUILD_DIR", REPO / "build")).resolve()
LIB_DIR = BUILD / "lib"
PYTHON = "/usr/bin/python3"

sys.path[:0] = [str(REPO / "python"), str(LIB_DIR), str(HERE)]

from portal_support import RESULT_MARK  # noqa: E402


def _generate_schema_classes(out_dir):
    out_dir.mkdir(parents=True, exist_ok=True)
    subprocess.run(
        ["protoc", "-I", str(REPO / "message"), "-I", str(BUILD / "message" / "options"),
         "--python_out=" + str(out_dir), "gogo.proto", "annotations.proto", "http.proto",
         "common.proto", "account.proto", "trade.service.proto"],
        check=True)
    return out_dir


def pytest_configure(config):
    if not glob.glob(str(LIB_DIR / "c_portal*.so")):
        raise pytest.UsageError("c_portal is not built in %s (set VEXO_BUILD_DIR)" % LIB_DIR)
    config.vexo_schema_dir = _generate_schema_classes(Path(tempfile.mkdtemp(prefix="vexo-schemas-")))
    sys.path.insert(0, str(config.vexo_schema_dir))


def pytest_unconfigure(config):
    if getattr(config, "vexo_schema_dir", None):
        shutil.rmtree(config.vexo_schema_dir, ignore_errors=True)


@pytest.fixture(scope="session")
def schema_dir(pytestconfig):
    return pytestconfig.vexo_schema_dir


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _wait_for_port(port, proc, what, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("%s exited with %s" % (what, proc.returncode))
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("%s did not listen on %d" % (what, port))


def _stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


@pytest.fixture(scope="session")
def broker_port(tmp_path_factory):
    conf_dir = tmp_path_factory.mktemp("mosquitto")
    port = free_port()
    conf = conf_dir / "mosquitto.conf"
    conf.write_text("listener %d 127.0.0.1\nallow_anonymous true\n" % port)
    log = open(conf_dir / "mosquitto.log", "wb")
    proc = subprocess.Popen(["mosquitto", "-c", str(conf)], stdout=log, stderr=subprocess.STDOUT)
    try:
        _wait_for_port(port, proc, "mosquitto")
        yield port
    finally:
        _stop(proc)
        log.close()


def start_terminal(broker_address):
    proc = subprocess.Popen([str(BUILD / "bin" / "fake_terminal_server"), "0", broker_address],
                            stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline().strip()
    if not line.startswith("listening 127.0.0.1:"):
        _stop(proc)
        raise RuntimeError("fake_terminal_server said %r" % line)
    return proc, line.split()[1]


@pytest.fixture(scope="session")
def terminal(broker_port):
    """Address of a fake terminal that announces the running broker."""
    proc, address = start_terminal("127.0.0.1:%d" % broker_port)
    try:
        yield address
    finally:
        _stop(proc)


@pytest.fixture
def terminal_without_broker():
    """Address of a fake terminal that announces a broker nobody listens on."""
    proc, address = start_terminal("127.0.0.1:%d" % free_port())
    try:
        yield address
    finally:
        _stop(proc)


class ScenarioResult:
    def __init__(self, proc, elapsed):
        self.returncode = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr
        self.elapsed = elapsed
        marked = [l[len(RESULT_MARK):] for l in proc.stdout.splitlines() if l.startswith(RESULT_MARK)]
        self.results = [json.loads(l) for l in marked]

    @property
    def result(self):
        assert self.results, "scenario printed no result\nstdout:\n%s\nstderr:\n%s" % (self.stdout, self.stderr)
        return self.results[-1]


@pytest.fixture
def run_scenario(schema_dir):
    """Runs a Python program in a fresh /usr/bin/python3 with c_portal, its
    package, the schema classes and portal_support importable. The program
    sees VEXO_TERMINAL / VEXO_BROKER_PORT when given."""

    def run(code, env=None, timeout=60, pythonpath=None, interrupt_when=None, signum=signal.SIGINT):
        """interrupt_when: a line of standard output after which the program
        gets `signum` (SIGINT unless told otherwise)."""
        full_env = dict(os.environ)
        full_env["PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION"] = "python"
        paths = pythonpath if pythonpath is not None else [REPO / "python", LIB_DIR]
        full_env["PYTHONPATH"] = os.pathsep.join(str(p) for p in [*paths, HERE, schema_dir])
        full_env.update({k: str(v) for k, v in (env or {}).items()})
        start = time.monotonic()
        if interrupt_when is None:
            proc = subprocess.run([PYTHON, "-c", textwrap.dedent(code)], env=full_env, capture_output=True,
                                  text=True, timeout=timeout)
            return ScenarioResult(proc, time.monotonic() - start)
        with subprocess.Popen([PYTHON, "-c", textwrap.dedent(code)], env=full_env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True) as child:
            try:
                lines = []
                for line in child.stdout:
                    lines.append(line)
                    if line.strip() == interrupt_when:
                        child.send_signal(signum)
                        break
                out, err = child.communicate(timeout=timeout)
            except subprocess.TimeoutExpired:
                child.kill()
                raise
        finished = types.SimpleNamespace(returncode=child.returncode, stdout="".join(lines) + out, stderr=err)
        return ScenarioResult(finished, time.monotonic() - start)

    return run
