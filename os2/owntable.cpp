// owntable: descriptor tables of their own for the threads that only open,
// read and close files (the workers), and the copies through which such a
// thread reaches the shared table's directory handles and other tables'
// descriptors (see os2.h). Each thread works on its own state; the lists of
// descriptors given up by one thread for another are lock-free.
#include "hostfd.h"

#include <cerrno>
#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::atomic<uint64_t> lastKey{0};
const unsigned PIDFD_THREAD_FLAG = O_EXCL; // PIDFD_THREAD: a pidfd of one thread
int selfPidfd = -1; // the process, in the shared table (and in every copy of it)

// A thread with a table of its own keeps copies of the descriptors of other
// tables it used last: files come grouped by directory, so a few cover most
// opens. Threads of the shared table keep copies of descriptors in moved
// threads' tables the same way (the parts of a file split by such a thread).
// The copies are numbers in one table, the one the thread had when it made
// them: a thread that moves closes them first, and a look-up checks that the
// cache is the calling thread's table's (a number of another table may name
// nothing there, or another file).
struct Copy {
    uint64_t key; // 0: free
    int fd;
};
const int COPIES = 8;
struct CopyCache {
    HOSTTABLE* table; // where the copies are (null: the shared table)
    Copy entry[COPIES];
    int next;
};
thread_local CopyCache copies;
// errno of the calling thread's last copy that failed, until HostCopyError.
thread_local int copyError;
// A copy was refused for another reason than a shortage: no more threads move.
std::atomic<bool> copiesRefused{false};

// A descriptor given up by a thread other than its table's; the node lives in
// memory that the giver no longer uses.
struct SharedFd {
    SharedFd* next;
    int fd;
};

void Push(std::atomic<SharedFd*>* list, void* memory, int fd) {
    static_assert(sizeof(SharedFd) <= 16, "the node lives in the memory given up");
    SharedFd* f = static_cast<SharedFd*>(memory);
    f->fd = fd;
    f->next = list->load(std::memory_order_relaxed);
    while (!list->compare_exchange_weak(f->next, f, std::memory_order_release,
                                        std::memory_order_relaxed)) {
    }
}

// Takes the list; closes its descriptors (in the calling thread's table)
// unless told not to, and frees the nodes.
void Drain(std::atomic<SharedFd*>* list, bool closeThem) {
    if (!list->load(std::memory_order_relaxed)) return;
    SharedFd* f = list->exchange(nullptr, std::memory_order_acquire);
    while (f) {
        SharedFd* next = f->next;
        if (closeThem) close(f->fd);
        free(f);
        f = next;
    }
}

} // namespace

// A moved thread's table, as other threads reach it: through the thread's
// own pidfd, which stays in the shared table.
struct HOSTTABLE {
    int pidfd;                         // in the shared table; -1: not reachable
    uint64_t key;                      // of that pidfd among the copies
    std::atomic<SharedFd*> toClose;    // its descriptors that others gave up
    std::atomic<bool> left;            // the thread is done with it
};

namespace {

// The records of the moved threads, never reused within a run (streams name
// them).
const int TABLES = 512;
HOSTTABLE tables[TABLES];
std::atomic<int> tablesUsed{0};
thread_local HOSTTABLE* myTable; // null: the shared table
thread_local bool ownTable;

// Descriptors of the shared table that a thread with a table of its own
// gave up.
std::atomic<SharedFd*> releasedFds{nullptr};

int CopyKnown(uint64_t key) {
    HOST_CHECK(copies.table == myTable);
    for (int i = 0; i < COPIES; ++i)
        if (copies.entry[i].key == key) return copies.entry[i].fd;
    return -1;
}

int Remember(uint64_t key, int fd) {
    HOST_CHECK(copies.table == myTable);
    Copy* c = &copies.entry[copies.next];
    copies.next = (copies.next + 1) % COPIES;
    if (c->key) close(c->fd);
    c->key = key;
    c->fd = fd;
    return fd;
}

// Closes every copy, in the table they were made in (the caller's still),
// and gives the cache to `table`.
void DropCopies(HOSTTABLE* table) {
    HOST_CHECK(copies.table == myTable);
    for (int i = 0; i < COPIES; ++i)
        if (copies.entry[i].key) {
            close(copies.entry[i].fd);
            copies.entry[i].key = 0;
        }
    copies.next = 0;
    copies.table = table;
}

// A copy from another table, or its failure kept for HostCopyError.
int Copied(int copy, uint64_t key) {
    if (copy >= 0) return Remember(key, copy);
    // A shortage is the caller's to wait out, as for any open (errno says
    // it); any other failure is a refusal.
    APIRET rc = HostErrorOf(errno, NO_ERROR);
    if (rc != ERROR_TOO_MANY_OPEN_FILES && rc != ERROR_NOT_ENOUGH_MEMORY) {
        copyError = errno;
        copiesRefused.store(true, std::memory_order_relaxed);
    }
    return -1;
}

} // namespace

void HostTableCloseGivenUp(void) {
    Drain(&releasedFds, true);
}

static int HostSharedFd(int fd, uint64_t key);

int HostDirFd(const HOSTDIR* dir) {
    if (!dir) {
        errno = EBADF;
        return -1;
    }
    if (!ownTable) return dir->fd;
    Drain(&myTable->toClose, true); // a file opened here and closed elsewhere
    return HostSharedFd(dir->fd, dir->key);
}

// Each thread takes its keys from a range of its own: one shared counter for
// every open of every thread kept moving its line from core to core.
uint64_t HostTableKey(void) {
    const uint64_t RANGE = 1024;
    static thread_local uint64_t next, end;
    if (next == end) {
        next = lastKey.fetch_add(RANGE, std::memory_order_relaxed) + 1;
        end = next + RANGE;
    }
    return next++;
}

// The calling thread's descriptor for `fd` of the shared table.
static int HostSharedFd(int fd, uint64_t key) {
    if (!ownTable) return fd;
    int known = CopyKnown(key);
    if (known >= 0) return known;
    // The process's pidfd names its first thread, whose table is the shared one.
    return Copied(int(syscall(SYS_pidfd_getfd, selfPidfd, fd, 0)), key);
}

HOSTTABLE* HostTableOfCaller(void) {
    return myTable;
}

bool HostTableReachable(const HOSTTABLE* owner) {
    return !owner || owner->pidfd >= 0;
}

int HostTableFd(HOSTTABLE* owner, int fd, uint64_t key) {
    if (owner == myTable) return fd;
    if (!owner) return HostSharedFd(fd, key);
    if (owner->pidfd < 0) {
        errno = EBADF;
        return -1;
    }
    int known = CopyKnown(key);
    if (known >= 0) return known;
    int via = myTable ? HostSharedFd(owner->pidfd, owner->key) : owner->pidfd;
    if (via < 0) return -1;
    return Copied(int(syscall(SYS_pidfd_getfd, via, fd, 0)), key);
}

int HostCopyError(void) {
    int e = copyError;
    copyError = 0;
    return e;
}

void HostTableClose(HOSTTABLE* owner, int fd, void* memory) {
    if (owner == myTable) {
        close(fd);
        free(memory);
    } else if (!owner) {
        Push(&releasedFds, memory, fd);
    } else {
        Push(&owner->toClose, memory, fd);
        // A thread that is done closes nothing more: its table goes with it.
        if (owner->left.load(std::memory_order_acquire)) Drain(&owner->toClose, false);
    }
}

#if defined(__SANITIZE_THREAD__)
#define TARVEX_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TARVEX_TSAN 1
#endif
#endif

bool HostOwnTablesPossible(void) {
#ifdef TARVEX_TSAN
    // ThreadSanitizer keeps one record per descriptor number for the whole
    // process: the same number in two tables looks like a race to it (and
    // trips its own checks), so its builds keep the shared table.
    return false;
#else
    if (selfPidfd >= 0) return true;
    // The first thread must be the one that stays with the shared table; a
    // copy of a descriptor proves that pidfd_getfd is there and allowed.
    if (getpid() != pid_t(syscall(SYS_gettid))) return false;
    int pidfd = int(syscall(SYS_pidfd_open, getpid(), 0));
    if (pidfd < 0) return false;
    int copy = int(syscall(SYS_pidfd_getfd, pidfd, pidfd, 0));
    // close_range too: a thread that moves closes the shared table's
    // descriptors in its copy with it.
    if (copy < 0 || syscall(SYS_close_range, unsigned(copy), unsigned(copy), 0u) != 0) {
        if (copy >= 0) close(copy);
        close(pidfd);
        return false;
    }
    selfPidfd = pidfd;
    return true;
#endif
}

bool HostTableTakeAlone(void) {
#ifdef TARVEX_TSAN
    // As above: main's descriptors and the worker's would share numbers.
    return false;
#else
    if (ownTable || getpid() == pid_t(syscall(SYS_gettid))) return false;
    // The copy keeps main's descriptors too (the queue names' locks): the
    // numbers free in it are the ones the run planned with.
    return unshare(CLONE_FILES) == 0;
#endif
}

bool HostOwnTableEnter(void) {
    if (ownTable) return true;
    if (selfPidfd < 0 || getpid() == pid_t(syscall(SYS_gettid)) ||
        copiesRefused.load(std::memory_order_relaxed))
        return false;
    int at = tablesUsed.fetch_add(1, std::memory_order_relaxed);
    if (at >= TABLES) return false;
    HOSTTABLE* t = &tables[at];
    // Its own pidfd, made in the shared table, lets the other threads reach
    // its descriptors (kernels from 6.9); without it what it opens stays its own.
    t->pidfd = int(syscall(SYS_pidfd_open, pid_t(syscall(SYS_gettid)), PIDFD_THREAD_FLAG));
    t->key = HostTableKey();
    // The copies this thread made are numbers of the shared table: closed
    // there now, since the new table's same numbers will name other files.
    DropCopies(nullptr);
    if (unshare(CLONE_FILES) != 0) {
        if (t->pidfd >= 0) close(t->pidfd);
        t->pidfd = -1;
        return false;
    }
    // The copy of the shared table keeps the standard handles and the pidfd;
    // the rest are the shared table's, closed there by their owners.
    const unsigned pidfd = unsigned(selfPidfd);
    if (pidfd > 3) syscall(SYS_close_range, 3u, pidfd - 1, 0u);
    syscall(SYS_close_range, pidfd + 1 > 3 ? pidfd + 1 : 3u, ~0u, 0u);
    myTable = t;
    ownTable = true;
    copies.table = t;
    return true;
}

bool HostOwnTableHeld(void) {
    return ownTable;
}

void HostOwnTableLeave(void) {
    if (myTable) {
        myTable->left.store(true, std::memory_order_release);
        Drain(&myTable->toClose, true);
    }
    DropCopies(myTable);
}
