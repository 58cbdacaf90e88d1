#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What halving-tally must do, run by run: HALVING_TALLY names the program.

    HALVING_TALLY=build/halving-tally python3 tests/test_halving_tally.py [GROUP...]

GROUP is a class of cases, as each ctest test runs one: Lines, Model,
Contexts, Failures, Full, Close, Writes, Locale or System. tests/runs.py
says what a run is given and what it should give, and tests/harness.py
runs each as a process and says what the tests promise however they are
run or stopped.
"""

import os
import sys
# Found beside this file however Python is started (-I, PYTHONSAFEPATH).
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# A test run leaves nothing in the source tree.
sys.dont_write_bytecode = True
import harness
harness.setup()

import contextlib
import errno
import random
import re
import resource
import shutil
import signal
import subprocess
import tempfile
import threading
import unittest

import runs
from runs import (
    APPEND_PIPE, APPENDING, argument_rows, at_default, attached, BOUNDARIES, can_make_loop_devices,
    check_unwritable, CLOSED, closed, closed_after_a_line, closed_input, closed_output, closed_pipe,
    counted, DIRECTORIES, directory, DIRECTORY_IN, EMULATOR, ENVIRONMENTS, EOL, error,
    ERRORS_ON_TERMINAL, FailedWrite, failing, failing_after, first_calls, full_device, generate,
    grouping_locale, Halving, held_open, HeldOpen, hung_up_terminal, ignoring, invoked_as, is_dynamic,
    is_sanitized, ITSELF, kwargs, LEFT_OUT, lines, LINES_OF_2147483647, log_pipe, model, model_inputs,
    named_file, NAMES, NO_ROOM, no_room, no_room_below_hard_limit, not_allowed, pairwise, PIPE, posix_only,
    posix_rows, PROGRAM, Reading, reason, regular_file, run, run_in, run_reading, SANITIZED_TRACE,
    send_when_waiting, size_limit, slices, STDERR_KINDS, stderr_pipe, STDIN_BLOCK, STDIN_KINDS, stdin_pipe,
    stdout_file, STDOUT_KINDS, stdout_pipe, stdout_socket, STDOUT_TERMINAL, Stop, Successive, successive,
    TERMINAL, traced, traced_writes, Unreadable, untoward, Unwritable, user_rows, uses_libcxx, whole_trace,
    writes_to_pipe, writes_to_socket, writes_to_terminal)


class Lines(harness.TestCase):
    CASES = [
        Halving(b"10\n", [2, 0, 6]),
        Halving(b"1", [0, 1]),
        Halving(b"2", [0, 1]),
        Halving(b"3", [0, 2]),
        Halving(b"4", [1, 0, 3]),
        Halving(b"5", [1, 0, 4]),
        Halving(b"16", [4, 1, 0, 11]),
        Halving(b"100", [25, 6, 1, 0, 67]),
        Halving(b"1000", [250, 62, 15, 3, 0, 666]),
        Halving(b"0", [0]),
        Halving(b"-0", [0]),
        Halving(b"-7", [0]),
        Halving(b"abc", [0]),
        Halving(b"+", [0]),
        Halving(b"-", [0]),
        Halving(b"+ 5", [0]),
        Halving(b"- 5", [0]),
        Halving(b"+-5", [0]),
        Halving(b"  \t+5xyz", [1, 0, 4]),
        Halving(b" \t\n\v\f\r10", [2, 0, 6]),
        # More than a pipe holds, so that it is read in many pieces, and
        # more than a mebibyte, which no guard may give up on.
        Halving(b" " * 100000 + b"5", [1, 0, 4]),
        Halving(b"\n" * (1 << 20) + b" " * 4096 + b"5", [1, 0, 4]),
        Halving(b"12 34", [3, 0, 8]),
        Halving(b"0x10", [0]),
        Halving(b"017", [4, 1, 0, 12]),
        Halving(b"0000000000000000000000000000017", [4, 1, 0, 12]),
        Halving(b"0" * 40 + b"5", [1, 0, 4]),
        Halving(b"-" + b"0" * 5000 + b"17", [0]),
        Halving(b"0" * 100000 + b"17", [4, 1, 0, 12]),
        Halving(b"1,000", [0, 1]),
        Halving(b"3.7", [0, 2]),
        Halving(b"1e3", [0, 1]),
        # Bytes that some locales or Unicode call space or digit are text
        # here.
        Halving(b"\x1c5", [0]),
        Halving(b"\x1d5", [0]),
        Halving(b"\x1e5", [0]),
        Halving(b"\x1f5", [0]),
        Halving(b"\x855", [0]),
        Halving(b"\xa05", [0]),
        Halving(b"\xef\xbb\xbf5", [0]),
        Halving(b"\xc2\xa05", [0]),
        Halving(b"#5", [0]),
        Halving(b"# a comment\n5", [0]),
        Halving(b"\x005", [0]),
        Halving(b"2147483647", LINES_OF_2147483647),
        Halving(b"2147483648", LINES_OF_2147483647),
        Halving(b"+9223372036854775808", LINES_OF_2147483647),
        Halving(b"9" * 5000, LINES_OF_2147483647),
        Halving(b"-2147483648", [0]),
        Halving(b"-2147483649", [0]),
        Halving(b"-" + b"9" * 5000, [0]),
        # Input that ends before any number: the count is 0.
        Halving(b"", [0]),
        Halving(b" \n\t\r\v\f", [0]),
    ]

    def test_lines(self):
        for data, want in self.CASES:
            with self.subTest(input=data[:40]):
                r = run(data)
                self.assertRan(r, lines(want))

    # Input that stays open after the number, on what the second column
    # says: the whole answer comes at once, as for a pipe from yes(1) or a
    # person at a terminal; what the terminal, or standard error where
    # there is none, then shows; standard output where it is a pipe; the
    # status; and what was typed but left for the next reader. An empty
    # line typed first is waited past.
    HELD_OPEN = [
        HeldOpen(b"10\n", PIPE, b"", lines([2, 0, 6]), 0, None),
        HeldOpen(b"10 ", PIPE, b"", lines([2, 0, 6]), 0, None),
        HeldOpen(b"+5x", PIPE, b"", lines([1, 0, 4]), 0, None),
    ] + posix_rows(
        "Wine does not pass a line typed at a pseudo-terminal on to the program",
        HeldOpen(b"10\n", TERMINAL, lines([2, 0, 6]), None, 0, b""),
        HeldOpen(b"2147483647\n", TERMINAL, lines(LINES_OF_2147483647), None, 0, b""),
        HeldOpen(b"abc\n", TERMINAL, lines([0]), None, 0, b""),
        HeldOpen(b"\n10\n", TERMINAL, lines([2, 0, 6]), None, 0, b""),
        HeldOpen(b"10\n16\n", TERMINAL, lines([2, 0, 6]), None, 0, b"16\n"),
        HeldOpen(None, DIRECTORY_IN, error("read", errno.EISDIR), None, 1, b""),
        HeldOpen(b"10\n", ERRORS_ON_TERMINAL, b"", lines([2, 0, 6]), 0, b""),
    )

    def test_answer_before_end_of_input(self):
        for row in self.HELD_OPEN:
            with self.subTest(input=row.data, on=row.where), held_open(row.data, row.where) as place:
                r = run(**kwargs(place))
                self.assertSeen(place.seen(r, row) + [("status", r.returncode, row.status)])

    # COUNT names a file that holds a count.
    ARGUMENTS = [["--help", "-1", "7"], ["--help"], ["10"], ["-7"], ["--version"], ["-h"], ["-"], [""],
                 ["COUNT"]]

    def test_arguments_are_ignored(self):
        with counted() as count:
            for args in self.ARGUMENTS:
                with self.subTest(args=args):
                    r = run(b"5", args=[count if a == "COUNT" else a for a in args])
                    self.assertRan(r, lines([1, 0, 4]))

    # Runs one after another on one seekable file, each with its output
    # where the first column says: the offset each leaves, just past the
    # number it read, whatever ends the run, and what it writes there.
    SUCCESSIVE = [
        Successive(b"10\n16\n", [Reading(PIPE, [2, 0, 6], 2), Reading(PIPE, [4, 1, 0, 11], 5),
                                  Reading(PIPE, [0], 6)]),
        Successive(b"10" + b" " * 100000 + b"16", [Reading(PIPE, [2, 0, 6], 2),
                                                   Reading(PIPE, [4, 1, 0, 11], 100004)]),
        Successive(b"99999999999\n16\n", [Reading(PIPE, LINES_OF_2147483647, 11),
                                           Reading(PIPE, [4, 1, 0, 11], 14)]),
        Successive(b"+\n5", [Reading(PIPE, [0], 1), Reading(PIPE, [1, 0, 4], 3)]),
        Successive(b"+ 5", [Reading(PIPE, [0], 1), Reading(PIPE, [1, 0, 4], 3)]),
        Successive(b"abc", [Reading(PIPE, [0], 0), Reading(PIPE, [0], 0)]),
        Successive(b"5 \n\t", [Reading(PIPE, [1, 0, 4], 1), Reading(PIPE, [0], 4)]),
        Successive(b"-99999999999 16", [Reading(PIPE, [0], 12), Reading(PIPE, [4, 1, 0, 11], 15)]),
        Successive(b"+5 -0 007\n", [Reading(PIPE, [1, 0, 4], 2), Reading(PIPE, [0], 5), Reading(PIPE, [1, 0, 5], 9),
                                    Reading(PIPE, [0], 10)]),
        # A run that a signal ends at its first line.
        Successive(b"2147483647\n16\n", [Reading(NO_ROOM, None, 10), Reading(PIPE, [4, 1, 0, 11], 13)]),
        Successive(b"abc", [Reading(NO_ROOM, None, 0), Reading(PIPE, [0], 0)]),
        Successive(b"-5\n16\n", [Reading(NO_ROOM, None, 2), Reading(PIPE, [4, 1, 0, 11], 5)]),
        # A run whose writes fail.
        Successive(b"10\n16\n", [Reading(CLOSED, None, 2), Reading(PIPE, [4, 1, 0, 11], 5)]),
        # Output to the input itself goes just past the number; the next
        # run finds only the first one's lines after it.
        Successive(b"10\n16\n", [Reading(ITSELF, [2, 0, 6], 2), Reading(PIPE, [0], 8)]),
        Successive(b"1 \n\n\n\n\n5", [Reading(ITSELF, [0, 1], 1), Reading(PIPE, [1, 0, 4], 8)]),
        # Opened for appending, the input takes the lines at its end, and
        # the next run starts after them.
        Successive(b"10\n16\n", [Reading(APPENDING, [2, 0, 6], None), Reading(PIPE, [0], 12)]),
        Successive(b"10\n16", [Reading(APPENDING, [2, 0, 6], None), Reading(APPENDING, [0], None)]),
        Successive(b"10\n16\n", [Reading(APPEND_PIPE, [2, 0, 6], 2), Reading(APPEND_PIPE, [4, 1, 0, 11], 5)]),
        # A byte-order mark is no number, and is left for the next reader.
        Successive(b"\xef\xbb\xbf5\n", [Reading(PIPE, [0], 0), Reading(PIPE, [0], 0)]),
    ]

    @posix_only("text mode makes its byte offsets unreliable")
    def test_runs_on_one_file_read_successive_counts(self):
        for data, readings in self.SUCCESSIVE:
            with self.subTest(input=data[:40]), tempfile.TemporaryFile() as f:
                f.write(data)
                f.seek(0)
                for i, (output, want, offset) in enumerate(readings):
                    with self.subTest(run=i, output=output):
                        got = run_reading(f, output)
                        want, data = successive(data, output, want, offset)
                        self.assertEqual(got, want)


class Locale(harness.TestCase):
    """Where a program cannot load a locale (a static one on libstdc++),
    nothing here runs, and the tests exit 77."""

    @posix_only("LC_ALL and LOCPATH do not choose the C runtime's locale")
    def test_no_locale_reaches_the_numbers(self):
        # Under a locale whose numbers group digits with commas, output
        # stays plain and a comma still ends the number. A static program
        # on libc++ reads LOCPATH too.
        if not is_dynamic(PROGRAM) and not uses_libcxx(PROGRAM):
            raise unittest.SkipTest("a static program on libstdc++ cannot load a locale")
        with grouping_locale() as env:
            for data, want in ((b"2147483647", LINES_OF_2147483647), (b"1,000", [0, 1])):
                with self.subTest(input=data):
                    r = run(data, env=env)
                    self.assertRan(r, lines(want))


class Model(harness.TestCase):
    def test_agrees_with_model(self):
        rng = random.Random(20261220)

        def agrees(data):
            r = run(data)
            self.assertRan(r, model(data)[0], msg="input {!r}".format(data[:60]))
        harness.each(agrees, model_inputs(rng, 3000))

    @posix_only("text mode makes its byte offsets unreliable")
    def test_offset_agrees_with_model(self):
        # Read from a regular file, the run leaves the offset where the
        # model says the number ends, whatever its output is; and so where
        # SIGPIPE ends it after one line, on the counts that have more.
        rng = random.Random(20270104)
        inputs = model_inputs(rng, 600)
        kinds = [kind for kind in STDOUT_KINDS if kind.name != "a terminal without ONLCR"]

        def agrees(item):
            i, data = item
            kind = kinds[i % len(kinds)]
            with tempfile.TemporaryFile() as f, kind.setup() as attach, attach(data) as out:
                f.write(data)
                f.seek(0)
                r = run(None, stdin=f, **out.kw)
                seen = out.seen(r, model(data) + (b"", 0)) + [("offset", f.tell(), model(data)[1])]
                self.assertSeen(seen, "input {!r} with its output to {}".format(data[:60], kind.name))
        harness.each(agrees, list(enumerate(inputs)))
        for data in (b"2147483647\n16\n", b"+000000000000000000000000000004 5", b"10" + b" " * 5000):
            first = model(data)[0].split(EOL)[0] + EOL
            with self.subTest(input=data[:40]), tempfile.TemporaryFile() as f, closed_after_a_line(first) as place:
                f.write(data)
                f.seek(0)
                r = run(None, stdin=f, **kwargs(place))
                self.assertEqual((r.returncode, f.tell()), (-signal.SIGPIPE, model(data)[1]))

    @posix_only("Wine's own loader needs more address space than the bound")
    def test_memory_does_not_grow_with_the_input(self):
        # 300 MB of zeros, then 17, through a pipe. libstdc++ reads the
        # number a character at a time and needs no more than 16 MiB; libc++
        # keeps the digits it reads, in a buffer that grows by half (400 MB,
        # while the 267 MB before it is copied), which fits in 800 MiB,
        # where another copy of them would not. An emulator's own code
        # buffer takes 128 MiB or so more.
        if is_sanitized(PROGRAM):
            raise unittest.SkipTest("the address sanitizer reserves more address space than any bound here")
        data = b"0" * 300000000 + b"17"
        limit = (800 if uses_libcxx(PROGRAM) else 16) << 20
        if EMULATOR:
            limit += 256 << 20

        def limited():
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        r = run(data, preexec_fn=limited)
        self.assertRan(r, lines([4, 1, 0, 12]))


class Invoked(harness.TestCase):
    """Runs its program by another name: its messages say halving-tally
    whatever it is invoked as."""

    @classmethod
    def setUpClass(cls):
        cls.names = invoked_as("tally")
        cls.program = cls.names.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.names.__exit__(None, None, None)


class Failures(Invoked):
    UNWRITABLE = [
        Unwritable("closed output", closed_output, errno.EBADF),
        Unwritable("closed pipe", closed_pipe, errno.EPIPE),
    ] + posix_rows("Wine has no pseudo-terminal for the program",
                   Unwritable("hung-up terminal", hung_up_terminal, errno.EIO))

    # Each with the reason the read fails with, and whether the library may
    # lose it: libc++ converts the digits after the failed read, and a number
    # beyond the signed 64-bit range leaves the conversion's ERANGE over it.
    UNREADABLE = [
        Unreadable("directory", directory, reason("directory", errno.EISDIR), False),
        Unreadable("closed", closed_input, reason("closed input", errno.EBADF), False),
    ] + posix_rows(
        "a read of an empty non-blocking pipe waits there (under Wine)",
        Unreadable("failing at once", failing_after(b""), errno.EAGAIN, False),
        Unreadable("failing after 12", failing_after(b"12"), errno.EAGAIN, False),
        Unreadable("failing after 2**63 - 1", failing_after(b"9223372036854775807"), errno.EAGAIN, False),
        Unreadable("failing after 2**63", failing_after(b"9223372036854775808"), errno.EAGAIN, True),
        Unreadable("failing after twenty 9s", failing_after(b"9" * 20), errno.EAGAIN, True),
    )

    # How many bytes of the output of a run on 2147483647 a file has room
    # for: two whole lines, every pass line but not the total, and part of
    # the total alone, where a write can be partial and no later write would
    # show it.
    STOPS = [
        Stop("room for two lines", len(lines(LINES_OF_2147483647[:2]))),
        Stop("room for the pass lines", len(lines(LINES_OF_2147483647[:-1]))),
        Stop("room inside the total", len(lines(LINES_OF_2147483647)) - 5),
    ]

    def test_output_that_cannot_be_written(self):
        check_unwritable(self, self.UNWRITABLE)

    @posix_only("it has no file size limit")
    def test_output_stops_at_first_failed_line(self):
        # What fits is there, and nothing after the failure.
        everything = lines(LINES_OF_2147483647)
        for name, kept in self.STOPS:
            with self.subTest(name), tempfile.NamedTemporaryFile() as f:
                r = run(b"2147483647", stdout=f, program=self.program, preexec_fn=size_limit(kept))
                f.seek(0)
                self.assertEqual((f.read(), r.stderr, r.returncode),
                                 (everything[:kept], error("write", errno.EFBIG), 1))

    @posix_only("it has no SIGPIPE or SIGXFSZ")
    def test_signal_of_a_failed_write(self):
        # By default a closed pipe ends the program by SIGPIPE and a file
        # size limit by SIGXFSZ, as for any filter; if the caller ignores
        # the signal, the failed write is reported.
        for sig, output, code in ((signal.SIGPIPE, closed_pipe, errno.EPIPE),
                                  (signal.SIGPIPE, closed_after_a_line, errno.EPIPE),
                                  (signal.SIGXFSZ, no_room, errno.EFBIG),
                                  (signal.SIGXFSZ, no_room_below_hard_limit, errno.EFBIG)):
            for ignored in (False, True):
                with self.subTest(signal=sig.name, output=output.__name__, ignored=ignored), output() as place:
                    r = run(b"10\n", program=self.program, **kwargs(place, *[ignoring(sig)] * ignored))
                    self.assertEqual((r.stderr, r.returncode),
                                     (error("write", code), 1) if ignored else (b"", -sig))

    @posix_only("it has no SIGTERM or SIGINT to send")
    def test_signal_while_waiting_for_input(self):
        if not os.path.isdir("/proc/self"):
            raise unittest.SkipTest("this system has no /proc to see a run wait for input")
        exe = os.path.realpath(shutil.which(EMULATOR[0]) if EMULATOR else self.program)
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                done = threading.Event()
                sender = threading.Thread(target=send_when_waiting, args=(exe, sig, done), daemon=True)
                sender.start()
                try:
                    r = run(b"", held=True, program=self.program, preexec_fn=at_default(sig))
                finally:
                    done.set()
                    sender.join()
                self.assertEqual((r.stdout, r.stderr, r.returncode), (b"", b"", -sig))

    def test_failure_with_standard_error_closed(self):
        # No message can be written, but the status still tells, and the
        # run does not abort.
        with directory() as unreadable:
            failures = [("read", None, unreadable, closed(2))] + posix_rows(
                "Wine gives a program whose standard output and error are closed handles of its own",
                ("write", b"10\n", attached(), closed(1, 2)))
            for name, data, place, setup in failures:
                with self.subTest(failure=name):
                    r = run(data, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, program=self.program,
                            **kwargs(place, attached({"preexec": setup})))
                    self.assertEqual(r.returncode, 1)

    def test_input_that_cannot_be_read(self):
        for row in self.UNREADABLE:
            with self.subTest(input=row.name), row.place() as place:
                r = run(None, program=self.program, **kwargs(place))
                want = {error("read", row.code)}
                if row.may_lose_reason:
                    want.add(error("read"))
                self.assertEqual((r.stdout, r.returncode), (b"", 1))
                self.assertIn(r.stderr, want)


class Full(Invoked):
    """A full disk, where /dev/full stands for one; without it nothing here
    runs, and the tests exit 77."""

    @classmethod
    def setUpClass(cls):
        if not os.path.exists("/dev/full"):
            raise unittest.SkipTest("this system has no /dev/full")
        super().setUpClass()

    def test_full_device(self):
        check_unwritable(self, [Unwritable("/dev/full", full_device, errno.ENOSPC)])


class Close(harness.TestCase):
    """Where a tool or the platform cannot make a close fail, nothing here
    runs, and the tests exit 77, so that ctest shows the check as not run
    rather than passed."""

    # Inputs with passes, and without: the close is checked either way.
    INPUTS = [Halving(b"10\n", [2, 0, 6]), Halving(b"0", [0]), Halving(b"-7", [0]), Halving(b"abc", [0]),
              Halving(b"", [0])]

    def test_failed_close(self):
        # Some file systems (NFS, a disk under quota) report a write's
        # failure only when the file is closed. strace makes the close of the
        # output file fail, and no other close.
        for code in (errno.EIO, errno.ENOSPC, errno.EDQUOT, errno.EINTR):
            name = errno.errorcode[code]
            for data, want in self.INPUTS:
                with self.subTest(error=name, input=data), tempfile.NamedTemporaryFile() as f:
                    prefix, env = traced(f.name, "-o", os.devnull, "-e", "inject=close:error=" + name)
                    r = run(data, stdout=f, env=env, prefix=prefix)
                    f.seek(0)
                    self.assertEqual((f.read(), r.stderr, r.returncode),
                                     (lines(want), error("write", code), 1))

    @posix_only("strace cannot make what Windows' C runtime calls fail")
    def test_failures_by_errno(self):
        # Each failure at the program's first read of 0, write to 1 or close
        # of 1, with output of each kind, and errors of each kind: the
        # system's reason, status 1, nothing written after a failed write
        # and nothing at all after a failed read. EINTR on a read or a write
        # is left out: libstdc++ retries it and C's stdio does not, and
        # either is right.
        if is_sanitized(PROGRAM):
            raise unittest.SkipTest("the sanitizer's runtime makes writes of its own that strace cannot tell apart")
        firsts = first_calls()
        cases = [(call, code) for call, codes in (
            ("read", (errno.EIO, errno.EAGAIN, errno.ECONNRESET, errno.ESTALE, errno.EISDIR)),
            ("write", (errno.EIO, errno.EDQUOT, errno.ENOSPC, errno.EFBIG, errno.EAGAIN, errno.ECONNRESET,
                       errno.ESTALE, errno.EPIPE)),
            ("close", (errno.EIO, errno.EDQUOT, errno.ENOSPC, errno.ESTALE, errno.EINTR))) for code in codes]
        outputs = [stdout_pipe, stdout_file, stdout_socket, STDOUT_TERMINAL]
        combos = [[stdin_pipe, out, err, failing(call, code, firsts[call])] for call, code in cases
                  for out, err in [(o, stderr_pipe) for o in outputs] + [(stdout_pipe, e) for e in STDERR_KINDS[1:]]]

        def check(combo):
            for data, seen in run_in(combo, [b"2147483647"]):
                self.assertSeen(seen, "{} with output to {} and errors to {}".format(
                    combo[3].name, combo[1].name, combo[2].name))
        harness.each(check, combos, most=2)


class Writes(harness.TestCase):
    # Outputs where a write fails with EIO, what strace does there, and how
    # many writes to descriptor 1 a run on 2147483647 makes, the last the
    # one that fails: nothing is written after it, however the C library
    # buffers standard output. strace's -P cannot follow a hung-up
    # pseudo-terminal (its node is gone), so it follows every call.
    FAILED_WRITES = [
        FailedWrite("a hung-up terminal", hung_up_terminal, (), 1),
        FailedWrite("a file whose second write fails once", named_file, ("-e", "inject=write:error=EIO:when=2"), 2),
    ]

    def test_one_write_per_line(self):
        # Whatever the output is: a pipe or a socket, which show each
        # write, or a regular file, a terminal or another device, which
        # only a tracer can.
        outputs = [("a pipe", writes_to_pipe), ("a socket", writes_to_socket)]
        with tempfile.NamedTemporaryFile() as f:
            for name, writes in outputs + posix_rows("strace cannot trace what Windows' C runtime calls",
                                                     ("a regular file", traced_writes(f.name)),
                                                     ("a terminal", writes_to_terminal),
                                                     ("/dev/null", traced_writes(os.devnull))):
                with self.subTest(output=name):
                    self.assertEqual(writes(), ([lines([v]) for v in LINES_OF_2147483647], 0))

    @posix_only("strace cannot trace what Windows' C runtime calls")
    def test_nothing_written_after_a_failed_write(self):
        for row in self.FAILED_WRITES:
            with self.subTest(output=row.name), row.place() as place, tempfile.NamedTemporaryFile() as log:
                path = getattr(place.kw["stdout"], "name", None)
                prefix, env = traced(path, "-o", log.name, "-e", "trace=execve,write,writev", *row.options)
                r = run(b"2147483647", env=env, prefix=prefix, **kwargs(place))
                # The program's own, after whatever started it.
                made = re.findall(rb"^writev?\(1,", log.read().rsplit(b"execve(", 1)[-1], re.M)
                self.assertEqual((len(made), r.stderr, r.returncode), (row.writes, error("write", errno.EIO), 1))

    def test_message_is_one_write(self):
        with directory() as place:
            r = run(None, packets="stderr", **kwargs(place))
            self.assertEqual((r.stderr, r.returncode), ([error("read", reason("directory", errno.EISDIR))], 1))
        with closed_output() as place:
            r = run(b"10\n", packets="stderr", **kwargs(place))
            self.assertEqual((r.stderr, r.returncode), ([error("write", errno.EBADF)], 1))


class System(harness.TestCase):
    """What a run asks of the system, as strace sees it, followed whole:
    nothing but its start, its three descriptors and its end, on every kind
    of input and output. Where strace cannot trace here, or would see an
    emulator's calls, nothing here runs, and the tests exit 77."""

    def test_nothing_asked_but_what_a_run_needs(self):
        if EMULATOR:
            raise unittest.SkipTest("strace would see the emulator's calls, not the program's")
        if is_sanitized(PROGRAM):
            return self.sanitized()
        traced(None)
        combos = [[i, o, stderr_pipe, whole_trace] for i in STDIN_KINDS + ([STDIN_BLOCK] if can_make_loop_devices()
                                                                             else []) for o in STDOUT_KINDS]

        def check(combo):
            for data, seen in run_in(combo, [b"10\n", b"2147483647"]):
                self.assertSeen(seen, "input {!r} from {} to {}".format(data, combo[0].name, combo[1].name))
        harness.each(check, combos, most=2)
        # A read error, a write error and a failed close ask no more.
        dynamic = is_dynamic(PROGRAM)
        with directory() as unreadable, closed_output() as unwritable, regular_file() as out:
            for name, data, place, options in (
                    ("a read error", None, unreadable, ()),
                    ("a write error", b"10\n", unwritable, ()),
                    ("a failed close", b"10\n", attached({"stdout": out}),
                     ("-e", "inject=close:error=EIO:when={}".format(first_calls()["close"])))):
                with self.subTest(run=name), log_pipe() as (path, fd, logged):
                    prefix, env = traced(None, "-f", "-o", path, *options)
                    r = run(data, prefix=prefix, env=env, pass_fds=(fd,), **kwargs(place))
                    self.assertEqual((not_allowed(logged(), PROGRAM, dynamic), r.returncode), ([], 1))

    def sanitized(self):
        # The sanitizer's runtime asks much of its own; only what it may
        # not is looked for.
        with directory() as unreadable:
            for name, data, place in (("10 on a pipe", b"10\n", attached()), ("a read error", None, unreadable)):
                with self.subTest(run=name), tempfile.NamedTemporaryFile() as log:
                    prefix, env = traced(None, "-f", "-o", log.name, "-e", SANITIZED_TRACE)
                    run(data, prefix=prefix, env=env, **kwargs(place))
                    self.assertEqual(untoward(log.read()), [])

class Contexts(harness.TestCase):
    """Every input of a sample gives what the plain run gives, in every
    context a run can have, walked by pairs: each row of a group meets each
    row of every other group at least once, and, in its combinations, every
    input. The sample draws from a seed that is printed, and
    HALVING_TALLY_SEED repeats."""

    @classmethod
    def setUpClass(cls):
        cls.stack = contextlib.ExitStack()
        runs.GROUPING_ENV = cls.stack.enter_context(grouping_locale())
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            # A copy of the program where nobody can run it, as CI and
            # mutants.py build in folders of their own user's alone.
            base = cls.stack.enter_context(tempfile.TemporaryDirectory(dir="/tmp"))
            os.chmod(base, 0o755)
            runs.REACHABLE = os.path.join(base, os.path.basename(PROGRAM))
            shutil.copy2(PROGRAM, runs.REACHABLE)

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()
        runs.REACHABLE = os.path.abspath(PROGRAM)

    def test_the_input_alone_decides(self):
        seed = int(os.environ.get("HALVING_TALLY_SEED") or random.SystemRandom().randrange(2**32))
        print("Contexts: seed {} (HALVING_TALLY_SEED={} repeats it)".format(seed, seed), file=sys.stderr)
        rng = random.Random(seed)
        sample = [case.input for case in Lines.CASES] + [str(n).encode() for n in BOUNDARIES]
        sample += [generate(rng) for _ in range(40)]
        stdin = STDIN_KINDS + ([STDIN_BLOCK] if can_make_loop_devices() else [])
        groups = [ENVIRONMENTS, argument_rows(rng), NAMES, DIRECTORIES, stdin, STDOUT_KINDS, STDERR_KINDS,
                  user_rows()]
        # As many slices as the largest group has rows, each of which meets
        # the whole sample, once each.
        count = max(len(g) for g in groups)
        work = [(combo, sample[part::count]) for combo, part in slices(pairwise(groups), count)]

        def check(item):
            combo, inputs = item
            where = "; ".join("{} is {}".format(r.group, r.name) for r in combo)
            for data, seen in run_in(combo, inputs):
                if seen is not None:
                    self.assertSeen(seen, "input {!r} where {}".format(data[:40], where))
        # A combination sets up files and terminals in Python for each run,
        # and more than two at once only contend for the interpreter.
        harness.each(check, work, most=2)


def runnable():
    """Exits 77, saying why, where this machine cannot run the program at
    all, as for a cross build with no emulator."""
    try:
        run(b"")
    except AssertionError:
        pass  # a run that goes wrong: the cases say how
    except OSError as e:
        if e.errno != errno.ENOEXEC:
            raise
        print("halving-tally: this machine cannot run {} ({}); name a command that can, such as "
              "qemu-aarch64-static, in CMAKE_CROSSCOMPILING_EMULATOR (HALVING_TALLY_EMULATOR when "
              "run by hand)".format(" ".join(EMULATOR + [PROGRAM]), e.strerror), file=sys.stderr)
        sys.exit(harness.SKIPPED)


if __name__ == "__main__":
    for why in LEFT_OUT:
        print("left out for Windows:", why, file=sys.stderr)
    runnable()
    harness.main()
