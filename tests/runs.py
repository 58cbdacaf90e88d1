# SPDX-License-Identifier: MIT
"""What a run of halving-tally is given and what it should give, for the
cases in test_halving_tally.py: the program and what runs it, the model of
its output, and the places its input, output and errors can be, each a
context that yields an Attached.

HALVING_TALLY names the program; HALVING_TALLY_EMULATOR, if set, a command,
quoted as for the shell, that runs a program built for another machine
(qemu-aarch64-static, say); HALVING_TALLY_SYSTEM the system it was built
for, as CMake names it (Linux, Windows), for which the cases differ. Needs
a POSIX host with Python 3.6 or later.
"""

import collections
import contextlib
import errno
import fcntl
import pty
import re
import resource
import select
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import termios
import threading
import time
import os
import sys
import unittest

import harness


PROGRAM = os.environ.get("HALVING_TALLY") or sys.exit("HALVING_TALLY must name the program to test")
# The program where every user can run it (Contexts makes a copy as root).
REACHABLE = os.path.abspath(PROGRAM)
# The environment of a locale that groups digits, once Contexts has made it.
GROUPING_ENV = {}
EMULATOR = shlex.split(os.environ.get("HALVING_TALLY_EMULATOR", ""))
# What the program was built for, not what runs the tests.
WINDOWS = os.environ.get("HALVING_TALLY_SYSTEM") == "Windows"
EOL = b"\r\n" if WINDOWS else b"\n"


# What the run of a program built for Windows leaves out, and why; the
# tests say so when they start.
LEFT_OUT = []


def posix_only(why):
    """Leaves a case out of the run of a program built for Windows, which
    has no counterpart for it (why), rather than skip it; docs/building.md
    names these cases."""
    def mark(case):
        if not WINDOWS:
            return case
        LEFT_OUT.append("{}: {}".format(case.__name__, why))
    return mark


def posix_rows(why, *rows):
    """Rows of a table of cases that posix_only leaves out on Windows."""
    if not WINDOWS:
        return list(rows)
    LEFT_OUT.append("{} row(s): {}".format(len(rows), why))
    return []


LINES_OF_2147483647 = [536870911, 134217727, 33554431, 8388607, 2097151, 524287,
             131071, 32767, 8191, 2047, 511, 127, 31, 7, 1, 0, 1431655765]

# An input and the lines a run on it writes.
Halving = collections.namedtuple("Halving", "input lines")
# An input, and the runs one after another on one file that holds it, each
# a Reading: where its output goes, the lines it writes there, and the
# offset it leaves the file at.
Successive = collections.namedtuple("Successive", "input readings")
Reading = collections.namedtuple("Reading", "output lines offset")

# A run on data held open where where says: what the terminal, or standard
# error where there is none, shows; standard output where it is a pipe; the
# status; and what was typed but left for the next reader.
HeldOpen = collections.namedtuple("HeldOpen", "data where shown out status left")

# Where the output of a run goes, in the table of runs on one file, or
# where its input comes from, in the table of input held open.
PIPE, APPEND_PIPE, NO_ROOM, CLOSED, ITSELF, APPENDING, TERMINAL, ERRORS_ON_TERMINAL, DIRECTORY_IN = (
    "a pipe", "a pipe, the input open for appending", "a file it may not grow", "closed", "the input file",
    "the input file, appending", "a terminal", "a pipe, errors on a terminal", "a terminal, the input a directory")


def run(data, args=(), prefix=(), program=PROGRAM, **kw):
    """One run of program, under prefix if given, on data; see
    harness.run."""
    return harness.run(list(prefix) + EMULATOR + [program] + list(args), data, **kw)


def lines(values):
    return b"".join(str(v).encode() + EOL for v in values)


def error(what, code=None):
    why = "" if code is None else ": " + os.strerror(code)
    return "halving-tally: {} error{}".format(what, why).encode() + EOL


@contextlib.contextmanager
def held_open(data, where):
    """What a run is given whose input, where says which, is a pipe that
    stays open after data, or a pseudo-terminal on which data has been
    typed, which is the run's controlling terminal and has its output and
    errors too; or whose errors alone go to such a terminal; or whose
    output and errors do, and input is a directory: an Attached whose
    seen(r, row) lists, against a row of HELD_OPEN, what the terminal
    showed (standard error where there is none), standard output where it
    is a pipe, whether the terminal's settings are as before, and what was
    typed but left unread."""
    if where == PIPE:
        yield attached({"data": data, "held": True},
                       seen=lambda r, row: [("shown", r.stderr, row.shown), ("stdout", r.stdout, row.out)])
        return
    master, slave = pty.openpty()
    try:
        # Neither the typing nor the line ends are changed on the way back,
        # so that the terminal shows the program's bytes alone.
        attrs = termios.tcgetattr(slave)
        attrs[1] &= ~termios.OPOST
        attrs[3] &= ~termios.ECHO
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        if where == TERMINAL:
            os.write(master, data)
        kw = {"stderr": slave, "preexec": lambda: fcntl.ioctl(slave, termios.TIOCSCTTY, 0)}
        if where == ERRORS_ON_TERMINAL:
            kw.update(data=data, held=True)
        else:
            kw.update(data=None, stdin=slave, stdout=slave, description="{!r} typed at a terminal".format(data))
        with contextlib.ExitStack() as stack:
            if where == DIRECTORY_IN:
                kw.update(stack.enter_context(directory()).kw)

            def seen(r, row):
                return [("shown", shown_on(master, slave), row.shown), ("stdout", r.stdout, row.out),
                        ("settings kept", termios.tcgetattr(slave) == attrs, True),
                        ("left", left_typed(slave), row.left)]
            yield attached(kw, seen=seen)
    finally:
        os.close(slave)
        os.close(master)


def left_typed(slave):
    """What was typed at a terminal and is still there to be read."""
    os.set_blocking(slave, False)
    left = b""
    try:
        for _ in range(16):
            left += os.read(slave, harness.CAP)
    except BlockingIOError:
        pass
    return left


def shown_on(master, slave):
    """What the terminal has shown since it was last read, up to an end
    mark written after the run, which keeps the order of what went
    before; within the timeout and the cap."""
    mark = b"<end of run>"
    os.write(slave, mark)
    shown = b""
    deadline = time.monotonic() + harness.TIMEOUT
    while not shown.endswith(mark) and len(shown) <= harness.CAP:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([master], [], [], left)[0]:
            raise AssertionError("the terminal did not show the end of the run: {!r}".format(shown[-200:]))
        shown += os.read(master, 4096)
    return shown[:-len(mark)]


@contextlib.contextmanager
def counted():
    """The name of a file that holds the count 16, for the while."""
    with tempfile.NamedTemporaryFile() as f:
        f.write(b"16\n")
        f.flush()
        yield f.name


def is_dynamic(path):
    """Whether the program at path is linked dynamically: an ELF program
    with an interpreter (PT_INTERP), which a static one has not."""
    with open(path, "rb") as f:
        head = f.read(64)
        if head[:4] != b"\x7fELF":
            return False
        wide, order = head[4] == 2, "<" if head[5] == 1 else ">"
        at = struct.unpack_from(order + ("Q" if wide else "I"), head, 32 if wide else 28)[0]
        size, count = struct.unpack_from(order + "HH", head, 54 if wide else 42)
        f.seek(at)
        table = f.read(size * count)
    return any(struct.unpack_from(order + "I", table, i * size)[0] == 3 for i in range(count))


def is_sanitized(path):
    """Whether the program at path is built with the address sanitizer."""
    with open(path, "rb") as f:
        return b"__asan" in f.read()


def uses_libcxx(path):
    """Whether the program at path is built with LLVM's libc++, whose names
    are in the namespace std::__1."""
    with open(path, "rb") as f:
        return b"St3__1" in f.read()


# A locale that writes 1234567 as 1,234,567: its own LC_NUMERIC, the least
# that localedef takes for the categories that POSIX's source lacks, and
# POSIX's for the rest.
GROUPING = """comment_char %
escape_char /
LC_NUMERIC
decimal_point "<U002E>"
thousands_sep "<U002C>"
grouping 3;3
END LC_NUMERIC
LC_PAPER
height 297
width 210
END LC_PAPER
LC_NAME
name_fmt "<U0025><U0070>"
END LC_NAME
LC_ADDRESS
postal_fmt "<U0025><U0061>"
END LC_ADDRESS
LC_TELEPHONE
tel_int_fmt "<U0025><U006C>"
END LC_TELEPHONE
LC_MEASUREMENT
measurement 1
END LC_MEASUREMENT
LC_IDENTIFICATION
END LC_IDENTIFICATION
""" + "".join('{0}\ncopy "POSIX"\nEND {0}\n'.format(c) for c in (
    "LC_CTYPE", "LC_COLLATE", "LC_MONETARY", "LC_TIME", "LC_MESSAGES"))


@contextlib.contextmanager
def grouping_locale():
    """An environment whose LC_ALL names a locale that groups digits,
    compiled into a temporary LOCPATH, or SkipTest saying why none can be
    made here."""
    localedef = shutil.which("localedef")
    if not localedef:
        raise unittest.SkipTest("no localedef to make a locale that groups digits")
    with tempfile.TemporaryDirectory() as d:
        source = os.path.join(d, "grouping.src")
        with open(source, "w") as f:
            f.write(GROUPING)
        r = harness.run([localedef, "-f", "ISO-8859-1", "-i", source, os.path.join(d, "grouping")], None,
                        description="(none: localedef's)")
        if r.returncode != 0:
            raise unittest.SkipTest("localedef cannot make a locale that groups digits here: {}".format(
                (r.stderr or r.stdout).decode(errors="replace").strip()[-300:]))
        yield dict(os.environ, LOCPATH=d, LC_ALL="grouping")


def run_reading(f, output):
    """One run with f on standard input, and its output where output says:
    what it wrote there (for the input file itself, all that f then holds),
    what it wrote on standard error, its status and the offset it left in
    f."""
    if output in (NO_ROOM, CLOSED):
        with {NO_ROOM: no_room, CLOSED: closed_output}[output]() as place:
            r = run(None, stdin=f, **kwargs(place))
            out = place.kw["stdout"]
            if out is None:
                return b"", r.stderr, r.returncode, f.tell()
            out.seek(0)
            return out.read(), r.stderr, r.returncode, f.tell()
    piped = output in (PIPE, APPEND_PIPE)
    flags = fcntl.fcntl(f, fcntl.F_GETFL)
    fcntl.fcntl(f, fcntl.F_SETFL, flags | (os.O_APPEND if output in (APPEND_PIPE, APPENDING) else 0))
    try:
        r = run(None, stdin=f, **({} if piped else {"stdout": f}))
    finally:
        fcntl.fcntl(f, fcntl.F_SETFL, flags)
    if piped:
        return r.stdout, r.stderr, r.returncode, f.tell()
    offset = f.tell()
    f.seek(0)
    holds = f.read()
    f.seek(offset)
    return holds, r.stderr, r.returncode, offset


def successive(data, output, want, offset):
    """What run_reading must give for a run on a file that holds data, and
    what the file then holds: want is the lines it writes, offset where it
    leaves the file before they are written (None where the file is open
    for appending, and they go to its end)."""
    if output == NO_ROOM:
        return (b"", b"", -signal.SIGXFSZ, offset), data
    if output == CLOSED:
        return (b"", error("write", errno.EBADF), 1, offset), data
    written = lines(want)
    if output in (PIPE, APPEND_PIPE):
        return (written, b"", 0, offset), data
    if output == APPENDING:
        data += written
        return (data, b"", 0, len(data)), data
    data = data[:offset] + written + data[offset + len(written):]
    return (data, b"", 0, offset + len(written)), data


def model(data):
    """The output for one input, worked out from the reading rules, and the
    offset just past the number (past the sign or the space before it,
    where it has no digit), where the next reader goes on."""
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
    return lines(out + [total]), j


# Counts within 3 of each power of 2 and of 4 up to 2**31, and their
# negatives: where a pass count, a rounding or a clamp would go wrong.
BOUNDARIES = sorted({sign * (2**k + d) for k in range(32) for d in range(-3, 4) for sign in (1, -1)})

# Text that only looks like space, a number or its end.
TRICKS = ["0x1A", "0X1a", "0b101", "0B1", "0o17", "0O7", "++5", "--5", "+-5", "-+5", "+++5", "-", "+",
          "\xc2\xa05", "\xe2\x80\xa85", "\xe3\x80\x805", "\xef\xbb\xbf5", "5\xc2\xa0", "5\xe3\x80\x80",
          "\r5", "\r\n5\r\n", "5\r", "\r", "3.7", ".5", "5.", "0.9", "12.34.56", "-0.5", "+.5"]


def generate(rng):
    """Text shaped like a count, with the things that end or spoil one."""
    def ws():
        # Now and then a byte that only looks like space: C's six are all.
        space = " \t\n\v\f\r" + ("\x1c\x1d\x1e\x1f\x85\xa0" if rng.random() < 0.1 else "")
        return "".join(rng.choice(space) for _ in range(rng.randint(0, 3)))

    def number():
        return rng.choice([
            lambda: str(rng.randint(0, 10**rng.randint(1, 10))),
            lambda: "0" * rng.randint(1, 60) + str(rng.randint(0, 99999)),
            lambda: str(rng.choice([2**31, 2**32, 2**63, 2**64]) + rng.randint(-2, 1)),
            lambda: "9" * rng.randint(11, 400),
            lambda: str(rng.choice(BOUNDARIES)),
            lambda: "0" + rng.choice("xXbBoO") + str(rng.randint(0, 999)),
            lambda: "",
        ])()

    def junk():
        return rng.choice(["x", "X", ",", ".", "e", "a", "_", "'", "+", "-", "\r",
                           "." + str(rng.randint(0, 999)), ws(), number(), rng.choice(TRICKS)])

    signs = ["", "", "+", "-", "+-", "--", "-+", "++", "+++"]
    text = (ws() + rng.choice(signs) + number() + "".join(junk() for _ in range(rng.randint(0, 3))))
    text = text.encode("latin-1")
    if rng.random() < 0.2:
        at = rng.randint(0, len(text))
        noise = bytes(rng.randrange(256) for _ in range(rng.randint(1, 4)))
        text = text[:at] + noise + text[at:]
    if rng.random() < 0.05:
        text = rng.choice(["\u00a0", "\u2028", "\u3000", "\ufeff"]).encode() + text
    return text


# More than a mebibyte of zeros before a number, where a guard could give up.
LONG = [b"0" * (1 << 20) + b"17", b"-" + b"0" * (1 << 20) + b"5", b" " * 10 + b"0" * (1 << 20) + b"9" * 11 + b"x"]


def model_inputs(rng, count):
    """The model's own inputs, then count drawn with rng."""
    return ([str(n).encode() for n in BOUNDARIES] + [t.encode("latin-1") for t in TRICKS] + LONG
            + [generate(rng) for _ in range(count)])


# Where Windows' C runtime gives another reason than POSIX for a case.
WINDOWS_REASONS = {
    "closed pipe": errno.EINVAL,
    "closed input": errno.EINVAL,
    "directory": errno.EINVAL,
}


def reason(case, code):
    return WINDOWS_REASONS.get(case, code) if WINDOWS else code


def closed(*fds):
    return lambda: [os.close(fd) for fd in fds]


def at_default(*sigs):
    # As a program started from a shell's background job would not be.
    return lambda: [signal.signal(sig, signal.SIG_DFL) for sig in sigs]


def send_when_waiting(exe, sig, done):
    """Sends sig to the child of these tests that runs exe once it sleeps
    (state S), as it does while it waits for input, until done is set."""
    while not done.wait(0.005):
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/{}/stat".format(pid)) as f:
                    state, ppid = f.read().rsplit(")", 1)[1].split()[:2]
                found = (state, int(ppid)) == ("S", os.getpid()) and os.readlink("/proc/{}/exe".format(pid)) == exe
            except OSError:
                continue
            if found:
                os.kill(int(pid), sig)
                return


def size_limit(size, sigxfsz=signal.SIG_IGN, hard=None):
    def limit():
        signal.signal(signal.SIGXFSZ, sigxfsz)
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size if hard is None else hard))
    return limit


# Outputs and inputs that a run cannot use, each a context that yields what
# a run attached there is given: an Attached, as the rows of Contexts are.

@contextlib.contextmanager
def full_device():
    with open("/dev/full", "wb") as full:
        yield attached({"stdout": full})


@contextlib.contextmanager
def closed_output():
    # None leaves the tests' own standard output, closed in the run.
    yield attached({"stdout": None, "preexec": closed(1)})


@contextlib.contextmanager
def far_end_closed(pair):
    """Standard output on the near end of the pair of descriptors that
    pair() opens, far end first, once the far end is closed."""
    far, near = pair()
    os.close(far)
    try:
        yield attached({"stdout": near})
    finally:
        os.close(near)


def closed_pipe():
    return far_end_closed(os.pipe)


@contextlib.contextmanager
def no_room():
    with tempfile.TemporaryFile() as f:
        yield attached({"stdout": f, "preexec": size_limit(0, signal.SIG_DFL)})


@contextlib.contextmanager
def no_room_below_hard_limit():
    # A soft limit that a program could raise to the hard one.
    with tempfile.TemporaryFile() as f:
        yield attached({"stdout": f, "preexec": size_limit(0, signal.SIG_DFL,
                                                           resource.getrlimit(resource.RLIMIT_FSIZE)[1])})


def unread(fd):
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]


@contextlib.contextmanager
def closed_after_a_line(first=lines([2])):
    """A pipe with room for the first line of a run alone, as first gives
    it (that of 10 by default), whose reader closes it once that line has
    filled it, while the next write waits for room."""
    rd, wr = os.pipe()
    size = fcntl.fcntl(wr, getattr(fcntl, "F_SETPIPE_SZ", 1031), 4096)
    os.write(wr, b"x" * (size - len(first)))
    done = threading.Event()

    def close_when_full():
        while unread(rd) < size and not done.wait(0.001):
            pass
        os.close(rd)
    closer = threading.Thread(target=close_when_full, daemon=True)
    closer.start()
    try:
        yield attached({"stdout": wr})
    finally:
        done.set()
        closer.join()
        os.close(wr)


def hung_up_terminal():
    # A terminal whose other side has closed: every write fails with EIO.
    return far_end_closed(pty.openpty)


Unwritable = collections.namedtuple("Unwritable", "name place code")


@contextlib.contextmanager
def directory():
    with tempfile.TemporaryDirectory() as d:
        fd = os.open(d, os.O_RDONLY)
        try:
            yield attached({"stdin": fd})
        finally:
            os.close(fd)


@contextlib.contextmanager
def closed_input():
    yield attached({"stdin": subprocess.DEVNULL, "preexec": closed(0)})


def failing_after(digits):
    # The program reads the digits, and the next read finds the pipe empty
    # and non-blocking: a count must not be taken from that.
    @contextlib.contextmanager
    def failing():
        rd, wr = os.pipe()
        try:
            os.write(wr, digits)
            os.set_blocking(rd, False)
            yield attached({"stdin": rd})
        finally:
            os.close(rd)
            os.close(wr)
    return failing


Unreadable = collections.namedtuple("Unreadable", "name place code may_lose_reason")


def traced(path, *options):
    """The prefix and environment of a run under strace with options that
    touch only the calls on the file at path (all calls where path is
    None), or SkipTest where strace cannot trace here. strace follows the program alone, not what it
    starts, so that it ends when the program does. LeakSanitizer cannot
    work under a tracer; the other tests run it."""
    env = dict(os.environ)
    for var in ("ASAN_OPTIONS", "LSAN_OPTIONS"):
        env[var] = ":".join(filter(None, [env.get(var), "detect_leaks=0"]))
    only = [] if path is None else ["-P", os.path.realpath(path)]
    return [harness.strace(), "-qq", "-e", "signal=none"] + only + list(options), env


@contextlib.contextmanager
def invoked_as(name):
    """The program by a symbolic link of another name, with the same
    suffix (.exe), in a folder of its own for the while."""
    with tempfile.TemporaryDirectory() as d:
        link = os.path.join(d, name + os.path.splitext(PROGRAM)[1])
        os.symlink(os.path.abspath(PROGRAM), link)
        yield link


def check_unwritable(test, outputs):
    """Each output, a row of UNWRITABLE's form, gives a write error."""
    # "0" gives the total line alone, so its write is checked too. A closed
    # pipe (EPIPE) is a write error where SIGPIPE is ignored.
    for row in outputs:
        for data in (b"10\n", b"0"):
            with test.subTest(output=row.name, input=data), row.place() as place:
                r = run(data, program=test.program, **kwargs(ignoring(signal.SIGPIPE), place))
                test.assertEqual((r.stderr, r.returncode), (error("write", reason(row.name, row.code)), 1))


# How many bytes of the output of a run on 2147483647 a file has room
# for: two whole lines, every pass line but not the total, and part of the
# total alone, where a write can be partial and no later write would show
# it.
Stop = collections.namedtuple("Stop", "name room")


def first_calls():
    """For read, write and close, which of its calls, counted from 1, is the
    program's first on 0, 1 and 1: after its loader's, where it is dynamic."""
    with tempfile.NamedTemporaryFile() as log:
        prefix, env = traced(None, "-o", log.name, "-e", "trace=read,write,close")
        run(b"10\n", prefix=prefix, env=env)
        calls = re.findall(rb"^(read|write|close)\((\d+)", log.read(), re.M)
    firsts = {}
    for call, fd in (("read", b"0"), ("write", b"1"), ("close", b"1")):
        made = [f for c, f in calls if c == call.encode()]
        if fd not in made:
            raise AssertionError("a run on 10 made no {} on {}: {!r}".format(call, fd.decode(), calls))
        firsts[call] = made.index(fd) + 1
    return firsts


def failing(call, code, when):
    """A row that has strace make the when-th call of call fail with code,
    with SIGPIPE ignored, and what the run then gives."""
    name = errno.errorcode[code]

    def outcome(plain):
        out = plain[0] if call == "close" else b""
        return out, plain[1], error("write" if call != "read" else "read", code), 1

    def gen(data):
        prefix, env = traced(None, "-o", os.devnull, "-e", "trace=" + call,
                             "-e", "inject={}:error={}:when={}".format(call, name, when))
        yield attached({"prefix": prefix, "env": env, "preexec": lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN)},
                       outcome=outcome)
    return row("tracer", "strace making {} fail with {}".format(call, name))(gen)


def writes_to_pipe():
    """The writes of a run on 2147483647 to a packet-mode pipe, and its
    status."""
    r = run(b"2147483647", packets="stdout")
    return r.stdout, r.returncode


def writes_to_socket():
    """The writes of a run on 2147483647 to a socket that keeps the
    boundary of each (SOCK_SEQPACKET), and its status."""
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    with ours, theirs:
        r = run(b"2147483647", stdout=theirs.fileno())
        theirs.close()
        ours.settimeout(harness.TIMEOUT)
        got = [ours.recv(harness.CAP) for _ in range(len(LINES_OF_2147483647) + 1)]
    return [g for g in got if g], r.returncode


def traced_writes(path):
    """A function that gives the writes of a run on 2147483647 to the file
    at path, a regular file or a device, as strace records them (a call
    other than write, as strace shows it), and its status."""
    def writes():
        with open(path, "wb") as out, tempfile.NamedTemporaryFile() as log:
            prefix, env = traced(path, "-o", log.name, "-xx", "-s", str(harness.CAP),
                                 "-e", "trace=write,writev,pwrite64,pwritev,pwritev2")
            r = run(b"2147483647", stdout=out, env=env, prefix=prefix)
            calls = log.read().splitlines()
        made = [re.match(rb'write\(1, "((?:\\x[0-9a-f]{2})*)", \d+\) += \d+$', c) for c in calls]
        return [bytes.fromhex(m.group(1).replace(b"\\x", b"").decode()) if m else c
                for m, c in zip(made, calls)], r.returncode
    return writes


def writes_to_terminal():
    """The writes of a run on 2147483647 to a pseudo-terminal, as strace
    records them, and its status."""
    master, slave = pty.openpty()
    try:
        return traced_writes(os.ttyname(slave))()
    finally:
        os.close(slave)
        os.close(master)


@contextlib.contextmanager
def named_file():
    with tempfile.NamedTemporaryFile() as f:
        yield attached({"stdout": f})


# Outputs where a write fails with EIO, what strace does there, and how
# many writes to descriptor 1 a run on 2147483647 makes, the last the one
# that fails: nothing is written after it, however the C library buffers
# standard output. strace's -P cannot follow a hung-up pseudo-terminal
# (its node is gone), so it follows every call.
FailedWrite = collections.namedtuple("FailedWrite", "name place options writes")


# A context a run can have, one row of one group. setup() is a context
# manager, entered once for a combination of rows and the inputs it runs,
# that yields a function of one input: a context manager that yields an
# Attached for a run on it, or None where the row cannot take that input.
Kind = collections.namedtuple("Kind", "group name setup")
# What a row adds to a run: keyword arguments of run() (an "args" list is
# added to the others', a "preexec" function runs with the others'), the
# bytes the program is given where the row is its input (else None), a
# function of the run's result and what it should give, that lists (what,
# got, want) for what the row can see, and where the row makes the run
# fail, a function that gives what it should then give instead. What a run
# should give is (output, offset, errors, status): the model's, for what was
# given, with no errors and status 0.
Attached = collections.namedtuple("Attached", "kw given seen outcome")


def attached(kw=None, given=None, seen=lambda r, plain: [], outcome=None):
    return Attached(kw or {}, given, seen, outcome)


@contextlib.contextmanager
def held(value):
    yield value


def kwargs(*parts):
    """run()'s keyword arguments for a run with each part's: their "args"
    one after another, and their "preexec" functions all run, in order."""
    kw, setups = {"args": []}, []
    for part in parts:
        for key, value in part.kw.items():
            if key == "args":
                kw["args"] += value
            elif key == "preexec":
                setups.append(value)
            else:
                kw[key] = value
    if setups:
        kw["preexec_fn"] = lambda: [setup() for setup in setups]
    return kw


def ignoring(sig):
    """What a run needs to ignore sig, as from a caller that does."""
    return attached({"preexec": lambda: signal.signal(sig, signal.SIG_IGN)})


def row(group, name):
    """Makes a generator of the Attached for one input a row of group, set
    up anew for each input."""
    def make(gen):
        return Kind(group, name, lambda: held(contextlib.contextmanager(gen)))
    return make


def fixed_row(group, name, gen):
    """A row of group whose generator yields one Attached, set up once for
    all the inputs of a combination."""
    @contextlib.contextmanager
    def setup():
        with contextlib.contextmanager(gen)() as value:
            yield lambda data: held(value)
    return Kind(group, name, setup)


def typed(data):
    """data as typed at a terminal with the settings of terminal(): each
    control character quoted by ^V, then ^D twice, to end a partial line
    and then the input; None where it would not fit a canonical terminal's
    line or input buffer (4095 bytes)."""
    text = b"".join(b"\x16" + bytes([c]) if c < 0x20 and c != 0x0A or c == 0x7F else bytes([c]) for c in data)
    return None if len(text) > 3000 else text + b"\x04\x04"


@contextlib.contextmanager
def terminal(rows=24, columns=80, onlcr=True):
    """A pseudo-terminal, (master, slave), with a window of rows by columns;
    input is neither echoed nor changed (no flow control, no CR to NL), and
    output has its new lines made CR LF where onlcr."""
    master, slave = pty.openpty()
    try:
        attrs = termios.tcgetattr(slave)
        attrs[0] &= ~(termios.IXON | termios.ICRNL | termios.INLCR | termios.IGNCR | termios.ISTRIP)
        attrs[1] = (attrs[1] | termios.OPOST | termios.ONLCR) if onlcr else (attrs[1] & ~termios.ONLCR)
        attrs[3] &= ~termios.ECHO
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
        yield master, slave
    finally:
        os.close(slave)
        os.close(master)


@contextlib.contextmanager
def regular_file(data=b"", at=0):
    """A temporary file that holds data, open for reading and writing at at."""
    with tempfile.TemporaryFile() as f:
        f.write(data)
        f.seek(at)
        yield f


def offset_seen(f, base=0):
    return lambda r, plain: [("offset", f.tell() - base, plain[1])]


@row("stdin", "a pipe")
def stdin_pipe(data):
    yield attached({"data": data}, data)


@row("stdin", "a regular file")
def stdin_file(data):
    with regular_file(data) as f:
        yield attached({"stdin": f}, data, offset_seen(f))


@row("stdin", "a regular file at an offset")
def stdin_file_at(data):
    with regular_file(b"7\n" * 2048 + data, 4096) as f:
        yield attached({"stdin": f}, data, offset_seen(f, 4096))


@row("stdin", "a terminal, typed")
def stdin_terminal(data):
    text = typed(data)
    if text is None:
        yield None
        return
    with terminal() as (master, slave):
        os.write(master, text)
        yield attached({"stdin": slave, "preexec": lambda: fcntl.ioctl(slave, termios.TIOCSCTTY, 0)}, data)


@row("stdin", "a socket")
def stdin_socket(data):
    ours, theirs = socket.socketpair()
    with ours, theirs:
        def send():
            with contextlib.suppress(OSError):
                ours.sendall(data)
                ours.shutdown(socket.SHUT_WR)
        sender = threading.Thread(target=send, daemon=True)
        sender.start()
        try:
            yield attached({"stdin": theirs.fileno()}, data)
        finally:
            with contextlib.suppress(OSError):
                ours.shutdown(socket.SHUT_RDWR)
            sender.join()


@row("stdin", "/dev/null")
def stdin_null(data):
    yield attached({"stdin": subprocess.DEVNULL}, b"")


# The size of the loop device that stands for a disk: room for the longest
# input, and the rest spaces, which end a number.
DISK = 2 << 20


@contextlib.contextmanager
def loop_device():
    """The path of a loop device of DISK bytes, for the while."""
    with tempfile.NamedTemporaryFile() as backing:
        backing.truncate(DISK)
        device = subprocess.run(["losetup", "-f", "--show", backing.name], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, check=True).stdout.decode().strip()
        try:
            yield device
        finally:
            subprocess.run(["losetup", "-d", device], check=True)


@contextlib.contextmanager
def on_disk(device, data):
    given = data + b" " * (DISK - len(data))
    with open(device, "r+b", buffering=0) as block:
        block.write(given)
        block.seek(0)
        yield attached({"stdin": block}, given, offset_seen(block))


@contextlib.contextmanager
def block_device_setup():
    with loop_device() as device:
        yield lambda data: on_disk(device, data)


STDIN_BLOCK = Kind("stdin", "a block device", block_device_setup)


def can_make_loop_devices():
    if os.geteuid() != 0 or not shutil.which("losetup") or not os.path.exists("/dev/loop-control"):
        return False
    try:
        with loop_device():
            return True
    except (OSError, subprocess.CalledProcessError):
        return False


@row("stdout", "a pipe")
def stdout_pipe(data):
    yield attached(seen=lambda r, plain: [("stdout", r.stdout, plain[0])])


def into_file(stream, index):
    """The row of stream, stdout or stderr, where it is a regular file, which
    must then hold what item index of what the run should give says."""
    def attach(data):
        with regular_file() as f:
            def seen(r, plain):
                f.seek(0)
                return [(stream, f.read(), plain[index])]
            yield attached({stream: f}, seen=seen)
    return row(stream, "a regular file")(attach)


stdout_file = into_file("stdout", 0)


@row("stdout", "a file opened for reading and writing, with bytes after the output")
def stdout_file_rw(data):
    after = b"x" * 400
    with regular_file(after) as f:
        f.seek(0)

        def seen(r, plain):
            f.seek(0)
            return [("stdout", f.read(), plain[0] + after[len(plain[0]):])]
        yield attached({"stdout": f}, seen=seen)


@row("stdout", "a socket")
def stdout_socket(data):
    ours, theirs = socket.socketpair()
    with ours, theirs:
        def seen(r, plain):
            theirs.close()
            ours.settimeout(harness.TIMEOUT)
            got = b""
            while len(got) <= harness.CAP:
                chunk = ours.recv(harness.CAP)
                if not chunk:
                    break
                got += chunk
            return [("stdout", got, plain[0])]
        yield attached({"stdout": theirs.fileno()}, seen=seen)


@row("stdout", "/dev/null")
def stdout_null(data):
    yield attached({"stdout": subprocess.DEVNULL})


def terminal_out(onlcr):
    def attach(data):
        with terminal(onlcr=onlcr) as (master, slave):
            def seen(r, plain):
                shows = plain[0].replace(b"\n", b"\r\n") if onlcr else plain[0]
                return [("the terminal", shown_on(master, slave), shows)]
            yield attached({"stdout": slave}, seen=seen)
    return attach


STDOUT_TERMINAL = row("stdout", "a terminal of 80 by 24")(terminal_out(True))
STDOUT_RAW_TERMINAL = row("stdout", "a terminal without ONLCR")(terminal_out(False))


@row("stderr", "a pipe")
def stderr_pipe(data):
    yield attached(seen=lambda r, plain: [("stderr", r.stderr, plain[2])])


stderr_file = into_file("stderr", 2)


@row("stderr", "a terminal")
def stderr_terminal(data):
    with terminal() as (master, slave):
        yield attached({"stderr": slave}, seen=lambda r, plain: [
            ("stderr's terminal", shown_on(master, slave), plain[2].replace(b"\n", b"\r\n"))])


@row("stderr", "closed")
def stderr_closed(data):
    yield attached({"stderr": subprocess.DEVNULL, "preexec": closed(2)})


STDIN_KINDS = [stdin_pipe, stdin_file, stdin_file_at, stdin_terminal, stdin_socket, stdin_null]
STDOUT_KINDS = [stdout_pipe, stdout_file, stdout_file_rw, stdout_socket, stdout_null, STDOUT_TERMINAL,
                STDOUT_RAW_TERMINAL]
STDERR_KINDS = [stderr_pipe, stderr_file, stderr_terminal, stderr_closed]

# Names a program of this name might read, as variables or as files.
OWN_NAMES = ["HALVING_TALLY", "HALVING_TALLY_EMULATOR", "HALVING_TALLY_SYSTEM", "HALVING_TALLY_STOP_WITH_PARENT",
             "HALVING_TALLY_STATIC", "HALVING_TALLY_INSTALL", "HALVING_TALLY_TESTS"]
SUFFIXES = {"_DEBUG": "1", "_COUNT": "5", "_SEPARATOR": ",", "_FORMAT": "%08d", "_OPTIONS": "-q -z",
            "_QUIET": "1", "_VERBOSE": "1"}
DOT_FILES = {".halving-tally": "5\n", ".halving-tallyrc": "count=5\nseparator=,\n", ".halving_tally": "-q\n"}
TOOL_VARIABLES = {"POSIXLY_CORRECT": "1", "NO_COLOR": "1", "CLICOLOR_FORCE": "1", "FORCE_COLOR": "3",
                  "COLORTERM": "truecolor", "TERM": "xterm-256color", "COLUMNS": "7", "LINES": "3",
                  "TZ": "Pacific/Chatham"}


@contextlib.contextmanager
def watched(path):
    """Fails if what is in the folder at path changes in the while."""
    def listing():
        return sorted((os.path.relpath(os.path.join(top, name), path), os.lstat(os.path.join(top, name)).st_mtime_ns)
                      for top, dirs, files in os.walk(path) for name in dirs + files)
    before = listing()
    yield
    after = listing()
    if after != before:
        raise AssertionError("the runs changed {}: {} to {}".format(path, before, after))


@contextlib.contextmanager
def with_dot_files(mode=0o755):
    """A folder that holds dot-files of the program's name, for the while."""
    with tempfile.TemporaryDirectory() as d:
        for name, text in DOT_FILES.items():
            with open(os.path.join(d, name), "w") as f:
                f.write(text)
        os.chmod(d, mode)
        try:
            yield d
        finally:
            os.chmod(d, 0o700)


def environment(name, variables):
    """A row of the environment: variables() is a context manager that
    yields the variables to add to the tests' own, or None for none at all."""
    def gen():
        with variables() as more:
            yield attached({"env": {} if more is None else dict(os.environ, **more)})
    return fixed_row("environment", name, gen)


def given_variables(value):
    return lambda: held(value)


@contextlib.contextmanager
def home_with_dot_files():
    with with_dot_files() as d, watched(d):
        yield {"HOME": d, "XDG_CONFIG_HOME": d}


@contextlib.contextmanager
def watched_tmpdir():
    with tempfile.TemporaryDirectory() as d, watched(d):
        yield {"TMPDIR": d}


def locale_alone(category):
    return lambda: held({"LOCPATH": GROUPING_ENV["LOCPATH"], category: GROUPING_ENV["LC_ALL"]})


ENVIRONMENTS = ([environment("empty", given_variables(None)),
                 environment("the project's own names and likely ones",
                             given_variables(dict({n: "7" for n in OWN_NAMES},
                                                  **{"HALVING_TALLY" + s: v for s, v in SUFFIXES.items()}))),
                 environment("the variables tools commonly read", given_variables(TOOL_VARIABLES)),
                 environment("TMPDIR, watched", watched_tmpdir),
                 environment("HOME holding dot-files of the program's name", home_with_dot_files)]
                + [environment("{} alone, grouping digits".format(c), locale_alone(c))
                   for c in ("LC_ALL", "LC_NUMERIC", "LC_CTYPE", "LANG")])

OPTIONS = ["-q", "-z", "-v", "-n", "-0", "--help", "--version", "--", "-", "7", "COUNT"]


def arguments(name, args, program_name=None, group="arguments"):
    """A row of the arguments, or of the name the program is run by; COUNT
    stands for the name of a file that holds the count 16."""
    def gen():
        somewhere = None if REACHABLE == os.path.abspath(PROGRAM) else os.path.dirname(REACHABLE)
        with counted() as count, tempfile.TemporaryDirectory(dir=somewhere) as d:
            kw = {"args": [count if a == "COUNT" else a for a in args], "program": REACHABLE}
            if program_name:
                os.chmod(d, 0o755)
                kw["program"] = os.path.join(d, program_name + os.path.splitext(PROGRAM)[1])
                os.symlink(REACHABLE, kw["program"])
            yield attached(kw)
    return fixed_row(group, name, gen)


def argument_rows(rng):
    """Each option a tool might take, alone, then two seeded draws of 2 to 6."""
    return [arguments(" ".join(a), a) for a in [[o] for o in OPTIONS]
            + [rng.sample(OPTIONS, rng.randint(2, 6)) for _ in range(2)]]


NAMES = [arguments("its own", [], group="name")] + [arguments(n, [], n, "name") for n in ("x-total", "halving-tally-q")]


def directory_row(name, mode):
    def gen():
        with with_dot_files(mode) as d, watched(d):
            yield attached({"cwd": d})
    return fixed_row("directory", name, gen)


DIRECTORIES = [directory_row("one holding dot-files of the program's name", 0o755),
               directory_row("one the user cannot write", 0o555)]


def user_rows():
    """As the tests' user, and, where that is root, as nobody too, on input
    files that it can read but does not own."""
    def own():
        yield attached()
    rows = [fixed_row("user", "the tests' own", own)]
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        import pwd
        nobody = pwd.getpwnam("nobody")

        def become():
            os.setgroups([])
            os.setgid(nobody.pw_gid)
            os.setuid(nobody.pw_uid)

        def as_nobody():
            yield attached({"preexec": become})
        rows.append(fixed_row("user", "nobody", as_nobody))
    return rows


def pairwise(groups):
    """Combinations of one row of each group such that each pair of rows
    from two groups meets in one at least, each combination chosen to meet
    as many pairs not yet met as it can."""
    left = {(a, b) for i, g in enumerate(groups) for h in groups[i + 1:] for a in g for b in h}
    walked = []
    while left:
        first = min(left, key=lambda pair: (pair[0].group, pair[0].name, pair[1].group, pair[1].name))
        chosen = {first[0].group: first[0], first[1].group: first[1]}
        for g in groups:
            if g[0].group not in chosen:
                chosen[g[0].group] = max(g, key=lambda r: sum((r, c) in left or (c, r) in left
                                                             for c in chosen.values()))
        combo = [chosen[g[0].group] for g in groups]
        left -= {(a, b) for a in combo for b in combo}
        walked.append(combo)
    return walked


def slices(walked, count):
    """Which of count slices of the sample each combination of walked runs,
    as (combination, slice), such that every row meets every slice in one
    of its combinations at least; combinations are taken again where
    needed."""
    missing = {r: set(range(count)) for combo in walked for r in combo}
    chosen = []
    while any(missing.values()):
        for combo in walked:
            best = max(range(count), key=lambda s: sum(s in missing[r] for r in combo))
            if any(best in missing[r] for r in combo):
                for r in combo:
                    missing[r].discard(best)
                chosen.append((combo, best))
    return chosen


def run_in(combo, inputs):
    """Runs each input in the context of combo's rows, and gives, for each,
    what each row saw and what it should have, or None where a row cannot
    take the input."""
    with contextlib.ExitStack() as rows:
        attachers = [rows.enter_context(r.setup()) for r in combo]
        for data in inputs:
            with contextlib.ExitStack() as stack:
                parts = [stack.enter_context(attach(data)) for attach in attachers]
                if None in parts:
                    yield data, None
                    continue
                kw = kwargs(*parts)
                given = next(part.given for part in parts if part.given is not None)
                r = run(kw.pop("data", None), **kw)
                plain = model(given) + (b"", 0)
                for part in parts:
                    plain = part.outcome(plain) if part.outcome else plain
                yield data, [seen for part in parts for seen in part.seen(r, plain)] + [("status", r.returncode,
                                                                                          plain[3])]


# What a whole run may ask of the system besides its own three descriptors:
# start, find its own path and stack limit, take memory and end.
STARTING = {"brk", "arch_prctl", "set_tid_address", "set_robust_list", "rseq", "mmap", "munmap", "mremap",
            "mprotect", "getrandom", "gettid", "exit_group", "exit"}
# Each further call, and what its arguments must be (dynamic: where only a
# dynamic program's loader may make it, on its libraries).
ALLOWED = [
    ("futex", r"[^,]*, FUTEX_WAKE", False),
    ("prlimit64", r"0, RLIMIT_\w+, NULL,", False),
    ("readlink(at)?", r'(AT_FDCWD, )?"/proc/self/exe"', False),
    ("read", r"0,", False),
    ("lseek", r"0,", False),
    ("write", r"[12],", False),
    ("close", r"1\)", False),
    ("(new)?fstat(at)?|statx", r'[012], ""|[012]\)', False),
    ("ioctl", r"[012], (TCGETS|TIOCGWINSZ)", False),
    ("openat", r'AT_FDCWD, "[^"]*(/ld\.so\.cache|\.so(\.\d+)*)"', True),
    ("access", r'"/etc/ld\.so\.preload"', True),
]


def not_allowed(log, program, dynamic):
    """The lines of a whole run's strace log that it may not have made: any
    call but those above, and a log that does not begin with the program's
    own execve, which fails the case rather than pass it as empty."""
    calls = [re.match(r"(?:\d+ +)?(\w+)\((.*)", line) for line in log.decode(errors="replace").splitlines()]
    started = calls and calls[0] and calls[0].group(1) == "execve" and re.match(r'"([^"]*)"', calls[0].group(2))
    if not started or os.path.realpath(started.group(1)) != os.path.realpath(program):
        return ["no execve of {} first: {!r}".format(program, log[:200])]
    found, loaders = [], set()
    for m in calls[1:]:
        if not m:
            continue
        call, rest = m.groups()
        fd = re.match(r"(\d+)[,)]", rest)
        if call in STARTING or any(re.fullmatch(name, call) and re.match(args, rest) and (dynamic or not only)
                                   for name, args, only in ALLOWED):
            opened = re.search(r"\) += (\d+)$", rest) if call == "openat" else None
            loaders |= {opened.group(1)} if opened else set()
            continue
        # The loader reads, maps and closes the libraries it opened.
        if dynamic and fd and fd.group(1) in loaders and re.fullmatch(r"read|pread64|(new)?fstat(at)?|close", call):
            if call == "close":
                loaders.discard(fd.group(1))
            continue
        found.append(m.group(0))
    return found


def line_writes(log):
    """What each write to descriptor 1 wrote, as strace shows it."""
    return re.findall(rb'^(?:\d+ +)?write\(1, ("(?:[^"\\]|\\.)*"), \d+\) += \d+$', log, re.M)


@contextlib.contextmanager
def log_pipe():
    """Where strace can write its log, past any file size limit of the run,
    and a function that gives what it wrote once the run has ended: a pipe
    that a thread reads to its end, 16 MiB at most."""
    rd, wr = os.pipe()
    got = []
    ends = [wr]

    def read():
        with open(rd, "rb") as f:
            got.append(f.read(16 << 20))
    reader = threading.Thread(target=read, daemon=True)
    reader.start()

    def logged():
        # Closed once, lest another thread's descriptor of the same number go.
        if ends:
            os.close(ends.pop())
        reader.join()
        return got[0]
    try:
        yield "/proc/self/fd/{}".format(wr), wr, logged
    finally:
        logged()


@row("tracer", "strace, following every call")
def whole_trace(data):
    with log_pipe() as (path, fd, logged):
        prefix, env = traced(None, "-f", "-o", path, "-s", "64")

        def seen(r, plain):
            got = logged()
            writes = [b'"' + line + b'\\n"' for line in plain[0].split(EOL)[:-1]]
            return [("calls not allowed", not_allowed(got, PROGRAM, is_dynamic(PROGRAM)), []),
                    ("writes to 1", line_writes(got), writes),
                    ("1 closed", bool(re.search(rb"^(?:\d+ +)?close\(1\) += 0$", got, re.M)), True)]
        yield attached({"prefix": prefix, "env": env, "pass_fds": (fd,)}, seen=seen)


# The calls of a filtered trace, and what the address sanitizer's runtime
# adds to them: it reads /proc/self, sets handlers of its own and no core
# file, and copies a descriptor.
SANITIZED_TRACE = "trace=%file,%process,%signal,%network,%ipc,alarm,setitimer,timer_create,sync,syncfs,fsync," \
    "fdatasync,prlimit64,setrlimit,ioctl,fcntl,dup,dup2,dup3,flock"
EXPECTED_CALLS = {"execve", "access", "readlink", "readlinkat", "newfstatat", "fstat", "stat", "lstat", "statx",
                  "prlimit64", "ioctl", "open", "openat", "exit_group", "exit"}
SANITIZER_CALLS = {"rt_sigaction", "rt_sigprocmask", "sigaltstack", "dup"}


def untoward(log):
    """For a build with the address sanitizer, the calls in a filtered strace
    log that a run may not make."""
    found = []
    for i, line in enumerate(log.decode(errors="replace").splitlines()):
        m = re.match(r"(?:\d+ +)?(\w+)\((.*)", line)
        if not m:
            continue
        call, rest = m.groups()
        path = (re.findall(r'"([^"]*)"', rest) or [""])[0]
        if call in SANITIZER_CALLS or path.startswith("/proc/self/") or re.match(r"0, RLIMIT_CORE, \{rlim_cur=0,", rest):
            continue
        if (call not in EXPECTED_CALLS or (call == "execve" and i > 0)
                or (call == "prlimit64" and not re.match(r"0, RLIMIT_\w+, NULL,", rest))
                or (call == "ioctl" and not re.match(r"[012], (TCGETS|TIOCGWINSZ),", rest))
                or (call in ("open", "openat") and not re.search(r"/ld\.so\.cache$|\.so(\.\d+)*$", path))):
            found.append(line)
    return found
