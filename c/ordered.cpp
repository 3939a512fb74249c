// ordered: the reorder window between the walk and standard output, and the
// output thread (which alone runs OutputThread; HandOver and FinishFile run
// on the workers).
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
//
// Where the rules' code is: the window, the output thread, HandOver, RoomFor
// and the wake-ups of rules 2 to 4 here and in window.h (PartMayGo, RoomFor,
// WakeRoom); TakeFoundFile, the walk's waits (QueueFoundFile, FlushBatch)
// and the hand-out of parts of rule 1 in jobs.cpp; splitting, cutting and a
// first match in a part in splits.cpp.
#include "window.h"

#include "runerror.h"
#include "tools32.h"

#include <errno.h>
#include <new>
#include <stdio.h>
#include <string.h>

using namespace window;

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

namespace window {

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t outputWake;
pthread_cond_t spaceWake;
pthread_cond_t jobWake;
Slot* slots;
std::atomic<uint64_t> head{0};
uint64_t tail;
size_t held;
std::atomic<size_t> heldNow{0};
SearchWorker* roomWaiters[MAX_SEARCH_WORKERS];
int roomWaiterCount;
std::atomic<int> outputSleeping{0};

} // namespace window

namespace {

const size_t FINISHED_HOLD = 16 * 1024; // output of finished files a worker hands over together
const ULONG OUTPUT_STACK = 8192;
TID tidOutput;
bool lowPriority; // set before the output thread starts

// The same without the lock, after a done flag was set without it: either
// the output thread, about to sleep, sees the flag after its own fence, or
// this sees that it sleeps (and the head it sleeps on).
void WakeOutputAfterDone(uint64_t seq) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (outputSleeping.load(std::memory_order_acquire) && seq == head.load(std::memory_order_relaxed)) {
        pthread_mutex_lock(&lock);
        pthread_cond_signal(&outputWake);
        pthread_mutex_unlock(&lock);
    }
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
        while (h < tail && s->printing < s->partCount) {
            Part* p = PartOf(s, s->printing);
            bool dropped = s->printing > s->cutAt;
            bool quiet = s->printing > s->quietAfter; // counted, not printed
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
            ++s->printing;
            RUN_CHECK(s->printing <= s->partCount);
            progress = true;
        }
        if (h < tail && s->printing == s->partCount && IsDone(PartOf(s, 0))) {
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

bool OrderedStart(int workers) {
    lowPriority = workers <= 1;
    if (!JobsStart()) return false;
    slots = static_cast<Slot*>(calloc(WINDOW, sizeof(Slot)));
    if (!slots) return false;
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&outputWake, &attr);
    pthread_cond_init(&spaceWake, &attr);
    pthread_cond_init(&jobWake, &attr);
    pthread_condattr_destroy(&attr);
    return DosCreateThread(&tidOutput, OutputThread, 0, CREATE_READY, OUTPUT_STACK) == NO_ERROR;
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
        RUN_CHECK(split->unfinished > 0);
        if (--split->unfinished == 0) closing = split;
        pthread_mutex_unlock(&lock);
        if (closing) CloseSplitFile(closing);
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
