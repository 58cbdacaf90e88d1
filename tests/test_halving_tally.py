#!/usr/bin/env python3
"""Drives the built halving-tally as a process.

    HALVING_TALLY=build/halving-tally python3 tests/test_halving_tally.py [Lines|Model|Failures]
"""

import errno
import os
import random
import resource
import signal
import subprocess
import sys
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor

PROGRAM = os.environ.get("HALVING_TALLY") or sys.exit(
    "HALVING_TALLY must name the program to test")

MAX_LINES = [536870911, 134217727, 33554431, 8388607, 2097151, 524287,
             131071, 32767, 8191, 2047, 511, 127, 31, 7, 1, 0, 1431655765]


def run(data, args=(), **kw):
    kw.setdefault("stdout", subprocess.PIPE)
    return subprocess.run([PROGRAM, *args], input=data,
                          stderr=subprocess.PIPE, **kw)


def lines(values):
    return "".join(f"{v}\n" for v in values).encode()


def error(what, code):
    return f"halving-tally: {what} error: {os.strerror(code)}\n".encode()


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
        text = text[:at] + rng.randbytes(rng.randint(1, 4)) + text[at:]
    return text


class Model(unittest.TestCase):
    def test_agrees_with_model(self):
        rng = random.Random(20261220)
        inputs = [generate(rng) for _ in range(3000)]
        with ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
            results = list(pool.map(run, inputs))
        for data, r in zip(inputs, results):
            self.assertEqual((r.stdout, r.stderr, r.returncode),
                             (model(data), b"", 0), f"input {data!r}")


def close(fd):
    return lambda: os.close(fd)


class Failures(unittest.TestCase):
    def test_unwritable_output(self):
        with open("/dev/full", "wb") as full:
            r = run(b"10\n", stdout=full)
        self.assertEqual((r.stderr, r.returncode), (error("write", errno.ENOSPC), 1))

    def test_closed_output(self):
        r = run(b"10\n", stdout=None, preexec_fn=close(1))
        self.assertEqual((r.stderr, r.returncode), (error("write", errno.EBADF), 1))

    def test_output_stops_at_first_failed_line(self):
        # Room for exactly two lines: they must be there whole, and nothing
        # may be tried after the third one fails.
        def limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (20, 20))
        with tempfile.TemporaryFile() as f:
            r = run(b"2147483647", stdout=f, preexec_fn=limit)
            f.seek(0)
            self.assertEqual(f.read(), lines(MAX_LINES[:2]))
        self.assertEqual((r.stderr, r.returncode), (error("write", errno.EFBIG), 1))

    def test_reader_gone_ends_by_sigpipe(self):
        rd, wr = os.pipe()
        os.close(rd)
        try:
            r = run(b"10\n", stdout=wr)
        finally:
            os.close(wr)
        self.assertEqual((r.stderr, r.returncode), (b"", -signal.SIGPIPE))

    def test_unreadable_input(self):
        with tempfile.TemporaryDirectory() as d:
            fd = os.open(d, os.O_RDONLY)
            try:
                r = run(None, stdin=fd)
            finally:
                os.close(fd)
        self.assertEqual((r.stdout, r.stderr, r.returncode),
                         (b"", error("read", errno.EISDIR), 1))

    def test_closed_input(self):
        r = run(None, stdin=subprocess.DEVNULL, preexec_fn=close(0))
        self.assertEqual((r.stdout, r.stderr, r.returncode),
                         (b"", error("read", errno.EBADF), 1))


if __name__ == "__main__":
    unittest.main(verbosity=2)
