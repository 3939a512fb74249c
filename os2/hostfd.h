// hostfd.h: what the host layer's directory handles (hostdir.cpp), descriptor
// tables (owntable.cpp) and listings (dosfind.cpp) share; not for the
// program's modules.
#pragma once

#include "os2.h"

#include <atomic>

#include "hostcheck.h"

// A rule of the host layer's (hostcheck.h).
#define HOST_CHECK(cond) CHECKED_RULE("host rule broken", cond)

struct HOSTDIR {
    std::atomic<int> refs;
    int fd;             // in the shared table
    uint64_t key;       // names the handle among a thread's copies
    HOSTDIR* nextClose; // released on a thread with a table of its own
    HOSTDIRID id; // asked at its open (idKnown)
    bool idKnown;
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
