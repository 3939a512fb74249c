// tarvex: the main module. It owns the run's Settings and the parse results
// (patternText, hexString, patternExpr, fileMasks, envOptions), which
// ParseCommandLine fills on the main thread before any queue or thread
// exists; everything after the parse only reads them. The pattern texts and
// masks are the argument words themselves (or their tails), not copies.
#include "tarvex.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <csetjmp>

#include <unistd.h>

#include "os2.h"
#include "termshow.h"
#include "tools32.h"
#include "txtfind.h"

static const SettingsRecord defaultSettings = {
    1,   // searchMode: exact
    "r", // openMode: text
    1,   // headerRequest: hold
    0,   0, 0, 0, 0, 0,
};

SettingsRecord Settings = defaultSettings;

char* patternText = nullptr;
char* hexString = nullptr;
char* patternExpr = nullptr;
std::vector<char*> fileMasks;
const char* envOptions = nullptr;

// The empty pattern and the default mask are rewritten in place later in the
// run (case conversion, the walk), so they are buffers of their own, never
// string literals.
static char emptyText[1] = "";
static char defaultMask[2] = "*";

// The banner's notice, exactly the 36 characters between the frame's bars.
static const char bannerNotice[] = "  file search with fuzzy matching   ";
static_assert(sizeof(bannerNotice) - 1 == 36, "the notice fills the frame exactly");

void ResetSettings(void) {
    Settings = defaultSettings;
    patternText = nullptr;
    hexString = nullptr;
    patternExpr = nullptr;
    fileMasks.clear();
    envOptions = nullptr;
    emptyText[0] = '\0';
    defaultMask[0] = '*';
    defaultMask[1] = '\0';
}

// One frame line of the banner: a left byte, 36 fill bytes or the given
// text, a right byte and the line end, written as code page 437 bytes.
static void FrameLine(char left, const char* inner, char fill, char right) {
    char line[38 + 1];
    line[0] = left;
    if (inner)
        memcpy(line + 1, inner, 36);
    else
        memset(line + 1, fill, 36);
    line[37] = right;
    line[38] = '\n';
    VioWrtTTY(line, sizeof line, 0);
}

void ShowUsage(void) {
    FrameLine('\xC9', nullptr, '\xCD', '\xBB');
    FrameLine('\xBA', "            TARVEX V1.43            ", ' ', '\xBA');
    FrameLine('\xBA', bannerNotice, ' ', '\xBA');
    FrameLine('\xC8', nullptr, '\xCD', '\xBC');
    printf("\n");
    printf("TARVEX [-h|?] [-e|s|f] [-r] [-i] [-b] [--] PATTERN FileMasks\n");
    printf("  find string in specified files\n");
    printf("  -0 : show only file names - no contents\n");
    printf("  -1f: find first in each file only\n");
    printf("  -1 : find first only\n");
    printf("  -e : exact match only (default)\n");
    printf("  -s : 1 substituation allowed\n");
    printf("  -f : 1 substituation/insert/delete allowed\n");
    printf("  -r : recurse subdirectories\n");
    printf("  -i : ignore case\n");
    printf("  -b : binary file scan\n");
    printf("  -t : display totals only (only for --)\n");
    printf("  -- : perform only a FileFind\n");
    printf("  -a : show All files\n");
    printf("  -v : ignore Environment\n");
    printf("  -xString : hex Search String, eg: -x4500ff\n");
    printf("  -pPatternExpression (-> NO PATTERN)\n");
    printf("  FileMasks : List of FileMasks (default=*)\n");
}

int ParseOption(const char* text) {
    switch (text[0]) {
    case '0':
        Settings.namesOnly = 1;
        return 0;
    // Only a lower-case "f" means per file; text[1] is at worst the NUL.
    case '1':
        Settings.firstMode = text[1] == 'f' ? 1 : 2;
        return 0;
    case 'a':
    case 'A':
        Settings.headerRequest = 2;
        return 0;
    case 'b':
    case 'B':
        Settings.openMode = "rb";
        return 0;
    case 'e':
    case 'E':
        Settings.searchMode = 1;
        return 0;
    case 'f':
    case 'F':
        Settings.searchMode = 3;
        return 0;
    case 'i':
    case 'I':
        Settings.ignoreCase = 1;
        return 0;
    case 'r':
    case 'R':
        Settings.recurse = 1;
        return 0;
    case 's':
    case 'S':
        Settings.searchMode = 2;
        return 0;
    case 'h':
    case 'H':
    case '?':
        ShowUsage();
        return 255;
    default:
        return 1;
    }
}

// A host path may begin with "/", which is also an option prefix: an argument
// that begins with "/" and holds a further "/" is a path, not an option.
static bool IsOption(const char* arg) {
    if (arg[0] == '-') return true;
    if (arg[0] == '/') return strchr(arg + 1, '/') == nullptr;
    return false;
}

// The options that only the command line knows, looked at when ParseOption
// found no one-letter option. Only -p and -x use the rest of the argument.
static void ParseLongOption(char* arg) {
    switch (arg[1]) {
    case '-':
        Settings.fileFindOnly = 1;
        patternText = emptyText;
        break;
    case 'p':
    case 'P':
        patternExpr = arg + 2;
        hexString = nullptr;
        patternText = emptyText;
        break;
    case 't':
    case 'T':
        Settings.totalsOnly = 1;
        patternText = emptyText;
        break;
    case 'v':
    case 'V':
        envOptions = nullptr;
        break;
    case 'x':
    case 'X':
        hexString = arg + 2;
        patternExpr = nullptr;
        patternText = emptyText;
        break;
    default:
        printf("WARNING : unknown command line argument %s\n", arg);
        break;
    }
}

int ParseCommandLine(int argc, char** argv) {
    if (argc < 2) {
        ShowUsage();
        return 255;
    }
    envOptions = getenv("TARVEX");
    for (int i = 1; i < argc; ++i) {
        char* arg = argv[i];
        if (IsOption(arg)) {
            int r = ParseOption(arg + 1);
            if (r == 255) return 255; // help on the command line ends the run
            if (r == 1) ParseLongOption(arg);
        } else if (!patternText) {
            patternText = arg;
        } else {
            fileMasks.push_back(arg);
        }
    }
    // The environment comes after the command line, so its values win. Every
    // "-" starts an option, also inside a word; help here lets the run go on.
    if (envOptions) {
        for (const char* p = envOptions; *p; ++p)
            if (*p == '-') ParseOption(p + 1);
    }
    if (Settings.namesOnly) {
        Settings.headerRequest = 1;
        Settings.firstMode = 1;
    }
    if (!patternText) {
        printf("No Pattern Specified\n");
        return 1;
    }
    if (fileMasks.empty()) fileMasks.push_back(defaultMask);
    return -1;
}

#ifndef TARVEX_NO_MAIN

// ---- The search pipeline -----------------------------------------------------
//
// Four queues join the threads of a search run:
//   ff32  main thread (the walk)  -> SearchThread   found paths
//   file  SearchThread            -> ReaderThread   the path to read (lent)
//   data  ReaderThread            -> SearchThread   16 KiB chunks, an end marker per file
//   vio   SearchThread            -> OutputThread   headers and report pieces
// A path belongs to SearchThread once taken from ff32; the reader only borrows
// it. A chunk belongs to SearchThread once queued; a printed text to
// OutputThread. The queues are bounded so that memory does not grow with file
// size, output volume or tree size; every bound is lifted or drained on the
// way to the shutdown, so no writer waits for ever.

static const ULONG CHUNK_SIZE = 16384;
static const ULONG DATA_LIMIT = 64;   // the reader runs at most 1 MiB ahead of the scan
static const ULONG VIO_LIMIT = 512;   // pieces waiting for a slow standard output
static const ULONG FF32_LIMIT = 4096; // paths the walk may run ahead of the search
static const ULONG THREAD_STACK = 8192;

enum { REQ_END = 0, REQ_HOLD = 1, REQ_PRINT = 2 };

static HQUEUE hqData, hqFile, hqFf32, hqVio;
static TID tidReader, tidSearch, tidOutput;

// Set once by SearchThread at the first match of the run (-1); read by the
// walk callback on the main thread and by the reader.
static std::atomic<uint32_t> stopAll{0};
// Files handed to SearchFile; written by SearchThread, read by main at the end.
static std::atomic<uint64_t> filesCount{0};
// Bytes delivered (search run: SearchThread as it takes each chunk, the reader
// under -1) or listed (listing run: SearchThread); read by main at the end.
static std::atomic<uint64_t> totalBytes{0};
// Set by BreakHandler on the main thread; the reader stops reading its file.
static std::atomic<int> breakSeen{0};
// errno of the first failed write to standard output; written by whichever
// thread prints, read by SearchThread (to stop searching) and main (exit code).
static std::atomic<int> outputError{0};

// Search thread only.
static uint64_t chunkBase;    // offset in the file of the current chunk's first byte
static char lineBuffer[1024]; // formatting buffer of the search thread

// Standard output is a terminal (termShow) and how it is shown reports:
// decided by main before the threads start, read-only afterwards.
static bool termShow;
static TermShow termHow;

// Main thread only.
static int walkFinished; // 0 until the shutdown begins
static int shutdownStep; // 2, 3, 4: waiting for the search, reader, output thread
static jmp_buf resumePoint;

static void WriteEnd(HQUEUE hq) {
    DosWriteQueue(hq, REQ_END, 0, nullptr, 0);
}

static void* ReadQueue(HQUEUE hq, ULONG* request, ULONG* length) {
    REQUESTDATA rd = {0, 0};
    ULONG cb = 0;
    PVOID buf = nullptr;
    BYTE prio = 0;
    DosReadQueue(hq, &rd, &cb, &buf, 0, DCWW_WAIT, &prio, 0);
    if (request) *request = rd.ulData;
    if (length) *length = cb;
    return buf;
}

// A failed write to standard output ends the searching (the run still shuts
// down in order); only the first error is kept.
static void NoteOutputError() {
    int expected = 0;
    outputError.compare_exchange_strong(expected, errno ? errno : EIO, std::memory_order_relaxed);
}

static void PrintText(const char* text, size_t length) {
    if (outputError.load(std::memory_order_relaxed)) return;
    if (fwrite(text, 1, length, stdout) != length) NoteOutputError();
}

// Sends the bytes a, b and c as one text to the vio queue. Pieces are copied
// into a heap block of their own size, so a long line is sent whole.
static void SendPiece(ULONG request, const char* a, size_t na, const char* b, size_t nb,
                      const char* c, size_t nc) {
    size_t n = na + nb + nc;
    char* text = static_cast<char*>(malloc(n + 1));
    if (text) {
        // A part may be absent (null, length 0): memcpy takes no null pointer.
        if (na) memcpy(text, a, na);
        if (nb) memcpy(text + na, b, nb);
        if (nc) memcpy(text + na + nb, c, nc);
        text[n] = '\0';
    }
    // A lost copy loses this piece only; a held header is still printed.
    if (DosWriteQueue(hqVio, request, text ? ULONG(n) : 0, text, 0) != NO_ERROR) free(text);
}

// The header of the file being searched: held until its first report (a
// file without one costs the output thread nothing), or sent at once (-a).
static const char* headerPath;
static int headerPending;

static void SendFileHeader(ULONG request, const char* path) {
    if (termShow) {
        std::string shown;
        TermHeader(shown, path, strlen(path), termHow);
        SendPiece(request, shown.data(), shown.size(), nullptr, 0, nullptr, 0);
        return;
    }
    SendPiece(request, "-------- ", 9, path, strlen(path), "\n", 1);
}

static void SendHeader() {
    SendFileHeader(REQ_HOLD, headerPath);
    headerPending = 0;
}

// ---- Walk callback (main thread) -----------------------------------------------

static LONG QueueFoundFile(const char* dirPath, const char* fileName) {
    size_t nd = strlen(dirPath), nf = strlen(fileName);
    char* path = static_cast<char*>(malloc(nd + nf + 1));
    if (path) {
        memcpy(path, dirPath, nd);
        memcpy(path + nd, fileName, nf + 1);
        if (DosWriteQueue(hqFf32, 0, ULONG(nd + nf), path, 0) != NO_ERROR) free(path);
    }
    return stopAll.load(std::memory_order_relaxed) == 1 ||
           outputError.load(std::memory_order_relaxed) != 0;
}

// ---- Match reports (search thread, inside the scan) -------------------------------

static const char hexDigits[] = "0123456789ABCDEF";

static int ReportMatch(unsigned char* start, unsigned char* afterMatch, unsigned char* end,
                       int exact) {
    if (headerPending) SendHeader();
    if (Settings.namesOnly) {
        DosWriteQueue(hqVio, REQ_PRINT, 0, nullptr, 0);
        return 0;
    }
    if (Settings.openMode[1]) {
        // Binary form: the offset just after the match, then a dump of up to 10
        // bytes on either side of it, never leaving the chunk.
        uint64_t offset = uint64_t(afterMatch - start) + chunkBase;
        unsigned char* first = afterMatch - start > 10 ? afterMatch - 10 : start;
        unsigned char* last = end - afterMatch > 10 ? afterMatch + 10 : end - 1;
        if (termShow) {
            // The same dump with the matched bytes coloured.
            const unsigned char* from = MatchSpanStart(first, afterMatch, exact, Settings.searchMode);
            std::string shown;
            TermBinaryLine(shown, offset, !exact, first, size_t(last - first + 1),
                           size_t(from - first), size_t(afterMatch - first), termHow);
            SendPiece(REQ_PRINT, shown.data(), shown.size(), nullptr, 0, nullptr, 0);
            return 0;
        }
        int n = snprintf(lineBuffer, sizeof lineBuffer, "  Offset %" PRIu64 " %s: ", offset,
                         exact ? "" : "(I>");
        for (unsigned char* p = first; p <= last; ++p) {
            lineBuffer[n++] = hexDigits[*p >> 4];
            lineBuffer[n++] = hexDigits[*p & 15];
        }
        lineBuffer[n++] = ' ';
        lineBuffer[n++] = '(';
        for (unsigned char* p = first; p <= last; ++p)
            lineBuffer[n++] = *p >= 0x20 && *p <= 0x7F ? char(*p) : '.';
        lineBuffer[n++] = ')';
        lineBuffer[n++] = '\n';
        SendPiece(REQ_PRINT, lineBuffer, size_t(n), nullptr, 0, nullptr, 0);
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
        const unsigned char* from = MatchSpanStart(lineStart, afterMatch, exact, Settings.searchMode);
        std::string shown;
        TermTextLine(shown, lineStart, size_t(stop - lineStart), size_t(from - lineStart),
                     size_t(afterMatch - lineStart), !exact, termHow);
        SendPiece(REQ_PRINT, shown.data(), shown.size(), nullptr, 0, nullptr, 0);
        return 0;
    }
    SendPiece(REQ_PRINT, exact ? "" : "<I>", exact ? 0 : 3, reinterpret_cast<char*>(lineStart),
              size_t(stop - lineStart), "\n", 1);
    return 0;
}

// ---- Search thread -------------------------------------------------------------

// The listing branch: one line per file (path, date, time, size, EA size), or
// with -t only the sum of the sizes.
static USHORT ListFile(const char* path) {
    FDATE date;
    FTIME time;
    uint64_t size = 0;
    if (Settings.totalsOnly) {
        if (DosQueryFileAttr(path, &date, &time, &size) == 0) totalBytes += size;
        return 0;
    }
    printf("%s", path);
    if (DosQueryFileAttr(path, &date, &time, &size) == 0) {
        printf("\t%02d.%02d.%02d", int(date.day), int(date.month), int(date.year) + 1980);
        printf("\t%02d:%02d:%02d", int(time.hours), int(time.minutes), int(time.twosecs) * 2);
        printf("\t%" PRIu64, size);
        ULONG ea = DosQueryEASize(path);
        if (ea != 0) printf(" (%lu bytes EA)", static_cast<unsigned long>(ea));
        totalBytes += size;
    }
    printf("\n");
    if (ferror(stdout)) NoteOutputError();
    return 0;
}

// Paths lent to the reader ahead of their search, oldest first: the reader
// runs up to LOOKAHEAD files ahead, so a small file's open and read overlap
// the scan of the one before. Search thread only.
static const ULONG LOOKAHEAD = 8;
static char* lentPaths[LOOKAHEAD];
static ULONG lentHead, lentCount;
static int ff32Ended; // the end marker of the ff32 queue was taken ahead

static int StopSearching() {
    return stopAll.load(std::memory_order_relaxed) != 0 ||
           outputError.load(std::memory_order_relaxed) != 0 ||
           breakSeen.load(std::memory_order_relaxed) != 0;
}

// Lends the reader the paths that are already waiting, up to LOOKAHEAD. Not
// after the first match of the run could stop it (-1): the reader then never
// reads beyond the file of that match.
static void LendAhead() {
    if (Settings.firstMode == 2) return;
    while (lentCount < LOOKAHEAD && !ff32Ended && !StopSearching()) {
        REQUESTDATA rd = {0, 0};
        ULONG cb = 0;
        PVOID buf = nullptr;
        BYTE prio = 0;
        if (DosReadQueue(hqFf32, &rd, &cb, &buf, 0, DCWW_NOWAIT, &prio, 0) != NO_ERROR) return;
        if (!buf) {
            ff32Ended = 1;
            return;
        }
        char* path = static_cast<char*>(buf);
        DosWriteQueue(hqFile, 0, ULONG(strlen(path)), path, 0);
        lentPaths[(lentHead + lentCount++) % LOOKAHEAD] = path;
    }
}

// Searches one file whose path the reader has been given: every chunk that
// comes back goes through the scan. Returns 1 when the whole run is to stop
// (first match of the run, -1).
static USHORT SearchFile(char* path) {
    if (Settings.fileFindOnly) return ListFile(path);

    headerPath = path;
    headerPending = 1;
    if (Settings.headerRequest == REQ_PRINT) {
        SendFileHeader(REQ_PRINT, path);
        headerPending = 0;
    }
    LendAhead();
    FindSearchPattern(nullptr, nullptr, 0, 0);
    chunkBase = 0;
    int fileDone = 0;
    int firstOnly = Settings.firstMode != 0;
    for (;;) {
        ULONG length = 0;
        unsigned char* chunk = static_cast<unsigned char*>(ReadQueue(hqData, nullptr, &length));
        if (!chunk) return 0;
        if (!fileDone && FindSearchPattern(chunk, chunk + length, Settings.searchMode, firstOnly)) {
            if (Settings.firstMode != 0) fileDone = 1;
            if (Settings.firstMode == 2) return 1; // the chunk in hand stays with us
        }
        DosFreeMem(chunk);
        if (Settings.firstMode != 2) totalBytes.fetch_add(length, std::memory_order_relaxed);
        chunkBase += length;
    }
}

static void SearchThread(ULONG) {
    for (;;) {
        char* path;
        int lent = lentCount != 0;
        if (lent) {
            path = lentPaths[lentHead];
            lentHead = (lentHead + 1) % LOOKAHEAD;
            --lentCount;
        } else {
            if (ff32Ended) return;
            path = static_cast<char*>(ReadQueue(hqFf32, nullptr, nullptr));
            if (!path) return;
        }
        if (!StopSearching()) {
            filesCount.fetch_add(1, std::memory_order_relaxed);
            // A listing reads no content: the reader stays idle.
            if (!lent && !Settings.fileFindOnly)
                DosWriteQueue(hqFile, 0, ULONG(strlen(path)), path, 0);
            if (SearchFile(path)) {
                stopAll.store(1, std::memory_order_release);
                // Nobody reads the data queue any more: a reader waiting on
                // it goes on, and queues nothing further (it sees stopAll).
                DosSetQueueLimit(hqData, 0);
            }
        } else if (lent) {
            // The reader may still open it; the data queue is read no more,
            // so the reader must never wait on it.
            DosSetQueueLimit(hqData, 0);
            continue;
        }
        // After Ctrl+C the file may have ended on a stand-in end marker while
        // the reader still opens it: the path is left to the reader.
        if (breakSeen.load(std::memory_order_relaxed)) continue;
        free(path);
    }
}

// ---- Reader thread -------------------------------------------------------------

// Chunks filled by one read of the file: a quarter of the system calls of a
// read per chunk, and the same bytes in every chunk.
static const ULONG READ_BATCH = 4;

static void ReaderThread(ULONG) {
    for (;;) {
        char* path = static_cast<char*>(ReadQueue(hqFile, nullptr, nullptr));
        if (!path) return;
        STREAM* stream = breakSeen.load(std::memory_order_relaxed)
                             ? nullptr
                             : StreamOpen(path, Settings.openMode);
        PVOID chunks[READ_BATCH]; // chunks in hand, not queued
        ULONG have = 0;
        for (int more = stream != nullptr; more;) {
            while (have < READ_BATCH && DosAllocMem(&chunks[have], CHUNK_SIZE,
                                                    PAG_COMMIT | PAG_READ | PAG_WRITE) == NO_ERROR)
                ++have;
            if (have == 0) break; // out of memory: this file ends here
            size_t got[READ_BATCH];
            size_t filled = StreamReadChunks(stream, chunks, have, CHUNK_SIZE, got);
            more = filled != 0 && got[filled - 1] == CHUNK_SIZE;
            ULONG kept = 0;
            for (size_t i = 0; i < filled; ++i) {
                // After Ctrl+C, or once output fails, nobody wants the rest.
                if (breakSeen.load(std::memory_order_relaxed) ||
                    outputError.load(std::memory_order_relaxed)) {
                    more = 0;
                    chunks[kept++] = chunks[i];
                    continue;
                }
                // With files lent ahead the search thread counts what it
                // takes, so that files read ahead but never searched (Ctrl+C)
                // are not counted; -1 lends nothing ahead, and the rest of its
                // last file is counted here although nobody takes it.
                if (Settings.firstMode == 2)
                    totalBytes.fetch_add(got[i], std::memory_order_relaxed);
                // After the first match of the run nobody reads the data
                // queue: the rest of the file is read and counted, not queued.
                if (stopAll.load(std::memory_order_acquire) != 0 ||
                    DosWriteQueue(hqData, 0, ULONG(got[i]), chunks[i], 0) != NO_ERROR)
                    chunks[kept++] = chunks[i];
            }
            for (size_t i = filled; i < have; ++i) chunks[kept++] = chunks[i];
            have = kept;
        }
        WriteEnd(hqData);
        for (ULONG i = 0; i < have; ++i) DosFreeMem(chunks[i]);
        StreamClose(stream);
    }
}

// ---- Output thread -------------------------------------------------------------

static void OutputThread(ULONG) {
    DosSetPriority(PRTYS_THREAD, PRTYC_NOCHANGE, PRTYD_MINIMUM, 0);
    char* held = nullptr; // the latest header not printed yet
    ULONG heldLength = 0;
    for (;;) {
        ULONG request = 0, length = 0;
        char* text = static_cast<char*>(ReadQueue(hqVio, &request, &length));
        if (request == REQ_HOLD) {
            free(held);
            held = text;
            heldLength = length;
        } else if (request == REQ_PRINT) {
            if (held) {
                PrintText(held, heldLength);
                free(held);
                held = nullptr;
            }
            if (text) {
                PrintText(text, length);
                free(text);
            }
        } else if (request == REQ_END && !text) {
            free(held);
            return;
        } else {
            free(text); // no sender writes such a message
        }
    }
}

// ---- Run control ---------------------------------------------------------------

static ULONG QueryMsCount() {
    ULONG ms = 0;
    DosQuerySysInfo(QSV_MS_COUNT, QSV_MS_COUNT, &ms, sizeof ms);
    return ms;
}

// Ctrl+C, once per run, on the main thread at a safe point (never inside a
// signal handler): drop the waiting work and go on with the shutdown.
static void BreakHandler(int) {
    // The workers stop first: the message below may wait for standard
    // output, which an output thread with plenty to print would hold for
    // the rest of the search.
    breakSeen.store(1, std::memory_order_relaxed);
    printf("\n\ninterrupted by break signal\n\n");
    fflush(stdout);
    DosBeep(1500, 500);
    DosPurgeQueue(hqFf32);
    WriteEnd(hqFf32);
    DosPurgeQueue(hqVio);
    DosPurgeQueue(hqFile);
    DosPurgeQueue(hqData);
    // The purges may have taken end markers and a lent path that a thread
    // still waits for; replace them, so that every thread reaches its end.
    // An extra marker is never read: each thread ends at its first one, and
    // the search thread takes at most one more file.
    DosSetQueueLimit(hqVio, 0);
    DosSetQueueLimit(hqData, 0);
    WriteEnd(hqData);
    if (shutdownStep >= 3) WriteEnd(hqFile);
    if (shutdownStep >= 4) WriteEnd(hqVio);
    if (!walkFinished) longjmp(resumePoint, 1);
}

static int CreateQueues() {
    char name[64];
    APIRET rc = 1;
    int set = 0;
    do {
        ++set;
        snprintf(name, sizeof name, "\\queues\\tarvex\\data.%03d", set);
        rc = DosCreateQueue(&hqData, QUE_FIFO | QUE_NOCONVERT_ADDRESS, name);
    } while (rc != NO_ERROR && set < 990);
    if (rc == NO_ERROR) {
        snprintf(name, sizeof name, "\\queues\\tarvex\\file.%03d", set);
        rc = DosCreateQueue(&hqFile, QUE_FIFO | QUE_NOCONVERT_ADDRESS, name);
    }
    if (rc == NO_ERROR) {
        snprintf(name, sizeof name, "\\queues\\tarvex\\ff32.%03d", set);
        rc = DosCreateQueue(&hqFf32, QUE_FIFO | QUE_NOCONVERT_ADDRESS, name);
    }
    if (rc == NO_ERROR) {
        snprintf(name, sizeof name, "\\queues\\tarvex\\vio.%03d", set);
        rc = DosCreateQueue(&hqVio, QUE_FIFO | QUE_NOCONVERT_ADDRESS, name);
    }
    return rc == NO_ERROR;
}

// In-place case conversion of the ASCII letters only; bytes from 0x80 up
// stay as they are, whatever the locale.
static void UpperAscii(char* s) {
    for (; *s; ++s)
        if (*s >= 'a' && *s <= 'z') *s = static_cast<char>(*s - 'a' + 'A');
}
static void LowerAscii(char* s) {
    for (; *s; ++s)
        if (*s >= 'A' && *s <= 'Z') *s = static_cast<char>(*s - 'A' + 'a');
}

static int DefinePattern() {
    if (hexString) return FindDefineHexPattern(hexString);
    if (patternExpr) return FindPatternExpr(patternExpr);
    if (Settings.ignoreCase) {
        // Each definition adds to the tables, so both cases end up accepted;
        // the second result decides.
        UpperAscii(patternText);
        FindDefinePattern(patternText);
        LowerAscii(patternText);
        return FindDefinePattern(patternText);
    }
    return FindDefinePattern(patternText);
}

static int StartThreads() {
    return DosCreateThread(&tidReader, ReaderThread, 0, CREATE_READY, THREAD_STACK) == NO_ERROR &&
           DosCreateThread(&tidSearch, SearchThread, 0, CREATE_READY, THREAD_STACK) == NO_ERROR &&
           DosCreateThread(&tidOutput, OutputThread, 0, CREATE_READY, THREAD_STACK) == NO_ERROR;
}

int main(int argc, char** argv) {
    ULONG startTime = QueryMsCount();
    // Output goes out in large blocks unless a person watches it.
    static char stdoutBuffer[1 << 16];
    if (!isatty(STDOUT_FILENO)) setvbuf(stdout, stdoutBuffer, _IOFBF, sizeof stdoutBuffer);

    int exitCode = ParseCommandLine(argc, argv);
    if (exitCode >= 0) return exitCode;
    printf("\n");
    termShow = TermShowWanted();
    if (termShow) termHow = TermShowQuery();

    if (!CreateQueues()) {
        printf("Error Creating DosQueues...\n");
        return 0;
    }
    DosSetQueueLimit(hqData, DATA_LIMIT);
    DosSetQueueLimit(hqVio, VIO_LIMIT);
    DosSetQueueLimit(hqFf32, FF32_LIMIT);
    if (!StartThreads()) {
        // A missing worker would leave the shutdown waiting for ever.
        printf("Error Creating Threads...\n");
        fflush(stdout);
        _exit(1);
    }

    FindInit(ReportMatch);
    if (!DefinePattern()) {
        printf("Error in Init\n");
        // The workers wait on their empty queues and end with the process.
        fflush(stdout);
        _exit(1);
    }

    DosSetBreakHandler(BreakHandler);
    if (setjmp(resumePoint) == 0) {
        for (char* mask : fileMasks)
            vFindFile(mask, nullptr, nullptr, Settings.recurse, QueueFoundFile);
    }

    // Each thread gets its end marker once every thread that writes to its
    // queue has ended, so all output precedes the totals line.
    walkFinished = 1;
    shutdownStep = 2;
    WriteEnd(hqFf32);
    DosWaitThread(&tidSearch, DCWW_WAIT);
    shutdownStep = 3;
    WriteEnd(hqFile);
    DosWaitThread(&tidReader, DCWW_WAIT);
    shutdownStep = 4;
    WriteEnd(hqVio);
    DosWaitThread(&tidOutput, DCWW_WAIT);
    DosCloseQueue(hqFf32);
    DosCloseQueue(hqFile);
    DosCloseQueue(hqData);
    DosCloseQueue(hqVio);

    ULONG elapsed = QueryMsCount() - startTime;
    if (!outputError.load()) {
        printf("Total %" PRIu64 " files (%" PRIu64 " bytes) processed in %lu ms\n",
               filesCount.load(), totalBytes.load(), static_cast<unsigned long>(elapsed));
        if (fflush(stdout) != 0) NoteOutputError();
    }
    if (int err = outputError.load()) {
        // Standard output is unusable: say so where it can still be seen.
        fprintf(stderr, "tarvex: error writing standard output: %s\n", strerror(err));
        return 2;
    }
    return 0;
}

#endif
