// listing: the line of one file in the listing mode (--), formatted by the
// worker that queried it into the output of that file: the path, the
// last-write date (day first) and time, the size and, for a file with
// extended attributes, their size; or, with -t, nothing but the size for the
// totals. The file is the entry the walk listed, queried through its
// directory.
#include "run.h"
#include "tarvex.h"
#include "tools32.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

uint64_t ListFoundFile(SearchWorker* w, FoundFile* f) {
    const char* name = f->path + f->nameOffset;
    FDATE date;
    FTIME time;
    uint64_t size = 0;
    ULONG ea = 0;
    USHORT rc;
    unsigned tries = 0;
    while ((rc = DosQueryEntryInfo(f->dir, name, &date, &time, &size,
                                   Settings.totalsOnly ? nullptr : &ea)) != 0) {
        // A file closed to this user is said; one that is not a regular
        // file now, or gone, is not.
        int err = rc == ERROR_ACCESS_DENIED ? errno : ShortageErrno(rc);
        if (!OpenFailed(w, f->path, err, &tries)) break;
    }
    bool known = rc == 0;
    if (known) OpenSucceeded();
    if (Settings.totalsOnly) return known ? size : 0;
    Emit(w, f->path, strlen(f->path));
    if (known) {
        char* line = w->lineBuffer;
        int n = snprintf(line, sizeof w->lineBuffer, "\t%02d.%02d.%02d\t%02d:%02d:%02d\t%" PRIu64,
                         int(date.day), int(date.month), int(date.year) + 1980, int(time.hours),
                         int(time.minutes), int(time.twosecs) * 2, size);
        if (ea != 0) n += snprintf(line + n, sizeof w->lineBuffer - size_t(n), " (%lu bytes EA)",
                                  static_cast<unsigned long>(ea));
        Emit(w, line, size_t(n));
    }
    Emit(w, "\n", 1);
    return known ? size : 0;
}
