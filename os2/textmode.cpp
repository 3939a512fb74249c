// textmode: the text mode's rule applied to raw bytes, for every reader of
// text (the streams here, the workers' reads of split files, the counts of
// a file's rest): joining, the byte held at a read's end, and counting.
// Plain functions over the caller's state; any thread.
#include "os2.h"

size_t TextJoin(unsigned char* out, const unsigned char** in, const unsigned char* end, size_t most) {
    const unsigned char* p = *in;
    unsigned char* const start = out;
    // Raw bytes up to stop deliver at most `most`: one each, and a pair's
    // CR none, which lets one more in.
    const unsigned char* stop = size_t(end - p) < most ? end : p + most;
    for (;;) {
        const unsigned char* cr = static_cast<const unsigned char*>(memchr(p, '\r', size_t(stop - p)));
        const unsigned char* to = cr ? cr : stop;
        if (out != p) memmove(out, p, size_t(to - p));
        out += to - p;
        p = to;
        if (cr == nullptr) break;
        if (p + 1 < end && p[1] == '\n') {
            ++p; // the CR of a pair goes; its LF is delivered next
            if (stop < end) ++stop;
        } else {
            *out++ = *p++; // a lone CR stays
        }
    }
    *in = p;
    return size_t(out - start);
}

size_t TextContent(const unsigned char* p, size_t n) {
    return n > 0 && p[n - 1] == TEXT_END ? n - 1 : n;
}

size_t TextPutBack(TEXTHOLD* h, unsigned char* p) {
    if (h->byte == TEXT_NONE) return 0;
    *p = (unsigned char)h->byte;
    h->byte = TEXT_NONE;
    return 1;
}

size_t TextHoldLast(TEXTHOLD* h, const unsigned char* p, size_t n, bool ended) {
    if (ended) return TextContent(p, n);
    if (n > 0 && (p[n - 1] == '\r' || p[n - 1] == TEXT_END)) {
        h->byte = p[n - 1];
        return n - 1;
    }
    return n;
}

void TextCountBytes(TEXTCOUNT* c, const unsigned char* p, size_t n) {
    if (n == 0) return;
    const unsigned char* const end = p + n;
    uint64_t pairs = c->last == '\r' && p[0] == '\n' ? 1 : 0; // the pair across
    for (const unsigned char* q = p;
         (q = static_cast<const unsigned char*>(memchr(q, '\r', size_t(end - q))));)
        if (++q < end && *q == '\n') ++pairs;
    c->pairs += pairs;
    c->raw += n;
    c->last = end[-1];
}

void TextCountHole(TEXTCOUNT* c, uint64_t n) {
    if (n == 0) return;
    c->raw += n;
    c->last = 0;
}

uint64_t TextDelivered(const TEXTCOUNT* c, int next) {
    uint64_t n = c->raw - c->pairs;
    if (c->last == '\r' && next == '\n') --n;
    if (c->last == TEXT_END && next == TEXT_NONE) --n;
    return n;
}
