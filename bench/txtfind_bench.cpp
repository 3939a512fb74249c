// The scan over real text that nobody here wrote: every header under
// /usr/include, concatenated once into /tmp/usr-include.txt, scanned in
// 16384-byte buffers, as a worker scans a file, with a counting
// callback. Each pattern runs through the plain reference loop and through the
// engine's scan, side by side; compare their bytes per second. The -cached
// rows scan one read's worth of the corpus over and over, as a worker scans
// a read that the kernel has just copied into its buffer.
//
//   build/bench/txtfind_bench --benchmark_min_time=0.5 --benchmark_repetitions=3
//       --benchmark_report_aggregates_only=true
// TXTFIND_VECTOR=0, 1, 2 or 3 runs the engine with the plain loops, SSE2, AVX2
// or AVX-512 (FindSelectVector); the best the processor has by default.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "txtfind.h"
#include "txtfind_ref.h"

namespace {

const char* const corpusPath = "/tmp/usr-include.txt";
const size_t chunkSize = 16384; // the reader's chunk

std::vector<unsigned char>& Corpus() {
    static std::vector<unsigned char> corpus;
    if (corpus.empty()) {
        std::ifstream probe(corpusPath);
        if (!probe && std::system("find /usr/include -type f -name '*.h' -exec cat {} + > "
                                  "/tmp/usr-include.txt.part && mv /tmp/usr-include.txt.part "
                                  "/tmp/usr-include.txt") != 0)
            std::fprintf(stderr, "cannot build %s\n", corpusPath);
        std::ifstream in(corpusPath, std::ios::binary);
        corpus.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return corpus;
}

long matches;
int Count(unsigned char*, unsigned char*, unsigned char*, int) {
    ++matches;
    return 0;
}

struct Pattern {
    const char* name;
    char kind; // 'l' literal, 'i' literal ignoring case, 'e' expression
    const char* text;
    int mode;
};

void Define(const Pattern& p) {
    FindInitWith(Count);
    if (p.kind == 'e') {
        FindPatternExpr(p.text);
    } else if (p.kind == 'i') {
        std::string upper = p.text, lower = p.text;
        for (char& c : upper)
            if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
        FindDefinePattern(upper.c_str());
        FindDefinePattern(lower.c_str());
    } else {
        FindDefinePattern(p.text);
    }
}

typedef int (*ScanFunction)(unsigned char*, unsigned char*, uint8_t, int);

// window 0: the whole corpus, from memory, as a worker scans a mapped view
// (FindState.fromMemory). Otherwise its first window bytes (one read of a
// worker), scanned again and again from the cache: the scan's own cost,
// without the memory's.
void Scan(benchmark::State& state, Pattern p, ScanFunction scan, size_t window) {
    std::vector<unsigned char>& corpus = Corpus();
    if (corpus.empty()) {
        state.SkipWithError("no corpus");
        return;
    }
    const size_t length = window && window < corpus.size() ? window : corpus.size();
    const size_t rounds = window ? corpus.size() / length : 1;
    Define(p);
    streamFromMemory = window == 0;
    for (auto _ : state) {
        matches = 0;
        scan(nullptr, nullptr, 0, 0);
        for (size_t round = 0; round < rounds; ++round)
            for (size_t at = 0; at < length; at += chunkSize) {
                size_t size = length - at < chunkSize ? length - at : chunkSize;
                scan(corpus.data() + at, corpus.data() + at + size, (uint8_t)p.mode, 0);
            }
        benchmark::DoNotOptimize(matches);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)(rounds * length));
    state.counters["matches"] = (double)matches;
}

const std::string thirtyTwo = "t|y|p|e|d|e|f| |s|t|r|u|c|t| |?|?|?|?|?|?|?|?|?|?|?|?|?|?|?|?|_";

const Pattern patterns[] = {
    {"exact/literal-23-rare", 'l', "pthread_mutex_timedlock", 1},
    {"exact/literal-14", 'l', "implementation", 1},
    {"exact/literal-8", 'l', "function", 1},
    {"exact/ignore-case-14", 'i', "implementation", 1},
    {"exact/ignore-case-8", 'i', "function", 1},
    {"exact/one-byte-dense", 'l', "e", 1},
    {"exact/one-byte-rare", 'l', "@", 1},
    {"exact/dense-3", 'l', "int", 1},
    {"exact/question-marks", 'e', "s|?|r|u|?|t", 1},
    {"exact/all-question-marks", 'e', "?|?|?|?", 1},
    {"exact/32-positions", 'e', thirtyTwo.c_str(), 1},
    {"subst/literal-23-rare", 'l', "pthread_mutex_timedlock", 2},
    {"subst/literal-14", 'l', "implementation", 2},
    {"subst/literal-8", 'l', "function", 2},
    {"subst/ignore-case-14", 'i', "implementation", 2},
    {"subst/ignore-case-8", 'i', "function", 2},
    {"subst/one-byte", 'l', "e", 2},
    {"subst/dense-3", 'l', "int", 2},
    {"subst/question-marks", 'e', "s|?|r|u|?|t", 2},
    {"subst/32-positions", 'e', thirtyTwo.c_str(), 2},
    {"edit/literal-23-rare", 'l', "pthread_mutex_timedlock", 3},
    {"edit/literal-14", 'l', "implementation", 3},
    {"edit/literal-8", 'l', "function", 3},
    {"edit/ignore-case-14", 'i', "implementation", 3},
    {"edit/ignore-case-8", 'i', "function", 3},
    {"edit/two-bytes", 'l', "in", 3},
    {"edit/dense-3", 'l', "int", 3},
    {"edit/question-marks", 'e', "s|?|r|u|?|t", 3},
    {"edit/32-positions", 'e', thirtyTwo.c_str(), 3},
};

const size_t readSize = 256 * 1024; // one read of a worker

int Register() {
    if (const char* level = getenv("TXTFIND_VECTOR")) FindSelectVector(atoi(level));
    for (const Pattern& p : patterns) {
        benchmark::RegisterBenchmark((std::string(p.name) + "/reference").c_str(), Scan, p,
                                     RefSearchPattern, 0)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string(p.name) + "/engine").c_str(), Scan, p,
                                     StreamSearchPattern, 0)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string(p.name) + "/engine-cached").c_str(), Scan, p,
                                     StreamSearchPattern, readSize)
            ->Unit(benchmark::kMillisecond);
    }
    return 0;
}
const int registered = Register();

} // namespace

BENCHMARK_MAIN();
