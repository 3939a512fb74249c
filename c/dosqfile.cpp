// dosqfile: file information for the listing mode, on the worker that lists
// the file. DosQueryEntryInfo gives the last-write date, time and size of an
// entry of a listed directory, and the size of its extended-attribute list,
// with one open: the entry itself, whatever its name holds, never a path
// parsed again.
#include "tools32.h"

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

USHORT DosQueryEntryInfo(HOSTDIR* dir, const char* name, FDATE* date, FTIME* time,
                         uint64_t* size, ULONG* eaSize) {
    HFILE hf = 0;
    if (APIRET rc = DosOpenAt(dir, name, &hf)) return USHORT(rc);
    return QueryOpen(hf, date, time, size, eaSize);
}
