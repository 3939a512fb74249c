// splits: the files split into parts that several workers search at once.
// The worker of part 0 splits its file (SplitFoundFile) and a part that meets
// a CR cuts it (CutSplitFile); the parts go to workers in jobs.cpp
// (TakeFoundFile), and the last part to end closes the file's stream
// (FinishFile, ordered.cpp). Any worker; everything under window::lock but
// the count of split files open.
#include "window.h"

#include <string.h>

using namespace window;

namespace window {

SplitFile* splits;
std::atomic<uint64_t> oldestSplit{UINT64_MAX};

} // namespace window

namespace {

// Split files open (made and not yet closed), and how many may be.
std::atomic<int> splitsOpen{0};
int splitLimit = 1 << 20; // set before the workers start

} // namespace

void OrderedSetSplitLimit(int limit) {
    splitLimit = limit > 0 ? limit : 0;
}

int OrderedSplitsOpen(void) {
    return splitsOpen.load(std::memory_order_relaxed);
}

SplitFile* SplitFoundFile(SearchWorker* w, STREAM* stream, uint64_t size, size_t range, bool mapped,
                          int records) {
    const uint64_t count = (size + range - 1) / range;
    if (count > uint64_t(INT32_MAX)) return nullptr; // searched whole
    if (splitsOpen.fetch_add(1, std::memory_order_relaxed) >= splitLimit) {
        splitsOpen.fetch_sub(1, std::memory_order_relaxed);
        return nullptr;
    }
    const int parts = int(count);
    if (records < 1 || records > parts) records = parts;
    // The records of the parts come with the split file: handing one out
    // costs no allocation, which could fail with the part's output awaited.
    // A part's record in the window is used again for a later part once it
    // is printed; the part in hand is its worker's (partFile). With each
    // record the count of its part's lines (PartLines).
    SplitFile* sp = static_cast<SplitFile*>(calloc(1, sizeof(SplitFile)));
    Part* array = static_cast<Part*>(calloc(size_t(records), sizeof(Part) + sizeof(uint64_t)));
    if (!sp || !array) {
        free(sp);
        free(array);
        splitsOpen.fetch_sub(1, std::memory_order_relaxed);
        return nullptr;
    }
    sp->stream = stream;
    sp->opener = w;
    w->splitsOpen.fetch_add(1, std::memory_order_relaxed);
    sp->size = size;
    sp->range = range;
    sp->mapped = mapped;
    sp->handOut = 1; // part 0 is the caller's
    sp->unfinished = parts;
    sp->owner.seq = w->seq;
    sp->owner.path = const_cast<char*>(w->path);
    pthread_mutex_lock(&lock);
    Slot* s = &slots[w->seq % WINDOW];
    // Split once, by the worker of the whole file, before it is done.
    RUN_CHECK(!s->parts && s->partCount == 1 && !IsDone(&s->one));
    array[0] = s->one;
    memset(&s->one, 0, sizeof s->one);
    s->parts = array;
    s->partRecords = records;
    s->partCount = parts;
    // In walk order, not in the order the files were split: the parts of the
    // oldest file go first, so the head's next part is never left waiting
    // behind workers whose later parts wait for the head.
    SplitFile** at = &splits;
    while (*at && (*at)->owner.seq < sp->owner.seq) at = &(*at)->next;
    sp->next = *at;
    *at = sp;
    NoteSplits();
    // As many as may take a part: with a pool, those it has a buffer for
    // (an idle worker holds none).
    const int free = NewUnitBuffers();
    WakeSomeForWork(parts - 1 < free ? parts - 1 : free);
    pthread_mutex_unlock(&lock);
    return sp;
}

bool CutSplitFile(SplitFile* sp, int part) {
    pthread_mutex_lock(&lock);
    const bool print = sp->owner.seq == head.load(std::memory_order_relaxed);
    Slot* s = SlotOf(sp);
    const bool first = part < s->cutAt;
    if (first) std::atomic_ref<int>(s->cutAt).store(part, std::memory_order_relaxed);
    // Parts not handed out yet are none of the file's: nothing of them
    // counts, and they have no records.
    sp->unfinished -= s->partCount - sp->handOut;
    RUN_CHECK(sp->unfinished >= 1); // the cutting part's own, at least
    s->partCount = sp->handOut;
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
    WakeEveryIdle();
    WakeRoom();
    pthread_mutex_unlock(&lock);
    if (print) RequestPrint();
    return first;
}

void FirstMatchInPart(SplitFile* sp, int part) {
    pthread_mutex_lock(&lock);
    Slot* s = SlotOf(sp);
    if (part < s->quietAfter) std::atomic_ref<int>(s->quietAfter).store(part, std::memory_order_release);
    // Later parts held for room print nothing now: they go on.
    WakeRoom();
    pthread_mutex_unlock(&lock);
}

bool PartCut(SplitFile* sp, int part) {
    // The slot outlives every part of its file.
    return part > std::atomic_ref<int>(SlotOf(sp)->cutAt).load(std::memory_order_relaxed);
}

bool PartAfterFirstMatch(SplitFile* sp, int part) {
    // The slot outlives every part of its file.
    return part > std::atomic_ref<int>(SlotOf(sp)->quietAfter).load(std::memory_order_acquire);
}

void window::CloseSplitFile(SplitFile* sp) {
    RUN_CHECK(sp->unfinished == 0); // every part has ended: no read of the stream is left
    StreamClose(sp->stream);
    SearchWorker* opener = sp->opener;
    free(sp);
    splitsOpen.fetch_sub(1, std::memory_order_relaxed);
    // The opener may wait for its last split file to close before it ends.
    pthread_mutex_lock(&lock);
    if (opener->splitsOpen.fetch_sub(1, std::memory_order_release) == 1)
        pthread_cond_signal(&opener->roomWake);
    pthread_mutex_unlock(&lock);
}
