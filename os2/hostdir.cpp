// hostdir: directories reached through their parent. A handle wraps a
// descriptor of the shared table, is reference counted and may be held by
// any thread; the workers that walk and list ahead open them, and every
// worker retains and releases them with the files found in them.
#include "hostfd.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <new>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

std::atomic<int> dirsOpen{0};
std::atomic<int> dirLimit{0};

// Handles whose last reference went on a thread with a table of its own.
std::atomic<HOSTDIR*> released{nullptr};

void CloseDir(HOSTDIR* dir) {
    close(dir->fd);
    free(dir);
    dirsOpen.fetch_sub(1, std::memory_order_relaxed);
}

// On a thread of the shared table: the handles released elsewhere are closed.
void CloseReleased() {
    if (HostOwnTableHeld()) return;
    if (released.load(std::memory_order_relaxed)) {
        HOSTDIR* d = released.exchange(nullptr, std::memory_order_acquire);
        while (d) {
            HOSTDIR* next = d->nextClose;
            CloseDir(d);
            d = next;
        }
    }
    HostTableCloseGivenUp();
}

// A place for one more directory handle, within the limit.
bool TakeDirSlot() {
    CloseReleased();
    int limit = dirLimit.load(std::memory_order_relaxed);
    if (dirsOpen.fetch_add(1, std::memory_order_relaxed) < limit || limit == 0) return true;
    dirsOpen.fetch_sub(1, std::memory_order_relaxed);
    return false;
}

// Whether the regular files of the directory's file system end where a read
// of them falls short: there a read stops short only at the end, or before
// an error at a page boundary (which a second read then meets). Pseudo file
// systems (/proc, /sys), network and FUSE file systems may return less.
bool ShortReadEnds(int fd) {
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC: // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
        return true;
    default:
        return false;
    }
}

// Wraps the descriptor of a directory just opened in the slot taken for it;
// closes it and gives the slot back on failure. The open had O_DIRECTORY, so
// the descriptor is a directory. Its file system's kind is that of `near`
// (its parent or child, or null) where the open stayed on near's mount
// (sameMount), or where both are on one device; only the first directory
// seen on a device asks its file system, which on a network file system is
// a round trip to the server. Its identity is asked here unless the open
// stayed on near's mount: then only when it is wanted (HostDirIdOf), perhaps
// on another thread than one that opens an entry of it here, so near's
// device is compared only where near was asked at its open.
APIRET WrapDir(int fd, const HOSTDIR* near, bool sameMount, HOSTDIR** out) {
    if (fd < 0) {
        int e = errno;
        dirsOpen.fetch_sub(1, std::memory_order_relaxed);
        return HostErrorOf(e, ERROR_PATH_NOT_FOUND);
    }
    HOSTDIR* d = static_cast<HOSTDIR*>(malloc(sizeof(HOSTDIR)));
    if (!d) {
        close(fd);
        dirsOpen.fetch_sub(1, std::memory_order_relaxed);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    new (&d->refs) std::atomic<int>(1);
    d->fd = fd;
    d->key = HostTableKey();
    d->nextClose = nullptr;
    if (sameMount && near) {
        d->idAsked = false;
        d->idKnown = false;
        d->idAtOpen = false;
        d->id = HOSTDIRID{};
        d->shortReadEnds = near->shortReadEnds;
        *out = d;
        return NO_ERROR;
    }
    struct stat st;
    d->idAsked = true;
    d->idAtOpen = true;
    d->idKnown = fstat(fd, &st) == 0;
    d->id = d->idKnown ? HOSTDIRID{uint64_t(st.st_dev), uint64_t(st.st_ino)} : HOSTDIRID{};
    const bool sameDevice = d->idKnown && near && near->idAtOpen && near->idKnown &&
                            near->id.dev == d->id.dev;
    d->shortReadEnds = sameDevice ? near->shortReadEnds : d->idKnown && ShortReadEnds(fd);
    *out = d;
    return NO_ERROR;
}

const int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// Set once openat2 was refused (an older kernel, a filter on system calls):
// every directory is then opened with openat and asked what it is.
std::atomic<bool> openat2Refused{false};

// Opens the entry of a directory as a directory, on the directory's own
// mount where it can (*sameMount): openat2 refuses to cross a mount point
// (EXDEV), so an entry it opens is on the parent's file system, and needs
// no stat to tell. Any failure of it is left to openat, which says why.
int OpenSubdir(int parentFd, PCSZ name, bool* sameMount) {
    *sameMount = false;
    if (!openat2Refused.load(std::memory_order_relaxed)) {
        struct open_how how = {};
        how.flags = uint64_t(DIR_FLAGS | O_NOFOLLOW);
        how.resolve = RESOLVE_NO_XDEV;
        int fd = int(syscall(SYS_openat2, parentFd, name, &how, sizeof how));
        if (fd >= 0) {
            *sameMount = true;
            return fd;
        }
        if (errno == ENOSYS || errno == EPERM || errno == EINVAL || errno == E2BIG)
            openat2Refused.store(true, std::memory_order_relaxed);
    }
    return openat(parentFd, name, DIR_FLAGS | O_NOFOLLOW);
}

} // namespace

APIRET HostDirOpenPath(PCSZ os2Path, HOSTDIR** out) {
    if (!os2Path || !out) return ERROR_INVALID_PARAMETER;
    char host[CCHMAXPATH];
    if (!HostPath(os2Path, host, sizeof host)) return ERROR_PATH_NOT_FOUND;
    if (!TakeDirSlot()) return ERROR_TOO_MANY_OPEN_FILES;
    return WrapDir(open(host[0] ? host : ".", DIR_FLAGS), nullptr, false, out);
}

APIRET HostDirOpenEntry(HOSTDIR* parent, PCSZ name, HOSTDIR** out) {
    if (!parent || !name || !out) return ERROR_INVALID_PARAMETER;
    if (!TakeDirSlot()) return ERROR_TOO_MANY_OPEN_FILES;
    bool sameMount;
    const int fd = OpenSubdir(parent->fd, name, &sameMount);
    return WrapDir(fd, parent, sameMount, out);
}

APIRET HostDirOpenParent(HOSTDIR* child, HOSTDIRID expected, HOSTDIR** out) {
    if (!child || !out) return ERROR_INVALID_PARAMETER;
    HOSTDIR* d = nullptr;
    if (!TakeDirSlot()) return ERROR_TOO_MANY_OPEN_FILES;
    APIRET rc = WrapDir(openat(child->fd, "..", DIR_FLAGS), child, false, &d);
    if (rc != NO_ERROR) return rc;
    HOSTDIRID id;
    if (!HostDirIdOf(d, &id) || id.dev != expected.dev || id.ino != expected.ino) {
        HostDirRelease(d);
        return ERROR_PATH_NOT_FOUND; // moved meanwhile: not the directory that was listed
    }
    *out = d;
    return NO_ERROR;
}

HOSTDIR* HostDirRetain(HOSTDIR* dir) {
    if (dir) dir->refs.fetch_add(1, std::memory_order_relaxed);
    return dir;
}

void HostDirRelease(HOSTDIR* dir) {
    if (!dir || dir->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (HostOwnTableHeld()) {
        // Its descriptor is not in this thread's table (the same number here
        // may be anything): a thread of the shared table closes it.
        dir->nextClose = released.load(std::memory_order_relaxed);
        while (!released.compare_exchange_weak(dir->nextClose, dir, std::memory_order_release,
                                               std::memory_order_relaxed)) {
        }
        return;
    }
    CloseDir(dir);
    CloseReleased();
}

void HostDirSetLimit(int limit) {
    dirLimit.store(limit > 0 ? limit : 0, std::memory_order_relaxed);
}

int HostDirLimit(void) {
    return dirLimit.load(std::memory_order_relaxed);
}

int HostDirsOpen(void) {
    return dirsOpen.load(std::memory_order_relaxed);
}

void HostDirCloseReleased(void) {
    CloseReleased();
}

bool HostDirIdOf(HOSTDIR* dir, HOSTDIRID* id) {
    if (!dir) return false;
    if (!dir->idAsked) {
        struct stat st;
        dir->idAsked = true;
        dir->idKnown = fstat(dir->fd, &st) == 0;
        if (dir->idKnown) dir->id = HOSTDIRID{uint64_t(st.st_dev), uint64_t(st.st_ino)};
    }
    if (!dir->idKnown) return false;
    *id = dir->id;
    return true;
}
