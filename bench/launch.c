// launch FILE COMMAND [ARGUMENT...]: runs the command once and appends
// "<wall ns> <peak RSS KiB> <exit status>" to FILE.
//
// The peak is wait4's for that one child. A child's peak counts the memory
// of the process it was started from, so this launcher is small and built
// static: started from Python, every figure would include the interpreter.
// The command keeps the launcher's standard descriptors.
#define _GNU_SOURCE
#include <errno.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

extern char **environ;

static long long now_ns(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec * 1000000000LL + t.tv_nsec;
}

int main(int argc, char **argv)
{
	if (argc < 3) {
		fprintf(stderr, "usage: launch file command [argument...]\n");
		return 2;
	}
	FILE *out = fopen(argv[1], "ae");
	if (!out) {
		perror(argv[1]);
		return 2;
	}
	long long start = now_ns();
	pid_t pid;
	int failed = posix_spawnp(&pid, argv[2], NULL, NULL, argv + 2, environ);
	if (failed) {
		errno = failed;
		perror(argv[2]);
		return 2;
	}
	int status;
	struct rusage usage;
	if (wait4(pid, &status, 0, &usage) != pid) {
		perror("wait4");
		return 2;
	}
	long long wall = now_ns() - start;
	int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	fprintf(out, "%lld %ld %d\n", wall, usage.ru_maxrss, code);
	return fclose(out) == 0 ? 0 : 2;
}
