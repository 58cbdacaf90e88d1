/* SPDX-License-Identifier: MIT */
/*
 * spawn RUNS INPUT PROGRAM...: times RUNS runs of each program, taking turns,
 * each spawned directly with INPUT on its standard input and its output
 * added to PROGRAM.out, and prints each one's median in microseconds. Fails
 * if any run does not exit 0.
 */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>

extern char **environ;

static int
cmp(const void *a, const void *b)
{
	double x = *(const double *)a, y = *(const double *)b;

	return (x > y) - (x < y);
}

int
main(int argc, char **argv)
{
	int runs, np;
	double *t;
	posix_spawn_file_actions_t *fa;
	char out[4096];

	if (argc < 4 || (runs = atoi(argv[1])) < 1) {
		fprintf(stderr, "usage: spawn RUNS INPUT PROGRAM...\n");
		return 2;
	}
	np = argc - 3;
	t = malloc(sizeof *t * (size_t)runs * (size_t)np);
	fa = malloc(sizeof *fa * (size_t)np);
	if (t == NULL || fa == NULL) {
		perror("spawn");
		return 1;
	}
	for (int p = 0; p < np; p++) {
		snprintf(out, sizeof out, "%s.out", argv[3 + p]);
		posix_spawn_file_actions_init(&fa[p]);
		posix_spawn_file_actions_addopen(&fa[p], 0, argv[2], O_RDONLY, 0);
		posix_spawn_file_actions_addopen(&fa[p], 1, out,
		    O_WRONLY | O_CREAT | O_APPEND, 0644);
	}
	for (int r = 0; r < runs; r++)
		for (int p = 0; p < np; p++) {
			char *args[] = { argv[3 + p], NULL };
			struct timespec a, b;
			pid_t pid;
			int st;

			clock_gettime(CLOCK_MONOTONIC, &a);
			if (posix_spawn(&pid, args[0], &fa[p], NULL, args, environ) != 0 ||
			    waitpid(pid, &st, 0) != pid || !WIFEXITED(st) ||
			    WEXITSTATUS(st) != 0) {
				fprintf(stderr, "%s did not run and exit 0\n", args[0]);
				return 1;
			}
			clock_gettime(CLOCK_MONOTONIC, &b);
			t[p * runs + r] = (double)(b.tv_sec - a.tv_sec) * 1e6 +
			    (double)(b.tv_nsec - a.tv_nsec) / 1e3;
		}
	for (int p = 0; p < np; p++) {
		qsort(t + p * runs, (size_t)runs, sizeof *t, cmp);
		printf("%.1f\n", t[p * runs + runs / 2]);
	}
	return 0;
}
