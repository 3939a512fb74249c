// stream: the reader's file streams. Reads go straight into the caller's
// buffer; text mode then joins CR LF pairs in place (one memchr per buffer
// without a CR) and holds back at most one trailing byte, a CR or a TEXT_END,
// until the next read shows what follows it (textmode.cpp). A FIFO or a
// character device that the user named is read as a stream of unknown size,
// waiting for its bytes without ever blocking for good.
#include "os2.h"
#include "hostfd.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

// Files larger than this are read sequentially from start to end: ask the
// kernel for a larger read-ahead.
const off_t SEQUENTIAL_HINT_SIZE = 256 * 1024;

struct STREAM {
    int fd;
    bool text;
    bool atEnd; // end of file or a read error: the content ends here
    int error;  // errno of the read that failed; 0: none
    TEXTHOLD held; // a raw byte read but not yet delivered
    off_t left; // bytes the file held at open and not yet read; -1: unknown
    off_t size; // the size at open
    // The first raw bytes, read at open into the caller's buffer: the first
    // read into that buffer takes them; any other use puts them back (the
    // descriptor goes back to the start).
    unsigned char* aheadAt;
    size_t ahead;
    HOSTTABLE* table; // the descriptor table that holds fd (null: the shared one)
    uint64_t key;     // of fd among other threads' copies
    bool piped;       // a FIFO or a character device: no size, no offsets
};

// A wait for a piped stream's bytes looks this often whether the run stopped.
static const int PIPED_SLICE_MS = 100;
static std::atomic<int (*)(void)> pipedStop{nullptr};

static bool ParseMode(PCSZ mode, bool* text) {
    if (mode == nullptr || mode[0] != 'r') return false;
    *text = true;
    for (const char* m = mode + 1; *m != 0; ++m) {
        if (*m == 'b')
            *text = false;
        else if (*m != 't')
            return false; // read only: no "+", no other mode
    }
    return true;
}

static STREAM* OpenStream(HOSTDIR* dir, PCSZ name, PCSZ mode, unsigned char* ahead, size_t n,
                          bool named);

STREAM* StreamOpenAt(HOSTDIR* dir, PCSZ name, PCSZ mode) {
    return OpenStream(dir, name, mode, nullptr, 0, false);
}

STREAM* StreamOpenAtReading(HOSTDIR* dir, PCSZ name, PCSZ mode, void* buf, size_t n) {
    return OpenStream(dir, name, mode, static_cast<unsigned char*>(buf), buf ? n : 0, false);
}

STREAM* StreamOpenNamedAt(HOSTDIR* dir, PCSZ name, PCSZ mode) {
    return OpenStream(dir, name, mode, nullptr, 0, true);
}

void StreamStopWhen(int (*stopped)(void)) {
    pipedStop.store(stopped, std::memory_order_relaxed);
}

// One read, EINTR retried; -1 for an error.
static ssize_t ReadRetried(int fd, unsigned char* p, size_t n) {
    for (;;) {
        ssize_t k = HostRead(fd, p, n > (size_t)SSIZE_MAX ? (size_t)SSIZE_MAX : n);
        if (k >= 0 || errno != EINTR) return k;
    }
}

// A read of a piped stream: it waits in poll for bytes or the writer's end
// (a FIFO opened before its writer reads as ended until one comes, so it is
// never read before poll says so), and gives up when the run stops, also
// while bytes keep coming. 0 at the end or the stop, -1 for an error.
static ssize_t ReadPiped(int fd, unsigned char* p, size_t n) {
    for (;;) {
        int (*stopped)(void) = pipedStop.load(std::memory_order_relaxed);
        if (stopped && stopped()) return 0;
        struct pollfd one = {fd, POLLIN, 0};
        int r = poll(&one, 1, PIPED_SLICE_MS);
        if (r < 0 && errno != EINTR) return -1;
        if (r <= 0) continue;
        ssize_t k = read(fd, p, n > (size_t)SSIZE_MAX ? (size_t)SSIZE_MAX : n);
        if (k >= 0 || (errno != EINTR && errno != EAGAIN)) return k;
    }
}

static STREAM* OpenStream(HOSTDIR* dir, PCSZ name, PCSZ mode, unsigned char* ahead, size_t n,
                          bool named) {
    bool text;
    if (dir == nullptr || name == nullptr || !ParseMode(mode, &text)) {
        errno = EINVAL;
        return nullptr;
    }
    const int dirFd = HostDirFd(dir);
    if (dirFd < 0) return nullptr; // errno says why (a shortage of descriptors)
    // O_NONBLOCK: opening a FIFO or a device must never block the reader.
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    // A file read ahead may go without a stat where a short read is its end;
    // a link may lead to another file system, so its file is stat'ed.
    bool mayEndShort = n > 0 && dir->shortReadEnds;
    int fd = HostOpenAt(dirFd, name, flags | (mayEndShort ? O_NOFOLLOW : 0));
    if (fd < 0 && mayEndShort && errno == ELOOP) {
        mayEndShort = false;
        fd = HostOpenAt(dirFd, name, flags);
    }
    if (fd < 0) return nullptr;
    ssize_t k = n > 0 ? ReadRetried(fd, ahead, n) : 0;
    if (k < 0) k = 0; // the read fails again where the stream is read
    // Short of n and of a page boundary: the file ends there, and the entry
    // that the listing gave as a regular file is one (a FIFO or a device
    // gives nothing, an error, or all n bytes, and is stat'ed).
    static const long page = sysconf(_SC_PAGESIZE);
    const bool ended = mayEndShort && k > 0 && (size_t)k < n && page > 0 && k % page != 0;
    struct stat st;
    bool piped = false;
    if (ended) {
        st.st_size = k;
    } else {
        bool statted = fstat(fd, &st) == 0;
        piped = named && statted && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode));
        if (!statted || !(S_ISREG(st.st_mode) || piped)) {
            int e = statted ? 0 : errno;
            close(fd);
            errno = e;
            return nullptr;
        }
        // O_NONBLOCK stays: reads of a regular file never return EAGAIN, and
        // a piped stream waits in poll (ReadPiped).
        if (piped) st.st_size = 0; // read until a read returns nothing
        if (st.st_size > SEQUENTIAL_HINT_SIZE) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    STREAM* s = (STREAM*)malloc(sizeof(STREAM));
    if (s == nullptr) {
        close(fd);
        errno = ENOMEM;
        return nullptr;
    }
    s->fd = fd;
    s->text = text;
    s->atEnd = false;
    s->error = 0;
    s->held = TEXTHOLD{};
    // A file that reports a size ends there: its last read needs no second
    // read to learn that (half the reads of a tree of small files). Files of
    // size 0 (some of /proc) are read until a read returns nothing.
    s->left = st.st_size > 0 ? st.st_size : -1;
    s->size = st.st_size;
    s->aheadAt = k > 0 ? ahead : nullptr;
    s->ahead = (size_t)k;
    s->table = HostTableOfCaller();
    s->key = HostTableKey();
    s->piped = piped;
    return s;
}

// The bytes read ahead go back: the next read is at the start again. False
// when the descriptor could not go back (the error ends the content).
static bool PutBackAhead(STREAM* s) {
    if (s->ahead == 0) return true;
    s->ahead = 0;
    s->aheadAt = nullptr;
    if (lseek(s->fd, 0, SEEK_SET) >= 0) return true;
    s->error = errno;
    s->atEnd = true;
    return false;
}

// One read; an error ends the content and is kept in s->error. The first
// read into the buffer read ahead into takes those bytes instead.
static size_t ReadSome(STREAM* s, unsigned char* p, size_t n) {
    ssize_t k;
    if (s->ahead > 0 && p == s->aheadAt && n >= s->ahead) {
        k = (ssize_t)s->ahead;
        s->ahead = 0;
        s->aheadAt = nullptr;
    } else {
        if (!PutBackAhead(s)) return 0;
        k = s->piped ? ReadPiped(s->fd, p, n) : ReadRetried(s->fd, p, n);
    }
    if (k > 0) {
        if (s->left > 0 && (s->left -= k) <= 0) s->atEnd = true;
        return (size_t)k;
    }
    if (k < 0) s->error = errno;
    s->atEnd = true;
    return 0;
}

// Up to n raw bytes (n >= 2) at p, the byte held back first: in text mode
// every one the rule can decide (a last CR or TEXT_END is held while more is
// to come; a final TEXT_END goes). Less than n only at the end, or when a
// byte was held back.
static size_t ReadUnjoined(STREAM* s, unsigned char* p, size_t n) {
    size_t got = TextPutBack(&s->held, p);
    while (got < n && !s->atEnd) got += ReadSome(s, p + got, n - got);
    return s->text ? TextHoldLast(&s->held, p, got, s->atEnd) : got;
}

static size_t ReadText(STREAM* s, unsigned char* buf, size_t want) {
    size_t got = 0;
    while (got < want) {
        // One byte of room: it is decided with one more byte read, which
        // is put back.
        unsigned char two[2];
        unsigned char* raw = want - got == 1 ? two : buf + got;
        size_t n = ReadUnjoined(s, raw, want - got == 1 ? 2 : want - got);
        if (n == 0) break; // the end
        const unsigned char* in = raw;
        size_t out = TextJoin(raw, &in, raw + n, want - got);
        if (raw == two) buf[got] = two[0];
        got += out;
        if (in < raw + n) s->held.byte = *in; // the one byte of two not delivered
    }
    return got;
}

size_t StreamRead(void* buf, size_t size, size_t n, STREAM* s) {
    if (s == nullptr || buf == nullptr || size == 0 || n == 0) return 0;
    size_t want;
    if (__builtin_mul_overflow(size, n, &want)) return 0;
    unsigned char* p = (unsigned char*)buf;
    size_t got = 0;
    if (s->text) {
        got = ReadText(s, p, want);
    } else {
        while (got < want && !s->atEnd) got += ReadSome(s, p + got, want - got);
    }
    // Like fread: whole items only.
    return got / size;
}

// The caller joins the pairs: it can test each part for a CR while that part
// is in the cache for its own work, rather than this one more pass over it.
size_t StreamReadUnjoined(STREAM* s, void* buf, size_t n, int* ended) {
    if (ended != nullptr) *ended = 1;
    if (s == nullptr || buf == nullptr || ended == nullptr || n < 2) return 0;
    size_t got = ReadUnjoined(s, (unsigned char*)buf, n);
    *ended = s->atEnd ? 1 : 0;
    return got;
}

int StreamError(STREAM* s) {
    return s == nullptr ? 0 : s->error;
}

int StreamClose(STREAM* s) {
    if (s == nullptr) return 0;
    // The last part of a split file may end on another thread than the one
    // that opened it: the descriptor is closed in its own table.
    if (s->table != HostTableOfCaller()) {
        HostTableClose(s->table, s->fd, s);
        return 0;
    }
    int rc = HostClose(s->fd);
    free(s);
    return rc == 0 ? 0 : -1;
}

void StreamSeekRaw(STREAM* s, uint64_t offset) {
    if (s == nullptr || s->held.byte != TEXT_NONE) return;
    s->ahead = 0; // the seek below moves the descriptor itself
    s->aheadAt = nullptr;
    if (offset > (uint64_t)s->size) offset = (uint64_t)s->size;
    if (lseek(s->fd, (off_t)offset, SEEK_SET) < 0) {
        s->error = errno;
        s->atEnd = true;
        return;
    }
    if (s->size > 0) {
        s->left = s->size - (off_t)offset;
        s->atEnd = s->left == 0;
    }
}

int HostStreamFd(STREAM* s) {
    return HostTableFd(s->table, s->fd, s->key);
}

bool StreamShareable(const STREAM* s) {
    return s && HostTableReachable(s->table);
}

uint64_t StreamSize(const STREAM* s) {
    return s ? (uint64_t)s->size : 0;
}

// ---- The rest of a file, counted ----------------------------------------------

// Counts the raw bytes of fd from pos up to end (end < 0: until a read
// returns nothing) into c, by offset, reading them into the caller's
// buffer (a thread's stack would keep every page of it); holes are
// skipped where the end is known. Returns the offset after the last byte
// counted; *error is a read's.
static off_t CountRaw(int fd, off_t pos, off_t end, TEXTCOUNT* c, int* error, unsigned char* buf,
                      size_t size) {
    off_t dataEnd = pos; // known to be data up to here
    while (end < 0 || pos < end) {
        off_t stop = end;
        if (end >= 0 && pos < dataEnd) {
            stop = dataEnd;
        } else if (end >= 0) {
            // Holes read as zeros, which are neither CR nor LF nor TEXT_END: skip
            // them. (lseek moves the shared offset, which raw reads never use.)
            off_t data = lseek(fd, pos, SEEK_DATA);
            if (data < 0) data = errno == ENXIO ? end : pos; // ENXIO: a hole up to the end
            if (data > end) data = end;
            if (data > pos) {
                TextCountHole(c, uint64_t(data - pos));
                pos = data;
                continue;
            }
            off_t hole = lseek(fd, pos, SEEK_HOLE);
            if (hole > pos && hole < end) stop = hole;
            dataEnd = stop; // no more seeks until there
        }
        size_t want = size;
        if (stop >= 0 && (off_t)want > stop - pos) want = (size_t)(stop - pos);
        ssize_t k = pread(fd, buf, want, pos);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) *error = errno;
        if (k <= 0) break;
        pos += k;
        TextCountBytes(c, buf, (size_t)k);
    }
    return pos;
}

uint64_t StreamCountRest(STREAM* s, void* scratch, size_t size, const void* pending, size_t n) {
    if (s == nullptr || scratch == nullptr || size == 0) return 0;
    // Pending bytes of the read that ended the content are the content's
    // last: that read has dropped a final TEXT_END already, and a TEXT_END
    // now last among them is data.
    const bool ended = s->atEnd;
    PutBackAhead(s);
    // The pending bytes, the held byte, then the raw bytes up to the end,
    // as one count.
    TEXTCOUNT c;
    TextCountBytes(&c, (const unsigned char*)pending, n);
    unsigned char held;
    if (TextPutBack(&s->held, &held)) TextCountBytes(&c, &held, 1);
    if (s->piped) {
        // No offsets: the rest is read, up to its end.
        unsigned char buf[65536];
        while (!s->atEnd) {
            size_t k = ReadSome(s, buf, sizeof buf);
            TextCountBytes(&c, buf, k);
        }
    }
    if (!s->text && s->left > 0 && !s->atEnd) {
        c.raw += (uint64_t)s->left; // every byte up to the size seen at open
        s->left = 0;
        s->atEnd = true;
        return c.raw;
    }
    if (!s->atEnd) {
        off_t pos = lseek(s->fd, 0, SEEK_CUR);
        if (pos >= 0) {
            off_t end = s->left > 0 ? pos + s->left : -1; // -1: read until a read returns nothing
            int error = 0;
            pos = CountRaw(s->fd, pos, end, &c, &error, (unsigned char*)scratch, size);
            if (error) s->error = error;
            lseek(s->fd, pos, SEEK_SET);
        }
    }
    s->atEnd = true;
    s->left = 0;
    if (!s->text) return c.raw;
    return ended ? c.raw - c.pairs : TextDelivered(&c, TEXT_NONE);
}

uint64_t StreamCountRange(STREAM* s, uint64_t from, uint64_t to, void* scratch, size_t size) {
    errno = 0;
    if (s == nullptr || scratch == nullptr || size == 0) return 0;
    if (to > (uint64_t)s->size) to = (uint64_t)s->size;
    if (from >= to) return 0;
    if (!s->text) return to - from;
    // Another thread than the one that opened it counts through its copy.
    const int fd = HostTableFd(s->table, s->fd, s->key);
    if (fd < 0) return 0; // errno says why
    TEXTCOUNT c;
    int error = 0;
    CountRaw(fd, (off_t)from, (off_t)to, &c, &error, (unsigned char*)scratch, size);
    errno = error;
    if (to == (uint64_t)s->size) return TextDelivered(&c, TEXT_NONE);
    unsigned char next = 0; // the byte at `to`, read only after a CR
    if (c.last == '\r' && pread(fd, &next, 1, (off_t)to) != 1) next = 0;
    return TextDelivered(&c, next);
}

uint64_t StreamDataFrom(STREAM* s, uint64_t offset) {
    if (s == nullptr || offset >= (uint64_t)s->size) return 0;
    const int fd = HostTableFd(s->table, s->fd, s->key);
    if (fd < 0) return 0;
    // (lseek moves the shared offset, which raw reads never use.)
    off_t hole = lseek(fd, (off_t)offset, SEEK_HOLE);
    if (hole < 0 || (uint64_t)hole > (uint64_t)s->size) return (uint64_t)s->size - offset;
    return (uint64_t)hole - offset;
}

size_t StreamReadRaw(STREAM* s, void* buf, size_t n, uint64_t offset) {
    if (s == nullptr || buf == nullptr || offset >= (uint64_t)s->size) return 0;
    if ((uint64_t)n > (uint64_t)s->size - offset) n = (size_t)((uint64_t)s->size - offset);
    // Another thread than the one that opened it may read through its copy.
    int fd = HostTableFd(s->table, s->fd, s->key);
    if (fd < 0) return 0;
    size_t got = 0;
    int err = 0;
    while (got < n) {
        ssize_t k = pread(fd, (unsigned char*)buf + got, n - got, (off_t)(offset + got));
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) err = errno;
        if (k <= 0) break;
        got += (size_t)k;
    }
    errno = err;
    return got;
}
