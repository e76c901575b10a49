#!/usr/bin/env python3
"""What one client address can take from another, and how slow a reader may be, against a binary.

Usage: fair_shares.py BINARY FSROOT MOUNT SCENARIO
  BINARY, FSROOT, MOUNT as for front_resources.py (MOUNT: the directory the binary was built to use).
  SCENARIO one of (the attacker is 127.0.0.2, on both ports):
    heads    1,100 connections per port, each sending one byte of a request head every 3 s; a
             connection that the server ends is opened again at the next round.
    idle     1,100 kept-alive connections per port, each sending a small request every 4 s,
             opened again once the server ends them.
    bodies   two connections per port declaring 9.6 MiB bodies and sending nothing, each opened
             again once the server answers it (408 after the body grace, or 503).
    replies  eight connections asking for 8 MiB download parts and reading them at 512 KiB/s (three
             of their replies fill most of the reply budget), each asking again once its reply ends.
  meanwhile 127.0.0.1 sends, every 0.5 s for 20 s: `info` (main), `cancel_current_operation`
  (break), a 1 MiB upload part (main) and an 8 MiB download part (main, read at once): per kind,
  the replies by status and the worst round trip. Goal: every one 200 within 1 s.
    slow-reader  an 8 MiB download part read steadily at 300 KiB/s, then at 100 KiB/s: the bytes
             that arrive of the reply's; then a reader taking one byte every 3 s: when it is cut.
Loopback only. Prints one line per figure.
"""
import base64
import hashlib
import json
import os
import resource
import socket
import subprocess
import sys
import threading
import time

from front_resources import Service, read_all
from service_process import connect, request_bytes

MIB = 1024 * 1024
ATTACKER = "127.0.0.2"
HONEST = "127.0.0.1"
PART = 8 * MIB


def exchange(port, route, body=b"{}", timeout=10):
    """(status, seconds, reply bytes) of one request on a connection of its own from HONEST."""
    start = time.monotonic()
    try:
        with connect(port, timeout, HONEST) as sock:
            sock.sendall(request_bytes(route, body))
            data = read_all(sock)
    except OSError:
        data = b""
    status = int(data[9:12]) if data.startswith(b"HTTP/1.1 ") else 0
    return status, time.monotonic() - start, data


def held_sockets(port, count, stop_event, interval, payload):
    """Keeps count connections from ATTACKER, sending payload(round) on each every interval;
    a connection that the server ends is opened again at the next round."""
    held = []
    round_index = 0
    while not stop_event.is_set():
        while len(held) < count and not stop_event.is_set():
            try:
                held.append(connect(port, 2, ATTACKER))
            except OSError:
                break
        for sock in list(held):
            try:
                sock.setblocking(False)
                while True:
                    if not sock.recv(65536):
                        raise OSError("closed")
            except BlockingIOError:
                pass
            except OSError:
                held.remove(sock)
                sock.close()
                continue
            try:
                sock.send(payload(round_index))
            except OSError:
                held.remove(sock)
                sock.close()
        round_index += 1
        stop_event.wait(interval)
    for sock in held:
        sock.close()


def head_bytes(round_index):
    head = b"POST /api/v1/info HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "
    return head[round_index:round_index + 1] if round_index < len(head) else b"x"


def small_request(_):
    return b"GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def body_declarer(port, route, stop_event):
    head = (f"POST /api/v1/{route} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            f"Content-Length: {int(9.6 * MIB)}\r\n\r\n").encode()
    while not stop_event.is_set():
        try:
            with connect(port, 30, ATTACKER) as sock:
                sock.sendall(head)
                read_all(sock)
        except OSError:
            stop_event.wait(0.1)


def slow_download(port, stop_event, rate, length):
    """Asks for parts of length bytes and reads each at rate bytes per second."""
    body = json.dumps({"offset": "0", "length": str(length)}).encode()
    while not stop_event.is_set():
        try:
            with connect(port, 30, ATTACKER) as sock:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
                sock.sendall(request_bytes("get_service_logs_part", body))
                while not stop_event.is_set():
                    if not sock.recv(max(1, rate // 10)):
                        break
                    stop_event.wait(0.1)
        except OSError:
            stop_event.wait(0.1)


def upload_body(size):
    content = os.urandom(size)
    return json.dumps({"filename": "honest.bin", "file_parts_count": "1", "file_size": str(size), "file_part": "0",
                       "offset": "0", "file_content": base64.b64encode(content).decode(),
                       "checksum": base64.b64encode(hashlib.md5(content).digest()).decode()}).encode()


def probe(service, seconds):
    """The honest client's requests, one kind after another every 0.5 s."""
    upload = upload_body(MIB)
    part = json.dumps({"offset": "0", "length": str(PART)}).encode()
    kinds = {"info": (service.main_port, "info", b"{}"),
             "cancel (break port)": (service.break_port, "cancel_current_operation", b"{}"),
             "1 MiB upload part": (service.main_port, "load_image", upload),
             "8 MiB download part": (service.main_port, "get_service_logs_part", part)}
    results = {kind: [] for kind in kinds}
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        for kind, (port, route, body) in kinds.items():
            status, took, data = exchange(port, route, body)
            if status == 200 and b'"exit_status":"CrashExit"' in data:
                status = "200 failure reply"
            results[kind].append((status, took))
        time.sleep(0.5)
    for kind, outcomes in results.items():
        counts = {}
        for status, _ in outcomes:
            counts[status] = counts.get(status, 0) + 1
        worst = max(took for _, took in outcomes)
        print(f"{kind}: " + ", ".join(f"{k}: {v}" for k, v in sorted(counts.items(), key=str))
              + f"; worst round trip {worst:.3f} s")


def start_download(service):
    """Serves work/served.bin (16 MiB) through get_service_logs."""
    status, _, data = exchange(service.main_port, "get_service_logs", b"{}", 30)
    if status != 200 or b"file_size" not in data:
        raise RuntimeError(f"the download did not start: {data[:300]!r}")


def actions(mount):
    served = os.path.join(mount, "bench-shares/served.bin")
    return [{"name": "load_image", "command": "true"},
            {"name": "get_service_logs", "command": f"printf '%s\\n' {served} >&2"}]


def attack(args, scenario):
    binary, fsroot, mount = args
    service = Service(binary, fsroot, mount, actions(mount))
    stop_event = threading.Event()
    threads = []
    try:
        start_download(service)
        for port, route in ((service.main_port, "info"), (service.break_port, "cancel_current_operation")):
            if scenario == "heads":
                threads.append(threading.Thread(target=held_sockets, args=(port, 1100, stop_event, 3, head_bytes)))
            elif scenario == "idle":
                threads.append(threading.Thread(target=held_sockets, args=(port, 1100, stop_event, 4, small_request)))
            elif scenario == "bodies":
                threads += [threading.Thread(target=body_declarer, args=(port, route, stop_event)) for _ in range(2)]
        if scenario == "replies":
            threads += [threading.Thread(target=slow_download,
                                         args=(service.main_port, stop_event, 512 * 1024, PART))
                        for _ in range(8)]
        for thread in threads:
            thread.start()
        time.sleep(8)
        probe(service, 20)
    finally:
        stop_event.set()
        for thread in threads:
            thread.join()
        service.stop()


def steady_read(port, rate):
    """(bytes read, reply length) of an 8 MiB part read at rate bytes per second."""
    body = json.dumps({"offset": "0", "length": str(PART)}).encode()
    with connect(port, 30, HONEST) as sock:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
        sock.sendall(request_bytes("get_service_logs_part", body))
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(4096)
            if not chunk:
                return len(data), None
            data += chunk
        head, rest = data.split(b"\r\n\r\n", 1)
        length = next(int(line.split(b":")[1]) for line in head.split(b"\r\n")
                      if line.lower().startswith(b"content-length:"))
        received = len(rest)
        step = rate // 10
        next_read = time.monotonic()
        while received < length:
            try:
                chunk = sock.recv(min(step, length - received))
            except OSError:
                break
            if not chunk:
                break
            received += len(chunk)
            next_read += len(chunk) / rate
            time.sleep(max(0.0, next_read - time.monotonic()))
        return received, length


def established(server_port, client_port):
    """Whether the server's end of the connection is still open (the peer cannot see its end
    behind the bytes it has not read)."""
    filters = f"( sport = :{server_port} and dport = :{client_port} )"
    listed = subprocess.run(["ss", "-Htn", "state", "established", filters], capture_output=True, text=True)
    return bool(listed.stdout.strip())


def trickle_read(port):
    """Seconds until the server ends the connection of a reader that takes one byte every 3 s."""
    body = json.dumps({"offset": "0", "length": str(PART)}).encode()
    start = time.monotonic()
    with connect(port, 30, HONEST) as sock:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
        sock.sendall(request_bytes("get_service_logs_part", body))
        client_port = sock.getsockname()[1]
        while time.monotonic() - start < 120:
            if not sock.recv(1):
                return time.monotonic() - start
            for _ in range(30):
                if not established(port, client_port):
                    return time.monotonic() - start
                time.sleep(0.1)
    return None


def slow_reader(args):
    binary, fsroot, mount = args
    service = Service(binary, fsroot, mount, actions(mount))
    try:
        start_download(service)
        for rate in (300 * 1024, 100 * 1024):
            start = time.monotonic()
            received, length = steady_read(service.main_port, rate)
            print(f"slow-reader: 8 MiB part read at {rate // 1024} KiB/s: {received} of {length} bytes"
                  f" in {time.monotonic() - start:.1f} s" + (" (whole)" if received == length else " (CUT)"))
        when = trickle_read(service.main_port)
        print("slow-reader: one byte every 3 s: " + (f"cut after {when:.1f} s" if when else "not cut within 120 s"))
    finally:
        service.stop()


def main():
    binary, fsroot, mount, scenario = sys.argv[1:5]
    resource.setrlimit(resource.RLIMIT_NOFILE, (8192, max(8192, resource.getrlimit(resource.RLIMIT_NOFILE)[1])))
    work = os.path.join(fsroot, "bench-shares")
    os.makedirs(work, exist_ok=True)
    with open(os.path.join(work, "served.bin"), "wb") as f:
        f.write(os.urandom(16 * MIB))
    args = (binary, fsroot, mount)
    if scenario == "slow-reader":
        slow_reader(args)
    else:
        attack(args, scenario)


if __name__ == "__main__":
    main()
