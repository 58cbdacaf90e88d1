#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Puts one fault at a time into a copy of main.cpp, builds it against each
C++ standard library and checks that the tests fail on it.

    python3 tests/mutants.py

Needs g++ (or $CXX, a command quoted as for the shell) with libstdc++ and
clang++ with libc++, each able to link statically and dynamically, and
strace that can trace, without which a failed close goes untested; it
looks for all of them before it builds anything.
"""

import os
import re
import shlex
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
# A test run leaves nothing in the source tree.
sys.dont_write_bytecode = True
# Only its check for strace: the signals keep their defaults here, so that
# SIGTERM or ^C stops this script at once.
import harness

SOURCE = os.path.join(HERE, "..", "main.cpp")
SUITE = os.path.join(HERE, "test_halving_tally.py")

BUILDS = {
    "libstdc++": shlex.split(os.environ.get("CXX", "g++")),
    "libc++": ["clang++", "-stdlib=libc++"],
}

READ_CHECK = "if (std::cin.bad() || std::ferror(stdin))\n\t\treturn fail(\"read\", errno == ERANGE ? 0 : errno);\n"
WRITE_CHECK = "if (!put(s))\n\t\treturn fail(\"write\", errno);"
PASS_CHECK = "if (!put(n))\n\t\t\treturn fail(\"write\", errno);"

# The count read, then the rest of the input up to its end.
TO_END = ("std::cin >> n;\n\tfor (char c; std::cin.get(c);) {\n\t}\n"
          "\tstd::cin.clear(std::cin.rdstate() & std::ios::badbit);\n")
# The input's streams in the user's locale.
LOCALE = ("std::ios_base::sync_with_stdio(false);\n\tstd::cin.imbue(std::locale(\"\"));\n"
          "\tstd::cout.imbue(std::locale(\"\"));\n")

# A main that takes its arguments, and the count from a lone one.
ARGUMENTS = "int\nmain(int argc, char **argv)\n{\n"
LONE = "\tstd::cin >> n;\n\tif (argc == 2)\n\t\tn = std::atoi(argv[1]);\n"
VERSION = (ARGUMENTS + "\tif (argc > 1 && std::strcmp(argv[1], \"--version\") == 0) {\n"
           "\t\tstd::cout << \"halving-tally 1.0.0\\n\";\n\t\treturn 0;\n\t}\n")
# A main that names itself in its messages by how it was invoked.
SELF = ("static const char *self;\nint\nmain(int, char **argv)\n{\n"
        "\tself = std::strrchr(argv[0], '/') ? std::strrchr(argv[0], '/') + 1 : argv[0];\n")
# The total written by one write(2), whatever part of it is written.
RAW_TOTAL = ("{\n\t\tstd::string l = std::to_string(s) + '\\n';\n"
             "\t\tif (write(1, l.data(), l.size()) < 0)\n\t\t\treturn fail(\"write\", errno);\n\t}")
MAIN = "int\nmain()\n{\n"

# fault, text in main.cpp, text put in its place (or a tuple of each, for
# several places), the one library it concerns (None: both), and "dynamic"
# where only a dynamic program can show it.
FAULTS = [
    ("no flush after a pass line", "if (!put(n))", "if (!(std::cout << n << '\\n'))", None),
    ("no flush after the total", "if (!put(s))", "if (!(std::cout << s << '\\n'))", None),
    ("message in several writes", "std::cerr << msg + '\\n';", "std::cerr << msg << '\\n';", None),
    ("read unchecked", READ_CHECK, "", None),
    ("badbit unchecked", "std::cin.bad() || ", "", "libstdc++"),
    ("stdin's error unchecked", " || std::ferror(stdin)", "", "libc++"),
    ("error after digits unchecked", " || std::ferror(stdin)",
     " || (std::cin.fail() && std::ferror(stdin))", "libc++"),
    ("conversion's reason kept", "errno == ERANGE ? 0 : errno", "errno", "libc++"),
    ("writes unchecked", (PASS_CHECK, WRITE_CHECK), ("put(n);", "put(s);"), None),
    ("stdout's error unchecked", " && !std::ferror(stdout)", " && true", "libc++"),
    ("close unchecked", "close(STDOUT_FILENO) != 0", "close(STDOUT_FILENO) < -1", None),
    ("input left where the stream stopped", "-static_cast<off_t>(ahead)", "static_cast<off_t>(0)",
     "libstdc++"),
    ("input left where stdin stopped", "std::fflush(stdin);", "", "libc++"),
    ("stream cleared before the check", "std::cin >> n;\n", "std::cin >> n;\n\tstd::cin.clear();\n",
     "libstdc++"),
    ("status 0 on failure", "return 1;", "return 0;", None),
    ("take rounded down", "t = n - n / 2;", "t = n / 2;", None),
    ("count starts at 1", "int n = 0;", "int n = 1;", None),
    ("loop does not stop at 0", "while (n > 0)", "while (n >= 0)", None),
    ("answer held back until end of input", "std::cin >> n;\n", TO_END, None),
    ("no close when no pass is made", "if (close(STDOUT_FILENO) != 0)", "if (s > 0 && close(STDOUT_FILENO) != 0)",
     None),
    ("0x1c to 0x1f skipped as space", "\tstd::cin >> n;\n",
     "\tfor (int c; (c = std::cin.peek()) >= 0x1c && c <= 0x1f;)\n\t\tstd::cin.get();\n\tstd::cin >> n;\n", None),
    ("numbers in the user's locale", "std::ios_base::sync_with_stdio(false);\n", LOCALE, None, "dynamic"),
    ("a lone argument read as the count", ("#include <cstring>\n", MAIN, "\tstd::cin >> n;\n"),
     ("#include <cstdlib>\n#include <cstring>\n", ARGUMENTS, LONE), None),
    ("--version answered", MAIN, VERSION, None),
    ("named as it was invoked", (MAIN, "\"halving-tally: \" + std::string(what)"),
     (SELF, "std::string(self) + \": \" + std::string(what)"), None),
    ("a prompt on a terminal", "\tstd::cin >> n;\n",
     "\tif (isatty(0) && isatty(2))\n\t\tstd::cerr << \"count: \" << std::flush;\n\tstd::cin >> n;\n", None),
    ("the total labelled on a terminal", "if (!put(s))", "if (isatty(1) && !(std::cout << \"total: \"))\n"
     "\t\treturn 1;\n\tif (!put(s))", None),
    ("no flush on a regular file", "return std::cout << v << '\\n' << std::flush",
     "return (lseek(1, 0, SEEK_CUR) < 0 ? std::cout << v << '\\n' << std::flush : std::cout << v << '\\n')",
     None),
    ("a partial write taken as whole", WRITE_CHECK, RAW_TOTAL, None),
    ("writes go on after one fails", PASS_CHECK, "if (!put(n))\n\t\t\tstd::cout.clear();", None),
    ("typed-ahead input flushed", ("#include <unistd.h>\n", "\tstd::cin >> n;\n"),
     ("#include <termios.h>\n#include <unistd.h>\n", "\tstd::cin >> n;\n\ttcflush(0, TCIFLUSH);\n"), None),
    ("SIGINT ignored", ("#include <cerrno>\n", "\tstd::cin >> n;\n"),
     ("#include <cerrno>\n#include <csignal>\n", "\tstd::signal(SIGINT, SIG_IGN);\n\tstd::cin >> n;\n"), None),
    ("EPIPE quiet after the first line", ("#include <cerrno>\n", PASS_CHECK),
     ("#include <cerrno>\n#include <csignal>\n", PASS_CHECK + "\n\t\tstd::signal(SIGPIPE, SIG_IGN);"), None),
    ("an alarm as a watchdog", "\tstd::cin >> n;\n", "\talarm(30);\n\tstd::cin >> n;\n", None),
    ("a negative count's input left behind", "if (ahead > 0)", "if (ahead > 0 && n >= 0)", "libstdc++"),
    ("a negative count's input left behind", "std::fflush(stdin);", "if (n >= 0)\n\t\tstd::fflush(stdin);", "libc++"),
    ("a default count from the environment", ("#include <cerrno>\n", "\tstd::cin >> n;\n"),
     ("#include <cerrno>\n#include <cstdlib>\n", "\tstd::cin >> n;\n\tif (n == 0 && std::getenv(\"HALVING_TALLY_COUNT\"))"
      "\n\t\tn = std::atoi(std::getenv(\"HALVING_TALLY_COUNT\"));\n"), None),
    ("a default count from a dot-file", ("#include <cerrno>\n", "\tstd::cin >> n;\n"),
     ("#include <cerrno>\n#include <fstream>\n",
      "\tstd::cin >> n;\n\tif (n == 0) {\n\t\tstd::ifstream rc(\".halving-tally\");\n\t\trc >> n;\n\t}\n"), None),
    ("lines indented on a terminal", "return std::cout << v",
     "return std::cout << (isatty(1) ? \"  \" : \"\") << v", None),
    ("a note on a terminal when clamped", "\tstd::cin >> n;\n",
     "\tstd::cin >> n;\n\tif (n == 2147483647 && isatty(2))\n\t\tstd::cerr << \"halving-tally: clamped\\n\";\n", None),
    ("the total alone by another name", (MAIN, "while (n > 0)"),
     ("int\nmain(int, char **argv)\n{\n", "while (n > 0 && !std::strstr(argv[0], \"-total\"))"), None),
    ("input put back only in a regular file", ("#include <unistd.h>\n", "if (ahead > 0)"),
     ("#include <sys/stat.h>\n#include <unistd.h>\n",
      "struct stat st;\n\t\tif (ahead > 0 && fstat(0, &st) == 0 && S_ISREG(st.st_mode))"), "libstdc++"),
]


def build(compiler, source, out, link="static"):
    static = ["-static"] if link == "static" else []
    return subprocess.run(compiler + ["-std=c++17", "-O2"] + static + ["-o", out, source],
                          stderr=subprocess.PIPE, universal_newlines=True)


def suite(program):
    """The first test that fails on the program, or None if all pass."""
    # Contexts and Model run last: they are slow, and the others catch most
    # faults first.
    r = subprocess.run([sys.executable, SUITE, "-f", "Failures", "Full", "Close", "Lines", "Writes", "Locale",
                        "System", "Contexts", "Model"],
                       env=dict(os.environ, HALVING_TALLY=program),
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       universal_newlines=True)
    # A static program cannot load a locale, so that case is skipped there.
    if r.returncode in (0, harness.SKIPPED):
        return None
    caught = re.search(r"^(?:FAIL|ERROR): (\S+ \(\S+?\)(?: \(.*\)| \[.*\])?)", r.stdout, re.M)
    return caught.group(1) if caught else r.stdout.strip().splitlines()[-1]


def build_or_none(compiler, source, out, link):
    """Builds, or gives why it cannot."""
    try:
        made = build(compiler, source, out, link)
    except OSError as e:
        return "{}: {}".format(compiler[0], e.strerror)
    if made.returncode != 0:
        errors = [line for line in made.stderr.splitlines() if "error" in line]
        return (errors or made.stderr.splitlines() or ["failed"])[0]
    return None


def missing_tools(work):
    """What this machine lacks to run every fault, before any is built."""
    missing = []
    try:
        harness.strace()
    except unittest.SkipTest as e:
        missing.append(str(e))
    for library, compiler in BUILDS.items():
        # Static last: that build of main.cpp itself is tested first.
        for link in ("dynamic", "static"):
            why = build_or_none(compiler, SOURCE, os.path.join(work, library), link)
            if why:
                missing.append("a {} build against {}: {}".format(link, library, why))
    return missing


def main():
    with open(SOURCE) as f:
        original = f.read()
    survived = 0
    with tempfile.TemporaryDirectory() as work:
        missing = missing_tools(work)
        if missing:
            sys.exit("mutants: this machine lacks\n  " + "\n  ".join(missing))
        for library, compiler in BUILDS.items():
            program = os.path.join(work, library)
            failed = suite(program)
            if failed:
                sys.exit("mutants: the tests fail on main.cpp itself with {}: {}".format(library, failed))
            for fault, old, new, only, *link in FAULTS:
                if only not in (None, library):
                    continue
                mutated = original
                for was, now in zip(*(old, new) if isinstance(old, tuple) else ((old,), (new,))):
                    if original.count(was) != 1:
                        sys.exit("mutants: {!r} is not in main.cpp exactly once".format(was))
                    mutated = mutated.replace(was, now)
                mutant = os.path.join(work, "mutant.cpp")
                with open(mutant, "w") as f:
                    f.write(mutated)
                made = build(compiler, mutant, program, *link)
                if made.returncode != 0:
                    sys.exit("mutants: {} does not build:\n{}".format(fault, made.stderr))
                caught = suite(program)
                print("{:<10} {:<36} {}".format(library, fault, caught or "NOT CAUGHT"), flush=True)
                survived += caught is None
    if survived:
        sys.exit("mutants: {} fault(s) passed the tests".format(survived))


if __name__ == "__main__":
    main()
