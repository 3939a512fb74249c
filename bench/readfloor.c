/* The read floor: the least work any search of the same files must do.
 *
 *   readfloor FILE...   read each file with 16384-byte read() calls
 *   readfloor -r DIR... walk each tree with opendir/readdir and read every
 *                       regular file the same way
 *   readfloor -R DIR... walk each tree with getdents64 on each directory's
 *                       descriptor, open every regular file relative to it
 *                       (openat) and read it with 262144-byte read() calls
 *                       until one falls short, as a search that keeps its
 *                       directories open and reads a local file system does
 *
 * One thread, no scan. The walk takes the file type from d_type and calls
 * lstat only where the file system leaves it unknown; symbolic links are not
 * followed. With -r files are opened by their full path, as a search tool
 * that prints paths would. The totals go to standard output so the reads
 * are observable work.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

enum { chunkSize = 16384, pathSize = 4096, relativeReadSize = 262144, entriesSize = 32768 };

static char chunk[chunkSize] __attribute__((aligned(4096)));
static char pathBuffer[pathSize];
static unsigned long long totalBytes;
static unsigned long filesCount;
static unsigned long errorsCount;

static void report_error(const char* what, const char* path) {
    fprintf(stderr, "readfloor: %s %s: %s\n", what, path, strerror(errno));
    errorsCount++;
}

static void read_file(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        report_error("open", path);
        return;
    }
    filesCount++;
    for (;;) {
        ssize_t got = read(fd, chunk, chunkSize);
        if (got > 0) {
            totalBytes += (unsigned long long)got;
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            report_error("read", path);
            break;
        }
    }
    close(fd);
}

/* Walks the directory whose path fills pathBuffer[0..length). */
static void walk(size_t length) {
    DIR* dir = opendir(pathBuffer);
    if (dir == NULL) {
        report_error("opendir", pathBuffer);
        return;
    }
    struct dirent* entry;
    while ((entry = readdir(dir)) != NULL) {
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        size_t nameLength = strlen(name);
        if (length + 1 + nameLength >= pathSize) {
            errno = ENAMETOOLONG;
            report_error("path", name);
            continue;
        }
        pathBuffer[length] = '/';
        memcpy(pathBuffer + length + 1, name, nameLength + 1);
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            struct stat info;
            if (lstat(pathBuffer, &info) != 0) {
                report_error("lstat", pathBuffer);
                continue;
            }
            type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if (type == DT_DIR)
            walk(length + 1 + nameLength);
        else if (type == DT_REG)
            read_file(pathBuffer);
    }
    pathBuffer[length] = 0;
    closedir(dir);
}

/* -R: the tree below the directory open at dirFd (named name, for errors),
 * read through its descriptor. */
static char* relativeBuffer;

static void read_at(int dirFd, const char* name) {
    int fd = openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        report_error("open", name);
        return;
    }
    filesCount++;
    for (;;) {
        ssize_t got = read(fd, relativeBuffer, relativeReadSize);
        if (got > 0) totalBytes += (unsigned long long)got;
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) report_error("read", name);
        /* Short: the end, on a local file system. */
        if (got < relativeReadSize) break;
    }
    close(fd);
}

static void walk_at(int dirFd, const char* dirName) {
    char entries[entriesSize];
    for (;;) {
        long n = syscall(SYS_getdents64, dirFd, entries, sizeof entries);
        if (n < 0) report_error("getdents64", dirName);
        if (n <= 0) break;
        for (long at = 0; at < n;) {
            struct dirent64* entry = (struct dirent64*)(entries + at);
            at += entry->d_reclen;
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
            unsigned char type = entry->d_type;
            if (type == DT_UNKNOWN) {
                struct stat info;
                if (fstatat(dirFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
                    report_error("lstat", name);
                    continue;
                }
                type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_UNKNOWN;
            }
            if (type == DT_DIR) {
                int sub = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
                if (sub < 0) {
                    report_error("opendir", name);
                    continue;
                }
                walk_at(sub, name);
                close(sub);
            } else if (type == DT_REG) {
                read_at(dirFd, name);
            }
        }
    }
}

static void walk_root_at(const char* root) {
    if (!relativeBuffer && !(relativeBuffer = aligned_alloc(4096, relativeReadSize))) {
        report_error("memory for", root);
        return;
    }
    int fd = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        report_error("opendir", root);
        return;
    }
    walk_at(fd, root);
    close(fd);
}

static void walk_root(const char* root) {
    size_t length = strlen(root);
    if (length >= pathSize) {
        errno = ENAMETOOLONG;
        report_error("path", root);
        return;
    }
    memcpy(pathBuffer, root, length + 1);
    /* A trailing slash would double up when names are appended. */
    while (length > 1 && pathBuffer[length - 1] == '/') pathBuffer[--length] = 0;
    walk(length);
}

int main(int argc, char** argv) {
    int recurse = argc > 1 && strcmp(argv[1], "-r") == 0;
    int relative = argc > 1 && strcmp(argv[1], "-R") == 0;
    int first = recurse || relative ? 2 : 1;
    if (first >= argc) {
        fprintf(stderr, "usage: readfloor FILE...\n       readfloor -r DIR...\n       readfloor -R DIR...\n");
        return 2;
    }
    for (int i = first; i < argc; i++) {
        if (relative)
            walk_root_at(argv[i]);
        else if (recurse)
            walk_root(argv[i]);
        else
            read_file(argv[i]);
    }
    printf("%lu files, %llu bytes\n", filesCount, totalBytes);
    return errorsCount ? 1 : 0;
}
