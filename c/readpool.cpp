// readpool: the read buffers of a run with more workers than OWN_BUFFERS.
// Up to that many workers each has a buffer of its own (the default run);
// with more, the buffers are that many in all, smaller as the workers are
// more (what their threads keep besides grows), so that what the workers
// hold for reading, and the output that only a searching worker formats,
// stay those of OWN_BUFFERS workers at any number of them. A worker keeps a
// buffer from unit to unit, in the caches of its core, and gives it back
// before it sleeps, where a worker with a unit in hand waits for one, and at
// its end; a worker without one takes a unit only with a buffer for it
// (TakeFoundFile). One buffer is the head's: only the worker of the head's
// unit takes it, and gives it back before that unit is done, so the unit
// that the output waits for never waits for a buffer held by later units
// that wait for it. Any worker; the pool is guarded by window::lock.
#include "window.h"

#include <string.h>

using namespace window;

namespace {

// Set before the workers start: the buffers are the pool's.
bool pooled;
// Under the lock: the buffers free for any unit, and the head's.
unsigned char* freeBuffers[OWN_BUFFERS];
int freeCount;
unsigned char* headsBuffer;
bool headsFree;
// Workers with a unit in hand in TakeReadBuffer: a worker at its unit's
// end gives its buffer to the oldest of them. Written under the lock; read
// without it as a hint.
alignas(64) std::atomic<int> bufferWaiters{0};

// Whether the unit (seq, part) is the head's: the oldest not printed. The
// lock is held.
bool HeadsUnit(uint64_t seq, int part) {
    const uint64_t h = head.load(std::memory_order_relaxed);
    return seq == h && part == slots[h % WINDOW].printing;
}

// A buffer for w's unit, taken, or null; the head's for the head's unit
// when no other is free. The lock is held.
unsigned char* PoolTake(const SearchWorker* w) {
    if (freeCount > 0) return freeBuffers[--freeCount];
    if (headsFree && HeadsUnit(w->seq, w->part)) {
        headsFree = false;
        return headsBuffer;
    }
    return nullptr;
}

// Wakes the waiter for a buffer of the oldest unit, if one waits and a
// buffer is free; the lock is held. One buffer wakes one waiter: the others
// would only look and sleep again. True when one was woken.
bool WakeOldestWaiter(Wakes* later) {
    if (freeCount == 0 || bufferWaiters.load(std::memory_order_relaxed) == 0) return false;
    SearchWorker* oldest = nullptr;
    for (int k = 0; k < roomWaiterCount; ++k) {
        SearchWorker* v = roomWaiters[k];
        if (v->wantsBuffer &&
            (!oldest || v->seq < oldest->seq || (v->seq == oldest->seq && v->part < oldest->part)))
            oldest = v;
    }
    if (!oldest) return false;
    later->Add(&oldest->roomWake);
    return true;
}

} // namespace

bool ReadPoolStart(int buffers, size_t size) {
    if (buffers > OWN_BUFFERS) buffers = OWN_BUFFERS;
    for (; freeCount < buffers; ++freeCount) {
        unsigned char* b = static_cast<unsigned char*>(aligned_alloc(4096, size));
        if (!b) break;
        freeBuffers[freeCount] = b;
    }
    // The head's is the one that must be there; the others are what the
    // run searches with at once beside it.
    if (freeCount == 0) return false;
    headsBuffer = freeBuffers[--freeCount];
    headsFree = true;
    pooled = true;
    return true;
}

bool window::HeadsBufferFor(const SearchWorker* w) {
    return headsFree && HeadsUnit(w->seq, w->part);
}

bool window::BufferForUnit(SearchWorker* w, uint64_t seq, int part) {
    if (w->buffer || !pooled || Settings.fileFindOnly || StopSearching()) return true;
    if (freeCount > 0) {
        w->buffer = freeBuffers[--freeCount];
        return true;
    }
    // TakeReadBuffer takes it, if the unit is still the head's then.
    return headsFree && HeadsUnit(seq, part);
}

bool window::BufferFree(void) {
    return !pooled || freeCount > 0;
}

int window::NewUnitBuffers(void) {
    return pooled ? freeCount + (headsFree ? 1 : 0) : MAX_SEARCH_WORKERS;
}

bool window::PartTakeable(void) {
    if (!PartMayGo()) return false;
    if (!pooled || freeCount > 0 || Settings.fileFindOnly || StopSearching()) return true;
    return headsFree && HeadsUnit(splits->owner.seq, splits->handOut);
}

bool window::HeadsBufferOnly(void) {
    return pooled && freeCount == 0 && headsFree;
}

void window::PoolGive(SearchWorker* w, Wakes* later, bool forWork) {
    if (w->ownBuffer || !w->buffer) return;
    if (w->buffer == headsBuffer) headsFree = true;
    else freeBuffers[freeCount++] = w->buffer;
    w->buffer = nullptr;
    // A waiter with a unit in hand first: its unit is older than what an
    // idle worker would take.
    if (!WakeOldestWaiter(later) && forWork) WakeForFreeBuffer(later);
}

bool TakeReadBuffer(SearchWorker* w) {
    if (w->buffer) return true;
    // None: it waits for a buffer given back, or for its unit to be the
    // head's (the pass that moves the head or its part wakes it). Its
    // finished files' output goes first, and a print is asked for (the
    // head's output may be among it).
    pthread_mutex_lock(&lock);
    const bool print = Publish(w);
    w->wantsBuffer = 1;
    bufferWaiters.fetch_add(1, std::memory_order_relaxed);
    w->buffer = PoolTake(w);
    const bool wait = !w->buffer && !StopSearching();
    pthread_mutex_unlock(&lock);
    if (print || wait) RequestPrint();
    pthread_mutex_lock(&lock);
    if (wait && !w->buffer && !(w->buffer = PoolTake(w)) && !StopSearching()) {
        roomWaiters[roomWaiterCount++] = w;
        do pthread_cond_wait(&w->roomWake, &lock);
        while (!(w->buffer = PoolTake(w)) && !StopSearching());
        for (int k = 0; k < roomWaiterCount; ++k)
            if (roomWaiters[k] == w) {
                roomWaiters[k] = roomWaiters[--roomWaiterCount];
                break;
            }
    }
    bufferWaiters.fetch_sub(1, std::memory_order_relaxed);
    w->wantsBuffer = 0;
    // Two buffers given back at once may have woken this one twice: the
    // other goes to the next.
    Wakes later;
    if (wait && w->buffer) WakeOldestWaiter(&later);
    pthread_mutex_unlock(&lock);
    later.Send();
    // Null after a stop: the unit is skipped.
    return w->buffer != nullptr;
}

void GiveReadBuffer(SearchWorker* w, bool forWork) {
    if (w->ownBuffer || !w->buffer) return;
    Wakes later;
    pthread_mutex_lock(&lock);
    PoolGive(w, &later, forWork);
    pthread_mutex_unlock(&lock);
    later.Send();
}

void UnitReadDone(SearchWorker* w) {
    // The head's goes back before its unit is done, for the next head's
    // unit; another stays with its worker unless a unit in hand waits.
    if (w->ownBuffer || !w->buffer) return;
    if (w->buffer == headsBuffer || bufferWaiters.load(std::memory_order_relaxed) > 0)
        GiveReadBuffer(w, false);
}
