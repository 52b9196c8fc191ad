/* spawn_timed LIMIT_S OUT ERR PROGRAM [ARG...]: runs one measured process for run_http_bench.py.
 *
 * Forks and executes PROGRAM with standard input from /dev/null and its output in the files OUT
 * and ERR, waits for it and prints "WALL_S CPU_S MAXRSS_KIB EXIT" on one line: wall time from
 * before the fork to the reaping, user + system time and peak RSS from wait4's rusage, and the
 * exit status (128 + N for signal N). Past LIMIT_S seconds the process is killed.
 *
 * Why not from Python: a process started from Python inherits, in its peak RSS, the resident
 * size of the Python process it was made from (the kernel carries the old image's high-water
 * mark across exec), which would add ~20 MiB to every figure. Forked from this small program,
 * the measured process starts from about 1 MiB, below any real client's peak. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static pid_t child;

static void on_alarm(int sig) {
    (void)sig;
    if (child > 0) kill(child, SIGKILL);
}

static int redirect(const char *path, int fd, int flags) {
    int f = open(path, flags, 0644);
    if (f < 0 || dup2(f, fd) < 0) return -1;
    if (f != fd) close(f);
    return 0;
}

int main(int argc, char **argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: spawn_timed LIMIT_S OUT ERR PROGRAM [ARG...]\n");
        return 2;
    }
    unsigned limit = (unsigned)strtoul(argv[1], NULL, 10);
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    child = fork();
    if (child < 0) {
        perror("spawn_timed: fork");
        return 2;
    }
    if (child == 0) {
        if (redirect("/dev/null", 0, O_RDONLY) || redirect(argv[2], 1, O_WRONLY | O_CREAT | O_TRUNC) ||
            redirect(argv[3], 2, O_WRONLY | O_CREAT | O_TRUNC))
            _exit(126);
        execvp(argv[4], argv + 4);
        perror(argv[4]);
        _exit(127);
    }
    signal(SIGALRM, on_alarm);
    alarm(limit);
    int status = 0;
    struct rusage usage;
    pid_t got;
    do got = wait4(child, &status, 0, &usage);
    while (got < 0 && errno == EINTR);
    if (got < 0) {
        perror("spawn_timed: wait4");
        return 2;
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    alarm(0);
    double wall = (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9;
    double cpu = (double)usage.ru_utime.tv_sec + (double)usage.ru_utime.tv_usec / 1e6 +
                 (double)usage.ru_stime.tv_sec + (double)usage.ru_stime.tv_usec / 1e6;
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    printf("%.6f %.6f %ld %d\n", wall, cpu, usage.ru_maxrss, code);
    return 0;
}
