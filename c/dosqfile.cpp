// dosqfile: file information for the listing mode, on the worker that lists
// the file. DosQueryFileAttr opens the file for its last-write date, time and
// size; DosQueryEASize gives the size of its extended-attribute list.
// DosQueryEntryInfo does both for an entry of a listed directory with one
// open: the entry itself, whatever its name holds, never a path parsed again.
#include "tools32.h"

static const ULONG OPEN_FLAGS = OPEN_ACTION_FAIL_IF_NEW | OPEN_ACTION_OPEN_IF_EXISTS;
static const ULONG OPEN_MODE = OPEN_SHARE_DENYNONE | OPEN_ACCESS_READONLY;

// Date, time, size and, when asked, the EA size of an open file.
static USHORT QueryOpen(HFILE hf, FDATE* date, FTIME* time, uint64_t* size, ULONG* eaSize) {
    FILESTATUS3 info;
    APIRET rc = DosQueryFileInfo(hf, FIL_STANDARD, &info, sizeof info);
    ULONG cbList = 0;
    if (rc == NO_ERROR && eaSize && DosQueryEAListSize(hf, &cbList) != NO_ERROR) cbList = 0;
    DosClose(hf);
    if (rc != NO_ERROR) return 0xFFFF;
    *date = info.fdateLastWrite;
    *time = info.ftimeLastWrite;
    *size = info.cbFile;
    if (eaSize) *eaSize = cbList <= 4 ? 0 : cbList;
    return 0;
}

USHORT DosQueryFileAttr(const char* path, FDATE* date, FTIME* time, uint64_t* size) {
    HFILE hf = 0;
    ULONG action = 0;
    if (DosOpen(path, &hf, &action, 0, FILE_NORMAL, OPEN_FLAGS, OPEN_MODE, nullptr) != NO_ERROR)
        return 0xFFFF;
    return QueryOpen(hf, date, time, size, nullptr);
}

ULONG DosQueryEASize(const char* path) {
    // The file itself, opened: a name with "*" or "?" is no mask here.
    HFILE hf = 0;
    ULONG action = 0, cbList = 0;
    if (DosOpen(path, &hf, &action, 0, FILE_NORMAL, OPEN_FLAGS, OPEN_MODE, nullptr) != NO_ERROR)
        return 0;
    if (DosQueryEAListSize(hf, &cbList) != NO_ERROR) cbList = 0;
    DosClose(hf);
    return cbList <= 4 ? 0 : cbList;
}

USHORT DosQueryEntryInfo(HOSTDIR* dir, const char* name, FDATE* date, FTIME* time,
                         uint64_t* size, ULONG* eaSize) {
    HFILE hf = 0;
    if (APIRET rc = DosOpenAt(dir, name, &hf)) return USHORT(rc);
    return QueryOpen(hf, date, time, size, eaSize);
}
