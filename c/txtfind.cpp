// txtfind: the pattern tables and the definitions that fill them. One
// pattern per process: maskTable holds, for every byte value, the positions
// that accept it (position i is bit 31 - i). The main thread defines the
// pattern before the first scan (the expression parser is txtfind_expr.cpp);
// FindPrepare (txtfind_plan.cpp) then builds the skip plans from the tables,
// and the scans (txtfind_scan.cpp) only read both, from many workers at once.

#include "txtfind.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

uint32_t maskTable[256];
uint32_t bitTable[32];
uint32_t startMask, finalMask;

void FindInit(void) {
    for (int i = 0; i < 32; ++i) bitTable[i] = uint32_t(1) << (31 - i);
    std::memset(maskTable, 0, sizeof maskTable);
    startMask = bitTable[0];
}

int FindSet(unsigned char first, unsigned char last, uint32_t position) {
    if (position >= 32) return 0;
    // A wider counter, so that a range ending at 255 ends.
    for (unsigned b = first; b <= last; ++b) maskTable[b] |= bitTable[position];
    return 1;
}

int FindReset(unsigned char first, unsigned char last, uint32_t position) {
    if (position >= 32) return 0;
    for (unsigned b = first; b <= last; ++b) maskTable[b] &= ~bitTable[position];
    return 1;
}

int FindDefinePattern(const char* text) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
    size_t length = std::strlen(text);
    if (length >= 32) return 0;
    // OR, never store: the upper- and lower-case definitions accumulate.
    for (size_t j = 0; j < length; ++j) maskTable[bytes[j]] |= bitTable[j];
    finalMask = length ? bitTable[length - 1] : 0;
    return 1;
}

// Anything that is not a hex digit counts as 0.
static int HexDigitValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

int FindDefineHexPattern(const char* digits) {
    const unsigned char* d = reinterpret_cast<const unsigned char*>(digits);
    size_t count = std::strlen(digits) / 2; // an odd last digit is dropped
    if (count >= 32) return 0;
    for (size_t i = 0; i < count; ++i) {
        unsigned char byte =
            (unsigned char)(HexDigitValue(d[2 * i]) * 16 + HexDigitValue(d[2 * i + 1]));
        maskTable[byte] |= bitTable[i];
    }
    finalMask = count ? bitTable[count - 1] : 0;
    return 1;
}
