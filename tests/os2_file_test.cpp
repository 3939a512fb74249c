// File information of the host layer: DosOpenAt's refusals (never blocking),
// the packed last-write date and time, sizes, handles.
#include "os2.h"
#include "temp_tree.h"

#include <string.h>
#include <time.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// The entry `name` of the directory `dir`, opened as the listing mode opens it.
APIRET OpenAt(const std::string& dir, const std::string& name, HFILE* hf) {
    HOSTDIR* d = nullptr;
    // A directory that cannot be opened hands its own error code back and leaves hf as the caller
    // set it.
    APIRET rc = HostDirOpenPath(dir.c_str(), &d);
    if (rc != NO_ERROR) return rc;
    rc = DosOpenAt(d, name.c_str(), hf);
    // The directory is given back whether or not the entry opened, so the handle in hf must stay
    // usable without it.
    HostDirRelease(d);
    return rc;
}

// The zone belongs to the whole process and holds until the next call, so a test that depends on
// local time sets it first.
void UseTz(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
}

TEST(DosOpen, OpensRegularFilesOnly) {
    TempTree t;
    t.File("f", "abc");
    t.Dir("d");
    t.Link("f", "lf");
    ASSERT_EQ(mkfifo(t.Path("fifo").c_str(), 0644), 0); // no writer: a blocking open would hang
    // Each row pairs a name with the code its open must give: "f/x" looks for an entry beneath a
    // regular file, and 300 letters exceed the 255 bytes Linux allows in a name.
    struct Row {
        std::string name;
        APIRET rc;
    } rows[] = {
        {"f", NO_ERROR},
        {"lf", NO_ERROR},
        {"fifo", ERROR_ACCESS_DENIED},
        {"d", ERROR_ACCESS_DENIED},
        {"missing", ERROR_FILE_NOT_FOUND},
        {"f/x", ERROR_PATH_NOT_FOUND},
        {std::string(300, 'a'), ERROR_FILENAME_EXCED_RANGE},
    };
    for (const Row& r : rows) {
        HFILE hf = 0;
        // The path carries a drive prefix here, while the other tests pass the bare root; both
        // must reach the directory.
        EXPECT_EQ(OpenAt("C:" + t.root, r.name, &hf), r.rc) << r.name.substr(0, 80);
        if (r.rc == NO_ERROR) {
            EXPECT_EQ(DosClose(hf), 0u);
        }
    }
}

// Workers of the listing mode open and close at once: each handle is its
// own slot, each close gives back its own descriptor, none is left open.
TEST(DosOpen, ManyThreadsTakeAndGiveBackSlots) {
    TempTree t;
    t.File("f", "12345");
    HOSTDIR* d = nullptr;
    ASSERT_EQ(HostDirOpenPath(t.root.c_str(), &d), 0u);
    // Counted with d already open and compared again before d is released, so the directory's own
    // descriptor does not alter the difference.
    const size_t before = Listing("/proc/self/fd").size();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < 8; ++k)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                HFILE a = 0, b = 0;
                FILESTATUS3 info;
                // The order matters: a and b are open together and must differ, then b is queried
                // after a is closed, which shows that closing one slot leaves the other intact.
                // The first failing step ends the chain and counts as one wrong round.
                if (DosOpenAt(d, "f", &a) != 0 || DosOpenAt(d, "f", &b) != 0 || a == b ||
                    DosQueryFileInfo(a, FIL_STANDARD, &info, sizeof info) != 0 || info.cbFile != 5 ||
                    DosClose(a) != 0 || DosQueryFileInfo(b, FIL_STANDARD, &info, sizeof info) != 0 ||
                    DosClose(b) != 0)
                    ++wrong;
            }
        });
    // The joins come first so that both the counter and the descriptor count are read when no
    // worker is still opening or closing.
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(Listing("/proc/self/fd").size(), before);
    HostDirRelease(d);
}

TEST(DosOpen, HandlesAndInfoErrors) {
    TempTree t;
    t.File("f", "12345");
    HFILE hf = 0;
    ASSERT_EQ(OpenAt(t.root, "f", &hf), 0u);
    FILESTATUS3 info;
    EXPECT_EQ(DosQueryFileInfo(hf, 3, &info, sizeof info), (APIRET)ERROR_INVALID_LEVEL);
    // One byte short of the structure is already refused.
    EXPECT_EQ(DosQueryFileInfo(hf, FIL_STANDARD, &info, sizeof info - 1),
              (APIRET)ERROR_BUFFER_OVERFLOW);
    ASSERT_EQ(DosQueryFileInfo(hf, FIL_STANDARD, &info, sizeof info), 0u);
    EXPECT_EQ(info.cbFile, 5u);
    EXPECT_EQ(DosClose(hf), 0u);
    // The number was valid a moment ago; once closed, it must be refused by a second close and by
    // a query alike.
    EXPECT_EQ(DosClose(hf), (APIRET)ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosQueryFileInfo(hf, FIL_STANDARD, &info, sizeof info), (APIRET)ERROR_INVALID_HANDLE);
    // A handle this layer never gave closes nothing.
    EXPECT_EQ(DosClose(0), (APIRET)ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosClose(999999), (APIRET)ERROR_INVALID_HANDLE);
}

// The expected packed fields for a time in seconds since 1970: year counts from 1980, month and
// day from 1, and twosecs is the second halved, so 12:34:59 in 2000 gives year 20 and twosecs 29.
struct Stamp {
    int64_t seconds;
    unsigned year, month, day, hours, minutes, twosecs;
};

// 1980-01-01 00:00:00 UTC is 315532800; 2107-12-31 23:59:59 UTC is 4354819199.
const Stamp kStamps[] = {
    {315532800, 0, 1, 1, 0, 0, 0},
    {315532801, 0, 1, 1, 0, 0, 0},        // odd seconds round down
    {951827699, 20, 2, 29, 12, 34, 29},   // 2000-02-29 12:34:59
    {1700000000, 43, 11, 14, 22, 13, 10}, // 2023-11-14 22:13:20
    {4354819199, 127, 12, 31, 23, 59, 29},
    {315532799, 0, 1, 1, 0, 0, 0}, // 1979 clamps up
    {0, 0, 1, 1, 0, 0, 0},
    {-86400 * 365, 0, 1, 1, 0, 0, 0},
    {4354819200, 127, 12, 31, 23, 59, 29}, // 2108 clamps down
    {INT64_C(100000000000), 127, 12, 31, 23, 59, 29},
};

// The seconds serve only as a label in failure messages; they are not compared.
void ExpectStamp(const Stamp& s, FDATE d, FTIME t) {
    EXPECT_EQ(d.year, s.year) << s.seconds;
    EXPECT_EQ(d.month, s.month) << s.seconds;
    EXPECT_EQ(d.day, s.day) << s.seconds;
    EXPECT_EQ(t.hours, s.hours) << s.seconds;
    EXPECT_EQ(t.minutes, s.minutes) << s.seconds;
    EXPECT_EQ(t.twosecs, s.twosecs) << s.seconds;
}

TEST(HostPackTime, UtcTable) {
    UseTz("UTC");
    for (const Stamp& s : kStamps) {
        FDATE d;
        FTIME t;
        HostPackTime(s.seconds, &d, &t);
        ExpectStamp(s, d, t);
    }
}

TEST(HostPackTime, LocalTime) {
    UseTz("XYZ-2"); // two hours east of UTC, no tz database needed
    FDATE d;
    FTIME t;
    // Midnight UTC is 02:00 in this zone, hence hours 2.
    HostPackTime(315532800, &d, &t);
    ExpectStamp({315532800, 0, 1, 1, 2, 0, 0}, d, t);
    // This is 23:00 UTC on 31 December 1979, but 01:00 on 1 January local time. Expecting hours 1
    // shows that the lower limit applies to the local date; clamping the UTC seconds first would
    // lose that hour.
    HostPackTime(315532800 - 3600, &d, &t); // 1979 in UTC, 1980 here
    ExpectStamp({0, 0, 1, 1, 1, 0, 0}, d, t);
    // Later tests in the same process would otherwise inherit the shifted zone.
    UseTz("UTC");
}

// The conversion without localtime_r agrees with it: across the hours of
// transitions (a zone's own rules, half-hour and 45-minute offsets, a
// 30-minute summer shift, leap seconds), over the whole packed range, and
// after the zone changes between calls on one thread.
TEST(HostPackTime, AgreesWithLocaltime) {
    const char* zones[] = {"UTC", "XYZ-2", "EST5EDT,M3.2.0,M11.1.0", "Europe/Berlin",
                           "America/St_Johns", "Asia/Kathmandu", "Australia/Lord_Howe",
                           "right/Europe/London", nullptr};
    std::vector<int64_t> times;
    // Every 7 minutes 13 seconds through two years of transitions (2021, 2022).
    for (int64_t t = 1609459200; t < 1672531200; t += 433) times.push_back(t);
    uint64_t x = 88172645463325252u;
    for (int i = 0; i < 20000; ++i) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        times.push_back(int64_t(x % uint64_t(4354819200 + 86400 * 800)) - 86400 * 400);
    }
    for (int round = 0; round < 2; ++round) {
        for (const char* tz : zones) {
            if (tz)
                UseTz(tz);
            else {
                unsetenv("TZ");
                tzset();
            }
            size_t wrong = 0;
            for (int64_t s : times) {
                FDATE d, rd;
                FTIME t, rt;
                HostPackTime(s, &d, &t);
                HostPackTimeLocal(s, &rd, &rt);
                if (memcmp(&d, &rd, sizeof d) != 0 || memcmp(&t, &rt, sizeof t) != 0) {
                    if (++wrong <= 3) ADD_FAILURE() << (tz ? tz : "(TZ unset)") << " at " << s;
                }
            }
            EXPECT_EQ(wrong, 0u) << (tz ? tz : "(TZ unset)");
        }
    }
    UseTz("UTC");
}

TEST(DosQueryFileInfo, LastWriteFromMtime) {
    UseTz("UTC");
    TempTree t;
    t.File("f");
    for (const Stamp& s : kStamps) {
        // The access time is left alone, and the write time sits one nanosecond short of the next
        // second, so a conversion that rounded up would miss the table's values.
        timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(s.seconds), 999999999}};
        ASSERT_EQ(utimensat(AT_FDCWD, t.Path("f").c_str(), times, 0), 0);
        HFILE hf = 0;
        ASSERT_EQ(OpenAt(t.root, "f", &hf), 0u);
        FILESTATUS3 info;
        ASSERT_EQ(DosQueryFileInfo(hf, FIL_STANDARD, &info, sizeof info), 0u);
        DosClose(hf);
        ExpectStamp(s, info.fdateLastWrite, info.ftimeLastWrite);
        EXPECT_EQ(info.cbFile, 0u);
    }
}

TEST(DosQueryFileInfo, SizeBeyond32Bits) {
    TempTree t;
    t.File("big");
    // 5 GiB and 3 bytes is 5368709123; kept in 32 bits it would shrink to 1073741827, so a
    // truncated size cannot pass.
    const uint64_t size = (uint64_t(5) << 30) + 3;
    if (truncate(t.Path("big").c_str(), (off_t)size) != 0) GTEST_SKIP() << "no sparse file here";
    HFILE hf = 0;
    ASSERT_EQ(OpenAt(t.root, "big", &hf), 0u);
    FILESTATUS3 info;
    ASSERT_EQ(DosQueryFileInfo(hf, FIL_STANDARD, &info, sizeof info), 0u);
    DosClose(hf);
    EXPECT_EQ(info.cbFile, size);
}

} // namespace
