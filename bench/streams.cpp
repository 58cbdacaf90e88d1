// SPDX-License-Identifier: MIT
// The C++ streams floor: sets up the standard streams as halving-tally does,
// a start-up that no code of the program's can shrink. It touches cout, so
// that every library links its stream set-up in.
#include <iostream>

int
main()
{
	std::ios_base::sync_with_stdio(false);
	return std::cout.good() ? 0 : 1;
}
