// filemap: read-only views of a stream's file mapped into memory, and the
// catch of the fault that a read of a view raises once the file has been cut
// shorter than the view (SIGBUS). Each thread catches only the faults of the
// view it runs a function over (StreamViewRun); every other SIGBUS gets what
// it would have got without this layer. Runs on any thread; the state of a
// run over a view is the calling thread's own.
#include "os2.h"
#include "hostfd.h"

#include <csetjmp>
#include <csignal>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// The view a thread runs a function over, and where a fault in it returns to.
struct Armed {
    sigjmp_buf back;
    const unsigned char* from;
    const unsigned char* to;
};

// The calling thread's run over a view, or null. Read by the fault handler on
// the thread that faulted, which is the only one that writes it.
thread_local Armed* armed;

struct sigaction before; // the SIGBUS action this layer replaced
pthread_once_t installOnce = PTHREAD_ONCE_INIT;
bool installed;

void OnBusFault(int sig, siginfo_t* info, void* context) {
    Armed* a = armed;
    const unsigned char* at = static_cast<const unsigned char*>(info->si_addr);
    // si_code > 0: raised by the kernel for this thread's own access (a
    // SIGBUS sent by kill or tgkill has si_code <= 0 and no fault address).
    if (a && info->si_code > 0 && at >= a->from && at < a->to) {
        armed = nullptr;
        siglongjmp(a->back, 1);
    }
    // Not a read of this thread's view: the action that was there before.
    if (before.sa_flags & SA_SIGINFO) {
        before.sa_sigaction(sig, info, context);
        return;
    }
    if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) {
        before.sa_handler(sig);
        return;
    }
    // An ignored SIGBUS that was sent stays ignored; a fault cannot be
    // ignored (the kernel ends the process for it either way).
    if (before.sa_handler == SIG_IGN && info->si_code <= 0) return;
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGBUS, &dfl, nullptr);
    // Pending until the handler returns (SIGBUS is blocked in it): then the
    // default action, for a fault as for a signal sent.
    raise(SIGBUS);
}

void InstallHandler(void) {
    struct sigaction sa = {};
    sa.sa_sigaction = OnBusFault;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    installed = sigaction(SIGBUS, &sa, &before) == 0;
}

} // namespace

bool StreamMapView(STREAM* s, uint64_t offset, size_t length, STREAMVIEW* view) {
    view->bytes = nullptr;
    view->length = 0;
    long page = sysconf(_SC_PAGESIZE);
    if (s == nullptr || length == 0 || page <= 0 || offset % uint64_t(page) != 0) return false;
    pthread_once(&installOnce, InstallHandler);
    if (!installed) return false; // a fault could not be caught: no view
    int fd = HostStreamFd(s);
    if (fd < 0) return false;
    void* p = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, off_t(offset));
    if (p == MAP_FAILED) return false;
    // Read once from start to end: the kernel reads ahead, and drops behind.
    madvise(p, length, MADV_SEQUENTIAL);
    view->bytes = static_cast<const unsigned char*>(p);
    view->length = length;
    return true;
}

void StreamUnmapView(STREAMVIEW* view) {
    if (view->bytes) munmap(const_cast<unsigned char*>(view->bytes), view->length);
    view->bytes = nullptr;
    view->length = 0;
}

void StreamDropView(const STREAMVIEW* view, size_t offset, size_t length) {
    if (view->bytes && length > 0 && offset < view->length && length <= view->length - offset)
        madvise(const_cast<unsigned char*>(view->bytes) + offset, length, MADV_DONTNEED);
}

int StreamViewRun(const STREAMVIEW* view, void (*fn)(void* arg), void* arg) {
    Armed a;
    a.from = view->bytes;
    a.to = view->bytes + view->length;
    // The signal mask is saved: the jump back from the handler restores it
    // (SIGBUS is blocked while the handler runs).
    if (sigsetjmp(a.back, 1) != 0) return 1; // the handler disarmed it
    armed = &a;
    fn(arg);
    armed = nullptr;
    return 0;
}

uint64_t StreamViewFaults(void) {
    struct rusage u;
    return getrusage(RUSAGE_THREAD, &u) == 0 ? uint64_t(u.ru_minflt) + uint64_t(u.ru_majflt) : 0;
}
