// readpool: the read buffers of a run with more workers than OWN_BUFFERS.
// Up to that many workers each has a buffer of its own (the default run);
// with more, the buffers are that many in all, and a worker takes one for
// each unit it searches (a whole file or a part) and gives it back before
// the unit is done: what the workers hold for reading, and the output that
// only a searching worker formats, stay those of OWN_BUFFERS workers at any
// number of them. One buffer is the head's: only the worker of the head's
// unit takes it, so the unit that the output waits for never waits for a
// buffer held by later units that wait for it. Any worker; the pool's own
// lock is taken under window::lock or alone, and nothing is taken under it.
#include "window.h"

#include <string.h>

using namespace window;

namespace {

pthread_mutex_t poolLock = PTHREAD_MUTEX_INITIALIZER;
// Under poolLock: the buffers free for any unit, and the head's.
unsigned char* freeBuffers[OWN_BUFFERS];
int freeCount;
unsigned char* headsBuffer;
bool headsFree;
// Workers in WaitForReadBuffer: a buffer given back wakes them. Written
// under window::lock before the waiter looks at the pool (poolLock orders
// the two looks).
std::atomic<int> bufferWaiters{0};

// Whether the unit of w is the head's: the oldest not printed. The lock
// is held.
bool HeadsUnit(const SearchWorker* w) {
    const uint64_t h = head.load(std::memory_order_relaxed);
    return w->seq == h && w->part == slots[h % WINDOW].printing;
}

// A buffer for w's unit, or null; the head's for the head's unit when no
// other is free. The lock is held.
unsigned char* PoolTake(const SearchWorker* w, bool take) {
    unsigned char* b = nullptr;
    pthread_mutex_lock(&poolLock);
    if (freeCount > 0) {
        b = freeBuffers[freeCount - 1];
        if (take) --freeCount;
    } else if (headsFree && HeadsUnit(w)) {
        b = headsBuffer;
        if (take) headsFree = false;
    }
    pthread_mutex_unlock(&poolLock);
    return b;
}

// Wakes the waiter for a buffer of the oldest unit, if one waits and a
// buffer is free; the lock is held. One buffer wakes one waiter: the others
// would only look and sleep again.
void WakeOldestWaiter(void) {
    SearchWorker* oldest = nullptr;
    for (int k = 0; k < roomWaiterCount; ++k) {
        SearchWorker* v = roomWaiters[k];
        if (v->wantsBuffer &&
            (!oldest || v->seq < oldest->seq || (v->seq == oldest->seq && v->part < oldest->part)))
            oldest = v;
    }
    if (!oldest) return;
    pthread_mutex_lock(&poolLock);
    const bool free = freeCount > 0;
    pthread_mutex_unlock(&poolLock);
    if (free) pthread_cond_signal(&oldest->roomWake);
}

} // namespace

bool ReadPoolStart(int buffers) {
    if (buffers > OWN_BUFFERS) buffers = OWN_BUFFERS;
    for (; freeCount < buffers; ++freeCount) {
        unsigned char* b = static_cast<unsigned char*>(aligned_alloc(4096, READ_SIZE));
        if (!b) break;
        freeBuffers[freeCount] = b;
    }
    // The head's is the one that must be there; the others are what the
    // run searches with at once beside it.
    if (freeCount == 0) return false;
    headsBuffer = freeBuffers[--freeCount];
    headsFree = true;
    return true;
}

bool window::HeadsBufferFor(const SearchWorker* w) {
    pthread_mutex_lock(&poolLock);
    const bool free = headsFree && HeadsUnit(w);
    pthread_mutex_unlock(&poolLock);
    return free;
}

bool TakeReadBuffer(SearchWorker* w) {
    if (w->ownBuffer) return true;
    // Most often one is free.
    pthread_mutex_lock(&poolLock);
    if (freeCount > 0) w->buffer = freeBuffers[--freeCount];
    pthread_mutex_unlock(&poolLock);
    if (w->buffer) return true;
    // None: it waits for a buffer given back, or for its unit to be the
    // head's (the pass that moves the head or its part wakes it). Its
    // finished files' output goes first, and a print is asked for (the
    // head's output may be among it).
    pthread_mutex_lock(&lock);
    const bool print = Publish(w);
    w->wantsBuffer = 1;
    bufferWaiters.fetch_add(1, std::memory_order_relaxed);
    w->buffer = PoolTake(w, true);
    const bool wait = !w->buffer && !StopSearching();
    pthread_mutex_unlock(&lock);
    if (print || wait) RequestPrint();
    pthread_mutex_lock(&lock);
    if (wait && !(w->buffer = PoolTake(w, true)) && !StopSearching()) {
        roomWaiters[roomWaiterCount++] = w;
        do pthread_cond_wait(&w->roomWake, &lock);
        while (!(w->buffer = PoolTake(w, true)) && !StopSearching());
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
    if (wait && w->buffer) WakeOldestWaiter();
    pthread_mutex_unlock(&lock);
    // Null after a stop: the unit is skipped.
    return w->buffer != nullptr;
}

void GiveReadBuffer(SearchWorker* w) {
    if (w->ownBuffer || !w->buffer) return;
    pthread_mutex_lock(&poolLock);
    if (w->buffer == headsBuffer) headsFree = true;
    else freeBuffers[freeCount++] = w->buffer;
    pthread_mutex_unlock(&poolLock);
    w->buffer = nullptr;
    // A waiter counted itself before its look at the pool, which came
    // before this one's or saw the buffer.
    if (bufferWaiters.load(std::memory_order_relaxed) > 0) {
        pthread_mutex_lock(&lock);
        WakeOldestWaiter();
        pthread_mutex_unlock(&lock);
    }
}
