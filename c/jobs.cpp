// jobs: the found files between the walk and the workers. The walk (main
// thread) writes each path into the path arena, numbers the file in walk
// order and hands files over in batches to the job queue, waiting while the
// window, the queue or the held output is full; workers take their files,
// and the parts of split files, oldest first (TakeFoundFile; rule 1 of the
// window's page at the top of ordered.cpp).
#include "window.h"

#include "runerror.h"
#include "tools32.h"

#include <new>
#include <string.h>
#include <time.h>

using namespace window;

namespace window {

std::atomic<int> walkDone{0};
int idleWorkers;
int spaceWaiters;
std::atomic<int> filesInHand{0};

} // namespace window

namespace {

const size_t PATH_BLOCK = 64 * 1024; // the walk writes paths into blocks of this size
const size_t JOB_LIMIT = 1024;       // found files waiting for a worker, each holding its directory
const size_t BATCH = 16;             // found files the walk hands over at once
// Found files not yet taken hold their directories open: together no more
// than the walk's own budget of open directories, so the run's descriptors
// never run out under a small limit (set once, before the walk).
size_t jobLimit = JOB_LIMIT, batchLimit = BATCH;
const long MAIN_SLICE_NS = 10 * 1000 * 1000; // a Ctrl+C is taken within 10 ms of a main-thread wait

FoundFile* jobs[JOB_LIMIT]; // found files waiting for a worker, oldest first
size_t jobHead, jobCount;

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
        // A slot is used again only once its last file is printed and freed.
        RUN_CHECK(batch[i]->seq == tail && !s->path && !s->parts && s->partCount == 0);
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

} // namespace

// The walk's thread: listings wait to be made ahead; one idle worker helps,
// and wakes the next while more wait.
static void WakeHelpers(void) {
    pthread_mutex_lock(&lock);
    bool wake = idleWorkers != 0;
    pthread_mutex_unlock(&lock);
    if (wake) pthread_cond_signal(&jobWake);
}

bool window::JobsStart(void) {
    size_t budget = vFindFileOpenBudget();
    batchLimit = budget / 2 < BATCH ? (budget / 2 ? budget / 2 : 1) : BATCH;
    // The files waiting cover the walk's own waits (a listing not made yet).
    // The directories they hold stay within the descriptors: the handles the
    // walk may open are limited when descriptors are few (the walk then waits
    // for the queue to give some back), and fit many times over otherwise.
    jobLimit = JOB_LIMIT;
    vFindFileOnHelpWanted(WakeHelpers);
    vFindFileOnWait(FlushBatch);
    found = static_cast<FoundFile*>(calloc(WINDOW, sizeof(FoundFile)));
    return found != nullptr;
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
    unsigned tries = 0;
    while (!(path = StorePath(nd + nf + 1, &in))) {
        if (tries == SHORTAGE_TRIES || StopSearching()) {
            if (!StopSearching()) RunFaultIn(dirPath, fileName, ENOMEM);
            return 0;
        }
        FlushBatch();
        ShortageWait(&tries, SHORTAGE_TRIES);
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

// The next part of the oldest split file, for the calling worker; the lock
// is held and PartMayGo() was true. The record lives in the split file.
static FoundFile* HandOutPart(void) {
    SplitFile* sp = splits;
    // Rule 1: a split file was taken before every file of the queue.
    RUN_CHECK(jobCount == 0 || sp->owner.seq < jobs[jobHead]->seq);
    // The split files in walk order, each one's parts in part order, none
    // before the head.
    RUN_CHECK(!sp->next || sp->owner.seq < sp->next->owner.seq);
    RUN_CHECK(sp->handOut < sp->parts && sp->owner.seq >= head.load(std::memory_order_relaxed));
    FoundFile* f = &sp->partFiles[sp->handOut];
    *f = sp->owner;
    f->dir = nullptr;
    f->split = sp;
    f->part = sp->handOut++;
    if (sp->handOut >= sp->parts) {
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
