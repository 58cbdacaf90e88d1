#!/usr/bin/env python3
"""Drives the built halving-tally as a process.

    HALVING_TALLY=build/halving-tally python3 tests/test_halving_tally.py [Lines|Model|Failures|Close|Writes]

HALVING_TALLY_EMULATOR, if set, is a command, quoted as for the shell, that
runs a program built for another machine (qemu-aarch64-static, say); the
program is run under it. HALVING_TALLY_SYSTEM names the system the program
was built for, as CMake does (Linux, Windows); the cases differ for Windows.
Needs a POSIX host with Python 3.6 or later, and strace for the Close group.
Exits 77 where nothing could run and something was skipped, as the Close
group does without strace.
"""

import os
import sys

if os.name != "posix":
    sys.exit("halving-tally: the tests need a POSIX host (signals, resource limits, "
             "pipes that select can wait on); this one is {}".format(sys.platform))

import contextlib
import errno
import random
import resource
import selectors
import shlex
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

PROGRAM = os.environ.get("HALVING_TALLY") or sys.exit(
    "HALVING_TALLY must name the program to test")
COMMAND = shlex.split(os.environ.get("HALVING_TALLY_EMULATOR", "")) + [PROGRAM]
# What the program was built for, not what runs the tests.
WINDOWS = os.environ.get("HALVING_TALLY_SYSTEM") == "Windows"
# Text streams end a line as the platform does.
EOL = b"\r\n" if WINDOWS else b"\n"

# Where Windows' C runtime gives another reason than POSIX for a case.
WINDOWS_REASONS = {
    "reader gone": errno.EINVAL,
    "closed input": errno.EINVAL,
    "directory": errno.EINVAL,
}


def reason(case, code):
    return WINDOWS_REASONS.get(case, code) if WINDOWS else code


def not_on_windows(why):
    """Skips a case that Windows has no counterpart for."""
    if WINDOWS:
        raise unittest.SkipTest("not on Windows: " + why)


# The exit status of a run in which nothing could run, as ctest's
# SKIP_RETURN_CODE names it.
SKIPPED = 77

# No run takes more than a few milliseconds, or a few hundred under a
# sanitizer or an emulator; one that is still going after this long never
# ends.
LIMIT = 10

# A right run writes at most a few hundred bytes; one that writes more than
# this is stopped there, so that a runaway cannot fill the tests' memory.
CAP = 4096

MAX_LINES = [536870911, 134217727, 33554431, 8388607, 2097151, 524287,
             131071, 32767, 8191, 2047, 511, 127, 31, 7, 1, 0, 1431655765]


# Once a run has overrun, every later one in this process fails at once, so
# that a program that never ends costs one limit, not one a run.
overruns = []

# Each run has a session of its own, out of reach of a signal to the tests'
# process group, so the tests stop the runs themselves: the process groups
# of the runs under way, and the signal that ends the tests once one has
# come. A run records its group before it looks for that signal, and the
# handler records the signal before it looks at the groups, so each run is
# stopped by one or the other.
live = set()
stopping = []
# Whether the main thread is starting a run, whose group the handler cannot
# yet see; the run then stops itself.
starting = []
STOPPED_BY = (signal.SIGTERM, signal.SIGHUP, signal.SIGINT)


class Interrupted(KeyboardInterrupt):
    """Ends the tests at a signal: unittest lets it through, as it does ^C."""


def stop_runs(sig, frame):
    first = not stopping
    if first:
        stopping.append(sig)
    for group in list(live):
        with contextlib.suppress(OSError):
            os.killpg(group, signal.SIGKILL)
    if first and not starting:
        raise Interrupted(sig)


def watch_parent(parent):
    """Stops the tests when whatever started them has gone (ctest killed
    alone, say), rather than leave them to their own limits."""
    while os.getppid() == parent:
        time.sleep(0.2)
    os.kill(os.getpid(), signal.SIGTERM)


def take_signals():
    # A caller's blocked signals would pass to every program under test;
    # threads and programs started after this inherit the empty mask.
    signal.pthread_sigmask(signal.SIG_SETMASK, [])
    for sig in STOPPED_BY:
        # A signal the caller ignores (nohup) stays ignored.
        if signal.getsignal(sig) != signal.SIG_IGN:
            signal.signal(sig, stop_runs)
    threading.Thread(target=watch_parent, args=(os.getppid(),), daemon=True).start()


def die_of(sig):
    """Ends this process with the signal's own status."""
    signal.signal(sig, signal.SIG_DFL)
    os.kill(os.getpid(), sig)
    sys.exit(128 + sig)


def overran(data):
    what = "halving-tally was still running after {} s on input {!r}".format(
        LIMIT, data and data[:40])
    overruns.append(what)
    return AssertionError(what)


def run(data, args=(), prefix=(), packets=None, **kw):
    """Runs the program, under prefix if given, with data on standard input
    and gives its CompletedProcess. Standard output and error are pipes read
    here unless kw gives them; the one that packets names is a packet-mode
    pipe, given as the list of the writes the program made to it."""
    if stopping:
        raise Interrupted(stopping[0])
    if overruns:
        raise AssertionError("not run: {}".format(overruns[0]))
    if data is not None:
        kw["stdin"] = subprocess.PIPE
    kw.setdefault("stdin", subprocess.DEVNULL)
    ours = {}
    with contextlib.ExitStack() as stack:
        ends = []
        try:
            for name in ("stdout", "stderr"):
                if name not in kw:
                    if name == packets:
                        rd, wr = packet_pipe()
                    else:
                        rd, wr = os.pipe()
                    stack.callback(os.close, rd)
                    ends.append(wr)
                    ours[rd], kw[name] = name, wr
            main = threading.current_thread() is threading.main_thread()
            if main:
                starting.append(True)
            try:
                # In a session of its own, so that a wrapper (strace, an
                # emulator) is stopped along with the program.
                p = subprocess.Popen(list(prefix) + COMMAND + list(args),
                                     start_new_session=True, **kw)
                stack.enter_context(reaped(p))
            finally:
                if main:
                    starting.clear()
        finally:
            for wr in ends:
                os.close(wr)
        if stopping:
            raise Interrupted(stopping[0])
        chunks = collect(p, data, ours)
    out = {name: c if name == packets else b"".join(c) for name, c in chunks.items()}
    return subprocess.CompletedProcess(p.args, p.returncode, out.get("stdout"), out.get("stderr"))


def packet_pipe():
    """A pipe that returns one write per read."""
    try:
        return os.pipe2(os.O_DIRECT)
    except (AttributeError, OSError) as e:
        raise unittest.SkipTest("this system has no packet-mode pipe ({})".format(e))


@contextlib.contextmanager
def reaped(p):
    """Leaves no process behind, whatever ends the run."""
    live.add(p.pid)
    try:
        yield
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
        p.wait()
        live.discard(p.pid)
        if p.stdin:
            with contextlib.suppress(OSError):
                p.stdin.close()


def collect(p, data, ours):
    """Feeds data to p and reads the pipes in ours (read end: stream) until
    they end and p exits, within LIMIT seconds and CAP bytes in all; gives
    each stream's reads."""
    chunks = {name: [] for name in ours.values()}
    size = 0
    deadline = time.monotonic() + LIMIT
    with selectors.DefaultSelector() as sel:
        for fd in ours:
            sel.register(fd, selectors.EVENT_READ)
        if p.stdin:
            todo = memoryview(data)
            os.set_blocking(p.stdin.fileno(), False)
            sel.register(p.stdin, selectors.EVENT_WRITE)
        while sel.get_map():
            left = deadline - time.monotonic()
            ready = sel.select(left) if left > 0 else []
            if not ready:
                raise overran(data)
            for key, _ in ready:
                if key.fileobj is p.stdin:
                    try:
                        todo = todo[os.write(key.fd, todo):]
                    except BrokenPipeError:
                        todo = todo[:0]
                    if not todo:
                        sel.unregister(p.stdin)
                        p.stdin.close()
                    continue
                chunk = os.read(key.fd, 65536)
                if not chunk:
                    sel.unregister(key.fd)
                    continue
                size += len(chunk)
                if size > CAP:
                    raise AssertionError("halving-tally wrote more than {} bytes on input {!r}".format(
                        CAP, data and data[:40]))
                chunks[ours[key.fd]].append(chunk)
    try:
        p.wait(max(0, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        raise overran(data) from None
    return chunks


def lines(values):
    return b"".join(str(v).encode() + EOL for v in values)


def error(what, code=None):
    why = "" if code is None else ": " + os.strerror(code)
    return "halving-tally: {} error{}".format(what, why).encode() + EOL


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

    # Runs one after another on one seekable file: each one's lines, and
    # the offset it leaves, just past what it read.
    SUCCESSIVE = [
        (b"10\n16\n", [([2, 0, 6], 2), ([4, 1, 0, 11], 5), ([0], 6)]),
        (b"10" + b" " * 100000 + b"16", [([2, 0, 6], 2), ([4, 1, 0, 11], 100004)]),
        (b"99999999999\n16\n", [(MAX_LINES, 11), ([4, 1, 0, 11], 14)]),
        (b"+\n5", [([0], 1), ([1, 0, 4], 3)]),
        (b"+ 5", [([0], 1), ([1, 0, 4], 3)]),
        (b"abc", [([0], 0), ([0], 0)]),
        (b"5 \n\t", [([1, 0, 4], 1), ([0], 4)]),
    ]

    def test_runs_on_one_file_read_successive_counts(self):
        not_on_windows("text mode makes its byte offsets unreliable")
        for data, runs in self.SUCCESSIVE:
            with self.subTest(input=data[:40]), tempfile.TemporaryFile() as f:
                f.write(data)
                f.seek(0)
                for want, offset in runs:
                    r = run(None, stdin=f)
                    self.assertEqual((r.stdout, r.stderr, r.returncode, f.tell()),
                                     (lines(want), b"", 0, offset))

    def test_offset_after_a_failed_write(self):
        not_on_windows("text mode makes its byte offsets unreliable")
        with tempfile.TemporaryFile() as f, full_device() as (full, _):
            f.write(b"10\n16\n")
            f.seek(0)
            r = run(None, stdin=f, stdout=full)
            self.assertEqual((r.stderr, r.returncode, f.tell()),
                             (error("write", errno.ENOSPC), 1, 2))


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
def full_device():
    if not os.path.exists("/dev/full"):
        raise unittest.SkipTest("this system has no /dev/full")
    with open("/dev/full", "wb") as full:
        yield full, lambda: None


@contextlib.contextmanager
def closed_output():
    # None leaves the tests' own standard output, closed in the run.
    yield None, closed(1)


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


UNWRITABLE = [
    ("/dev/full", full_device, errno.ENOSPC),
    ("closed output", closed_output, errno.EBADF),
    ("reader gone", reader_gone, errno.EPIPE),
]


# Inputs that cannot be read, each a context that gives the arguments for
# one run and the reason the read fails with.

@contextlib.contextmanager
def directory():
    with tempfile.TemporaryDirectory() as d:
        fd = os.open(d, os.O_RDONLY)
        try:
            yield {"stdin": fd}, reason("directory", errno.EISDIR)
        finally:
            os.close(fd)


@contextlib.contextmanager
def closed_input():
    yield {"stdin": subprocess.DEVNULL, "preexec_fn": closed(0)}, reason("closed input", errno.EBADF)


def failing_after(digits):
    # The program reads the digits, and the next read finds the pipe empty
    # and non-blocking: a count must not be taken from that.
    @contextlib.contextmanager
    def failing():
        not_on_windows("a read of an empty non-blocking pipe waits there (under Wine)")
        rd, wr = os.pipe()
        try:
            os.write(wr, digits)
            os.set_blocking(rd, False)
            yield {"stdin": rd}, errno.EAGAIN
        finally:
            os.close(rd)
            os.close(wr)
    return failing


# Each with whether the library may lose the reason: libc++ converts the
# digits after the failed read, and a number beyond the signed 64-bit range
# leaves the conversion's ERANGE over the read's reason.
UNREADABLE = [
    ("directory", directory, False),
    ("closed", closed_input, False),
    ("failing after 12", failing_after(b"12"), False),
    ("failing after 2**63 - 1", failing_after(b"9223372036854775807"), False),
    ("failing after 2**63", failing_after(b"9223372036854775808"), True),
    ("failing after twenty 9s", failing_after(b"9" * 20), True),
]


def strace_or_skip():
    """strace, where it is installed and can trace here."""
    strace = shutil.which("strace")
    if not strace:
        raise unittest.SkipTest("strace, which makes a close fail, is not installed")
    r = subprocess.run([strace, "-qq", "-o", os.devnull, "true"], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=LIMIT)
    if r.returncode != 0:
        raise unittest.SkipTest("strace cannot trace here: {}".format(r.stderr.decode(errors="replace").strip()))
    return strace


class Failures(unittest.TestCase):
    def test_output_that_cannot_be_written(self):
        # "0" gives the total line alone, so its write is checked too. A
        # reader that has gone is a write error where SIGPIPE is ignored.
        for name, output, code in UNWRITABLE:
            for data in (b"10\n", b"0"):
                with self.subTest(output=name, input=data), output() as (fd, setup):
                    def preexec():
                        signal.signal(signal.SIGPIPE, signal.SIG_IGN)
                        setup()
                    r = run(data, stdout=fd, preexec_fn=preexec)
                    self.assertEqual((r.stderr, r.returncode),
                                     (error("write", reason(name, code)), 1))

    def test_output_stops_at_first_failed_line(self):
        # Room for two whole lines, then for every pass line but not the
        # total: what fits is there whole, and nothing after the failure.
        not_on_windows("it has no file size limit")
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
        not_on_windows("it has no SIGPIPE or SIGXFSZ")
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


class Close(unittest.TestCase):
    """Where a tool or the platform cannot make a close fail, nothing here
    runs, and the tests exit 77, so that ctest shows the check as not run
    rather than passed."""

    @classmethod
    def setUpClass(cls):
        not_on_windows("strace cannot make its close fail")
        cls.strace = strace_or_skip()

    def test_failed_close(self):
        # Some file systems (NFS, a disk under quota) report a write's
        # failure only when the file is closed. strace makes the close of the
        # output file fail, and no other close.
        # LeakSanitizer cannot work under a tracer; the other tests run it.
        env = dict(os.environ)
        for var in ("ASAN_OPTIONS", "LSAN_OPTIONS"):
            env[var] = ":".join(filter(None, [env.get(var), "detect_leaks=0"]))
        for code in (errno.EIO, errno.ENOSPC, errno.EDQUOT):
            name = errno.errorcode[code]
            with self.subTest(error=name), tempfile.NamedTemporaryFile() as f:
                r = run(b"10\n", stdout=f, env=env, preexec_fn=size_limit(CAP, signal.SIG_DFL),
                        prefix=[self.strace, "-f", "-qq", "-o", os.devnull, "-P", os.path.realpath(f.name),
                                "-e", "inject=close:error=" + name])
                f.seek(0)
                self.assertEqual((f.read(), r.stderr, r.returncode),
                                 (lines([2, 0, 6]), error("write", code), 1))


class Writes(unittest.TestCase):
    def test_one_write_per_line(self):
        r = run(b"2147483647", packets="stdout")
        self.assertEqual((r.stdout, r.returncode), ([lines([v]) for v in MAX_LINES], 0))

    def test_message_is_one_write(self):
        with directory() as (kw, code):
            r = run(None, packets="stderr", **kw)
            self.assertEqual((r.stderr, r.returncode), ([error("read", code)], 1))
        with closed_output() as (fd, setup):
            r = run(b"10\n", packets="stderr", stdout=fd, preexec_fn=setup)
            self.assertEqual((r.stderr, r.returncode), ([error("write", errno.EBADF)], 1))


def main():
    take_signals()
    try:
        result = unittest.main(verbosity=2, exit=False).result
    except Interrupted as e:
        die_of(e.args[0])
    if not result.wasSuccessful():
        sys.exit(1)
    # A class skipped as a whole runs no test at all.
    if result.testsRun == 0 and result.skipped:
        sys.exit(SKIPPED)


if __name__ == "__main__":
    main()
