// The host layer's hand-offs: queue messages per second between two threads,
// a ping-pong round trip, and the chunk allocation pair.
#include <benchmark/benchmark.h>
#include "os2.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// A registry of the benchmark's own, so that it never meets a real run.
std::string runtimeDir = [] {
    char t[] = "/tmp/os2benchXXXXXX";
    if (mkdtemp(t) == nullptr) abort();
    setenv("XDG_RUNTIME_DIR", t, 1);
    return std::string(t);
}();

HQUEUE MakeQueue(const char* stem) {
    static int serial = 0;
    char name[64];
    snprintf(name, sizeof name, "\\queues\\bench\\%s.%03d", stem, ++serial);
    HQUEUE q = 0;
    if (DosCreateQueue(&q, QUE_FIFO, name) != NO_ERROR) abort();
    return q;
}

void ReadOne(HQUEUE q, ULONG* request) {
    REQUESTDATA rd;
    ULONG cb;
    PVOID p;
    BYTE prio;
    DosReadQueue(q, &rd, &cb, &p, 0, DCWW_WAIT, &prio, 0);
    *request = rd.ulData;
}

// One writer thread streams messages; the benchmark thread reads them.
void BM_QueueStream(benchmark::State& state) {
    HQUEUE q = MakeQueue("stream");
    // Bounded, so that the writer cannot run away with the memory.
    DosSetQueueLimit(q, 4096);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        ULONG i = 1;
        while (!stop.load(std::memory_order_relaxed)) DosWriteQueue(q, i++, 16384, nullptr, 0);
        DosWriteQueue(q, 0, 0, nullptr, 0);
    });
    ULONG r;
    for (auto _ : state) {
        ReadOne(q, &r);
        benchmark::DoNotOptimize(r);
    }
    stop = true;
    do ReadOne(q, &r);
    while (r != 0);
    writer.join();
    DosCloseQueue(q);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueueStream)->UseRealTime();

// A message goes to an echo thread and comes back: one round trip.
void BM_QueuePingPong(benchmark::State& state) {
    HQUEUE there = MakeQueue("ping"), back = MakeQueue("pong");
    std::thread echo([&] {
        for (;;) {
            ULONG r;
            ReadOne(there, &r);
            DosWriteQueue(back, r, 0, nullptr, 0);
            if (r == 0) break;
        }
    });
    ULONG r;
    for (auto _ : state) {
        DosWriteQueue(there, 1, 0, nullptr, 0);
        ReadOne(back, &r);
    }
    DosWriteQueue(there, 0, 0, nullptr, 0);
    ReadOne(back, &r);
    echo.join();
    DosCloseQueue(there);
    DosCloseQueue(back);
}
BENCHMARK(BM_QueuePingPong)->UseRealTime();

// The reader's chunk: allocated per read, freed by the search thread.
void BM_AllocFree16K(benchmark::State& state) {
    for (auto _ : state) {
        PVOID p;
        DosAllocMem(&p, 16384, PAG_COMMIT | PAG_READ | PAG_WRITE);
        benchmark::DoNotOptimize(p);
        DosFreeMem(p);
    }
}
BENCHMARK(BM_AllocFree16K);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::string cmd = "rm -rf '" + runtimeDir + "'";
    return system(cmd.c_str()) == 0 ? 0 : 1;
}
