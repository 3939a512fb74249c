// Fuzz target: the reader's file streams. Random file content is read in text
// or binary mode with random read sizes, each into a heap block of exactly
// that size; the bytes delivered must equal a plain conversion of the content
// (text mode: CR LF as LF, a final 0x1A dropped), and every read but the last
// must be full.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fuzzer/FuzzedDataProvider.h>

#include "os2.h"

namespace {

std::string dirPath, fileName, filePath;
HOSTDIR* dir; // the directory of the file, opened once

std::vector<unsigned char> TextReference(const std::vector<unsigned char>& raw) {
    std::vector<unsigned char> out;
    size_t n = raw.size();
    if (n && raw[n - 1] == 0x1A) --n;
    for (size_t i = 0; i < n; ++i)
        if (!(raw[i] == '\r' && i + 1 < n && raw[i + 1] == '\n')) out.push_back(raw[i]);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* base = getenv("TMPDIR");
    dirPath = base && base[0] ? base : "/tmp";
    fileName = "tarvex-fuzz-stream-" + std::to_string(getpid());
    filePath = dirPath + "/" + fileName;
    if (HostDirOpenPath(dirPath.c_str(), &dir) != NO_ERROR) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const bool text = in.ConsumeBool();
    std::vector<size_t> sizes(in.ConsumeIntegralInRange(1, 6));
    for (size_t& s : sizes)
        s = in.ConsumeBool() ? in.ConsumeIntegralInRange(1, 4)
                             : in.ConsumeIntegralInRange(1, 40000);
    const unsigned repeat = in.ConsumeIntegralInRange(1, 64);
    std::vector<unsigned char> unit = in.ConsumeRemainingBytes<unsigned char>();
    std::vector<unsigned char> content;
    for (unsigned r = 0; r < repeat; ++r) content.insert(content.end(), unit.begin(), unit.end());

    int fd = open(filePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) abort();
    if (!content.empty() && write(fd, content.data(), content.size()) != ssize_t(content.size()))
        abort();
    close(fd);

    STREAM* s = StreamOpenAt(dir, fileName.c_str(), text ? "r" : "rb");
    if (!s) abort();
    std::vector<unsigned char> got;
    bool ended = false;
    for (unsigned call = 0;; ++call) {
        size_t want = sizes[call % sizes.size()];
        unsigned char* block = static_cast<unsigned char*>(malloc(want));
        size_t n = StreamRead(block, 1, want, s);
        if (n > want || (ended && n != 0)) abort();
        got.insert(got.end(), block, block + n);
        free(block);
        if (n == 0) break;
        if (n < want) ended = true; // only the end of the content reads short
    }
    StreamClose(s);
    if (got != (text ? TextReference(content) : content)) abort();
    return 0;
}
