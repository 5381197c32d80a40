/* The guest's helpers for the NFS test, built statically at test time:
 *   watch PATH STOP        polls PATH until the file STOP exists; prints how
 *                          many polls found no file of that name
 *   kill-run USEC SERVER_PATH PROGRAM FILE
 *                          runs PROGRAM FILE and kills it (SIGKILL) after
 *                          USEC microseconds; prints whether the kill came
 *                          before the program ended
 *   hold flock|posix PATH  takes an exclusive lock of that kind on PATH,
 *                          prints "held" and waits to be killed */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int missing(const char *path) {
    struct stat st;
    return stat(path, &st) != 0 && errno == ENOENT;
}

static int watch(const char *path, const char *stop) {
    unsigned long polls = 0, absent = 0;
    for (;;) {
        if (missing(path)) absent++;
        if (++polls % 256 == 0 && access(stop, F_OK) == 0) break;
    }
    printf("missing %lu polls %lu\n", absent, polls);
    return 0;
}

static int kill_run(const char *when, const char *server_path, char *program, char *file) {
    pid_t child = fork();
    if (child < 0) return 2;
    if (child == 0) {
        char *argv[] = {program, file, NULL};
        execv(program, argv);
        _exit(127);
    }
    int status = 0;
    int killed = 0;
    (void)server_path;
    struct timespec pause = {0, atol(when) * 1000L};
    while (pause.tv_nsec >= 1000000000L) { pause.tv_sec++; pause.tv_nsec -= 1000000000L; }
    nanosleep(&pause, NULL);
    killed = kill(child, SIGKILL) == 0;
    waitpid(child, &status, 0);
    printf("%s\n", killed && WIFSIGNALED(status) ? "killed" : "finished");
    return 0;
}

static int hold(const char *kind, const char *path) {
    int fd = open(path, O_RDWR);
    if (fd < 0) { perror(path); return 1; }
    if (strcmp(kind, "flock") == 0) {
        if (flock(fd, LOCK_EX) != 0) { perror("flock"); return 1; }
    } else {
        struct flock lock = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 0, .l_len = 0};
        if (fcntl(fd, F_SETLKW, &lock) != 0) { perror("fcntl"); return 1; }
    }
    printf("held\n");
    fflush(stdout);
    for (;;) pause();
}

int main(int argc, char **argv) {
    if (argc == 4 && strcmp(argv[1], "watch") == 0) return watch(argv[2], argv[3]);
    if (argc == 6 && strcmp(argv[1], "kill-run") == 0) return kill_run(argv[2], argv[3], argv[4], argv[5]);
    if (argc == 4 && strcmp(argv[1], "hold") == 0) return hold(argv[2], argv[3]);
    fprintf(stderr, "usage: nfs_helper watch|kill-run|hold ...\n");
    return 2;
}
