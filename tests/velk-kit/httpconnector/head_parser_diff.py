#!/usr/bin/env python3
"""HeadParser against h11 on generated request heads.

Usage: head_parser_diff.py PROBE

Generates a few thousand heads from a fixed seed (a valid request, mutated), asks h11 and the probe
(HeadParserProbe.cpp) about each, and fails listing every disagreement on accepting, refusing or
waiting for more bytes, on where the head ends, on the body's length or on keeping the connection,
unless the disagreement is one of the deliberate divergences in DIVERGENCES. Such a divergence is
checked to be exactly that: HeadParser answers with the refusal the rule names, and the case with
the rule's feature removed (its fix) must agree again, or differ only by further listed rules. Each
rule must be met at least once, so that the list stays true as either parser changes.
"""

import re
import struct
import subprocess
import sys
import time
from collections import Counter
from dataclasses import dataclass, field
from random import Random

try:
    import h11
except ImportError:
    sys.exit("h11 is missing: run scripts/setup.sh (Debian package python3-h11)")

SEED = 20250611
RANDOM_CASES = 3000
MAX_LINE = 8192
MAX_HEADER_LINES = 100
MAX_HEAD = 65536
# h11 waits for at most 16 KiB of an unfinished head by default; the limits compared are ours.
H11_BUFFER = 1 << 20
# Fixes applied one after another to one case, at most.
MAX_CHAIN = 6

BARE_LINE_END = "Malformed request head: only CRLF ends a line"
CONTINUATION = "Malformed header line: continuation lines are not accepted"
CONTROL = "Malformed header line: a control character in the value"
BAD_LENGTH = "Malformed Content-Length"
TRANSFER_ENCODING = "A body needs a Content-Length; Transfer-Encoding is not accepted"
VERSION = "Only HTTP/1.1 and HTTP/1.0 are accepted"

# Control bytes that h11 lets through in a header value (it refuses NUL, HTAB aside the blanks,
# LF, VT, FF and CR there).
H11_LAX_CONTROLS = bytes(list(range(0x01, 0x09)) + list(range(0x0E, 0x20)) + [0x7F])


@dataclass
class Answer:
    kind: str  # "complete", "refused", "incomplete" or "inconsistent"
    head: int = 0
    body: object = 0  # the body's length, or "chunked"
    keep: bool = False
    status: int = 0
    reason: str = ""
    version: bytes = b""
    tokens: list = field(default_factory=list)  # Connection tokens, lower case

    def __str__(self):
        if self.kind == "complete":
            return f"complete head={self.head} body={self.body} keepAlive={int(self.keep)}"
        if self.kind == "refused" and self.status:
            return f"refused {self.status} ({self.reason})"
        return self.kind if not self.reason else f"{self.kind} {self.reason}"


def probe_answers(probe, cases):
    stdin = b"".join(struct.pack("<I", len(case)) + case for case in cases)
    out = subprocess.run([probe], input=stdin, capture_output=True, check=True, timeout=120).stdout
    lines = out.decode("latin-1").splitlines()
    if len(lines) != len(cases):
        sys.exit(f"the probe answered {len(lines)} of {len(cases)} cases")
    answers = []
    for line in lines:
        words = line.split(" ", 2)
        if words[0] == "complete":
            _, counts = line.split(" ", 1)
            head, body, keep = counts.split(" ")
            answers.append(Answer("complete", head=int(head), body=int(body), keep=keep == "1"))
        elif words[0] == "refused":
            answers.append(Answer("refused", status=int(words[1]), reason=words[2]))
        elif words[0] == "incomplete":
            answers.append(Answer("incomplete"))
        else:
            answers.append(Answer("inconsistent", reason=line))
    return answers


def h11_answer(case):
    conn = h11.Connection(our_role=h11.SERVER, max_incomplete_event_size=H11_BUFFER)
    conn.receive_data(case)
    try:
        event = conn.next_event()
    except h11.RemoteProtocolError:
        return Answer("refused")
    if event is h11.NEED_DATA:
        return Answer("incomplete")
    assert isinstance(event, h11.Request), event
    head = len(case) - len(conn.trailing_data[0])
    fields = list(event.headers)
    if any(name == b"transfer-encoding" for name, _ in fields):
        body = "chunked"
    else:
        lengths = [value for name, value in fields if name == b"content-length"]
        body = int(lengths[0]) if lengths else 0
    # Whether h11 keeps the connection shows in its own state once a reply has gone out.
    conn.send(h11.Response(status_code=404, headers=[("Content-Length", "0")]))
    conn.send(h11.EndOfMessage())
    tokens = [t.strip().lower() for name, value in fields if name == b"connection" for t in value.split(b",")]
    return Answer("complete", head=head, body=body, keep=conn.our_state is h11.DONE, version=event.http_version,
                  tokens=tokens)


def agree(ours, theirs):
    if ours.kind != theirs.kind:
        return False
    return ours.kind != "complete" or (ours.head, ours.body, ours.keep) == (theirs.head, theirs.body, theirs.keep)


# --- Deliberate divergences ------------------------------------------------------------------------

def refused_for(ours, theirs, reason):
    return ours.kind == "refused" and ours.reason == reason and theirs.kind == "complete"


def h11_head(case, theirs):
    return case[:theirs.head], case[theirs.head:]


def field_values(head, name):
    """The raw values of the header lines of that name (any letter case) in a head."""
    return re.findall(rb"(?im)^" + name + rb":([^\r\n]*)\r?$", head)


def rewrite_field(head, name, rewrite):
    pattern = re.compile(rb"(?im)^(" + name + rb":)([^\r\n]*)(\r?)$")
    return pattern.sub(lambda m: m.group(1) + rewrite(m.group(2)) + m.group(3), head)


def bare_lf_applies(case, ours, theirs):
    return refused_for(ours, theirs, BARE_LINE_END) and re.search(rb"(?<!\r)\n", h11_head(case, theirs)[0])


def bare_lf_fix(case, theirs):
    head, rest = h11_head(case, theirs)
    return re.sub(rb"(?<!\r)\n", b"\r\n", head) + rest


def obs_fold_applies(case, ours, theirs):
    return refused_for(ours, theirs, CONTINUATION) and re.search(rb"\n[ \t]", h11_head(case, theirs)[0])


def obs_fold_fix(case, theirs):
    # As h11 reads it: the line joins the one before, one space between.
    head, rest = h11_head(case, theirs)
    return re.sub(rb"\r?\n[ \t]+", b" ", head) + rest


def control_applies(case, ours, theirs):
    head = h11_head(case, theirs)[0]
    return refused_for(ours, theirs, CONTROL) and any(b in H11_LAX_CONTROLS for b in head)


def control_fix(case, theirs):
    head, rest = h11_head(case, theirs)
    return head.translate(bytes.maketrans(H11_LAX_CONTROLS, b"?" * len(H11_LAX_CONTROLS))) + rest


def chunked_applies(case, ours, theirs):
    return (ours.kind == "refused" and ours.status == 411 and ours.reason == TRANSFER_ENCODING
            and theirs.kind == "complete" and theirs.body == "chunked")


def chunked_fix(case, theirs):
    head, rest = h11_head(case, theirs)
    return re.sub(rb"(?im)^transfer-encoding:[^\n]*\n", b"", head) + rest


def length_list_applies(case, ours, theirs):
    values = field_values(h11_head(case, theirs)[0], b"content-length")
    return refused_for(ours, theirs, BAD_LENGTH) and any(b"," in v for v in values)


def length_list_fix(case, theirs):
    head, rest = h11_head(case, theirs)
    return rewrite_field(head, b"content-length", lambda v: v.split(b",")[0].strip()) + rest


def huge_length_applies(case, ours, theirs):
    return refused_for(ours, theirs, BAD_LENGTH) and isinstance(theirs.body, int) and theirs.body >= 1 << 64


def huge_length_fix(case, theirs):
    head, rest = h11_head(case, theirs)
    return rewrite_field(head, b"content-length", lambda v: b" 7") + rest


def version_applies(case, ours, theirs):
    return (ours.kind == "refused" and ours.status == 505 and ours.reason == VERSION and theirs.kind == "complete"
            and theirs.version not in (b"1.0", b"1.1"))


def version_fix(case, theirs):
    return re.sub(rb"HTTP/[0-9]\.[0-9](\r?\n)", rb"HTTP/1.0\1", case, count=1)


def keep_alive_applies(case, ours, theirs):
    return (ours.kind == theirs.kind == "complete" and (ours.head, ours.body) == (theirs.head, theirs.body)
            and ours.keep and not theirs.keep and theirs.version == b"1.0" and b"keep-alive" in theirs.tokens
            and b"close" not in theirs.tokens)


def early_applies(case, ours, theirs):
    return ours.kind == "refused" and theirs.kind == "incomplete"


def early_fix(case, theirs):
    return case + b"\r\n\r\n"


def size_broken(case, reason):
    """Whether the case breaks the size rule that the refusal names, CRLF ending its lines."""
    end = case.find(b"\r\n\r\n")
    head = case if end < 0 else case[:end + 4]
    lines = head.split(b"\r\n")
    # The last piece is what follows the last CRLF: empty, or an unfinished line.
    ended = [len(line) + 2 for line in lines[:-1]] + [len(lines[-1])]
    header_lines = ended[1:-2] if end >= 0 else ended[1:]
    if reason == "The request line is too long":
        return ended[0] > MAX_LINE
    if reason == "A header line is too long":
        return any(size > MAX_LINE for size in header_lines)
    if reason == "Too many header lines":
        # An unfinished line counts from its first byte, unless that is the CR of the empty line.
        return len(header_lines) - (lines[-1] in (b"", b"\r") and end < 0) > MAX_HEADER_LINES
    if reason == "The request head is too large":
        return len(head) > MAX_HEAD
    return False


SIZE_REASONS = ["The request line is too long", "A header line is too long", "Too many header lines",
                "The request head is too large"]


def size_applies(case, ours, theirs):
    return (ours.kind == "refused" and ours.status in (414, 431) and theirs.kind == "complete"
            and size_broken(case, ours.reason))


@dataclass
class Divergence:
    name: str
    why: str
    applies: object  # (case, ours, theirs) -> bool
    fix: object = None  # (case, theirs) -> the case without the feature; None: nothing to fix
    keeps_ours: bool = False  # whether our answer to the fixed case must be the same


DIVERGENCES = [
    Divergence("bare-lf", "h11 takes a bare LF for a line end; here only CRLF ends a line (400), so that a "
               "head ends where every reader behind this server sees it end", bare_lf_applies, bare_lf_fix),
    Divergence("obs-fold", "h11 joins a line starting with a blank to the line before; here it is 400, as a "
               "folded Content-Length would be read differently by others", obs_fold_applies, obs_fold_fix),
    Divergence("control-bytes", "h11 lets 0x01-0x08, 0x0e-0x1f and 0x7f through in a header value; here every "
               "control byte but HTAB is 400", control_applies, control_fix),
    Divergence("chunked", "h11 reads Transfer-Encoding: chunked bodies (before a Content-Length, too); this "
               "server frames bodies by Content-Length only and answers 411", chunked_applies, chunked_fix),
    Divergence("content-length-list", "h11 takes a Content-Length list of equal values (\"5, 5\"); here the "
               "value must be 1*DIGIT (400)", length_list_applies, length_list_fix),
    Divergence("content-length-64-bit", "h11 takes a Content-Length of any size; here it must fit 64 bits (400)",
               huge_length_applies, huge_length_fix),
    Divergence("version", "h11 takes any HTTP/d.d; here only HTTP/1.1 and HTTP/1.0 (505)", version_applies,
               version_fix),
    Divergence("http10-keep-alive", "h11 never keeps an HTTP/1.0 connection; here \"Connection: keep-alive\" "
               "keeps it", keep_alive_applies),
    Divergence("refused-before-the-end", "h11 waits for the head's end (but for a first byte below 0x21); here "
               "a head is refused at the first byte that breaks a rule, and the same head ended is refused the "
               "same", early_applies, early_fix, keeps_ours=True),
    Divergence("size-limits", "h11 limits only its buffer (set to 1 MiB here); here a line has at most 8,192 "
               "bytes (414 for the request line, 431), a head 100 header lines and 65,536 bytes (431)",
               size_applies),
]


# --- Cases -----------------------------------------------------------------------------------------

# Each refused here, and by h11.
FIXED_CASES = [
    ("Content-Length empty", b"POST /p HTTP/1.1\r\nHost: h\r\nContent-Length:\r\n\r\nabc"),
    ("Content-Length a lone blank", b"POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: \r\n\r\nabc"),
    ("Content-Length a lone tab", b"POST /p HTTP/1.1\r\nHost: h\r\nContent-Length:\t\r\n\r\nabc"),
    ("Content-Length %30", b"POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: %30\r\n\r\nabc"),
    ("Content-Length %31%35", b"POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: %31%35\r\n\r\n123456789012345"),
    ("Transfer-Encoding empty", b"POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:\r\n\r\n0\r\n\r\n"),
    ("Content-Length 05 beside 5",
     b"POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 05\r\nContent-Length: 5\r\n\r\nhello"),
    ("empty name", b"GET / HTTP/1.1\r\nHost: h\r\n:x\r\n\r\n"),
    ("no Host", b"GET / HTTP/1.1\r\nAccept: */*\r\n\r\n"),
    ("two Hosts", b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"),
    ("NUL in a value", b"GET / HTTP/1.1\r\nHost: h\r\nX: a\x00b\r\n\r\n"),
    ("VT in a value", b"GET / HTTP/1.1\r\nHost: h\r\nX: a\x0bb\r\n\r\n"),
    ("FF in a value", b"GET / HTTP/1.1\r\nHost: h\r\nX: a\x0cb\r\n\r\n"),
]

METHODS = [b"GET", b"POST", b"PUT", b"DELETE"]
TARGETS = [b"/", b"/api/v1/items?id=3&x=%20", b"/a/b.json"]


class Request:
    """A request as lines, each its content and its end, the request line first."""

    def __init__(self, rng):
        self.method = rng.choice(METHODS)
        self.target = rng.choice(TARGETS)
        self.version = b"HTTP/1.1"
        self.separators = [b" ", b" "]
        self.lead = b""
        self.trail = b""
        self.fields = [[b"Host: example.test", b"\r\n"], [b"User-Agent: probe/1.0", b"\r\n"],
                       [b"Accept: */*", b"\r\n"]]
        self.request_end = b"\r\n"
        self.end = b"\r\n"
        self.body = b""
        if self.method in (b"POST", b"PUT"):
            self.body = b"x" * rng.randrange(0, 20)
            self.fields.append([b"Content-Length: %d" % len(self.body), b"\r\n"])

    def bytes(self):
        line = self.lead + self.method + self.separators[0] + self.target + self.separators[1] + self.version
        out = [line + self.trail + self.request_end]
        out += [content + end for content, end in self.fields]
        return b"".join(out) + self.end + self.body


def some_field(rng, request):
    return rng.choice(request.fields) if request.fields else None


def mutate_method(rng, request):
    request.method = rng.choice([b"HEAD", b"OPTIONS", b"PATCH", b"CONNECT", b"M-1!~", b"get", b"G@T", b"G(T",
                                 b"", b"GET\x00", b"\xc3\xa9", b"GET:", b"G\x7fT"])


def mutate_target(rng, request):
    request.target = rng.choice([b"*", b"http://h/x", b"/a?b=%20&c#d", b"/\x01", b"/a\x7f", b"/\xe9",
                                 b"/a\tb", b"", b"/a b", b"/a\x00b", b"/a\x0bb", b"/~!$&'()*+,;=:@"])


def mutate_version(rng, request):
    request.version = rng.choice([b"HTTP/1.0", b"HTTP/2.0", b"HTTP/0.9", b"HTTP/1.2", b"HTTP/9.9", b"http/1.1",
                                  b"HTTP/1.10", b"HTTP/1", b"HTTP/1.", b"HTTP/11", b"HTTP /1.1", b"",
                                  b"HTTPS/1.1", b"HTTP/1.1\x00", b"HTTP/a.b", b"HTTP/1,1"])


def mutate_spacing(rng, request):
    kind = rng.randrange(4)
    blanks = rng.choice([b"  ", b"\t", b" \t", b"\t ", b"   ", b"\x0b", b"\x00"])
    if kind < 2:
        request.separators[kind] = blanks
    elif kind == 2:
        request.lead = rng.choice([b" ", b"\t", b"\r\n", b"\n", b"\x00"])
    else:
        request.trail = rng.choice([b" ", b"\t", b" x"])


def mutate_line_end(rng, request):
    end = rng.choice([b"\n", b"\r", b"\r\r\n", b"\n\r", b"\r\n\r", b" \r\n", b"\r \n"])
    where = rng.randrange(len(request.fields) + 2)
    if where == 0:
        request.request_end = end
    elif where == 1:
        request.end = rng.choice([b"\n", b"\r", b"\r\r\n", b"\n\r\n"])
    else:
        request.fields[where - 2][1] = end


def mutate_control(rng, request):
    line = some_field(rng, request)
    if line is None:
        return
    byte = bytes([rng.choice(list(range(0x00, 0x20)) + [0x7F])])
    content = line[0]
    colon = content.find(b":")
    # Mostly in the value: at its start, inside or at its end; sometimes in the name.
    at = rng.choice([colon + 1, (colon + len(content)) // 2, len(content), rng.randrange(len(content) + 1)])
    line[0] = content[:at] + byte + content[at:]


def mutate_obs_text(rng, request):
    line = some_field(rng, request)
    if line is None:
        return
    high = bytes([rng.randrange(0x80, 0x100) for _ in range(rng.randrange(1, 4))])
    at = rng.choice([len(line[0]), line[0].find(b":") + 2, 1])
    line[0] = line[0][:at] + high + line[0][at:]


def mutate_fold(rng, request):
    fold = rng.choice([b" folded", b"\tfolded", b" ", b"  x y", b"\t", b" Content-Length: 5"])
    request.fields.insert(rng.randrange(len(request.fields) + 1), [fold, b"\r\n"])


def mutate_colon(rng, request):
    name = rng.choice([b"Content-Length", b"X-Thing", b"Host", b"Transfer-Encoding"])
    value = rng.choice([b"5", b"a", b"chunked", b""])
    shape = rng.choice([b"%s : %s", b"%s\t: %s", b"%s:%s", b"%s: %s ", b"%s:\t %s\t", b" %s: %s",
                        b"%s \t: %s", b"%s%s", b"%s %s"])
    line = shape % (name, value)
    request.fields.insert(rng.randrange(len(request.fields) + 1), [line, b"\r\n"])


def mutate_name(rng, request):
    line = rng.choice([b":x", b": x", b"Host x", b"Hostx", b"X/Y: z", b"X(Y): z", b"X\xe9: z", b"X\"Y: z",
                       b"X{Y}: z", b"X-!#$%&'*+.^_`|~: z", b"\x00X: y", b"X@: y"])
    request.fields.insert(rng.randrange(len(request.fields) + 1), [line, b"\r\n"])


LENGTHS = [b"", b" ", b"\t", b"%30", b"%31%35", b"5", b"05", b"0005", b"5, 5", b"5,5", b"5 ,5", b"5,", b",5",
           b"+5", b"-5", b"0x5", b"5 5", b"18446744073709551615", b"18446744073709551616",
           b"99999999999999999999999", b"00000000000000000000000000007", b"1e3", b"\xd9\xa5", b" 5 ", b"\t5\t",
           b"5, 5, 5", b"18446744073709551616, 18446744073709551616", b"0"]


def mutate_content_length(rng, request):
    request.fields = [f for f in request.fields if not f[0].lower().startswith(b"content-length")]
    name = rng.choice([b"Content-Length", b"content-length", b"CONTENT-LENGTH"])
    first = rng.choice(LENGTHS)
    request.fields.insert(rng.randrange(len(request.fields) + 1), [name + b":" + b" " + first, b"\r\n"])
    if rng.random() < 0.4:
        second = rng.choice([first, first, b"5", b"05", b" 5", first + b" "])
        request.fields.append([b"Content-Length:" + second, b"\r\n"])
    request.body = rng.choice([b"", b"hello", b"12345678901234567890", b"hello\r\n\r\nGET / HTTP/1.1\r\n"])


def mutate_transfer_encoding(rng, request):
    value = rng.choice([b"chunked", b"Chunked", b" chunked", b"chunked ", b"gzip, chunked", b"identity", b"",
                        b" ", b"\t", b"chunked, chunked", b"CHUNKED", b"x"])
    name = rng.choice([b"Transfer-Encoding", b"transfer-encoding", b"TRANSFER-ENCODING"])
    request.fields.insert(rng.randrange(len(request.fields) + 1), [name + b":" + value, b"\r\n"])
    if rng.random() < 0.3:
        request.fields.append([b"Transfer-Encoding: chunked", b"\r\n"])
    if rng.random() < 0.4:
        request.fields.append([b"Content-Length: 5", b"\r\n"])
    request.body = rng.choice([b"", b"5\r\nhello\r\n0\r\n\r\n", b"0\r\n\r\n"])


def mutate_host(rng, request):
    kind = rng.randrange(4)
    if kind == 0:
        request.fields = [f for f in request.fields if not f[0].startswith(b"Host")]
    elif kind == 1:
        request.fields.append([rng.choice([b"Host: other", b"host:", b"HOST: example.test", b"Host:  "]), b"\r\n"])
    elif kind == 2:
        request.fields = [f for f in request.fields if not f[0].startswith(b"Host")]
        request.fields.insert(0, [rng.choice([b"Host:", b"Host: \t", b"hOsT: a"]), b"\r\n"])
    else:
        request.fields = [f for f in request.fields if not f[0].startswith(b"Host")]
        if rng.random() < 0.5:
            request.fields.append([b"Host: a", b"\r\n"])
            request.fields.append([b"Host: b", b"\r\n"])
    if rng.random() < 0.5:
        request.version = b"HTTP/1.0"


def mutate_connection(rng, request):
    value = rng.choice([b"close", b"keep-alive", b"Keep-Alive", b"Upgrade, keep-alive", b"close, keep-alive",
                        b"CLOSE", b"closed", b"", b" , keep-alive ,", b"keep-alive\t", b"foo"])
    request.fields.insert(rng.randrange(len(request.fields) + 1), [b"Connection: " + value, b"\r\n"])
    if rng.random() < 0.3:
        request.fields.append([b"Connection: " + rng.choice([b"close", b"keep-alive"]), b"\r\n"])
    request.version = rng.choice([b"HTTP/1.0", b"HTTP/1.1"])


def mutate_expect(rng, request):
    value = rng.choice([b"100-continue", b"100-Continue", b"", b"foo"])
    request.fields.append([b"Expect: " + value, b"\r\n"])


TOKEN_BYTES = b"!#$%&'*+-.^_`|~0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
VALUE_BYTES = bytes(range(0x21, 0x7F)) + bytes(range(0x80, 0x100))


def mutate_valid(rng, request):
    """Changes that break no rule: more header lines, blanks around values, obs-text, a body."""
    for _ in range(rng.randrange(1, 6)):
        name = bytes(rng.choice(TOKEN_BYTES) for _ in range(rng.randrange(1, 12)))
        words = [bytes(rng.choice(VALUE_BYTES) for _ in range(rng.randrange(1, 8))) for _ in range(rng.randrange(3))]
        inner = b"".join(w + rng.choice([b" ", b"\t", b"  "]) for w in words[:-1]) + (words[-1] if words else b"")
        value = rng.choice([b"", b" ", b"\t", b" \t "]) + inner + rng.choice([b"", b" ", b"\t", b"\t "])
        request.fields.insert(rng.randrange(len(request.fields) + 1), [name + b":" + value, b"\r\n"])
    if rng.random() < 0.5:
        request.method = rng.choice([b"GET", b"POST", b"HEAD", b"OPTIONS", b"PATCH", b"X-Custom"])
        request.target = b"/" + bytes(rng.choice(VALUE_BYTES[:0x5E]) for _ in range(rng.randrange(20)))
    if rng.random() < 0.5:
        request.body = bytes(rng.randrange(256) for _ in range(rng.randrange(30)))
        request.fields = [f for f in request.fields if not f[0].lower().startswith(b"content-length")]
        request.fields.append([b"Content-Length:" + rng.choice([b"", b" ", b"\t"]) + b"%d" % len(request.body),
                               b"\r\n"])


def fill_lines(size, name=b"X-Fill"):
    """Header lines of size bytes in all, CRLFs included, none over MAX_LINE."""
    lines = []
    while size > 0:
        line = min(size, MAX_LINE)
        if 0 < size - line < len(name) + 4:
            line -= len(name) + 4
        lines.append([name + b": " + b"f" * (line - len(name) - 4), b"\r\n"])
        size -= line
    return lines


def mutate_long(rng, request):
    kind = rng.randrange(6)
    delta = rng.choice([-1, 0, 0, 1, 1, 2])
    if kind == 0:
        # The request line at the limit, or just past it.
        others = len(request.method) + len(request.version) + 2 + 2
        request.target = b"/" + b"t" * (MAX_LINE + delta - others - 1)
    elif kind == 1:
        name = rng.choice([b"Range", b"X-Long", b"Cookie"])
        request.fields.append([name + b": " + b"r" * (MAX_LINE + delta - len(name) - 4), b"\r\n"])
    elif kind == 2:
        count = MAX_HEADER_LINES + delta - len(request.fields)
        request.fields += [[b"X-%d: y" % i, b"\r\n"] for i in range(count)]
    elif kind == 3:
        size = MAX_HEAD + delta - len(request.bytes()) + len(request.body)
        request.fields += fill_lines(size)
    elif kind == 4:
        # A line that never ends.
        request.fields.append([b"X-Endless: " + b"e" * (MAX_LINE + rng.randrange(-2, 40)), b""])
        request.end = b""
        request.body = b""
    else:
        request.target = b"/" + b"u" * (MAX_LINE + rng.randrange(-2, 40))
        request.version = request.separators[1] = request.request_end = b""
        request.fields = []
        request.end = request.body = b""


MUTATIONS = [
    (mutate_valid, 16),
    (mutate_method, 3), (mutate_target, 3), (mutate_version, 3), (mutate_spacing, 3), (mutate_line_end, 5),
    (mutate_control, 5), (mutate_obs_text, 2), (mutate_fold, 3), (mutate_colon, 3), (mutate_name, 3),
    (mutate_content_length, 8), (mutate_transfer_encoding, 5), (mutate_host, 4), (mutate_connection, 4),
    (mutate_expect, 1), (mutate_long, 2),
]


def random_byte_change(rng, case):
    at = rng.randrange(len(case))
    byte = bytes([rng.choice([0x00, 0x09, 0x0A, 0x0D, 0x20, 0x3A, 0x7F, 0x80, 0xFF, rng.randrange(256)])])
    if rng.random() < 0.5:
        return case[:at] + byte + case[at + 1:]
    return case[:at] + byte + case[at:]


def generate_cases():
    rng = Random(SEED)
    mutations, weights = zip(*MUTATIONS)
    cases = [case for _, case in FIXED_CASES]
    cases.append(Request(rng).bytes())
    while len(cases) < len(FIXED_CASES) + RANDOM_CASES:
        request = Request(rng)
        for mutation in rng.choices(mutations, weights, k=rng.choice([1, 1, 1, 2, 2, 3])):
            mutation(rng, request)
        case = request.bytes()
        if rng.random() < 0.08:
            case = random_byte_change(rng, case)
        if rng.random() < 0.1:
            case = case[:rng.randrange(1, len(case) + 1)]
        if case:
            cases.append(case)
    return cases


# --- Comparison ------------------------------------------------------------------------------------

@dataclass
class Pending:
    origin: int
    case: bytes
    chain: list
    # Our answer that the case must still get (after a fix that must not change it).
    expected: Answer = None


def compare(probe, cases):
    """Failures as text, and how often each divergence explained one."""
    failures = []
    met = Counter()
    pending = [Pending(i, case, []) for i, case in enumerate(cases)]
    first_answers = None
    for _ in range(MAX_CHAIN + 1):
        if not pending:
            break
        answers = probe_answers(probe, [p.case for p in pending])
        if first_answers is None:
            first_answers = answers
        following = []
        for p, ours in zip(pending, answers):
            theirs = h11_answer(p.case)
            if p.expected is not None and str(ours) != str(p.expected):
                failures.append(describe(p, ours, theirs, f"after the fix, ours changed from {p.expected}"))
                continue
            if ours.kind == "inconsistent":
                failures.append(describe(p, ours, theirs, "byte by byte differs from at once"))
                continue
            # h11 has no such limits, so agreeing with it does not show that ours hold.
            broken = [reason for reason in SIZE_REASONS if size_broken(p.case, reason)]
            if ours.kind == "complete" and broken:
                failures.append(describe(p, ours, theirs, f"accepted, but {broken[0].lower()}"))
                continue
            if agree(ours, theirs):
                continue
            rule = next((d for d in DIVERGENCES if d.applies(p.case, ours, theirs)), None)
            if rule is None:
                failures.append(describe(p, ours, theirs, "no listed divergence explains it"))
                continue
            met[rule.name] += 1
            if rule.fix is not None:
                following.append(Pending(p.origin, rule.fix(p.case, theirs), p.chain + [rule.name],
                                         ours if rule.keeps_ours else None))
        pending = following
    for p in pending:
        failures.append(describe(p, None, None, "too many fixes"))
    return failures, met, first_answers


def describe(p, ours, theirs, why):
    shown = p.case if len(p.case) <= 300 else p.case[:300] + b"...(%d bytes)" % len(p.case)
    chain = " after fixes " + ", ".join(p.chain) if p.chain else ""
    return f"case {p.origin}{chain}: {why}\n  bytes: {shown!r}\n  ours:  {ours}\n  h11:   {theirs}"


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    started = time.monotonic()
    cases = generate_cases()
    failures, met, answers = compare(sys.argv[1], cases)
    for i, (name, _) in enumerate(FIXED_CASES):
        if answers[i].kind != "refused":
            failures.append(f"fixed case {name!r}: ours {answers[i]}, expected a refusal")
    for d in DIVERGENCES:
        if met[d.name] == 0:
            failures.append(f"divergence {d.name!r} never met: the list or the generator is out of date")
    kinds = Counter(a.kind for a in answers)
    print(f"{len(cases)} cases (seed {SEED}): " + ", ".join(f"{n} {k}" for k, n in sorted(kinds.items())))
    for d in DIVERGENCES:
        print(f"  {met[d.name]:5d} {d.name}: {d.why}")
    print(f"{time.monotonic() - started:.1f} s")
    if failures:
        print(f"\n{len(failures)} disagreements:", file=sys.stderr)
        for failure in failures[:40]:
            print(failure, file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
