// The listing mode's file query of an entry of a listed directory:
// last-write date, time and size, or an error with the outputs untouched;
// the extended-attribute list size.
#include "run.h"
#include "temp_tree.h"
#include "tools32.h"

#include <cinttypes>
#include <cstdio>

#include <sys/xattr.h>
#include <time.h>

namespace {

// Plain copies of what a query left behind, in the raw units of FDATE and FTIME: years count from
// 1980 and twosecs counts pairs of seconds, so 20 is the year 2000 and 29 is 58 seconds.
struct Result {
    USHORT rc;
    unsigned year, month, day, hours, minutes, twosecs;
    uint64_t size;
    ULONG ea;
};

// The entry `name` of the directory `dir` (an OS/2 path). The outputs start
// as a marker, so that "untouched" can be seen.
Result Query(const std::string& dir, const std::string& name) {
    FDATE d;
    FTIME t;
    // Untouched() fills its own structures with this same byte and compares field by field, so the
    // two places must change together.
    memset(&d, 0xA5, sizeof d);
    memset(&t, 0xA5, sizeof t);
    uint64_t size = 0xDEADBEEFu;
    ULONG ea = 0xDEADBEEFu;
    HOSTDIR* h = nullptr;
    EXPECT_EQ(HostDirOpenPath(dir.c_str(), &h), NO_ERROR) << dir;
    // The failed expectation above is already recorded. The zeros differ from the markers, so
    // Untouched() is false for this result and an unopened directory cannot pass as a failed
    // query.
    if (h == nullptr) return {0xFFFF, 0, 0, 0, 0, 0, 0, 0, 0};
    USHORT rc = DosQueryEntryInfo(h, name.c_str(), &d, &t, &size, &ea);
    HostDirRelease(h);
    return {rc, d.year, d.month, d.day, t.hours, t.minutes, t.twosecs, size, ea};
}

bool Untouched(const Result& r) {
    FDATE d;
    FTIME t;
    memset(&d, 0xA5, sizeof d);
    memset(&t, 0xA5, sizeof t);
    return r.year == d.year && r.month == d.month && r.day == d.day && r.hours == t.hours &&
           r.minutes == t.minutes && r.twosecs == t.twosecs && r.size == 0xDEADBEEFu &&
           r.ea == 0xDEADBEEFu;
}

// Sets the last-write time to a whole second; UTIME_OMIT in the first slot leaves the access time
// as it is.
void SetMtime(const std::string& path, time_t when) {
    timespec times[2] = {{0, UTIME_OMIT}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(DosQueryEntryInfo, DateTimeAndSize) {
    // The expected fields below are in UTC, and tzset() makes the C library take up the new zone.
    // The setting outlasts this test in the process.
    setenv("TZ", "UTC", 1);
    tzset();
    TempTree t;
    t.File("seven", "1234567");
    t.File("empty");
    // The odd second is lost in two-second units: 59 / 2 gives 29, which is the value the row
    // below expects.
    SetMtime(t.Path("seven"), 951827699); // 2000-02-29 12:34:59
    SetMtime(t.Path("empty"), 315532800); // 1980-01-01 00:00:00
    // One row names the directory with a drive prefix and the other without; both must reach the
    // same tree.
    struct Row {
        std::string dir, name;
        Result want;
    } rows[] = {
        {"C:" + t.root, "seven", {0, 20, 2, 29, 12, 34, 29, 7, 0}},
        {t.root, "empty", {0, 0, 1, 1, 0, 0, 0, 0, 0}},
    };
    for (const Row& r : rows) {
        std::string path = r.dir + "/" + r.name;
        Result got = Query(r.dir, r.name);
        EXPECT_EQ(got.rc, r.want.rc) << path;
        EXPECT_EQ(got.year, r.want.year) << path;
        EXPECT_EQ(got.month, r.want.month) << path;
        EXPECT_EQ(got.day, r.want.day) << path;
        EXPECT_EQ(got.hours, r.want.hours) << path;
        EXPECT_EQ(got.minutes, r.want.minutes) << path;
        EXPECT_EQ(got.twosecs, r.want.twosecs) << path;
        EXPECT_EQ(got.size, r.want.size) << path;
        EXPECT_EQ(got.ea, r.want.ea) << path;
    }
}

TEST(DosQueryEntryInfo, FailuresLeaveOutputsUntouched) {
    TempTree t;
    t.Dir("d");
    // The FIFO and the directory do exist, so their rows expect ERROR_ACCESS_DENIED, while only
    // the absent name gives ERROR_FILE_NOT_FOUND.
    ASSERT_EQ(mkfifo(t.Path("fifo").c_str(), 0644), 0);
    struct Row {
        const char* name;
        USHORT rc;
    } rows[] = {{"missing", ERROR_FILE_NOT_FOUND}, {"d", ERROR_ACCESS_DENIED},
                {"fifo", ERROR_ACCESS_DENIED}};
    for (const Row& r : rows) {
        Result got = Query(t.root, r.name);
        EXPECT_EQ(got.rc, r.rc) << r.name;
        EXPECT_TRUE(Untouched(got)) << r.name;
    }
}

TEST(DosQueryEntryInfo, UnreadableFile) {
    TempTree t;
    t.File("secret", "x");
    // Mode 0 does not stop root, hence the query below runs with privileges dropped.
    chmod(t.Path("secret").c_str(), 0);
    bool ran = AsUnprivileged([&] {
        Result got = Query(t.root, "secret");
        return got.rc == ERROR_ACCESS_DENIED && Untouched(got);
    });
    if (!ran) GTEST_SKIP() << "cannot drop privileges to uid 65534";
}

TEST(DosQueryEntryInfo, UserAttributes) {
    TempTree t;
    t.File("plain");
    t.File("with");
    EXPECT_EQ(Query(t.root, "plain").ea, 0u);
    // The name counts without its "user." prefix: "comment" gives the 7 and the value, stored
    // without a terminating NUL, the 5 in the sum below.
    if (setxattr(t.Path("with").c_str(), "user.comment", "hello", 5, 0) != 0)
        GTEST_SKIP() << "no user extended attributes here: " << strerror(errno);
    // 4 + (8 + 7 + 1 + 5 = 21 -> 24)
    EXPECT_EQ(Query("C:" + t.root, "with").ea, 28u);
    // Asked again after a file with attributes, so that a size carried over from the previous
    // query would show.
    EXPECT_EQ(Query(t.root, "plain").ea, 0u);
}

} // namespace

// The fields of a listing line, written digit by digit, are what the
// formatted output of the listing's formats makes of them.
TEST(ListingFields, AsTheFormatsWriteThem) {
    // The third row is there for the zero padding: it gives 29.02.2026, 09:05:06, 7 and (24 bytes
    // EA). The values are only formatted, so a day that 2026 does not have does no harm.
    struct Row {
        unsigned year, month, day, hours, minutes, twosecs;
        uint64_t size;
        ULONG ea;
    } rows[] = {
        {0, 1, 1, 0, 0, 0, 0, 0},
        {127, 12, 31, 23, 59, 29, UINT64_MAX, 4294967295u},
        {46, 2, 29, 9, 5, 3, 7, 24},
        {20, 10, 3, 12, 34, 29, 1000000000000, 0},
        {43, 11, 14, 22, 13, 10, 9, 1},
    };
    for (const Row& r : rows) {
        FDATE d;
        FTIME t;
        d.year = r.year, d.month = r.month, d.day = r.day;
        t.hours = r.hours, t.minutes = r.minutes, t.twosecs = r.twosecs;
        char want[128], got[128];
        int n = snprintf(want, sizeof want, "\t%02d.%02d.%02d\t%02d:%02d:%02d\t%" PRIu64,
                         int(d.day), int(d.month), int(d.year) + 1980, int(t.hours),
                         int(t.minutes), int(t.twosecs) * 2, r.size);
        // A list size of 0 leaves the whole suffix off, not "(0 bytes EA)".
        if (r.ea != 0)
            n += snprintf(want + n, sizeof want - size_t(n), " (%lu bytes EA)",
                          static_cast<unsigned long>(r.ea));
        // The text is taken by the returned length, so the comparison does not depend on a
        // terminating NUL in the buffer.
        size_t k = ListingFields(got, d, t, r.size, r.ea);
        EXPECT_EQ(std::string(got, k), std::string(want, size_t(n)));
    }
}
