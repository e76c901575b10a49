#!/usr/bin/env python3
"""Peak and settled resident memory of the running service under many concurrent clients.

Run through bench/memory_bounds.sh. Each scenario starts the service afresh, lets CLIENTS
connections hammer it for SECONDS, then measures how fast the resident memory falls once they go:
  range     an echo-like command with `Range: bytes=0-,0-,...` (thousands of ranges)
  download  download parts of the largest allowed size, each reply read slowly
  json      16 MiB JSON bodies on a command route, one long string each (as upload parts)
  json_values  the same with 16 MiB of [0],[0],... (the shape that costs the parser most)
Targets: peak under 256 MiB, back under 64 MiB within seconds. The clients come from several
loopback addresses (127.0.0.2 and up), so that each address stays within its share of the
connections and budgets and the budgets themselves are what bounds the service.

The service is stopped when it passes the safety ceiling (default 3072 MiB): that scenario
then reports the ceiling as a lower bound of its peak. Loopback only.
"""

import argparse
import json
import os
import shutil
import socket
import sys
import threading
import time

import service_process
from service_process import free_port

MIB = 1024 * 1024
HOST = "127.0.0.1"
# Client addresses: 256 clients make 32 per address, within one address's share of the workers.
ADDRESSES = 8
CLIENT = threading.local()


def rss_mib(pid, field="VmRSS"):
    """0 MiB once the process is gone."""
    return service_process.rss_mib(pid, field, 0.0)


class Service:
    def __init__(self, binary, fsroot, repo, work):
        self.binary, self.fsroot, self.work = binary, fsroot, work
        self.port = free_port()
        served = os.path.join(work, "served.bin")
        actions = [
            {"name": "echo", "command": "printf '%s' $$text"},
            {"name": "get_service_logs", "command": f"printf '%s\\n' {served} >&2"},
        ]
        service_process.write_config(fsroot, self.port, free_port(), actions, repo)
        self.process = service_process.launch(binary, fsroot, fsroot)
        service_process.wait_until_serving(lambda: post(self.port, "info", b"{}", timeout=1)[0] == 200, 300)

    def stop(self):
        service_process.stop(self.process, 30)


def connect(port, timeout):
    return service_process.connect(port, timeout, getattr(CLIENT, "source", HOST))


def request_bytes(route, body, extra=""):
    head = (f"POST /api/v1/{route} HTTP/1.1\r\nHost: {HOST}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n{extra}\r\n")
    return head.encode()


def read_status(s):
    data = b""
    while b"\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            return 0, data
        data += chunk
    return int(data.split(b" ", 2)[1]), data


def post(port, route, body, timeout=60, extra=""):
    try:
        with connect(port, timeout) as s:
            s.sendall(request_bytes(route, body, extra) + body)
            status, data = read_status(s)
            while True:
                chunk = s.recv(1 << 16)
                if not chunk:
                    return status, data
                data += chunk
    except OSError:
        return 0, b""


def slow_read(s, deadline, chunk, pause):
    """Reads the reply a chunk at a time, pausing in between, until it ends or the deadline."""
    while time.monotonic() < deadline:
        if not s.recv(chunk):
            return
        time.sleep(pause)


def range_client(port, deadline, counts):
    body = json.dumps({"text": "a" * 100_000}).encode()
    ranges = "Range: bytes=" + ",".join(["0-"] * 2700) + "\r\n"
    while time.monotonic() < deadline:
        status, _ = post(port, "echo", body, timeout=30, extra=ranges)
        counts[status] = counts.get(status, 0) + 1


def download_client(port, deadline, counts):
    body = json.dumps({"offset": "0", "length": str(64 * MIB)}).encode()
    while time.monotonic() < deadline:
        try:
            with connect(port, 30) as s:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
                s.sendall(request_bytes("get_service_logs_part", body) + body)
                status, _ = read_status(s)
                counts[status] = counts.get(status, 0) + 1
                if status == 200:
                    slow_read(s, deadline, 64 * 1024, 0.05)
                else:
                    time.sleep(0.1)
        except OSError:
            counts["error"] = counts.get("error", 0) + 1
            time.sleep(0.1)


BODIES = {}


def string_body():
    """16 MiB: one string member, as an upload part carries its Base64 text."""
    if "string" not in BODIES:
        prefix, suffix = b'{"data":"', b'"}'
        BODIES["string"] = prefix + b"A" * (16 * MIB - len(prefix) - len(suffix)) + suffix
    return BODIES["string"]


def values_body():
    """16 MiB of the values that cost Qt's parser the most memory per byte: [0],[0],..."""
    if "values" not in BODIES:
        prefix, suffix = b'{"data":[', b"[0]]}"
        count = (16 * MIB - len(prefix) - len(suffix)) // 4
        BODIES["values"] = prefix + b"[0]," * count + suffix
    return BODIES["values"]


def json_client(port, deadline, counts, body=None):
    body = body or string_body()
    while time.monotonic() < deadline:
        status, _ = post(port, "echo", body, timeout=60)
        counts[status] = counts.get(status, 0) + 1
        if status != 200:
            time.sleep(0.1)


def json_values_client(port, deadline, counts):
    json_client(port, deadline, counts, values_body())


SCENARIOS = {"range": range_client, "download": download_client, "json": json_client,
             "json_values": json_values_client}


def client(index, name, port, deadline, counts):
    CLIENT.source = f"127.0.0.{2 + index % ADDRESSES}"
    SCENARIOS[name](port, deadline, counts)


def run(service, name, clients, seconds, ceiling, settle):
    pid = service.process.pid
    if name == "download":
        status, _ = post(service.port, "get_service_logs", b"{}")
        if status != 200:
            raise RuntimeError("the download did not start")
    string_body(), values_body()
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")  # resets the peak (VmHWM) to the current resident size
    start_rss = rss_mib(pid)
    counts = {}
    deadline = time.monotonic() + seconds
    threads = [threading.Thread(target=client, args=(i, name, service.port, deadline, counts), daemon=True)
               for i in range(clients)]
    for t in threads:
        t.start()
    stopped = False
    while any(t.is_alive() for t in threads):
        if rss_mib(pid) > ceiling:
            service.process.kill()
            stopped = True
            break
        time.sleep(0.01)
    peak = ceiling if stopped else rss_mib(pid, "VmHWM")
    for t in threads:
        t.join(timeout=120)
    result = {"scenario": name, "clients": clients, "start_mib": round(start_rss, 1),
              "peak_mib": round(peak, 1), "stopped_at_ceiling": stopped,
              "replies": {str(k): v for k, v in sorted(counts.items(), key=str)}}
    if not stopped:
        went = time.monotonic()
        fall = None
        while time.monotonic() - went < settle:
            if fall is None and rss_mib(pid) < 64:
                fall = time.monotonic() - went
            time.sleep(0.05)
        result["under_64_mib_after_s"] = None if fall is None else round(fall, 2)
        result[f"rss_after_{settle}s_mib"] = round(rss_mib(pid), 1)
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--fsroot", required=True, help="the binary's fixed directory prefix")
    parser.add_argument("--repo", required=True)
    parser.add_argument("--clients", type=int, default=256)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--settle", type=int, default=10)
    parser.add_argument("--ceiling", type=float, default=3072, help="MiB")
    parser.add_argument("scenarios", nargs="*", default=list(SCENARIOS))
    args = parser.parse_args()
    work = os.path.join(args.fsroot, "bench-memory")
    os.makedirs(work, exist_ok=True)
    with open(os.path.join(work, "served.bin"), "wb") as f:
        f.truncate(256 * MIB)  # sparse: the page cache, not the service, holds its pages
    failed = False
    for name in args.scenarios:
        service = Service(args.binary, args.fsroot, args.repo, work)
        try:
            result = run(service, name, args.clients, args.seconds, args.ceiling, args.settle)
        finally:
            service.stop()
        fall = result.get("under_64_mib_after_s")
        result["meets_targets"] = result["peak_mib"] < 256 and fall is not None
        failed |= not result["meets_targets"]
        print(json.dumps(result), flush=True)
    shutil.rmtree(work, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
