// outblock: the blocks that files' output is formatted into. A block is
// taken by the worker that formats into it and given back by whoever prints
// or drops it, mostly another thread: kept by size for the next taker
// instead of freed, so that the memory for output is the most that the run
// held at once. (Freed, each block went back to the malloc arena of the
// thread that took it, and every arena kept its own most.) Runs on any thread.
#include "run.h"

#include <cstdlib>
#include <pthread.h>

namespace {

// Sizes OUTBLOCK_FIRST << 4k: 256 bytes (the one line of most files with
// output), 4 KiB and 64 KiB. Each size kept keeps as many as it once had in
// use, so the fewer sizes, the closer the memory kept is to the most held
// at once. The smallest is malloc'd and freed all the same: the C
// library's per-thread caches take and give those without a lock, where a
// run that prints a line a file would wait for this one (and they are too
// few bytes for the arenas' growth to matter). Any other size is malloc'd
// and freed too.
const int CLASSES = 3;
const int KEPT_FROM = 1;
constexpr size_t ClassSize(int k) {
    return OUTBLOCK_FIRST << (4 * k);
}
static_assert(ClassSize(CLASSES - 1) == OUTBLOCK_MOST, "the last size is the largest block");

struct Kept {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    OutBlock* first = nullptr;
};
Kept kept[CLASSES];

// The class of a capacity, or -1.
int ClassOf(size_t capacity) {
    for (int k = 0; k < CLASSES; ++k)
        if (capacity == ClassSize(k)) return k;
    return -1;
}

} // namespace

OutBlock* OutBlockTake(size_t capacity) {
    int k = 0;
    while (k < CLASSES && ClassSize(k) < capacity) ++k;
    OutBlock* b = nullptr;
    if (k < CLASSES) capacity = ClassSize(k);
    if (k >= KEPT_FROM && k < CLASSES) {
        pthread_mutex_lock(&kept[k].lock);
        if ((b = kept[k].first)) kept[k].first = b->next;
        pthread_mutex_unlock(&kept[k].lock);
    }
    if (!b && !(b = static_cast<OutBlock*>(malloc(sizeof(OutBlock) + capacity)))) return nullptr;
    b->next = nullptr;
    b->length = 0;
    b->capacity = capacity;
    return b;
}

void OutBlockGive(OutBlock* b) {
    if (!b) return;
    int k = ClassOf(b->capacity);
    if (k < KEPT_FROM) {
        free(b);
        return;
    }
    pthread_mutex_lock(&kept[k].lock);
    b->next = kept[k].first;
    kept[k].first = b;
    pthread_mutex_unlock(&kept[k].lock);
}

void OutBlocksFree(void) {
    for (Kept& c : kept) {
        pthread_mutex_lock(&c.lock);
        while (OutBlock* b = c.first) {
            c.first = b->next;
            free(b);
        }
        pthread_mutex_unlock(&c.lock);
    }
}
