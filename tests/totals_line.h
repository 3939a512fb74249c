// The totals line that ends every run, read back by the end-to-end tests.
#pragma once

#include <regex>
#include <string>

struct RunTotals {
    bool ok = false; // the output's last line is a totals line
    unsigned long long files = 0, bytes = 0;
};

inline RunTotals LastTotals(const std::string& out) {
    static const std::regex line(
        "Total ([0-9]+) files \\(([0-9]+) bytes\\) processed in [0-9]+ ms\n");
    RunTotals t;
    size_t from = out.size() >= 2 ? out.rfind('\n', out.size() - 2) : std::string::npos;
    std::string last = from == std::string::npos ? out : out.substr(from + 1);
    std::smatch m;
    if (std::regex_match(last, m, line)) {
        t.ok = true;
        t.files = std::stoull(m[1]);
        t.bytes = std::stoull(m[2]);
    }
    return t;
}
