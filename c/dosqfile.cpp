// dosqfile: file information for the listing mode, on the search thread.
// DosQueryFileAttr opens the file for its last-write date, time and size;
// DosQueryEASize asks file search for the extended-attribute list size on
// the standing system handle, which only this thread uses.
#include "tools32.h"

USHORT DosQueryFileAttr(const char* path, FDATE* date, FTIME* time, uint64_t* size) {
    HFILE hf = 0;
    ULONG action = 0;
    if (DosOpen(path, &hf, &action, 0, FILE_NORMAL,
                OPEN_ACTION_FAIL_IF_NEW | OPEN_ACTION_OPEN_IF_EXISTS,
                OPEN_SHARE_DENYNONE | OPEN_ACCESS_READONLY, nullptr) != NO_ERROR)
        return 0xFFFF;
    FILESTATUS3 info;
    APIRET rc = DosQueryFileInfo(hf, FIL_STANDARD, &info, sizeof info);
    DosClose(hf);
    if (rc != NO_ERROR) return 0xFFFF;
    *date = info.fdateLastWrite;
    *time = info.ftimeLastWrite;
    *size = info.cbFile;
    return 0;
}

ULONG DosQueryEASize(const char* path) {
    HDIR hdir = HDIR_SYSTEM;
    ULONG count = 1;
    FILEFINDBUF4 entry;
    if (DosFindFirst(path, &hdir, FILE_READONLY | FILE_HIDDEN | FILE_SYSTEM | FILE_DIRECTORY,
                     &entry, sizeof entry, &count, FIL_QUERYEASIZE) != NO_ERROR)
        return 0;
    return entry.cbList <= 4 ? 0 : entry.cbList;
}
