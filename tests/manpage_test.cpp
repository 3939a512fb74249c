// The manual page and the usage text with what --help adds must name the
// same options, the manual page and --help the same environment variables,
// and the shell completions the options of --help, so that none drifts from
// the others. Usage: the options of the synopsis line ("[-h|?] [-e|s|f]")
// and of every "  -x..." line. Manual page: every word
// that begins with "\-" in an item tag of the OPTIONS section, the long options
// (which the usage text leaves out) apart.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "child_process.h"

namespace {

// The option's name: the run of lower-case letters, digits, "-" and "?"
// after its "-" ("1f" of "-1f:", "x" of "-xString", "-" of "-- :").
std::string OptionName(const std::string& text, size_t from) {
    size_t end = from;
    while (end < text.size() &&
           ((text[end] >= 'a' && text[end] <= 'z') || (text[end] >= '0' && text[end] <= '9') ||
            text[end] == '-' || text[end] == '?'))
        ++end;
    return text.substr(from, end - from);
}

std::set<std::string> UsageOptions(const std::string& usage) {
    std::set<std::string> names;
    std::istringstream in(usage);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("TARVEX [", 0) == 0) {
            // Groups such as "[-e|s|f]": each alternative is an option.
            for (size_t p = line.find("[-"); p != std::string::npos; p = line.find("[-", p + 1)) {
                size_t close = line.find(']', p);
                std::istringstream group(line.substr(p + 2, close - p - 2));
                std::string alt;
                while (std::getline(group, alt, '|')) names.insert(OptionName(alt, 0));
            }
        } else if (line.rfind("  -", 0) == 0) {
            names.insert(OptionName(line, 3));
        }
    }
    return names;
}

// The long options ("--help") go to longOptions: the usage text does not show
// them.
std::set<std::string> ManOptions(const std::string& page, std::set<std::string>& longOptions) {
    std::set<std::string> names;
    std::istringstream in(page);
    std::string line;
    bool inOptions = false, tagNext = false;
    while (std::getline(in, line)) {
        if (line.rfind(".SH", 0) == 0) {
            inOptions = line == ".SH OPTIONS";
            continue;
        }
        if (!inOptions) continue;
        if (line == ".TP") {
            tagNext = true;
            continue;
        }
        if (!tagNext) continue;
        tagNext = false;
        // "\-\-" is the option "--"; "\&" is only a roff separator.
        std::string tag;
        for (size_t i = 0; i < line.size(); ++i) {
            if (line.compare(i, 2, "\\&") == 0) {
                ++i;
            } else if (line.compare(i, 2, "\\-") == 0) {
                tag += '-';
                ++i;
            } else {
                tag += line[i];
            }
        }
        std::istringstream words(tag);
        std::string word;
        while (words >> word)
            if (word.size() > 2 && word.compare(0, 2, "--") == 0 && isalpha((unsigned char)word[2]))
                longOptions.insert(word);
            else if (word.size() > 1 && word[0] == '-')
                names.insert(OptionName(word, 1));
    }
    return names;
}

TEST(ManPage, NamesTheOptionsOfTheUsageText) {
    RunResult run = RunTarvex({}, TARVEX_SOURCE_DIR);
    ASSERT_TRUE(run.Exited(255)) << "status " << run.status << " " << run.err;
    const std::string& usage = run.out;

    std::ifstream page(TARVEX_SOURCE_DIR "/man/tarvex.1");
    ASSERT_TRUE(page) << TARVEX_SOURCE_DIR "/man/tarvex.1";
    std::stringstream text;
    text << page.rdbuf();

    std::set<std::string> fromUsage = UsageOptions(usage);
    std::set<std::string> longOptions;
    std::set<std::string> fromMan = ManOptions(text.str(), longOptions);
    // The parsers themselves must have found something real.
    EXPECT_GE(fromUsage.size(), 15u) << usage;
    EXPECT_TRUE(fromUsage.count("1f") && fromUsage.count("-") && fromUsage.count("?"));
    // OPTIONS also has what --help adds to the usage text (-jN), the long
    // options apart.
    RunResult help = RunTarvex({"--help"}, TARVEX_SOURCE_DIR);
    ASSERT_TRUE(help.Exited(0)) << "status " << help.status << " " << help.err;
    std::set<std::string> fromHelp = UsageOptions(help.out);
    fromHelp.erase("-help");
    fromHelp.erase("-version");
    EXPECT_TRUE(fromHelp.count("j")) << help.out;
    fromUsage.insert(fromHelp.begin(), fromHelp.end());
    EXPECT_EQ(fromUsage, fromMan);
    EXPECT_EQ(longOptions, (std::set<std::string>{"--help", "--version"}));
}

// The names in capitals (NO_COLOR, LC_ALL) of a text.
std::set<std::string> VariableNames(const std::string& text) {
    std::set<std::string> names;
    std::string word;
    for (size_t i = 0; i <= text.size(); ++i) {
        char c = i < text.size() ? text[i] : ' ';
        if ((c >= 'A' && c <= 'Z') || c == '_') {
            word += c;
            continue;
        }
        if (word.size() > 1) names.insert(word);
        word.clear();
    }
    return names;
}

// The variables that --help names, after its line "Environment:", are those
// of the manual page's ENVIRONMENT section (its item tags).
TEST(ManPage, NamesTheEnvironmentOfHelp) {
    RunResult run = RunTarvex({"--help"}, TARVEX_SOURCE_DIR);
    ASSERT_TRUE(run.Exited(0)) << "status " << run.status << " " << run.err;
    std::set<std::string> fromHelp;
    std::istringstream help(run.out);
    std::string line;
    bool inEnvironment = false;
    while (std::getline(help, line)) {
        if (line == "Environment:") {
            inEnvironment = true;
        } else if (inEnvironment && line.rfind("  ", 0) == 0) {
            for (const std::string& n : VariableNames(line.substr(0, line.find(" : "))))
                fromHelp.insert(n);
        } else {
            inEnvironment = false;
        }
    }

    std::ifstream page(TARVEX_SOURCE_DIR "/man/tarvex.1");
    ASSERT_TRUE(page) << TARVEX_SOURCE_DIR "/man/tarvex.1";
    std::set<std::string> fromMan;
    bool inSection = false, tagNext = false;
    while (std::getline(page, line)) {
        if (line.rfind(".SH", 0) == 0) {
            inSection = line == ".SH ENVIRONMENT";
        } else if (inSection && line == ".TP") {
            tagNext = true;
        } else if (tagNext) {
            tagNext = false;
            for (const std::string& n : VariableNames(line.substr(line.find(' ') + 1)))
                fromMan.insert(n);
        }
    }
    EXPECT_TRUE(fromHelp.count("TARVEX") && fromHelp.count("NO_COLOR")) << run.out;
    EXPECT_EQ(fromHelp, fromMan) << run.out;
}

// The option names of a completion's word list or specs: "-1f" is "1f",
// "--help" is "-help", "--" is "-" (as UsageOptions names them).
std::set<std::string> CompletionOptions(const std::string& words) {
    std::set<std::string> names;
    std::istringstream in(words);
    std::string w;
    while (in >> w)
        if (w.size() > 1 && w[0] == '-') names.insert(w.substr(1));
    return names;
}

// bash completes, after a "-", and zsh offers, every option that --help names
// ("-?" apart, a glob character for the shells).
TEST(Completion, OffersTheOptionsOfHelp) {
    RunResult run = RunTarvex({"--help"}, TARVEX_SOURCE_DIR);
    ASSERT_TRUE(run.Exited(0)) << "status " << run.status << " " << run.err;
    std::set<std::string> fromHelp = UsageOptions(run.out);
    fromHelp.erase("?");
    EXPECT_TRUE(fromHelp.count("j") && fromHelp.count("-help")) << run.out;

    FILE* bash = popen("bash -c 'source \"" TARVEX_SOURCE_DIR "/completion/tarvex.bash\" && "
                       "COMP_WORDS=(tarvex -) COMP_CWORD=1 && _tarvex && "
                       "printf \"%s\\n\" \"${COMPREPLY[@]}\"'",
                       "r");
    ASSERT_TRUE(bash);
    std::string offered;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, bash)) > 0) offered.append(buf, n);
    ASSERT_EQ(pclose(bash), 0) << offered;
    EXPECT_EQ(CompletionOptions(offered), fromHelp) << offered;

    // zsh: the option of each spec, after its group of excluded options:
    // "'(-s -f)-e[exact...]'", "'-x-[hex pattern]...'" (the argument in the
    // same word), "'--[listing mode...]'".
    std::ifstream zsh(TARVEX_SOURCE_DIR "/completion/_tarvex");
    ASSERT_TRUE(zsh);
    std::string line, specs;
    while (std::getline(zsh, line)) {
        size_t p = line.find("'");
        if (p == std::string::npos) continue;
        if (line[p + 1] == '(') p = line.find(')', p);
        size_t open = line.find('[', p);
        if (open == std::string::npos || line[p + 1] != '-') continue;
        std::string option = line.substr(p + 1, open - p - 1);
        if (option.size() > 2 && option.back() == '-') option.pop_back();
        specs += option + " ";
    }
    EXPECT_EQ(CompletionOptions(specs), fromHelp) << specs;
}

} // namespace
