// dosthread: threads, the wait for a thread's end, the sleep.
//
// Thread ids are small numbers (slot + 2; 1 is the main thread on OS/2). A
// thread's end is recorded in its slot under one lock; DosWaitThread joins it
// and frees the slot. On the main thread the wait runs the break check with
// no lock held (the break handler may longjmp out of the wait) and sleeps
// until a thread ends or a SIGINT comes.
#include "os2.h"
#include "hostbreak.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

const ULONG MAX_THREADS = 300; // up to 256 workers and spares
const ULONG FIRST_TID = 2;
// Value of OS/2's ERROR_THREAD_NOT_TERMINATED, for DCWW_NOWAIT.
const APIRET THREAD_NOT_TERMINATED = 294;

enum ThreadState { THREAD_FREE, THREAD_RUNNING, THREAD_ENDED, THREAD_JOINING };

struct ThreadSlot {
    ThreadState state; // under threadLock
    pthread_t thread;
    PFNTHREAD pfn;
    ULONG param;
};

static ThreadSlot threads[MAX_THREADS];
static pthread_mutex_t threadLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t threadEnded; // broadcast whenever a thread ends
static pthread_once_t threadOnce = PTHREAD_ONCE_INIT;

static void InitThreads(void) {
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_cond_init(&threadEnded, &ca);
    pthread_condattr_destroy(&ca);
}

static void* ThreadStart(void* arg) {
    ThreadSlot* t = (ThreadSlot*)arg;
    t->pfn(t->param);
    pthread_mutex_lock(&threadLock);
    t->state = THREAD_ENDED;
    pthread_cond_broadcast(&threadEnded);
    pthread_mutex_unlock(&threadLock);
    HostWakeMain(); // a main thread that waits looks again
    return nullptr;
}

APIRET DosCreateThread(PTID ptid, PFNTHREAD pfn, ULONG param, ULONG flag, ULONG cbStack) {
    if (ptid == nullptr || pfn == nullptr || flag != CREATE_READY) return ERROR_INVALID_PARAMETER;
    pthread_once(&threadOnce, InitThreads);
    // The requested size is a lower bound only: the C library and the
    // sanitizers need far more than an OS/2 thread did.
    size_t stack = cbStack < THREAD_STACK_MIN ? THREAD_STACK_MIN : cbStack;
    long page = sysconf(_SC_PAGESIZE);
    if (page > 0) stack = (stack + (size_t)page - 1) / (size_t)page * (size_t)page;
    if (stack < (size_t)PTHREAD_STACK_MIN) stack = PTHREAD_STACK_MIN;

    pthread_mutex_lock(&threadLock);
    ULONG i = 0;
    while (i < MAX_THREADS && threads[i].state != THREAD_FREE) ++i;
    if (i == MAX_THREADS) {
        pthread_mutex_unlock(&threadLock);
        errno = EAGAIN;
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    ThreadSlot* t = &threads[i];
    t->state = THREAD_RUNNING;
    t->pfn = pfn;
    t->param = param;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setstacksize(&attr, stack);
    // Ctrl+C belongs to the main thread: the new thread inherits a mask that
    // blocks SIGINT, so the kernel delivers it to the main thread.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    if (rc == 0) rc = pthread_create(&t->thread, &attr, ThreadStart, t);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        t->state = THREAD_FREE;
        pthread_mutex_unlock(&threadLock);
        errno = rc; // the caller's message names the host's reason
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    pthread_mutex_unlock(&threadLock);
    *ptid = i + FIRST_TID;
    return NO_ERROR;
}

APIRET DosWaitThread(PTID ptid, ULONG option) {
    if (ptid == nullptr || (option != DCWW_WAIT && option != DCWW_NOWAIT))
        return ERROR_INVALID_PARAMETER;
    TID tid = *ptid;
    if (tid < FIRST_TID || tid - FIRST_TID >= MAX_THREADS) return ERROR_INVALID_THREADID;
    pthread_once(&threadOnce, InitThreads);
    ThreadSlot* t = &threads[tid - FIRST_TID];
    bool main = HostOnMainThread();
    pthread_mutex_lock(&threadLock);
    for (;;) {
        if (t->state == THREAD_ENDED) break;
        if (t->state != THREAD_RUNNING || pthread_equal(t->thread, pthread_self())) {
            // Never started, already waited for, or the caller itself.
            pthread_mutex_unlock(&threadLock);
            return ERROR_INVALID_THREADID;
        }
        if (option == DCWW_NOWAIT) {
            pthread_mutex_unlock(&threadLock);
            return THREAD_NOT_TERMINATED;
        }
        if (main) {
            // Safe point: no lock held while a break handler may run. The
            // sleep ends at a thread's end or a SIGINT, each of which posts
            // after it is recorded, so nothing is missed between the look
            // and the sleep.
            pthread_mutex_unlock(&threadLock);
            DosCheckBreak();
            pthread_mutex_lock(&threadLock);
            if (t->state == THREAD_ENDED) break;
            pthread_mutex_unlock(&threadLock);
            HostMainSleep();
            pthread_mutex_lock(&threadLock);
        } else {
            pthread_cond_wait(&threadEnded, &threadLock);
        }
    }
    t->state = THREAD_JOINING;
    pthread_t th = t->thread;
    pthread_mutex_unlock(&threadLock);
    // The thread has left its body; the join only waits for its last steps.
    pthread_join(th, nullptr);
    pthread_mutex_lock(&threadLock);
    t->state = THREAD_FREE;
    pthread_mutex_unlock(&threadLock);
    return NO_ERROR;
}

APIRET DosSleep(ULONG ms) {
    struct timespec t = {time_t(ms / 1000), long(ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
    return NO_ERROR;
}
