// dosfile: DosOpenAt, DosQueryFileInfo, DosClose over POSIX descriptors.
//
// Only the open-existing, read-only form exists: nothing is ever created or
// written. Handles are slots of a small table (so that a stray handle never
// closes a descriptor this layer did not open); the listing mode opens files
// on every worker at once, so a slot is taken and given back by
// compare-and-swap, with no lock for all of them to wait on.
#include "hostfd.h"

#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

const size_t FILE_SLOTS = 1024;
alignas(64) std::atomic<int> fileTable[FILE_SLOTS]; // descriptor + 1; 0 for a free slot
// What the open saw of the file of each slot taken (it checks the type):
// written by its taker, read through its handle, so that the query needs no
// stat of its own. The table is made at the first open (a program that opens
// nothing this way has none), zeroed: once it is there, every taker writes
// its slot's record; a slot taken before, or when it could not be made, is
// not known, and its query asks the system.
struct Opened {
    bool known; // what follows is this slot's file's
    bool writable;
    int64_t ctime, atime, mtime;
    uint64_t size, blocks;
};
std::atomic<Opened*> openedTable{nullptr};

Opened Record(const struct stat& st) {
    return {true, (st.st_mode & S_IWUSR) != 0, st.st_ctim.tv_sec, st.st_atim.tv_sec,
            st.st_mtim.tv_sec, uint64_t(st.st_size), uint64_t(st.st_blocks)};
}

Opened* OpenedTable() {
    Opened* table = openedTable.load(std::memory_order_acquire);
    if (table) return table;
    Opened* made = static_cast<Opened*>(calloc(FILE_SLOTS, sizeof(Opened)));
    if (!made) return nullptr;
    if (openedTable.compare_exchange_strong(table, made, std::memory_order_acq_rel)) return made;
    free(made); // another thread's came first
    return table;
}
// Where a thread's first search for a free slot begins: spreads the takers
// apart, a cache line of slots each. A thread then looks first at the slot
// it took last, which its close gave back: the takers share no line.
std::atomic<size_t> nextSlot{0};
const size_t SLOTS_A_LINE = 64 / sizeof(std::atomic<int>);
thread_local size_t mySlot = FILE_SLOTS; // FILE_SLOTS: none yet

int FileDescriptor(HFILE hf) {
    if (hf == 0 || hf > FILE_SLOTS) return -1;
    return fileTable[hf - 1].load(std::memory_order_acquire) - 1;
}

// O_NONBLOCK: a FIFO or device must not hold the caller before it is refused.
const int OPEN_FLAGS = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

APIRET TakeSlot(int fd, PHFILE pHf);

struct ZoneCache;
ZoneCache* CurrentZone();
void PackTime(ZoneCache* z, int64_t unixSeconds, FDATE* date, FTIME* time);

APIRET FromErrno(int e) {
    if (e == ENOENT) return ERROR_FILE_NOT_FOUND;
    if (e == ENOTDIR) return ERROR_PATH_NOT_FOUND;
    return HostErrorOf(e, ERROR_OPEN_FAILED);
}

} // namespace

APIRET DosOpenAt(HOSTDIR* dir, PCSZ name, PHFILE pHf) {
    if (!dir || !name || !pHf) return ERROR_INVALID_PARAMETER;
    int dirFd = HostDirFd(dir);
    return TakeSlot(dirFd < 0 ? -1 : HostOpenAt(dirFd, name, OPEN_FLAGS), pHf);
}

APIRET DosQueryEAListSize(HFILE hf, PULONG pcbList) {
    if (!pcbList) return ERROR_INVALID_PARAMETER;
    int fd = FileDescriptor(hf);
    if (fd < 0) return ERROR_INVALID_HANDLE;
    *pcbList = HostEaListSizeFd(fd);
    return NO_ERROR;
}

namespace {

// A new descriptor into a slot of the table, if it is a regular file.
APIRET TakeSlot(int fd, PHFILE pHf) {
    if (fd < 0) return FromErrno(errno);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = 0; // not refused for want of permission
        return ERROR_ACCESS_DENIED;
    }
    HFILE h = 0;
    if (mySlot == FILE_SLOTS)
        mySlot = nextSlot.fetch_add(SLOTS_A_LINE, std::memory_order_relaxed) % FILE_SLOTS;
    const size_t from = mySlot;
    for (size_t k = 0; k < FILE_SLOTS; ++k) {
        const size_t i = (from + k) % FILE_SLOTS;
        int free = 0;
        if (fileTable[i].load(std::memory_order_relaxed) == 0 &&
            fileTable[i].compare_exchange_strong(free, fd + 1, std::memory_order_acq_rel)) {
            if (Opened* table = OpenedTable()) table[i] = Record(st);
            mySlot = i;
            h = static_cast<HFILE>(i + 1);
            break;
        }
    }
    if (!h) {
        close(fd);
        return ERROR_TOO_MANY_OPEN_FILES;
    }
    *pHf = h;
    return NO_ERROR;
}

} // namespace

APIRET DosQueryFileInfo(HFILE hf, ULONG ulInfoLevel, PVOID pInfo, ULONG cbInfoBuf) {
    if (ulInfoLevel != FIL_STANDARD) return ERROR_INVALID_LEVEL;
    if (!pInfo) return ERROR_INVALID_PARAMETER;
    if (cbInfoBuf < sizeof(FILESTATUS3)) return ERROR_BUFFER_OVERFLOW;
    const int fd = FileDescriptor(hf);
    if (fd < 0) return ERROR_INVALID_HANDLE;
    Opened* table = openedTable.load(std::memory_order_acquire);
    Opened o;
    if (table && table[hf - 1].known) {
        o = table[hf - 1];
    } else {
        struct stat st;
        if (fstat(fd, &st) != 0) return ERROR_READ_FAULT;
        o = Record(st);
    }
    FILESTATUS3* info = static_cast<FILESTATUS3*>(pInfo);
    ZoneCache* z = CurrentZone();
    PackTime(z, o.ctime, &info->fdateCreation, &info->ftimeCreation);
    PackTime(z, o.atime, &info->fdateLastAccess, &info->ftimeLastAccess);
    PackTime(z, o.mtime, &info->fdateLastWrite, &info->ftimeLastWrite);
    info->cbFile = o.size;
    info->cbFileAlloc = o.blocks * 512;
    info->attrFile = o.writable ? FILE_NORMAL : FILE_READONLY;
    return NO_ERROR;
}

APIRET DosClose(HFILE hFile) {
    if (hFile == 0 || hFile > FILE_SLOTS) return ERROR_INVALID_HANDLE;
    int fd = fileTable[hFile - 1].exchange(0, std::memory_order_acq_rel) - 1;
    if (fd < 0) return ERROR_INVALID_HANDLE;
    HostClose(fd);
    return NO_ERROR;
}

namespace {

// The packed date and time of a broken-down local time; years the packed
// form cannot hold are clamped (ok false: the time could not be converted).
void Pack(bool ok, int64_t unixSeconds, struct tm tm, FDATE* date, FTIME* time) {
    if (!ok || tm.tm_year + 1900 < 1980 || tm.tm_year + 1900 > 2107) {
        // The nearest date that the packed form holds.
        bool late = ok ? tm.tm_year + 1900 > 2107 : unixSeconds > 0;
        memset(&tm, 0, sizeof tm);
        tm.tm_year = late ? 2107 - 1900 : 1980 - 1900;
        tm.tm_mon = late ? 11 : 0;
        tm.tm_mday = late ? 31 : 1;
        if (late) tm.tm_hour = 23, tm.tm_min = 59, tm.tm_sec = 59;
    }
    date->day = static_cast<USHORT>(tm.tm_mday);
    date->month = static_cast<USHORT>(tm.tm_mon + 1);
    date->year = static_cast<USHORT>(tm.tm_year + 1900 - 1980);
    time->twosecs = static_cast<USHORT>((tm.tm_sec > 59 ? 59 : tm.tm_sec) / 2);
    time->minutes = static_cast<USHORT>(tm.tm_min);
    time->hours = static_cast<USHORT>(tm.tm_hour);
}

// The reference: the C library's conversion.
void PackLocal(int64_t unixSeconds, FDATE* date, FTIME* time) {
    struct tm tm;
    time_t t = static_cast<time_t>(unixSeconds);
    bool ok = localtime_r(&t, &tm) != nullptr;
    Pack(ok, unixSeconds, tm, date, time);
}

// The calendar fields of a count of seconds since 1970 (the proleptic
// Gregorian calendar, no leap seconds), as gmtime would give them.
struct tm Civil(int64_t seconds) {
    int64_t days = seconds / 86400, inDay = seconds % 86400;
    if (inDay < 0) inDay += 86400, days -= 1;
    // Days to year, month, day, counted in eras of 400 years from 0000-03-01.
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t ofEra = days - era * 146097;
    const int64_t yearOfEra = (ofEra - ofEra / 1460 + ofEra / 36524 - ofEra / 146096) / 365;
    const int64_t dayOfYear = ofEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t m = (5 * dayOfYear + 2) / 153; // 0 is March
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_mday = int(dayOfYear - (153 * m + 2) / 5 + 1);
    tm.tm_mon = int(m < 10 ? m + 2 : m - 10);
    tm.tm_year = int(yearOfEra + era * 400 + (m >= 10 ? 1 : 0) - 1900);
    tm.tm_hour = int(inDay / 3600);
    tm.tm_min = int(inDay % 3600 / 60);
    tm.tm_sec = int(inDay % 60);
    return tm;
}

// localtime_r takes one process-wide lock a call, on which the listing's
// workers queued. A zone's offset from UTC changes only at its transitions:
// each thread keeps the offset of the last hours it met, each hour checked
// against localtime_r at its first and last second (a zone with leap
// seconds, or a transition within the hour, fails the check and is left to
// localtime_r), and converts the times of those hours by arithmetic.
const int64_t NO_HOUR = INT64_MIN;
const size_t ZONE_HOURS = 8;
struct ZoneCache {
    bool tzSet = false;
    char tz[64] = {}; // the TZ that the hours were met under
    int64_t hour[ZONE_HOURS] = {NO_HOUR, NO_HOUR, NO_HOUR, NO_HOUR,
                                NO_HOUR, NO_HOUR, NO_HOUR, NO_HOUR};
    long offset[ZONE_HOURS] = {};
};
thread_local ZoneCache zone;

bool SameFields(const struct tm& a, const struct tm& b) {
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday &&
           a.tm_hour == b.tm_hour && a.tm_min == b.tm_min && a.tm_sec == b.tm_sec;
}

// The offset of local time from UTC at `seconds`, if localtime_r agrees
// with UTC plus it there.
bool OffsetAt(int64_t seconds, long* offset) {
    struct tm tm;
    time_t t = static_cast<time_t>(seconds);
    if (localtime_r(&t, &tm) == nullptr) return false;
    *offset = tm.tm_gmtoff;
    return SameFields(tm, Civil(seconds + tm.tm_gmtoff));
}

// This thread's hours, emptied when TZ is not what they were met under (a
// change that tzset did not take in only costs a refill).
ZoneCache* CurrentZone() {
    const char* tz = getenv("TZ");
    const bool set = tz != nullptr;
    if (set && strlen(tz) >= sizeof zone.tz) return nullptr;
    if (set != zone.tzSet || (set && strcmp(tz, zone.tz) != 0)) {
        zone = ZoneCache{};
        zone.tzSet = set;
        if (set) strcpy(zone.tz, tz);
    }
    return &zone;
}

void PackTime(ZoneCache* z, int64_t unixSeconds, FDATE* date, FTIME* time) {
    // Outside the years that can be packed, or a cache refused: the reference.
    if (z == nullptr || unixSeconds < 86400 * 3650 || unixSeconds > INT64_C(86400) * 50000) {
        PackLocal(unixSeconds, date, time);
        return;
    }
    const int64_t hour = unixSeconds / 3600;
    const size_t k = size_t(hour) % ZONE_HOURS;
    if (z->hour[k] != hour) {
        long first, last;
        if (!OffsetAt(hour * 3600, &first) || !OffsetAt(hour * 3600 + 3599, &last) ||
            first != last) {
            PackLocal(unixSeconds, date, time);
            return;
        }
        z->hour[k] = hour;
        z->offset[k] = first;
    }
    Pack(true, unixSeconds, Civil(unixSeconds + z->offset[k]), date, time);
}

} // namespace

void HostPackTime(int64_t unixSeconds, FDATE* date, FTIME* time) {
    PackTime(CurrentZone(), unixSeconds, date, time);
}

void HostPackTimeLocal(int64_t unixSeconds, FDATE* date, FTIME* time) {
    PackLocal(unixSeconds, date, time);
}
