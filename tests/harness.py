# SPDX-License-Identifier: MIT
"""Runs a program under test as a process, and keeps these promises
however the tests are run or stopped:

- Timeouts. A run that is still going 5 seconds after it was given the
  last of its input has timed out, and every later run in the same process
  then fails at once, so a program that never ends costs one timeout, not
  one per run. A run that has ended is never taken for a timeout, however
  long the tests themselves were stopped (^Z or SIGSTOP), and no other
  wait here counts the time they were stopped either; ctest's own TIMEOUT
  for a ctest test does count it. A run whose input is held open after the
  last of it has the same timeout. A run that writes more than 4096 bytes
  to its standard output or error is stopped there: on a pipe by the
  tests, and, for standard output on a regular file, by a file size limit
  of its size then plus 4096 bytes, which ends the run by SIGXFSZ.
- Bounded failures. A failed comparison of TestCase.assertEqual shows a
  bounded excerpt around each difference, however large the values.
- Nothing left behind. Each run has a session of its own, and its whole
  process group is killed once it has ended, whatever ends it, so nothing it
  started in that process group outlives it; a process that makes a session
  or process group of its own (setsid, a shell's job control) leaves the
  group and is out of reach. The process group is killed while its leader
  is still a zombie, so its id cannot yet be reused; where Python has no
  os.waitid (macOS), it is killed just after the leader is reaped, when the
  id is safe from reuse only while something in the process group still
  runs.
- SIGSTOP and SIGCONT. The tests may be stopped and continued, as a
  process group, at any moment and again and again. A run being started
  then can be stopped after it has made its session and before it runs
  the program, where the process group's SIGCONT cannot reach it; while
  runs are being started, the tests look for such a run a few times a
  second and continue it. Runs are started by fork, not vfork, so that the
  tests can look while one starts. Where Python has no os.waitid (macOS),
  or starts runs by vfork with no way to turn it off, such a run stays
  stopped until it is continued from outside.
- Signals at their defaults. Each run starts with no signal blocked, and
  with SIGPIPE, SIGXFSZ and SIGCHLD at their defaults, whatever the
  caller had; the tests, too, take SIGCHLD at its default.
- Stopping. Once setup() installs handlers for the stop signals, SIGTERM,
  SIGHUP, SIGINT or SIGQUIT, at any moment, kills every run under way, and
  the tests end with the first such signal's own status, with no traceback
  and no core file; a signal the caller ignores (nohup) stays ignored. Under
  ctest, which sets HALVING_TALLY_STOP_WITH_PARENT, the tests also stop so
  when ctest has gone, killed alone; run directly, they never stop because
  their parent went. SIGKILL cannot be caught: it leaves the runs under way
  to end by themselves, which a good program does at once, since, when the
  tests' ends of the pipes close, its input reaches end of file and its
  output is a closed pipe (EPIPE); a program that hangs without reading or
  writing stays until it is killed.
- Before setup(). A signal that comes while the interpreter starts, before
  setup() has installed its handlers (the first 10 to 60 ms), finds Python's
  own dispositions: SIGTERM, SIGHUP and SIGQUIT kill the tests at once
  (SIGQUIT with a core file where the limit allows one); SIGINT ends them
  with a traceback and status 1, or, in the interpreter's own start-up, is
  lost, and the tests go on. No run has started then, so none is left
  behind.
- Limits. The runs made at once are as many as the descriptor limit leaves
  room for and threads can be started for, at most one per CPU, and at
  least one. Running out of descriptors is an error, never a skip.
- Skips. A case that cannot run here says why. A script's tests of which
  one was skipped, or none ran, and none failed, exit 77, which ctest lists
  under "The following tests did not run". ctest still counts such a test
  among those that did not fail ("100% tests passed"), and exits 0 where
  every test was skipped: its list is what says so.

Importing this module installs no signal handler, reads no environment
and leaves subprocess as it is; setup() and main() do the rest.
"""

import contextlib
import errno
import os
import selectors
import shutil
import signal
import stat
import subprocess
import sys
import threading
import time
import unittest

# The exit status of a ctest test in which nothing could run, as ctest's
# SKIP_RETURN_CODE names it.
SKIPPED = 77

# No run takes more than a few milliseconds, or a few hundred under a
# sanitizer or an emulator; one that is still going after this long never
# ends. Nine ctest tests that each meet one timeout end within a minute.
TIMEOUT = 5

# A good run writes at most a few hundred bytes; one that writes more than
# this is stopped there, so that a runaway cannot fill the tests' memory or
# disk.
CAP = 4096

# The most of a value that a failed comparison shows, around a difference.
EXCERPT = 120

# The most descriptors one run holds at once: three pipes and Popen's own
# for a failed exec, both ends of each while the process starts.
DESCRIPTORS_PER_RUN = 8

STOPPED_BY = [getattr(signal, name) for name in ("SIGTERM", "SIGHUP", "SIGINT", "SIGQUIT")
              if hasattr(signal, name)]

# Each run has a session of its own, out of reach of a signal to the tests'
# process group, so the tests kill the runs themselves: the handler records
# the signal, then kills the process groups in live; a run adds its group,
# then looks for the signal, so each run is killed by one or the other.
live = set()
stopping = []
timeouts = []

# How many runs are being started, under starts, which the thread that
# continues a stopped start waits on.
starts = threading.Condition()
starting = [0]


class Interrupted(KeyboardInterrupt):
    """Ends the tests at a signal: unittest lets it through, as it does ^C."""


def stop_runs(sig, frame):
    if not stopping:
        stopping.append(sig)
    for group in list(live):
        with contextlib.suppress(OSError):
            os.killpg(group, signal.SIGKILL)


def setup():
    """Installs handlers for the stop signals, unblocks every signal, puts
    SIGCHLD back to its default and, under ctest, watches for ctest to go:
    the first thing a script of tests does."""
    for sig in STOPPED_BY:
        if signal.getsignal(sig) != signal.SIG_IGN:
            signal.signal(sig, stop_runs)
    if hasattr(signal, "pthread_sigmask"):
        # Threads and programs started after this inherit the empty mask.
        signal.pthread_sigmask(signal.SIG_SETMASK, [])
    if hasattr(signal, "SIGCHLD"):
        # Ignored, it would make the kernel reap every run at once, and no
        # run's status could be had.
        signal.signal(signal.SIGCHLD, signal.SIG_DFL)
    if os.name != "posix":
        sys.exit("halving-tally: the tests need a POSIX host (signals, resource limits, "
                 "pipes that select can wait on); this one is {}".format(sys.platform))
    if os.environ.get("HALVING_TALLY_STOP_WITH_PARENT"):
        threading.Thread(target=watch_parent, args=(os.getppid(),), daemon=True).start()
    # vfork, and posix_spawn, which uses it, hold the starting thread until
    # the program runs, and a stopped start with it.
    for name in ("_USE_VFORK", "_USE_POSIX_SPAWN"):
        if hasattr(subprocess, name):
            setattr(subprocess, name, False)
    if HAS_WAITID_NOWAIT:
        threading.Thread(target=watch_starts, daemon=True).start()


def watch_starts():
    """While runs are being started, continues, a few times a second, any
    that a SIGSTOP to the tests' process group stopped after it made its
    session, where the process group's SIGCONT cannot reach it."""
    while True:
        with starts:
            while not starting[0]:
                starts.wait()
        for _ in range(64):
            try:
                found = os.waitid(os.P_ALL, 0, os.WSTOPPED | os.WNOHANG | os.WNOWAIT)
            except ChildProcessError:
                found = None
            if found is None or found.si_pid == 0:
                break
            with contextlib.suppress(OSError):
                os.kill(found.si_pid, signal.SIGCONT)
        time.sleep(0.2)


def stopped():
    """Ends the tests if a stop signal has come: the one place that looks
    for one."""
    if stopping:
        raise Interrupted()


def watch_parent(parent):
    """Stops the tests when ctest has gone (killed alone, say), rather than
    leave them to their own timeouts."""
    while os.getppid() == parent:
        time.sleep(0.2)
    os.kill(os.getpid(), signal.SIGTERM)


def end(status):
    """Exits with status, or with the first stop signal's own status if one
    has come, even in the last moments."""
    import resource
    # A core file is no part of being stopped by SIGQUIT.
    resource.setrlimit(resource.RLIMIT_CORE, (0, resource.getrlimit(resource.RLIMIT_CORE)[1]))
    for sig in STOPPED_BY:
        if signal.getsignal(sig) == stop_runs:
            signal.signal(sig, signal.SIG_DFL)
    if stopping:
        os.kill(os.getpid(), stopping[0])
        status = 128 + stopping[0]
    sys.exit(status)


def timed_out(description):
    what = "the program was still running {} s after its input {}".format(TIMEOUT, description)
    timeouts.append(what)
    return AssertionError(what)


def run(argv, data, packets=None, held=False, description=None, **kw):
    """Runs argv with data on standard input and gives its
    CompletedProcess. Standard input is a pipe that closes after data, or
    where held is true stays open until the run has ended; description
    says what the input is where data is None. Standard output and error
    are pipes read here unless kw gives them; the one that packets names
    is a packet-mode pipe, given as the list of the writes the program
    made to it. Popen puts SIGPIPE and SIGXFSZ back to their defaults in the child,
    and setup() leaves it nothing blocked and SIGCHLD at its default."""
    stopped()
    if timeouts:
        raise AssertionError("not run, as an earlier run timed out: {}".format(timeouts[0]))
    if data is not None:
        kw["stdin"] = subprocess.PIPE
        description = "{!r}{}".format(data[:40], ", held open" if held else "")
    description = description or "(none described)"
    kw.setdefault("stdin", subprocess.DEVNULL)
    limit = capped(kw)
    ours = {}
    with contextlib.ExitStack() as stack:
        ends = []
        try:
            for name in ("stdout", "stderr"):
                if name not in kw:
                    rd, wr = packet_pipe() if name == packets else os.pipe()
                    stack.callback(os.close, rd)
                    ends.append(wr)
                    ours[rd], kw[name] = name, wr
            # A session of its own takes a wrapper (strace, an emulator)
            # down with the program.
            with starts:
                starting[0] += 1
                starts.notify()
            try:
                p = subprocess.Popen(argv, start_new_session=True, **kw)
            finally:
                with starts:
                    starting[0] -= 1
            stack.enter_context(reaped(p))
        finally:
            for wr in ends:
                os.close(wr)
        stopped()
        chunks = collect(p, data, held, description, ours)
    stopped()
    if limit is not None and p.returncode == -signal.SIGXFSZ and os.fstat(limit[0]).st_size >= limit[1]:
        raise AssertionError("the program wrote more than {} bytes to its output file on input {}, "
                             "and the file size limit ended it by SIGXFSZ".format(CAP, description))
    out = {name: c if name == packets else b"".join(c) for name, c in chunks.items()}
    return subprocess.CompletedProcess(p.args, p.returncode, out.get("stdout"), out.get("stderr"))


def capped(kw):
    """Where kw sends standard output to a regular file, limits the run's
    file size to the file's size now plus CAP, under any limit that kw's
    own preexec_fn sets, and gives (descriptor, limit); else None. Only
    such runs get a preexec_fn from here, and none of them starts in a
    thread of each()."""
    out = kw.get("stdout")
    fd = out if isinstance(out, int) else getattr(out, "fileno", lambda: -1)()
    st = os.fstat(fd) if fd >= 0 else None
    if st is None or not stat.S_ISREG(st.st_mode):
        return None
    import resource
    limit = st.st_size + CAP
    own = kw.get("preexec_fn")

    def preexec():
        soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
        if soft == resource.RLIM_INFINITY or soft > limit:
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, hard))
        if own:
            own()
    kw["preexec_fn"] = preexec
    return fd, limit


def packet_pipe():
    """A pipe that returns one write per read, or SkipTest where the system
    has none; any other failure, such as a lack of descriptors, is raised."""
    try:
        return os.pipe2(os.O_DIRECT)
    except (AttributeError, OSError) as e:
        if isinstance(e, OSError) and e.errno != errno.EINVAL:
            raise
        raise unittest.SkipTest("this system has no packet-mode pipe ({})".format(e))


HAS_WAITID_NOWAIT = hasattr(os, "waitid") and hasattr(os, "WNOWAIT")


def exited(p, block=False):
    """Whether p has exited; where HAS_WAITID_NOWAIT, it is left a zombie."""
    if p.returncode is not None:
        return True
    if not HAS_WAITID_NOWAIT:
        if block:
            p.wait()
        return p.poll() is not None
    flags = os.WEXITED | os.WNOWAIT | (0 if block else os.WNOHANG)
    return os.waitid(os.P_PID, p.pid, flags) is not None


@contextlib.contextmanager
def reaped(p):
    """Leaves no process of the run behind, whatever ends it: its process
    group is killed at once if the run has not ended, and in any case once
    the leader has exited and before it is reaped. Killing a process group
    whose leader still runs would turn a good run's status into -9."""
    live.add(p.pid)
    try:
        yield
    finally:
        if not exited(p):
            with contextlib.suppress(OSError):
                os.killpg(p.pid, signal.SIGKILL)
        exited(p, block=True)
        with contextlib.suppress(OSError):
            os.killpg(p.pid, signal.SIGKILL)
        live.discard(p.pid)
        p.wait()
        if p.stdin:
            with contextlib.suppress(OSError):
                p.stdin.close()


def collect(p, data, held, description, ours):
    """Feeds data to p, closing its input after it unless held, and reads
    the pipes in ours (read end: stream) to end of file and until p exits,
    within TIMEOUT seconds of its last input and CAP bytes in all; gives
    each stream's reads. The program cannot be late before it has its
    input; once it has, the pipes and the exit are looked at once more at
    the deadline, since the tests may have been stopped past it while the
    run ended."""
    chunks = {name: [] for name in ours.values()}
    size = 0
    deadline = time.monotonic() + TIMEOUT
    with selectors.DefaultSelector() as sel:
        for fd in ours:
            sel.register(fd, selectors.EVENT_READ)
        if p.stdin:
            todo = memoryview(data)
            os.set_blocking(p.stdin.fileno(), False)
            sel.register(p.stdin, selectors.EVENT_WRITE)
        while sel.get_map():
            left = deadline - time.monotonic()
            ready = sel.select(max(left, 0))
            if not ready:
                if left <= 0:
                    raise timed_out(description)
                continue
            for key, _ in ready:
                if key.fileobj is p.stdin:
                    try:
                        todo = todo[os.write(key.fd, todo):]
                        deadline = time.monotonic() + TIMEOUT
                    except BrokenPipeError:
                        todo = todo[:0]
                    if not todo:
                        sel.unregister(p.stdin)
                        if not held:
                            p.stdin.close()
                    continue
                chunk = os.read(key.fd, 65536)
                if not chunk:
                    sel.unregister(key.fd)
                    continue
                size += len(chunk)
                if size > CAP:
                    raise AssertionError("the program wrote more than {} bytes on input {}".format(
                        CAP, description))
                chunks[ours[key.fd]].append(chunk)
    delay = 0.0005
    while True:
        late = time.monotonic() >= deadline
        if exited(p):
            return chunks
        if late:
            raise timed_out(description)
        time.sleep(delay)
        delay = min(2 * delay, 0.05)


def runs_at_once():
    """How many runs this process can afford at once, before threads."""
    import resource
    soft = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    fds = "/proc/self/fd" if os.path.isdir("/proc/self/fd") else "/dev/fd"
    try:
        in_use = len(os.listdir(fds))
    except OSError:
        in_use = 3
    room = sys.maxsize if soft == resource.RLIM_INFINITY else soft - in_use
    cpus = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    return max(1, min(cpus or 1, room // DESCRIPTORS_PER_RUN))


def each(check, items, most=None):
    """Calls check on every item, as many at once as runs_at_once(), most
    if given, and the threads that can be started allow, and at least one
    at a time in this thread. The first failure, in the order of items, is
    raised once the calls under way have ended; no call starts after a
    failure."""
    items = list(items)
    lock = threading.Lock()
    left = iter(range(len(items)))
    failures = []

    def work():
        while True:
            with lock:
                i = None if failures or stopping else next(left, None)
            if i is None:
                return
            try:
                check(items[i])
            except BaseException as e:
                with lock:
                    failures.append((i, e))

    threads = []
    for _ in range(min(runs_at_once(), most or sys.maxsize) - 1):
        t = threading.Thread(target=work, daemon=True)
        try:
            t.start()
        except RuntimeError:
            break
        threads.append(t)
    work()
    for t in threads:
        t.join()
    stopped()
    if failures:
        raise min(failures, key=lambda f: f[0])[1]


# The answer of strace(), once it has one: the strace found, or the
# reason there is none.
straces = {}


def strace():
    """An strace that can trace here, or SkipTest saying why there is none.
    Its probe, made once, is a run like any other, with the same timeout."""
    if not straces:
        found = shutil.which("strace")
        if not found:
            straces["why"] = "strace, which makes calls fail and records them, is not installed"
        else:
            r = run([found, "-qq", "-o", os.devnull, "true"], None, description="(none: strace's own probe)")
            if r.returncode == 0:
                straces["found"] = found
            else:
                straces["why"] = "strace cannot trace here: {}".format(r.stderr.decode(errors="replace").strip())
    if "why" in straces:
        raise unittest.SkipTest(straces["why"])
    return straces["found"]


def excerpt(value, at):
    """value's repr, or for bytes or text the part of it around index at."""
    if isinstance(value, (bytes, str)) and len(value) > EXCERPT:
        start = max(0, at - EXCERPT // 4)
        return "{!r} at {} of {}".format(value[start:start + EXCERPT], start, len(value))
    text = repr(value)
    return text if len(text) <= 3 * EXCERPT else text[:3 * EXCERPT] + "..."


def differences(got, want, where="value"):
    """Each difference between got and want, item by item in sequences of
    one length, with a bounded excerpt of each side."""
    if isinstance(got, (tuple, list)) and isinstance(want, (tuple, list)) and len(got) == len(want):
        for i, (g, w) in enumerate(zip(got, want)):
            if g != w:
                yield from differences(g, w, "{}[{}]".format(where, i))
        return
    at = 0
    if isinstance(got, (bytes, str)) and type(got) is type(want):
        at = next((i for i, (g, w) in enumerate(zip(got, want)) if g != w), min(len(got), len(want)))
    yield "{}: got {}, want {}".format(where, excerpt(got, at), excerpt(want, at))


class TestCase(unittest.TestCase):
    """A TestCase whose assertEqual shows a bounded excerpt of each
    difference, so that a runaway output of megabytes fails at once."""

    def assertEqual(self, first, second, msg=None):
        if first != second:
            lines = list(differences(first, second))
            raise self.failureException("\n".join(lines + ([msg] if msg else [])))

    def assertRan(self, r, stdout, stderr=b"", status=0, msg=None):
        """That run r wrote stdout and stderr, and ended with status."""
        self.assertEqual((r.stdout, r.stderr, r.returncode), (stdout, stderr, status), msg)

    def assertSeen(self, seen, msg=None):
        """That each (what, got, want) of seen got what it should."""
        self.assertEqual([(what, got) for what, got, _ in seen], [(what, want) for what, _, want in seen], msg)


class Result(unittest.TextTestResult):
    """Counts the tests that passed, so that a script's tests of which none
    ran are told from tests that passed."""
    passed = 0

    def addSuccess(self, test):
        super().addSuccess(test)
        self.passed += 1


class Runner(unittest.TextTestRunner):
    resultclass = Result


def main():
    """Runs the tests of the calling script as unittest.main() does, and
    exits 0 if they passed, 1 if one failed, SKIPPED if one was skipped or
    none ran, or as the first stop signal."""
    status = 0
    try:
        result = unittest.main(module="__main__", testRunner=Runner, verbosity=2, exit=False).result
        if not result.wasSuccessful():
            status = 1
        elif result.skipped or result.passed == 0:
            status = SKIPPED
    except Interrupted:
        pass
    end(status)
