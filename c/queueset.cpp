// queueset: the run's queue set (main thread, at set-up and at the end). The
// layer tells a held name from an unusable one and from a registry that
// cannot be used; this module decides what the run does about each and says
// so.
#include "queueset.h"

#include <cerrno>
#include <cstdio>

#include "os2.h"
#include "runerror.h"
#include "shortage.h"

const int FIRST_SET = 1;
const int LAST_SET = 990;

static const char* const kinds[] = {"data", "file", "ff32", "vio"};
const int KINDS = 4;
static HQUEUE held[KINDS];

// Takes every name of one set, or none of them.
static APIRET TakeSet(int set) {
    APIRET rc = NO_ERROR;
    int made = 0;
    for (; made < KINDS; ++made) {
        char name[64];
        snprintf(name, sizeof name, "\\queues\\tarvex\\%s.%03d", kinds[made], set);
        rc = HostQueueNameTake(&held[made], name);
        if (rc != NO_ERROR) break;
    }
    if (rc != NO_ERROR)
        while (made > 0) HostQueueNameGive(held[--made]);
    return rc;
}

// A set that is not to be had, while a later one may be.
static bool NextSetMayDo(APIRET rc) {
    return rc == ERROR_QUE_DUPLICATE || rc == ERROR_ACCESS_DENIED;
}

static APIRET TakeLowestSet(void) {
    APIRET rc = ERROR_QUE_DUPLICATE;
    for (int set = FIRST_SET; set <= LAST_SET; ++set) {
        rc = TakeSet(set);
        if (!NextSetMayDo(rc)) break;
    }
    return rc;
}

int TakeQueueSet(void) {
    static const char noneFree[] = "no queue set from 001 to 990 is free";
    APIRET rc = TakeLowestSet();
    if (NextSetMayDo(rc) && HostQueueGoPrivate(noneFree) == NO_ERROR) rc = TakeLowestSet();
    char line[8192];
    const char* refused = HostQueueRegistryRefused();
    if (rc == NO_ERROR) {
        if (refused != nullptr) {
            snprintf(line, sizeof line, "queue registry %s; this run uses a private one", refused);
            RunNotice(line);
        }
        return 1;
    }
    // Where and why, as far as the layer could tell.
    if (refused != nullptr) {
        snprintf(line, sizeof line, "queue registry %s", refused);
        RunFaultText(line);
    }
    if (const char* failed = HostQueuePrivateFailed()) {
        snprintf(line, sizeof line, "private queue registry %s", failed);
        RunFaultText(line);
    } else {
        const char* where = HostQueueRegistry();
        snprintf(line, sizeof line, "cannot create the queues in %s", where);
        if (int err = ShortageErrno(rc)) {
            RunFault(line, err);
        } else {
            snprintf(line, sizeof line, "cannot create the queues in %s: %s", where,
                     NextSetMayDo(rc) ? noneFree : "refused");
            RunFaultText(line);
        }
    }
    return 0;
}

void GiveQueueSetBack(void) {
    for (HQUEUE name : held) HostQueueNameGive(name);
}
