// listing: the line of one file in the listing mode (--), formatted by the
// worker that queried it into the output of that file: the path, the
// last-write date (day first) and time, the size and, for a file with
// extended attributes, their size; or, with -t, nothing but the size for the
// totals. The file is the entry the walk listed, queried through its
// directory.
#include "run.h"
#include "tarvex.h"
#include "tools32.h"

#include <cstring>

namespace {

char* Digits2(char* p, unsigned v) {
    p[0] = char('0' + v / 10 % 10);
    p[1] = char('0' + v % 10);
    return p + 2;
}

char* Decimal(char* p, uint64_t v) {
    char digits[20];
    int n = 0;
    do digits[n++] = char('0' + v % 10);
    while ((v /= 10) != 0);
    while (n > 0) *p++ = digits[--n];
    return p;
}

} // namespace

size_t ListingFields(char* out, FDATE date, FTIME time, uint64_t size, ULONG ea) {
    // "\t%02d.%02d.%02d\t%02d:%02d:%02d\t%llu" and " (%lu bytes EA)", written
    // digit by digit: the packed fields hold two digits each (the year four),
    // and formatted output was a tenth of a listing's work.
    char* p = out;
    *p++ = '\t';
    p = Digits2(p, date.day);
    *p++ = '.';
    p = Digits2(p, date.month);
    *p++ = '.';
    p = Decimal(p, date.year + 1980u);
    *p++ = '\t';
    p = Digits2(p, time.hours);
    *p++ = ':';
    p = Digits2(p, time.minutes);
    *p++ = ':';
    p = Digits2(p, time.twosecs * 2u);
    *p++ = '\t';
    p = Decimal(p, size);
    if (ea != 0) {
        memcpy(p, " (", 2);
        p = Decimal(p + 2, ea);
        memcpy(p, " bytes EA)", 10);
        p += 10;
    }
    return size_t(p - out);
}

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
    if (known) Emit(w, w->lineBuffer, ListingFields(w->lineBuffer, date, time, size, ea));
    Emit(w, "\n", 1);
    return known ? size : 0;
}
