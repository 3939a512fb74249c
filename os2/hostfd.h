// hostfd.h: what the host layer's directory handles (hostdir.cpp), descriptor
// tables (owntable.cpp) and listings (dosfind.cpp) share; not for the
// program's modules.
#pragma once

#include "os2.h"

#include <atomic>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "hostcheck.h"

// The calls made once or more for every file, made directly: the C
// library's wrappers are cancellation points, which in a process with
// threads cost two atomic operations around every call, and no thread here
// is ever cancelled. The sanitizers' builds keep the wrappers, which they
// watch. -1 and errno as the wrappers.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HOST_WRAPPED_CALLS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define HOST_WRAPPED_CALLS 1
#endif
#endif
#ifdef HOST_WRAPPED_CALLS
inline ssize_t HostRead(int fd, void* p, size_t n) { return read(fd, p, n); }
inline int HostOpenAt(int dirFd, const char* name, int flags) { return openat(dirFd, name, flags); }
inline int HostClose(int fd) { return close(fd); }
#else
inline ssize_t HostRead(int fd, void* p, size_t n) {
    return ssize_t(syscall(SYS_read, fd, p, n));
}
inline int HostOpenAt(int dirFd, const char* name, int flags) {
    return int(syscall(SYS_openat, dirFd, name, flags, 0));
}
inline int HostClose(int fd) {
    return int(syscall(SYS_close, fd));
}
#endif

// A rule of the host layer's (hostcheck.h).
#define HOST_CHECK(cond) CHECKED_RULE("host rule broken", cond)

struct HOSTDIR {
    std::atomic<int> refs;
    int fd;             // in the shared table
    uint64_t key;       // names the handle among a thread's copies
    HOSTDIR* nextClose; // released on a thread with a table of its own
    // Asked at its open (idAtOpen), or where its open stayed on its
    // parent's mount, once wanted (idAsked): only the walk asks, for a handle
    // it gives up. Another thread reads id and idKnown only where idAtOpen is
    // set: they were then written before the handle was shared, and stay.
    HOSTDIRID id;
    bool idAsked;
    bool idKnown;
    bool idAtOpen;
    // On a file system whose regular files end where a read of them falls
    // short (a local disk's or memory's, not /proc's, a network's or FUSE's).
    bool shortReadEnds;
};

// The OS/2 error of an errno from a file system call: the one mapping of
// the host layer's (an errno it does not name gives `other`).
APIRET HostErrorOf(int e, APIRET other);

// On a thread of the shared table: closes the shared table's descriptors
// that threads with tables of their own gave up (owntable.cpp).
void HostTableCloseGivenUp(void);

// The descriptor of a stream, reachable from the calling thread (stream.cpp;
// for filemap.cpp): -1 with errno set where it cannot be had.
int HostStreamFd(STREAM* s);
