// report: the forms of a match report, formatted by the worker that found
// the match into the output of its file (run on every search worker; all
// state is the worker's own), and of a file's header (the printer).
//   names only  the header, once
//   binary      "  Offset N : " (or "(I>: "), hex dump and characters of up
//               to 10 bytes on either side, never leaving the chunk
//   text        the line that holds the match's last byte, cut after 80 bytes
//               unless the match ends further on, and at the first NUL
// With -n: the path line alone, the binary form after "PATH:", and the text
// form of numbered.cpp.
#include "run.h"
#include "runerror.h"
#include "tarvex.h"
#include "termshow.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

bool termShow;
TermShow termHow;


// A report that memory could not be found for, said once for the file.
static void ReportLost(SearchWorker* w) {
    if (!w->outputLost && !StopSearching()) RunFault(w->path, ENOMEM);
    w->outputLost = 1;
}

// Memory for output, short: the blocks that other files hold come back as the
// printer prints them; a shortage that outlasts that loses this piece
// of the file's output, which is said once for the file. Where no other
// worker holds a file, nothing comes back: it lasts.
static bool OutputMemoryShort(SearchWorker* w, unsigned* tries) {
    if (w->outputLost || StopSearching()) {
        ReportLost(w);
        return false;
    }
    w->waiting.store(1, std::memory_order_relaxed);
    ShortageNext next = ShortageNextStep(ENOMEM, tries, SHORTAGE_TRIES, !OthersQuiet(w));
    w->waiting.store(0, std::memory_order_relaxed);
    if (next == SHORTAGE_RETRY) return true;
    if (next == SHORTAGE_STOP) {
        ShortageLasts(w->path, "", ENOMEM);
        w->outputLost = 1;
        return false;
    }
    ReportLost(w);
    return false;
}

void Emit(SearchWorker* w, const char* p, size_t n) {
    unsigned tries = 0;
again:
    OutBlock* b = w->block;
    if (b && b->capacity - b->length < n) {
        if (b->capacity >= OUTBLOCK_MOST) {
            HandOver(w); // full: the output stage takes it
            b = nullptr;
        } else {
            size_t cap = b->capacity;
            while (cap - b->length < n && cap < OUTBLOCK_MOST) cap *= 2;
            if (cap - b->length < n) cap = b->length + n;
            OutBlock* grown = OutBlockTake(cap);
            if (!grown) {
                // What the file has so far goes to the output stage meanwhile.
                HandOver(w);
                if (OutputMemoryShort(w, &tries)) goto again;
                return;
            }
            memcpy(grown->data, b->data, b->length);
            grown->length = b->length;
            OutBlockGive(b);
            b = w->block = grown;
        }
    }
    if (!b) {
        b = OutBlockTake(n > OUTBLOCK_FIRST ? n : OUTBLOCK_FIRST);
        if (!b) {
            if (OutputMemoryShort(w, &tries)) goto again;
            return;
        }
        w->block = b;
    }
    memcpy(b->data + b->length, p, n);
    b->length += n;
}

std::string HeaderText(const char* path) {
    std::string text;
    if (termShow) {
        // With -n the header is the path alone.
        if (Settings.lineNumbers)
            TermPathLine(text, path, strlen(path), termHow);
        else
            TermHeader(text, path, strlen(path), termHow);
        return text;
    }
    if (!Settings.lineNumbers) text = "-------- ";
    text += path;
    text += '\n';
    return text;
}

static const char hexDigits[] = "0123456789ABCDEF";


int ReportMatch(void* context, unsigned char* start, unsigned char* afterMatch,
                unsigned char* end, int exact) {
    SearchWorker* w = static_cast<SearchWorker*>(context);
    w->matched = 1; // the output stage puts the file's header before its first report
    if (Settings.namesOnly) return 0;
    if (w->numbered) {
        NumberedMatch(w, start, afterMatch, end, exact);
        return 0;
    }
    char* line = w->lineBuffer;
    if (Settings.openMode[1]) {
        // Binary form: the offset just after the match, then a dump of up to 10
        // bytes on either side of it, never leaving the chunk.
        uint64_t offset = uint64_t(afterMatch - start) + w->chunkBase;
        unsigned char* first = afterMatch - start > 10 ? afterMatch - 10 : start;
        unsigned char* last = end - afterMatch > 10 ? afterMatch + 10 : end - 1;
        if (termShow) {
            // The same dump with the matched bytes coloured.
            const unsigned char* from =
                MatchSpanStart(first, afterMatch, exact, Settings.searchMode);
            try {
                std::string shown;
                if (Settings.lineNumbers) TermNumberedPath(shown, w->path, strlen(w->path), false, termHow);
                TermBinaryLine(shown, offset, !exact, first, size_t(last - first + 1),
                               size_t(from - first), size_t(afterMatch - first), termHow);
                Emit(w, shown.data(), shown.size());
            } catch (const std::bad_alloc&) {
                ReportLost(w);
            }
            return 0;
        }
        // With -n each line names its file.
        if (Settings.lineNumbers) {
            Emit(w, w->path, strlen(w->path));
            Emit(w, ":", 1);
        }
        int n = snprintf(line, sizeof w->lineBuffer, "  Offset %" PRIu64 " %s: ", offset,
                         exact ? "" : "(I>");
        for (unsigned char* p = first; p <= last; ++p) {
            line[n++] = hexDigits[*p >> 4];
            line[n++] = hexDigits[*p & 15];
        }
        line[n++] = ' ';
        line[n++] = '(';
        for (unsigned char* p = first; p <= last; ++p)
            line[n++] = *p >= 0x20 && *p <= 0x7F ? char(*p) : '.';
        line[n++] = ')';
        line[n++] = '\n';
        Emit(w, line, size_t(n));
        return 0;
    }
    // Text form: the line that holds the match's last byte, cut after 80 bytes
    // unless the match itself ends further on, and at the first NUL.
    unsigned char* lf =
        static_cast<unsigned char*>(memrchr(start, '\n', size_t(afterMatch - start)));
    unsigned char* lineStart = lf ? lf + 1 : start;
    unsigned char* stop = afterMatch;
    unsigned char* limit = lineStart + 80 < end ? lineStart + 80 : end;
    while (stop < limit && *stop != '\n' && *stop != '\0') ++stop;
    unsigned char* nul =
        static_cast<unsigned char*>(memchr(lineStart, 0, size_t(afterMatch - lineStart)));
    if (nul) stop = nul;
    if (termShow) {
        // The same cut line, its controls shown safely and the match coloured.
        const unsigned char* from =
            MatchSpanStart(lineStart, afterMatch, exact, Settings.searchMode);
        try {
            std::string shown;
            TermTextLine(shown, lineStart, size_t(stop - lineStart), size_t(from - lineStart),
                         size_t(afterMatch - lineStart), !exact, termHow);
            Emit(w, shown.data(), shown.size());
        } catch (const std::bad_alloc&) {
            ReportLost(w);
        }
        return 0;
    }
    if (!exact) Emit(w, "<I>", 3);
    Emit(w, reinterpret_cast<char*>(lineStart), size_t(stop - lineStart));
    Emit(w, "\n", 1);
    return 0;
}
