#!/usr/bin/env python3
"""What a request head and its framing cost the running service, measured against a binary.

Usage: front_head.py BINARY FSROOT MOUNT SCENARIO [CONNECTIONS] [MIB]
  BINARY, FSROOT, MOUNT as for front_resources.py.
  SCENARIO one of:
    line     CONNECTIONS per port each send a request line of MIB MiB of 'a' without a line end:
             the service's peak and settled resident memory, how each connection ended.
    headers  CONNECTIONS per port each send one head of MIB MiB of short header lines ("X: a"):
             the same figures.
    slow     one connection sends a head a byte every 4 s: how long it stays open and what it gets;
             meanwhile `info` from 127.0.0.1 every second: the worst round trip.
    framing  one request per shape whose body is a whole second request (set_controller_name):
             the replies that come back and whether the name changed.
    pause    a body that pauses 6 s mid-way: the reply, and whether its rest ran as a request.
    stop     at SIGTERM, one connection mid-head, one mid-body, one accepted with nothing sent:
             what each receives.
Loopback only. Prints one line per figure.
"""
import json
import os
import signal
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from front_resources import Service, post, read_all  # noqa: E402
from service_process import connect, rss_mib  # noqa: E402


class Sampler:
    """The service's resident memory every 20 ms, from a thread of its own."""

    def __init__(self, pid):
        self.pid, self.peak, self.stopping = pid, 0.0, threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        while not self.stopping.is_set():
            resident = rss_mib(self.pid)
            if resident is None:
                return
            self.peak = max(self.peak, resident)
            time.sleep(0.02)

    def stop(self):
        self.stopping.set()
        self.thread.join()


def first_line(data):
    return data.split(b"\r\n")[0].decode(errors="replace") or "closed without reply"


def flood(port, prefix, chunk, total, outcomes, index):
    """Sends prefix then chunk repeated up to total bytes; records how the connection ended."""
    start = time.monotonic()
    try:
        with connect(port, 30) as sock:
            sock.sendall(prefix)
            sent = len(prefix)
            try:
                while sent < total:
                    sock.sendall(chunk)
                    sent += len(chunk)
                how = "all sent"
            except OSError as error:
                how = f"cut after {sent // 1024} KiB ({type(error).__name__})"
            sock.settimeout(5)
            reply = read_all(sock)
            outcomes[index] = f"{how}; {first_line(reply)}; {time.monotonic() - start:.1f} s"
    except OSError as error:
        outcomes[index] = f"failed: {error}"


def memory(args, scenario, connections, mib):
    service = Service(*args, [{"name": "true", "command": "true"}])
    try:
        pid = service.process.pid
        settled_before = rss_mib(pid, missing=0.0)
        total = mib * 1024 * 1024
        if scenario == "line":
            prefix, chunk = b"GET /", b"a" * 65536
        else:
            prefix, chunk = b"GET /api/v1/info HTTP/1.1\r\nHost: 127.0.0.1\r\n", b"X: a\r\n" * 10923
        sampler = Sampler(pid)
        outcomes = {}
        threads = []
        for port in (service.main_port, service.break_port):
            for _ in range(connections):
                index = len(threads)
                threads.append(threading.Thread(target=flood, args=(port, prefix, chunk, total, outcomes, index)))
        start = time.monotonic()
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        elapsed = time.monotonic() - start
        time.sleep(3)
        sampler.stop()
        print(f"{scenario}: {connections} connections per port, {mib} MiB each: peak resident "
              f"{sampler.peak:.0f} MiB (idle {settled_before:.0f} MiB, "
              f"3 s after {rss_mib(pid, missing=0.0):.0f} MiB), {elapsed:.1f} s")
        kinds = {}
        for outcome in outcomes.values():
            # "cut after N KiB (error); status; seconds" -> "cut (error); status"
            parts = outcome.split("; ")
            how = parts[0].split(" after ")[0] + (" (" + parts[0].split("(")[1] if "(" in parts[0] else "")
            kind = "; ".join([how] + parts[1:2])
            kinds[kind] = kinds.get(kind, 0) + 1
        for kind, count in sorted(kinds.items()):
            print(f"{scenario}:   {count} x {kind}")
    finally:
        service.stop()


def info_round_trips(port, stopping, worst):
    while not stopping.is_set():
        start = time.monotonic()
        status, _ = post(port, "info", timeout=10)
        worst[0] = max(worst[0], time.monotonic() - start)
        if status != 200:
            worst[1] += 1
        time.sleep(1)


def slow(args):
    service = Service(*args, [{"name": "true", "command": "true"}])
    try:
        stopping, worst = threading.Event(), [0.0, 0]
        poller = threading.Thread(target=info_round_trips, args=(service.main_port, stopping, worst))
        poller.start()
        head = b"POST /api/v1/info HTTP/1.1\r\nHost: 127.0.0.1\r\n" + b"X-Pad: " + b"a" * 200
        start = time.monotonic()
        outcome = "still open after 60 s"
        with connect(service.main_port, 4) as sock:
            for byte in head:
                try:
                    data = sock.recv(4096)
                    outcome = f"{first_line(data)} after {time.monotonic() - start:.1f} s"
                    break
                except socket.timeout:
                    pass
                if time.monotonic() - start > 60:
                    break
                try:
                    sock.sendall(bytes([byte]))
                except OSError:
                    outcome = f"reset after {time.monotonic() - start:.1f} s"
                    break
        stopping.set()
        poller.join()
        print(f"slow: a head byte every 4 s: {outcome}; worst info meanwhile {worst[0] * 1000:.0f} ms, "
              f"{worst[1]} not 200")
    finally:
        service.stop()


def controller_name(port):
    _, body = post(port, "get_controller_name")
    return (body or {}).get("controller_name", "?") if isinstance(body, dict) else "?"


def framing(args):
    service = Service(*args, [{"name": "true", "command": "true"}])
    try:
        inner = json.dumps({"controller_name": "smuggled"}).encode()
        hidden = (b"POST /api/v1/set_controller_name HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  b"Content-Type: application/json\r\nContent-Length: " + str(len(inner)).encode()
                  + b"\r\nConnection: close\r\n\r\n" + inner)
        length = str(len(hidden)).encode()
        start = b"POST /api/v1/info HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        shapes = {
            "multipart without boundary": start + b"Content-Type: multipart/form-data\r\nContent-Length: " + length
            + b"\r\n\r\n",
            "space before colon": start + b"Content-Type: application/json\r\nContent-Length : " + length
            + b"\r\n\r\n",
            "tab before colon": start + b"Content-Type: application/json\r\nContent-Length\t: " + length
            + b"\r\n\r\n",
            "obs-fold": start + b"Content-Type: application/json\r\nX-A: b\r\n Content-Length: " + length
            + b"\r\n\r\n",
            "bare LF": start + b"Content-Type: application/json\r\nContent-Length: " + length + b"\n\r\n",
            "Transfer-Encoding : chunked": start + b"Content-Type: application/json\r\nTransfer-Encoding : chunked"
            b"\r\n\r\n" + format(len(hidden), "x").encode() + b"\r\n",
        }
        for name, head in shapes.items():
            post(service.main_port, "set_controller_name", json.dumps({"controller_name": "before"}).encode())
            with connect(service.main_port, 8) as sock:
                sock.sendall(head + hidden)
                data = read_all(sock)
            statuses = [first_line(part) for part in data.split(b"HTTP/1.1 ")[1:]]
            print(f"framing: {name}: replies {['HTTP/1.1 ' + s for s in statuses]}; "
                  f"name afterwards {controller_name(service.main_port)!r}")
    finally:
        service.stop()


def pause(args):
    service = Service(*args, [{"name": "true", "command": "true"}])
    try:
        # 10 KiB ahead keeps the body above the minimum rate through the pause.
        body = json.dumps({"controller_name": "x" * 20, "pad": "p" * 16384}).encode()
        post(service.main_port, "set_controller_name", json.dumps({"controller_name": "before"}).encode())
        with connect(service.main_port, 15) as sock:
            sock.sendall(b"POST /api/v1/set_controller_name HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         b"Content-Type: application/json\r\nContent-Length: " + str(len(body)).encode()
                         + b"\r\n\r\n" + body[:10240])
            time.sleep(6)
            try:
                sock.sendall(body[10240:] + b"GET /api/v1/info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            except OSError:
                pass
            data = read_all(sock)
        replies = [first_line(part) for part in data.split(b"HTTP/1.1 ")[1:]]
        closes = b"Connection: close" in data
        text = data.split(b"\r\n\r\n", 1)[-1][:60]
        print(f"pause: body paused 6 s: replies {replies}, Connection: close {closes}, body text {text!r}")
    finally:
        service.stop()


def stop_scenario(args):
    service = Service(*args, [{"name": "true", "command": "true"}])
    outcomes = {}
    sockets = {}
    try:
        sockets["mid-head"] = connect(service.main_port, 10)
        sockets["mid-head"].sendall(b"POST /api/v1/info HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        sockets["mid-body"] = connect(service.main_port, 10)
        sockets["mid-body"].sendall(b"POST /api/v1/set_controller_name HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    b"Content-Type: application/json\r\nContent-Length: 20\r\n\r\n{\"na")
        sockets["nothing sent"] = connect(service.main_port, 10)
        time.sleep(1)
        service.process.send_signal(signal.SIGTERM)
        for name, sock in sockets.items():
            data = read_all(sock)
            closes = b"Connection: close" in data
            text = data.split(b"\r\n\r\n", 1)[-1][:40] if data else b""
            outcomes[name] = f"{first_line(data)} {text!r} Connection: close {closes}"
        for name, outcome in outcomes.items():
            print(f"stop: {name}: {outcome}")
    finally:
        for sock in sockets.values():
            sock.close()
        service.stop()


def main():
    binary, fsroot, mount, scenario = sys.argv[1:5]
    args = (binary, fsroot, mount)
    if scenario in ("line", "headers"):
        connections = int(sys.argv[5]) if len(sys.argv) > 5 else 64
        mib = int(sys.argv[6]) if len(sys.argv) > 6 else 512
        memory(args, scenario, connections, mib)
    elif scenario == "slow":
        slow(args)
    elif scenario == "framing":
        framing(args)
    elif scenario == "pause":
        pause(args)
    elif scenario == "stop":
        stop_scenario(args)
    else:
        sys.exit(f"unknown scenario {scenario}")


if __name__ == "__main__":
    main()
