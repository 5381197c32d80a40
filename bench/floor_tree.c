/* The least work a tree run can do and still leave every file old or new,
 * and every new one on disk once it returns: threads over the directories
 * read each file and write its new content to a temporary file beside it,
 * with no sync; then one syncfs, so that the contents are on disk before
 * any name points at them; then the threads rename each temporary file over
 * its original; then one more syncfs, for the renames. No identity check,
 * no attribute copied, no journal. It handles only what the benchmark
 * feeds it: a directory of directories of files of three CR LF lines, the
 * third quoted from its fourth byte on. Usage: floor_tree [-j THREADS] DIR */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

struct directory {
    char *path;
    char *names;      /* each file's name, NUL-ended, one after another */
    size_t used, size;
    size_t count;
};

static struct directory *directories;
static size_t directory_count;
static atomic_size_t next_directory;
static pthread_barrier_t written;
static int root;

static const char temporary_prefix[] = ".floor-";

/* The three lines, the third quoted from its fourth byte on; 0 when the
 * input is not of that form. */
static size_t quote(const char *in, size_t got, char *out) {
    size_t at = 0, used = 0;
    for (int line = 0; line < 3; ++line) {
        const char *end = memmem(in + at, got - at, "\r\n", 2);
        if (end == NULL) return 0;
        size_t length = (size_t)(end - (in + at));
        if (line == 2) {
            if (length < 3) return 0;
            memcpy(out + used, in + at, 3);
            out[used + 3] = '"';
            memcpy(out + used + 4, in + at + 3, length - 3);
            out[used + length + 1] = '"';
            used += length + 2;
        } else {
            memcpy(out + used, in + at, length);
            used += length;
        }
        memcpy(out + used, "\r\n", 2);
        used += 2;
        at += length + 2;
    }
    return used;
}

static void remember(struct directory *d, const char *name) {
    size_t length = strlen(name) + 1;
    if (d->used + length > d->size) {
        d->size = d->size ? d->size * 2 : 4096;
        while (d->used + length > d->size) d->size *= 2;
        d->names = realloc(d->names, d->size);
        if (d->names == NULL) abort();
    }
    memcpy(d->names + d->used, name, length);
    d->used += length;
    d->count++;
}

/* Reads and writes the files of one directory; remembers each one written. */
static void write_directory(struct directory *d) {
    int at = openat(root, d->path, O_RDONLY | O_DIRECTORY);
    if (at < 0) return;
    DIR *listing = fdopendir(dup(at));
    if (listing == NULL) { close(at); return; }
    char in[4096], out[4200], temporary[512];
    struct dirent *entry;
    while ((entry = readdir(listing)) != NULL) {
        /* The listing may show the temporary files made while it is read. */
        if (entry->d_type != DT_REG || strncmp(entry->d_name, temporary_prefix, sizeof temporary_prefix - 1) == 0)
            continue;
        int fd = openat(at, entry->d_name, O_RDONLY | O_NOFOLLOW);
        if (fd < 0) continue;
        ssize_t got = read(fd, in, sizeof in);
        close(fd);
        if (got <= 0) continue;
        size_t used = quote(in, (size_t)got, out);
        if (used == 0) continue;
        snprintf(temporary, sizeof temporary, "%s%s", temporary_prefix, entry->d_name);
        int tmp = openat(at, temporary, O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (tmp < 0) continue;
        if (write(tmp, out, used) != (ssize_t)used) {
            close(tmp);
            unlinkat(at, temporary, 0);
            continue;
        }
        close(tmp);
        remember(d, entry->d_name);
    }
    closedir(listing);
    close(at);
}

static void rename_directory(struct directory *d) {
    int at = openat(root, d->path, O_RDONLY | O_DIRECTORY);
    if (at < 0) return;
    char temporary[512];
    const char *name = d->names;
    for (size_t i = 0; i < d->count; ++i) {
        snprintf(temporary, sizeof temporary, "%s%s", temporary_prefix, name);
        renameat(at, temporary, at, name);
        name += strlen(name) + 1;
    }
    close(at);
}

static void *work(void *unused) {
    (void)unused;
    size_t i;
    while ((i = atomic_fetch_add(&next_directory, 1)) < directory_count) write_directory(&directories[i]);
    /* One thread syncs the written contents, then all rename. */
    if (pthread_barrier_wait(&written) == PTHREAD_BARRIER_SERIAL_THREAD) {
        syncfs(root);
        atomic_store(&next_directory, 0);
    }
    pthread_barrier_wait(&written);
    while ((i = atomic_fetch_add(&next_directory, 1)) < directory_count) rename_directory(&directories[i]);
    return NULL;
}

/* The root and each directory below it, one level down. */
static void list_directories(void) {
    DIR *listing = fdopendir(dup(root));
    if (listing == NULL) exit(1);
    size_t size = 0;
    struct dirent *entry;
    while ((entry = readdir(listing)) != NULL) {
        if (entry->d_type != DT_DIR || strcmp(entry->d_name, "..") == 0) continue;
        if (directory_count == size) {
            size = size ? size * 2 : 1024;
            directories = realloc(directories, size * sizeof *directories);
            if (directories == NULL) abort();
        }
        memset(&directories[directory_count], 0, sizeof *directories);
        directories[directory_count++].path = strdup(entry->d_name);
    }
    closedir(listing);
}

int main(int argc, char **argv) {
    long threads = sysconf(_SC_NPROCESSORS_ONLN);
    int first = 1;
    if (argc == 4 && strcmp(argv[1], "-j") == 0) {
        threads = atol(argv[2]);
        first = 3;
    }
    if (argc != first + 1 || threads < 1) {
        fprintf(stderr, "usage: floor_tree [-j THREADS] DIR\n");
        return 2;
    }
    root = open(argv[first], O_RDONLY | O_DIRECTORY);
    if (root < 0) { perror(argv[first]); return 1; }
    list_directories();
    pthread_barrier_init(&written, NULL, (unsigned)threads);
    pthread_t *ids = calloc((size_t)threads, sizeof *ids);
    for (long t = 1; t < threads; ++t) pthread_create(&ids[t], NULL, work, NULL);
    work(NULL);
    for (long t = 1; t < threads; ++t) pthread_join(ids[t], NULL);
    syncfs(root);
    close(root);
    return 0;
}
