#!/usr/bin/env python3
"""What client addresses can do to the running service's HTTP front, measured against a binary.

Usage: front_attacks.py --binary BINARY --fsroot FSROOT [--mount MOUNT] [--json OUT] [--label L]
                        [--link-window SECONDS] [SCENARIO ...]
       front_attacks.py --table BEFORE.json AFTER.json
  BINARY  the velk-controller to run; FSROOT the directory to give it as its fixed directories;
  MOUNT   the directory the binary was built to use: when it differs from FSROOT, FSROOT is bound
          over it in a private mount namespace (needs root), so that another build's binary runs
          on this build's files without touching its own.
  --json  also writes every figure to OUT; --table prints two such files side by side.
  --link-window  how long the veth scenarios read a part that would take longer (default 180 s).

The attacking sockets bind to 127.0.0.2 (the spread scenarios: 127.0.0.2-7; the 10,000-connection
ones: 127.0.1.1 on), honest requests come from 127.0.0.1 (a request to `info` on the main port and
one to `cancel_current_operation` on the break port every 100 ms, each with a 5 s time-out; a
request not served, whatever the reason, counts as 5 s in p95 and worst; "served within 1 s"
counts those that meet the target). The scenarios that hold connections also report the
service's threads, resident memory and descriptors (beyond those at rest) over the window. A fresh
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
  From six addresses, 127.0.0.2-7, each under its share (60 connections per address and port,
  720 in all; each opened again 0.5 s after the service ends it), for 20 s:
  spread-slow-heads    each sends a head byte every 3-4 s;
  spread-keep-alive    each sends a small whole request every 4 s on a kept connection;
  spread-slow-bodies   each declares a 60,000-byte body (under the large-body threshold) and
                       sends it at 1.4 KiB/s, above the minimum body rate of 1 KiB/s;
  spread-slow-readers  on the main port each asks for 64 KiB download parts (their replies fit
                       the reply budget) and reads them at 2 KiB/s through a 16 KiB receive
                       buffer, asking the next on the same connection; on the break port, which
                       has no large reply, each sends a kept-alive cancel every 4 s.
  idle-10000      10,000 connections, 60 per address and port on both ports from 127.0.1.1 on
                  (84 addresses), that send nothing; each opened again 0.5 s after the service
                  ends it, 5 s after a 503. The service and the attacker run with descriptor
                  limit 65,536 (the hard limit where it cannot be raised): over 15 s once all are
                  open (30 s at most), the connections the service holds (its descriptors beyond
                  those at rest) against the 503s, its threads and resident memory, and the honest
                  requests beside them.
  kept-10000      the same, each connection sending one small kept-alive request first (its reply
                  read), then nothing.
  A veth pair joins the host to a network namespace made for the run, on 10.213.0.0/29: private
  addresses that exist only on this machine (the namespace has no other link and no route beyond
  it, so this traffic never leaves the machine); the service listens on the host's end,
  10.213.0.1, the readers run inside the namespace (ip netns exec), each from its own address.
  Both are removed at the end, on Ctrl-C or SIGTERM too (a run that was killed leaves them to the
  next run, which removes them). Needs root, ip and tc (iproute2). The service's side of each
  reader's connection is watched in /proc/net/tcp: once it leaves ESTABLISHED the reader reads
  what is left at once, so a cut shows in seconds, whatever the reader's pace.
  veth-readers    8 MiB parts (11.2 MB of reply) read at a steady 2, 4 and 8 KiB/s through a
                  16 KiB receive buffer for the window (at 2 KiB/s a whole one takes ~95 min):
                  "not cut within N s, X bytes at Y B/s", or cut; and a 256 KiB part read at
                  2 KiB/s to its end (~3 min): whole or cut, bytes received of the reply's, seconds.
  veth-64kbit     the link shaped to 64 kbit/s (tc tbf, burst 8 KiB, latency 1 s; this kernel has
                  no netem): a 256 KiB part read as fast as the link allows to its end (~45 s),
                  the same number of bytes from a bare TCP sender (the reference: how the link
                  itself pauses), then an 8 MiB part for the window.
Targets: peak under 256 MiB and back under 64 MiB within seconds; honest worst latency under 1 s
with every honest request and upload part served, beside every attack (spread ones, 10,000 idle
connections included); 10,000 idle connections held without a thread each, under 64 MiB resident;
the slow downloads whole (loopback ones to the end; on the veth, 2 KiB/s and 64 kbit/s not cut
within the window, the 256 KiB parts whole), the byte-every-3-s reader cut within seconds. Memory
beyond the ceiling (default 3072 MiB) stops the service: its peak is then reported as over the
ceiling. Traffic only to loopback and to the namespace's addresses; every loop is bounded in time.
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
import subprocess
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
# Attackers that each stay under the service's 64 connections per address and port.
SPREAD = tuple(f"127.0.0.{i}" for i in range(2, 8))
PER_ADDRESS = 60
# The many-connections scenarios: 60 per address and port from 127.0.1.1 on, the service's and the
# attacker's descriptor limits raised to MANY_NOFILE, or to the hard limit where it cannot be raised
# (a container without CAP_SYS_RESOURCE).
MANY_CONNECTIONS = 10000
MANY_NOFILE = 65536
BIND_ADDRESS_NO_PORT = getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24)


class ReplyTally:
    """What has arrived of one reply, chunk by chunk: its status (into figure), its Content-Length
    (0 without one; None until the head is whole) and its body bytes."""

    def __init__(self, figure):
        self.figure, self.head, self.content_length, self.body = figure, b"", None, 0

    def take(self, chunk):
        """Counts the chunk; true once the body is whole."""
        if self.content_length is None:
            self.head += chunk
            if b"\r\n\r\n" in self.head:
                top, rest = self.head.split(b"\r\n\r\n", 1)
                self.figure["status"] = int(top[9:12])
                self.content_length = 0
                for line in top.split(b"\r\n"):
                    if line.lower().startswith(b"content-length:"):
                        self.content_length = int(line.split(b":")[1])
                self.body = len(rest)
        else:
            self.body += len(chunk)
        return self.content_length is not None and self.body >= self.content_length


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


def exchange(port, data, timeout, source=HONEST, server=SERVER):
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
        sock.connect((server, port))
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
    """The service on both ports of host (loopback, or the host's end of a veth pair, then asked
    from that address itself), with the descriptor limit nofile when given."""

    def __init__(self, binary, fsroot, mount, actions, host=SERVER, nofile=None):
        self.host = host
        self.source = HONEST if host == SERVER else host
        self.main_port, self.break_port = free_port(), free_port()
        service_process.write_config(fsroot, self.main_port, self.break_port, actions, host=host)
        self.process = service_process.launch(binary, fsroot, mount, die_with_parent, nofile)
        service_process.wait_until_serving(lambda: self.process.poll() is None and self.answers(1), 200)

    def ask(self, port, data, timeout):
        return exchange(port, data, timeout, self.source, self.host)

    def answers(self, timeout=PROBE_TIMEOUT):
        return self.ask(self.main_port, request_bytes("info"), timeout)[0] == 200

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
    within = sum(1 for status, elapsed in records if status == 200 and elapsed <= 1)
    return {"served": f"{counts.get('200', 0)} of {len(records)}", "served within 1 s": within,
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


def process_sample(pid):
    """(threads, resident MiB, open descriptors) of the process; None when it is gone."""
    try:
        with open(f"/proc/{pid}/status") as status:
            fields = dict(line.split(":", 1) for line in status if ":" in line)
        return int(fields["Threads"]), int(fields["VmRSS"].split()[0]) / 1024, len(os.listdir(f"/proc/{pid}/fd"))
    except (OSError, KeyError, ValueError):
        return None


class Sampler:
    """Samples the service's threads, resident memory and descriptors every 0.5 s on a thread."""

    def __init__(self, pid):
        self.pid, self.samples, self.stop = pid, [], threading.Event()
        self.rest = process_sample(pid)
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stop.is_set():
            sample = process_sample(self.pid)
            if sample is not None:
                self.samples.append(sample)
            self.stop.wait(0.5)

    def figures(self):
        self.stop.set()
        self.thread.join(5)
        if self.rest is None or not self.samples:
            return {"service threads, resident": "no samples"}
        threads, rss, fds = zip(*self.samples)
        extra = [n - self.rest[2] for n in fds]
        return {"service at rest (threads, resident MiB)": f"{self.rest[0]}, {self.rest[1]:.1f}",
                "service threads over the window (mean, max)": f"{sum(threads) / len(threads):.0f}, {max(threads)}",
                "service resident MiB over the window (mean, max)": f"{sum(rss) / len(rss):.1f}, {max(rss):.1f}",
                "service descriptors beyond those at rest (mean, max)": f"{sum(extra) / len(extra):.0f}, {max(extra)}"}


# ---- connections held open: one selector loop drives thousands of sockets

# A slow body: declared under the 64 KiB past which a body counts against the large-body budget,
# sent at 1.4 KiB/s (the minimum body rate is 1 KiB/s).
SLOW_BODY_LENGTH = 60000
SLOW_BODY_RATE = 1434
# A slow reader: 64 KiB download parts (about 157 KiB of reply budget each: 60 fit one address's
# share, 360 the main port's budget) read at 2 KiB/s (the minimum reply rate is 1 KiB/s) through a
# 16 KiB receive buffer, the next part asked on the same connection once a reply is whole.
READER_PART = 64 * 1024
READER_RATE = 2048
READER_RCVBUF = 16 * 1024


class Slot:
    def __init__(self, port, source, kind):
        self.port, self.source, self.kind = port, source, kind
        self.sock, self.connecting, self.due, self.sent = None, False, 0.0, 0
        self.credit, self.last, self.head, self.left, self.refused = 0.0, 0.0, b"", None, False


def many_sources(count):
    """Enough addresses from 127.0.1.1 on for count connections, PER_ADDRESS per port on both ports."""
    return tuple(f"127.0.{1 + i // 250}.{1 + i % 250}" for i in range(-(-count // (2 * PER_ADDRESS))))


def hold_process(kind, ports, per_port, ramp, window, results, ready, sources=(ATTACKER,), limit=None):
    """Holds per_port connections per port from each source address (limit in all, when given),
    each doing what kind says, over a ramp (until all are open) and then the window."""
    die_with_parent()
    endless_head = (f"POST /api/v1/info HTTP/1.1\r\nHost: {SERVER}\r\nX-Slow: ".encode() + b"a" * 4096)
    # The break port serves only the cancel: a route it does not serve would end the connection.
    routes = {port: "info" if port == ports[0] else "cancel_current_operation" for port in ports}
    small = {port: request_bytes(routes[port], close=False) for port in ports}
    declared = (f"POST /api/v1/load_image HTTP/1.1\r\nHost: {SERVER}\r\nContent-Type: application/json\r\n"
                f"Content-Length: {int(9.6 * MIB)}\r\n\r\n").encode()
    slow_body = {port: request_bytes(routes[port], b'{"pad":"' + b"a" * (SLOW_BODY_LENGTH - 10) + b'"}', close=False)
                 for port in ports}
    part = request_bytes("get_service_logs_part",
                         json.dumps({"offset": "0", "length": str(READER_PART)}).encode(), close=False)
    rng = random.Random(7)
    selector = selectors.DefaultSelector()
    # Slow readers take download parts on the main port; the break port, which has no large
    # reply, gets kept-alive cancels beside them.
    kinds = {port: ("keep-alive" if kind == "part-readers" and port != ports[0] else kind) for port in ports}
    slots = [Slot(port, source, kinds[port]) for source in sources for port in ports for _ in range(per_port)]
    slots = slots[:limit] if limit else slots
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < len(slots) + 256:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (len(slots) + 256, max(hard, len(slots) + 256)))
        except (OSError, ValueError):
            pass
    stats = {"opened": 0, "ended by the service": 0, "connect failures": 0, "reply bytes read": 0}
    replies = {port: {} for port in ports}
    established_samples = []
    start = time.monotonic()
    window_start = None
    end = start + ramp + window

    def close(slot, now, delay):
        try:
            selector.unregister(slot.sock)
        except (KeyError, ValueError):
            pass
        abort(slot.sock)
        slot.sock, slot.connecting, slot.sent, slot.head, slot.left = None, False, 0, b"", None
        slot.due, slot.refused = now + delay, False

    def send(slot, data):
        try:
            slot.sock.send(data)
            slot.sent += len(data)
        except OSError:
            pass

    def send_next(slot, now):
        if slot.kind == "slow-heads":
            data, slot.due = endless_head[slot.sent:slot.sent + 1], now + rng.uniform(3, 4)
        elif slot.kind == "keep-alive":
            # The first gap is drawn so that the connections opened together do not ask together.
            data, slot.due = small[slot.port], now + (4 if slot.sent else rng.uniform(0.5, 4))
        elif slot.kind == "slow-bodies":
            # The head and a second's worth at once, then a second's worth every second.
            request = slow_body[slot.port]
            upto = len(request) - SLOW_BODY_LENGTH + SLOW_BODY_RATE if slot.sent == 0 else slot.sent + SLOW_BODY_RATE
            data, slot.due = request[slot.sent:upto], (now + 1 if upto < len(request) else float("inf"))
        elif slot.kind == "kept":
            data, slot.due = (small[slot.port] if slot.sent == 0 else b""), float("inf")
        elif slot.kind == "part-readers":
            data, slot.due = (part if slot.sent == 0 else b""), float("inf")
        elif slot.kind == "idle":
            data, slot.due = b"", float("inf")
        else:
            data, slot.due = (declared if slot.sent == 0 else b""), float("inf")
        if data:
            send(slot, data)

    def count_replies(port, data):
        for piece in data.split(b"HTTP/1.1 ")[1:]:
            status = piece[:3].decode(errors="replace")
            if status.isdigit():
                replies[port][status] = replies[port].get(status, 0) + 1

    def read_paced(slot, now):
        """A slow reader's turn: what its rate allows, at most a second's worth; the next part
        asked on the connection once a reply is whole."""
        slot.credit = min(READER_RATE, slot.credit + READER_RATE * (now - slot.last))
        slot.last = now
        if slot.credit < 256:
            return
        try:
            data = slot.sock.recv(int(slot.credit))
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            stats["ended by the service"] += 1
            close(slot, now, 0.5)
            return
        slot.credit -= len(data)
        stats["reply bytes read"] += len(data)
        if slot.left is None:
            slot.head += data
            if b"\r\n\r\n" not in slot.head:
                return
            top, rest = slot.head.split(b"\r\n\r\n", 1)
            count_replies(slot.port, top)
            length = 0
            for line in top.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":")[1])
            slot.left, slot.head = length - len(rest), top
        else:
            slot.left -= len(data)
        if slot.left <= 0:
            closing = b"connection: close" in slot.head.lower()
            slot.head, slot.left = b"", None
            if not closing:
                send(slot, part)

    reconnect_delay = 0.05 if kind == "declared-bodies" else 0.5
    # The many idle connections open again soon after the service ends one (to be held as many as
    # it keeps), but 5 s after it refuses one with 503: a retry storm is not what they measure.
    refused_delay = 5 if kind in ("idle", "kept") else reconnect_delay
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
                        sock = client_socket(slot.source, READER_RCVBUF if slot.kind == "part-readers" else None)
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
            elif slot.connecting:
                continue
            elif slot.kind == "part-readers":
                read_paced(slot, now)
            elif now >= slot.due:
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
                if slot.kind == "part-readers":
                    # Read on the reader's own pace, not when the selector says.
                    selector.unregister(slot.sock)
                    slot.credit, slot.last = 0.0, now
                else:
                    selector.modify(slot.sock, selectors.EVENT_READ, slot)
                send_next(slot, now)
                continue
            try:
                data = slot.sock.recv(1 << 16)
            except OSError:
                data = b""
            count_replies(slot.port, data)
            if data.startswith(b"HTTP/1.1 503"):
                slot.refused = True
            if not data:
                stats["ended by the service"] += 1
                close(slot, now, refused_delay if slot.refused else reconnect_delay)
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
    figures = {"attack connections open over the window (mean, max)":
               f"{sum(samples) / len(samples):.0f}, {max(samples)} of {len(slots)}",
               "attack connections opened": stats["opened"],
               "attack connections ended by the service": stats["ended by the service"],
               "attack connect failures": stats["connect failures"]}
    for port, name in zip(ports, ("main", "break")):
        counts = ", ".join(f"{k}: {v}" for k, v in sorted(replies[port].items()))
        figures[f"replies to the attack ({name} port)"] = counts or "none"
    if kind == "part-readers":
        figures["attack reply bytes read"] = stats["reply bytes read"]
    results.put(figures)


def run_hold(service, kind, ports, per_port, window, uploads=False, ramp=12, sources=(ATTACKER,), limit=None):
    results, ready = multiprocessing.Queue(), multiprocessing.Queue()
    sampler = Sampler(service.process.pid)
    attacker = multiprocessing.Process(target=hold_process,
                                       args=(kind, ports, per_port, ramp, window, results, ready, sources, limit),
                                       daemon=True)
    attacker.start()
    figures = {}
    try:
        figures["attack connections open at the window's start"] = ready.get(timeout=ramp + 20)
    except Exception:
        figures["attack"] = "did not start"
    sampler.thread.start()
    honest = Honest(service, window, uploads)
    figures.update(honest.finish())
    figures.update(sampler.figures())
    try:
        figures.update(results.get(timeout=20))
    except Exception:
        figures["attack"] = "no figures: the attacker did not finish"
    end_child(attacker)
    figures["service"] = service_state(service)
    return figures


# ---- slow readers of a large download part

def server_side_state(client, server_port, server=SERVER):
    """The state of the service's end of a connection ('01': established, held) or None when gone;
    a client port of None matches any connection from the client's address ('01' if one is held)."""
    address, port = client
    local = f"{socket.inet_aton(server)[::-1].hex().upper()}:{server_port:04X}"
    remote = f"{socket.inet_aton(address)[::-1].hex().upper()}:"
    states = []
    try:
        with open("/proc/net/tcp") as table:
            for line in table:
                fields = line.split()
                if (len(fields) > 9 and fields[1] == local and fields[2].startswith(remote)
                        and (port is None or fields[2] == f"{remote}{port:04X}")):
                    states.append(fields[3] if fields[9] != "0" else "orphaned")
    except OSError:
        pass
    return "01" if "01" in states else (states[0] if states else None)


def part_request(length):
    return request_bytes("get_service_logs_part", json.dumps({"offset": "0", "length": str(length)}).encode())


def open_part(port, source, length, deadline, rcvbuf=16 * 1024, server=SERVER):
    """Sends the part request, retrying on 503 (the reply budget may be held): (socket, 503s)."""
    refused = 0
    while time.monotonic() < deadline:
        sock = None
        try:
            sock = client_socket(source, rcvbuf=rcvbuf)
            sock.settimeout(10)
            sock.connect((server, port))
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
    reply, end = ReplyTally(figure), "time-out"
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
            if reply.take(chunk):
                end = "whole"
                break
    except OSError as error:
        end = type(error).__name__
    finally:
        abort(sock)
    elapsed = time.monotonic() - start
    figure.update({"outcome": end, "body bytes received": f"{reply.body} of {reply.content_length}",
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


# ---- readers over a link into a network namespace

# A veth pair made for the run joins the host to a network namespace made for the run, with a /29
# of private addresses that exist only on this machine: the service listens on the host's end,
# each reader runs inside the namespace (ip netns exec) from an address of its own, so that what
# one address may hold of the reply budget does not refuse another's part. The namespace has no
# other link and no route beyond the /29: this traffic never leaves the machine.
LINK_HOST = "10.213.0.1"
LINK_PREFIX = 29
NETNS_PREFIX = "velk-bench-"


def run_ip(*args):
    done = subprocess.run(["ip", *args], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"ip {' '.join(args)}: {done.stderr.strip()}")


class Netns:
    """The namespace and its veth pair, named after this process; close() removes both (deleting
    the namespace deletes its end of the pair, and the pair with it). A run killed before its
    close leaves them: the next run removes those of processes no longer running."""
    made_count = 0

    def __init__(self, addresses):
        listed = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
        for name in (line.split()[0] for line in listed.splitlines() if line.startswith(NETNS_PREFIX)):
            owner = name[len(NETNS_PREFIX):].split("-")[0]
            if owner.isdigit() and not os.path.exists(f"/proc/{owner}"):
                subprocess.run(["ip", "netns", "del", name], stderr=subprocess.DEVNULL)
        if LINK_HOST in subprocess.run(["ip", "-4", "-o", "addr"], capture_output=True, text=True).stdout:
            raise RuntimeError(f"{LINK_HOST} is already on an interface of this machine")
        Netns.made_count += 1
        self.name = f"{NETNS_PREFIX}{os.getpid()}-{Netns.made_count}"
        self.host_end, inner_end = f"vkb{os.getpid()}h{Netns.made_count}", f"vkb{os.getpid()}n{Netns.made_count}"
        self.made = False
        try:
            run_ip("netns", "add", self.name)
            self.made = True
            run_ip("link", "add", self.host_end, "type", "veth", "peer", "name", inner_end, "netns", self.name)
            run_ip("addr", "add", f"{LINK_HOST}/{LINK_PREFIX}", "dev", self.host_end)
            run_ip("link", "set", self.host_end, "up")
            for address in addresses:
                run_ip("-n", self.name, "addr", "add", f"{address}/{LINK_PREFIX}", "dev", inner_end)
            run_ip("-n", self.name, "link", "set", inner_end, "up")
            run_ip("-n", self.name, "link", "set", "lo", "up")
        except BaseException:
            self.close()
            raise

    def shape(self, rate):
        """Shapes what the service sends into the namespace with a token bucket (this kernel has
        no netem)."""
        done = subprocess.run(["tc", "qdisc", "add", "dev", self.host_end, "root", "tbf", "rate", rate,
                               "burst", "8kb", "latency", "1s"], stderr=subprocess.PIPE, text=True)
        if done.returncode != 0:
            raise RuntimeError(f"tc: {done.stderr.strip()}")

    def close(self):
        """Removes both, and waits (5 s at most) until the host's end is gone: the kernel removes
        a pair after its namespace asynchronously."""
        if self.made:
            subprocess.run(["ip", "netns", "del", self.name], stderr=subprocess.DEVNULL)
            self.made = False
        subprocess.run(["ip", "link", "del", self.host_end], stderr=subprocess.DEVNULL)
        for _ in range(50):
            if not os.path.exists(f"/sys/class/net/{self.host_end}"):
                break
            time.sleep(0.1)


def link_reader(spec):
    """Inside the namespace: asks for a part from spec's source and reads its reply at spec's rate
    (bytes a second, never more than a second's worth at once; 0: as fast as it comes) until it is
    whole, the service ends it or spec's limit in seconds has passed. SIGUSR1 (the service has let
    go of the connection) turns the pace off: what is still on its way is the kernel's, read at
    once (60 s more at most) to learn whether the reply ends whole or cut. SIGTERM stops it.
    Prints its figures as JSON."""
    let_go, done = [], []

    def drain(*_):
        if not done and not let_go:  # told after its reading ended, it was the reader's own close
            let_go.append(time.monotonic())

    def stop(*_):
        raise KeyboardInterrupt()

    signal.signal(signal.SIGUSR1, drain)
    signal.signal(signal.SIGTERM, stop)
    rate, limit = spec["rate"], spec["limit"]
    sock, refused = open_part(spec["port"], spec["source"], spec["length"], time.monotonic() + 60,
                              spec["rcvbuf"], spec["server"])
    figure = {"503 before accepted": refused}
    if sock is None:
        figure["outcome"] = "never accepted"
        print(json.dumps(figure), flush=True)
        return
    start = time.monotonic()
    deadline = start + limit
    reply, end = ReplyTally(figure), "window"
    credit, last, received, last_data, longest_gap, paced = 0.0, start, 0, start, 0.0, 0
    marks = [(start, 0)]  # (time, bytes received) every second or so
    try:
        while True:
            now = time.monotonic()
            if let_go and not paced:
                paced, deadline = received, max(deadline, let_go[0] + 60)
            if now >= deadline:
                break
            if now - marks[-1][0] >= 1:
                marks.append((now, received))
            if rate and not let_go:
                credit = min(rate, credit + rate * (now - last))
                last = now
                if credit < min(256, rate / 4):
                    time.sleep(0.05)
                    continue
                want = int(credit)
            else:
                want = 1 << 16
            sock.settimeout(max(0.05, min(1.0, deadline - now)))
            try:
                chunk = sock.recv(want)
            except socket.timeout:
                continue
            if not chunk:
                end = "closed"
                break
            now = time.monotonic()
            if not (let_go and rate):
                longest_gap, last_data = max(longest_gap, now - last_data), now
            credit -= len(chunk)
            received += len(chunk)
            if reply.take(chunk):
                end = "whole"
                break
    except OSError as error:
        end = type(error).__name__
    except KeyboardInterrupt:
        end = "stopped"
    finally:
        done.append(True)
        abort(sock)
    now = time.monotonic()
    # A paced reader's rates are those of its pace, before it read what was left at once.
    paced_end = let_go[0] if let_go and rate else now
    recent = [mark for mark in marks if paced_end - 60 <= mark[0] <= paced_end] or [(start, 0)]
    paced = paced if let_go and rate else received
    figure.update({"outcome": end, "body bytes": reply.body, "content length": reply.content_length,
                   "seconds": round(now - start, 1),
                   "mean B/s": round(paced / max(0.001, paced_end - start)),
                   "B/s over its last 60 s": round((paced - recent[0][1]) / max(0.001, paced_end - recent[0][0])),
                   "longest wait for a byte s": round(max(longest_gap, paced_end - last_data), 1),
                   "after the service let go": received - paced if let_go and rate else None,
                   "told the service let go": bool(let_go)})
    print(json.dumps(figure), flush=True)


def reader_summary(figure, limit, let_go, who):
    """The reader's figures as reported: the outcome in words, the server's side (who) beside it."""
    if "content length" not in figure:
        return figure
    body, length, seconds = figure.pop("body bytes"), figure.pop("content length"), figure["seconds"]
    outcome, after = figure["outcome"], figure.pop("after the service let go")
    if outcome == "whole":
        words = f"whole: {body} of {length} body bytes in {seconds} s"
        if after is not None:
            words += f" (the last {after} read at once after {who} let go at {let_go} s)"
    elif outcome == "window" and let_go is None:
        words = f"not cut within {limit} s: {body} of {length} body bytes at {figure['mean B/s']} B/s"
    elif outcome == "window":
        words = (f"{who} let go after {let_go} s; {body} of {length} body bytes, the rest still on "
                 f"its way 60 s later")
    else:
        words = f"cut ({outcome}): {body} of {length} body bytes in {seconds} s"
        if let_go is not None:
            words += f"; {who} let go after {let_go} s"
    figure["outcome"] = words
    figure[f"{who} let go of the connection after s"] = let_go
    return figure


def run_link_readers(host, port, netns, readers, lengths=None, who="the service"):
    """Runs readers (name: source, part length, rate, receive buffer, limit) of host:port at once
    inside the namespace, watching the server's side of each connection (in /proc/net/tcp, every
    0.5 s). Once that side has left ESTABLISHED (a cut, or a whole reply handed to the kernel),
    the reader is told to read what is left at once: whether the reply ends whole or cut is then
    learnt in seconds, not at the reader's pace. Each reply's length goes into lengths when given."""
    started = time.monotonic()
    running, outputs = {}, {}
    seen, gone = {}, {}
    try:
        for name, (source, length, rate, rcvbuf, limit) in readers.items():
            spec = {"server": host, "port": port, "source": source, "length": length,
                    "rate": rate, "rcvbuf": rcvbuf, "limit": limit}
            command = ["ip", "netns", "exec", netns.name, sys.executable, os.path.abspath(__file__),
                       "--link-reader", json.dumps(spec)]
            running[name] = subprocess.Popen(command, stdout=subprocess.PIPE, text=True,
                                             preexec_fn=die_with_parent)
        hard_end = started + max(limit for *_, limit in readers.values()) + 150
        while any(p.poll() is None for p in running.values()) and time.monotonic() < hard_end:
            now = time.monotonic()
            for name, process in running.items():
                if process.poll() is not None or name in gone:
                    continue
                held = server_side_state((readers[name][0], None), port, host) == "01"
                if held and name not in seen:
                    seen[name] = now - started
                elif not held and name in seen:
                    gone[name] = now - started
                    try:
                        process.send_signal(signal.SIGUSR1)
                    except OSError:
                        pass
            time.sleep(0.5)
    finally:
        for name, process in running.items():
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(5)
                except subprocess.TimeoutExpired:
                    process.kill()
            outputs[name] = process.communicate()[0]
    figures = {}
    for name in running:
        output = outputs[name].strip().splitlines()
        try:
            figure = json.loads(output[-1])
        except (IndexError, ValueError):
            figure = {"outcome": "the reader gave no figures"}
        if lengths is not None:
            lengths[name] = figure.get("content length")
        # Seen gone once the reader had ended its reading: its own close, not the server's.
        told = figure.pop("told the service let go", False)
        let_go = round(gone[name] - seen[name], 1) if name in gone and told else None
        figures[name] = reader_summary(figure, readers[name][4], let_go, who)
    return figures


def bare_sender(host, length, limit):
    """The reference: a bare TCP server on host that answers one request with a head and length
    bytes in one blocking write, whatever the pace: (its port, its thread)."""
    listener = socket.socket()
    listener.bind((host, 0))
    listener.listen(1)
    listener.settimeout(60)

    def serve():
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        finally:
            listener.close()
        with conn:
            try:
                conn.settimeout(limit)
                request = b""
                while b"\r\n\r\n" not in request:
                    chunk = conn.recv(4096)
                    if not chunk:
                        return
                    request += chunk
                conn.sendall(f"HTTP/1.1 200 OK\r\nContent-Length: {length}\r\n\r\n".encode() + b"x" * length)
                conn.shutdown(socket.SHUT_WR)
                conn.recv(1)
            except OSError:
                pass

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    return listener.getsockname()[1], thread


def run_link(name, args, actions):
    """veth-readers: 8 MiB parts read at a steady 2, 4 and 8 KiB/s through a 16 KiB receive buffer
    for the window, and a 256 KiB part at 2 KiB/s to its end; veth-64kbit: the link shaped to
    64 kbit/s, a 256 KiB part to its end, the same length from a bare TCP sender (the reference:
    how the link itself pauses), then an 8 MiB part for the window, each read as fast as it comes."""
    window = args.link_window
    if name == "veth-readers":
        whole_time = (256 * 1024 * 4 / 3 + 300) / 2048
        groups = [{"2 KiB/s, 8 MiB part": ("10.213.0.2", 8 * MIB, 2048, 16 * 1024, window),
                   "4 KiB/s, 8 MiB part": ("10.213.0.3", 8 * MIB, 4096, 16 * 1024, window),
                   "8 KiB/s, 8 MiB part": ("10.213.0.4", 8 * MIB, 8192, 16 * 1024, window),
                   "2 KiB/s, 256 KiB part": ("10.213.0.5", 256 * 1024, 2048, 16 * 1024,
                                             round(whole_time * 1.25 + 15))}]
    else:
        whole_time = round((256 * 1024 * 4 / 3 + 300) / 8000 * 1.5 + 20)
        groups = [{"64 kbit/s, 256 KiB part": ("10.213.0.2", 256 * 1024, 0, None, whole_time)},
                  {"64 kbit/s, bare TCP sender (reference)": ("10.213.0.3", None, 0, None, whole_time)},
                  {"64 kbit/s, 8 MiB part": ("10.213.0.2", 8 * MIB, 0, None, window)}]
    addresses = sorted({source for group in groups for source, *_ in group.values()})
    netns = Netns(addresses)
    try:
        if name == "veth-64kbit":
            netns.shape("64kbit")
        service = Service(args.binary, args.fsroot, args.mount or args.fsroot, actions, host=LINK_HOST)
        try:
            status, reply, _ = service.ask(service.main_port, request_bytes("get_service_logs"), 30)
            if status != 200 or b"NormalExit" not in reply:
                return {"download": f"did not start ({status})"}
            figures, lengths = {}, {}
            for group in groups:
                reader, (source, length, *rest) = next(iter(group.items()))
                if length is not None:
                    figures.update(run_link_readers(LINK_HOST, service.main_port, netns, group, lengths))
                    continue
                # The reference sends as many bytes as the 256 KiB part's reply held.
                length = lengths.get("64 kbit/s, 256 KiB part") or 4 * -(-256 * 1024 // 3) + 100
                port, thread = bare_sender(LINK_HOST, length, rest[-1])
                figures.update(run_link_readers(LINK_HOST, port, netns, {reader: (source, length, *rest)},
                                                who="the sender"))
                thread.join(5)
            figures["service"] = service_state(service)
            return figures
        finally:
            service.stop()
    finally:
        netns.close()


# ---- the scenarios

# From the six addresses of SPREAD, each held under its share: the kind of connection they hold.
SPREAD_KINDS = {"spread-slow-heads": "slow-heads", "spread-keep-alive": "keep-alive",
                "spread-slow-bodies": "slow-bodies", "spread-slow-readers": "part-readers"}
# MANY_CONNECTIONS connections that send nothing, or that are idle once their one request is answered.
MANY_KINDS = {"idle-10000": "idle", "kept-10000": "kept"}
LINK_SCENARIOS = ["veth-readers", "veth-64kbit"]
SCENARIOS = (["line", "header-lines", "slow-heads-260", "slow-heads-1100", "keep-alive", "declared-bodies",
              "slow-readers"] + list(SPREAD_KINDS) + list(MANY_KINDS) + LINK_SCENARIOS)


def run(name, args, work):
    served = os.path.join(work, "served.bin")
    actions = [{"name": "load_image", "command": "true"},
               {"name": "get_service_logs", "command": f"printf '%s\\n' {served} >&2"}]
    if name in LINK_SCENARIOS:
        return run_link(name, args, actions)
    nofile = None
    if name in MANY_KINDS:
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, max(hard, MANY_NOFILE)))
        except (OSError, ValueError):
            pass
        nofile = min(MANY_NOFILE, resource.getrlimit(resource.RLIMIT_NOFILE)[1])
    service = Service(args.binary, args.fsroot, args.mount or args.fsroot, actions, nofile=nofile)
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
        if name in SPREAD_KINDS:
            if name == "spread-slow-readers":
                status, reply, _ = service.ask(service.main_port, request_bytes("get_service_logs"), 30)
                if status != 200 or b"NormalExit" not in reply:
                    return {"download": f"did not start ({status})"}
            return run_hold(service, SPREAD_KINDS[name], both, PER_ADDRESS, 20, sources=SPREAD)
        if name in MANY_KINDS:
            figures = {"descriptor limit (service and attacker)": nofile}
            figures.update(run_hold(service, MANY_KINDS[name], both, PER_ADDRESS, 15, ramp=30,
                                    sources=many_sources(MANY_CONNECTIONS), limit=MANY_CONNECTIONS))
            return figures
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
    parser.add_argument("--link-window", type=float, default=180,
                        help="seconds that the veth scenarios read a part that takes longer (default 180)")
    parser.add_argument("--link-reader", help=argparse.SUPPRESS)
    parser.add_argument("scenarios", nargs="*")
    args = parser.parse_args()
    if args.table:
        table(*args.table)
        return 0
    if args.link_reader:
        link_reader(json.loads(args.link_reader))
        return 0
    for name in args.scenarios:
        if name not in SCENARIOS:
            parser.error(f"unknown scenario {name}: one of {', '.join(SCENARIOS)}")
    # A stop by signal ends like Ctrl-C: through the finally blocks that stop the service and
    # remove the namespace.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    signal.signal(signal.SIGHUP, lambda *_: sys.exit(129))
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
