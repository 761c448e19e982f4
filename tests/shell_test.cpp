// The words of a cases file's line and of a command printed for a person:
// split and quoted as a POSIX shell does, with bash itself as the reader
// that says so.
#include <gtest/gtest.h>

#include "trix/process.hpp"
#include "trix/shell.hpp"

#include <stdexcept>

using namespace std::chrono_literals;

namespace
{

using Words = std::vector<std::string>;

// The words bash makes of `line`, expanding nothing that the line holds (no
// expansion is ever asked of it here); nothing if bash refused the line.
std::optional<Words> bash_words(const std::string &line)
{
    trix::Process bash("bash",
                       {"-c", "set -f -- " + line + "\nfor w; do printf '%s\\0' \"$w\"; done"});
    auto exit = bash.wait(30s);
    if (!exit || !exit->is_status(0)) {
        return std::nullopt;
    }
    Words words;
    const std::string out = bash.out();
    for (size_t at = 0, end; (end = out.find('\0', at)) != std::string::npos; at = end + 1) {
        words.push_back(out.substr(at, end - at));
    }
    return words;
}

struct Split {
    const char *name;
    std::string line;
    Words words;
    bool as_bash; // false where a shell would expand or treat as an operator
    friend void PrintTo(const Split &s, std::ostream *os) { *os << s.line; }
};

class ShellSplit : public ::testing::TestWithParam<Split>
{
};

TEST_P(ShellSplit, SplitsAsAShellDoes)
{
    const auto &c = GetParam();
    EXPECT_EQ(trix::shell_split(c.line), c.words);
    if (c.as_bash) {
        EXPECT_EQ(bash_words(c.line), c.words) << "bash reads it otherwise";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ShellSplit,
    ::testing::Values(
        // What the format always was: blanks between words, a comment.
        Split{"Plain", "llvmpipe 250x250", {"llvmpipe", "250x250"}, true},
        Split{"Blanks", " \tllvmpipe \t 400x200  ", {"llvmpipe", "400x200"}, true},
        Split{"CommentLine", "# renderer size", {}, true},
        Split{"CommentAfter", "llvmpipe 250x250 # the default", {"llvmpipe", "250x250"}, true},
        Split{"CommentAfterTab", "llvmpipe\t# the default", {"llvmpipe"}, true},
        Split{"Empty", "", {}, true},
        Split{"CarriageReturn", "llvmpipe 250x250\r", {"llvmpipe", "250x250"}, false},
        Split{"Setting",
              "missed: llvmpipe 300x300 TRI_FAULT=ignore-second-param -- -sync",
              {"missed:", "llvmpipe", "300x300", "TRI_FAULT=ignore-second-param", "--", "-sync"},
              true},
        // A path with a blank, each way a shell allows.
        Split{"SingleQuoted",
              "LD_LIBRARY_PATH='/home/u/My builds/lib'",
              {"LD_LIBRARY_PATH=/home/u/My builds/lib"},
              true},
        Split{"DoubleQuoted",
              "LD_LIBRARY_PATH=\"/home/u/My builds/lib\"",
              {"LD_LIBRARY_PATH=/home/u/My builds/lib"},
              true},
        Split{"Escaped",
              "LD_LIBRARY_PATH=/home/u/My\\ builds/lib",
              {"LD_LIBRARY_PATH=/home/u/My builds/lib"},
              true},
        Split{"NotAscii", "V='/tmp/new user/tri-pâram ü'", {"V=/tmp/new user/tri-pâram ü"}, true},
        Split{"Joined", "a'b c'\"d e\"f\\ g", {"ab cd ef g"}, true},
        // '#' starts a comment only where a word starts.
        Split{"HashInAWord", "NOTE=a#b c", {"NOTE=a#b", "c"}, true},
        Split{"HashQuoted", "NOTE='# not a comment' x", {"NOTE=# not a comment", "x"}, true},
        Split{"HashEscaped", "\\#x y", {"#x", "y"}, true},
        // Inside "...", a backslash keeps only $ ` " \ for themselves.
        Split{"DoubleQuoteEscapes", "\"a\\\"b\\\\c\\$d\\`e\\nf\"", {"a\"b\\c$d`e\\nf"}, true},
        Split{"SingleQuoteKeepsBackslash", "'a\\b' 'it'\\''s'", {"a\\b", "it's"}, true},
        Split{"EmptyWords", "'' \"\" x=''", {"", "", "x="}, true},
        // Only the quoting: nothing expanded, no operators.
        Split{"NothingExpanded",
              "HOME=$HOME ~ * `id` $(id)",
              {"HOME=$HOME", "~", "*", "`id`", "$(id)"},
              false},
        Split{"NoOperators",
              "a;b c|d e&f <g >h (i)",
              {"a;b", "c|d", "e&f", "<g", ">h", "(i)"},
              false}),
    [](const auto &info) { return std::string(info.param.name); });

struct Refused {
    const char *name;
    std::string line;
    std::string message;
    friend void PrintTo(const Refused &r, std::ostream *os) { *os << r.line; }
};

class ShellSplitRefuses : public ::testing::TestWithParam<Refused>
{
};

// What a shell would read on past the line is refused, naming where; bash
// refuses the same lines (or, for the backslash, would join the next line).
TEST_P(ShellSplitRefuses, WhatDoesNotEndOnItsLine)
{
    const auto &c = GetParam();
    try {
        trix::shell_split(c.line);
        ADD_FAILURE() << "split, not refused";
    } catch (const std::invalid_argument &e) {
        EXPECT_EQ(e.what(), c.message);
    }
    if (c.line.back() != '\\') {
        EXPECT_EQ(bash_words(c.line), std::nullopt) << "bash reads it";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ShellSplitRefuses,
    ::testing::Values(Refused{"SingleQuote", "llvmpipe 250x250 V='/My builds",
                              "the quote ' at column 20 is not closed on its line"},
                      Refused{"DoubleQuote", "llvmpipe 250x250 V=\"/My builds\\\"",
                              "the quote \" at column 20 is not closed on its line"},
                      // Counted in characters, as an editor shows the column.
                      Refused{"AfterNotAscii", "V=pâram W='ü",
                              "the quote ' at column 11 is not closed on its line"},
                      Refused{
                          "Backslash", "llvmpipe 250x250 \\",
                          "the backslash at column 18 ends the line (a case is one line; \\\\ is a "
                          "backslash)"}),
    [](const auto &info) { return std::string(info.param.name); });

// Each word quoted by shell_quote is read back as itself, by bash and by
// shell_split; plain words stay as they are.
TEST(ShellQuote, ReadsBackAsTheWord)
{
    const Words words{"plain",
                      "GALLIUM_DRIVER=softpipe",
                      "/usr/lib/x86_64-linux-gnu:/opt/gl",
                      "/tmp/new user/tri-pâram ü/build/tests",
                      "it's",
                      "'",
                      "a \"b\" \\c $d `e` *",
                      "# not a comment",
                      "~",
                      "",
                      "tab\there",
                      "semi;colon|pipe&"};
    std::string line;
    for (const auto &w : words) {
        line += trix::shell_quote(w) + " ";
    }
    EXPECT_EQ(trix::shell_split(line), words) << line;
    EXPECT_EQ(bash_words(line), words) << line;
    EXPECT_EQ(trix::shell_quote("/usr/lib/libtri_replay_fix.so"), "/usr/lib/libtri_replay_fix.so");
    EXPECT_EQ(trix::shell_quote("My builds"), "'My builds'");
    EXPECT_EQ(trix::shell_quote("it's"), "'it'\\''s'");
}

} // namespace
