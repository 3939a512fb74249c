// console.cpp: VioWrtTTY. The program draws its banner with bytes of code
// page 437. They go to standard output through the same stdio stream as the
// printf output (so the two keep their order), as they are, except to a
// terminal whose locale uses UTF-8: that one is shown the same characters in
// UTF-8. Every byte from 0x80 up maps through the whole code page 437 table;
// bytes below 0x80 pass unchanged. The locale is looked at once, through a
// locale object of its own, so the program's own locale (the C locale, which
// case conversion and printf rely on) is never changed.
#include "os2.h"
#include "hostconsole.h"

#include <clocale>
#include <cstdio>
#include <cstring>
#include <langinfo.h>
#include <locale.h>
#include <unistd.h>

namespace {

// Code page 437, bytes 0x80 to 0xFF, as Unicode code points.
const uint16_t cp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, // 0x80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5, // 0x88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, // 0x90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, // 0x98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, // 0xA0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, // 0xA8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, // 0xB0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, // 0xB8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, // 0xC0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, // 0xC8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, // 0xD0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, // 0xD8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, // 0xE0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, // 0xE8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, // 0xF0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0, // 0xF8
};

} // namespace

bool HostLocaleIsUtf8(void) {
    locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    if (loc == static_cast<locale_t>(0)) return false; // an unknown locale name: stay raw
    bool utf8 = strcmp(nl_langinfo_l(CODESET, loc), "UTF-8") == 0;
    freelocale(loc);
    return utf8;
}

void HostWriteUtf8(const char* pch, size_t cb, FILE* to) {
    // At most three UTF-8 bytes per input byte; the piece is flushed to the
    // stream whenever the next character might not fit.
    char out[256];
    size_t n = 0;
    for (size_t i = 0; i < cb; ++i) {
        if (n + 3 > sizeof out) {
            fwrite(out, 1, n, to);
            n = 0;
        }
        unsigned char c = static_cast<unsigned char>(pch[i]);
        if (c < 0x80) {
            out[n++] = static_cast<char>(c);
            continue;
        }
        unsigned u = cp437High[c - 0x80];
        if (u < 0x800) {
            out[n++] = static_cast<char>(0xC0 | (u >> 6));
            out[n++] = static_cast<char>(0x80 | (u & 0x3F));
        } else {
            out[n++] = static_cast<char>(0xE0 | (u >> 12));
            out[n++] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            out[n++] = static_cast<char>(0x80 | (u & 0x3F));
        }
    }
    fwrite(out, 1, n, to);
}

APIRET VioWrtTTY(const char* pch, ULONG cb, HVIO) {
    if (cb == 0) return NO_ERROR;
    if (!pch) return ERROR_INVALID_PARAMETER;
    // Decided once, on the first call (a function-local static is initialised
    // exactly once, whichever thread gets there first).
    static const bool utf8Console = isatty(STDOUT_FILENO) && HostLocaleIsUtf8();
    if (utf8Console)
        HostWriteUtf8(pch, cb);
    else
        fwrite(pch, 1, cb, stdout);
    return NO_ERROR;
}
