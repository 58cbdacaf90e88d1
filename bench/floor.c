/* SPDX-License-Identifier: MIT */
/* The C floor: a program that does nothing at all. */
int
main(void)
{
	return 0;
}
