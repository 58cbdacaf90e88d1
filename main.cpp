// SPDX-License-Identifier: MIT
// halving-tally: read a count, halve it pass by pass, and write what is left
// after each pass and then the total taken.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

int
main()
{
	// Nothing here mixes the streams with C stdio, so they need not stay
	// in step with it; on their own they buffer and read many times faster.
	std::ios_base::sync_with_stdio(false);

	int n = 0;	// input that ends before a number leaves the count at 0
	int s = 0;
	int t;

	// A failed read or write ends the run with status 1: a short or
	// empty result must never pass for a whole one. The stream keeps no
	// reason, but errno still holds the one the failed system call left;
	// err is 0 where that one is lost.
	auto fail = [](const char *what, int err) {
		std::string msg = "halving-tally: " + std::string(what) + " error";
		if (err != 0)
			msg += ": " + std::string(std::strerror(err));
		// The message is inserted whole, so that it leaves in one write
		// even where cerr is C's unbuffered stderr, and no other writer
		// can split it.
		std::cerr << msg + '\n';
		return 1;
	};

	// Overflow clamps the count and text with no number reads as 0; both
	// set failbit, and eofbit too where the input ends there. A failed
	// read sets badbit where the stream reads for itself (libstdc++), but
	// where it reads through C's stdin (libc++) it sets only eofbit, and
	// failbit if no digit came first, and stdin keeps the error. There,
	// digits beyond 64 bits also make the conversion leave ERANGE over the
	// read's reason; no read fails with ERANGE, so that reason is lost.
	std::cin >> n;
	if (std::cin.bad() || std::ferror(stdin))
		return fail("read", errno == ERANGE ? 0 : errno);
#ifndef _WIN32
	// Leave a seekable input just past the number, for whoever reads it
	// next, before any line is written: a run that a signal ends, or whose
	// output is its input, must not leave it anywhere else. The stream
	// has read ahead of what it used. Short of the end, the character that
	// stopped the number is still in its buffer, so the count of what it
	// holds costs no system call. Where the stream reads through C's stdin
	// (libc++), that buffer is C's, and flushing it makes the C library
	// seek back (glibc, musl; the BSDs leave a read-only stream alone);
	// where C's stdin holds nothing, the flush does nothing. Where the
	// input cannot seek, the seek fails, and that is no error.
	if (!std::cin.eof()) {
		std::streamsize ahead = std::cin.rdbuf()->in_avail();
		if (ahead > 0)
			lseek(STDIN_FILENO, -static_cast<off_t>(ahead), SEEK_CUR);
	}
	std::fflush(stdin);
#endif

	// A line is written once it is flushed, and its failure ends the run.
	// Where cout writes through C's stdout (libc++) and that is line
	// buffered, as on a terminal, the C library writes the line itself and
	// keeps a failure only in ferror(stdout): the flush after it then has
	// nothing to write, and succeeds.
	auto put = [](int v) {
		return std::cout << v << '\n' << std::flush && !std::ferror(stdout);
	};
	while (n > 0) {
		t = n - n / 2;
		s += t;
		n = (n - t) / 2;
		if (!put(n))
			return fail("write", errno);
	}
	if (!put(s))
		return fail("write", errno);
	// Some file systems (NFS, a disk under quota) accept a write and report
	// its failure only at close, so the output is not done until then. The
	// descriptor is closed, not the FILE: libc++ flushes stdout at exit,
	// and a closed FILE must not be touched again.
#ifdef _WIN32
	if (_close(_fileno(stdout)) != 0)
#else
	if (close(STDOUT_FILENO) != 0)
#endif
		return fail("write", errno);
	return 0;
}
