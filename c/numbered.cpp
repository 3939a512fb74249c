// numbered: -n's text form, "PATH:LINE:TEXT", one output line for each text
// line that holds a match end. Run on the worker that scans the unit (a
// whole file, or one part of a split file); all state is that worker's.
//
// LINE counts the LFs of the delivered bytes. Each unit counts its own from
// its start, at each chunk's end (and up to each match end): a later part of
// a split file does not know the lines of the parts before it, so its
// reports leave the number to the printer, which adds the lines of the parts
// printed before (NumberedPrint): the output is the same at any number of
// workers.
//
// A line belongs to the unit that holds its first byte: a later part leaves
// its first line, begun in the part before, to that part's worker, which
// reads on past its part's end to the line's end (NumberedPartEnd). TEXT is
// the whole line from its real start: as each chunk ends, the bytes of its
// last line are kept (the first LINE_SHOWN of the line), since a match end
// in a later chunk may need them. A line is printed once its end is seen,
// with the mark "<I>" first when no exact match ends in it.
#include "run.h"
#include "runerror.h"
#include "termshow.h"
#include "window.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define NUMBERED_X86 1
#endif

namespace {

// Bytes of a line shown; a longer line is cut there (never inside a UTF-8
// sequence) and marked with the count of bytes left out.
const size_t LINE_SHOWN = 4096;
// Matched spans coloured on a terminal, per line.
const unsigned SPANS = 64;

// A later part's report, in its output: the number counted from the part's
// start, and the bytes before and after the number.
struct Record {
    uint32_t before, after;
    uint64_t number;
};

} // namespace

struct NumberedLines {
    uint64_t pos;       // delivered offset: the bytes before it are passed
    uint64_t lines;     // LFs before pos
    uint64_t lineStart; // delivered offset of the current line's first byte
    uint64_t number;    // the open line's number, from the unit's start
    size_t kept;        // bytes of the current line kept in text (those of chunks passed)
    bool skipping;      // the current line is an earlier part's
    bool open;          // the current line holds a match end
    bool exact;         // an exact match ends in it
    bool firstDone;     // first modes: a line was reported; no other is
    SplitFile* split;   // the unit's split file, or null
    // The bytes from memAt up to the chunk in hand are in memory, contiguous
    // (those of the current line before memAt are kept). While lazy, chunks
    // that end are passed only before their memory is reused (NumberedFlush)
    // or when a match end needs it: most files end without a line open, and
    // their line ends need no count. memEnd (offset memEndAt) ends the last
    // of them.
    uint64_t memAt, memEndAt;
    const unsigned char* memEnd;
    bool lazy, pending;
    bool spans;         // matched bytes are coloured
    unsigned char* after; // just after the match end reported last (NumberedScan)
    size_t replay;        // bytes that give the scan state, whatever came before
    uint64_t openEnd;   // match ends before it lie in the open line
    size_t pathLength;
    unsigned spanCount;
    uint32_t spanFrom[SPANS], spanTo[SPANS]; // in the line, in order
    std::string out;    // the output line being formatted
    unsigned char text[LINE_SHOWN + 1]; // one more: whether a cut splits a sequence
};

NumberedLines* NumberedNew(void) {
    return new (std::nothrow) NumberedLines();
}

namespace {

// The LFs of [p, p + n).
size_t CountPlain(const unsigned char* p, size_t n) {
    size_t count = 0;
    const unsigned char* end = p + n;
    while ((p = static_cast<const unsigned char*>(memchr(p, '\n', size_t(end - p))))) {
        ++count;
        ++p;
    }
    return count;
}

#ifdef NUMBERED_X86
// 32 bytes a step, the counts of each byte lane summed before they can wrap.
__attribute__((target("avx2"))) size_t CountAvx2(const unsigned char* p, size_t n) {
    const __m256i lf = _mm256_set1_epi8('\n');
    const __m256i zero = _mm256_setzero_si256();
    __m256i total = zero;
    size_t i = 0;
    while (n - i >= 32) {
        __m256i lanes = zero;
        size_t stop = n - i >= 255 * 32 ? i + 255 * 32 : i + (n - i) / 32 * 32;
        for (; i < stop; i += 32)
            lanes = _mm256_sub_epi8(lanes, _mm256_cmpeq_epi8(_mm256_loadu_si256((const __m256i*)(p + i)), lf));
        total = _mm256_add_epi64(total, _mm256_sad_epu8(lanes, zero));
    }
    size_t count = size_t(_mm256_extract_epi64(total, 0)) + size_t(_mm256_extract_epi64(total, 1)) +
                   size_t(_mm256_extract_epi64(total, 2)) + size_t(_mm256_extract_epi64(total, 3));
    return count + CountPlain(p + i, n - i);
}

size_t CountSse2(const unsigned char* p, size_t n) {
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i zero = _mm_setzero_si128();
    __m128i total = zero;
    size_t i = 0;
    while (n - i >= 16) {
        __m128i lanes = zero;
        size_t stop = n - i >= 255 * 16 ? i + 255 * 16 : i + (n - i) / 16 * 16;
        for (; i < stop; i += 16)
            lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i*)(p + i)), lf));
        total = _mm_add_epi64(total, _mm_sad_epu8(lanes, zero));
    }
    size_t count = size_t(_mm_cvtsi128_si64(total)) + size_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(total, total)));
    return count + CountPlain(p + i, n - i);
}

size_t (*const countLineEnds)(const unsigned char*, size_t) = [] {
    __builtin_cpu_init(); // before any constructor may ask
    return __builtin_cpu_supports("avx2") ? CountAvx2 : CountSse2;
}();
#else
size_t (*const countLineEnds)(const unsigned char*, size_t) = CountPlain;
#endif

void AppendNumber(std::string& out, uint64_t n) {
    char digits[20];
    int k = 0;
    do digits[k++] = char('0' + n % 10);
    while ((n /= 10) != 0);
    while (k > 0) out += digits[--k];
}

void LineLost(SearchWorker* w) {
    if (!w->outputLost && !StopSearching()) RunFault(w->path, ENOMEM);
    w->outputLost = 1;
}

// The open line ends: its bytes are the kept ones, then tail (tailLength
// bytes of the chunk in hand, up to the line's end); total is its length.
void FinishLine(SearchWorker* w, const unsigned char* tail, size_t tailLength, uint64_t total) {
    NumberedLines* s = w->numbered;
    s->open = false;
    size_t shown = total < LINE_SHOWN ? size_t(total) : LINE_SHOWN;
    // The kept bytes, then what the tail adds of those shown and the one after.
    size_t want = (total > LINE_SHOWN ? LINE_SHOWN + 1 : shown);
    if (s->kept < want) {
        size_t more = want - s->kept < tailLength ? want - s->kept : tailLength;
        memcpy(s->text + s->kept, tail, more);
    }
    if (shown < total) {
        // Not inside a UTF-8 sequence: back to the byte that begins it.
        size_t back = 0;
        while (back < 3 && shown > 0 && (s->text[shown] & 0xC0) == 0x80) --shown, ++back;
    }
    const char* path = w->path;
    const size_t pathLength = s->pathLength;
    const bool deferred = s->split && w->part > 0;
    try {
        std::string& out = s->out;
        out.clear();
        if (deferred) out.append(sizeof(Record), '\0');
        if (termShow) {
            TermNumberedPath(out, path, pathLength, true, termHow);
        } else {
            out.append(path, pathLength);
            out += ':';
        }
        const size_t before = out.size() - (deferred ? sizeof(Record) : 0);
        if (!deferred) AppendNumber(out, s->number);
        const size_t afterFrom = out.size();
        if (termShow) {
            unsigned count = 0;
            while (count < s->spanCount && s->spanFrom[count] < shown) ++count;
            uint32_t lastTo = count ? s->spanTo[count - 1] : 0;
            if (count && lastTo > shown) s->spanTo[count - 1] = uint32_t(shown);
            TermNumberedText(out, s->text, shown, s->spanFrom, s->spanTo, count, !s->exact, termHow);
        } else {
            out += ':';
            if (!s->exact) out += "<I>";
            out.append(reinterpret_cast<const char*>(s->text), shown);
        }
        if (shown < total) {
            out += " [+";
            AppendNumber(out, total - shown);
            out += " bytes]";
        }
        out += '\n';
        if (deferred) {
            Record r = {uint32_t(before), uint32_t(out.size() - afterFrom), s->number};
            memcpy(&out[0], &r, sizeof r);
        }
        Emit(w, out.data(), out.size());
    } catch (const std::bad_alloc&) {
        LineLost(w);
    }
}

// The byte of delivered offset `at`, given the bytes at start of offset
// base (memory is contiguous from memAt up to them).
inline const unsigned char* Byte(const unsigned char* start, uint64_t base, uint64_t at) {
    return at >= base ? start + (at - base) : start - (base - at);
}

// Passes the bytes up to delivered offset `to`, given the bytes at start of
// offset base: counts their LFs, ends the open line at the first, and notes
// where the current line begins.
void Advance(SearchWorker* w, const unsigned char* start, uint64_t base, uint64_t to) {
    NumberedLines* s = w->numbered;
    RUN_CHECK(s->pos >= s->memAt); // every byte before was passed
    if (to <= s->pos) return;
    const unsigned char* p = Byte(start, base, s->pos);
    const unsigned char* q = Byte(start, base, to);
    uint64_t at = s->pos; // of p
    s->pos = to;
    if (s->open || s->skipping) {
        const unsigned char* lf = static_cast<const unsigned char*>(memchr(p, '\n', size_t(q - p)));
        if (!lf) return;
        uint64_t lfAt = at + uint64_t(lf - p);
        if (s->open) {
            const unsigned char* from = Byte(start, base, s->lineStart > s->memAt ? s->lineStart : s->memAt);
            FinishLine(w, from, size_t(lf - from), lfAt - s->lineStart);
        }
        s->skipping = false;
        ++s->lines;
        s->lineStart = lfAt + 1;
        s->kept = 0;
        at = lfAt + 1;
        p = lf + 1;
        if (p >= q) return;
    }
    size_t n = countLineEnds(p, size_t(q - p));
    if (n) {
        s->lines += n;
        const unsigned char* last = static_cast<const unsigned char*>(memrchr(p, '\n', size_t(q - p)));
        s->lineStart = at + uint64_t(last - p) + 1;
        s->kept = 0;
    }
}

// The bytes up to end (the bytes at start of offset base before it) are
// passed, and the current line's bytes among them kept: their memory goes.
void Pass(SearchWorker* w, const unsigned char* start, uint64_t base, const unsigned char* end) {
    NumberedLines* s = w->numbered;
    const uint64_t endAt = base + uint64_t(end - start);
    Advance(w, start, base, endAt);
    if (!s->skipping && s->kept <= LINE_SHOWN) {
        const unsigned char* from = Byte(start, base, s->lineStart > s->memAt ? s->lineStart : s->memAt);
        size_t n = size_t(end - from);
        if (n > LINE_SHOWN + 1 - s->kept) n = LINE_SHOWN + 1 - s->kept;
        memcpy(s->text + s->kept, from, n);
        s->kept += n;
    }
    s->memAt = endAt;
    s->pending = false;
}

} // namespace

void NumberedBegin(SearchWorker* w, uint64_t at, SplitFile* split, bool skipFirst) {
    NumberedLines* s = w->numbered;
    s->pos = s->lineStart = at;
    s->lines = 0;
    s->kept = 0;
    s->skipping = skipFirst;
    s->open = s->firstDone = false;
    s->split = split;
    s->spans = termShow && termHow.colour;
    // The pattern's positions, and two more: the words hold no older bytes.
    s->replay = size_t(finalMask ? 32 - __builtin_ctz(finalMask) : 0) + 2;
    s->pathLength = strlen(w->path);
    s->memAt = at;
    s->lazy = s->pending = false;
    w->unitLines = 0;
}

void NumberedLazy(SearchWorker* w) {
    w->numbered->lazy = true;
}

void NumberedFlush(SearchWorker* w) {
    NumberedLines* s = w->numbered;
    if (s->pending) Pass(w, s->memEnd, s->memEndAt, s->memEnd);
}

void NumberedMatch(SearchWorker* w, const unsigned char* start, const unsigned char* afterMatch,
                   const unsigned char* end, int exact) {
    NumberedLines* s = w->numbered;
    s->after = const_cast<unsigned char*>(afterMatch);
    const uint64_t last = w->chunkBase + uint64_t(afterMatch - start) - 1; // the match's last byte
    // A further match end in the open line that adds nothing (no mark to
    // drop, no span to colour) is passed over: common bytes end many.
    if (s->open && last < s->openEnd && (s->exact || !exact) && !s->spans) return;
    Advance(w, start, w->chunkBase, last);
    if (s->skipping) return;
    if (!s->open) {
        if (s->firstDone) return;
        s->open = true;
        s->exact = false;
        s->spanCount = 0;
        s->number = s->lines + 1;
        // The line holds at least the chunk's bytes up to its next LF.
        const unsigned char* lf =
            static_cast<const unsigned char*>(memchr(afterMatch - 1, '\n', size_t(end - afterMatch + 1)));
        s->openEnd = w->chunkBase + uint64_t((lf ? lf + 1 : end) - start);
        if (Settings.firstMode != 0) {
            // The first line of the file as far as this unit knows: later
            // parts print nothing.
            s->firstDone = true;
            if (s->split) FirstMatchInPart(s->split, w->part);
        }
    }
    s->exact |= exact != 0;
    if (s->spans) {
        // The matched bytes, within the bytes at hand.
        const unsigned char* earliest =
            start + (s->lineStart > w->chunkBase ? s->lineStart - w->chunkBase : 0);
        const unsigned char* from = MatchSpanStart(earliest, afterMatch, exact, Settings.searchMode);
        uint64_t spanFrom = w->chunkBase + uint64_t(from - start) - s->lineStart;
        uint64_t spanTo = last + 1 - s->lineStart;
        if (spanFrom < LINE_SHOWN) {
            if (spanTo > LINE_SHOWN) spanTo = LINE_SHOWN;
            if (s->spanCount && s->spanTo[s->spanCount - 1] >= spanFrom) {
                // Overlaps the one before (match ends only move on).
                if (spanFrom < s->spanFrom[s->spanCount - 1]) s->spanFrom[s->spanCount - 1] = uint32_t(spanFrom);
                s->spanTo[s->spanCount - 1] = uint32_t(spanTo);
            } else if (s->spanCount < SPANS) {
                s->spanFrom[s->spanCount] = uint32_t(spanFrom);
                s->spanTo[s->spanCount] = uint32_t(spanTo);
                ++s->spanCount;
            }
        }
    }
}

void NumberedChunkEnd(SearchWorker* w, const unsigned char* start, const unsigned char* end) {
    NumberedLines* s = w->numbered;
    if (s->lazy) {
        s->memEnd = end;
        s->memEndAt = w->chunkBase + uint64_t(end - start);
        s->pending = true;
        return;
    }
    Pass(w, start, w->chunkBase, end);
}

int NumberedScan(SearchWorker* w, unsigned char* start, unsigned char* end, bool untilCR,
                 unsigned char** stopped) {
    NumberedLines* s = w->numbered;
    const uint8_t mode = Settings.searchMode;
    if (stopped) *stopped = end;
    if (s->spans) {
        // Every match end colours its bytes.
        return untilCR ? FindSearchPatternUntil(&w->scan, start, end, mode, 0, '\r', stopped)
                       : FindSearchPatternIn(&w->scan, start, end, mode, 0);
    }
    const uint64_t base = w->chunkBase;
    int found = 0;
    for (unsigned char* p = start; p < end;) {
        // Up to the next match end; the reports count from p.
        w->chunkBase = base + uint64_t(p - start);
        unsigned char* at = end;
        s->after = nullptr;
        int hit = untilCR ? FindSearchPatternUntil(&w->scan, p, end, mode, 1, '\r', &at)
                          : FindSearchPatternIn(&w->scan, p, end, mode, 1);
        if (!hit) {
            if (stopped) *stopped = at;
            break;
        }
        found = 1;
        // A raw chunk with a CR after its match: its caller scans it again.
        if ((untilCR && w->chunkHasCR) || !s->after) break;
        p = s->after;
        if (!s->open || !s->exact || p >= end) continue;
        // The rest of a line with an exact match adds nothing to it: only the
        // state at its end is needed, which the pattern's length of bytes
        // (and one more for an inserted byte) just before give.
        const unsigned char* lf = static_cast<const unsigned char*>(memchr(p - 1, '\n', size_t(end - p + 1)));
        unsigned char* stop = lf ? const_cast<unsigned char*>(lf) + 1 : end;
        if (size_t(stop - p) > s->replay) {
            FindSearchPatternIn(&w->scan, nullptr, nullptr, 0, 0);
            FindReplay(&w->scan, stop - s->replay, stop, mode);
        } else {
            FindReplay(&w->scan, p, stop, mode);
        }
        p = stop;
    }
    w->chunkBase = base;
    return found;
}

void NumberedPartEnd(SearchWorker* w, uint64_t end) {
    NumberedLines* s = w->numbered;
    SplitFile* sp = s->split;
    w->unitLines = s->lines;
    // The part's last line runs on into the next part: read on to its end
    // (its bytes as text mode delivers them: a CR LF is an LF), the scan
    // going on, so that its match ends there are reported with it.
    uint64_t raw = end;
    unsigned char* buf = w->buffer;
    while (!s->skipping && s->lineStart < s->pos && raw < sp->size && !StopSearching() &&
           !PartCut(sp, w->part)) {
        size_t want = sp->size - raw < CHUNK_SIZE ? size_t(sp->size - raw) : CHUNK_SIZE;
        size_t n = StreamReadRaw(sp->stream, buf, want, raw);
        if (n == 0) break; // a read error is said by the part that holds the bytes
        unsigned char* lf = static_cast<unsigned char*>(memchr(buf, '\n', n));
        size_t length = lf ? size_t(lf - buf) + 1 : n, used = length;
        if (lf && lf > buf && lf[-1] == '\r') {
            lf[-1] = '\n';
            --length;
        } else if (!lf && buf[n - 1] == '\r' && raw + n < sp->size) {
            // The CR waits for what follows it.
            used = --length;
        } else if (!lf && raw + n == sp->size) {
            length = TextContent(buf, length);
        }
        if (used == 0) break;
        w->chunkBase = s->pos;
        FindSearchPatternIn(&w->scan, buf, buf + length, Settings.searchMode, 0);
        NumberedChunkEnd(w, buf, buf + length);
        raw += used;
        if (lf) break;
    }
    NumberedEnd(w);
}

void NumberedEnd(SearchWorker* w) {
    NumberedLines* s = w->numbered;
    if (s->open) NumberedFlush(w);
    s->lazy = s->pending = false;
    // A file without a final line end: its last line ends with it.
    if (s->open) FinishLine(w, nullptr, 0, s->pos - s->lineStart);
}

bool NumberedPrint(const char* data, size_t n, uint64_t base) {
    const char* end = data + n;
    char digits[24];
    while (data < end) {
        Record r;
        memcpy(&r, data, sizeof r);
        data += sizeof r;
        uint64_t number = base + r.number;
        int k = sizeof digits;
        do digits[--k] = char('0' + number % 10);
        while ((number /= 10) != 0);
        const size_t length = sizeof digits - size_t(k);
        if (fwrite_unlocked(data, 1, r.before, stdout) != r.before ||
            fwrite_unlocked(digits + k, 1, length, stdout) != length ||
            fwrite_unlocked(data + r.before, 1, r.after, stdout) != r.after)
            return false;
        data += r.before + r.after;
    }
    return true;
}
