#!/usr/bin/env python3
"""What one client address can do to the running service's HTTP front, measured against a binary.

Usage: front_attacks.py --binary BINARY --fsroot FSROOT [--mount MOUNT] [--json OUT] [--label L] [SCENARIO ...]
       front_attacks.py --table BEFORE.json AFTER.json
  BINARY  the velk-controller to run; FSROOT the directory to give it as its fixed directories;
  MOUNT   the directory the binary was built to use: when it differs from FSROOT, FSROOT is bound
          over it in a private mount namespace (needs root), so that another build's binary runs
          on this build's files without touching its own.
  --json  also writes every figure to OUT; --table prints two such files side by side.

The attacking sockets bind to 127.0.0.2, honest requests come from 127.0.0.1 (a request to `info`
on the main port and one to `cancel_current_operation` on the break port every 100 ms, each with a
5 s time-out; a request not served, whatever the reason, counts as 5 s in p95 and worst). A fresh
service for each scenario:
  line            64 connections per port send a request line or a header line without its end,
                  as fast as the socket takes it, for 8 s (each one the service ends is opened
                  again): peak resident memory, memory 5 s later, when it fell under 64 MiB.
  header-lines    the same with endless short header lines.
  slow-heads-260  260 connections per port each send a head byte every 3-4 s (opened again when
                  ended): the honest requests' outcomes and latency over 20 s.
  slow-heads-1100 the same with 1,100 connections per port.
  keep-alive      500 connections per port each send a small whole request every 4 s on a kept
                  connection (`info`, and on the break port its cancel; opened again when ended).
  declared-bodies two connections to the main port declare a 9.6 MiB body and send none of it,
                  opening again after each reply or close, while 127.0.0.1 sends a 1 MiB upload
                  part every 2 s (10 s time-out): how many parts are accepted, besides the latency.
  slow-readers    an 8 MiB download part read at a steady 1 MiB/s, 300 KiB/s, 100 KiB/s and
                  200 KiB/s, three at once (a 16 KiB receive buffer, each from its own address,
                  127.0.0.3-6, so that what one address may hold does not refuse one for another):
                  how much of each reply arrives; and one read a byte every 3 s from 127.0.0.2:
                  how long the service holds it (its side of the connection, seen in
                  /proc/net/tcp; 60 s at most).
Targets: peak under 256 MiB and back under 64 MiB within seconds; honest worst latency under 1 s
with every honest request and upload part served; the slow downloads whole, the byte-every-3-s
reader cut within seconds. Memory beyond the ceiling (default 3072 MiB) stops the service: its
peak is then reported as over the ceiling. Loopback only; every loop is bounded in time.
"""
import argparse
import base64
import ctypes
import hashlib
import json
import multiprocessing
import os
import random
import resource
import selectors
import shutil
import signal
import socket
import sys
import threading
import time

import service_process
from service_process import free_port, request_bytes, rss_mib

MIB = 1024 * 1024
SERVER = "127.0.0.1"
HONEST = "127.0.0.1"
ATTACKER = "127.0.0.2"
READERS = {"1 MiB/s": ("127.0.0.3", MIB), "300 KiB/s": ("127.0.0.4", 300 * 1024),
           "200 KiB/s": ("127.0.0.6", 200 * 1024), "100 KiB/s": ("127.0.0.5", 100 * 1024)}
PROBE_TIMEOUT = 5.0
BIND_ADDRESS_NO_PORT = getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24)


def die_with_parent():
    """Children and the service get SIGKILL when the process that started them dies."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def client_socket(source, rcvbuf=None):
    sock = socket.socket()
    sock.setsockopt(socket.IPPROTO_IP, BIND_ADDRESS_NO_PORT, 1)
    if rcvbuf:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock.bind((source, 0))
    return sock


def abort(sock):
    """Closes with a reset: the service sees the end at once and no TIME_WAIT is left here."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    except OSError:
        pass
    sock.close()


def exchange(port, data, timeout, source=HONEST):
    """One request on a fresh connection: (status or a failure word, reply body, seconds)."""
    start = time.monotonic()
    deadline = start + timeout
    try:
        sock = client_socket(source)
    except OSError as error:
        return type(error).__name__, b"", 0.0
    reply = b""
    try:
        sock.settimeout(timeout)
        sock.connect((SERVER, port))
        sock.sendall(data)
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise socket.timeout()
            sock.settimeout(left)
            chunk = sock.recv(1 << 16)
            if not chunk:
                break
            reply += chunk
    except socket.timeout:
        return "time-out", b"", time.monotonic() - start
    except OSError as error:
        if not reply.startswith(b"HTTP/1.1 "):
            return type(error).__name__, b"", time.monotonic() - start
    finally:
        sock.close()
    elapsed = time.monotonic() - start
    if not reply.startswith(b"HTTP/1.1 "):
        return "closed", b"", elapsed
    return int(reply[9:12]), reply.split(b"\r\n\r\n", 1)[-1], elapsed


class Service:
    def __init__(self, binary, fsroot, mount, actions):
        self.main_port, self.break_port = free_port(), free_port()
        service_process.write_config(fsroot, self.main_port, self.break_port, actions)
        self.process = service_process.launch(binary, fsroot, mount, die_with_parent)
        service_process.wait_until_serving(lambda: self.process.poll() is None and self.answers(1), 200)

    def answers(self, timeout=PROBE_TIMEOUT):
        return exchange(self.main_port, request_bytes("info"), timeout)[0] == 200

    def stop(self):
        service_process.stop(self.process, 30)


# ---- honest requests, in a process of their own so that the attackers' threads do not delay them

def probe_port(port, route, end, records):
    """Starts a request every 100 ms until end, each on its own thread (at most 80 at once)."""
    def probe():
        status, _, elapsed = exchange(port, request_bytes(route), PROBE_TIMEOUT)
        records.append((status, elapsed))

    threads = []
    while time.monotonic() < end:
        threads = [t for t in threads if t.is_alive()]
        if len(threads) < 80:
            t = threading.Thread(target=probe, daemon=True)
            t.start()
            threads.append(t)
        else:
            records.append(("skipped", PROBE_TIMEOUT))
        time.sleep(0.1)
    for t in threads:
        t.join(PROBE_TIMEOUT + 1)


def upload_body(index, parts):
    content = random.Random(index).randbytes(MIB)
    return json.dumps({"filename": "front-attacks.bin", "file_parts_count": str(parts),
                       "file_size": str(parts * MIB), "file_part": str(index % parts),
                       "offset": str(index % parts * MIB), "file_content": base64.b64encode(content).decode(),
                       "checksum": base64.b64encode(hashlib.md5(b"never whole").digest()).decode()}).encode()


def upload_parts(port, end, bodies, records):
    """A 1 MiB part of a 64-part upload every 2 s (10 s time-out): it never completes, each part answers."""
    for body in bodies:
        start = time.monotonic()
        if start >= end:
            break
        status, reply, elapsed = exchange(port, request_bytes("load_image", body), 10)
        try:
            accepted = status == 200 and json.loads(reply).get("exit_status") == "NormalExit"
        except ValueError:
            accepted = False
        records.append((status, elapsed, accepted))
        time.sleep(max(0.0, 2 - (time.monotonic() - start)))


def honest_process(main_port, break_port, seconds, uploads, results):
    die_with_parent()
    bodies = [upload_body(index, 64) for index in range(int(seconds / 2) + 1)] if uploads else []
    end = time.monotonic() + seconds
    records = {"info": [], "cancel": [], "upload": []}
    threads = [threading.Thread(target=probe_port, args=(main_port, "info", end, records["info"])),
               threading.Thread(target=probe_port, args=(break_port, "cancel_current_operation", end,
                                                         records["cancel"]))]
    if uploads:
        threads.append(threading.Thread(target=upload_parts, args=(main_port, end, bodies, records["upload"])))
    for t in threads:
        t.start()
    for t in threads:
        t.join(seconds + 20)
    results.put(records)


def latency_summary(records):
    if not records:
        return {"served": "0 of 0"}
    times = sorted(PROBE_TIMEOUT if status != 200 else elapsed for status, elapsed in records)
    counts = {}
    for status, _ in records:
        counts[str(status)] = counts.get(str(status), 0) + 1
    return {"served": f"{counts.get('200', 0)} of {len(records)}",
            "outcomes": ", ".join(f"{k}: {v}" for k, v in sorted(counts.items())),
            "p95 s": round(times[min(len(times) - 1, len(times) * 95 // 100)], 3), "worst s": round(times[-1], 3)}


class Honest:
    """Honest requests from 127.0.0.1 over a window, in a child process."""

    def __init__(self, service, seconds, uploads=False):
        self.results = multiprocessing.Queue()
        self.process = multiprocessing.Process(
            target=honest_process, args=(service.main_port, service.break_port, seconds, uploads, self.results),
            daemon=True)
        self.seconds = seconds
        self.process.start()

    def finish(self):
        try:
            records = self.results.get(timeout=self.seconds + 40)
        except Exception:  # queue.Empty: the prober hung
            records = None
        end_child(self.process)
        if records is None:
            return {"honest": "no figures: the prober did not finish"}
        figures = {"info (main port)": latency_summary(records["info"]),
                   "cancel (break port)": latency_summary(records["cancel"])}
        if records["upload"]:
            accepted = sum(1 for *_, ok in records["upload"] if ok)
            counts = {}
            for status, _, _ in records["upload"]:
                counts[str(status)] = counts.get(str(status), 0) + 1
            figures["upload parts"] = {"accepted": f"{accepted} of {len(records['upload'])}",
                                       "outcomes": ", ".join(f"{k}: {v}" for k, v in sorted(counts.items())),
                                       "worst s": round(max(e for _, e, _ in records["upload"]), 3)}
        return figures


def end_child(process, seconds=5):
    process.join(seconds)
    if process.is_alive():
        process.terminate()
        process.join(5)
    if process.is_alive():
        process.kill()
        process.join(5)


# ---- floods: many threads sending as fast as the socket takes it

FLOODS = {
    "line": [(b"GET /", b"a" * 65536),
             (f"POST /api/v1/info HTTP/1.1\r\nHost: {SERVER}\r\nX-Long: ".encode(), b"a" * 65536)],
    "header-lines": [(f"POST /api/v1/info HTTP/1.1\r\nHost: {SERVER}\r\n".encode(), b"X-Ab: c\r\n" * 7282)],
}


def flood_thread(port, prefix, filler, deadline, stats, lock):
    opened = sent = 0
    while time.monotonic() < deadline:
        sock = None
        try:
            sock = client_socket(ATTACKER)
            sock.settimeout(1)
            sock.connect((SERVER, port))
            opened += 1
            sock.sendall(prefix)
            while time.monotonic() < deadline:
                try:
                    sent += sock.send(filler)
                except socket.timeout:
                    pass
        except OSError:
            time.sleep(0.02)
        finally:
            if sock is not None:
                abort(sock)
    with lock:
        stats["connections"] += opened
        stats["bytes"] += sent


def flood_process(name, ports, per_port, seconds, results):
    die_with_parent()
    deadline = time.monotonic() + seconds
    stats, lock = {"connections": 0, "bytes": 0}, threading.Lock()
    shapes = FLOODS[name]
    threads = [threading.Thread(target=flood_thread,
                                args=(port, *shapes[i % len(shapes)], deadline, stats, lock), daemon=True)
               for port in ports for i in range(per_port)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(seconds + 10)
    results.put({"attack connections opened": stats["connections"],
                 "attack MiB sent": round(stats["bytes"] / MIB, 1)})


def run_flood(service, name, per_port, seconds, ceiling, settle):
    pid = service.process.pid
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")  # resets the peak (VmHWM) to the current resident size
    start_rss = rss_mib(pid)
    honest = Honest(service, seconds)
    results = multiprocessing.Queue()
    attacker = multiprocessing.Process(
        target=flood_process, args=(name, (service.main_port, service.break_port), per_port, seconds, results),
        daemon=True)
    attacker.start()
    peak_seen, killed = start_rss or 0, False
    end = time.monotonic() + seconds + 15
    while attacker.is_alive() and time.monotonic() < end:
        rss = rss_mib(pid)
        if rss is not None:
            peak_seen = max(peak_seen, rss)
            if rss > ceiling:
                peak_seen = max(peak_seen, rss_mib(pid, "VmHWM") or 0)
                service.process.kill()
                killed = True
                break
        time.sleep(0.01)
    peak = rss_mib(pid, "VmHWM") if not killed else None
    figures = {"resident at start MiB": round(start_rss or 0, 1)}
    if killed:
        figures["peak MiB"] = f"over {ceiling:.0f} (stopped at the ceiling)"
    else:
        figures["peak MiB"] = round(max(peak or 0, peak_seen), 1)
    try:
        figures.update(results.get(timeout=seconds + 20))
    except Exception:
        figures["attack"] = "no figures: the attacker did not finish"
    end_child(attacker)
    went = time.monotonic()
    fall, at_five = None, None
    while not killed and time.monotonic() - went < settle and service.process.poll() is None:
        rss = rss_mib(pid)
        if fall is None and rss is not None and rss < 64:
            fall = time.monotonic() - went
        if at_five is None and time.monotonic() - went >= 5:
            at_five = rss
        time.sleep(0.05)
    if not killed:
        figures["resident 5 s after MiB"] = None if at_five is None else round(at_five, 1)
        figures["under 64 MiB after s"] = round(fall, 2) if fall is not None else f"not within {settle} s"
    figures["service"] = service_state(service)
    figures.update(honest.finish())
    return figures


def service_state(service):
    code = service.process.poll()
    if code is not None:
        return f"exited ({code})"
    return "answers" if service.answers() else "does not answer info within 5 s"


# ---- connections held open: one selector loop drives thousands of sockets

class Slot:
    def __init__(self, port):
        self.port, self.sock, self.connecting, self.due, self.sent = port, None, False, 0.0, 0


def hold_process(kind, ports, per_port, ramp, window, results, ready):
    die_with_parent()
    endless_head = (f"POST /api/v1/info HTTP/1.1\r\nHost: {SERVER}\r\nX-Slow: ".encode() + b"a" * 4096)
    # The break port serves only the cancel: a route it does not serve would end the connection.
    small = {port: request_bytes("info" if port == ports[0] else "cancel_current_operation", close=False)
             for port in ports}
    declared = (f"POST /api/v1/load_image HTTP/1.1\r\nHost: {SERVER}\r\nContent-Type: application/json\r\n"
                f"Content-Length: {int(9.6 * MIB)}\r\n\r\n").encode()
    rng = random.Random(7)
    selector = selectors.DefaultSelector()
    slots = [Slot(port) for port in ports for _ in range(per_port)]
    stats = {"opened": 0, "ended by the service": 0, "connect failures": 0}
    replies = {}
    established_samples = []
    start = time.monotonic()
    window_start = None
    end = start + ramp + window

    def close(slot, now, delay):
        selector.unregister(slot.sock)
        abort(slot.sock)
        slot.sock, slot.connecting, slot.sent = None, False, 0
        slot.due = now + delay

    def send_next(slot, now):
        if kind == "slow-heads":
            data, slot.due = endless_head[slot.sent:slot.sent + 1], now + rng.uniform(3, 4)
        elif kind == "keep-alive":
            # The first gap is drawn so that the connections opened together do not ask together.
            data, slot.due = small[slot.port], now + (4 if slot.sent else rng.uniform(0.5, 4))
        else:
            data, slot.due = (declared if slot.sent == 0 else b""), float("inf")
        if data:
            try:
                slot.sock.send(data)
                slot.sent += len(data)
            except OSError:
                pass

    reconnect_delay = 0.05 if kind == "declared-bodies" else 0.5
    while True:
        now = time.monotonic()
        if now >= end:
            break
        connects = 0
        for slot in slots:
            if slot.sock is None:
                if now >= slot.due and connects < 200:
                    connects += 1
                    try:
                        sock = client_socket(ATTACKER)
                    except OSError:
                        stats["connect failures"] += 1
                        slot.due = now + 0.5
                        continue
                    sock.setblocking(False)
                    code = sock.connect_ex((SERVER, slot.port))
                    if code not in (0, 115):  # EINPROGRESS
                        sock.close()
                        stats["connect failures"] += 1
                        slot.due = now + 0.5
                        continue
                    slot.sock, slot.connecting = sock, True
                    selector.register(sock, selectors.EVENT_WRITE, slot)
            elif not slot.connecting and now >= slot.due:
                send_next(slot, now)
        for key, _ in selector.select(0.05):
            slot = key.data
            now = time.monotonic()
            if slot.connecting:
                if slot.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    stats["connect failures"] += 1
                    close(slot, now, 0.5)
                    continue
                slot.connecting = False
                stats["opened"] += 1
                selector.modify(slot.sock, selectors.EVENT_READ, slot)
                send_next(slot, now)
                continue
            try:
                data = slot.sock.recv(1 << 16)
            except OSError:
                data = b""
            for piece in data.split(b"HTTP/1.1 ")[1:]:
                status = piece[:3].decode(errors="replace")
                if status.isdigit():
                    replies[status] = replies.get(status, 0) + 1
            if not data:
                stats["ended by the service"] += 1
                close(slot, now, reconnect_delay)
        established = sum(1 for slot in slots if slot.sock is not None and not slot.connecting)
        if window_start is None and (established >= len(slots) or now - start >= ramp):
            window_start = now
            end = now + window
            ready.put(established)
        if window_start is not None:
            established_samples.append(established)
    for slot in slots:
        if slot.sock is not None:
            abort(slot.sock)
    if window_start is None:
        ready.put(0)
    samples = established_samples or [0]
    results.put({"attack connections open over the window (mean, max)":
                 f"{sum(samples) / len(samples):.0f}, {max(samples)} of {len(slots)}",
                 "attack connections opened": stats["opened"],
                 "attack connections ended by the service": stats["ended by the service"],
                 "attack connect failures": stats["connect failures"],
                 "replies to the attack": ", ".join(f"{k}: {v}" for k, v in sorted(replies.items())) or "none"})


def run_hold(service, kind, ports, per_port, window, uploads=False, ramp=12):
    results, ready = multiprocessing.Queue(), multiprocessing.Queue()
    attacker = multiprocessing.Process(target=hold_process,
                                       args=(kind, ports, per_port, ramp, window, results, ready), daemon=True)
    attacker.start()
    figures = {}
    try:
        figures["attack connections open at the window's start"] = ready.get(timeout=ramp + 20)
    except Exception:
        figures["attack"] = "did not start"
    honest = Honest(service, window, uploads)
    figures.update(honest.finish())
    try:
        figures.update(results.get(timeout=20))
    except Exception:
        figures["attack"] = "no figures: the attacker did not finish"
    end_child(attacker)
    figures["service"] = service_state(service)
    return figures


# ---- slow readers of a large download part

def server_side_state(client, server_port):
    """The state of the service's end of a connection ('01': established, held) or None when gone."""
    address, port = client
    local = f"{socket.inet_aton(SERVER)[::-1].hex().upper()}:{server_port:04X}"
    remote = f"{socket.inet_aton(address)[::-1].hex().upper()}:{port:04X}"
    try:
        with open("/proc/net/tcp") as table:
            for line in table:
                fields = line.split()
                if len(fields) > 9 and fields[1] == local and fields[2] == remote:
                    return fields[3] if fields[9] != "0" else "orphaned"
    except OSError:
        pass
    return None


def part_request(length):
    return request_bytes("get_service_logs_part", json.dumps({"offset": "0", "length": str(length)}).encode())


def open_part(port, source, length, deadline):
    """Sends the part request, retrying on 503 (the reply budget may be held): (socket, head bytes, 503s)."""
    refused = 0
    while time.monotonic() < deadline:
        sock = None
        try:
            sock = client_socket(source, rcvbuf=16 * 1024)
            sock.settimeout(10)
            sock.connect((SERVER, port))
            sock.sendall(part_request(length))
            first = sock.recv(64, socket.MSG_PEEK)
        except OSError:
            if sock is not None:
                abort(sock)
            time.sleep(1)
            continue
        if first.startswith(b"HTTP/1.1 503"):
            refused += 1
            abort(sock)
            time.sleep(1)
            continue
        return sock, refused
    return None, refused


def steady_reader(port, name, length, results):
    source, rate = READERS[name]
    expected = length * 1.4 + 1024
    deadline = time.monotonic() + expected / rate * 1.25 + 15
    sock, refused = open_part(port, source, length, time.monotonic() + 30)
    figure = {"503 before accepted": refused}
    if sock is None:
        figure["outcome"] = "never accepted"
        results[name] = figure
        return
    client = sock.getsockname()
    start = time.monotonic()
    head, body, content_length, end = b"", 0, None, "time-out"
    server_cut, next_check = None, start
    got = 0
    try:
        while time.monotonic() < deadline:
            now = time.monotonic()
            if server_cut is None and now >= next_check:
                if server_side_state(client, port) != "01":
                    server_cut = now - start
                next_check = now + 0.5
            allowed = int(rate * (now - start) + rate * 0.05) - got
            if allowed <= 0:
                time.sleep(min(0.05, -allowed / rate + 0.001))
                continue
            sock.settimeout(max(0.1, min(2.0, deadline - now)))
            try:
                chunk = sock.recv(min(allowed, 1 << 16))
            except socket.timeout:
                continue
            if not chunk:
                end = "closed"
                break
            got += len(chunk)
            if content_length is None:
                head += chunk
                if b"\r\n\r\n" in head:
                    top, rest = head.split(b"\r\n\r\n", 1)
                    figure["status"] = int(top[9:12])
                    for line in top.split(b"\r\n"):
                        if line.lower().startswith(b"content-length:"):
                            content_length = int(line.split(b":")[1])
                    content_length = content_length or 0
                    body = len(rest)
            else:
                body += len(chunk)
            if content_length is not None and body >= content_length:
                end = "whole"
                break
    except OSError as error:
        end = type(error).__name__
    finally:
        abort(sock)
    elapsed = time.monotonic() - start
    figure.update({"outcome": end, "body bytes received": f"{body} of {content_length}",
                   "seconds": round(elapsed, 1),
                   "service let go of the connection after s": None if server_cut is None else round(server_cut, 1)})
    results[name] = figure


def byte_reader(port, length, results, limit=60):
    """Reads a byte every 3 s; the cut is seen on the service's side of the connection (every 0.5 s)."""
    sock, refused = open_part(port, ATTACKER, length, time.monotonic() + 30)
    figure = {"503 before accepted": refused}
    if sock is None:
        figure["outcome"] = "never accepted"
        results["1 byte / 3 s"] = figure
        return
    client = sock.getsockname()
    start = time.monotonic()
    cut, next_byte = None, start
    try:
        figure["status"] = sock.recv(12, socket.MSG_PEEK)[9:12].decode(errors="replace")
        while time.monotonic() - start < limit:
            if server_side_state(client, port) != "01":
                cut = time.monotonic() - start
                break
            if time.monotonic() >= next_byte:
                next_byte += 3
                if not sock.recv(1):
                    cut = time.monotonic() - start
                    break
            time.sleep(0.5)
    except OSError:
        cut = time.monotonic() - start
    finally:
        abort(sock)
    figure["held for s"] = round(cut, 1) if cut is not None else f"still held after {limit} s"
    results["1 byte / 3 s"] = figure


def run_slow_readers(service, length):
    status, reply, _ = exchange(service.main_port, request_bytes("get_service_logs"), 30)
    try:
        started = status == 200 and json.loads(reply).get("exit_status") == "NormalExit"
    except ValueError:
        started = False
    if not started:
        return {"download": f"did not start ({status})"}
    deadline = time.monotonic() + 240
    results = {}
    # A part's reply holds about 2.3 times the part of the port's 64 MiB reply budget: three
    # readers at once, the next starting as one ends (the byte reader once the fastest is done).
    turns = threading.Semaphore(3)

    def in_turn(target, *args):
        with turns:
            target(*args)

    order = [(steady_reader, "1 MiB/s"), (steady_reader, "300 KiB/s"), (steady_reader, "100 KiB/s"),
             (byte_reader, None), (steady_reader, "200 KiB/s")]
    threads = []
    for target, name in order:
        args = (service.main_port, name, length, results) if name else (service.main_port, length, results)
        threads.append(threading.Thread(target=in_turn, args=(target, *args), daemon=True))
        threads[-1].start()
        time.sleep(0.2)
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))
    figures = {name: results.get(name, "no figures") for name in list(READERS) + ["1 byte / 3 s"]}
    figures["service"] = service_state(service)
    return figures


# ---- the scenarios

SCENARIOS = ["line", "header-lines", "slow-heads-260", "slow-heads-1100", "keep-alive", "declared-bodies",
             "slow-readers"]


def run(name, args, work):
    served = os.path.join(work, "served.bin")
    actions = [{"name": "load_image", "command": "true"},
               {"name": "get_service_logs", "command": f"printf '%s\\n' {served} >&2"}]
    service = Service(args.binary, args.fsroot, args.mount or args.fsroot, actions)
    both = (service.main_port, service.break_port)
    try:
        if name in FLOODS:
            return run_flood(service, name, 64, 8, args.ceiling, 6)
        if name.startswith("slow-heads-"):
            return run_hold(service, "slow-heads", both, int(name.rsplit("-", 1)[1]), 20)
        if name == "keep-alive":
            return run_hold(service, "keep-alive", both, 500, 20)
        if name == "declared-bodies":
            return run_hold(service, "declared-bodies", (service.main_port,), 2, 24, uploads=True, ramp=3)
        return run_slow_readers(service, 8 * MIB)
    finally:
        service.stop()


def flatten(figures, prefix=""):
    rows = {}
    for key, value in figures.items():
        if isinstance(value, dict):
            rows.update(flatten(value, f"{prefix}{key}: "))
        else:
            rows[f"{prefix}{key}"] = value
    return rows


def table(before_path, after_path):
    sides = []
    for path in (before_path, after_path):
        try:
            with open(path) as f:
                sides.append(json.load(f))
        except (OSError, ValueError):
            sides.append({})
    names = list(dict.fromkeys(list(sides[0]) + list(sides[1])))
    for name in names:
        rows = [flatten(side.get(name, {})) for side in sides]
        keys = list(dict.fromkeys(list(rows[0]) + list(rows[1])))
        print(f"{name}")
        width = max([len(k) for k in keys] + [10])
        for key in keys:
            print(f"  {key:<{width}}  {str(rows[0].get(key, '-')):<22}  {rows[1].get(key, '-')}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary")
    parser.add_argument("--fsroot")
    parser.add_argument("--mount")
    parser.add_argument("--json")
    parser.add_argument("--label", default="", help="printed before every figure")
    parser.add_argument("--ceiling", type=float, default=3072, help="MiB")
    parser.add_argument("--table", nargs=2)
    parser.add_argument("scenarios", nargs="*")
    args = parser.parse_args()
    if args.table:
        table(*args.table)
        return 0
    for name in args.scenarios:
        if name not in SCENARIOS:
            parser.error(f"unknown scenario {name}: one of {', '.join(SCENARIOS)}")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
    work = os.path.join(args.fsroot, "bench-front-attacks")
    os.makedirs(work, exist_ok=True)
    with open(os.path.join(work, "served.bin"), "wb") as f:
        f.write(random.Random(1).randbytes(12 * MIB))
    collected = {}
    try:
        for name in args.scenarios or SCENARIOS:
            started = time.monotonic()
            try:
                figures = run(name, args, work)
            except Exception as error:  # one scenario's failure must not lose the others
                figures = {"error": f"{type(error).__name__}: {error}"}
            figures["scenario seconds"] = round(time.monotonic() - started, 1)
            collected[name] = figures
            for key, value in flatten(figures).items():
                print(f"{args.label + ' ' if args.label else ''}{name}: {key}: {value}", flush=True)
            if args.json:
                with open(args.json, "w") as f:
                    json.dump(collected, f, indent=1)
    finally:
        for child in multiprocessing.active_children():
            end_child(child, 1)
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
