// jobs: the found files between the walk and the workers. Whichever worker
// needs work and may walk advances the walk a step (StepWalk, holding
// walkLock): it writes each path into the path arena, numbers the file in
// walk order and hands files over in batches to the job queue; the walk
// pauses instead of waiting while the window, the queue or the held output
// is full. Workers take their files, and the parts of split files, oldest
// first (TakeFoundFile; rule 1 of c/README.md). Any worker.
#include "window.h"

#include "runerror.h"
#include "tools32.h"

#include <new>
#include <string.h>

using namespace window;

namespace window {

// Read by every take; written once, and at the walk's pauses.
alignas(64) std::atomic<int> walkDone{0};
std::atomic<int> walkPaused{0};
alignas(64) std::atomic<int> idleNow{0};
IdleList idleWorkers;
IdleList idleWalkers;
alignas(64) std::atomic<int> filesInHand{0}; // counted at every take and finish

} // namespace window

namespace {

const size_t PATH_BLOCK = 64 * 1024; // the walk writes paths into blocks of this size
const size_t JOB_LIMIT = 4096;       // found files waiting for a worker, each holding its directory
const size_t BATCH = 16;             // found files the walk hands over at once
// Found files not yet taken hold their directories open: together no more
// than the walk's own budget of open directories, so the run's descriptors
// never run out under a small limit (set once, before the walk).
size_t jobLimit = JOB_LIMIT, batchLimit = BATCH;
// Files the walk gives at most in one step: a step holds the walk for no
// longer than a few hundred files take to hand over.
const size_t STEP_FILES = 256;
// A worker steps the walk before it takes a file while fewer than this many
// are queued, so that the others find files when they come back: enough for
// the other workers to go on while a walker that lost its CPU in a step
// holds the walk (a scheduler slice on a busy machine).
const size_t QUEUE_LOW = 2048;

// The walk: stepped by one worker at a time (tried, never waited for).
alignas(64) pthread_mutex_t walkLock = PTHREAD_MUTEX_INITIALIZER;
// The holder of walkLock queued files, or listings wait to be made ahead:
// idle workers are woken once the step is over. A thread woken on this CPU
// may take it at once, and a walk held that way holds up every worker.
bool wakeForFiles, wakeForHelp;
thread_local bool stepping;

// Found files waiting for a worker, oldest first: a ring that the walk's
// holder fills (jobTail) and workers take from without the lock (jobHead,
// by compare-and-swap). A slot is written again only once jobHead has passed
// it, and a taker reads its slots before its swap: a taker whose swap fails
// may have read a slot being written again, and drops what it read (so the
// slots are atomic, each read and written whole).
alignas(64) std::atomic<FoundFile*> jobs[JOB_LIMIT];
alignas(64) std::atomic<uint64_t> jobHead{0};
alignas(64) std::atomic<uint64_t> jobTail{0};

// The head first: a tail read after it is never behind it.
inline size_t JobCount(void) {
    const uint64_t h = jobHead.load(std::memory_order_acquire);
    return size_t(jobTail.load(std::memory_order_acquire) - h);
}

// The found files' records: the one of file seq is found[seq % WINDOW], used
// again only once the printer has passed that file, so a worker touches
// a record no more once the file is marked done.
FoundFile* found;

// The holder of walkLock only: the block paths are written into, and the
// files found and not yet handed over.
PathBlock* pathBlock;
// The references of files of pathBlock not yet counted in it: they are
// added at once before any of those files can let its reference go (a
// file queued, dropped, or the block left), not one a file: the printer
// lets one go for every file it passes, and the line went back and forth.
size_t pathRefsOwed;

void PayPathRefs(void) {
    if (pathRefsOwed) pathBlock->refs.fetch_add(pathRefsOwed, std::memory_order_relaxed);
    pathRefsOwed = 0;
}

// The walk lets go of its own reference to the block it writes into.
void LeavePathBlock(void) {
    if (!pathBlock) return;
    PayPathRefs();
    ReleasePath(pathBlock);
    pathBlock = nullptr;
}

FoundFile* batch[BATCH];
size_t batchCount;
uint64_t nextSeq;

// The walk: room for a path of n bytes (its NUL included), and the block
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
        LeavePathBlock();
        pathBlock = b;
    }
    char* p = pathBlock->data + pathBlock->used;
    pathBlock->used += n;
    ++pathRefsOwed;
    *in = pathBlock;
    return p;
}

// A found file of the walk's batch, not queued: its path is still its own.
void FreeFound(FoundFile* f) {
    HostDirRelease(f->dir);
    f->dir = nullptr;
    ReleasePath(f->pathBlock);
}

// The walk: the batch goes to the queue, as far as there is room (the rest
// stays in the batch, in order), without the lock: the slots are the walk's
// until tail passes them. Returns whether found files wait for a worker,
// for the walk's shortage waits.
int FlushBatch(void) {
    size_t pushed = 0;
    PayPathRefs();
    // After a stop nobody searches: the batch is dropped, and its slots are
    // never published.
    const bool drop = StopSearching();
    uint64_t t = jobTail.load(std::memory_order_relaxed);
    const uint64_t room = jobLimit - (t - jobHead.load(std::memory_order_acquire));
    for (; !drop && pushed < batchCount && pushed < room; ++pushed) {
        FoundFile* f = batch[pushed];
        jobs[(t + pushed) % JOB_LIMIT].store(f, std::memory_order_relaxed);
        Slot* s = &slots[f->seq % WINDOW];
        // A slot is used again only once its last file is printed and freed.
        RUN_CHECK(f->seq == tail.load(std::memory_order_relaxed) && !s->path && !s->parts &&
                  s->partCount == 0);
        s->path = f->path; // the slot's from now on
        s->pathBlock = f->pathBlock;
        s->partCount = 1;
        s->cutAt = INT32_MAX;
        s->quietAfter = INT32_MAX;
        tail.store(f->seq + 1, std::memory_order_release);
    }
    if (pushed) {
        jobTail.store(t + pushed, std::memory_order_release);
        wakeForFiles = true;
    }
    if (drop) {
        for (size_t i = 0; i < batchCount; ++i) FreeFound(batch[i]);
        batchCount = 0;
    } else if (pushed) {
        memmove(batch, batch + pushed, (batchCount - pushed) * sizeof batch[0]);
        batchCount -= pushed;
    }
    return JobCount() > 0;
}

// The walk is about to wait (a shortage): the batch goes to the queue and
// the idle workers are woken now, since what the walk waits for is theirs
// to give back.
int FlushBatchBeforeWait(void) {
    int waiting = FlushBatch();
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (wakeForFiles && idleNow.load(std::memory_order_relaxed)) {
        pthread_mutex_lock(&lock);
        WakeEveryIdle();
        pthread_mutex_unlock(&lock);
    }
    wakeForFiles = false;
    return waiting;
}

// Whether the paused walk may go on; the lock is held. It paused for the
// window, the held output or the queue; after a stop it goes on to end.
bool WalkMayGo(void) {
    const uint64_t found = tail.load(std::memory_order_relaxed);
    return StopSearching() || (found - head.load(std::memory_order_relaxed) < WINDOW &&
                               held <= WALK_HOLD && JobCount() < jobLimit);
}

// A step of the walk by the calling worker, which holds no lock: the step's
// result (vFindFileStep), or -1 when another holds the walk or it is over.
int StepWalk(void) {
    if (pthread_mutex_trylock(&walkLock) != 0) return -1;
    if (walkDone.load(std::memory_order_relaxed)) {
        pthread_mutex_unlock(&walkLock);
        return -1;
    }
    stepping = true;
    int r = vFindFileStep(STEP_FILES);
    FlushBatch();
    stepping = false;
    // The last files did not fit in the ring: the walk is over only once
    // they are queued (the next step, which finds nothing more, queues them).
    if (r == WALK_DONE && batchCount > 0) r = WALK_PAUSED;
    // A step that goes on leaves nothing to note under the lock, which a
    // printer that lost its CPU may hold.
    if (r != WALK_GOES_ON) pthread_mutex_lock(&lock);
    if (r == WALK_DONE) {
        LeavePathBlock();
        walkDone.store(1, std::memory_order_relaxed);
        WakeEveryIdle();
    } else if (r == WALK_PAUSED) {
        // Paused for what the printer or a taker gives back: they wake a
        // walker once it may go on (under this lock, so no wake is missed).
        // Paused for directory handles that queued files hold: the files
        // are taken first, and the next step tries again.
        walkPaused.store(!WalkMayGo(), std::memory_order_relaxed);
    }
    if (r != WALK_GOES_ON) pthread_mutex_unlock(&lock);
    const bool files = wakeForFiles, help = wakeForHelp;
    wakeForFiles = wakeForHelp = false;
    pthread_mutex_unlock(&walkLock);
    // One idle worker is woken; it wakes the next while files are left (a
    // wake-up costs the walk more than the file it hands out). A sleeper
    // counts itself before its last look at the queue: either it sees the
    // files or this sees it.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if ((files || help) && idleNow.load(std::memory_order_relaxed)) {
        Wakes later;
        pthread_mutex_lock(&lock);
        // An idle worker has no buffer of the pool: without a free one the
        // workers that hold them take the files.
        if (files) {
            if (BufferFree()) WakeOneForWork(&later);
        } else {
            WakeIdle(&idleWalkers, &later);
        }
        pthread_mutex_unlock(&lock);
        later.Send();
    }
    return r;
}

} // namespace

// Wakes one idle worker for work that any worker can take: one that cannot
// walk first, since a walker may be needed for the walk; the lock is held.
void window::WakeOneForWork(Wakes* later) {
    if (!WakeIdle(&idleWorkers, later)) WakeIdle(&idleWalkers, later);
}

// The first queued file, or null; the lock is held, and takers without it
// may take it meanwhile (a stale answer only wakes one worker too many or
// lets one look again).
static FoundFile* FirstQueued(void) {
    const uint64_t h = jobHead.load(std::memory_order_acquire);
    if (jobTail.load(std::memory_order_acquire) == h) return nullptr;
    return jobs[h % JOB_LIMIT].load(std::memory_order_relaxed);
}

static bool HeadQueued(void) {
    FoundFile* f = FirstQueued();
    return f && f->seq == head.load(std::memory_order_relaxed);
}

void window::WakeForFreeBuffer(Wakes* later) {
    if (BufferFree() && (JobCount() > 0 || PartMayGo())) WakeOneForWork(later);
}

void window::WakeForHeadsUnit(Wakes* later) {
    if (HeadsBufferOnly() && HeadQueued()) WakeOneForWork(later);
}

bool window::BufferForQueued(const SearchWorker* w) {
    if (w->buffer || BufferFree() || Settings.fileFindOnly || StopSearching()) return true;
    return !HeadsBufferOnly() ? false : HeadQueued();
}

// The paused walk may go on: one idle walker is woken for it, or the next
// that comes for work steps it; the lock is held.
void window::WakeWalkIfPaused(Wakes* later) {
    if (walkPaused.load(std::memory_order_relaxed) && WalkMayGo()) {
        walkPaused.store(0, std::memory_order_relaxed);
        WakeIdle(&idleWalkers, later);
    }
}

// Listings wait to be made ahead: one idle walker helps, and wakes the next
// while more wait. The lock only tried: a wake-up missed only leaves a
// listing to the walk itself.
static void WakeHelpers(void) {
    if (stepping) {
        wakeForHelp = true; // after the step
    } else if (idleNow.load(std::memory_order_relaxed) && pthread_mutex_trylock(&lock) == 0) {
        Wakes later;
        WakeIdle(&idleWalkers, &later);
        pthread_mutex_unlock(&lock);
        later.Send();
    }
}

// The walk's limit of directory handles refuses a directory while the walk
// holds every handle itself, and no found file waits for a worker. Where
// no descriptor is free either (the start directory took the last), and no
// file in hand, split file or found file not yet printed holds one that
// comes back, nothing will ever be opened beside the walk's directory: the
// shortage lasts, said once with the limit, and the run stops. Otherwise
// (a descriptor is left for files) the directory alone is left out.
static int WalkShortageLasts(const char* dirPath, const char* name, int err) {
    if (err != EMFILE || ShortageDescriptorFree()) return 0;
    if (filesInHand.load(std::memory_order_acquire) > 0 || OrderedSplitsOpen() > 0 ||
        nextSeq != head.load(std::memory_order_acquire))
        return 0;
    ShortageLasts(dirPath, name, err);
    return 1;
}

bool window::JobsStart(void) {
    size_t budget = vFindFileOpenBudget();
    batchLimit = budget / 2 < BATCH ? (budget / 2 ? budget / 2 : 1) : BATCH;
    // The files waiting cover the walk's pauses (a listing not made yet).
    // The directories they hold stay within the descriptors: the handles the
    // walk may open are limited when descriptors are few (the walk then
    // pauses while the queue holds them), and fit many times over otherwise.
    jobLimit = JOB_LIMIT;
    vFindFileOnHelpWanted(WakeHelpers);
    vFindFileOnWait(FlushBatchBeforeWait);
    vFindFileOnLastingShortage(WalkShortageLasts);
    found = static_cast<FoundFile*>(calloc(WINDOW, sizeof(FoundFile)));
    return found != nullptr;
}

// A found file's path could not be stored: said (or the shortage lasts) with
// the path as it is printed, with -n the one a shell opens, made on the
// stack (memory is short). Apart, so that the walk's every file does not
// reserve the room.
[[gnu::noinline, gnu::cold]] static void SayPathShortage(const char* dirPath, const char* fileName,
                                                         bool hostForm, bool lasts) {
    char host[8192];
    if (hostForm) {
        const size_t n = vFindFileHostDir(host, sizeof host - 1);
        host[n < sizeof host - 1 ? n : sizeof host - 1] = 0;
        dirPath = host;
    }
    if (lasts)
        ShortageLasts(dirPath, fileName, ENOMEM);
    else
        RunFaultIn(dirPath, fileName, ENOMEM);
}

static LONG QueueFound(const char* dirPath, const char* fileName, HOSTDIR* dir, int stream) {
    // After the first match of the run, Ctrl+C or a failed write nothing
    // found later counts: the walk ends.
    if (StopSearching()) return FIND_END;
    // The window is full, the files behind the head hold over WALK_HOLD of
    // output (many small outputs, or a slow reader; where the window alone
    // bounds them they and the heap they spread over would pass 16 MiB), or
    // the queue is full: the walk pauses, and goes on once the printer or
    // the workers have made room.
    // Acquire: the slot and the record of the file WINDOW before are free.
    if (nextSeq - head.load(std::memory_order_acquire) >= WINDOW ||
        heldNow.load(std::memory_order_relaxed) > WALK_HOLD || batchCount == batchLimit)
        return FIND_PAUSE;
    // With -n the printed path is the one a shell opens: the host's
    // separators, the names as listed.
    const bool hostForm = Settings.lineNumbers != 0;
    size_t nd = hostForm ? vFindFileHostDir(nullptr, 0) : strlen(dirPath), nf = strlen(fileName);
    PathBlock* in = nullptr;
    char* path;
    // Short of memory, the blocks that found files hold come back as the
    // printer passes them: the walk lets go of its own block, and pauses
    // while files are queued (its own thread may search them). Files in hand
    // or not yet printed are waited for; a shortage that outlasts them is
    // said. Where nothing is left to give memory back, it lasts.
    unsigned tries = 0;
    while (!(path = StorePath(nd + nf + 1, &in))) {
        if (StopSearching()) return FIND_END;
        LeavePathBlock();
        if (FlushBatchBeforeWait()) return FIND_PAUSE;
        const bool others = filesInHand.load(std::memory_order_acquire) > 0 || OrderedSplitsOpen() > 0 ||
                            nextSeq != head.load(std::memory_order_acquire);
        switch (ShortageNextStep(ENOMEM, &tries, SHORTAGE_TRIES, others)) {
        case SHORTAGE_RETRY:
            continue;
        case SHORTAGE_STOP:
            SayPathShortage(dirPath, fileName, hostForm, true);
            return FIND_END;
        case SHORTAGE_SAY:
            SayPathShortage(dirPath, fileName, hostForm, false);
            return 0;
        }
    }
    if (hostForm)
        vFindFileHostDir(path, nd);
    else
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
    f->stream = stream;
    batch[batchCount++] = f;
    // Files go to the workers in batches (one wake-up for many files); the
    // rest of a batch goes when the step ends.
    if (batchCount == batchLimit) FlushBatch();
    return 0;
}

LONG QueueFoundFile(const char* dirPath, const char* fileName, HOSTDIR* dir) {
    return QueueFound(dirPath, fileName, dir, 0);
}

LONG QueueFoundStream(const char* dirPath, const char* fileName, HOSTDIR* dir) {
    return QueueFound(dirPath, fileName, dir, 1);
}

void OrderedDropWaiting(void) {
    // Main thread, in the break handler, or where a shortage lasts (any
    // thread, holding at most walkLock). Every waiting worker sees the
    // break at once: those held for room go on, idle ones end the walk
    // (its holder drops its batch) and skip what is queued.
    pthread_mutex_lock(&lock);
    WakeAllForStop();
    pthread_mutex_unlock(&lock);
}

// Wakes the sleepers of the list that hold files they took (they take
// them next, and wait for a buffer with them if they must); the lock is held.
static void WakeTakers(IdleList* list) {
    for (int k = list->count - 1; k >= 0; --k) {
        SearchWorker* v = list->sleeper[k];
        if (v->takenAt == v->takenCount) continue;
        memmove(&list->sleeper[k], &list->sleeper[k + 1], size_t(list->count - 1 - k) * sizeof v);
        --list->count;
        v->idle = 0;
        idleNow.fetch_sub(1, std::memory_order_relaxed);
        pthread_cond_signal(&v->idleWake);
    }
}

// The next part of the oldest split file, for worker w; the lock is held
// and PartMayGo() was true. Its found file is the worker's own record.
static FoundFile* HandOutPart(SearchWorker* w) {
    SplitFile* sp = splits;
    // Rule 1: a split file was taken before every file of the queue.
    RUN_CHECK(JobCount() == 0 ||
              sp->owner.seq <
                  jobs[jobHead.load(std::memory_order_relaxed) % JOB_LIMIT].load(std::memory_order_relaxed)->seq);
    // The split files in walk order, each one's parts in part order, none
    // before the head.
    RUN_CHECK(!sp->next || sp->owner.seq < sp->next->owner.seq);
    const int partCount = SlotOf(sp)->partCount;
    RUN_CHECK(sp->handOut < partCount && sp->owner.seq >= head.load(std::memory_order_relaxed));
    // Its record in the window was cleared by the printer as it passed the
    // part partRecords before.
    RUN_CHECK(!IsDone(PartOf(SlotOf(sp), sp->handOut)) && !PartOf(SlotOf(sp), sp->handOut)->first);
    FoundFile* f = &w->partFile;
    *f = sp->owner;
    f->dir = nullptr;
    f->split = sp;
    f->part = sp->handOut++;
    if (sp->handOut >= partCount) {
        splits = sp->next;
        NoteSplits();
        // Workers that waited for its parts to go may end now, or take the
        // files they took before it, or the next one's or queued files: only
        // as many of these as have a buffer of the pool for them.
        if (walkDone.load(std::memory_order_relaxed) && !splits &&
            filesInHand.load(std::memory_order_acquire) == 0) {
            WakeEveryIdle();
        } else {
            WakeTakers(&idleWorkers);
            WakeTakers(&idleWalkers);
            WakeSomeForWork(NewUnitBuffers());
        }
    }
    return f;
}

// Takes queued files into w->taken, without the lock: several at once while
// many wait (one swap for all of them), at most `most` (0: as many as a
// take may). False when none is queued. locked: the caller holds
// window::lock.
static bool TakeQueued(SearchWorker* w, bool locked, size_t most = 0) {
    // A listing takes more at once: its files are little work each, and the
    // lines of files taken together are one block (FinishFile).
    if (most == 0) most = size_t(Settings.fileFindOnly ? TAKE_LISTED : TAKE_MOST);
    uint64_t h = jobHead.load(std::memory_order_acquire);
    for (;;) {
        const uint64_t t = jobTail.load(std::memory_order_acquire);
        if (h == t) return false;
        size_t n = size_t(t - h) / 16 + 1;
        if (n > most) n = most;
        for (size_t k = 0; k < n; ++k)
            w->taken[k] = jobs[(h + k) % JOB_LIMIT].load(std::memory_order_relaxed);
        // Counted in hand before they leave the queue: the end is never
        // seen while a file is between the two.
        filesInHand.fetch_add(int(n), std::memory_order_acq_rel);
        if (jobHead.compare_exchange_weak(h, h + n, std::memory_order_acq_rel,
                                          std::memory_order_acquire)) {
            w->takenAt = 0;
            w->takenCount = int(n);
            return true;
        }
        // Others may have seen these counted in hand and gone to sleep for
        // the end: the last count to go wakes them, as a finished file does.
        if (filesInHand.fetch_sub(int(n), std::memory_order_acq_rel) == int(n) &&
            walkDone.load(std::memory_order_relaxed)) {
            if (!locked) pthread_mutex_lock(&lock);
            WakeEveryIdle();
            if (!locked) pthread_mutex_unlock(&lock);
        }
    }
}

FoundFile* TakeFoundFile(SearchWorker* w) {
    // A worker with a descriptor table of its own can neither walk nor list
    // ahead: the directories' handles belong in the shared table.
    const bool walker = !HostOwnTableHeld();
    // The walk's read-ahead first: the walk is what the files wait for.
    if (walker && vFindFileHelpWanted()) vFindFileHelp(0);
    // Work goes oldest first (see c/README.md): a file taken with others
    // comes before a later split file's parts. A stale view of the split
    // files only delays their parts: the worker of each part comes back
    // here with the lock before it takes anything later.
    if (w->takenAt < w->takenCount &&
        w->taken[w->takenAt]->seq < oldestSplit.load(std::memory_order_acquire))
        return w->taken[w->takenAt++];
    // The common case without the lock: no split file has parts to hand
    // out, nothing of this worker's waits to be handed over, it has a read
    // buffer, and the walk is stepped first where few files are queued.
    if (w->takenAt == w->takenCount && w->finishedCount == 0 && w->buffer &&
        oldestSplit.load(std::memory_order_acquire) == UINT64_MAX &&
        !walkPaused.load(std::memory_order_relaxed)) {
        if (walker && JobCount() < QUEUE_LOW && !walkDone.load(std::memory_order_relaxed)) {
            // The step may wait (a shortage) for what the printer gives back.
            OrderedPublish(w);
            StepWalk();
        }
        // A split file made meanwhile is older than every queued file.
        if (oldestSplit.load(std::memory_order_acquire) == UINT64_MAX && TakeQueued(w, false))
            return w->taken[w->takenAt++];
    }
    pthread_mutex_lock(&lock);
    // What this worker hands over may be the head's: printed at once, before
    // anything here may wait (the printer could otherwise wait for it).
    if (Publish(w)) {
        pthread_mutex_unlock(&lock);
        RequestPrint();
        pthread_mutex_lock(&lock);
    }
    FoundFile* f = nullptr;
    bool paused = false; // the walk paused in this call: what is queued goes first
    bool stepFailed = false; // the walk was another's or over: not tried again before a sleep
    for (;;) {
        SplitFile* sp = splits;
        if (w->takenAt < w->takenCount && (!sp || w->taken[w->takenAt]->seq < sp->owner.seq)) {
            f = w->taken[w->takenAt++];
            break;
        }
        // A worker without a read buffer takes a unit only with one for it.
        if (sp && PartMayGo() && BufferForUnit(w, sp->owner.seq, sp->handOut)) {
            f = HandOutPart(w);
            break;
        }
        // Few files queued: a walker steps the walk first, so that the
        // others find files when they come back (and after a stop, to end it).
        if (walker && !paused && !stepFailed && !walkDone.load(std::memory_order_relaxed) &&
            (StopSearching() || (!walkPaused.load(std::memory_order_relaxed) && JobCount() < QUEUE_LOW))) {
            pthread_mutex_unlock(&lock);
            int step = StepWalk();
            pthread_mutex_lock(&lock);
            // Paused, for room or for directory handles that queued files
            // hold: those are taken now, and a later call steps again.
            paused = step == WALK_PAUSED;
            // The lock was let go: what was looked at above may have changed
            // (a split file's last part handed out, with its wake-up sent to
            // the idle ones only), so everything is looked at again.
            stepFailed = step < 0;
            continue;
        }
        // While a split file's next part has to wait for the printer, no
        // later file is begun: its output could wait behind that part.
        // A worker without a read buffer takes queued files with one of the
        // pool's if one is free (it takes it now), else only the first, alone,
        // where it is the head's and the head's buffer is free for it.
        size_t most = 0;
        bool buffered = !sp && BufferForUnit(w, 0, -1); // part -1: no unit's, only a free one
        if (!sp && !buffered && HeadsBufferOnly() && HeadQueued()) {
            buffered = true;
            most = 1;
        }
        if (buffered && TakeQueued(w, true, most)) {
            f = w->taken[w->takenAt++];
            // A walk paused for room in the queue goes on.
            WakeWalkIfPaused();
            break;
        }
        if (!sp && walkDone.load(std::memory_order_relaxed) &&
            filesInHand.load(std::memory_order_acquire) == 0)
            break; // the end: every file was taken and none can split any more
        if (walker && vFindFileHelpWanted()) {
            bool others = idleWalkers.count != 0;
            pthread_mutex_unlock(&lock);
            vFindFileHelp(1);
            // More listings wait: the next idle walker helps too.
            if (others && vFindFileHelpWanted()) WakeHelpers();
            pthread_mutex_lock(&lock);
            // A step that failed before this is no reason to sleep now: its
            // holder may have let the walk go meanwhile, and with it the
            // walker role, while this one was not asleep to be woken.
            stepFailed = false;
            continue;
        }
        // Nothing to do. The walk paused for handles that files in hand
        // hold now: this walker steps again (the step waits for them).
        const bool walkWaits =
            !walkDone.load(std::memory_order_relaxed) && !walkPaused.load(std::memory_order_relaxed);
        if (walker && paused && walkWaits && !sp && BufferForQueued(w)) {
            paused = false;
            continue;
        }
        // A walker sleeps where the walk can wake it; one that cannot walk
        // first wakes a walker if the walk may go on.
        if (!walker && walkWaits) WakeIdle(&idleWalkers);
        IdleList* idle = walker ? &idleWalkers : &idleWorkers;
        idle->sleeper[idle->count++] = w;
        w->idle = 1;
        idleNow.fetch_add(1, std::memory_order_relaxed);
        // The walk queues files without the lock: after counting itself a
        // sleeper looks once more (the pair of fences with FlushBatch).
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (splits || JobCount() == 0 || !BufferForQueued(w)) {
            // A buffer of the pool goes back first: an idle worker holds none.
            Wakes gone;
            PoolGive(w, &gone, false);
            gone.Send();
            // Until a waker takes it off the list (a wake-up without that is
            // no reason to look again).
            do pthread_cond_wait(&w->idleWake, &lock);
            while (w->idle);
        } else {
            // Still the newest: nobody took it off while the lock was held.
            RUN_CHECK(idle->count > 0 && idle->sleeper[idle->count - 1] == w);
            --idle->count;
            w->idle = 0;
            idleNow.fetch_sub(1, std::memory_order_relaxed);
        }
        stepFailed = false;
    }
    // Work is left: the next idle worker is woken by this one, not by the walk.
    Wakes later;
    if (f && (splits ? PartMayGo() : JobCount() > 0) && BufferFree()) WakeOneForWork(&later);
    else if (f && walker && vFindFileHelpWanted()) WakeIdle(&idleWalkers, &later);
    pthread_mutex_unlock(&lock);
    later.Send();
    return f;
}
