// halving-tally: read a count, halve it pass by pass, and write what is left
// after each pass and then the total taken.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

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
	// empty result must never pass for a whole one.
	auto fail = [](const char *what) {
		// The stream keeps no reason; errno still holds the one the
		// failed system call left.
		std::string why = std::strerror(errno);
		// One insertion leaves in one write, even where cerr is C's
		// unbuffered stderr, so no other writer can split the message.
		std::cerr << "halving-tally: " + std::string(what) + " error: " +
		    why + '\n';
		return 1;
	};

	// Overflow clamps the count and text with no number reads as 0, both
	// setting only failbit. A failed read sets badbit where the stream
	// reads for itself (libstdc++), but only eofbit where it reads through
	// C's stdin (libc++), which keeps the error.
	std::cin >> n;
	if (std::cin.bad() || std::ferror(stdin))
		return fail("read");

	while (n > 0) {
		t = n - n / 2;
		s += t;
		n = (n - t) / 2;
		std::cout << n << '\n' << std::flush;
	}
	// A failed write leaves cout bad, and a bad stream writes nothing
	// more, so one check after the total covers every line.
	if (!(std::cout << s << '\n' << std::flush))
		return fail("write");
	return 0;
}
