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
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

const size_t FILE_SLOTS = 1024;
std::atomic<int> fileTable[FILE_SLOTS]; // descriptor + 1; 0 for a free slot
// Where the next search for a free slot begins: spreads the takers apart.
std::atomic<size_t> nextSlot{0};

int FileDescriptor(HFILE hf) {
    if (hf == 0 || hf > FILE_SLOTS) return -1;
    return fileTable[hf - 1].load(std::memory_order_acquire) - 1;
}

// O_NONBLOCK: a FIFO or device must not hold the caller before it is refused.
const int OPEN_FLAGS = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

APIRET TakeSlot(int fd, PHFILE pHf);

APIRET FromErrno(int e) {
    if (e == ENOENT) return ERROR_FILE_NOT_FOUND;
    if (e == ENOTDIR) return ERROR_PATH_NOT_FOUND;
    return HostErrorOf(e, ERROR_OPEN_FAILED);
}

} // namespace

APIRET DosOpenAt(HOSTDIR* dir, PCSZ name, PHFILE pHf) {
    if (!dir || !name || !pHf) return ERROR_INVALID_PARAMETER;
    int dirFd = HostDirFd(dir);
    return TakeSlot(dirFd < 0 ? -1 : openat(dirFd, name, OPEN_FLAGS), pHf);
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
        return ERROR_ACCESS_DENIED;
    }
    HFILE h = 0;
    const size_t from = nextSlot.fetch_add(1, std::memory_order_relaxed);
    for (size_t k = 0; k < FILE_SLOTS; ++k) {
        const size_t i = (from + k) % FILE_SLOTS;
        int free = 0;
        if (fileTable[i].load(std::memory_order_relaxed) == 0 &&
            fileTable[i].compare_exchange_strong(free, fd + 1, std::memory_order_acq_rel)) {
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
    int fd = FileDescriptor(hf);
    if (fd < 0) return ERROR_INVALID_HANDLE;
    struct stat st;
    if (fstat(fd, &st) != 0) return ERROR_READ_FAULT;
    FILESTATUS3* info = static_cast<FILESTATUS3*>(pInfo);
    HostPackTime(st.st_ctim.tv_sec, &info->fdateCreation, &info->ftimeCreation);
    HostPackTime(st.st_atim.tv_sec, &info->fdateLastAccess, &info->ftimeLastAccess);
    HostPackTime(st.st_mtim.tv_sec, &info->fdateLastWrite, &info->ftimeLastWrite);
    info->cbFile = static_cast<uint64_t>(st.st_size);
    info->cbFileAlloc = static_cast<uint64_t>(st.st_blocks) * 512;
    info->attrFile = (st.st_mode & S_IWUSR) ? FILE_NORMAL : FILE_READONLY;
    return NO_ERROR;
}

APIRET DosClose(HFILE hFile) {
    if (hFile == 0 || hFile > FILE_SLOTS) return ERROR_INVALID_HANDLE;
    int fd = fileTable[hFile - 1].exchange(0, std::memory_order_acq_rel) - 1;
    if (fd < 0) return ERROR_INVALID_HANDLE;
    close(fd);
    return NO_ERROR;
}

void HostPackTime(int64_t unixSeconds, FDATE* date, FTIME* time) {
    struct tm tm;
    time_t t = static_cast<time_t>(unixSeconds);
    bool ok = localtime_r(&t, &tm) != nullptr;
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
