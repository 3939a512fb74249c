// The listing mode's file queries: last-write date, time and size, or
// 0xFFFF with the outputs untouched; the extended-attribute list size.
#include "tools32.h"
#include "temp_tree.h"

#include <sys/xattr.h>
#include <time.h>

namespace {

struct Result {
    USHORT rc;
    unsigned year, month, day, hours, minutes, twosecs;
    uint64_t size;
};

// The outputs start as a marker, so that "untouched" can be seen.
Result Query(const std::string& path) {
    FDATE d;
    FTIME t;
    memset(&d, 0xA5, sizeof d);
    memset(&t, 0xA5, sizeof t);
    uint64_t size = 0xDEADBEEFu;
    USHORT rc = DosQueryFileAttr(path.c_str(), &d, &t, &size);
    return {rc, d.year, d.month, d.day, t.hours, t.minutes, t.twosecs, size};
}

bool Untouched(const Result& r) {
    FDATE d;
    FTIME t;
    memset(&d, 0xA5, sizeof d);
    memset(&t, 0xA5, sizeof t);
    return r.year == d.year && r.month == d.month && r.day == d.day && r.hours == t.hours &&
           r.minutes == t.minutes && r.twosecs == t.twosecs && r.size == 0xDEADBEEFu;
}

void SetMtime(const std::string& path, time_t when) {
    timespec times[2] = {{0, UTIME_OMIT}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(DosQueryFileAttr, DateTimeAndSize) {
    setenv("TZ", "UTC", 1);
    tzset();
    TempTree t;
    t.File("seven", "1234567");
    t.File("empty");
    SetMtime(t.Path("seven"), 951827699); // 2000-02-29 12:34:59
    SetMtime(t.Path("empty"), 315532800); // 1980-01-01 00:00:00
    struct Row {
        std::string path;
        Result want;
    } rows[] = {
        {"C:" + t.root + "\\seven", {0, 20, 2, 29, 12, 34, 29, 7}},
        {t.root + "/empty", {0, 0, 1, 1, 0, 0, 0, 0}},
    };
    for (const Row& r : rows) {
        Result got = Query(r.path);
        EXPECT_EQ(got.rc, r.want.rc) << r.path;
        EXPECT_EQ(got.year, r.want.year) << r.path;
        EXPECT_EQ(got.month, r.want.month) << r.path;
        EXPECT_EQ(got.day, r.want.day) << r.path;
        EXPECT_EQ(got.hours, r.want.hours) << r.path;
        EXPECT_EQ(got.minutes, r.want.minutes) << r.path;
        EXPECT_EQ(got.twosecs, r.want.twosecs) << r.path;
        EXPECT_EQ(got.size, r.want.size) << r.path;
    }
}

TEST(DosQueryFileAttr, FailuresLeaveOutputsUntouched) {
    TempTree t;
    t.Dir("d");
    ASSERT_EQ(mkfifo(t.Path("fifo").c_str(), 0644), 0);
    for (std::string path :
         {t.Path("missing"), t.Path("d"), t.Path("fifo"), std::string("D:\\x"), std::string()}) {
        Result got = Query(path);
        EXPECT_EQ(got.rc, 0xFFFF) << path;
        EXPECT_TRUE(Untouched(got)) << path;
    }
}

TEST(DosQueryFileAttr, UnreadableFile) {
    TempTree t;
    t.File("secret", "x");
    chmod(t.Path("secret").c_str(), 0);
    std::string path = t.Path("secret");
    bool ran = AsUnprivileged([&] {
        Result got = Query(path);
        return got.rc == 0xFFFF && Untouched(got);
    });
    if (!ran) GTEST_SKIP() << "cannot drop privileges to uid 65534";
}

TEST(DosQueryEASize, UserAttributes) {
    TempTree t;
    t.File("plain");
    t.File("with");
    EXPECT_EQ(DosQueryEASize(t.Path("plain").c_str()), 0u);
    EXPECT_EQ(DosQueryEASize(t.Path("missing").c_str()), 0u);
    EXPECT_EQ(DosQueryEASize("D:\\x"), 0u);
    if (setxattr(t.Path("with").c_str(), "user.comment", "hello", 5, 0) != 0)
        GTEST_SKIP() << "no user extended attributes here: " << strerror(errno);
    // 4 + (8 + 7 + 1 + 5 = 21 -> 24)
    EXPECT_EQ(DosQueryEASize(("C:" + t.root + "\\with").c_str()), 28u);
    EXPECT_EQ(DosQueryEASize(t.Path("plain").c_str()), 0u); // the standing handle again
}

} // namespace
