// Fuzz target: the pattern engine. Random pattern text goes to one of the
// definitions (literal, literal in both cases, hex, expression), then a random
// stream is scanned in random pieces, modes and instruction sets, by the fast
// scan and by the plain reference beside it on the same tables. Every piece
// sits in a heap block of its own exact size, so a read past its end is seen.
// Reports, results and both state words must agree after every call.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "txtfind.h"
#include "txtfind_ref.h"

namespace {

struct Report {
    long position; // stream bytes up to and including the match's last byte
    int exact;
    bool operator==(const Report& o) const { return position == o.position && exact == o.exact; }
};

std::vector<Report> reports;
unsigned char* callStart;
unsigned char* callEnd;
long streamBase;

int Record(unsigned char* bufStart, unsigned char* afterMatch, unsigned char* bufEnd, int exact) {
    if (bufStart != callStart || bufEnd != callEnd || afterMatch <= bufStart ||
        afterMatch > bufEnd || (exact != 0 && exact != 1))
        abort();
    reports.push_back({streamBase + (afterMatch - bufStart), exact});
    return 0;
}

// The pattern text in a block of exactly its own size, NUL included.
char* HeapText(const std::string& s) {
    size_t n = strlen(s.c_str());
    char* p = static_cast<char*>(malloc(n + 1));
    memcpy(p, s.c_str(), n + 1);
    return p;
}

void Define(int kind, char* text) {
    switch (kind) {
    case 0:
        FindDefinePattern(text);
        break;
    case 1: // as run control does for -i: upper case, then lower case
        for (char* c = text; *c; ++c)
            if (*c >= 'a' && *c <= 'z') *c = char(*c - 'a' + 'A');
        FindDefinePattern(text);
        for (char* c = text; *c; ++c)
            if (*c >= 'A' && *c <= 'Z') *c = char(*c - 'A' + 'a');
        FindDefinePattern(text);
        break;
    case 2:
        FindDefineHexPattern(text);
        break;
    default:
        FindPatternExpr(text);
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    // Every input starts from the same engine state.
    FindInitWith(Record);
    finalMask = 0;
    exactState = fuzzyState = 0;

    const int kind = in.ConsumeIntegralInRange(0, 3);
    char* text = HeapText(in.ConsumeRandomLengthString(80));
    Define(kind, text);
    free(text);
    if (in.ConsumeBool()) { // definitions accumulate
        text = HeapText(in.ConsumeRandomLengthString(40));
        Define(in.ConsumeIntegralInRange(0, 3), text);
        free(text);
    }
    FindSelectVector(in.ConsumeIntegralInRange(0, 3));
    streamFromMemory = in.ConsumeBool();
    int mode = in.ConsumeIntegralInRange(1, 4);
    if (mode == 4) mode = in.ConsumeIntegralInRange(4, 255); // does nothing
    const int firstOnly = in.ConsumeBool();
    const bool flipBits = in.ConsumeBool();
    const unsigned repeat = in.ConsumeIntegralInRange(1, 200);
    std::vector<size_t> sizes(in.ConsumeIntegralInRange(1, 8));
    for (size_t& s : sizes) s = in.ConsumeIntegralInRange<size_t>(0, 20000);
    std::vector<unsigned char> unit = in.ConsumeRemainingBytes<unsigned char>();
    // A short input repeated: long runs for the skip-ahead to cross.
    std::vector<unsigned char> stream;
    for (unsigned r = 0; r < repeat; ++r) stream.insert(stream.end(), unit.begin(), unit.end());

    StreamSearchPattern(nullptr, nullptr, 0, 0);
    RefSearchPattern(nullptr, nullptr, 0, 0);
    size_t at = 0;
    for (unsigned call = 0; at < stream.size() && call < 2000; ++call) {
        size_t n = sizes[call % sizes.size()];
        if (n > stream.size() - at) n = stream.size() - at;
        if (flipBits && call % 7 == 3) // the skip plan must follow a changed table
            maskTable[stream[at] ^ call % 256] ^= uint32_t(1) << (call % 32);
        unsigned char* block = static_cast<unsigned char*>(malloc(n ? n : 1));
        if (n) memcpy(block, stream.data() + at, n);
        callStart = block;
        callEnd = block + n;
        streamBase = long(at);
        reports.clear();
        int fast = StreamSearchPattern(block, block + n, uint8_t(mode), firstOnly);
        std::vector<Report> fastReports;
        fastReports.swap(reports);
        int ref = RefSearchPattern(block, block + n, uint8_t(mode), firstOnly);
        free(block);
        if (fast != ref || !(fastReports == reports) || exactState != refExactState ||
            fuzzyState != refFuzzyState)
            abort();
        // After a first-only return the stream goes on just after the match.
        at += firstOnly && fast ? size_t(fastReports.back().position) - at : n;
        if (n == 0 && !(firstOnly && fast)) ++at; // an empty piece: skip a byte
    }
    FindSelectVector(-1);
    return 0;
}
