/* handofffloor: the floor of any search that reads on one thread and scans on
 * another. One thread reads FILE with 16384-byte reads into a pool of POOL
 * buffers and hands each to a second thread through a lock-free ring of 64;
 * the second touches one byte of every 64 and hands it back. Nothing else:
 * no queue locks, no allocation, no matcher.
 *
 *   handofffloor FILE [POOL]     (POOL default 128 buffers)
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#define CHUNK 16384
#define RING 64

static unsigned char* ringBuf[RING];
static size_t ringLen[RING];
static _Atomic size_t produced, consumed;
static _Atomic int finished;

static void pause_(void) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

static void* Scan(void* arg) {
    size_t sum = 0, i = 0;
    (void)arg;
    for (;;) {
        while (atomic_load(&produced) == i) {
            if (atomic_load(&finished) && atomic_load(&produced) == i) {
                printf("%zu buffers, touch sum %zu\n", i, sum);
                return NULL;
            }
            pause_();
        }
        const unsigned char* b = ringBuf[i % RING];
        for (size_t k = 0; k < ringLen[i % RING]; k += 64) sum += b[k];
        atomic_store(&consumed, ++i);
    }
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: handofffloor FILE [POOL]\n");
        return 2;
    }
    size_t pool = argc > 2 ? (size_t)atol(argv[2]) : 128;
    if (pool < RING) pool = RING;
    int fd = open(argv[1], O_RDONLY);
    if (fd < 0) {
        perror(argv[1]);
        return 1;
    }
    unsigned char** bufs = malloc(pool * sizeof *bufs);
    for (size_t i = 0; i < pool; ++i) bufs[i] = aligned_alloc(4096, CHUNK);
    pthread_t t;
    pthread_create(&t, NULL, Scan, NULL);
    for (size_t i = 0;; ++i) {
        while (i - atomic_load(&consumed) >= RING) pause_();
        unsigned char* b = bufs[i % pool];
        ssize_t n = read(fd, b, CHUNK);
        if (n <= 0) break;
        ringBuf[i % RING] = b;
        ringLen[i % RING] = (size_t)n;
        atomic_store(&produced, i + 1);
    }
    atomic_store(&finished, 1);
    pthread_join(t, NULL);
    return 0;
}
