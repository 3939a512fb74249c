// Whole runs over a file holding every byte value and a file whose name holds
// controls: once to a pipe, where the bytes are what they have always been,
// and on a pseudo-terminal, where nothing but our own SGR codes may drive
// the terminal, in a UTF-8 and a plain locale, with colour and without.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <locale.h>
#include <pty.h>
#include <regex>
#include <string>
#include <termios.h>
#include <vector>

#include "child_process.h"
#include "temp_tree.h"

namespace {

const std::string S = "\033[1;31m"; // matched bytes
const std::string P = "\033[35m"; // the header's path
const std::string PC = "\033[35;7m"; // a control in the path
const std::string R = "\033[m";

struct TermRun {
    std::string out;
    int status = -1;
    std::string skip; // why no terminal could be had
};

// Runs tarvex on a pseudo-terminal in raw mode (no CR added to line ends),
// in cwd, with the given locale, TERM and NO_COLOR (null: unset), and the
// private queue registry of this test program's children.
TermRun RunOnTerminal(const std::vector<std::string>& args, const std::string& cwd,
                      const char* locale, const char* term, const char* noColor) {
    auto value = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
    ChildOptions o;
    o.output = ChildOutput::Terminal;
    o.env = {{"LANG", std::nullopt},     {"LC_CTYPE", std::nullopt},
             {"LANGUAGE", std::nullopt}, {"LC_ALL", std::string(locale)},
             {"TERM", value(term)},      {"NO_COLOR", value(noColor)}};
    RunResult run = RunTarvexWith(args, cwd, o);
    TermRun r;
    if (!run.started) {
        r.skip = run.err;
        return r;
    }
    if (run.timedOut) ADD_FAILURE() << "the run on a terminal did not end";
    r.out = run.out;
    r.status = ExitCode(run.status);
    return r;
}

// Each line "needle <b> end" for every byte value b but LF and NUL, then a
// line whose NUL cuts it.
std::string EveryByteFile() {
    std::string s;
    for (int b = 1; b < 256; ++b)
        if (b != '\n') s += "needle " + std::string(1, char(b)) + " end\n";
    s += std::string("needle \0 after\n", 15);
    return s;
}

// A file name that would retitle the terminal and show a CSI.
const std::string hostileName = "ti\033]0;owned\007tle\x9b" "31m\xff";

// The text form to a pipe, from the reports' rules.
std::string PipeText(const std::string& data) {
    std::string out = "\n-------- allbytes\n";
    for (int b = 1; b < 256; ++b)
        if (b != '\n') out += "needle " + std::string(1, char(b)) + " end\n";
    out += "needle \n";
    out += "-------- " + hostileName + "\n" + "a needle\n";
    return out + Totals(2, data.size() + 9);
}

// The binary form to a pipe: every match end's offset and dump window.
std::string PipeBinary(const std::string& data) {
    std::string out = "\n-------- allbytes\n";
    char piece[64];
    for (size_t at = data.find("needle"); at != std::string::npos; at = data.find("needle", at + 1)) {
        size_t after = at + 6;
        size_t first = after > 10 ? after - 10 : 0, last = std::min(after + 10, data.size() - 1);
        snprintf(piece, sizeof piece, "  Offset %zu : ", after);
        out += piece;
        for (size_t i = first; i <= last; ++i) {
            snprintf(piece, sizeof piece, "%02X", (unsigned char)data[i]);
            out += piece;
        }
        out += " (";
        for (size_t i = first; i <= last; ++i) {
            unsigned char c = (unsigned char)data[i];
            out += c >= 0x20 && c <= 0x7F ? char(c) : '.';
        }
        out += ")\n";
    }
    return out + Totals(1, data.size());
}

// Whether every character of s is well-formed UTF-8 outside the C1 range.
bool CleanUtf8(const std::string& s, std::string* why) {
    std::mbstate_t st{};
    locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (!loc) return true; // nothing to check against
    locale_t old = uselocale(loc);
    bool ok = true;
    for (size_t i = 0; i < s.size() && ok;) {
        wchar_t wc = 0;
        size_t n = mbrtowc(&wc, s.data() + i, s.size() - i, &st);
        if (n == size_t(-1) || n == size_t(-2)) {
            *why = "ill-formed UTF-8 at byte " + std::to_string(i);
            ok = false;
        } else if (wc >= 0x80 && wc <= 0x9F) {
            *why = "a C1 control at byte " + std::to_string(i);
            ok = false;
        } else {
            i += n ? n : 1;
        }
    }
    uselocale(old);
    freelocale(loc);
    return ok;
}

// What a terminal was sent, our SGR codes taken out: nothing that drives it.
void ExpectSafe(const std::string& raw, bool utf8, bool colour, const std::string& what) {
    static const std::regex sgr("\033\\[[0-9;]*m");
    if (!colour) EXPECT_EQ(raw.find('\033'), std::string::npos) << what << ": colour codes";
    else EXPECT_NE(raw.find(S + "needle" + R), std::string::npos) << what << ": no colour";
    std::string shown = std::regex_replace(raw, sgr, "");
    for (size_t i = 0; i < shown.size(); ++i) {
        unsigned char c = (unsigned char)shown[i];
        bool bad = (c < 0x20 && c != '\n' && c != '\t') || c == 0x7F || (!utf8 && c >= 0x80 && c <= 0x9F);
        if (bad) {
            ADD_FAILURE() << what << ": byte 0x" << std::hex << int(c) << " at " << std::dec << i;
            return;
        }
    }
    std::string why;
    if (utf8) {
        EXPECT_TRUE(CleanUtf8(shown, &why)) << what << ": " << why;
    }
}

TEST(TermShowRun, PipeUnchangedTerminalSafe) {
    TempTree t;
    const std::string data = EveryByteFile();
    t.File("allbytes", data);
    t.File(hostileName, "a needle\n");
    const std::vector<std::string> textArgs = {"needle", "allbytes", hostileName};
    const std::vector<std::string> binaryArgs = {"-b", "needle", "allbytes"};

    // To a pipe: the bytes the reports have always had, colour or not.
    RunResult text = RunTarvex(textArgs, t.root, {{"TERM", "xterm"}, {"NO_COLOR", std::nullopt}});
    EXPECT_EQ(ExitCode(text.status), 0);
    EXPECT_EQ(MaskMs(text.out), PipeText(data));
    RunResult binary = RunTarvex(binaryArgs, t.root, {{"TERM", "xterm"}});
    EXPECT_EQ(ExitCode(binary.status), 0);
    EXPECT_EQ(MaskMs(binary.out), PipeBinary(data));

    struct {
        const char* locale;
        const char* term;
        const char* noColor;
        bool colour;
    } terminals[] = {
        {"C", "xterm", nullptr, true},
        {"C.UTF-8", "xterm-256color", nullptr, true},
        {"C.UTF-8", "xterm", "1", false},
        {"C", "dumb", nullptr, false},
        {"C.UTF-8", nullptr, nullptr, false},
    };
    const size_t pipeLines = size_t(std::count(text.out.begin(), text.out.end(), '\n'));
    for (auto& k : terminals) {
        bool utf8 = strcmp(k.locale, "C") != 0;
        std::string what = std::string(k.locale) + ", TERM=" + (k.term ? k.term : "(unset)") +
                           ", NO_COLOR=" + (k.noColor ? k.noColor : "(unset)");
        TermRun tt = RunOnTerminal(textArgs, t.root, k.locale, k.term, k.noColor);
        if (!tt.skip.empty()) GTEST_SKIP() << tt.skip;
        EXPECT_EQ(tt.status, 0) << what;
        ExpectSafe(tt.out, utf8, k.colour, what + ", text form");
        // The same reports, one line each: the cut of a line is the file's.
        EXPECT_EQ(size_t(std::count(tt.out.begin(), tt.out.end(), '\n')), pipeLines) << what;
        std::string header = "-------- " + (k.colour ? P : "") + "ti" + (k.colour ? R + PC : "") +
                             "^[" + (k.colour ? R + P : "") + "]0;owned";
        EXPECT_NE(tt.out.find(header), std::string::npos) << what << ": header path";
        if (!k.colour) {
            EXPECT_NE(tt.out.find("\nneedle ^[ end\n"), std::string::npos) << what;
            EXPECT_NE(tt.out.find("\nneedle ^? end\n"), std::string::npos) << what;
            EXPECT_NE(tt.out.find("\nneedle \\x9B end\n"), std::string::npos) << what;
            EXPECT_NE(tt.out.find(utf8 ? "\nneedle \\xE9 end\n" : "\nneedle \xe9 end\n"),
                      std::string::npos) << what;
        }

        TermRun tb = RunOnTerminal(binaryArgs, t.root, k.locale, k.term, k.noColor);
        EXPECT_EQ(tb.status, 0) << what;
        ExpectSafe(tb.out, utf8, k.colour, what + ", binary form");
        if (!k.colour) EXPECT_EQ(MaskMs(tb.out), [&] {
            // Without colour the dump differs from the pipe's only in DEL.
            std::string p = MaskMs(PipeBinary(data));
            std::string want;
            for (size_t i = 0; i < p.size(); ++i) want += p[i] == 0x7F ? '.' : p[i];
            return want;
        }()) << what;
        else EXPECT_NE(tb.out.find(S + "6E6565646C65" + R), std::string::npos) << what;
    }
}

} // namespace
