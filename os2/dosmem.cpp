// dosmem: page memory. Blocks come from mmap, so they are page-aligned and
// never share a page with the heap. A map of the live blocks (address ->
// size) lets DosFreeMem refuse a pointer that it did not hand out, and a
// small cache of freed blocks serves the reader's one-chunk-per-read pattern
// without a system call. Blocks from the cache are not cleared again (fresh
// mmap pages are zero; the program fills every chunk before it reads it).
// Under AddressSanitizer the cache is off, so that a use after free still
// meets an unmapped page.
#include "os2.h"

#include <cstdint>
#include <cstdlib>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define HOST_MEM_CACHE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOST_MEM_CACHE 0
#endif
#endif
#ifndef HOST_MEM_CACHE
#define HOST_MEM_CACHE 1
#endif

const size_t PAGE = 4096;
// Freed blocks are handed out again oldest first, and only once more than
// CACHE_RESERVE wait: a chunk that the search thread has just scanned sits in
// that thread's cache, and the reader filling it at once would pull every
// line across cores. 100 chunks of 16 KiB (1.6 MiB) outlast a core's L2.
const size_t CACHE_BLOCKS = 256;
const size_t CACHE_RESERVE = 100;
const size_t CACHE_MAX_BLOCK = 64u << 10; // at most 16 MiB kept

struct LiveBlock {
    uintptr_t addr; // 0: empty
    size_t size;
};

struct CachedBlock {
    void* p;
    size_t size;
};

static pthread_mutex_t memLock = PTHREAD_MUTEX_INITIALIZER;
// Open addressing with linear probing; all under memLock.
static LiveBlock* live;
static size_t liveSize; // a power of two, or 0 before the first block
static size_t liveCount;
static CachedBlock cache[CACHE_BLOCKS]; // a ring: cacheHead is the oldest
static size_t cacheHead, cacheCount;

static size_t LiveHash(uintptr_t a) {
    return (size_t)(((uint64_t)(a / PAGE) * 0x9E3779B97F4A7C15ull) >> 20);
}

static bool LiveInsert(uintptr_t a, size_t size);

static bool LiveGrow(void) {
    size_t n = liveSize ? 2 * liveSize : 1024;
    LiveBlock* fresh = (LiveBlock*)calloc(n, sizeof(LiveBlock));
    if (fresh == nullptr) return false;
    LiveBlock* old = live;
    size_t oldSize = liveSize;
    live = fresh;
    liveSize = n;
    liveCount = 0;
    for (size_t i = 0; i < oldSize; ++i)
        if (old[i].addr != 0) LiveInsert(old[i].addr, old[i].size);
    free(old);
    return true;
}

static bool LiveInsert(uintptr_t a, size_t size) {
    if (2 * (liveCount + 1) > liveSize && !LiveGrow()) return false;
    size_t mask = liveSize - 1;
    size_t i = LiveHash(a) & mask;
    while (live[i].addr != 0) i = (i + 1) & mask;
    live[i].addr = a;
    live[i].size = size;
    liveCount++;
    return true;
}

// Removes a and returns its size; 0 when a is not a live block.
static size_t LiveRemove(uintptr_t a) {
    if (liveSize == 0) return 0;
    size_t mask = liveSize - 1;
    size_t i = LiveHash(a) & mask;
    while (live[i].addr != a) {
        if (live[i].addr == 0) return 0;
        i = (i + 1) & mask;
    }
    size_t size = live[i].size;
    // Backward shift: move later entries of the probe run into the hole.
    for (size_t j = (i + 1) & mask; live[j].addr != 0; j = (j + 1) & mask) {
        size_t home = LiveHash(live[j].addr) & mask;
        bool movable = i <= j ? (home <= i || home > j) : (home <= i && home > j);
        if (movable) {
            live[i] = live[j];
            i = j;
        }
    }
    live[i].addr = 0;
    liveCount--;
    return size;
}

APIRET DosAllocMem(PPVOID ppb, ULONG cb, ULONG flag) {
    if (ppb == nullptr || cb == 0 || (flag & (PAG_READ | PAG_WRITE | PAG_EXECUTE)) == 0)
        return ERROR_INVALID_PARAMETER;
    // Linux commits on first touch; every block is usable at once, as with
    // PAG_COMMIT.
    size_t size = ((size_t)cb + PAGE - 1) / PAGE * PAGE;
    int prot = PROT_READ | PROT_WRITE | ((flag & PAG_EXECUTE) ? PROT_EXEC : 0);
    void* p = nullptr;
    pthread_mutex_lock(&memLock);
    if (HOST_MEM_CACHE && !(flag & PAG_EXECUTE)) {
        if (cacheCount > CACHE_RESERVE && cache[cacheHead].size == size) {
            p = cache[cacheHead].p;
            cacheHead = (cacheHead + 1) % CACHE_BLOCKS;
            --cacheCount;
        }
    }
    if (p == nullptr) {
        pthread_mutex_unlock(&memLock);
        p = mmap(nullptr, size, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return ERROR_NOT_ENOUGH_MEMORY;
        pthread_mutex_lock(&memLock);
    }
    // An executable block is never cached, so the cache only holds plain ones.
    if (!LiveInsert((uintptr_t)p, (flag & PAG_EXECUTE) ? size | 1 : size)) {
        pthread_mutex_unlock(&memLock);
        munmap(p, size);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    pthread_mutex_unlock(&memLock);
    *ppb = p;
    return NO_ERROR;
}

APIRET DosFreeMem(PVOID pb) {
    uintptr_t a = (uintptr_t)pb;
    if (a == 0 || a % PAGE != 0) return ERROR_INVALID_PARAMETER;
    pthread_mutex_lock(&memLock);
    size_t size = LiveRemove(a);
    if (size == 0) {
        // Not a block of ours, or freed already: touch nothing.
        pthread_mutex_unlock(&memLock);
        return ERROR_INVALID_PARAMETER;
    }
    bool exec = size & 1;
    size &= ~(size_t)1;
    if (HOST_MEM_CACHE && !exec && size <= CACHE_MAX_BLOCK && cacheCount < CACHE_BLOCKS) {
        CachedBlock* c = &cache[(cacheHead + cacheCount) % CACHE_BLOCKS];
        c->p = pb;
        c->size = size;
        cacheCount++;
        pthread_mutex_unlock(&memLock);
        return NO_ERROR;
    }
    pthread_mutex_unlock(&memLock);
    munmap(pb, size);
    return NO_ERROR;
}
