// ff32: the directory walk. vFindFile splits one file mask into drive,
// directory and name part, picks the drives and walks each start directory:
// the matching files of a directory in listing order, then, with recursion,
// its subdirectories in the reverse of their listing order, each walked
// completely before the next. Main thread only; one walk at a time.
//
// Each directory is listed once, through a handle that stays open: files and
// subdirectories come from the same listing, every file is handed to the
// callback with the directory handle it was listed in (so that it is opened
// relative to it, never by its printed path), and a subdirectory is entered
// relative to its parent only if it is still a directory and not a link.
//
// The walk keeps its levels on the heap, never on the C stack: any depth.
// Only the innermost levels keep their directories open (a budget from the
// descriptor limit); an outer level whose handle was given up is opened again
// from its child's "..", and walked on only if it is still the directory that
// was listed. The printed path grows on the heap as deep as the tree goes.
//
// Ctrl+C may longjmp out of the walk at any callback or host call: no object
// with a destructor lives on these frames, and the next vFindFile releases
// what an abandoned walk left.
#include "tools32.h"
#include "shortage.h"

#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <errno.h>

#include <atomic>

namespace {

// Names in order, each NUL-terminated.
struct NameList {
    char* bytes;
    size_t length, capacity;
    size_t* offsets;
    size_t count, slots;
};

// One directory listed: the files that the mask takes and, with recursion,
// the subdirectories. Listed by the walk itself, or ahead of it by a helper.
struct Listing {
    HOSTDIR* parent; // the directory it is an entry of (a reference), until opened
    char* name;      // that entry's name
    HOSTDIR* dir;    // opened, or null: the entry was no longer a directory
    const char* mask; // the walk's mask and recurse flag when it was made
    LONG recurse;
    NameList files, subdirs;
    Listing** ahead; // per subdirectory, its listing made ahead, or null
    APIRET openRc;   // why dir is null: the open's result
    int lost;        // errno: the listing is incomplete (read error, no memory)
    size_t aheadFrom; // subdirectories from this index on were considered for
                      // the read-ahead (set when listed)
    int state;     // AHEAD_WAITING, AHEAD_LISTING or AHEAD_LISTED: written under
                   // aheadLock with SetState; the walk may read it without
    int abandoned; // under aheadLock: the walk will not take it; its helper frees it
    Listing* prev; // the stack of listings waiting for a helper
    Listing* next;
};
enum { AHEAD_WAITING, AHEAD_LISTING, AHEAD_LISTED };
// Subdirectories of one directory listed ahead of the walk at once.
const size_t AHEAD_PER_DIR = 4;

// One directory of the walk: its handle and the subdirectories still to walk.
struct Level {
    HOSTDIR* dir;      // open, or null when given up for the descriptor budget
    HOSTDIRID id;      // what dir is, taken when its handle is given up, to
                       // check the handle opened again
    NameList subdirs;  // listing order
    Listing** ahead;   // per subdirectory, its listing made ahead, or null
    size_t aheadFrom;  // as in its listing
    size_t count;      // subdirectories still to walk: [0, count), last first
    size_t pathLength; // pathBuffer's length for this directory
};

Level* levels;
size_t depth, levelCapacity;

char* pathBuffer;
size_t pathLength, pathCapacity;

// Set by vFindFile for its walk (a listing keeps its own mask and flag).
const char* storedMask = "*";
LONG storedRecurse;
FindFileCallback storedCallback;
int maskNamesOne; // the mask names one entry: a lookup instead of a listing
void (*storedFault)(const char* dirPath, const char* name, int err);
size_t openBudget; // levels that keep their directory open

// The read-ahead: listings of subdirectories the walk is about to enter,
// made by helpers (threads with nothing else to do) while the walk hands
// out the files of the directories before them. The newest on top, so
// helpers list in the walk's own order. Each holds a directory open until
// the walk takes it: no more of them than aheadBudget.
pthread_mutex_t aheadLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t aheadDone = PTHREAD_COND_INITIALIZER; // a listing became LISTED
Listing* aheadTop;                  // waiting for a helper
std::atomic<int> aheadWaiting{0};   // how many wait; read without the lock
size_t aheadLive;                   // made ahead and not yet taken, under aheadLock
size_t aheadBudget;
// The walk waits for a listing being made by watching it a while (SPIN_NS)
// before it sleeps, where the process may run on four CPUs or more.
bool spinWhileListed;
const long SPIN_NS = 200 * 1000;
void (*helpWake)(void);             // wakes idle helpers when listings wait
void (*waitHook)(void);             // hands on found files before a wait
void (*faultFn)(const char* dirPath, const char* name, int err);

void Fault(const char* name, int err) {
    if (faultFn) faultFn(pathBuffer ? pathBuffer : "", name, err);
}

inline bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

bool Reserve(void** p, size_t* capacity, size_t need, size_t unit) {
    if (need <= *capacity) return true;
    size_t n = *capacity ? *capacity : 16;
    while (n < need) n *= 2;
    void* q = realloc(*p, n * unit);
    if (!q) return false;
    *p = q;
    *capacity = n;
    return true;
}

// False when memory ran out: the name is left out.
bool AddName(NameList* l, const char* name, size_t length) {
    if (!Reserve(reinterpret_cast<void**>(&l->bytes), &l->capacity, l->length + length + 1, 1) ||
        !Reserve(reinterpret_cast<void**>(&l->offsets), &l->slots, l->count + 1, sizeof(size_t)))
        return false;
    memcpy(l->bytes + l->length, name, length + 1);
    l->offsets[l->count++] = l->length;
    l->length += length + 1;
    return true;
}

inline const char* NameAt(const NameList* l, size_t k) {
    return l->bytes + l->offsets[k];
}

void FreeNames(NameList* l) {
    free(l->bytes);
    free(l->offsets);
    memset(l, 0, sizeof *l);
}

// Appends n bytes to pathBuffer; false (pathBuffer unchanged) if memory runs out.
bool PathAppend(const char* s, size_t n) {
    if (!Reserve(reinterpret_cast<void**>(&pathBuffer), &pathCapacity, pathLength + n + 1, 1))
        return false;
    memcpy(pathBuffer + pathLength, s, n);
    pathLength += n;
    pathBuffer[pathLength] = 0;
    return true;
}

void PathCut(size_t length) {
    pathLength = length;
    if (pathBuffer) pathBuffer[length] = 0;
}

Listing* NewListing(HOSTDIR* parent, const char* name, const char* mask, LONG recurse) {
    Listing* l = static_cast<Listing*>(calloc(1, sizeof(Listing)));
    char* copy = strdup(name);
    if (!l || !copy) {
        free(l);
        free(copy);
        return nullptr;
    }
    l->parent = HostDirRetain(parent);
    l->name = copy;
    l->mask = mask;
    l->recurse = recurse;
    return l;
}

void DropAhead(Listing* l);

// The listings made ahead for count subdirectories, none of which the walk
// will take now.
void DropAll(Listing** ahead, size_t count) {
    if (!ahead) return;
    for (size_t k = 0; k < count; ++k)
        if (ahead[k]) DropAhead(ahead[k]);
    free(ahead);
}

// A listing and, made ahead of it, those of its subdirectories.
void FreeListing(Listing* l) {
    DropAll(l->ahead, l->subdirs.count);
    HostDirRelease(l->parent);
    HostDirRelease(l->dir);
    free(l->name);
    FreeNames(&l->files);
    FreeNames(&l->subdirs);
    free(l);
}

// Every entry of the listing: the files that the mask takes (hidden, system
// and read-only ones too, never a directory), and with recursion the plain
// subdirectories, whatever the mask.
int TakeEntry(void* context, const char* name, size_t length, ULONG attr) {
    Listing* l = static_cast<Listing*>(context);
    if (HostSearchWants(attr, FILE_READONLY | FILE_HIDDEN | FILE_SYSTEM) &&
        HostMaskMatch(l->mask, name) && !AddName(&l->files, name, length))
        l->lost = ENOMEM;
    if (l->recurse && (attr & FILE_DIRECTORY) && HostSearchWants(attr, FILE_DIRECTORY) &&
        !AddName(&l->subdirs, name, length))
        l->lost = ENOMEM;
    return 0;
}

// Listings made ahead for the subdirectories of dir that the walk enters
// next: of those still to walk, [0, count), the last AHEAD_PER_DIR, as far
// as the budget allows; those from *from on were considered already. So the
// budget goes to the directories the walk reaches soon, along its own order,
// and not to the far siblings of a wide directory.
void ListAhead(HOSTDIR* dir, const NameList* subdirs, Listing*** ahead, size_t* from,
               size_t count, const char* mask, LONG recurse) {
    size_t low = count > AHEAD_PER_DIR ? count - AHEAD_PER_DIR : 0;
    if (!dir || *from <= low) return;
    pthread_mutex_lock(&aheadLock);
    size_t room = aheadBudget > aheadLive ? aheadBudget - aheadLive : 0;
    if (room == 0) {
        pthread_mutex_unlock(&aheadLock);
        return;
    }
    if (!*ahead) *ahead = static_cast<Listing**>(calloc(subdirs->count, sizeof(Listing*)));
    size_t made = 0;
    if (*ahead) {
        size_t first = *from - low > room ? *from - room : low;
        // The walk's next ends on top, so helpers list in its order.
        for (size_t k = first; k < *from; ++k) {
            Listing* c = NewListing(dir, NameAt(subdirs, k), mask, recurse);
            if (!c) continue;
            (*ahead)[k] = c;
            ++aheadLive, ++made;
            c->next = aheadTop;
            if (aheadTop) aheadTop->prev = c;
            aheadTop = c;
            aheadWaiting.fetch_add(1, std::memory_order_relaxed);
        }
        *from = first;
    }
    pthread_mutex_unlock(&aheadLock);
    if (made && helpWake) helpWake();
}

// Lists the open directory of l; its subdirectories are then listed ahead.
void ListOpened(Listing* l) {
    if (HostDirList(l->dir, TakeEntry, l) != NO_ERROR) l->lost = errno ? errno : EIO;
    l->aheadFrom = l->subdirs.count;
    ListAhead(l->dir, &l->subdirs, &l->ahead, &l->aheadFrom, l->subdirs.count, l->mask, l->recurse);
}

// Opens the listing's directory through its parent and lists it. Short of
// descriptors or memory, it keeps the parent for another try.
void OpenAndList(Listing* l) {
    if (l->parent) {
        l->openRc = HostDirOpenEntry(l->parent, l->name, &l->dir);
        if (l->openRc != NO_ERROR) l->dir = nullptr;
        if (IsShortage(l->openRc)) return;
    }
    HostDirRelease(l->parent);
    l->parent = nullptr;
    if (l->dir) ListOpened(l);
}

size_t OpenLevels();
bool GiveUpOuterHandle();

// Listings made ahead and not yet taken: each may hold a directory.
size_t AheadLive() {
    pthread_mutex_lock(&aheadLock);
    size_t n = aheadLive;
    pthread_mutex_unlock(&aheadLock);
    return n;
}

// Main thread: one wait for a shortage (shortage.h), counted unless others
// hold what the walk waits for: the found files it holds go to the workers
// first, and a Ctrl+C is taken after it. False once the tries are used up.
bool WalkShortageWait(unsigned* tries, unsigned most, bool counted) {
    if (counted && *tries >= most) return false;
    if (waitHook) waitHook();
    if (counted)
        ShortageWait(tries, most);
    else
        DosSleep(SHORTAGE_WAIT_MS);
    DosCheckBreak();
    return true;
}

// Main thread, short of a directory handle: waits a moment and says to try
// again, or says to give up. Handles that others hold (the directories of
// found files not yet searched) come back; when the walk holds every handle
// of the limit itself, none will; any other shortage gets a moment.
bool WaitForHandles(unsigned* tries) {
    size_t own = OpenLevels() + AheadLive();
    size_t open = size_t(HostDirsOpen());
    int limit = HostDirLimit();
    if (open <= own && limit > 0 && own >= size_t(limit)) return false;
    return WalkShortageWait(tries, SHORTAGE_TRIES_ALONE, open <= own);
}

// Main thread: opens and lists a directory for the walk. While descriptors
// or memory run short, it first gives up the handle of an outer level, then
// waits: for as long as others (found files not yet searched) hold
// directories, since they give them back, else a moment. A shortage that
// outlasts that is said; the directory is left out.
void WalkOpenAndList(Listing* l) {
    unsigned tries = 0;
    for (;;) {
        OpenAndList(l);
        if (!IsShortage(l->openRc) || !l->parent) return;
        if (GiveUpOuterHandle()) continue;
        if (!WaitForHandles(&tries)) {
            Fault(l->name, ShortageErrno(l->openRc));
            HostDirRelease(l->parent);
            l->parent = nullptr;
            return;
        }
    }
}

inline void SetState(Listing* l, int state) {
    std::atomic_ref<int>(l->state).store(state, std::memory_order_release);
}

void Unlink(Listing* l) {
    if (l->prev) l->prev->next = l->next;
    else aheadTop = l->next;
    if (l->next) l->next->prev = l->prev;
    l->prev = l->next = nullptr;
    aheadWaiting.fetch_sub(1, std::memory_order_relaxed);
}

// Main thread: the walk takes a listing made ahead, listing it itself if no
// helper has begun, waiting if one is at it (a safe point for Ctrl+C, with
// the lock given up).
void TakeAhead(Listing* l) {
    pthread_mutex_lock(&aheadLock);
    --aheadLive;
    if (l->state == AHEAD_WAITING) {
        Unlink(l);
        SetState(l, AHEAD_LISTING);
        pthread_mutex_unlock(&aheadLock);
        WalkOpenAndList(l);
        return;
    }
    if (l->state == AHEAD_LISTING && spinWhileListed) {
        // A listing takes tens of microseconds, less than a wake-up after
        // it: with cores to spare the walk watches it for a while first.
        pthread_mutex_unlock(&aheadLock);
        struct timespec t0, t;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        for (unsigned i = 1;; ++i) {
            if (std::atomic_ref<int>(l->state).load(std::memory_order_acquire) == AHEAD_LISTED)
                break;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
            if (i % 64 == 0) {
                clock_gettime(CLOCK_MONOTONIC, &t);
                if ((t.tv_sec - t0.tv_sec) * 1000000000L + (t.tv_nsec - t0.tv_nsec) > SPIN_NS) break;
            }
        }
        pthread_mutex_lock(&aheadLock);
    }
    while (l->state != AHEAD_LISTED) {
        struct timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        t.tv_nsec += 10 * 1000 * 1000;
        if (t.tv_nsec >= 1000000000L) t.tv_nsec -= 1000000000L, t.tv_sec += 1;
        pthread_cond_timedwait(&aheadDone, &aheadLock, &t);
        if (DosBreakPending()) {
            pthread_mutex_unlock(&aheadLock);
            DosCheckBreak();
            pthread_mutex_lock(&aheadLock);
        }
    }
    pthread_mutex_unlock(&aheadLock);
    // The helper was short of descriptors or memory: the walk tries itself.
    if (l->parent) WalkOpenAndList(l);
}

// A listing made ahead that the walk will not take.
void DropAhead(Listing* l) {
    pthread_mutex_lock(&aheadLock);
    --aheadLive;
    if (l->state == AHEAD_LISTING) {
        l->abandoned = 1; // its helper frees it
        pthread_mutex_unlock(&aheadLock);
        return;
    }
    if (l->state == AHEAD_WAITING) Unlink(l);
    pthread_mutex_unlock(&aheadLock);
    FreeListing(l);
}

void ReleaseLevel(Level* level) {
    DropAll(level->ahead, level->subdirs.count);
    HostDirRelease(level->dir);
    FreeNames(&level->subdirs);
    memset(level, 0, sizeof *level);
}

// Levels that hold their directory open.
size_t OpenLevels() {
    size_t n = 0;
    for (size_t k = 0; k < depth; ++k) n += levels[k].dir != nullptr;
    return n;
}

// Gives up a level's handle, keeping what the directory is, so that the
// handle opened again through its child's ".." can be checked. A handle
// whose identity cannot be had stays open (false).
bool GiveUpHandle(Level* level) {
    if (!level->dir || !HostDirIdOf(level->dir, &level->id)) return false;
    HostDirRelease(level->dir);
    level->dir = nullptr;
    return true;
}

// Gives up the handle of the outermost level that holds one, except the two
// innermost (the directory being walked and its parent). False when there
// is none.
bool GiveUpOuterHandle() {
    for (size_t k = 0; k + 2 < depth; ++k)
        if (GiveUpHandle(&levels[k])) return true;
    return false;
}

// The new innermost level takes its directory's listing: its next
// subdirectories are listed ahead while the files go to the callback in
// listing order; unless it stops the directory, the subdirectories stay to
// be walked, with what was listed ahead of them. A listing that is
// incomplete is said (path: pathBuffer, the directory's own).
void EnterLevel(Level* level, Listing* l) {
    if (l->lost) Fault("", l->lost);
    level->dir = l->dir;
    l->dir = nullptr;
    level->pathLength = pathLength;
    level->subdirs = l->subdirs;
    level->ahead = l->ahead;
    level->aheadFrom = l->aheadFrom;
    level->count = level->subdirs.count;
    memset(&l->subdirs, 0, sizeof l->subdirs);
    l->ahead = nullptr;
    ListAhead(level->dir, &level->subdirs, &level->ahead, &level->aheadFrom, level->count,
              storedMask, storedRecurse);
    int stopped = 0;
    for (size_t k = 0; k < l->files.count && !stopped; ++k)
        stopped = storedCallback(pathBuffer, NameAt(&l->files, k), level->dir) != 0;
    if (stopped) {
        // A stopped directory's listings made ahead go with it.
        DropAll(level->ahead, level->subdirs.count);
        level->ahead = nullptr;
        FreeNames(&level->subdirs);
        level->count = 0;
    }
    FreeListing(l);
}

// The start directory's level: listed by the walk, or looked up for a mask
// that names one entry without recursion.
void EnterStart(Level* level, HOSTDIR* start) {
    if (maskNamesOne && !storedRecurse) {
        level->dir = start;
        level->pathLength = pathLength;
        ULONG attr;
        if (HostDirLookup(start, storedMask, &attr) == NO_ERROR &&
            HostSearchWants(attr, FILE_READONLY | FILE_HIDDEN | FILE_SYSTEM))
            storedCallback(pathBuffer, storedMask, start);
        return;
    }
    Listing* l = static_cast<Listing*>(calloc(1, sizeof(Listing)));
    if (!l) {
        level->dir = start;
        level->pathLength = pathLength;
        Fault("", ENOMEM);
        return;
    }
    l->dir = start;
    l->mask = storedMask;
    l->recurse = storedRecurse;
    ListOpened(l);
    EnterLevel(level, l);
}

// Opens a parent level's directory again through its child's "..", waiting
// out a shortage as WalkOpenAndList does; false if it is no longer the
// directory that was listed, or cannot be had (said).
bool OpenParentLevel(Level* top, Level* parent) {
    unsigned tries = 0;
    for (;;) {
        APIRET rc = HostDirOpenParent(top->dir, parent->id, &parent->dir);
        if (rc == NO_ERROR) return true;
        parent->dir = nullptr;
        if (!IsShortage(rc)) return false;
        if (GiveUpOuterHandle()) continue;
        if (!WaitForHandles(&tries)) {
            PathCut(parent->pathLength);
            Fault("", ShortageErrno(rc));
            return false;
        }
    }
}

// Walks one start directory and everything below it.
void WalkFrom(HOSTDIR* start) {
    if (!Reserve(reinterpret_cast<void**>(&levels), &levelCapacity, 1, sizeof(Level))) {
        HostDirRelease(start);
        Fault("", ENOMEM);
        return;
    }
    depth = 1;
    memset(&levels[0], 0, sizeof(Level));
    EnterStart(&levels[0], start);
    while (depth > 0) {
        Level* top = &levels[depth - 1];
        if (top->count == 0) {
            // Done with this directory: back to its parent, whose handle may
            // have been given up. It is opened again (also with nothing left
            // to walk, since its own parent may be reached only through it)
            // and walked on only if it is still the directory that was listed.
            if (depth >= 2) {
                Level* parent = &levels[depth - 2];
                if (!parent->dir && (!top->dir || !OpenParentLevel(top, parent)))
                    parent->count = 0;
            }
            PathCut(top->pathLength);
            ReleaseLevel(top);
            --depth;
            if (depth > 0) PathCut(levels[depth - 1].pathLength);
            continue;
        }
        // The next subdirectory, from the last listed to the first: listed
        // ahead, or now.
        size_t k = --top->count;
        const char* name = NameAt(&top->subdirs, k);
        // The read-ahead of this directory moves on with the walk.
        ListAhead(top->dir, &top->subdirs, &top->ahead, &top->aheadFrom, top->count, storedMask,
                  storedRecurse);
        Listing* l = top->ahead ? top->ahead[k] : nullptr;
        if (l) {
            top->ahead[k] = nullptr;
            TakeAhead(l);
        } else {
            if (!top->dir) continue;
            if (!(l = NewListing(top->dir, name, storedMask, storedRecurse))) {
                Fault(name, ENOMEM);
                continue;
            }
            WalkOpenAndList(l);
        }
        if (!l->dir) {
            FreeListing(l);
            continue;
        }
        if (!PathAppend(name, strlen(name)) || !PathAppend("\\", 1) ||
            !Reserve(reinterpret_cast<void**>(&levels), &levelCapacity, depth + 1,
                     sizeof(Level))) {
            PathCut(levels[depth - 1].pathLength);
            Fault(name, ENOMEM);
            FreeListing(l);
            continue;
        }
        Level* level = &levels[depth++];
        memset(level, 0, sizeof *level);
        // Only the innermost levels keep their directories open.
        if (depth > openBudget) GiveUpHandle(&levels[depth - 1 - openBudget]);
        EnterLevel(level, l);
    }
}

void WalkPath(void) {
    HOSTDIR* start = nullptr;
    APIRET rc;
    unsigned tries = 0;
    // Nothing of this walk holds a directory yet: a shortage is waited out
    // only as long as what an earlier mask's files hold.
    while (IsShortage(rc = HostDirOpenPath(pathBuffer ? pathBuffer : "", &start)) &&
           WalkShortageWait(&tries, SHORTAGE_TRIES_START, HostDirsOpen() == 0)) {
    }
    if (rc != NO_ERROR) {
        if (IsShortage(rc)) Fault("", ShortageErrno(rc));
        return;
    }
    WalkFrom(start);
}

} // namespace

void vFindFile(char* spec, const char* directoryOverride, const char* driveList, LONG recurse,
               FindFileCallback callback) {
    // A jump out of an earlier walk may have left levels behind.
    while (depth > 0) ReleaseLevel(&levels[--depth]);
    PathCut(0);
    storedMask = "*";
    if (!spec || !callback) return;
    if (directoryOverride && !directoryOverride[0]) directoryOverride = nullptr;
    if (driveList && !driveList[0]) driveList = nullptr;
    if (!openBudget) {
        openBudget = vFindFileOpenBudget();
        aheadBudget = openBudget / 2 < 64 ? openBudget / 2 : 64;
    }
    cpu_set_t cpus;
    spinWhileListed = sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) >= 4;
    faultFn = storedFault;

    // Split: drive (any character before a colon), directory up to the last
    // separator, then the name part, itself split at its last dot.
    char drive[3] = {0, 0, 0};
    const char* rest = spec;
    if (spec[0] && spec[1] == ':') {
        drive[0] = spec[0], drive[1] = ':';
        rest = spec + 2;
    }
    const char* namePart = rest;
    for (const char* p = rest; *p; ++p)
        if (IsSeparator(*p)) namePart = p + 1;
    size_t dirLength = static_cast<size_t>(namePart - rest);
    const char* dot = strrchr(namePart, '.');
    size_t nameLength = dot ? static_cast<size_t>(dot - namePart) : strlen(namePart);
    size_t extLength = dot ? strlen(dot) : 0;
    // A name or extension part that no directory entry can have is refused
    // whole rather than cut into another mask.
    if (nameLength >= CCHMAXPATHCOMP || extLength >= CCHMAXPATHCOMP) return;

    if (driveList && !drive[0]) drive[0] = 'C', drive[1] = ':';

    // The starting path: drive, then the override (with a separator after it)
    // or the file spec's directory.
    if (!PathAppend(drive, strlen(drive))) return;
    if (directoryOverride) {
        size_t n = strlen(directoryOverride);
        if (!PathAppend(directoryOverride, n)) return PathCut(0);
        if (pathLength > 0 && !IsSeparator(pathBuffer[pathLength - 1]) && !PathAppend("\\", 1))
            return PathCut(0);
    } else if (!PathAppend(rest, dirLength)) {
        return PathCut(0);
    }

    // The file spec keeps its name part, which is the mask of every directory.
    memmove(spec, namePart, nameLength + extLength + 1);
    storedMask = spec;
    storedRecurse = recurse;
    storedCallback = callback;
    maskNamesOne = spec[0] && HostMaskNamesOne(spec);

    size_t startLength = pathLength;
    if (driveList) {
        for (const char* d = driveList; *d; ++d) {
            pathBuffer[0] = *d;
            PathCut(startLength);
            WalkPath();
        }
    } else if (pathLength >= 2 && pathBuffer[0] == '*' && pathBuffer[1] == ':') {
        ULONG current = 0, map = 0;
        // A failing drive-map query walks no drive.
        if (DosQueryCurrentDisk(&current, &map) == NO_ERROR) {
            for (int bit = 2; bit < 26; ++bit) {
                if (!(map & (1u << bit))) continue;
                pathBuffer[0] = static_cast<char>('A' + bit);
                PathCut(startLength);
                WalkPath();
            }
        }
    } else {
        WalkPath();
    }

    PathCut(0);
    storedMask = "*";
}

// A quarter of the descriptor limit: the rest is for the files and
// directories that the search holds, and for the process's own.
size_t vFindFileOpenBudget(void) {
    if (openBudget) return openBudget;
    struct rlimit rl;
    size_t budget = 64;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        budget = static_cast<size_t>(rl.rlim_cur) / 4;
    if (budget > 256) budget = 256;
    if (budget < 1) budget = 1;
    return budget;
}

void vFindFileSetBudget(size_t open, size_t ahead) {
    openBudget = open ? open : 1;
    aheadBudget = ahead;
}

void vFindFileOnFault(void (*fault)(const char* dirPath, const char* name, int err)) {
    storedFault = fault;
}

int vFindFileHelpWanted(void) {
    return aheadWaiting.load(std::memory_order_relaxed) > 0;
}

int vFindFileHelp(void) {
    pthread_mutex_lock(&aheadLock);
    Listing* l = aheadTop;
    if (!l) {
        pthread_mutex_unlock(&aheadLock);
        return 0;
    }
    Unlink(l);
    SetState(l, AHEAD_LISTING);
    pthread_mutex_unlock(&aheadLock);
    OpenAndList(l);
    pthread_mutex_lock(&aheadLock);
    int abandoned = l->abandoned;
    SetState(l, AHEAD_LISTED);
    pthread_cond_broadcast(&aheadDone);
    pthread_mutex_unlock(&aheadLock);
    if (abandoned) FreeListing(l);
    return 1;
}

void vFindFileOnHelpWanted(void (*wake)(void)) {
    helpWake = wake;
}

void vFindFileOnWait(void (*handOn)(void)) {
    waitHook = handOn;
}
