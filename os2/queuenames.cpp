// queuenames: the queue names a run holds in the per-user name registry, so
// that runs that overlap tell themselves apart (main thread, at set-up and at
// the end; any thread may call).
//
// A name is owned through an exclusive flock on a file below the registry
// directory, so runs that overlap pick different names and a crashed run
// leaves nothing locked. The held names are slots of a small table; a handle
// of a name given back finds its slot free (or reused by a later name).
//
// Descriptors: one per held name, and one for a private registry while the
// process uses one (see below). A lock on a name's file lasts only while a
// descriptor of that very file stays open (flock and OFD locks belong to the
// open file description; a record lock goes with the first close of any
// descriptor of the file), so four names need four descriptors. One lock per
// set of names would need a file per set, and then a process that asks for
// one of the names alone, or a run of an older build, would find it free.
#include "os2.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

// Names held at once (four per run, more in tests); handles are slot + 1.
const ULONG MAX_NAMES = 256;

// The flock of each held name, -1 for a free slot; under namesLock.
static int nameFds[MAX_NAMES];
static bool nameFdsReady;
static pthread_mutex_t namesLock = PTHREAD_MUTEX_INITIALIZER;

// ---- The registry -------------------------------------------------------------
//
// The shared per-user directory, chosen at the first queue call. When it (or a
// folder in it) cannot be used, the process takes a private one for the rest
// of its life: a fresh folder below $TMPDIR (or /tmp), removed at its end. The
// queues serve this process alone, so only the names' exclusiveness between
// runs is lost. The private folder is made and removed relative to handles,
// never by path: it keeps a descriptor of its own, its entries go through
// that one, and the folder itself only if its parent still holds that very
// folder under its name. A parent that others may write to without the
// sticky bit (they could swap the name) is not used.
// All of it under registryLock; the texts stay readable after it is released,
// since each is written once.

static pthread_mutex_t registryLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_once_t registryOnce = PTHREAD_ONCE_INIT;
static char registryPath[PATH_MAX]; // the registry in use
static bool registryPrivate;
static pid_t privateOwner; // only this process removes the private registry
static int privateFd = -1; // the private registry, while it stands
static char privateParent[PATH_MAX]; // where it was made, and its name there
static char privateName[32];
// "PATH: REASON" of the shared registry's refusal, and of the private
// registry's failure; empty while there is none.
static char refusedNote[PATH_MAX + 128];
static char privateNote[2 * PATH_MAX + 128];

static void InitRegistryPath(void) {
    const char* xdg = getenv("XDG_RUNTIME_DIR");
    int n;
    if (xdg != nullptr && xdg[0] == '/')
        n = snprintf(registryPath, sizeof registryPath, "%s/os2queues", xdg);
    else
        n = snprintf(registryPath, sizeof registryPath, "/tmp/os2queues-%u", (unsigned)getuid());
    if (n < 0 || (size_t)n >= sizeof registryPath) {
        snprintf(refusedNote, sizeof refusedNote, "%.200s...: %s", registryPath,
                 strerror(ENAMETOOLONG));
        registryPath[0] = 0;
    }
}

const char* HostQueueRegistry(void) {
    pthread_once(&registryOnce, InitRegistryPath);
    return registryPath;
}

const char* HostQueueRegistryRefused(void) {
    pthread_once(&registryOnce, InitRegistryPath);
    return refusedNote[0] ? refusedNote : nullptr;
}

const char* HostQueuePrivateFailed(void) {
    return privateNote[0] ? privateNote : nullptr;
}

// An entry as getdents64 gives it.
struct Dirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

// Empties the directory dirfd: every entry unlinked relative to it, folders
// (opened without following a link) emptied first, down to `depth` levels.
// Nothing is allocated; the listing is read again from its start after each
// batch, since entries go while it is read.
static void EmptyDirectory(int dirfd, int depth) {
    alignas(8) char buf[2048];
    for (int pass = 0; pass < 10000; ++pass) {
        if (lseek(dirfd, 0, SEEK_SET) != 0) return;
        long n = syscall(SYS_getdents64, dirfd, buf, sizeof buf);
        if (n <= 0) return;
        bool removed = false;
        for (long at = 0; at < n;) {
            const Dirent64* e = reinterpret_cast<const Dirent64*>(buf + at);
            at += e->d_reclen;
            const char* name = e->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
            if (unlinkat(dirfd, name, 0) == 0) {
                removed = true;
                continue;
            }
            if ((errno != EISDIR && errno != EPERM) || depth == 0) continue;
            int sub = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) continue;
            EmptyDirectory(sub, depth - 1);
            close(sub);
            if (unlinkat(dirfd, name, AT_REMOVEDIR) == 0) removed = true;
        }
        if (!removed) return; // what is left cannot go
    }
}

// Removes the private registry and everything in it; nothing else is touched.
void HostQueueRegistryEnd(void) {
    pthread_mutex_lock(&registryLock);
    if (registryPrivate && privateOwner == getpid() && privateFd >= 0) {
        // Registry names have a few levels; this is plenty.
        EmptyDirectory(privateFd, 16);
        int parent = open(privateParent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat mine, there;
        if (parent >= 0 && fstat(privateFd, &mine) == 0 &&
            fstatat(parent, privateName, &there, AT_SYMLINK_NOFOLLOW) == 0 &&
            there.st_dev == mine.st_dev && there.st_ino == mine.st_ino)
            unlinkat(parent, privateName, AT_REMOVEDIR);
        if (parent >= 0) close(parent);
        close(privateFd);
        privateFd = -1;
        registryPath[0] = 0; // a later queue call finds no registry
    }
    pthread_mutex_unlock(&registryLock);
}

// Why parent directory fd may not hold the private registry, or null.
static const char* UnsafeParent(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return strerror(errno);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
        return "writable by group or others without the sticky bit";
    return nullptr;
}

// Makes a fresh folder "os2queues.XXXXXX" (mode 0700) below dir and sets
// the private registry to it. False with the reason in privateNote, or with
// *unsafe set where dir is refused.
static bool MakePrivateIn(const char* dir, bool* unsafe) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    char shown[PATH_MAX + 32];
    int n = snprintf(shown, sizeof shown, "%s/os2queues.XXXXXX", dir);
    if (n < 0 || (size_t)n >= PATH_MAX) {
        snprintf(privateNote, sizeof privateNote, "%.200s...: %s", shown, strerror(ENAMETOOLONG));
        return false;
    }
    int parent = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) {
        snprintf(privateNote, sizeof privateNote, "%s: %s", shown, strerror(errno));
        return false;
    }
    if (const char* why = UnsafeParent(parent)) {
        snprintf(privateNote, sizeof privateNote, "%s: %s", dir, why);
        *unsafe = true;
        close(parent);
        return false;
    }
    char name[sizeof privateName];
    int err = EEXIST;
    for (int tries = 0; tries < 100 && err == EEXIST; ++tries) {
        unsigned char r[6];
        if (getrandom(r, sizeof r, GRND_NONBLOCK) != (ssize_t)sizeof r) {
            struct timespec t;
            clock_gettime(CLOCK_MONOTONIC, &t);
            unsigned long long x = (unsigned long long)t.tv_nsec * 2654435761u ^
                                   (unsigned long long)getpid() << 20 ^ (unsigned)tries;
            for (unsigned char& b : r) b = (unsigned char)(x >>= 5);
        }
        snprintf(name, sizeof name, "os2queues.%c%c%c%c%c%c", alphabet[r[0] % 62],
                 alphabet[r[1] % 62], alphabet[r[2] % 62], alphabet[r[3] % 62],
                 alphabet[r[4] % 62], alphabet[r[5] % 62]);
        err = mkdirat(parent, name, 0700) == 0 ? 0 : errno;
    }
    int fd = err == 0 ? openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (fd < 0) {
        if (err == 0) {
            err = errno;
            unlinkat(parent, name, AT_REMOVEDIR);
        }
        snprintf(privateNote, sizeof privateNote, "%s: %s", shown, strerror(err));
        close(parent);
        return false;
    }
    close(parent);
    privateFd = fd;
    snprintf(privateParent, sizeof privateParent, "%s", dir);
    snprintf(privateName, sizeof privateName, "%s", name);
    snprintf(registryPath, sizeof registryPath, "%s/%s", dir, name);
    return true;
}

// Makes the private registry: below TMPDIR, or below /tmp where TMPDIR is
// refused. Under registryLock.
static bool GoPrivate(void) {
    const char* tmp = getenv("TMPDIR");
    if (tmp == nullptr || tmp[0] != '/') tmp = "/tmp";
    registryPrivate = true;
    registryPath[0] = 0;
    bool unsafe = false;
    bool made = MakePrivateIn(tmp, &unsafe);
    if (!made && unsafe && strcmp(tmp, "/tmp") != 0) {
        char first[sizeof privateNote];
        memcpy(first, privateNote, sizeof first);
        privateNote[0] = 0;
        made = MakePrivateIn("/tmp", &unsafe);
        if (made) {
            privateNote[0] = 0;
        } else {
            char second[sizeof privateNote];
            memcpy(second, privateNote, sizeof second);
            snprintf(privateNote, sizeof privateNote, "%.*s; %.*s", PATH_MAX, first, PATH_MAX,
                     second);
        }
    }
    if (!made) return false;
    privateNote[0] = 0;
    privateOwner = getpid();
    static bool removalArmed;
    if (!removalArmed) {
        removalArmed = true;
        atexit(HostQueueRegistryEnd);
    }
    return true;
}

APIRET HostQueueGoPrivate(const char* reason) {
    pthread_once(&registryOnce, InitRegistryPath);
    pthread_mutex_lock(&registryLock);
    APIRET rc = ERROR_ACCESS_DENIED; // already private: nothing better to go to
    if (!registryPrivate) {
        snprintf(refusedNote, sizeof refusedNote, "%s: %s", registryPath,
                 reason != nullptr ? reason : "refused");
        rc = GoPrivate() ? NO_ERROR : ERROR_PATH_NOT_FOUND;
    }
    pthread_mutex_unlock(&registryLock);
    return rc;
}

// What taking a name came to.
enum {
    TAKE_BUSY = -1,      // another holder has it
    TAKE_UNUSABLE = -2,  // its file is not a regular file of ours: try another name
    TAKE_REFUSED = -3,   // the registry (or a folder in it) cannot be used
    TAKE_NO_FILES = -4,  // out of descriptors
    TAKE_NO_MEMORY = -5, // out of kernel memory
};

// The result of a failed system call that says nothing about one name.
static int HostFailure(int err, char* why, size_t cb) {
    if (err == EMFILE || err == ENFILE) return TAKE_NO_FILES;
    if (err == ENOMEM) return TAKE_NO_MEMORY;
    snprintf(why, cb, "%s", strerror(err));
    return TAKE_REFUSED;
}

// Opens directory `name` below dirfd (AT_FDCWD for an absolute path),
// creating it with mode 0700 when missing. Refuses a symbolic link, anything
// not a directory, a directory of another user and one that group or others
// may write to (they could place entries in it). Returns an fd, or a TAKE_
// code with the reason in why.
static int OpenOwnDirectory(int dirfd, const char* name, char* why, size_t cb) {
    if (mkdirat(dirfd, name, 0700) != 0 && errno != EEXIST) return HostFailure(errno, why, cb);
    int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0) {
        int err = errno;
        if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
            snprintf(why, cb, "%s", S_ISLNK(st.st_mode) ? "a symbolic link" : "not a directory");
            return TAKE_REFUSED;
        }
        return HostFailure(err, why, cb);
    }
    const char* refusal = nullptr;
    if (fstat(fd, &st) != 0)
        refusal = strerror(errno);
    else if (!S_ISDIR(st.st_mode))
        refusal = "not a directory";
    else if (st.st_uid != getuid())
        refusal = "owned by another user";
    else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        refusal = "writable by group or others";
    if (refusal != nullptr) {
        snprintf(why, cb, "%s", refusal);
        close(fd);
        return TAKE_REFUSED;
    }
    return fd;
}

// "\queues\tarvex\data.001" -> "tarvex/data.001": the prefix dropped, ASCII
// letters lower-cased, "\" as "/". Refuses empty, "." and ".." components.
static bool RegistryName(PCSZ name, char* out, size_t cb) {
    static const char prefix[] = "\\queues\\";
    const size_t np = sizeof prefix - 1;
    for (size_t i = 0; i < np; ++i) {
        char c = name[i];
        if (c == '/') c = '\\';
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    const char* p = name + np;
    size_t len = strlen(p);
    if (len == 0 || len >= cb) return false;
    size_t start = 0;
    for (size_t i = 0; i <= len; ++i) {
        char c = p[i];
        if (c == '\\' || c == '/' || c == 0) {
            size_t partLen = i - start;
            if (partLen == 0) return false;
            if (partLen <= 2 && out[start] == '.' && (partLen == 1 || out[start + 1] == '.'))
                return false;
            if (partLen >= NAME_MAX) return false;
            out[i] = c == 0 ? 0 : '/';
            start = i + 1;
            continue;
        }
        out[i] = (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
    }
    return true;
}

// Takes the name rel (registry-relative, "/"-separated; rewritten) below reg:
// the locked file's fd, or a TAKE_ code. For TAKE_REFUSED, where and why say
// which directory and what is wrong with it.
static int TakeName(const char* reg, char* rel, char* where, size_t cbWhere, char* why,
                    size_t cbWhy) {
    snprintf(where, cbWhere, "%s", reg);
    if (reg[0] == 0) {
        snprintf(why, cbWhy, "%s", strerror(ENOENT));
        return TAKE_REFUSED;
    }
    // The private registry through its own handle, never its path.
    int dirfd = privateFd >= 0 ? fcntl(privateFd, F_DUPFD_CLOEXEC, 0)
                               : OpenOwnDirectory(AT_FDCWD, reg, why, cbWhy);
    if (privateFd >= 0 && dirfd < 0) return HostFailure(errno, why, cbWhy);
    if (dirfd < 0) return dirfd;
    // Every folder on the way is checked like the registry itself.
    char* part = rel;
    for (char* slash = strchr(part, '/'); slash != nullptr; slash = strchr(part, '/')) {
        *slash = 0;
        size_t used = strlen(where);
        snprintf(where + used, cbWhere - used, "/%s", part);
        int sub = OpenOwnDirectory(dirfd, part, why, cbWhy);
        close(dirfd);
        if (sub < 0) return sub;
        dirfd = sub;
        part = slash + 1;
    }
    // O_NONBLOCK: a FIFO placed here must not hang the open; O_NOFOLLOW: a
    // link, dangling or not, is never followed.
    int fd = openat(dirfd, part,
                    O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
    int err = errno;
    struct stat st;
    if (fd < 0) {
        // Something that stands at the name spoils that name only; a folder
        // that takes no new file (read-only, out of inodes) spoils them all.
        int result = fstatat(dirfd, part, &st, AT_SYMLINK_NOFOLLOW) == 0 && err != EMFILE &&
                             err != ENFILE && err != ENOMEM
                         ? TAKE_UNUSABLE
                         : HostFailure(err, why, cbWhy);
        close(dirfd);
        return result;
    }
    close(dirfd);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid()) {
        close(fd);
        return TAKE_UNUSABLE;
    }
    // flock belongs to the open file description, so a second holder in this
    // very process conflicts as well.
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        err = errno;
        if (err == EINTR) continue;
        close(fd);
        if (err == EWOULDBLOCK) return TAKE_BUSY;
        size_t used = strlen(where);
        snprintf(where + used, cbWhere - used, "/%s", part);
        return HostFailure(err, why, cbWhy);
    }
    return fd;
}

// Takes the name: returns the locked file's fd, or -1 with *rc set. A refused
// shared registry is given up for a private one, and the name taken there.
static int LockName(PCSZ pszName, APIRET* rc) {
    char rel[PATH_MAX];
    if (pszName == nullptr || !RegistryName(pszName, rel, sizeof rel)) {
        *rc = ERROR_QUE_INVALID_NAME;
        return -1;
    }
    pthread_once(&registryOnce, InitRegistryPath);
    pthread_mutex_lock(&registryLock);
    int fd = -1;
    for (;;) {
        char copy[PATH_MAX], where[PATH_MAX + 16], why[128];
        memcpy(copy, rel, sizeof copy);
        fd = TakeName(registryPath, copy, where, sizeof where, why, sizeof why);
        if (fd >= 0) {
            *rc = NO_ERROR;
            break;
        }
        if (fd != TAKE_REFUSED) {
            *rc = fd == TAKE_BUSY        ? ERROR_QUE_DUPLICATE
                  : fd == TAKE_UNUSABLE  ? ERROR_ACCESS_DENIED
                  : fd == TAKE_NO_FILES  ? ERROR_TOO_MANY_OPEN_FILES
                                         : ERROR_NOT_ENOUGH_MEMORY;
            break;
        }
        *rc = ERROR_PATH_NOT_FOUND;
        if (registryPrivate) {
            if (registryPath[0] != 0)
                snprintf(privateNote, sizeof privateNote, "%s: %s", where, why);
            break;
        }
        if (refusedNote[0] == 0) snprintf(refusedNote, sizeof refusedNote, "%s: %s", where, why);
        if (!GoPrivate()) break;
    }
    pthread_mutex_unlock(&registryLock);
    return fd >= 0 ? fd : -1;
}

APIRET HostQueueNameTake(PHQUEUE phq, PCSZ pszName) {
    if (phq == nullptr) return ERROR_INVALID_PARAMETER;
    APIRET rc;
    int fd = LockName(pszName, &rc);
    if (fd < 0) return rc;
    pthread_mutex_lock(&namesLock);
    if (!nameFdsReady) {
        for (int& f : nameFds) f = -1;
        nameFdsReady = true;
    }
    ULONG i = 0;
    while (i < MAX_NAMES && nameFds[i] >= 0) ++i;
    if (i < MAX_NAMES) nameFds[i] = fd;
    pthread_mutex_unlock(&namesLock);
    if (i == MAX_NAMES) {
        close(fd);
        return ERROR_QUE_NO_MEMORY;
    }
    *phq = i + 1;
    return NO_ERROR;
}

APIRET HostQueueNameGive(HQUEUE hq) {
    if (hq == 0 || hq > MAX_NAMES) return ERROR_QUE_INVALID_HANDLE;
    pthread_mutex_lock(&namesLock);
    int fd = nameFdsReady ? nameFds[hq - 1] : -1;
    if (fd >= 0) nameFds[hq - 1] = -1;
    pthread_mutex_unlock(&namesLock);
    if (fd < 0) return ERROR_QUE_INVALID_HANDLE;
    // Closing the file gives the name back.
    close(fd);
    return NO_ERROR;
}
