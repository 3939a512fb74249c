// window.h: what the files of the ordered output share: the reorder window
// and the printer (ordered.cpp), the walk's steps and the workers' hand-out
// (jobs.cpp), and the split files (splits.cpp). The rules (locks, atomics,
// why the head moves on) are c/README.md's. Every field and function here
// is for holders of window::lock unless it says otherwise.
#pragma once

#include <atomic>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>

#include "check.h"
#include "run.h"
#include "tarvex.h"

// The printed paths of found files, written one after the other by the walk
// into blocks, so that a file costs the walk no allocation; a block is freed
// by the printer once every file of it has been passed (the walk keeps
// a reference to the block it writes into). A long path has a block of its own.
struct PathBlock {
    std::atomic<size_t> refs;
    size_t used, size;
    char data[1];
};

inline void ReleasePath(PathBlock* b, size_t n = 1) {
    if (b && n && b->refs.fetch_sub(n, std::memory_order_acq_rel) == n) free(b);
}

namespace window {

// Files between the oldest not printed and the newest found. A worker that
// loses its CPU with the head's file stops the head for a scheduler slice
// on a busy machine; the others go on meanwhile for as many files as the
// window holds, so it holds what many workers search in a slice.
const uint64_t WINDOW = 8192;
const size_t FILE_HOLD = 256 * 1024; // output that a file behind the head may hold
const size_t HEAD_HOLD = 64 * 1024;  // and the head, printed while it goes, beyond what is being written
// Output that all files behind the head may hold, and beyond which the walk
// hands out no more files: with the window's records and the workers' read
// buffers, these keep a run of heavy output under 16 MiB.
const size_t TOTAL_HOLD = 5 * 512 * 1024;
const size_t WALK_HOLD = 3 * 512 * 1024;
const uint64_t BEGIN_NEAR = 16; // files this close to the head begin whatever is held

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
    // A split file's parts not yet printed, or null: part k in parts[k %
    // partRecords] (part 0 moves there from one), from its hand-out until
    // the printer has passed it and cleared its record for part k +
    // partRecords. So a file of any size holds a bounded number of them.
    Part* parts;
    int partRecords;
    int partCount;    // 1 unless split; after a cut, the parts handed out
    // Parts after this one are dropped (a split file that met a CR). Written
    // under the lock (atomic_ref); the file's workers read it without it
    // (PartCut): a stale value only searches on.
    int cutAt;
    // Parts after this one print nothing but count (after a first match).
    // Written under the lock (atomic_ref); the file's workers read it
    // without it (PartAfterFirstMatch): a stale value only searches on.
    int quietAfter;
    int printing;     // the part being printed (printer)
    int searched;     // a worker searched it (not one skipped after a stop)
    int headerDone;   // its header is printed (printer)
    uint64_t bytes;   // the parts' bytes so far (printer)
    int matched;
    char* path;       // the printed path, for the header
    PathBlock* pathBlock; // where it is kept
};

// The record of part k, handed out and not yet printed.
inline Part* PartOf(Slot* s, int k) {
    return s->parts ? &s->parts[k % s->partRecords] : &s->one;
}

// -n: the line ends of a split file's part k in its own bytes, once done;
// kept after the parts' records, in their allocation (the window's slots
// stay small), one with each record.
inline uint64_t* PartLines(Slot* s, int k) {
    return reinterpret_cast<uint64_t*>(s->parts + s->partRecords) + k % s->partRecords;
}

// A part's done flag is set by its worker, for a whole file without output
// without the lock; what the worker wrote before it is published with it
// (and the fence pair of c/README.md makes the printer see it).
inline void MarkDone(Part* p) {
    RUN_CHECK(std::atomic_ref<int>(p->done).load(std::memory_order_relaxed) == 0); // once
    std::atomic_ref<int>(p->done).store(1, std::memory_order_release);
}
inline bool IsDone(Part* p) {
    return std::atomic_ref<int>(p->done).load(std::memory_order_acquire) != 0;
}

extern pthread_mutex_t lock;

// Wake-ups decided under the lock and sent after it is let go: a thread
// woken while the waker holds the lock would only wait for it. A waiter
// counted under the lock is already in its wait, so none is missed.
struct Wakes {
    pthread_cond_t* cond[32];
    int count = 0;
    void Add(pthread_cond_t* c) {
        if (count < 32) cond[count++] = c;
        else pthread_cond_signal(c);
    }
    void Send() {
        for (int k = 0; k < count; ++k) pthread_cond_signal(cond[k]);
        count = 0;
    }
};

// ordered.cpp
extern Slot* slots;                   // WINDOW slots, file seq in slot seq % WINDOW
extern std::atomic<uint64_t> head;    // the oldest file not yet printed; written by the printer
// Files published by the walk: written by its holder after the slots
// (release); the printer reads slots below it only.
extern std::atomic<uint64_t> tail;
extern size_t held;                   // output held in all slots
extern std::atomic<size_t> heldNow;   // held, for the walk to read without the lock
// Workers held for room (HandOver), each on its own condition: the printer
// wakes only those whose wait is over, not every one at each step.
extern SearchWorker* roomWaiters[MAX_SEARCH_WORKERS];
extern int roomWaiterCount;

// jobs.cpp
extern std::atomic<int> walkDone; // written under the lock; read without it by FinishFile
// Idle workers, each asleep on a condition of its own (idleWake): a waker
// takes the sleeper it wakes off its list, under the lock, so no two wakers
// ever signal one condition. On a condition that all idle workers shared,
// a waker that lost its CPU inside the signal held that condition's own
// lock, and every other waker (the walk's holder among them) slept on it.
struct IdleList {
    SearchWorker* sleeper[MAX_SEARCH_WORKERS]; // the newest last
    int count;
};
extern IdleList idleWorkers; // cannot walk: work to take, or the end
extern IdleList idleWalkers; // may walk: the same, or the walk may go on
// Their sum, for the walk to see without the lock that nobody sleeps (a
// sleeper counts itself, then looks at the queue once more).
extern std::atomic<int> idleNow;
// Wakes the newest sleeper of the list, now or with `later`; false if it
// is empty.
inline bool WakeIdle(IdleList* list, Wakes* later = nullptr) {
    if (list->count == 0) return false;
    SearchWorker* w = list->sleeper[--list->count];
    w->idle = 0;
    idleNow.fetch_sub(1, std::memory_order_relaxed);
    if (later) later->Add(&w->idleWake);
    else pthread_cond_signal(&w->idleWake);
    return true;
}
// The walk paused for the window, the held output or the queue, and waits
// for a wake-up (WakeWalkIfPaused) or the next walker that comes for work.
// Written under the lock; read without it by takers on the lock-free path.
extern std::atomic<int> walkPaused;
// Whole files taken by workers and not finished: each may still split.
extern std::atomic<int> filesInHand;
// Before the workers start: the limits of the hand-over and the found
// files' records. False when memory is short.
bool JobsStart(void);
void WakeOneForWork(Wakes* later = nullptr);
void WakeWalkIfPaused(Wakes* later = nullptr);

// Up to n idle workers, for work that any worker can take (those that
// cannot walk first).
inline void WakeSomeForWork(int n) {
    for (int k = 0; k < n; ++k)
        if (!WakeIdle(&idleWorkers) && !WakeIdle(&idleWalkers)) break;
}
inline void WakeEveryIdle(void) {
    while (WakeIdle(&idleWorkers)) {
    }
    while (WakeIdle(&idleWalkers)) {
    }
}

// splits.cpp
extern SplitFile* splits; // split files with parts still to hand out, oldest first; a split
                          // leaves the list when its last part is handed out or it is cut
// The seq of the first of them (UINT64_MAX: none), for workers to compare
// without the lock; written with the list.
extern std::atomic<uint64_t> oldestSplit;
// Without the lock, once the last part has ended: the file's stream closes
// and the split file is freed.
void CloseSplitFile(SplitFile* sp);

// Whether the first split file's next part may go to a worker; the lock is
// held. It needs a record: the part partRecords before it must be printed.
// Beyond WALK_HOLD of held output a part waits, as a new file of the walk
// does, unless it is the next to print: parts go in order, so only that one
// is needed for the output to move on (a file that finishes its parts faster
// than they are printed would hold them all). The next to print always has
// its record.
inline bool PartMayGo(void) {
    if (!splits) return false;
    const Slot* s = &slots[splits->owner.seq % WINDOW];
    if (splits->handOut >= s->printing + s->partRecords) return false;
    // After a stop the parts go at once: each is skipped, and the run ends.
    if (held <= WALK_HOLD || StopSearching()) return true;
    const uint64_t h = head.load(std::memory_order_relaxed);
    return splits->owner.seq == h && splits->handOut <= s->printing;
}

// readpool.cpp; the lock is held. Whether w's unit is the head's and the
// head's read buffer is free for it.
bool HeadsBufferFor(const SearchWorker* w);
// Whether w may take the unit (seq, part) as far as read buffers go: it has
// one, or takes one of the pool's now, or the unit is the head's and the
// head's buffer is free (TakeReadBuffer takes it); true without a pool, in
// the listing mode and after a stop.
bool BufferForUnit(SearchWorker* w, uint64_t seq, int part);
// A buffer of the pool is free for a new unit (always without a pool).
bool BufferFree(void);
// Of the pool's buffers only the head's is free.
bool HeadsBufferOnly(void);
// How many new units may begin as far as buffers go: the pool's free ones
// and the head's (the most workers there are without a pool).
int NewUnitBuffers(void);
// The first split file's next part may go (PartMayGo), and a worker without
// a buffer could take it.
bool PartTakeable(void);
// w's buffer of the pool goes back, and a worker whose unit in hand waits
// for one is woken; forWork: where none waits, one idle worker if work is
// queued or a part may go (jobs.cpp, WakeForFreeBuffer).
void PoolGive(SearchWorker* w, Wakes* later, bool forWork);
// jobs.cpp: one idle worker for a buffer of the pool given back, if work
// waits; one idle worker for the head's unit where it is the first queued
// file and only the head's buffer is free.
void WakeForFreeBuffer(Wakes* later);
void WakeForHeadsUnit(Wakes* later);
// Whether w may take the first queued file as far as read buffers go (see
// BufferForUnit), without taking one.
bool BufferForQueued(const SearchWorker* w);

// Whether a worker held for room in HandOver or BeginFile, or for a read
// buffer, may go on; the lock is held.
// The part being printed streams, a block ahead of what is being written;
// any other holds up to its budget, and less while all together hold more
// than theirs. Parts that print nothing (dropped, or after a first match)
// and every part after a stop go on.
inline bool RoomFor(const SearchWorker* w) {
    // Waiting for a read buffer (readpool.cpp): the passes wake the head's
    // unit for the head's buffer; a buffer given back wakes its own waiter.
    if (w->wantsBuffer) return StopSearching() || HeadsBufferFor(w);
    Slot* s = &slots[w->seq % WINDOW];
    if (StopSearching() || w->part > s->cutAt || w->part > s->quietAfter) return true;
    const Part* p = PartOf(s, w->part);
    bool printing = w->seq == head.load(std::memory_order_relaxed) && w->part == s->printing;
    // Before a whole file begins (BeginFile): until the files behind the
    // head hold no more than WALK_HOLD, unless it is close to the head.
    if (w->beginning)
        return w->seq < head.load(std::memory_order_relaxed) + BEGIN_NEAR || held <= WALK_HOLD;
    return printing ? p->held <= HEAD_HOLD : p->held <= FILE_HOLD && held <= TOTAL_HOLD;
}

// Wakes the workers held for room whose wait is over; the lock is held.
inline void WakeRoom(Wakes* later = nullptr) {
    for (int k = 0; k < roomWaiterCount; ++k)
        if (RoomFor(roomWaiters[k])) {
            if (later) later->Add(&roomWaiters[k]->roomWake);
            else pthread_cond_signal(&roomWaiters[k]->roomWake);
        }
}

inline Slot* SlotOf(const SplitFile* sp) {
    return &slots[sp->owner.seq % WINDOW];
}

inline void NoteSplits(void) {
    oldestSplit.store(splits ? splits->owner.seq : UINT64_MAX, std::memory_order_release);
}

// Appends a block to a part of a file; the lock is held. True when it is
// the head's: the caller asks for a print once it has let the lock go.
inline bool Append(uint64_t seq, int part, OutBlock* b) {
    if (!b) return false;
    if (b->length == 0) {
        OutBlockGive(b);
        return false;
    }
    Slot* s = &slots[seq % WINDOW];
    Part* p = PartOf(s, part);
    RUN_CHECK(!IsDone(p)); // a part's output ends with it
    // Within its budget: each block goes on only after the one before found
    // room (HandOver), unless the part prints nothing or the run stopped.
    RUN_CHECK(p->held <= FILE_HOLD || part > s->cutAt || part > s->quietAfter || StopSearching());
    b->next = nullptr;
    if (p->last)
        p->last->next = b;
    else
        p->first = b;
    p->last = b;
    p->held += b->capacity;
    held += b->capacity;
    heldNow.store(held, std::memory_order_relaxed);
    return seq == head.load(std::memory_order_relaxed);
}

// Hands the worker's finished files to the printer; the lock is held. True
// when one is the head's, or when files done without output wait for a
// print (the caller asks for a print after the unlock).
inline bool Publish(SearchWorker* w) {
    bool print = w->unprinted != 0;
    w->unprinted = 0;
    for (int k = 0; k < w->finishedCount; ++k) {
        const SearchWorker::Finished& d = w->finished[k];
        Slot* s = &slots[d.seq % WINDOW];
        Append(d.seq, 0, d.block);
        s->searched = d.searched;
        s->one.bytes = d.bytes;
        s->one.matched = d.matched;
        MarkDone(&s->one);
        print |= d.seq == head.load(std::memory_order_relaxed);
    }
    w->finishedCount = 0;
    w->finishedHeld = 0;
    return print;
}

// After a stop: everyone who waits goes on at once (held for room, idle).
inline void WakeAllForStop(void) {
    WakeEveryIdle();
    WakeRoom();
}

} // namespace window
