#!/usr/bin/env python3
"""Drives the built halving-tally as a process.

    HALVING_TALLY=build/halving-tally python3 tests/test_halving_tally.py [Lines|Model|Failures|Writes]

HALVING_TALLY_EMULATOR, if set, is a command, quoted as for the shell, that
runs a program built for another machine (qemu-aarch64-static, say); the
program is run under it. HALVING_TALLY_OVERRAN, if set, names a file through
which separate runs of the suite learn that the program has overrun its time
limit. Needs Python 3.6 or later.
"""

import contextlib
import errno
import os
import random
import resource
import select
import shlex
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

PROGRAM = os.environ.get("HALVING_TALLY") or sys.exit(
    "HALVING_TALLY must name the program to test")
COMMAND = shlex.split(os.environ.get("HALVING_TALLY_EMULATOR", "")) + [PROGRAM]
OVERRAN = os.environ.get("HALVING_TALLY_OVERRAN")

# No run takes more than a few milliseconds, or a few hundred under a
# sanitizer or an emulator; one that is still going after this long never
# ends.
LIMIT = 10

MAX_LINES = [536870911, 134217727, 33554431, 8388607, 2097151, 524287,
             131071, 32767, 8191, 2047, 511, 127, 31, 7, 1, 0, 1431655765]


overruns = []


def overran(data):
    """Records that a run overran, so that no later run waits out its limit
    too, and gives the failure to raise."""
    what = "halving-tally was still running after {} s on input {!r}".format(
        LIMIT, data and data[:40])
    overruns.append(what)
    if OVERRAN:
        with open(OVERRAN, "w") as f:
            f.write(what)
    return AssertionError(what)


def no_earlier_overrun():
    what = overruns[:1]
    if not what and OVERRAN:
        with contextlib.suppress(FileNotFoundError), open(OVERRAN) as f:
            what = [f.read()]
    if what:
        raise AssertionError("not run: {}".format(what[0]))


def run(data, args=(), **kw):
    no_earlier_overrun()
    kw.setdefault("stdout", subprocess.PIPE)
    kw.setdefault("stderr", subprocess.PIPE)
    try:
        return subprocess.run(COMMAND + list(args), input=data,
                              timeout=LIMIT, **kw)
    except subprocess.TimeoutExpired:
        raise overran(data) from None


def lines(values):
    return "".join("{}\n".format(v) for v in values).encode()


def error(what, code=None):
    reason = "" if code is None else ": " + os.strerror(code)
    return "halving-tally: {} error{}\n".format(what, reason).encode()


class Lines(unittest.TestCase):
    CASES = [
        (b"10\n", [2, 0, 6]),
        (b"1", [0, 1]),
        (b"2", [0, 1]),
        (b"3", [0, 2]),
        (b"4", [1, 0, 3]),
        (b"5", [1, 0, 4]),
        (b"16", [4, 1, 0, 11]),
        (b"100", [25, 6, 1, 0, 67]),
        (b"1000", [250, 62, 15, 3, 0, 666]),
        (b"0", [0]),
        (b"-0", [0]),
        (b"-7", [0]),
        (b"abc", [0]),
        (b"+", [0]),
        (b"-", [0]),
        (b"+ 5", [0]),
        (b"- 5", [0]),
        (b"+-5", [0]),
        (b"  \t+5xyz", [1, 0, 4]),
        (b" \t\n\v\f\r10", [2, 0, 6]),
        (b"12 34", [3, 0, 8]),
        (b"0x10", [0]),
        (b"017", [4, 1, 0, 12]),
        (b"0000000000000000000000000000017", [4, 1, 0, 12]),
        (b"1,000", [0, 1]),
        (b"3.7", [0, 2]),
        (b"1e3", [0, 1]),
        # Bytes that some locales call space or digit are text here.
        (b"\xa05", [0]),
        (b"\xef\xbb\xbf5", [0]),
        (b"\x005", [0]),
        (b"2147483647", MAX_LINES),
        (b"2147483648", MAX_LINES),
        (b"+9223372036854775808", MAX_LINES),
        (b"9" * 5000, MAX_LINES),
        (b"-2147483648", [0]),
        (b"-2147483649", [0]),
        (b"-" + b"9" * 5000, [0]),
        # Input that ends before any number: the count is 0.
        (b"", [0]),
        (b" \n\t\r\v\f", [0]),
    ]

    def test_lines(self):
        for data, want in self.CASES:
            with self.subTest(input=data[:40]):
                r = run(data)
                self.assertEqual((r.stdout, r.stderr, r.returncode),
                                 (lines(want), b"", 0))

    def test_arguments_are_ignored(self):
        r = run(b"5", args=["--help", "-1", "7"])
        self.assertEqual((r.stdout, r.stderr, r.returncode),
                         (lines([1, 0, 4]), b"", 0))


def model(data):
    """The output for one input, worked out from the reading rules."""
    ws = b" \t\n\v\f\r"
    i = 0
    while i < len(data) and data[i] in ws:
        i += 1
    sign = 1
    if i < len(data) and data[i] in b"+-":
        sign = -1 if data[i] == ord("-") else 1
        i += 1
    j = i
    while j < len(data) and data[j] in b"0123456789":
        j += 1
    digits = data[i:j].lstrip(b"0")
    # Eleven digits already exceed the 32-bit range either way.
    magnitude = int(digits) if 0 < len(digits) <= 10 else (2**31 if digits else 0)
    n = max(-2**31, min(2**31 - 1, sign * magnitude))
    out, total = [], 0
    while n > 0:
        take = (n + 1) // 2
        total += take
        n = (n - take) // 2
        out.append(n)
    return lines(out + [total])


def generate(rng):
    """Text shaped like a count, with the things that end or spoil one."""
    def ws():
        return "".join(rng.choice(" \t\n\v\f\r") for _ in range(rng.randint(0, 3)))

    def number():
        return rng.choice([
            lambda: str(rng.randint(0, 10**rng.randint(1, 10))),
            lambda: "0" * rng.randint(1, 20) + str(rng.randint(0, 99999)),
            lambda: str(rng.choice([2**31, 2**32, 2**63, 2**64]) + rng.randint(-2, 1)),
            lambda: "9" * rng.randint(11, 400),
            lambda: "",
        ])()

    def junk():
        return rng.choice(["x", "X", ",", ".", "e", "a", "_", "'", "+", "-",
                           ws(), number()])

    text = (ws() + rng.choice(["", "", "+", "-", "+-", "--"]) + number()
            + "".join(junk() for _ in range(rng.randint(0, 3)))).encode()
    if rng.random() < 0.2:
        at = rng.randint(0, len(text))
        noise = bytes(rng.randrange(256) for _ in range(rng.randint(1, 4)))
        text = text[:at] + noise + text[at:]
    return text


class Model(unittest.TestCase):
    def test_agrees_with_model(self):
        rng = random.Random(20261220)
        inputs = [generate(rng) for _ in range(3000)]
        with ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
            runs = [pool.submit(run, data) for data in inputs]
            try:
                for data, r in zip(inputs, runs):
                    r = r.result()
                    self.assertEqual((r.stdout, r.stderr, r.returncode),
                                     (model(data), b"", 0), "input {!r}".format(data))
            finally:
                # At the first failure, start no more runs.
                for r in runs:
                    r.cancel()


def closed(fd):
    return lambda: os.close(fd)


def size_limit(size, sigxfsz=signal.SIG_IGN):
    def limit():
        signal.signal(signal.SIGXFSZ, sigxfsz)
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
    return limit


# Outputs that no line can be written to, each a context that gives standard
# output for one run and what the run must set up for itself.

@contextlib.contextmanager
def reader_gone():
    rd, wr = os.pipe()
    os.close(rd)
    try:
        yield wr, lambda: None
    finally:
        os.close(wr)


@contextlib.contextmanager
def no_room():
    with tempfile.TemporaryFile() as f:
        yield f, size_limit(0, signal.SIG_DFL)


# Inputs that cannot be read, each a context that gives the arguments for
# one run and the reason the read fails with.

@contextlib.contextmanager
def directory():
    with tempfile.TemporaryDirectory() as d:
        fd = os.open(d, os.O_RDONLY)
        try:
            yield {"stdin": fd}, errno.EISDIR
        finally:
            os.close(fd)


@contextlib.contextmanager
def closed_input():
    yield {"stdin": subprocess.DEVNULL, "preexec_fn": closed(0)}, errno.EBADF


def failing_after(digits):
    # The program reads the digits, and the next read finds the pipe empty
    # and non-blocking: a count must not be taken from that.
    @contextlib.contextmanager
    def failing():
        rd, wr = os.pipe()
        try:
            os.write(wr, digits)
            os.set_blocking(rd, False)
            yield {"stdin": rd}, errno.EAGAIN
        finally:
            os.close(rd)
            os.close(wr)
    return failing


# Each with whether the library may lose the reason: libc++ converts digits
# beyond 64 bits after the failed read, and the conversion's ERANGE hides it.
UNREADABLE = [
    ("directory", directory, False),
    ("closed", closed_input, False),
    ("failing after 12", failing_after(b"12"), False),
    ("failing after twenty 9s", failing_after(b"9" * 20), True),
]


class Failures(unittest.TestCase):
    def test_output_that_cannot_be_written(self):
        # "0" gives the total line alone, so its write is checked too.
        for data in (b"10\n", b"0"):
            with self.subTest(output="/dev/full", input=data):
                if not os.path.exists("/dev/full"):
                    self.skipTest("this system has no /dev/full")
                with open("/dev/full", "wb") as full:
                    r = run(data, stdout=full)
                self.assertEqual((r.stderr, r.returncode),
                                 (error("write", errno.ENOSPC), 1))
            with self.subTest(output="closed", input=data):
                r = run(data, stdout=None, preexec_fn=closed(1))
                self.assertEqual((r.stderr, r.returncode),
                                 (error("write", errno.EBADF), 1))

    def test_output_stops_at_first_failed_line(self):
        # Room for two whole lines, then for every pass line but not the
        # total: what fits is there whole, and nothing after the failure.
        for kept in (MAX_LINES[:2], MAX_LINES[:-1]):
            with self.subTest(room=len(kept)), tempfile.TemporaryFile() as f:
                r = run(b"2147483647", stdout=f,
                        preexec_fn=size_limit(len(lines(kept))))
                f.seek(0)
                self.assertEqual((f.read(), r.stderr, r.returncode),
                                 (lines(kept), error("write", errno.EFBIG), 1))

    def test_signal_of_a_failed_write(self):
        # By default a reader that has gone ends the program by SIGPIPE and
        # a file size limit by SIGXFSZ, as for any filter; if the caller
        # ignores the signal, the failed write is reported.
        for sig, output, code in ((signal.SIGPIPE, reader_gone, errno.EPIPE),
                                  (signal.SIGXFSZ, no_room, errno.EFBIG)):
            for ignored in (False, True):
                with self.subTest(signal=sig.name, ignored=ignored), output() as (fd, limit):
                    def preexec():
                        limit()
                        if ignored:
                            signal.signal(sig, signal.SIG_IGN)
                    r = run(b"10\n", stdout=fd, preexec_fn=preexec)
                    self.assertEqual((r.stderr, r.returncode),
                                     (error("write", code), 1) if ignored else (b"", -sig))

    def test_input_that_cannot_be_read(self):
        for name, case, may_lose_reason in UNREADABLE:
            with self.subTest(input=name), case() as (kw, code):
                r = run(None, **kw)
                want = {error("read", code)}
                if may_lose_reason:
                    want.add(error("read"))
                self.assertEqual((r.stdout, r.returncode), (b"", 1))
                self.assertIn(r.stderr, want)


def writes(data, stream, **kw):
    """The program's writes to one stream, each as it was made, and its
    status. A packet-mode pipe returns one write per read."""
    no_earlier_overrun()
    try:
        rd, wr = os.pipe2(os.O_DIRECT)
    except (AttributeError, OSError) as e:
        raise unittest.SkipTest("this system has no packet-mode pipe ({})".format(e))
    kw.setdefault("stdin", subprocess.PIPE)
    for other in ("stdout", "stderr"):
        kw.setdefault(other, subprocess.DEVNULL)
    kw[stream] = wr
    try:
        p = subprocess.Popen(COMMAND, **kw)
    finally:
        os.close(wr)
    got = []
    with p, os.fdopen(rd, "rb", buffering=0) as pipe:
        if p.stdin:
            p.stdin.write(data)
            p.stdin.close()
        deadline = time.monotonic() + LIMIT
        while select.select([pipe], [], [], max(0, deadline - time.monotonic()))[0]:
            packet = pipe.read(65536)
            if not packet:
                return got, p.wait()
            if time.monotonic() > deadline:
                break
            got.append(packet)
        p.kill()
    raise overran(data)


class Writes(unittest.TestCase):
    def test_one_write_per_line(self):
        self.assertEqual(writes(b"2147483647", "stdout"),
                         ([lines([v]) for v in MAX_LINES], 0))

    def test_message_is_one_write(self):
        with directory() as (kw, code):
            self.assertEqual(writes(None, "stderr", **kw),
                             ([error("read", code)], 1))
        self.assertEqual(writes(b"10\n", "stderr", preexec_fn=closed(1)),
                         ([error("write", errno.EBADF)], 1))


if __name__ == "__main__":
    unittest.main(verbosity=2)
