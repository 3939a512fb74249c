// The text mode's rule in its plainest form, the reference of the tests of
// every reader of text: a final 0x1A dropped, then each CR LF pair as LF.
#pragma once

#include <string>

inline std::string TextReference(std::string raw) {
    if (!raw.empty() && raw.back() == '\x1a') raw.pop_back();
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i)
        if (!(raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n')) out += raw[i];
    return out;
}
