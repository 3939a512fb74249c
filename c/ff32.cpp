// ff32: the directory walk. vFindFileQueue splits one file mask into drive,
// directory and name part, picks the drives and walks each start directory:
// the matching files of a directory in listing order, then, with recursion,
// its subdirectories in the reverse of their listing order, each walked
// completely before the next. One walk at a time, made in steps
// (vFindFileStep) by whichever thread holds it; the read-ahead's listings
// by any thread of the shared descriptor table (vFindFileHelp).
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
// A step ends between two files, or before a directory that cannot be
// opened yet: the walk's state is on the heap, and the next step goes on
// from there. A jump out of a callback leaves the walk half done: no object
// with a destructor lives on these frames, and the next walk releases it.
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
// Subdirectories of one directory listed ahead of the walk at once: enough
// that idle workers always find listings to make while the walk hands out
// files (with four, they slept while the walk listed for itself).
const size_t AHEAD_PER_DIR = 64;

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
    NameList files;    // the files that the mask takes, listing order
    size_t nextFile;   // the next of them for the callback
    int firstIsStream; // files[0] is a stream that the mask names (start level)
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
int maskTyped;    // the mask as typed has no wildcard: it may name a stream
FindFileCallback streamCallback; // for such a stream; null: streams are skipped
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
// The walk watches a listing being made for a while (SPIN_NS), where the
// process may run on four CPUs or more, before it lists the directory itself.
bool spinWhileListed;
const long SPIN_NS = 100 * 1000;
void (*helpWake)(void);             // wakes idle helpers when listings wait
// Hands on the found files the walk holds before a wait; nonzero when found
// files wait for a worker (the walk then pauses instead of waiting).
int (*waitHook)(void);
void (*faultFn)(const char* dirPath, const char* name, int err);
int (*lastingFn)(const char* dirPath, const char* name, int err);

int maskFaults; // directories of the current mask that could not be searched
int faultHostForm; // faults name their directory as the host opens it (vFindFileFaultsInHostForm)

size_t MakeHostDir(char* out, size_t cb);

// Says a fault of the walk, or, with lasting, asks lastingFn first whether
// the shortage lasts (said there).
void SayFault(const char* name, int err, bool lasting) {
    ++maskFaults;
    if (!faultFn) return;
    // Made for each fault, not from the files' copy: a fault may come after
    // a subdirectory was left, or at a start that did not open. Short of
    // memory, the walk's own form is said.
    char* host = nullptr;
    if (faultHostForm && pathBuffer) {
        const size_t n = MakeHostDir(nullptr, 0);
        if ((host = static_cast<char*>(malloc(n + 1)))) host[MakeHostDir(host, n)] = 0;
    }
    const char* dir = host ? host : pathBuffer ? pathBuffer : "";
    if (!(lasting && lastingFn && lastingFn(dir, name, err))) faultFn(dir, name, err);
    free(host);
}

void Fault(const char* name, int err) {
    SayFault(name, err, false);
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

// One wait for a shortage (shortage.h), counted unless others hold what the
// walk waits for; the found files it holds go to the workers first. False
// once the tries are used up.
bool WalkShortageWait(unsigned* tries, unsigned most, bool counted) {
    if (counted && *tries >= most) return false;
    if (waitHook) waitHook();
    if (counted)
        ShortageWait(tries, most);
    else
        DosSleep(SHORTAGE_WAIT_MS);
    return true;
}

enum { HANDLES_GIVE_UP, HANDLES_AGAIN, HANDLES_PAUSE, HANDLES_NONE };

// Short of a directory handle: try again after a moment, pause the walk, or
// give up. Handles that others hold (the directories of found files not yet
// searched) come back: while found files wait for a worker the walk pauses,
// so that its own thread may search them. When the walk holds every handle
// of the limit itself, none will (HANDLES_NONE: the directory is left out,
// or the shortage lasts); it first pauses while found files wait, so that
// they are searched, and their faults said, before it; any other shortage
// gets a moment.
int WaitForHandles(unsigned* tries) {
    size_t own = OpenLevels() + AheadLive();
    size_t open = size_t(HostDirsOpen());
    int limit = HostDirLimit();
    if (open <= own && limit > 0 && own >= size_t(limit))
        return waitHook && waitHook() ? HANDLES_PAUSE : HANDLES_NONE;
    if (open > own && waitHook && waitHook()) return HANDLES_PAUSE;
    return WalkShortageWait(tries, SHORTAGE_TRIES_ALONE, open <= own) ? HANDLES_AGAIN
                                                                      : HANDLES_GIVE_UP;
}

// Opens and lists a directory for the walk. While descriptors or memory run
// short, it first gives up the handle of an outer level, then waits or
// pauses (WaitForHandles). A shortage that outlasts that is said; the
// directory is left out. True when the walk pauses: the listing keeps its
// parent for the next step.
bool WalkOpenAndList(Listing* l) {
    unsigned tries = 0;
    for (;;) {
        OpenAndList(l);
        if (!IsShortage(l->openRc) || !l->parent) return false;
        if (GiveUpOuterHandle()) continue;
        int next = WaitForHandles(&tries);
        if (next == HANDLES_PAUSE) return true;
        if (next == HANDLES_GIVE_UP || next == HANDLES_NONE) {
            SayFault(l->name, ShortageErrno(l->openRc), next == HANDLES_NONE);
            HostDirRelease(l->parent);
            l->parent = nullptr;
            return false;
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

// The walk takes a listing made ahead: it is the walk's to list if no helper
// has begun (its parent is still set). If a helper is at it, the walk
// watches it for a while where CPUs are many (a listing takes tens of
// microseconds, less than a wake-up after it); then, if it may (mayLeave),
// it leaves the listing to its helper, which frees it, and lists the
// directory itself: a helper that lost its CPU holds up nobody. False when
// it left it.
bool TakeAhead(Listing* l, bool mayLeave) {
    pthread_mutex_lock(&aheadLock);
    --aheadLive;
    if (l->state == AHEAD_WAITING) {
        Unlink(l);
        SetState(l, AHEAD_LISTING);
        pthread_mutex_unlock(&aheadLock);
        return true;
    }
    if (l->state == AHEAD_LISTING && spinWhileListed) {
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
    if (l->state == AHEAD_LISTING && mayLeave) {
        l->abandoned = 1;
        pthread_mutex_unlock(&aheadLock);
        return false;
    }
    while (l->state != AHEAD_LISTED) pthread_cond_wait(&aheadDone, &aheadLock);
    pthread_mutex_unlock(&aheadLock);
    return true;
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
    FreeNames(&level->files);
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
// subdirectories are listed ahead while its files go to the callback, in
// listing order, one step at a time. A listing that is incomplete is said
// (path: pathBuffer, the directory's own).
// Counts the levels entered: the host form of the directory whose files are
// given is made once for them (vFindFileHostDir).
uint64_t levelsEntered;
char* hostDir;
size_t hostDirLength, hostDirCapacity;
uint64_t hostDirOf = UINT64_MAX; // levelsEntered when hostDir was made

void EnterLevel(Level* level, Listing* l) {
    ++levelsEntered;
    // The level's length first: the fault's host form is made from it.
    level->pathLength = pathLength;
    if (l->lost) Fault("", l->lost);
    level->dir = l->dir;
    l->dir = nullptr;
    level->files = l->files;
    level->nextFile = 0;
    level->subdirs = l->subdirs;
    level->ahead = l->ahead;
    level->aheadFrom = l->aheadFrom;
    level->count = level->subdirs.count;
    memset(&l->files, 0, sizeof l->files);
    memset(&l->subdirs, 0, sizeof l->subdirs);
    l->ahead = nullptr;
    ListAhead(level->dir, &level->subdirs, &level->ahead, &level->aheadFrom, level->count,
              storedMask, storedRecurse);
    FreeListing(l);
}

// The callback stopped a directory: its other files and its subdirectories
// go, with what was listed ahead of them.
void StopLevel(Level* level) {
    FreeNames(&level->files);
    level->nextFile = 0;
    DropAll(level->ahead, level->subdirs.count);
    level->ahead = nullptr;
    FreeNames(&level->subdirs);
    level->count = 0;
}

// The start directory's level: listed by the walk, or looked up for a mask
// that names one entry without recursion. A stream (FIFO, character device)
// that the typed path names, which no listing gives, comes first.
void EnterStart(Level* level, HOSTDIR* start) {
    ++levelsEntered; // a level of a mask that names one entry is entered here
    const bool stream = maskTyped && streamCallback && HostDirNamesStream(start, storedMask);
    if (maskNamesOne && !storedRecurse) {
        level->dir = start;
        level->pathLength = pathLength;
        ULONG attr;
        if ((stream || (HostDirLookup(start, storedMask, &attr) == NO_ERROR &&
                        HostSearchWants(attr, FILE_READONLY | FILE_HIDDEN | FILE_SYSTEM))) &&
            !AddName(&level->files, storedMask, strlen(storedMask)))
            Fault("", ENOMEM);
        level->firstIsStream = stream && level->files.count == 1;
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
    const bool streamFirst = stream && AddName(&l->files, storedMask, strlen(storedMask));
    if (stream && !streamFirst) Fault("", ENOMEM);
    ListOpened(l);
    EnterLevel(level, l);
    level->firstIsStream = streamFirst;
}

enum { PARENT_OPENED, PARENT_GONE, PARENT_PAUSE };

// Opens a parent level's directory again through its child's "..", waiting
// out a shortage or pausing for it as WalkOpenAndList does. PARENT_GONE if
// it is no longer the directory that was listed, or cannot be had (said).
int OpenParentLevel(Level* top, Level* parent) {
    unsigned tries = 0;
    for (;;) {
        APIRET rc = HostDirOpenParent(top->dir, parent->id, &parent->dir);
        if (rc == NO_ERROR) return PARENT_OPENED;
        parent->dir = nullptr;
        if (!IsShortage(rc)) return PARENT_GONE;
        if (GiveUpOuterHandle()) continue;
        int next = WaitForHandles(&tries);
        if (next == HANDLES_PAUSE) return PARENT_PAUSE;
        if (next == HANDLES_GIVE_UP || next == HANDLES_NONE) {
            PathCut(parent->pathLength);
            SayFault("", ShortageErrno(rc), next == HANDLES_NONE);
            return PARENT_GONE;
        }
    }
}

// ---- The walk as steps ---------------------------------------------------------

// One start directory of a mask (a drive list gives several), in order.
struct Start {
    char* path;        // the starting path, or null: the mask walks nothing
    const char* mask;  // the mask's name part (the caller's spec, rewritten)
    LONG recurse;
    FindFileCallback callback;
    int namesOne;
    size_t maskIndex;  // which vFindFileQueue call it came from
    int lastOfMask;
    int typed;         // the mask holds no wildcard, drive list or override
};

Start* starts;
size_t startCount, startCapacity, startAt; // startAt: the next to begin
int inStart;           // starts[startAt - 1] is being walked
size_t masksQueued;
unsigned long maskFiles; // files of the current mask given to the callback
void (*maskDoneFn)(size_t mask, unsigned long files, int faults);
// A subdirectory whose open paused the walk: tried again by the next step.
Listing* pendingListing;

void ForgetWalk() {
    while (depth > 0) ReleaseLevel(&levels[--depth]);
    if (pendingListing) FreeListing(pendingListing);
    pendingListing = nullptr;
    for (size_t k = 0; k < startCount; ++k) free(starts[k].path);
    startCount = startAt = 0;
    inStart = 0;
    masksQueued = 0;
    maskFiles = 0;
    maskFaults = 0;
    PathCut(0);
    storedMask = "*";
}

void EndStart() {
    const Start& s = starts[startAt - 1];
    inStart = 0;
    PathCut(0);
    storedMask = "*";
    if (s.lastOfMask) {
        if (maskDoneFn) maskDoneFn(s.maskIndex, maskFiles, maskFaults);
        maskFiles = 0;
        maskFaults = 0;
    }
}

// Begins the next start: its directory opened and listed. False when the
// walk pauses (a shortage while found files hold directories).
bool BeginStart() {
    const Start& s = starts[startAt];
    storedMask = s.mask;
    storedRecurse = s.recurse;
    storedCallback = s.callback;
    maskNamesOne = s.namesOne;
    maskTyped = s.typed;
    PathCut(0);
    if (!s.path) {
        ++startAt;
        inStart = 1;
        return true;
    }
    if (!PathAppend(s.path, strlen(s.path))) {
        ++startAt;
        inStart = 1;
        Fault("", ENOMEM);
        return true;
    }
    HOSTDIR* start = nullptr;
    APIRET rc;
    unsigned tries = 0;
    // Nothing of this walk holds a directory yet: a shortage is waited out
    // only as long as what an earlier mask's files hold.
    while (IsShortage(rc = HostDirOpenPath(pathBuffer, &start))) {
        if (HostDirsOpen() > 0 && waitHook && waitHook()) {
            PathCut(0);
            return false;
        }
        if (!WalkShortageWait(&tries, SHORTAGE_TRIES_START, HostDirsOpen() == 0)) break;
    }
    ++startAt;
    inStart = 1;
    if (rc != NO_ERROR) {
        if (IsShortage(rc)) Fault("", ShortageErrno(rc));
        if (rc == ERROR_ACCESS_DENIED) {
            // Said as a directory is ("sub", not "sub\"); a root keeps its separator.
            if (pathLength > 1 && IsSeparator(pathBuffer[pathLength - 1]) &&
                pathBuffer[pathLength - 2] != ':')
                PathCut(pathLength - 1);
            Fault("", EACCES);
        }
        return true;
    }
    if (!Reserve(reinterpret_cast<void**>(&levels), &levelCapacity, 1, sizeof(Level))) {
        HostDirRelease(start);
        Fault("", ENOMEM);
        return true;
    }
    depth = 1;
    memset(&levels[0], 0, sizeof(Level));
    EnterStart(&levels[0], start);
    return true;
}

// Back from a directory that is done to its parent, whose handle may have
// been given up. It is opened again (also with nothing left to walk, since
// its own parent may be reached only through it) and walked on only if it
// is still the directory that was listed. False when the walk pauses: the
// next step comes back here.
bool LeaveLevel() {
    Level* top = &levels[depth - 1];
    if (depth >= 2) {
        Level* parent = &levels[depth - 2];
        if (!parent->dir) {
            int r = top->dir ? OpenParentLevel(top, parent) : PARENT_GONE;
            if (r == PARENT_PAUSE) return false;
            if (r == PARENT_GONE) parent->count = 0;
        }
    }
    PathCut(top->pathLength);
    ReleaseLevel(top);
    --depth;
    if (depth > 0) PathCut(levels[depth - 1].pathLength);
    return true;
}

// Enters the innermost level's next subdirectory, from the last listed to
// the first: listed ahead, or now. False when the walk pauses.
bool EnterNext() {
    Level* top = &levels[depth - 1];
    size_t k = top->count - 1;
    const char* name = NameAt(&top->subdirs, k);
    Listing* l = pendingListing;
    pendingListing = nullptr;
    if (!l) {
        // The read-ahead of this directory moves on with the walk.
        ListAhead(top->dir, &top->subdirs, &top->ahead, &top->aheadFrom, k, storedMask,
                  storedRecurse);
        l = top->ahead ? top->ahead[k] : nullptr;
        if (l) {
            top->ahead[k] = nullptr;
            // Left to a helper that is still at it: listed again here.
            if (!TakeAhead(l, top->dir != nullptr)) l = nullptr;
        }
        if (!l) {
            if (!top->dir) {
                top->count = k;
                return true;
            }
            if (!(l = NewListing(top->dir, name, storedMask, storedRecurse))) {
                top->count = k;
                Fault(name, ENOMEM);
                return true;
            }
        }
    }
    // Not opened yet, or its helper was short of descriptors or memory.
    if (l->parent && WalkOpenAndList(l)) {
        pendingListing = l;
        return false;
    }
    top->count = k;
    if (!l->dir) {
        // Gone or no longer a directory: quiet. Closed to this user: said.
        if (l->openRc == ERROR_ACCESS_DENIED) Fault(name, EACCES);
        FreeListing(l);
        return true;
    }
    if (!PathAppend(name, strlen(name)) || !PathAppend("\\", 1) ||
        !Reserve(reinterpret_cast<void**>(&levels), &levelCapacity, depth + 1, sizeof(Level))) {
        PathCut(levels[depth - 1].pathLength);
        Fault(name, ENOMEM);
        FreeListing(l);
        return true;
    }
    Level* level = &levels[depth++];
    memset(level, 0, sizeof *level);
    // Only the innermost levels keep their directories open.
    if (depth > openBudget) GiveUpHandle(&levels[depth - 1 - openBudget]);
    EnterLevel(level, l);
    return true;
}

// Records one mask's start directories (see vFindFileQueue).
void QueueMask(char* spec, const char* directoryOverride, const char* driveList, LONG recurse,
               FindFileCallback callback) {
    size_t maskIndex = masksQueued++;
    // The path as the user typed it may name a stream (not with a drive list:
    // its drive letters are the caller's).
    const int typed = !strpbrk(spec, "*?") && !(directoryOverride && directoryOverride[0]) &&
                      !(driveList && driveList[0]);
    auto add = [&](const char* path, size_t n, const char* mask, int namesOne) {
        if (!Reserve(reinterpret_cast<void**>(&starts), &startCapacity, startCount + 1,
                     sizeof(Start))) {
            Fault("", ENOMEM);
            return;
        }
        char* copy = nullptr;
        if (path && !(copy = static_cast<char*>(malloc(n + 1)))) {
            Fault("", ENOMEM);
            return;
        }
        if (copy) memcpy(copy, path, n), copy[n] = 0;
        starts[startCount++] = {copy, mask, recurse, callback, namesOne, maskIndex, 0, typed};
    };
    size_t first = startCount;
    if (directoryOverride && !directoryOverride[0]) directoryOverride = nullptr;
    if (driveList && !driveList[0]) driveList = nullptr;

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
    bool refused = nameLength >= CCHMAXPATHCOMP || extLength >= CCHMAXPATHCOMP;
    if (driveList && !drive[0]) drive[0] = 'C', drive[1] = ':';

    // The starting path: drive, then the override (with a separator after it)
    // or the file spec's directory.
    PathCut(0);
    bool built = !refused && PathAppend(drive, strlen(drive));
    if (built && directoryOverride) {
        built = PathAppend(directoryOverride, strlen(directoryOverride));
        if (built && pathLength > 0 && !IsSeparator(pathBuffer[pathLength - 1]))
            built = PathAppend("\\", 1);
    } else if (built) {
        built = PathAppend(rest, dirLength);
    }
    if (built) {
        // The file spec keeps its name part, which is the mask of every directory.
        memmove(spec, namePart, nameLength + extLength + 1);
        int namesOne = spec[0] && HostMaskNamesOne(spec);
        if (driveList) {
            for (const char* d = driveList; *d; ++d) {
                pathBuffer[0] = *d;
                add(pathBuffer, pathLength, spec, namesOne);
            }
        } else if (pathLength >= 2 && pathBuffer[0] == '*' && pathBuffer[1] == ':') {
            ULONG current = 0, map = 0;
            // A failing drive-map query walks no drive.
            if (DosQueryCurrentDisk(&current, &map) == NO_ERROR) {
                for (int bit = 2; bit < 26; ++bit) {
                    if (!(map & (1u << bit))) continue;
                    pathBuffer[0] = static_cast<char>('A' + bit);
                    add(pathBuffer, pathLength, spec, namesOne);
                }
            }
        } else {
            add(pathBuffer, pathLength, spec, namesOne);
        }
    }
    PathCut(0);
    // A mask that walks nothing still ends (it found no file).
    if (startCount == first) add(nullptr, 0, "*", 0);
    if (startCount > first) starts[startCount - 1].lastOfMask = 1;
}

void SetUpWalk() {
    if (!openBudget) {
        openBudget = vFindFileOpenBudget();
        aheadBudget = openBudget / 2 < 64 ? openBudget / 2 : 64;
    }
    cpu_set_t cpus;
    spinWhileListed = sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) >= 4;
    faultFn = storedFault;
}

} // namespace

void vFindFileQueue(char* spec, const char* directoryOverride, const char* driveList, LONG recurse,
                    FindFileCallback callback) {
    // A walk that ended, or was left by a jump, is forgotten first.
    if (startAt == startCount && !inStart && depth == 0) ForgetWalk();
    if (!spec || !callback) return;
    SetUpWalk();
    QueueMask(spec, directoryOverride, driveList, recurse, callback);
}

namespace {

// The host form of the directory whose files are given, as vFindFileHostDir
// says (at a start not yet entered, the start as typed), made into out (at
// most cb bytes; none when null); its whole length.
size_t MakeHostDir(char* out, size_t cb) {
    size_t n = 0;
    auto put = [&](char c) {
        if (out && n < cb) out[n] = c;
        ++n;
    };
    // The mask's directory: a path as typed, whose separators are either.
    const char* start = pathBuffer;
    size_t startLength = depth ? levels[0].pathLength : pathLength;
    if (startLength >= 2 && start[1] == ':' && (start[0] == 'C' || start[0] == 'c')) {
        start += 2;
        startLength -= 2;
    }
    for (size_t i = 0; i < startLength; ++i) put(start[i] == '\\' ? '/' : start[i]);
    // Below it the names as listed, whatever bytes they hold.
    for (size_t k = 1; k < depth; ++k) {
        for (size_t i = levels[k - 1].pathLength; i + 1 < levels[k].pathLength; ++i) put(pathBuffer[i]);
        put('/');
    }
    return n;
}

} // namespace

size_t vFindFileHostDir(char* out, size_t cb) {
    if (depth == 0) return 0;
    // Made once for a directory's files, which it gives before any of its
    // subdirectories is entered.
    if (hostDirOf != levelsEntered) {
        const size_t n = MakeHostDir(nullptr, 0);
        if (!Reserve(reinterpret_cast<void**>(&hostDir), &hostDirCapacity, n + 1, 1))
            return MakeHostDir(out, cb); // short of memory: made for each file
        hostDirLength = MakeHostDir(hostDir, n);
        hostDirOf = levelsEntered;
    }
    if (out) memcpy(out, hostDir, hostDirLength < cb ? hostDirLength : cb);
    return hostDirLength;
}

int vFindFileStep(size_t most) {
    size_t given = 0;
    for (;;) {
        if (depth == 0) {
            if (inStart) EndStart();
            if (startAt == startCount) {
                ForgetWalk();
                return WALK_DONE;
            }
            if (!BeginStart()) return WALK_PAUSED;
            continue;
        }
        Level* top = &levels[depth - 1];
        if (top->nextFile < top->files.count) {
            if (given == most) return WALK_GOES_ON;
            FindFileCallback callback =
                top->nextFile == 0 && top->firstIsStream ? streamCallback : storedCallback;
            LONG r = callback(pathBuffer, NameAt(&top->files, top->nextFile), top->dir);
            if (r == FIND_PAUSE) return WALK_PAUSED;
            if (r == FIND_END) {
                ForgetWalk();
                return WALK_DONE;
            }
            ++top->nextFile;
            ++given;
            ++maskFiles;
            if (r != 0) StopLevel(top);
            continue;
        }
        if (top->count == 0) {
            if (!LeaveLevel()) return WALK_PAUSED;
            continue;
        }
        if (!EnterNext()) return WALK_PAUSED;
    }
}

void vFindFile(char* spec, const char* directoryOverride, const char* driveList, LONG recurse,
               FindFileCallback callback) {
    // A jump out of an earlier walk may have left it half done.
    ForgetWalk();
    vFindFileQueue(spec, directoryOverride, driveList, recurse, callback);
    while (vFindFileStep(SIZE_MAX) != WALK_DONE) {
    }
}

void vFindFileOnMaskDone(void (*done)(size_t mask, unsigned long files, int faults)) {
    maskDoneFn = done;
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

void vFindFileFaultsInHostForm(int on) {
    faultHostForm = on;
}

void vFindFileOnFault(void (*fault)(const char* dirPath, const char* name, int err)) {
    storedFault = fault;
}

void vFindFileOnStream(FindFileCallback named) {
    streamCallback = named;
}

int vFindFileHelpWanted(void) {
    return aheadWaiting.load(std::memory_order_relaxed) > 0;
}

int vFindFileHelp(int wait) {
    if (wait) pthread_mutex_lock(&aheadLock);
    else if (pthread_mutex_trylock(&aheadLock) != 0) return 0;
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

void vFindFileOnWait(int (*handOn)(void)) {
    waitHook = handOn;
}

void vFindFileOnLastingShortage(int (*lasts)(const char* dirPath, const char* name, int err)) {
    lastingFn = lasts;
}
