// The directory walk and file search against plain readdir loops.
//
//   walk_bench walk TREE    prints the number of files that a recursive
//                           vFindFile over TREE reports (for hyperfine)
//   walk_bench list DIR     prints the number of files that one listing of
//                           DIR gives (for hyperfine)
//   walk_bench [gbench options]
//                           Google Benchmark over $WALK_TREE and $WALK_DIR,
//                           each beside a readdir loop that uses d_type alone
//                           (what `find -type f` does)
#include "tools32.h"

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

unsigned long files;

LONG Count(const char*, const char*, HOSTDIR*) {
    ++files;
    return 0;
}

unsigned long WalkCount(const char* tree) {
    std::string spec = std::string("C:") + tree + "/*";
    files = 0;
    vFindFile(spec.data(), nullptr, nullptr, 1, Count);
    return files;
}

int CountFile(void* n, const char*, size_t, ULONG attr) {
    if (HostSearchWants(attr, 7)) ++*static_cast<unsigned long*>(n);
    return 0;
}

unsigned long ListCount(const char* dir) {
    unsigned long n = 0;
    HOSTDIR* d = nullptr;
    if (HostDirOpenPath((std::string("C:") + dir).c_str(), &d) != NO_ERROR) return 0;
    HostDirList(d, CountFile, &n);
    HostDirRelease(d);
    return n;
}

// Regular files below dir by d_type, links not followed.
unsigned long ReaddirCount(const std::string& dir, bool recurse) {
    unsigned long n = 0;
    DIR* d = opendir(dir.c_str());
    if (!d) return 0;
    while (struct dirent* e = readdir(d)) {
        if (e->d_type == DT_REG)
            ++n;
        else if (recurse && e->d_type == DT_DIR && strcmp(e->d_name, ".") != 0 &&
                 strcmp(e->d_name, "..") != 0)
            n += ReaddirCount(dir + "/" + e->d_name, true);
    }
    closedir(d);
    return n;
}

void Run(benchmark::State& state, const char* var, unsigned long (*fn)(const char*)) {
    const char* path = getenv(var);
    if (!path) return state.SkipWithError((std::string(var) + " is not set").c_str());
    for (auto _ : state) benchmark::DoNotOptimize(fn(path));
    state.counters["files"] = static_cast<double>(fn(path));
}

void BM_WalkTree(benchmark::State& s) {
    Run(s, "WALK_TREE", WalkCount);
}
void BM_ReaddirTree(benchmark::State& s) {
    Run(s, "WALK_TREE", [](const char* p) { return ReaddirCount(p, true); });
}
void BM_ListDir(benchmark::State& s) {
    Run(s, "WALK_DIR", ListCount);
}
void BM_ReaddirDir(benchmark::State& s) {
    Run(s, "WALK_DIR", [](const char* p) { return ReaddirCount(p, false); });
}
BENCHMARK(BM_WalkTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReaddirTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListDir)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReaddirDir)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "walk") == 0) return printf("%lu\n", WalkCount(argv[2])) < 0;
    if (argc == 3 && strcmp(argv[1], "list") == 0) return printf("%lu\n", ListCount(argv[2])) < 0;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
