"""Starting and stopping the service binary for the Python benchmarks that drive it over loopback,
and the pieces those benchmarks share: its configuration, free ports, its resident memory, client
sockets from a chosen loopback address."""

import json
import os
import shutil
import signal
import socket
import subprocess
import time

HOST = "127.0.0.1"
REPO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def rss_mib(pid, field="VmRSS", missing=None):
    """The field of /proc/PID/status in MiB; missing when the process or the field is gone."""
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return missing


def write_config(fsroot, main_port, break_port, actions, repo=REPO, host=HOST):
    """The service's configuration under fsroot: both ports on host (loopback unless a benchmark
    gives the address of a network namespace's link it made), the given actions and the
    repository's logging settings."""
    config = os.path.join(fsroot, "etc/velk")
    os.makedirs(config, exist_ok=True)
    os.makedirs(os.path.join(fsroot, "var/lib/velk/cache"), exist_ok=True)
    shutil.copy(os.path.join(repo, "config/velk-controller.log.ini"), config)
    with open(os.path.join(config, "velk-controller.json"), "w") as f:
        json.dump({"host": host, "main_port": main_port, "break_port": break_port}, f)
    with open(os.path.join(config, "velk-controller-actions.json"), "w") as f:
        json.dump({"actions": actions}, f)


def launch(binary, fsroot, mount, preexec_fn=None, nofile=None):
    """Starts binary on fsroot's files, its output discarded. When mount (the directory the binary
    was built to use) differs from fsroot, fsroot is bound over it in a private mount namespace
    (needs root), so that another build's binary runs on these files without touching its own.
    With nofile, the binary runs with that descriptor limit, soft and hard (prlimit; raising the
    hard limit needs root). Every wrapper execs, so the process's pid is the binary's."""
    command = [binary]
    if os.path.realpath(fsroot) != os.path.realpath(mount):
        script = 'mount --bind "$1" "$2" && shift 2 && exec "$@"'
        command = ["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", fsroot, mount, binary]
    if nofile:
        command = ["prlimit", f"--nofile={nofile}:{nofile}", "--"] + command
    return subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=preexec_fn)


def connect(port, timeout, source=HOST):
    """A connection to the service's port from the loopback address source, without Nagle's delay."""
    sock = socket.create_connection((HOST, port), timeout=timeout, source_address=(source, 0))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def request_bytes(route, body=b"{}", close=True):
    """A whole POST of body to the route, with Connection: close when close."""
    head = (f"POST /api/v1/{route} HTTP/1.1\r\nHost: {HOST}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\n" + ("Connection: close\r\n" if close else "") + "\r\n")
    return head.encode() + body


def wait_until_serving(answers_info, attempts):
    """Polls answers_info() every 50 ms until it is true; RuntimeError after attempts tries."""
    for _ in range(attempts):
        if answers_info():
            return
        time.sleep(0.05)
    raise RuntimeError("the service did not start")


def stop(process, seconds):
    """SIGTERM, then SIGKILL if the process has not exited within seconds."""
    if process.poll() is not None:
        return
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(seconds)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
