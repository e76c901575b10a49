#!/usr/bin/env python3
"""What one client's connections cost the running service, measured against a binary.

Usage: front_resources.py BINARY FSROOT MOUNT SCENARIO [ROUNDS]
  BINARY   the velk-controller to run; FSROOT the directory to give it as its fixed directories;
  MOUNT    the directory the binary was built to use: when it differs from FSROOT, FSROOT is
           bound over it in a private mount namespace (needs root), so that another build's binary
           runs on this build's files without touching its own.
  SCENARIO one of:
    trickle  two connections declare 16 MiB bodies and send a byte every 3 s; a 100 KiB body is
             posted every second: how many are refused, when the first passes, when (and how) the
             tricklers are cut.
    idle     the service under a descriptor limit of 1024 (soft and hard); 1,100 connections are
             opened and held idle; then a command and a one-part upload every 0.5 s for 25 s: their
             outcomes.
    idle-renewed  the same, each connection that the server ends opened again at once.
    stop     256 connections run `sleep 5`, 44 more wait for a worker; SIGTERM: the exit time and
             what the 44 receive.
    stall    200 connections each start `sleep 1` within about 0.1 s while another process posts
             `info` every 50 ms: the worst `info` round trip during the burst; the reference is the
             same 200 spawns made by another process, with the same poller. ROUNDS bursts each.
The many connections of each scenario come from several loopback addresses (127.0.0.10 and up),
each within one address's share of the connections; the measuring requests from 127.0.0.1.
Loopback only. Prints one line per figure.
"""
import base64
import hashlib
import json
import multiprocessing
import resource
import signal
import socket
import subprocess
import sys
import threading
import time

import service_process
from service_process import connect, free_port, request_bytes


def spread(index, addresses):
    """The source address of the index-th of many connections: one of addresses loopback ones."""
    return f"127.0.0.{10 + index % addresses}"


class Service:
    def __init__(self, binary, fsroot, mount, actions, nofile=None):
        self.main_port, self.break_port = free_port(), free_port()
        service_process.write_config(fsroot, self.main_port, self.break_port, actions)
        limit = None if nofile is None else (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile)))
        self.process = service_process.launch(binary, fsroot, mount, limit)
        service_process.wait_until_serving(lambda: post(self.main_port, "info", timeout=1)[0] == 200, 200)

    def stop(self):
        service_process.stop(self.process, 60)


def read_all(sock):
    data = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    return data


def post(port, route, body=b"{}", timeout=10):
    """(status, JSON body or None); status 0 when nothing came back."""
    try:
        with connect(port, timeout) as sock:
            sock.sendall(request_bytes(route, body))
            data = read_all(sock)
    except OSError:
        return 0, None
    if not data.startswith(b"HTTP/1.1 "):
        return 0, None
    status = int(data[9:12])
    try:
        return status, json.loads(data.split(b"\r\n\r\n", 1)[1])
    except ValueError:
        return status, None


def trickle(args):
    service = Service(*args, [{"name": "true", "command": "true"}])
    try:
        cut = {}

        def trickler(index):
            start = time.monotonic()
            with connect(service.main_port, 60, spread(0, 1)) as sock:
                sock.sendall(b"POST /api/v1/true HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                             b"Content-Length: 16777216\r\n\r\n")
                sock.settimeout(3)
                while time.monotonic() - start < 40:
                    try:
                        data = sock.recv(4096)
                        cut[index] = (time.monotonic() - start, data.split(b"\r\n")[0].decode() or "closed")
                        return
                    except socket.timeout:
                        pass
                    try:
                        sock.sendall(b" ")
                    except OSError:
                        cut[index] = (time.monotonic() - start, "reset")
                        return

        threads = [threading.Thread(target=trickler, args=(i,)) for i in range(2)]
        for thread in threads:
            thread.start()
        time.sleep(1)
        body = json.dumps({"pad": "x" * 100 * 1024}).encode()
        start, refused, first_pass = time.monotonic(), 0, None
        while time.monotonic() - start < 35 and first_pass is None:
            status, _ = post(service.main_port, "true", body)
            if status == 200:
                first_pass = time.monotonic() - start
            else:
                refused += 1
                time.sleep(1)
        for thread in threads:
            thread.join()
        print(f"trickle: 100 KiB bodies refused before one passed: {refused}; first passed after "
              + (f"{first_pass:.1f} s" if first_pass is not None else "never (35 s)"))
        for index in range(2):
            when, how = cut.get(index, (None, "not cut within 40 s"))
            print(f"trickle: trickler {index}: " + (f"cut after {when:.1f} s: {how}" if when else how))
    finally:
        service.stop()


def hold_connections(port, held, stop_event, renew):
    """Keeps 1,100 idle connections open: with renew, one that the server ends is opened again."""
    import select
    opened = 0
    while not stop_event.is_set():
        while len(held) < 1100 and not stop_event.is_set():
            try:
                # 55 per address, within one address's share of the connections.
                held.append(socket.create_connection(("127.0.0.1", port), timeout=2,
                                                     source_address=(spread(opened, 20), 0)))
                opened += 1
            except OSError:
                time.sleep(0.01)
                break
        if not renew:
            return
        watch = select.poll()
        by_descriptor = {sock.fileno(): sock for sock in held}
        for descriptor in by_descriptor:
            watch.register(descriptor, select.POLLIN)
        for descriptor, _ in watch.poll(50):
            sock = by_descriptor[descriptor]
            held.remove(sock)
            sock.close()


def idle(args, renew):
    resource.setrlimit(resource.RLIMIT_NOFILE, (4096, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    service = Service(*args, [{"name": "true", "command": "true"}, {"name": "load_image", "command": "true"}],
                      nofile=1024)
    held, stop_event = [], threading.Event()
    holder = threading.Thread(target=hold_connections, args=(service.main_port, held, stop_event, renew))
    name = "idle-renewed" if renew else "idle"
    try:
        holder.start()
        while len(held) < 1100 and holder.is_alive():
            time.sleep(0.05)
        print(f"{name}: connections opened: {len(held)} of 1100")
        outcomes = {"command": {}, "upload": {}}
        content = b"0123456789"
        start = time.monotonic()
        attempt = 0
        while time.monotonic() - start < 25:
            status, reply = post(service.main_port, "true", timeout=5)
            key = f"{status} {reply.get('exit_status')}" if reply else f"{status}"
            outcomes["command"][key] = outcomes["command"].get(key, 0) + 1
            upload = {"filename": f"part{attempt}.bin", "file_parts_count": "1", "file_size": "10", "file_part": "0",
                      "offset": "0", "file_content": base64.b64encode(content).decode(),
                      "checksum": base64.b64encode(hashlib.md5(content).digest()).decode()}
            status, reply = post(service.main_port, "load_image", json.dumps(upload).encode(), timeout=5)
            key = f"{status} {reply.get('exit_status')}" if reply else f"{status}"
            if reply and reply.get("exit_status") == "CrashExit":
                key += " " + base64.b64decode(reply.get("error_output", "")).decode(errors="replace")[:60]
            outcomes["upload"][key] = outcomes["upload"].get(key, 0) + 1
            attempt += 1
            time.sleep(0.5)
        for kind, counts in outcomes.items():
            print(f"{name}: {kind}s over 25 s: " + ", ".join(f"{k}: {v}" for k, v in sorted(counts.items())))
    finally:
        stop_event.set()
        holder.join()
        for sock in held:
            sock.close()
        service.stop()


def stop(args):
    resource.setrlimit(resource.RLIMIT_NOFILE, (4096, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    service = Service(*args, [{"name": "sleep", "command": "sleep 5", "process_timeout": 0}])
    running, waiting = [], []
    try:
        for index in range(256):
            sock = connect(service.main_port, 30, spread(index, 8))
            sock.sendall(request_bytes("sleep"))
            running.append(sock)
        time.sleep(2)
        for index in range(44):
            sock = connect(service.main_port, 30, spread(index, 8))
            sock.sendall(request_bytes("sleep"))
            waiting.append(sock)
        time.sleep(0.5)
        start = time.monotonic()
        service.process.send_signal(signal.SIGTERM)
        code = service.process.wait(60)
        print(f"stop: exit code {code} after {time.monotonic() - start:.2f} s")
        answers = {}
        for sock in waiting:
            data = read_all(sock)
            key = data.split(b"\r\n")[0].decode() or "closed without a byte"
            answers[key] = answers.get(key, 0) + 1
        print("stop: the 44 waiting connections: " + ", ".join(f"{k}: {v}" for k, v in answers.items()))
    finally:
        for sock in running + waiting:
            sock.close()
        service.stop()


def poll_info(port, results, stop_event):
    worst = 0.0
    while not stop_event.is_set():
        start = time.monotonic()
        post(port, "info", timeout=30)
        worst = max(worst, time.monotonic() - start)
        time.sleep(0.05)
    results.put(worst)


def spawn_burst(count, results):
    """The reference: the same spawns, made by a process other than the service."""
    children = []
    for _ in range(count):
        children.append(subprocess.Popen(["sh", "-c", "sleep 1"]))
    for child in children:
        child.wait()
    results.put(0)


def stall(args, rounds):
    figures = {"service": [], "reference": []}
    for round_index in range(rounds):
        # A fresh service each round: its workers are started by the first burst.
        service = Service(*args, [{"name": "sleep", "command": "sleep 1", "process_timeout": 0}])
        try:
            for kind in ("service", "reference") if round_index % 2 == 0 else ("reference", "service"):
                results, stop_event = multiprocessing.Queue(), multiprocessing.Event()
                poller = multiprocessing.Process(target=poll_info, args=(service.main_port, results, stop_event))
                poller.start()
                time.sleep(0.3)
                if kind == "service":
                    sockets = []
                    for index in range(200):
                        sock = connect(service.main_port, 30, spread(index, 8))
                        sock.sendall(request_bytes("sleep"))
                        sockets.append(sock)
                        time.sleep(0.0005)
                    for sock in sockets:
                        read_all(sock)
                        sock.close()
                else:
                    done = multiprocessing.Queue()
                    spawner = multiprocessing.Process(target=spawn_burst, args=(200, done))
                    spawner.start()
                    spawner.join()
                time.sleep(0.2)
                stop_event.set()
                figures[kind].append(results.get())
                poller.join()
                time.sleep(0.5)
        finally:
            service.stop()
    for kind, values in figures.items():
        print(f"stall: worst info during a burst, {kind}: " + " ".join(f"{v:.3f}" for v in values)
              + f" s (max {max(values):.3f})")


def main():
    binary, fsroot, mount, scenario = sys.argv[1:5]
    rounds = int(sys.argv[5]) if len(sys.argv) > 5 else 6
    args = (binary, fsroot, mount)
    if scenario == "stall":
        stall(args, rounds)
    else:
        {"trickle": trickle, "idle": lambda a: idle(a, False), "idle-renewed": lambda a: idle(a, True),
         "stop": stop}[scenario](args)


if __name__ == "__main__":
    main()
