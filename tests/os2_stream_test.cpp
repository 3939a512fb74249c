// Streams of the host layer: text mode joins CR LF (also across reads) and
// drops a final 0x1A; reads fill the buffer unless the content ends; only
// regular files open, without blocking.
#include <gtest/gtest.h>
#include "os2.h"
#include "text_reference.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Where the counts read the data: small, so that a count takes many reads.
unsigned char scratch[4096];

std::string TempDir() {
    static std::string dir = [] {
        char t[] = "/tmp/os2streamXXXXXX";
        EXPECT_NE(mkdtemp(t), nullptr);
        return std::string(t);
    }();
    return dir;
}

struct RemoveTempDir : ::testing::Environment {
    void TearDown() override { std::filesystem::remove_all(TempDir()); }
};
const auto* removeAtEnd = ::testing::AddGlobalTestEnvironment(new RemoveTempDir);

std::string WriteFile(const std::string& name, const std::string& bytes) {
    std::string path = TempDir() + "/" + name;
    FILE* f = fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    return path;
}

// Opens the file at an OS/2 path as the workers open a listed entry: the
// entry of its directory, whose handle goes once the stream is open.
// With ahead, the first n raw bytes are read at open into it.
STREAM* StreamOpenPath(const char* path, const char* mode, char* ahead = nullptr, size_t n = 0) {
    std::string dir = path, name = path;
    size_t cut = dir.find_last_of("/\\");
    dir = cut == std::string::npos ? "" : dir.substr(0, cut + 1);
    name = cut == std::string::npos ? name : name.substr(cut + 1);
    HOSTDIR* d = nullptr;
    if (HostDirOpenPath(dir.c_str(), &d) != NO_ERROR) return nullptr;
    STREAM* s = ahead ? StreamOpenAtReading(d, name.c_str(), mode, ahead, n)
                      : StreamOpenAt(d, name.c_str(), mode);
    HostDirRelease(d);
    return s;
}

// Reads the whole stream with the given read sizes (repeated), checking that
// every read but the last fills its buffer.
std::string ReadAll(STREAM* s, const std::vector<size_t>& sizes) {
    std::string out;
    std::vector<char> buf;
    for (size_t k = 0;; ++k) {
        size_t n = sizes[k % sizes.size()];
        buf.assign(n, '#');
        size_t got = StreamRead(buf.data(), 1, n, s);
        EXPECT_LE(got, n);
        out.append(buf.data(), got);
        if (got < n) break;
    }
    EXPECT_EQ(StreamRead(buf.data(), 1, buf.size(), s), 0u) << "data after the end";
    return out;
}

// Random bytes of what the text mode treats specially, and plain ones: short
// in most rounds, up to several reads' worth in the last 50 of 300.
std::string RandomStreamBytes(std::mt19937& rng, int round) {
    const char alphabet[] = {'\r', '\n', '\x1a', 'a', 'b'};
    size_t len = rng() % (round < 250 ? 40 : 70000);
    std::string bytes;
    for (size_t i = 0; i < len; ++i) bytes += alphabet[rng() % sizeof alphabet];
    return bytes;
}

struct StreamCase {
    const char* what;
    std::string bytes;
    const char* mode;
    std::vector<size_t> reads;
    std::string expected;
};

TEST(Stream, DeliversTheConvertedBytes) {
    const std::vector<StreamCase> cases = {
        {"empty file", "", "r", {16}, ""},
        {"CR LF joined", "a\r\nb\r\n", "r", {16}, "a\nb\n"},
        {"CR LF kept in binary", "a\r\nb\r\n", "rb", {16}, "a\r\nb\r\n"},
        {"CR LF split across two reads", "ab\r\ncd", "r", {3, 16}, "ab\ncd"},
        {"CR last of a full read, then LF", "abc\r\nxyz", "r", {4, 4}, "abc\nxyz"},
        {"one-byte reads", "a\r\n\r\rb\r", "r", {1}, "a\n\r\rb\r"},
        {"lone CR", "a\rb", "r", {16}, "a\rb"},
        {"CR at end of file", "ab\r", "r", {16}, "ab\r"},
        {"CR at end of file, one-byte reads", "ab\r", "r", {1}, "ab\r"},
        {"CR CR LF", "a\r\r\nb", "r", {2}, "a\r\nb"},
        {"final 0x1A dropped", "ab\r\n\x1a", "r", {16}, "ab\n"},
        {"final 0x1A dropped, one-byte reads", "ab\x1a", "r", {1}, "ab"},
        {"only 0x1A", "\x1a", "r", {1}, ""},
        {"0x1A in the middle is data",
         "a\x1a"
         "b",
         "r",
         {16},
         "a\x1a"
         "b"},
        {"0x1A at the end of a read is data",
         "ab\x1a"
         "cd",
         "r",
         {3, 1, 16},
         "ab\x1a"
         "cd"},
        {"two 0x1A at the end: one dropped", "a\x1a\x1a", "r", {2, 1}, "a\x1a"},
        {"CR before the final 0x1A", "a\r\x1a", "r", {16}, "a\r"},
        {"CR before a 0x1A in the middle", "a\r\x1a\n", "r", {2, 1, 1}, "a\r\x1a\n"},
        {"final 0x1A kept in binary", "ab\x1a", "rb", {16}, "ab\x1a"},
        {"reads fill the buffer despite joins",
         "\r\n\r\n\r\n\r\nabcd",
         "r",
         {4, 16},
         "\n\n\n\nabcd"},
        {"binary short reads fill", "0123456789", "rb", {3}, "0123456789"},
    };
    for (const StreamCase& c : cases) {
        std::string path = WriteFile("case", c.bytes);
        STREAM* s = StreamOpenPath(path.c_str(), c.mode);
        ASSERT_NE(s, nullptr) << c.what;
        EXPECT_EQ(ReadAll(s, c.reads), c.expected) << c.what;
        EXPECT_EQ(StreamClose(s), 0);
    }
}

TEST(Stream, RandomFilesMatchTheReference) {
    unsigned seed = std::random_device{}();
    std::mt19937 rng(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    for (int round = 0; round < 300; ++round) {
        std::string bytes = RandomStreamBytes(rng, round);
        std::vector<size_t> reads;
        for (int k = 0; k < 4; ++k) reads.push_back(1 + rng() % (rng() % 2 ? 5 : 20000));
        std::string path = WriteFile("random", bytes);
        for (const char* mode : {"r", "rb"}) {
            STREAM* s = StreamOpenPath(path.c_str(), mode);
            ASSERT_NE(s, nullptr);
            std::string want = mode[1] == 'b' ? bytes : TextReference(bytes);
            ASSERT_EQ(ReadAll(s, reads), want) << "round " << round << " mode " << mode;
            StreamClose(s);
        }
    }
}

// Reads that leave the pairs in place: joining each read on its own gives the
// text content (no pair is cut between reads), *ended comes with the last
// bytes, and after any read StreamCountRest counts what the rest delivers.
TEST(Stream, UnjoinedReadsJoinedOneByOneMatchTheReference) {
    unsigned seed = std::random_device{}();
    std::mt19937 rng(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    for (int round = 0; round < 300; ++round) {
        std::string bytes = RandomStreamBytes(rng, round);
        std::string path = WriteFile("unjoined", bytes);
        const size_t stopAfter = rng() % 6; // reads before the rest is counted
        for (const char* mode : {"r", "rb"}) {
            const bool text = mode[1] != 'b';
            const std::string want = text ? TextReference(bytes) : bytes;
            STREAM* s = StreamOpenPath(path.c_str(), mode);
            ASSERT_NE(s, nullptr);
            std::string out;
            std::vector<char> buf;
            bool ended = false;
            for (size_t k = 0; k < 100000 && !ended; ++k) {
                if (k == stopAfter) {
                    EXPECT_EQ(out.size() + StreamCountRest(s, scratch, sizeof scratch), want.size())
                        << "round " << round << " mode " << mode << " after " << k << " reads";
                    break;
                }
                size_t n = 2 + rng() % (rng() % 2 ? 5 : 20000);
                buf.assign(n, '#');
                int end = -1;
                size_t got = StreamReadUnjoined(s, buf.data(), n, &end);
                ASSERT_LE(got, n);
                ASSERT_TRUE(end == 0 || end == 1);
                ended = end == 1;
                if (!ended) {
                    ASSERT_GE(got, n - 1) << "a short read that is not the end";
                }
                std::string part(buf.data(), got);
                if (text) { // joined on its own, no final 0x1A to drop here
                    std::string joined;
                    for (size_t i = 0; i < part.size(); ++i)
                        if (!(part[i] == '\r' && i + 1 < part.size() && part[i + 1] == '\n'))
                            joined += part[i];
                    part = joined;
                }
                out += part;
            }
            if (ended) {
                EXPECT_EQ(out, want) << "round " << round << " mode " << mode;
                int end = 0;
                EXPECT_EQ(StreamReadUnjoined(s, buf.data(), buf.size(), &end), 0u);
                EXPECT_EQ(end, 1);
            }
            StreamClose(s);
        }
    }
}

// The text rule on the shapes of bytes that every reader of text must get
// right, each through every way the host layer delivers or counts text: reads
// of many sizes, unjoined reads joined by TextJoin, the count of the rest
// after any read, and counts of raw ranges (a part of a split file) with
// their borders at every byte that matters. One plain reference for all.
const size_t CHUNK_BYTES = 16384; // the workers' chunk

struct Shape {
    const char* what;
    std::string head;  // bytes at the start
    size_t hole = 0;   // then a hole of this many bytes (zeros that hold no data)
    std::string tail;  // then these
};

// Delivered bytes of the raw range [from, to) of all: a pair counts where its
// CR lies, a final TEXT_END only at the end.
uint64_t RangeReference(const std::string& all, size_t from, size_t to) {
    uint64_t n = to - from;
    for (size_t i = from; i < to; ++i)
        if (all[i] == '\r' && i + 1 < all.size() && all[i + 1] == '\n') --n;
    if (to == all.size() && to > from && all.back() == char(TEXT_END)) --n;
    return n;
}

TEST(StreamText, EveryShapeThroughEveryPath) {
    const std::string chunkMinusOne(CHUNK_BYTES - 1, 'a');
    const std::vector<Shape> shapes = {
        {"CR at the end of a chunk", chunkMinusOne + "\r\nb", 0, ""},
        {"CR at the end of a read of the count", std::string(65535, 'a') + "\r\nb", 0, ""},
        {"CR at the end of the file", "ab\r", 0, ""},
        {"pair split by every read size", "x\r\ny\r\nz", 0, ""},
        {"lone CR", "a\rb", 0, ""},
        {"CR CR LF", "a\r\r\nb", 0, ""},
        {"CR LF CR LF", "\r\n\r\n", 0, ""},
        {"final 0x1A", "ab\r\n\x1a", 0, ""},
        {"CR before a final 0x1A", "a\r\x1a", 0, ""},
        {"0x1A not at the end", "a\x1a\r\nb", 0, ""},
        {"two 0x1A at the end", "a\x1a\x1a", 0, ""},
        {"hole before a pair", "a", 3 * 4096, "\r\nb"},
        {"hole after a pair", "a\r\n", 3 * 4096, "b\x1a"},
        {"hole after a CR", "a\r", 3 * 4096, "\nb"},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.what);
        const std::string all = shape.head + std::string(shape.hole, '\0') + shape.tail;
        std::string path = TempDir() + "/shape";
        {
            std::filesystem::remove(path);
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(pwrite(fd, shape.head.data(), shape.head.size(), 0), ssize_t(shape.head.size()));
            off_t at = off_t(shape.head.size() + shape.hole);
            ASSERT_EQ(pwrite(fd, shape.tail.data(), shape.tail.size(), at), ssize_t(shape.tail.size()));
            close(fd);
        }
        const std::string want = TextReference(all);
        for (size_t size : {size_t(1), size_t(2), size_t(3), size_t(7), size_t(4096), all.size() + 1}) {
            SCOPED_TRACE("reads of " + std::to_string(size));
            STREAM* s = StreamOpenPath(path.c_str(), "r");
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(ReadAll(s, {size}), want);
            StreamClose(s);
            // Unjoined reads, each joined on its own.
            s = StreamOpenPath(path.c_str(), "r");
            ASSERT_NE(s, nullptr);
            std::string joined;
            std::vector<unsigned char> buf(size < 2 ? 2 : size);
            for (int ended = 0; !ended;) {
                size_t n = StreamReadUnjoined(s, buf.data(), buf.size(), &ended);
                const unsigned char* in = buf.data();
                joined.append(reinterpret_cast<char*>(buf.data()), TextJoin(buf.data(), &in, in + n));
                if (n == 0) break;
            }
            EXPECT_EQ(joined, want);
            StreamClose(s);
            // The rest counted after one read.
            s = StreamOpenPath(path.c_str(), "r");
            ASSERT_NE(s, nullptr);
            std::vector<char> first(size);
            size_t got = StreamRead(first.data(), 1, size, s);
            EXPECT_EQ(got + StreamCountRest(s, scratch, sizeof scratch), want.size());
            StreamClose(s);
            // The rest counted after one unjoined read, its first byte
            // joined, the others pending (the read may have ended the content).
            s = StreamOpenPath(path.c_str(), "r");
            ASSERT_NE(s, nullptr);
            int ended = 0;
            size_t n = StreamReadUnjoined(s, buf.data(), buf.size(), &ended);
            const unsigned char* in = buf.data();
            size_t out = TextJoin(buf.data(), &in, buf.data() + n, 1);
            EXPECT_EQ(out + StreamCountRest(s, scratch, sizeof scratch, in, size_t(buf.data() + n - in)),
                      want.size());
            StreamClose(s);
        }
        // Raw ranges, borders around every CR, LF and 0x1A, and at the ends.
        std::vector<size_t> borders = {0, all.size()};
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i] == '\r' || all[i] == '\n' || all[i] == char(TEXT_END))
                for (size_t b : {i, i + 1}) borders.push_back(b);
        STREAM* s = StreamOpenPath(path.c_str(), "r");
        ASSERT_NE(s, nullptr);
        for (size_t from : borders)
            for (size_t to : borders) {
                if (from > to || (from > 0 && all[from - 1] == '\r')) continue; // no part begins so
                EXPECT_EQ(StreamCountRange(s, from, to, scratch, sizeof scratch), RangeReference(all, from, to))
                    << "[" << from << ", " << to << ")";
                EXPECT_EQ(errno, 0);
            }
        StreamClose(s);
        // The plain pieces themselves: joins that stop after a few bytes
        // delivered (a chunk at a time), and counts in two pieces with their
        // border at every byte that matters, holes counted as such.
        const std::string content(all, 0, TextContent(reinterpret_cast<const unsigned char*>(all.data()),
                                                      all.size()));
        for (size_t most : {size_t(1), size_t(2), size_t(5), CHUNK_BYTES}) {
            std::string bytes = content, out;
            const unsigned char* in = reinterpret_cast<unsigned char*>(bytes.data());
            const unsigned char* end = in + bytes.size();
            while (in < end) {
                unsigned char* at = const_cast<unsigned char*>(in);
                size_t n = TextJoin(at, &in, end, most);
                ASSERT_TRUE(n == most || in == end) << "a join that stopped early, most " << most;
                out.append(reinterpret_cast<char*>(at), n);
            }
            EXPECT_EQ(out, want) << "joins of at most " << most;
        }
        std::vector<size_t> counted = borders;
        counted.push_back(shape.head.size()); // where a hole begins
        for (size_t border : counted) {
            const unsigned char* p = reinterpret_cast<const unsigned char*>(all.data());
            TEXTCOUNT c;
            TextCountBytes(&c, p, border);
            if (border == shape.head.size() && shape.hole > 0) {
                TextCountHole(&c, shape.hole);
                border += shape.hole;
            }
            TextCountBytes(&c, p + border, all.size() - border);
            EXPECT_EQ(TextDelivered(&c, TEXT_NONE), want.size()) << "counted in two at " << border;
        }
    }
}

TEST(Stream, ItemsOfMoreThanOneByte) {
    std::string path = WriteFile("items", "abcdefg");
    STREAM* s = StreamOpenPath(path.c_str(), "rb");
    ASSERT_NE(s, nullptr);
    char buf[8];
    EXPECT_EQ(StreamRead(buf, 2, 4, s), 3u); // whole items only, like fread
    StreamClose(s);
}

// The first read done at open: whether the file ends within it (short of the
// read and of a page boundary) or not, the stream delivers the same bytes,
// and tells the same size, as one opened without it; read into another
// buffer, moved or counted first, it starts again from the file's start.
TEST(Stream, ReadAheadAtOpenDeliversTheFileAsAPlainOpen) {
    const size_t n = 16384, page = size_t(sysconf(_SC_PAGESIZE));
    std::mt19937 rng(7);
    for (size_t size : {size_t(0), size_t(1), size_t(100), page, 2 * page, n - 1, n, n + 1,
                        3 * n + 5}) {
        std::string bytes;
        for (size_t i = 0; i < size; ++i) bytes += "ab\r\n\x1a"[rng() % 5];
        std::string path = WriteFile("ahead" + std::to_string(size), bytes);
        symlink(path.c_str(), (path + ".link").c_str());
        for (const std::string& name : {path, path + ".link"}) {
            for (const char* mode : {"r", "rb"}) {
                SCOPED_TRACE(name + " " + mode);
                STREAM* plain = StreamOpenPath(name.c_str(), mode);
                ASSERT_NE(plain, nullptr);
                const std::string want = ReadAll(plain, {n});
                StreamClose(plain);
                for (int use = 0; use < 4; ++use) {
                    SCOPED_TRACE(use);
                    std::vector<char> ahead(n, '#');
                    STREAM* s = StreamOpenPath(name.c_str(), mode, ahead.data(), n);
                    ASSERT_NE(s, nullptr);
                    EXPECT_EQ(StreamSize(s), size);
                    std::string got;
                    if (use == 0) { // the first read into the buffer read ahead into
                        size_t k = StreamRead(ahead.data(), 1, n, s);
                        got.assign(ahead.data(), k);
                        if (k == n) got += ReadAll(s, {n});
                        else EXPECT_EQ(StreamRead(ahead.data(), 1, n, s), 0u);
                    } else if (use == 1) { // into another buffer
                        got = ReadAll(s, {n / 2});
                    } else if (use == 2) { // moved to the start first (binary only)
                        if (mode[1] == 0) {
                            StreamClose(s);
                            continue;
                        }
                        StreamSeekRaw(s, 0);
                        got = ReadAll(s, {n});
                    } else { // counted, not read
                        EXPECT_EQ(StreamCountRest(s, scratch, sizeof scratch), want.size());
                        got = want;
                    }
                    EXPECT_EQ(got, want);
                    EXPECT_EQ(StreamError(s), 0);
                    StreamClose(s);
                }
            }
        }
    }
}

TEST(Stream, OpensOnlyRegularFilesWithoutBlocking) {
    std::string fifo = TempDir() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A FIFO with no writer would block an ordinary open for ever.
    EXPECT_EQ(StreamOpenPath(fifo.c_str(), "r"), nullptr);
    EXPECT_EQ(StreamOpenPath(TempDir().c_str(), "r"), nullptr);
    // Read ahead at open, a FIFO (nothing to read) and a directory (an
    // error) are still refused.
    char ahead[100];
    EXPECT_EQ(StreamOpenPath(fifo.c_str(), "r", ahead, sizeof ahead), nullptr);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(StreamOpenPath(TempDir().c_str(), "r", ahead, sizeof ahead), nullptr);
    EXPECT_EQ(StreamOpenPath((TempDir() + "/missing").c_str(), "r"), nullptr);
    std::string path = WriteFile("plain", "x");
    EXPECT_EQ(StreamOpenPath(path.c_str(), "w"), nullptr);
    EXPECT_EQ(StreamOpenPath(path.c_str(), "r+"), nullptr);
    EXPECT_EQ(StreamOpenPath(("D:" + path).c_str(), "r"), nullptr);
    // OS/2 spelling: drive C: and backslashes.
    std::string os2 = "C:" + path;
    for (char& c : os2)
        if (c == '/') c = '\\';
    STREAM* s = StreamOpenPath(os2.c_str(), "r");
    ASSERT_NE(s, nullptr);
    // The descriptor reads blocking again, and is not inherited by children.
    char c;
    EXPECT_EQ(StreamRead(&c, 1, 1, s), 1u);
    StreamClose(s);
    EXPECT_EQ(StreamClose(nullptr), 0);
    EXPECT_EQ(StreamRead(&c, 1, 1, nullptr), 0u);
    unlink(fifo.c_str());
}

} // namespace

// A read that fails ends the content like the end of the file, and only
// StreamError tells them apart: /proc/self/mem fails with EIO at offset 0.
TEST(Stream, ReadErrorIsToldFromTheEnd) {
    const std::string bytes = "ab\r\ncd\r";
    std::string path = WriteFile("whole", bytes);
    for (const char* mode : {"r", "rb"}) {
        SCOPED_TRACE(mode);
        STREAM* s = StreamOpenPath(path.c_str(), mode);
        ASSERT_NE(s, nullptr);
        char buf[64];
        EXPECT_EQ(StreamRead(buf, 1, sizeof buf, s), mode[1] ? bytes.size() : bytes.size() - 1);
        EXPECT_EQ(StreamRead(buf, 1, sizeof buf, s), 0u);
        EXPECT_EQ(StreamError(s), 0);
        StreamClose(s);

        s = StreamOpenPath("/proc/self/mem", mode);
        ASSERT_NE(s, nullptr) << "/proc/self/mem is a regular file";
        EXPECT_EQ(StreamError(s), 0);
        EXPECT_EQ(StreamRead(buf, 1, sizeof buf, s), 0u);
        EXPECT_EQ(StreamError(s), EIO);
        StreamClose(s);
        // The error of a read ahead at open is met again by the first read.
        s = StreamOpenPath("/proc/self/mem", mode, buf, sizeof buf);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(StreamRead(buf, 1, sizeof buf, s), 0u);
        EXPECT_EQ(StreamError(s), EIO);
        StreamClose(s);
    }
    EXPECT_EQ(StreamError(nullptr), 0);
}
