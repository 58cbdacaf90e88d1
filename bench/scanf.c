/* SPDX-License-Identifier: MIT */
/* The peer: reads a count the C way. */
#include <stdio.h>

int
main(void)
{
	int n;

	return scanf("%d", &n) != 1;
}
