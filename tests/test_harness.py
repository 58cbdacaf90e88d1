#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks that tests/harness.py keeps its promises, by running the tests as
a user or ctest would and stopping and detaching them, and running them
under resource limits.

    python3 tests/test_harness.py

HALVING_TALLY names the program, build/halving-tally of this checkout by
default. Needs a POSIX host with /proc or ps, sh, bash, CMake with ctest
and make, and Python 3.6 or later. What else it needs, a program that
never ends and a build for ctest to run it from, it makes in a temporary
folder under TMPDIR, which it removes, with every process it started,
however it ends: it stops what it started as a user would, by SIGTERM to
the process group and, after a bounded wait, SIGKILL, and then kills every
program of its own that still runs, found by the work folder's path in its
command line. Any path may hold spaces or quotes.
"""

import errno
import os
import random
import runpy
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
# Found beside this file however Python is started (-I, PYTHONSAFEPATH).
sys.path.insert(0, HERE)
# A test run leaves nothing in the source tree.
sys.dont_write_bytecode = True
import harness

ROOT = os.path.dirname(HERE)
TESTS = os.path.join(HERE, "test_halving_tally.py")

# Longer than any ctest test takes, and shorter than ctest's own timeout.
GROUP_TIMEOUT = 120

# How long what is stopped by SIGTERM may take to end before SIGKILL: the
# tests kill their runs at once.
GRACE = 10

work = None
groups = set()


def program():
    return os.path.abspath(os.environ.get("HALVING_TALLY") or os.path.join(ROOT, "build", "halving-tally"))


def script(name, text):
    """An executable file in the work folder."""
    path = os.path.join(work, name)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)
    return path


def alive(pid, word):
    """Whether pid runs, is no zombie and has word in its command line, so
    that a reused id is not taken for it."""
    if os.path.isdir("/proc/self"):
        try:
            with open("/proc/{}/stat".format(pid)) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            with open("/proc/{}/cmdline".format(pid), "rb") as f:
                command = f.read().replace(b"\0", b" ").decode(errors="replace")
        except (FileNotFoundError, ProcessLookupError):
            return False
    else:
        r = subprocess.run(["ps", "-o", "stat=,args=", "-p", str(pid)],
                           stdout=subprocess.PIPE, universal_newlines=True)
        if r.returncode != 0:
            return False
        state, command = r.stdout.strip().split(None, 1)
    return not state.startswith("Z") and word in command


def marked(word):
    """The processes, other than zombies, whose command line has word."""
    if os.path.isdir("/proc/self"):
        pids = [int(name) for name in os.listdir("/proc") if name.isdigit()]
    else:
        r = subprocess.run(["ps", "-A", "-o", "pid="], stdout=subprocess.PIPE, universal_newlines=True)
        pids = [int(line) for line in r.stdout.split()]
    return [pid for pid in pids if pid != os.getpid() and alive(pid, word)]


def recorded(path, word):
    """The processes whose ids path lists that still run word."""
    try:
        with open(path) as f:
            pids = [int(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []
    return [pid for pid in pids if alive(pid, word)]


def children(pid):
    """The ids of pid's children, from /proc, or none where it has none."""
    found = []
    for name in os.listdir("/proc") if os.path.isdir("/proc/self") else ():
        try:
            with open("/proc/{}/stat".format(name)) as f:
                if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                    found.append(int(name))
        except (OSError, ValueError, IndexError):
            pass  # not a process, or one that has gone
    return found


def kill_all(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def end(p):
    """Ends p, a job of start(), as a user would: SIGTERM to its process
    group, a bounded wait for p, then SIGKILL to whatever of the process group is
    left."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(p.pid, sig)
        except OSError:
            pass
        if sig == signal.SIGTERM:
            within(GRACE, lambda: p.poll() is not None)
    p.wait()
    groups.discard(p)


def within(seconds, done):
    """Whether done() comes true within seconds, tried every tenth."""
    deadline = time.monotonic() + seconds
    while not done():
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.1)
    return True


def start(argv, env=None, preexec_fn=None, log="log", restore_signals=True):
    """Starts argv in a process group of its own, as a shell's job control
    would, with SIGINT, SIGQUIT and SIGHUP at their defaults and no core
    file, whatever this script's caller ignores; output goes to a log."""
    def job():
        os.setpgid(0, 0)
        for sig in (signal.SIGINT, signal.SIGQUIT, signal.SIGHUP, signal.SIGTERM):
            signal.signal(sig, signal.SIG_DFL)
        import resource
        resource.setrlimit(resource.RLIMIT_CORE, (0, resource.getrlimit(resource.RLIMIT_CORE)[1]))
        if preexec_fn:
            preexec_fn()
    path = os.path.join(work, log)
    with open(path, "wb") as out:
        p = subprocess.Popen(argv, env=env, cwd=work, stdin=subprocess.DEVNULL, stdout=out,
                             stderr=subprocess.STDOUT, preexec_fn=job, restore_signals=restore_signals)
    groups.add(p)
    p.log = path
    return p


def tail(p):
    with open(p.log, errors="replace") as f:
        return f.read()[-3000:]


def finish(p, seconds=GROUP_TIMEOUT):
    """p's status once it has exited, within seconds, else kills its process group
    and fails."""
    if not within(seconds, lambda: p.poll() is not None):
        end(p)
        raise AssertionError("{} still running after {} s".format(p.args, seconds))
    groups.discard(p)
    return p.returncode


def ends_passing(case, p):
    """Fails case unless p, a run of the tests, ends passing tests that
    ran."""
    status = finish(p)
    case.assertEqual(status, 0, tail(p))
    case.assertNotIn("Ran 0 tests", tail(p))


def tests(group, halving_tally=None, argv=None, env=(), **kw):
    """Starts the cases of one ctest test, or argv in their place, on the program
    or on halving_tally, with env added to the environment."""
    env = dict(os.environ, HALVING_TALLY=halving_tally or program(), **dict(env))
    return start(argv or [sys.executable, TESTS, group], env=env, **kw)


def group_passes(case, group, **kw):
    """Fails case unless the cases of one ctest test pass."""
    ends_passing(case, tests(group, **kw))


def late():
    """The program, started a second late, so that a run is under way
    whenever the tests are looked at."""
    return script("late", '#!/bin/sh\nsleep 1\nexec {} "$@"\n'.format(shlex.quote(program())))


class Stop(unittest.TestCase):
    """ctest, stopped by a signal, to itself alone or to its process group,
    leaves no program under test running 3 s after the signal, and ends
    with the signal's status."""

    @classmethod
    def setUpClass(cls):
        cls.build = os.path.join(work, "build")
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("CMAKE_GENERATOR", "CMAKE_BUILD_TYPE", "CMAKE_CONFIGURATION_TYPES",
                                    "CMAKE_DEFAULT_BUILD_TYPE", "CMAKE_TOOLCHAIN_FILE"))}
        r = subprocess.run(["cmake", "-S", ROOT, "-B", cls.build, "-G", "Unix Makefiles",
                            "-DCMAKE_BUILD_TYPE=Release", "-DHALVING_TALLY_STATIC=OFF"],
                           env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, universal_newlines=True, timeout=GROUP_TIMEOUT)
        if r.returncode != 0:
            raise AssertionError("the build for ctest failed to configure:\n" + r.stdout)
        # In place of the program, one that never ends, found by its path.
        cls.hang = script(os.path.join("build", "halving-tally"), "#!/bin/sh\nwhile :; do sleep 1; done\n")

    def stop(self, sig, whom):
        p = start(["ctest", "--test-dir", self.build, "-j4"], log="ctest.log")
        try:
            # Each of the four tests that ctest runs at once has a program
            # running.
            self.assertTrue(within(10, lambda: len(marked(self.hang)) >= 4),
                            "fewer than four programs under test started")
            sent = time.monotonic()
            (os.kill if whom == "alone" else os.killpg)(p.pid, sig)
            status = finish(p, 10)
            time.sleep(max(0, sent + 3 - time.monotonic()))
            left = marked(self.hang)
            kill_all(left)
            self.assertEqual(left, [], "programs left running 3 s after {}".format(sig.name))
            self.assertIn(status, (-sig, 128 + sig), "ctest's status after {}".format(sig.name))
        finally:
            end(p)
            kill_all(marked(self.hang))

    def test_a_program_that_never_ends_fails_within_a_minute(self):
        # ctest run serially, as the README runs it: each ctest test meets
        # one timeout.
        p = start(["ctest", "--test-dir", self.build], log="serial.log")
        try:
            self.assertNotEqual(finish(p, 58), 0, tail(p))
        finally:
            end(p)
            kill_all(marked(self.hang))

    def test_stop_signals(self):
        for sig, whom in ((signal.SIGTERM, "alone"), (signal.SIGTERM, "group"),
                          (signal.SIGHUP, "alone"), (signal.SIGHUP, "group"),
                          (signal.SIGINT, "group"), (signal.SIGQUIT, "group")):
            with self.subTest(signal=sig.name, to=whom):
                self.stop(sig, whom)


class Paused(unittest.TestCase):
    """Tests stopped (^Z) for longer than a run's timeout fail no good
    program, whether a run is starting or waits for the rest of its input."""

    def test_stopped_while_a_run_starts(self):
        p = tests("Writes", halving_tally=late())
        time.sleep(0.5)
        os.killpg(p.pid, signal.SIGSTOP)
        time.sleep(11)
        os.killpg(p.pid, signal.SIGCONT)
        ends_passing(self, p)

    def test_stopped_and_continued_again_and_again(self):
        # As kill -STOP and kill -CONT to the tests' process group, at
        # moments that fall anywhere in a run's start, among many runs.
        rng = random.Random(20261221)
        p = tests("Model")
        deadline = time.monotonic() + GROUP_TIMEOUT
        try:
            while p.poll() is None and time.monotonic() < deadline:
                os.killpg(p.pid, signal.SIGSTOP)
                time.sleep(rng.uniform(0, 0.003))
                os.killpg(p.pid, signal.SIGCONT)
                time.sleep(rng.uniform(0, 0.01))
            self.assertIsNotNone(p.poll(), "the tests still run {} s after the first SIGSTOP; "
                                 "their children: {}".format(GROUP_TIMEOUT, children(p.pid)))
        finally:
            left = children(p.pid)
            end(p)
            kill_all(left)
        ends_passing(self, p)

    def continued(self, p, flag):
        """Once a run has stopped the tests p and made flag, continues
        them 11 s later, and fails unless they pass."""
        if not within(20, lambda: os.path.exists(flag)):
            end(p)
            self.fail("no run stopped the tests")
        time.sleep(11)
        os.killpg(p.pid, signal.SIGCONT)
        ends_passing(self, p)

    def test_stopped_while_a_run_waits_for_input(self):
        # Once, on input that fills a pipe, the run stops the tests before
        # the program starts.
        flag = os.path.join(work, "stopped")
        # Python cannot start on some inputs (a directory), so it gets the
        # run's input as descriptor 3 and gives it back to the program.
        helper = script("stopper.py", """import fcntl, os, signal, stat, struct, sys, termios
if stat.S_ISFIFO(os.fstat(3).st_mode) and not os.path.exists({flag!r}):
    held = struct.unpack("i", fcntl.ioctl(3, termios.FIONREAD, b"0000"))[0]
    if held >= 65536:
        open({flag!r}, "w").close()
        os.kill(os.getppid(), signal.SIGSTOP)
# Python ignores these, and the program must not inherit that.
signal.signal(signal.SIGPIPE, signal.SIG_DFL)
signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
os.dup2(3, 0)
os.close(3)
os.execv({program!r}, sys.argv[1:])
""".format(flag=flag, program=program()))
        stopper = script("stopper", '#!/bin/sh\nexec {} {} "$0" "$@" 3<&0 </dev/null\n'.format(
            shlex.quote(sys.executable), shlex.quote(helper)))
        self.continued(tests("Lines", halving_tally=stopper), flag)

    def test_stopped_while_strace_is_probed(self):
        # The first strace, the probe for one that can trace, stops the
        # tests and takes a second.
        flag = os.path.join(work, "strace-stopped")
        found = shutil.which("strace")
        if not found:
            self.skipTest("strace is not installed")
        os.makedirs(os.path.join(work, "bin"), exist_ok=True)
        script(os.path.join("bin", "strace"), '#!/bin/sh\nif [ ! -e {0} ]; then : >{0}; kill -STOP $PPID; sleep 1; fi\n'
               'exec {1} "$@"\n'.format(shlex.quote(flag), shlex.quote(found)))
        path = os.pathsep.join([os.path.join(work, "bin"), os.environ.get("PATH", "")])
        self.continued(tests("Close", env={"PATH": path}), flag)


class Runs(unittest.TestCase):
    def test_a_runs_child_is_killed(self):
        # Also where the caller ignores SIGCHLD, which would have the
        # kernel reap each run at once.
        children = os.path.join(work, "children")
        wrapper = script("wrapper", '#!/bin/sh\nsleep 1000 </dev/null >/dev/null 2>&1 &\n'
                         'echo $! >>{}\nexec {} "$@"\n'.format(shlex.quote(children), shlex.quote(program())))
        for sigchld in (signal.SIG_DFL, signal.SIG_IGN):
            with self.subTest(sigchld=sigchld.name):
                try:
                    group_passes(self, "Writes", halving_tally=wrapper,
                           preexec_fn=lambda: signal.signal(signal.SIGCHLD, sigchld))
                    self.assertEqual(recorded(children, "sleep 1000"), [], "a run's child outlived it")
                finally:
                    kill_all(recorded(children, "sleep 1000"))

    def test_detached_tests_outlive_their_shell(self):
        # As with nohup from a shell that exits while they run, on runs
        # that start late: only under ctest do the tests stop when their
        # parent goes.
        log, pidfile = os.path.join(work, "detached.log"), os.path.join(work, "detached.pid")
        env = {k: v for k, v in os.environ.items() if k != "HALVING_TALLY_STOP_WITH_PARENT"}
        shell = start(["bash", "-c", '{} {} Writes >{} 2>&1 & echo $! >{}; sleep 1'.format(
            *map(shlex.quote, (sys.executable, TESTS, log, pidfile)))], env=dict(env, HALVING_TALLY=late()))
        self.assertEqual(finish(shell), 0)
        with open(pidfile) as f:
            pid = int(f.read())
        if not within(60, lambda: not alive(pid, TESTS)):
            os.kill(pid, signal.SIGTERM)
            within(GRACE, lambda: not alive(pid, TESTS))
            kill_all([pid])
            self.fail("the detached tests still run after 60 s")
        with open(log) as f:
            said = f.read()
        self.assertEqual(said.strip().splitlines()[-1:], ["OK"], said[-3000:])

    def test_callers_blocked_and_ignored_signals(self):
        sigs = (signal.SIGPIPE, signal.SIGXFSZ)

        def blocked_and_ignored():
            for sig in sigs:
                signal.signal(sig, signal.SIG_IGN)
            signal.pthread_sigmask(signal.SIG_BLOCK, sigs)
        group_passes(self, "Failures", preexec_fn=blocked_and_ignored, restore_signals=False)


def model_on_many_cpus():
    """Runs the Model cases as on a host that reports 256 CPUs."""
    os.cpu_count = lambda: 256
    os.sched_getaffinity = lambda pid: set(range(256))
    sys.argv = [TESTS, "Model"]
    runpy.run_path(TESTS, run_name="__main__")


class Limits(unittest.TestCase):
    """As many runs at once as the limits allow, and never fewer than one;
    a lack of descriptors is an error, not a skip; and the tests start
    however Python is started."""

    def test_no_descriptors_is_an_error(self):
        import resource
        limits = resource.getrlimit(resource.RLIMIT_NOFILE)
        held = []
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (16, limits[1]))
            with self.assertRaises(OSError):
                while True:
                    held.append(os.open(os.devnull, os.O_RDONLY))
            try:
                harness.packet_pipe()
                self.fail("a packet-mode pipe with no descriptors left")
            except unittest.SkipTest as e:
                self.fail("a lack of descriptors taken for a skip: {}".format(e))
            except OSError as e:
                self.assertEqual(e.errno, errno.EMFILE)
        finally:
            for fd in held:
                os.close(fd)
            resource.setrlimit(resource.RLIMIT_NOFILE, limits)

    def test_isolated_python(self):
        # -I, as PYTHONSAFEPATH does, leaves the script's folder off the path.
        ends_passing(self, tests("Writes", argv=[sys.executable, "-I", TESTS, "Writes"]))

    def test_model_within_limits(self):
        import resource

        def files(n):
            return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (n, n))
        for name, argv, limit in (
                ("64 open files", None, 64),
                ("room for one run", None, 20),
                ("256 CPUs, 512 open files",
                 [sys.executable, "-B", "-c", "import sys; sys.path.insert(0, {!r}); "
                  "import test_harness; test_harness.model_on_many_cpus()".format(HERE)], 512)):
            with self.subTest(name):
                ends_passing(self, tests("Model", argv=argv, preexec_fn=files(limit)))


def stop(sig, frame):
    raise KeyboardInterrupt("stopped by signal {}".format(sig))


def main():
    global work
    for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGQUIT):
        if signal.getsignal(sig) != signal.SIG_IGN:
            signal.signal(sig, stop)
    signal.signal(signal.SIGCHLD, signal.SIG_DFL)
    if not os.access(program(), os.X_OK):
        sys.exit("test_harness: no program at {}: build it, or name it in HALVING_TALLY".format(program()))
    work = tempfile.mkdtemp(prefix="halving-tally-harness-")
    try:
        ok = unittest.main(verbosity=2, exit=False).result.wasSuccessful()
    finally:
        for p in list(groups):
            end(p)
        kill_all(marked(work))
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
