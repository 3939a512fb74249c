// txtfind_expr: the pattern expression parser, run by the main thread while it
// defines the pattern: positions divided by '|', each a set of bytes built by
// FindSet and FindReset (txtfind.cpp) item by item.

#include "txtfind.h"

#include <cstddef>
#include <cstdint>

// Parser states: what the bytes read so far leave pending.
enum {
    exprItem = 0,       // start of an item
    exprRemove = 1,     // after a caret
    exprEscape = 2,     // after a backslash
    exprPlain = 3,      // after a plain byte: a hyphen may follow
    exprRange = 4,      // after a plain byte and a hyphen
    exprRemoved = 5,    // after a caret item: a hyphen may follow
    exprRemoveRange = 6 // after a caret item and a hyphen
};

int FindPatternExpr(const char* expression) {
    const unsigned char* x = reinterpret_cast<const unsigned char*>(expression);
    uint32_t position = 0;
    unsigned char rangeStart = 0;
    int state = exprItem;
    size_t i = 0;
    while (x[i] != 0) {
        unsigned char c = x[i];
        switch (state) {
        case exprItem:
            if (c == '?') {
                FindSet(0, 255, position);
            } else if (c == '\\') {
                state = exprEscape;
            } else if (c == '^') {
                state = exprRemove;
            } else if (c == '|') {
                if (++position == 32) return 0;
            } else {
                FindSet(c, c, position);
                rangeStart = c;
                state = exprPlain;
            }
            ++i;
            break;
        case exprRemove:
            FindReset(c, c, position);
            rangeStart = c;
            state = exprRemoved;
            ++i;
            break;
        case exprEscape:
            FindSet(c, c, position);
            state = exprItem;
            ++i;
            break;
        case exprPlain:
        case exprRemoved:
            if (c == '-') {
                state = state == exprPlain ? exprRange : exprRemoveRange;
                ++i;
            } else {
                state = exprItem; // the same byte is read again as an item
            }
            break;
        case exprRange:
            FindSet(rangeStart, c, position);
            state = exprItem;
            ++i;
            break;
        case exprRemoveRange:
            FindReset(rangeStart, c, position);
            state = exprItem;
            ++i;
            break;
        }
    }
    // A trailing backslash, caret or hyphen is dropped.
    finalMask = bitTable[position];
    return 1;
}
