// ordered: the reorder window between the walk and standard output, and the
// output thread.
//
// The walk (main thread) numbers every found file in walk order and queues
// it for the workers; a worker fills the file's output blocks and hands them
// to the file's slot of the window; the output thread prints the slots in
// walk order, so the output is that of one worker whatever the number of
// workers, and it alone keeps the totals (files and bytes up to the first
// match of the run under -1). A large file is split into parts that several
// workers search at once; its slot keeps one output per part, printed in
// part order. The main thread's waits are safe points for Ctrl+C, and no
// object with a destructor lives on their frames.
//
// ---- The rules of the window ----------------------------------------------------
//
// lock          guards                                   taken while holding
// lock          slots (outputs, done flags of files with  nothing of this file's;
//               output), head's moves, held, the queue,   never aheadLock (ff32)
//               split files and their hand-out, idle and  nor stdout's
//               waiting threads
// stdout's      standard output (flockfile): each piece   nothing; lock is never
//               of output, the break message               taken under it
//
// atomic          written by                 read without the lock by   why
// head            output thread (lock held)  workers, walk              only moves forward
// heldNow         with held (lock held)      walk                       a hint: the walk locks to wait
// Part::done      worker (whole file without workers' lock-free finish, published by its
//                 output: no lock), else     output thread              release
//                 under the lock
// outputSleeping  output thread (lock held)  a worker after a lock-free the pair of fences below
//                                            done
// oldestSplit     with the split list        workers (taken files)      a stale value only delays
// filesInHand     workers                    workers (the end)          counted before the walk ends
// walkDone        main (lock held)           FinishFile                 set once
//
// A file's road: found by the walk (batch) -> queued (jobs, its slot
// published) -> taken by a worker, alone or with a few (taken[]) -> output
// blocks, handed over as they fill (HandOver) or with the file (FinishFile,
// a few files together) -> printed at the head -> slot freed, head moves.
// A split file's parts: part 0 is its worker's; the others wait in the split
// list and go to workers that ask for work, in part order.
//
// Why the head always moves on. Call a unit a whole file or one part, in
// walk and part order; the head's unit is the oldest one not printed.
// 1. Work goes oldest first: a worker takes the oldest of the files it took
//    with others, the oldest split file's next part and the queue's first
//    file (TakeFoundFile). Files are queued and taken in walk order, so a
//    split file (taken before) is older than any queued file; and while a
//    split file's next part cannot go yet (below), no later file is begun.
// 2. The only waits for the output are: a worker held for room in HandOver,
//    whose unit is not being printed and holds more than its budget (or all
//    units together hold more than theirs); a part that waits to be handed
//    out while much output is held (PartMayGo); the walk, while the window,
//    the queue or the held output is full.
// 3. The oldest unit not yet done, U, is never held for good. If a worker
//    has it, every unit before U is done, so the output thread prints up to
//    U, which then streams: its wait ends as the output thread empties it.
//    If nobody works on it, it is one of a worker's taken files (that worker
//    is done with the unit before and takes it next), the first of the
//    queue (taken by the next worker that asks, and one is woken for it), in
//    the walk's batch (handed over before the walk waits for anything but a
//    listing, which ends by itself), or a split file's next part. That part
//    may go once it is the next to print, which it becomes as the output
//    thread prints up to it; the worker of the part before it asks for work
//    next and takes it, or an idle one does (the output thread wakes one
//    when a part may go). Nobody is held behind a unit that nobody may take.
// 4. Every wait has its wake-up: the output thread wakes the workers held
//    for room whose wait is over (WakeRoom), the walk, and one idle worker
//    when a part may go, each time the head moves; a worker wakes the
//    sleeping output thread when it hands over output for the head's file
//    or finishes it; a cut, a first match in a part and a stop wake those
//    held for room. A worker's finished files wait to go together only
//    while none of them is the head's and it is not on a long file.
// 5. After a stop (Ctrl+C, the first match under -1, a failed write) nothing
//    waits for room, every part goes at once and is skipped, and nothing is
//    printed but the totals line.
#include "check.h"
#include "run.h"
#include "runerror.h"
#include "tarvex.h"
#include "tools32.h"

#include <errno.h>
#include <new>
#include <stdint.h>
#include <pthread.h>
#include <stdio.h>
#include <new>
#include <stdlib.h>
#include <string.h>
#include <time.h>

// The run-state words (run.h).
std::atomic<uint32_t> stopAll{0};
std::atomic<int> breakSeen{0};
std::atomic<int> outputError{0};
std::atomic<uint64_t> filesCount{0};
std::atomic<uint64_t> totalBytes{0};

// A failed write to standard output ends the searching (the run still shuts
// down in order); only the first error is kept.
void NoteOutputError(void) {
    int expected = 0;
    outputError.compare_exchange_strong(expected, errno ? errno : EIO, std::memory_order_relaxed);
}

// The printed paths of found files, written one after the other by the walk
// into blocks, so that a file costs the walk no allocation; a block is freed
// by the output thread once every file of it has been passed (the walk keeps
// a reference to the block it writes into). A long path has a block of its own.
struct PathBlock {
    std::atomic<size_t> refs;
    size_t used, size;
    char data[1];
};

namespace {

const uint64_t WINDOW = 4096;        // files between the oldest not printed and the newest found
const size_t PATH_BLOCK = 64 * 1024; // the walk writes paths into blocks of this size
const size_t JOB_LIMIT = 1024;       // found files waiting for a worker, each holding its directory
const size_t BATCH = 16;             // found files the walk hands over at once
// Found files not yet taken hold their directories open: together no more
// than the walk's own budget of open directories, so the run's descriptors
// never run out under a small limit (set once, before the walk).
size_t jobLimit = JOB_LIMIT, batchLimit = BATCH;
const size_t FILE_HOLD = 256 * 1024; // output that a file behind the head may hold
const size_t HEAD_HOLD = 64 * 1024;  // and the head, printed while it goes, beyond what is being written
const size_t FINISHED_HOLD = 16 * 1024; // output of finished files a worker hands over together
const size_t TOTAL_HOLD = 4 << 20;   // output that all files behind the head may hold
const size_t WALK_HOLD = 2 << 20;    // beyond it, the walk hands out no more files
const ULONG OUTPUT_STACK = 8192;
const long MAIN_SLICE_NS = 10 * 1000 * 1000; // a Ctrl+C is taken within 10 ms of a main-thread wait

// What one worker produced for a file, or for one part of a split file.
struct Part {
    OutBlock* first; // output handed over and not yet printed, in order
    OutBlock* last;
    size_t held;     // capacity of those blocks
    uint64_t bytes;  // delivered bytes, once done
    int matched;     // a report was made, once done
    int done;        // through MarkDone and IsDone only
};

struct Slot {
    Part one;         // a whole file's output
    Part* parts;      // a split file's parts (one moves to parts[0]), or null
    int partCount;    // 1 unless split
    int cutAt;        // parts after this one are dropped (a split file that met a CR)
    int quietAfter;   // parts after this one print nothing but count (after a first match)
    int nextPart;     // the part being printed (output thread)
    int searched;     // a worker searched it (not one skipped after a stop)
    int headerDone;   // its header is printed (output thread)
    uint64_t bytes;   // the parts' bytes so far (output thread)
    int matched;
    char* path;       // the printed path, for the header
    PathBlock* pathBlock; // where it is kept
};

inline Part* PartOf(Slot* s, int k) {
    return s->parts ? &s->parts[k] : &s->one;
}

// A part's done flag is set by its worker, for a whole file without output
// without the lock; what the worker wrote before it is published with it.
inline void MarkDone(Part* p) {
    std::atomic_ref<int>(p->done).store(1, std::memory_order_release);
}
inline bool IsDone(Part* p) {
    return std::atomic_ref<int>(p->done).load(std::memory_order_acquire) != 0;
}

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t outputWake; // the output thread: its head slot changed, or the walk ended
pthread_cond_t spaceWake;  // the walk: the head moved, or files were taken
pthread_cond_t jobWake;    // idle workers: files were queued, or the walk ended

Slot* slots;                   // WINDOW slots, file seq in slot seq % WINDOW
std::atomic<uint64_t> head{0}; // the oldest file not yet printed; written by the output thread
uint64_t tail;                 // files published by the walk
size_t held;                   // output held in all slots
std::atomic<size_t> heldNow{0}; // held, for the walk to read without the lock
FoundFile* jobs[JOB_LIMIT];    // found files waiting for a worker, oldest first
size_t jobHead, jobCount;
std::atomic<int> walkDone{0}; // written under the lock; read without it by FinishFile
int idleWorkers;
int spaceWaiters; // threads waiting on spaceWake (the main thread)
// Workers held for room (HandOver), each on its own condition: the output
// thread wakes only those whose wait is over, not every one at each step.
SearchWorker* roomWaiters[MAX_SEARCH_WORKERS];
int roomWaiterCount;
// The output thread sleeps (set under the lock): a worker that finishes the
// head's file wakes it. Read without the lock after the done flag is set.
std::atomic<int> outputSleeping{0};
// Whole files taken by workers and not finished: each may still split.
std::atomic<int> filesInHand{0};
SplitFile* splits; // split files with parts still to hand out, oldest first; a split
                   // leaves the list when its last part is handed out or it is cut
// The seq of the first of them (UINT64_MAX: none), for workers to compare
// without the lock; written with the list.
std::atomic<uint64_t> oldestSplit{UINT64_MAX};
// Split files open (made and not yet closed), and how many may be.
std::atomic<int> splitsOpen{0};
int splitLimit = 1 << 20; // set before the workers start
TID tidOutput;
bool lowPriority; // set before the output thread starts

// The head's file got output or a done part: the output thread is woken if
// it sleeps; the lock is held.
static void WakeOutputFor(uint64_t seq) {
    if (outputSleeping.load(std::memory_order_relaxed) && seq == head.load(std::memory_order_relaxed))
        pthread_cond_signal(&outputWake);
}

// The same without the lock, after a done flag was set without it: either
// the output thread, about to sleep, sees the flag after its own fence, or
// this sees that it sleeps (and the head it sleeps on).
static void WakeOutputAfterDone(uint64_t seq) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (outputSleeping.load(std::memory_order_acquire) && seq == head.load(std::memory_order_relaxed)) {
        pthread_mutex_lock(&lock);
        pthread_cond_signal(&outputWake);
        pthread_mutex_unlock(&lock);
    }
}

// Whether the first split file's next part may go to a worker; the lock is
// held. Beyond WALK_HOLD of held output a part waits, as a new file of the
// walk does, unless it is the next to print: parts go in order, so only
// that one is needed for the output to move on (a file that finishes its
// parts faster than they are printed would hold them all).
static bool PartMayGo(void) {
    if (!splits) return false;
    // After a stop the parts go at once: each is skipped, and the run ends.
    if (held <= WALK_HOLD || StopSearching()) return true;
    const uint64_t h = head.load(std::memory_order_relaxed);
    return splits->owner.seq == h && splits->nextPart <= slots[h % WINDOW].nextPart;
}

// Whether a worker held for room in HandOver may go on; the lock is held.
// The part being printed streams, a block ahead of what is being written;
// any other holds up to its budget, and less while all together hold more
// than theirs. Parts that print nothing (dropped, or after a first match)
// and every part after a stop go on.
static bool RoomFor(const SearchWorker* w) {
    Slot* s = &slots[w->seq % WINDOW];
    if (StopSearching() || w->part > s->cutAt || w->part > s->quietAfter) return true;
    const Part* p = PartOf(s, w->part);
    bool printing = w->seq == head.load(std::memory_order_relaxed) && w->part == s->nextPart;
    return printing ? p->held <= HEAD_HOLD : p->held <= FILE_HOLD && held <= TOTAL_HOLD;
}

// Wakes the workers held for room whose wait is over; the lock is held.
static void WakeRoom(void) {
    for (int k = 0; k < roomWaiterCount; ++k)
        if (RoomFor(roomWaiters[k])) pthread_cond_signal(&roomWaiters[k]->roomWake);
}

static void NoteSplits(void) {
    oldestSplit.store(splits ? splits->owner.seq : UINT64_MAX, std::memory_order_release);
}

// The found files' records: the one of file seq is found[seq % WINDOW], used
// again only once the output thread has passed that file, so a worker touches
// a record no more once the file is marked done.
FoundFile* found;

// Main thread only: the block paths are written into, and the files found
// and not yet handed over.
PathBlock* pathBlock;
FoundFile* batch[BATCH];
size_t batchCount;
uint64_t nextSeq;

// The monotonic time ns nanoseconds from now (ns under a second).
struct timespec After(long ns) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_nsec += ns;
    if (t.tv_nsec >= 1000000000L) t.tv_nsec -= 1000000000L, t.tv_sec += 1;
    return t;
}

// A wait of the main thread: a slice at a time, and a safe point for the
// break handler after each (with the lock given up, since it may jump away).
void MainWait(pthread_cond_t* cond) {
    struct timespec t = After(MAIN_SLICE_NS);
    ++spaceWaiters;
    pthread_cond_timedwait(cond, &lock, &t);
    --spaceWaiters;
    if (DosBreakPending()) {
        pthread_mutex_unlock(&lock);
        DosCheckBreak();
        pthread_mutex_lock(&lock);
    }
}

void ReleasePath(PathBlock* b) {
    if (b && b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) free(b);
}

// Main thread: room for a path of n bytes (its NUL included), and the block
// it is in (which the file then holds a reference to); null if memory runs out.
char* StorePath(size_t n, PathBlock** in) {
    if (n > PATH_BLOCK / 8) {
        PathBlock* own = static_cast<PathBlock*>(malloc(sizeof(PathBlock) + n));
        if (!own) return nullptr;
        new (&own->refs) std::atomic<size_t>(1);
        own->used = own->size = n;
        *in = own;
        return own->data;
    }
    if (!pathBlock || pathBlock->size - pathBlock->used < n) {
        PathBlock* b = static_cast<PathBlock*>(malloc(sizeof(PathBlock) + PATH_BLOCK));
        if (!b) return nullptr;
        new (&b->refs) std::atomic<size_t>(1); // the walk's own
        b->used = 0;
        b->size = PATH_BLOCK;
        ReleasePath(pathBlock);
        pathBlock = b;
    }
    char* p = pathBlock->data + pathBlock->used;
    pathBlock->used += n;
    pathBlock->refs.fetch_add(1, std::memory_order_relaxed);
    *in = pathBlock;
    return p;
}

// A found file of the walk's batch, not queued: its path is still its own.
void FreeFound(FoundFile* f) {
    HostDirRelease(f->dir);
    f->dir = nullptr;
    ReleasePath(f->pathBlock);
}

// Main thread: the batch goes to the queue, waiting for room.
void FlushBatch(void) {
    if (batchCount == 0) return;
    pthread_mutex_lock(&lock);
    size_t pushed = 0;
    for (size_t i = 0; i < batchCount; ++i) {
        while (jobCount >= jobLimit && !breakSeen.load(std::memory_order_relaxed))
            MainWait(&spaceWake);
        // After Ctrl+C nobody searches: the rest is dropped below, and its
        // slots are never published.
        if (breakSeen.load(std::memory_order_relaxed)) break;
        jobs[(jobHead + jobCount++) % JOB_LIMIT] = batch[i];
        Slot* s = &slots[batch[i]->seq % WINDOW];
        s->path = batch[i]->path; // the slot's from now on
        s->pathBlock = batch[i]->pathBlock;
        s->partCount = 1;
        s->cutAt = INT32_MAX;
        s->quietAfter = INT32_MAX;
        tail = batch[i]->seq + 1;
        batch[i] = nullptr; // the queue's now
        ++pushed;
    }
    // One idle worker is woken, after the unlock so that it does not wait
    // for the lock at once; it wakes the next while files are left (a wake-up
    // costs the walk more than the file it hands out).
    bool wake = pushed && idleWorkers;
    for (size_t i = 0; i < batchCount; ++i) {
        if (batch[i]) FreeFound(batch[i]);
        batch[i] = nullptr;
    }
    batchCount = 0;
    pthread_mutex_unlock(&lock);
    if (wake) pthread_cond_signal(&jobWake);
}

// Every piece goes out with standard output locked, after a look at the
// break: the break handler sets it with the same lock held and writes its
// message, so after the message nothing follows but the piece that was
// being written then.
static bool MayPrint(void) {
    return !breakSeen.load(std::memory_order_relaxed) &&
           !outputError.load(std::memory_order_relaxed);
}

void PrintHeader(const char* path) {
    if (!termShow) {
        // Nothing to allocate for the plain form.
        flockfile(stdout);
        if (MayPrint() && (fputs_unlocked("-------- ", stdout) == EOF ||
                           fputs_unlocked(path, stdout) == EOF || putc_unlocked('\n', stdout) == EOF))
            NoteOutputError();
        funlockfile(stdout);
        return;
    }
    try {
        std::string text = HeaderText(path);
        flockfile(stdout);
        if (MayPrint() && fwrite_unlocked(text.data(), 1, text.size(), stdout) != text.size())
            NoteOutputError();
        funlockfile(stdout);
    } catch (const std::bad_alloc&) {
        RunFault(path, ENOMEM);
    }
}

void PrintBlocks(OutBlock* b, bool print) {
    while (b) {
        OutBlock* next = b->next;
        if (print) {
            flockfile(stdout);
            if (MayPrint() && fwrite_unlocked(b->data, 1, b->length, stdout) != b->length)
                NoteOutputError();
            funlockfile(stdout);
        }
        free(b);
        b = next;
    }
}

// The output thread: prints the slots in walk order and keeps the totals.
// A file's header goes out before its first output, or with -a once the file
// was searched; a file with a report but no output (-0) gets it alone.
void OutputThread(ULONG) {
    // Beside one search worker the output thread yields to it, at the
    // lowest level of its class. Beside several it keeps its level: it
    // restores the walk order, and the workers wait for it once the window
    // is full (at the lowest level, behind busy workers, it set the pace).
    if (lowPriority) DosSetPriority(PRTYS_THREAD, PRTYC_NOCHANGE, PRTYD_MINIMUM, 0);
    bool discard = false; // after the first match of the run: nothing more counts
    bool moved = false;   // progress since waiting threads were last woken
    pthread_mutex_lock(&lock);
    for (;;) {
        uint64_t h = head.load(std::memory_order_relaxed);
        Slot* s = &slots[h % WINDOW];
        bool progress = false;
        while (h < tail && s->nextPart < s->partCount) {
            Part* p = PartOf(s, s->nextPart);
            bool dropped = s->nextPart > s->cutAt;
            bool quiet = s->nextPart > s->quietAfter; // counted, not printed
            bool print = !discard && !dropped && !quiet &&
                         !breakSeen.load(std::memory_order_relaxed) &&
                         !outputError.load(std::memory_order_relaxed);
            if (p->first) {
                OutBlock* list = p->first;
                RUN_CHECK(held >= p->held);
                p->first = p->last = nullptr;
                held -= p->held;
                heldNow.store(held, std::memory_order_relaxed);
                p->held = 0;
                bool header = print && !s->headerDone && !Settings.fileFindOnly;
                s->headerDone |= header;
                WakeRoom();
                if (spaceWaiters) pthread_cond_broadcast(&spaceWake);
                // Parts held back go again while what is held is printed.
                if (idleWorkers && PartMayGo()) pthread_cond_signal(&jobWake);
                pthread_mutex_unlock(&lock);
                if (header) PrintHeader(s->path);
                PrintBlocks(list, print);
                pthread_mutex_lock(&lock);
                progress = true;
                continue;
            }
            if (!IsDone(p)) break;
            if (!dropped) {
                s->bytes += p->bytes;
                s->matched |= p->matched;
            }
            ++s->nextPart;
            progress = true;
        }
        if (h < tail && s->nextPart == s->partCount && IsDone(PartOf(s, 0))) {
            bool count = !discard && s->searched && !outputError.load(std::memory_order_relaxed);
            bool header = count && !s->headerDone && !Settings.fileFindOnly &&
                          !breakSeen.load(std::memory_order_relaxed) &&
                          (s->matched || Settings.headerRequest == 2);
            char* path = s->path;
            PathBlock* pathIn = s->pathBlock;
            Part* parts = s->parts;
            if (count) {
                filesCount.fetch_add(1, std::memory_order_relaxed);
                totalBytes.fetch_add(s->bytes, std::memory_order_relaxed);
                if (Settings.firstMode == 2 && s->matched) {
                    stopAll.store(1, std::memory_order_relaxed);
                    discard = true;
                }
            }
            memset(s, 0, sizeof *s);
            head.store(h + 1, std::memory_order_relaxed);
            if (header || path || parts) {
                pthread_mutex_unlock(&lock);
                if (header) PrintHeader(path);
                ReleasePath(pathIn);
                free(parts);
                pthread_mutex_lock(&lock);
            }
            continue;
        }
        if (progress) {
            moved = true;
            outputSleeping.store(0, std::memory_order_relaxed);
            continue;
        }
        if (walkDone.load(std::memory_order_relaxed) && h == tail) break;
        // Once the head has moved, the threads waiting for room look again,
        // and parts held back for the output may go; a look that found
        // nothing new wakes nobody.
        if (moved) {
            WakeRoom();
            if (spaceWaiters) pthread_cond_broadcast(&spaceWake);
            if (idleWorkers && PartMayGo()) pthread_cond_signal(&jobWake);
            moved = false;
        }
        // Before it sleeps, the thread says so and looks once more: a worker
        // that finishes the head's file after that look sees it asleep.
        if (!outputSleeping.load(std::memory_order_relaxed)) {
            outputSleeping.store(1, std::memory_order_release);
            std::atomic_thread_fence(std::memory_order_seq_cst);
            continue;
        }
        pthread_cond_wait(&outputWake, &lock);
        outputSleeping.store(0, std::memory_order_relaxed);
    }
    pthread_mutex_unlock(&lock);
    if (fflush(stdout) != 0) NoteOutputError();
}

} // namespace

// The walk's thread: listings wait to be made ahead; one idle worker helps,
// and wakes the next while more wait.
static void WakeHelpers(void) {
    pthread_mutex_lock(&lock);
    bool wake = idleWorkers != 0;
    pthread_mutex_unlock(&lock);
    if (wake) pthread_cond_signal(&jobWake);
}

bool OrderedStart(int workers) {
    lowPriority = workers <= 1;
    size_t budget = vFindFileOpenBudget();
    batchLimit = budget / 2 < BATCH ? (budget / 2 ? budget / 2 : 1) : BATCH;
    // The files waiting cover the walk's own waits (a listing not made yet).
    // The directories they hold stay within the descriptors: the handles the
    // walk may open are limited when descriptors are few (the walk then waits
    // for the queue to give some back), and fit many times over otherwise.
    jobLimit = JOB_LIMIT;
    vFindFileOnHelpWanted(WakeHelpers);
    vFindFileOnWait(FlushBatch);
    slots = static_cast<Slot*>(calloc(WINDOW, sizeof(Slot)));
    found = static_cast<FoundFile*>(calloc(WINDOW, sizeof(FoundFile)));
    if (!slots || !found) return false;
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&outputWake, &attr);
    pthread_cond_init(&spaceWake, &attr);
    pthread_cond_init(&jobWake, &attr);
    pthread_condattr_destroy(&attr);
    return DosCreateThread(&tidOutput, OutputThread, 0, CREATE_READY, OUTPUT_STACK) == NO_ERROR;
}

LONG QueueFoundFile(const char* dirPath, const char* fileName, HOSTDIR* dir) {
    // After the first match of the run nothing found later is counted.
    if (StopSearching()) return 1;
    // The window is full, or the files behind the head hold over WALK_HOLD
    // of output (many small outputs, or a slow reader; where the window
    // alone bounds them they and the heap they spread over would pass
    // 16 MiB): the walk waits until the head moves on.
    if (nextSeq - head.load(std::memory_order_relaxed) >= WINDOW ||
        heldNow.load(std::memory_order_relaxed) > WALK_HOLD) {
        FlushBatch();
        pthread_mutex_lock(&lock);
        while ((nextSeq - head.load(std::memory_order_relaxed) >= WINDOW || held > WALK_HOLD) &&
               nextSeq != head.load(std::memory_order_relaxed) &&
               !breakSeen.load(std::memory_order_relaxed))
            MainWait(&spaceWake);
        pthread_mutex_unlock(&lock);
        // Interrupted with the window full: the record is still another file's.
        if (nextSeq - head.load(std::memory_order_relaxed) >= WINDOW) return 1;
    }
    size_t nd = strlen(dirPath), nf = strlen(fileName);
    PathBlock* in = nullptr;
    char* path;
    // Short of memory, the blocks that files in hand hold come back as the
    // output thread prints them; a shortage that outlasts that is said.
    for (unsigned tries = 0;; ++tries) {
        path = StorePath(nd + nf + 1, &in);
        if (path) break;
        if (tries == SHORTAGE_TRIES || StopSearching()) {
            if (!StopSearching()) RunFaultIn(dirPath, fileName, ENOMEM);
            return 0;
        }
        FlushBatch();
        DosSleep(1);
    }
    memcpy(path, dirPath, nd);
    memcpy(path + nd, fileName, nf + 1);
    FoundFile* f = &found[nextSeq % WINDOW];
    f->seq = nextSeq++;
    f->dir = HostDirRetain(dir);
    f->path = path;
    f->pathBlock = in;
    f->nameOffset = nd;
    f->split = nullptr;
    f->part = 0;
    batch[batchCount++] = f;
    // Files go to the workers in batches (one wake-up for many files); the
    // rest of a batch goes when the walk ends or has to wait.
    if (batchCount == batchLimit) FlushBatch();
    return 0;
}

void OrderedWalkDone(void) {
    FlushBatch();
    ReleasePath(pathBlock);
    pathBlock = nullptr;
    pthread_mutex_lock(&lock);
    walkDone.store(1, std::memory_order_relaxed);
    pthread_cond_broadcast(&jobWake);
    pthread_cond_broadcast(&outputWake);
    pthread_mutex_unlock(&lock);
}

void OrderedDropWaiting(void) {
    // Main thread, in the break handler: the lock is not held here.
    // Those already queued were taken out of the batch.
    for (size_t i = 0; i < batchCount; ++i) {
        if (batch[i]) FreeFound(batch[i]);
        batch[i] = nullptr;
    }
    batchCount = 0;
    // Workers held for room, or waiting for parts to go, see the break at once.
    pthread_mutex_lock(&lock);
    pthread_cond_broadcast(&spaceWake);
    pthread_cond_broadcast(&outputWake);
    pthread_cond_broadcast(&jobWake);
    WakeRoom();
    pthread_mutex_unlock(&lock);
}

// Appends a block to a part of a file; the lock is held.
static void Append(uint64_t seq, int part, OutBlock* b) {
    if (!b) return;
    if (b->length == 0) {
        free(b);
        return;
    }
    Part* p = PartOf(&slots[seq % WINDOW], part);
    b->next = nullptr;
    if (p->last)
        p->last->next = b;
    else
        p->first = b;
    p->last = b;
    p->held += b->capacity;
    held += b->capacity;
    heldNow.store(held, std::memory_order_relaxed);
    WakeOutputFor(seq);
}

// Hands the worker's finished files to the output stage; the lock is held.
static void Publish(SearchWorker* w) {
    for (int k = 0; k < w->finishedCount; ++k) {
        const SearchWorker::Finished& d = w->finished[k];
        Slot* s = &slots[d.seq % WINDOW];
        Append(d.seq, 0, d.block);
        s->searched = d.searched;
        s->one.bytes = d.bytes;
        s->one.matched = d.matched;
        MarkDone(&s->one);
        WakeOutputFor(d.seq);
    }
    w->finishedCount = 0;
    w->finishedHeld = 0;
}

// The next part of the oldest split file, for the calling worker; the lock
// is held and PartMayGo() was true. The record lives in the split file.
static FoundFile* HandOutPart(void) {
    SplitFile* sp = splits;
    // Rule 1: a split file was taken before every file of the queue.
    RUN_CHECK(jobCount == 0 || sp->owner.seq < jobs[jobHead]->seq);
    FoundFile* f = &sp->partFiles[sp->nextPart];
    *f = sp->owner;
    f->dir = nullptr;
    f->split = sp;
    f->part = sp->nextPart++;
    if (sp->nextPart >= sp->parts) {
        splits = sp->next;
        NoteSplits();
        // Workers that waited for its parts to go may end now, or take the next one's.
        if (idleWorkers) pthread_cond_broadcast(&jobWake);
    }
    return f;
}

FoundFile* TakeFoundFile(SearchWorker* w) {
    // The walk's read-ahead first: the walk is what the files wait for. A
    // worker with a descriptor table of its own cannot help: the listings'
    // handles belong in the shared table.
    const bool mayHelp = !HostOwnTableHeld();
    if (mayHelp && vFindFileHelpWanted()) vFindFileHelp();
    // Work goes oldest first (see the page at the top): a file taken with
    // others comes before a later split file's parts. A stale view of the
    // split files only delays their parts: the worker of each part comes
    // back here with the lock before it takes anything later.
    if (w->takenAt < w->takenCount &&
        w->taken[w->takenAt]->seq < oldestSplit.load(std::memory_order_acquire))
        return w->taken[w->takenAt++];
    pthread_mutex_lock(&lock);
    Publish(w);
    FoundFile* f = nullptr;
    for (;;) {
        SplitFile* sp = splits;
        if (w->takenAt < w->takenCount && (!sp || w->taken[w->takenAt]->seq < sp->owner.seq)) {
            f = w->taken[w->takenAt++];
            break;
        }
        if (sp && PartMayGo()) {
            f = HandOutPart();
            break;
        }
        // While a split file's next part has to wait for the printer, no
        // later file is begun: its output could wait behind that part.
        if (!sp && jobCount > 0) {
            // While many files wait, several at once: one lock for all of them.
            size_t n = jobCount / 32 + 1;
            const size_t most = sizeof w->taken / sizeof w->taken[0];
            if (n > most) n = most;
            filesInHand.fetch_add(int(n), std::memory_order_relaxed);
            w->takenAt = 1;
            w->takenCount = int(n);
            for (size_t k = 0; k < n; ++k) {
                w->taken[k] = jobs[jobHead];
                jobHead = (jobHead + 1) % JOB_LIMIT;
                --jobCount;
            }
            f = w->taken[0];
            // A walk waiting for room goes on once half the queue is free.
            if (jobCount <= jobLimit / 2 && spaceWaiters) pthread_cond_broadcast(&spaceWake);
            break;
        }
        if (!sp && walkDone.load(std::memory_order_relaxed) &&
            filesInHand.load(std::memory_order_acquire) == 0)
            break; // the end: every file was taken and none can split any more
        if (mayHelp && vFindFileHelpWanted()) {
            bool others = idleWorkers != 0;
            pthread_mutex_unlock(&lock);
            vFindFileHelp();
            // More listings wait: the next idle worker helps too.
            if (others && vFindFileHelpWanted()) pthread_cond_signal(&jobWake);
            pthread_mutex_lock(&lock);
            continue;
        }
        ++idleWorkers;
        pthread_cond_wait(&jobWake, &lock);
        --idleWorkers;
    }
    // Work is left: the next idle worker is woken by this one, not by the walk.
    bool wake = idleWorkers && f && (splits ? PartMayGo() : jobCount > 0 || vFindFileHelpWanted());
    pthread_mutex_unlock(&lock);
    if (wake) pthread_cond_signal(&jobWake);
    return f;
}

void OrderedSetSplitLimit(int limit) {
    splitLimit = limit > 0 ? limit : 0;
}

SplitFile* SplitFoundFile(SearchWorker* w, STREAM* stream, uint64_t size, size_t range) {
    if (splitsOpen.fetch_add(1, std::memory_order_relaxed) >= splitLimit) {
        splitsOpen.fetch_sub(1, std::memory_order_relaxed);
        return nullptr;
    }
    int parts = int((size + range - 1) / range);
    // The parts' records come with the split file: handing one out costs
    // no allocation, which could fail with the part's output awaited.
    SplitFile* sp = static_cast<SplitFile*>(calloc(1, sizeof(SplitFile) + size_t(parts) * sizeof(FoundFile)));
    Part* array = static_cast<Part*>(calloc(size_t(parts), sizeof(Part)));
    if (!sp || !array) {
        free(sp);
        free(array);
        splitsOpen.fetch_sub(1, std::memory_order_relaxed);
        return nullptr;
    }
    sp->partFiles = reinterpret_cast<FoundFile*>(sp + 1);
    sp->stream = stream;
    sp->opener = w;
    w->splitsOpen.fetch_add(1, std::memory_order_relaxed);
    sp->size = size;
    sp->range = range;
    sp->parts = parts;
    sp->nextPart = 1; // part 0 is the caller's
    sp->unfinished = parts;
    sp->cutAt = parts;
    sp->firstMatch.store(INT32_MAX, std::memory_order_relaxed);
    sp->owner.seq = w->seq;
    sp->owner.path = const_cast<char*>(w->path);
    pthread_mutex_lock(&lock);
    Slot* s = &slots[w->seq % WINDOW];
    array[0] = s->one;
    memset(&s->one, 0, sizeof s->one);
    s->parts = array;
    s->partCount = parts;
    // In walk order, not in the order the files were split: the parts of the
    // oldest file go first, so the head's next part is never left waiting
    // behind workers whose later parts wait for the head.
    SplitFile** at = &splits;
    while (*at && (*at)->owner.seq < sp->owner.seq) at = &(*at)->next;
    sp->next = *at;
    *at = sp;
    NoteSplits();
    for (int k = 0; k < parts - 1 && k < idleWorkers; ++k) pthread_cond_signal(&jobWake);
    pthread_mutex_unlock(&lock);
    return sp;
}

void CutSplitFile(SplitFile* sp, int part) {
    pthread_mutex_lock(&lock);
    Slot* s = &slots[sp->owner.seq % WINDOW];
    if (part < sp->cutAt) sp->cutAt = part;
    s->cutAt = sp->cutAt;
    // Parts not handed out yet are done: nothing of them counts.
    for (int k = sp->nextPart; k < sp->parts; ++k) {
        MarkDone(&s->parts[k]);
        --sp->unfinished;
    }
    WakeOutputFor(sp->owner.seq);
    sp->nextPart = sp->parts;
    // Listed only while it has parts to hand out: once its last part ends
    // it is freed.
    for (SplitFile** at = &splits; *at; at = &(*at)->next) {
        if (*at == sp) {
            *at = sp->next;
            break;
        }
    }
    NoteSplits();
    // Workers that waited for its parts to go may end now, or go on with
    // the next split file or the queue; parts held for room may be dropped.
    if (idleWorkers) pthread_cond_broadcast(&jobWake);
    WakeRoom();
    pthread_mutex_unlock(&lock);
}

void FirstMatchInPart(SplitFile* sp, int part) {
    pthread_mutex_lock(&lock);
    Slot* s = &slots[sp->owner.seq % WINDOW];
    if (part < s->quietAfter) s->quietAfter = part;
    if (part < sp->firstMatch.load(std::memory_order_relaxed))
        sp->firstMatch.store(part, std::memory_order_release);
    // Later parts held for room print nothing now: they go on.
    WakeRoom();
    pthread_mutex_unlock(&lock);
}

void HandOver(SearchWorker* w) {
    pthread_mutex_lock(&lock);
    Publish(w); // before any wait: one of them may be the file at the head
    Append(w->seq, w->part, w->block);
    w->block = nullptr;
    if (!RoomFor(w)) {
        roomWaiters[roomWaiterCount++] = w;
        do pthread_cond_wait(&w->roomWake, &lock);
        while (!RoomFor(w));
        for (int k = 0; k < roomWaiterCount; ++k)
            if (roomWaiters[k] == w) {
                roomWaiters[k] = roomWaiters[--roomWaiterCount];
                break;
            }
    }
    pthread_mutex_unlock(&lock);
}

void FinishFile(SearchWorker* w, FoundFile* f, uint64_t bytes, int searched) {
    // Once the file is marked done its record may be the walk's again: what
    // is needed of it is taken first, and its directory released.
    SplitFile* split = f->split;
    int part = f->part;
    HostDirRelease(f->dir);
    f->dir = nullptr;
    f = nullptr; // a whole file's record is the walk's again, a part's goes with its split
    Slot* s = &slots[w->seq % WINDOW];
    if (!split) {
        if (!w->block || w->block->length == 0) {
            // A whole file without output, the most common kind: no lock.
            // Its fields are published by the release of done.
            s->searched = searched;
            s->one.bytes = bytes;
            s->one.matched = w->matched;
            MarkDone(&s->one);
            WakeOutputAfterDone(w->seq);
        } else {
            // A whole file with output: handed over with the next few.
            SearchWorker::Finished& d = w->finished[w->finishedCount++];
            d = {w->seq, bytes, w->block, w->matched, searched};
            w->finishedHeld += w->block->length;
            w->block = nullptr;
        }
        // A few files, and little output, wait here (in no budget) to go
        // together; the oldest of them at the head goes at once, since the
        // output waits for it.
        if (w->finishedCount &&
            (w->finishedCount == int(sizeof w->finished / sizeof w->finished[0]) ||
             w->finishedHeld >= FINISHED_HOLD ||
             w->finished[0].seq <= head.load(std::memory_order_relaxed)))
            OrderedPublish(w);
    } else {
        SplitFile* closing = nullptr;
        pthread_mutex_lock(&lock);
        Publish(w);
        Append(w->seq, w->part, w->block);
        w->block = nullptr;
        Part* p = PartOf(s, w->part);
        if (w->part == 0) s->searched = searched;
        p->bytes = bytes;
        p->matched = w->matched;
        MarkDone(p);
        WakeOutputFor(w->seq);
        if (--split->unfinished == 0) closing = split;
        pthread_mutex_unlock(&lock);
        if (closing) {
            StreamClose(closing->stream);
            closing->opener->splitsOpen.fetch_sub(1, std::memory_order_release);
            free(closing);
            splitsOpen.fetch_sub(1, std::memory_order_relaxed);
        }
    }
    // Parts other than 0 are handed out by TakeFoundFile; part 0 is the file.
    // The last file in hand after the walk lets idle workers end.
    if ((!split || part == 0) && filesInHand.fetch_sub(1, std::memory_order_acq_rel) == 1 &&
        walkDone.load(std::memory_order_relaxed)) {
        pthread_mutex_lock(&lock);
        pthread_cond_broadcast(&jobWake);
        pthread_mutex_unlock(&lock);
    }
}

void OrderedPublish(SearchWorker* w) {
    if (w->finishedCount == 0) return;
    pthread_mutex_lock(&lock);
    Publish(w);
    pthread_mutex_unlock(&lock);
}

void OrderedEnd(void) {
    DosWaitThread(&tidOutput, DCWW_WAIT);
}
