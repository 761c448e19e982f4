// The CI formats, each read back by a reader nobody here wrote: piglit's
// result lines by piglit-runner's regular expression and by JSON parsers
// (nlohmann and Python's), JUnit by Python's junitparser; and the
// expectations, flakes and retries as tables.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "trix/process.hpp"

// Xlib first, as in the tools: its `#define Status int` must not break ours.
#include <X11/Xlib.h>

#include "trix/ci.hpp"
#include "trix/renderers.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

using json = nlohmann::json;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace
{

using trix::Status;

// Both paths are compile-time macros set by the build, so the readers are found in the source tree
// and the artifacts written in one known folder, whatever the working directory.
const std::string kReaders = TRI_SOURCE_ROOT "/tests/readers";
const std::string kArtifacts = TRI_ARTIFACT_DIR;

// Runs a Python reader (Debian's python3, which has junitparser) and parses
// the JSON it prints.
json python(const std::string &script, const std::vector<std::string> &args)
{
    // The script's path goes first, so that the interpreter takes everything after it as the
    // script's own arguments.
    std::vector<std::string> a{kReaders + "/" + script};
    a.insert(a.end(), args.begin(), args.end());
    trix::Process p(TRI_PYTHON3, a);
    auto e = p.wait(30s);
    // A non-fatal check, because gtest's ASSERT macros only work in functions that return void.
    // The JSON is parsed even after a bad exit, so one run shows both the reader's error output
    // and what it printed.
    EXPECT_TRUE(e && e->is_status(0)) << script << ": " << p.err();
    try {
        // The parse throws on anything that is not JSON. The catch turns that into a test failure
        // showing the output, and the caller gets a null value, which write_and_read checks for
        // before it indexes.
        return json::parse(p.out());
    } catch (const std::exception &ex) {
        ADD_FAILURE() << script << " printed no JSON: " << ex.what() << "\n" << p.out();
        return json();
    }
}

// Writes `text` to an artifact file and returns its path.
std::string artifact(const std::string &name, const std::string &text)
{
    std::string path = kArtifacts + "/" + name;
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before its path is handed to a reader. Binary mode keeps the bytes as given, and
    // an older file of the same name is truncated.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// ---- The vocabulary and the exit statuses.

TEST(Status, NamesRoundTripAndBaselineSpellingsParse)
{
    for (auto s : {Status::Pass, Status::Fail, Status::Crash, Status::Timeout, Status::Skip,
                   Status::Error, Status::Flake}) {
        EXPECT_EQ(trix::parse_status(trix::status_name(s)), s) << trix::status_name(s);
    }
    // Baseline files capitalise their words ("Crash"), and an all-capitals spelling is accepted as
    // well; the parser must take these besides the names status_name prints.
    for (auto [word, s] : std::vector<std::pair<const char *, Status>>{{"Fail", Status::Fail},
                                                                       {"Crash", Status::Crash},
                                                                       {"Skip", Status::Skip},
                                                                       {"Pass", Status::Pass},
                                                                       {"Timeout", Status::Timeout},
                                                                       {"Flake", Status::Flake},
                                                                       {"FAIL", Status::Fail}}) {
        EXPECT_EQ(trix::parse_status(word), s) << word;
    }
    // Only a whole word counts: "Fails" is not read as "Fail", and the trailing space of "pass "
    // is not trimmed. Spaces round a status in a list must therefore be removed before the word
    // gets to parse_status.
    for (const char *bad : {"", "warn", "Fails", "pass "}) {
        EXPECT_FALSE(trix::parse_status(bad)) << '"' << bad << '"';
    }
}

// Maps cause ids to statuses. Fail has to be earned by a known id: an id the table lacks, the
// empty one included, gives Error, so a new cause that is meant to blame the renderer has to be
// added to the table.
TEST(Status, CausesGiveTheStatusADriverDeveloperExpects)
{
    EXPECT_EQ(trix::status_for_cause("crashed"), Status::Crash);
    EXPECT_EQ(trix::status_for_cause("hung"), Status::Timeout);
    EXPECT_EQ(trix::status_for_cause("missing-extension"), Status::Skip);
    EXPECT_EQ(trix::status_for_cause("renderer-unavailable"), Status::Skip);
    // What the judge could not see or reach, and what it does not know, is
    // never the renderer's fault.
    for (const char *e : {"obscured",
                          "not-shown",
                          "x-server-lost",
                          "no-glx",
                          "no-server",
                          "too-small",
                          "no-xres",
                          "no-composite",
                          "no-program",
                          "check-failed",
                          "png-failed",
                          "bad-arguments",
                          "frame-unseen",
                          "x-server-unresponsive",
                          "window-unattributable",
                          "no-damage",
                          "escape-not-taken",
                          "exit-status-unseen",
                          "display-refused",
                          "no-context",
                          "window-elsewhere",
                          "resource-limit",
                          "program-restarted",
                          "preload-failed",
                          "size-refused",
                          "wm-resized",
                          "a-cause-from-the-future",
                          ""}) {
        EXPECT_EQ(trix::status_for_cause(e), Status::Error) << e;
    }
    for (const char *f : {"wrong-pixels", "stray-pixels", "program-not-in-effect", "nothing-drawn",
                          "first-param-missed", "param-change-missed", "misplaced",
                          "crack-at-split", "wrong-background", "load-failed", "early-exit",
                          "unexpected-output", "changed-after-complete", "nothing-presented",
                          "wrong-exit-status", "wrong-window-size"}) {
        // These are the ids that accuse the renderer of wrong output or behaviour. Dropping one
        // from the table would turn its result into Error, whose default exit status is 2 and not
        // 1.
        EXPECT_EQ(trix::status_for_cause(f), Status::Fail) << f;
    }
}

TEST(Status, ARendererThatCannotBeLoadedIsNamedInTheImplementationsWords)
{
    // Three lines of error output, of which the first row expects the two libGL ones quoted after
    // the message and joined by " / ". The check looks for a substring, so it does not settle what
    // may follow them.
    const std::string failed = "libGL error: glx: failed to create drisw screen\n"
                               "libGL error: failed to load driver: swrast\n"
                               "freeglut (tri-param): Unable to create OpenGL 1.0 context\n";
    // `asked` is the GALLIUM_DRIVER value, empty when none was set, and `got` the renderer string
    // the program reported, empty when it reported none. `err` is its error output.
    struct Row {
        const char *asked, *got;
        std::string err;
        bool ended_early;
        const char *says; // empty: the renderer was there
    };
    // Two things make a renderer unavailable: libGL load errors with no renderer reported, or a
    // reported renderer that does not fit the one asked for. Case is ignored ("SOFTPIPE" fits
    // "softpipe") and "swrast" is satisfied by llvmpipe. A crash without libGL errors does not
    // count, nor do libGL errors when the renderer asked for was reported after all, as in the
    // last row.
    for (const auto &row : std::vector<Row>{
             {"nonexistent", "", failed, true,
              "could not load the renderer GALLIUM_DRIVER=nonexistent: libGL error: glx: failed "
              "to create drisw screen / libGL error: failed to load driver: swrast"},
             {"", "", failed, true, "could not load the renderer: "},
             // A fallback: the program ran, on another renderer.
             {"sofpipe", "llvmpipe (LLVM 15.0.6, 256 bits)", "", false,
              "GALLIUM_DRIVER=sofpipe is not available here: the program got llvmpipe"},
             {"llvmpipe", "llvmpipe (LLVM 15.0.6, 256 bits)", "", false, ""},
             {"SOFTPIPE", "softpipe", "", false, ""},
             {"swrast", "llvmpipe (LLVM 15.0.6, 256 bits)", "", false, ""},
             // The renderer loaded, whatever then went wrong.
             {"llvmpipe", "", "Segmentation fault\n", true, ""},
             {"llvmpipe", "llvmpipe", failed, false, ""},
         }) {
        auto said = trix::renderer_unavailable(row.asked, row.got, row.err, row.ended_early);
        SCOPED_TRACE(std::string(row.asked) + " / " + row.got);
        if (!*row.says) {
            // Reading *said is sound here because gtest evaluates the streamed message only when
            // the check fails, and it fails only when `said` holds a value.
            EXPECT_FALSE(said) << *said;
        } else {
            // Fatal, since the next check dereferences `said`.
            ASSERT_TRUE(said);
            EXPECT_NE(said->find(row.says), std::string::npos) << *said;
        }
    }
    EXPECT_EQ(trix::status_for_cause("renderer-unavailable"), Status::Skip);
    EXPECT_EQ(trix::status_for_cause("not-run"), Status::Skip);
}

// The names of an installed implementation, from a folder of drivers laid
// out as its loader finds them: each NAME_dri.so a driver, and the software
// rasterisers whose names the swrast driver holds (the linker may keep one
// as the tail of a longer string).
TEST(RendererNames, AreTheInstalledDriversAndTheRasterisersTheSoftwareDriverHolds)
{
    namespace fs = std::filesystem;
    // The tree is deleted first, as a driver file left by an earlier run would be found as an
    // installed driver and change the names.
    const fs::path root = kArtifacts + "/renderer-names";
    fs::remove_all(root);
    // Creates a folder under the root with the given files, name to content, and returns its full
    // path in the form the environment variables take. An empty map makes an empty folder.
    auto lay = [&](const std::string &dir, const std::map<std::string, std::string> &files) {
        fs::create_directories(root / dir);
        for (const auto &[name, bytes] : files) {
            std::ofstream(root / dir / name, std::ios::binary) << bytes;
        }
        return (root / dir).string();
    };
    // The literal is split after \x7f because E is a hexadecimal digit and would be read as part
    // of the escape. The `s` suffix keeps the embedded NULs; a plain C string would end at the
    // first. A name is held only when a NUL follows it: "mesa zink" gives zink as its tail, while
    // "llvmpipe (LLVM)" does not give llvmpipe and "virpipes" does not give virpipe.
    const std::string swrast = "\x7f"
                               "ELF...\0mesa zink\0softpipe\0llvmpipe (LLVM)\0virpipes\0"s;
    // iris is known by its file name alone, whatever the file holds, and README is ignored because
    // it does not end in _dri.so.
    const auto built =
        lay("built", {{"swrast_dri.so", swrast}, {"iris_dri.so", "x"}, {"README", ""}});
    // A swrast driver that holds none of the names (its code elsewhere):
    // none is refused on a guess.
    const auto stub = lay("stub", {{"swrast_dri.so", "\x7f"
                                                     "ELF"}});
    // libGLX_mesa in the program's LD_LIBRARY_PATH: its dri/ beside it.
    lay("own/dri", {{"newdrv_dri.so", ""}});
    // The library is an empty file: its presence in the folder is what leads the search to the dri
    // folder beside it, laid just above.
    const auto own = lay("own", {{"libGLX_mesa.so.0", ""}});
    // A folder that exists but holds no driver, to be told apart from the path "missing" below,
    // which does not exist. Both must give no answer.
    const auto none = lay("none", {});

    struct Row {
        std::map<std::string, std::string> env;
        std::vector<std::string> names; // empty: none can be known
    };
    // Either variable names the folders, and a colon separates several, so an empty folder in
    // front is passed over. The stub's swrast driver holds no known name, so the whole set of
    // rasteriser names is allowed. The names are compared as a list and so must come out in
    // alphabetical order.
    for (const auto &row : std::vector<Row>{
             {{{"LIBGL_DRIVERS_PATH", built}}, {"iris", "softpipe", "swrast", "zink"}},
             {{{"LIBGL_DRIVERS_DIR", built}}, {"iris", "softpipe", "swrast", "zink"}},
             {{{"LIBGL_DRIVERS_PATH", none + ":" + built}}, {"iris", "softpipe", "swrast", "zink"}},
             {{{"LIBGL_DRIVERS_PATH", stub}},
              {"d3d12", "llvmpipe", "softpipe", "swr", "swrast", "virpipe", "zink"}},
             {{{"LIBGL_DRIVERS_PATH", none}}, {}},
             {{{"LIBGL_DRIVERS_PATH", (root / "missing").string()}}, {}},
         }) {
        SCOPED_TRACE(row.env.begin()->first + "=" + row.env.begin()->second);
        const auto found = trix::installed_renderers(row.env);
        // With no driver found, nothing can be called unknown: even the misspelt "llvmpip" must be
        // let through, or a machine whose drivers lie elsewhere would have each request refused.
        if (row.names.empty()) {
            EXPECT_FALSE(found) << found->where;
            EXPECT_FALSE(trix::unknown_renderer("llvmpip", "", row.env));
            continue;
        }
        ASSERT_TRUE(found);
        EXPECT_EQ(found->names, row.names);
    }
    // The empty folder comes first, so the search has to go on to the second entry of
    // LD_LIBRARY_PATH.
    const auto mine = trix::installed_renderers({{"LD_LIBRARY_PATH", none + ":" + own}});
    ASSERT_TRUE(mine);
    EXPECT_TRUE(mine->has("newdrv")) << mine->where;
    // rfind with position 0 can match only at the start, so this is a prefix test: `where` must
    // begin with the dri folder and not merely with the library's own.
    EXPECT_EQ(mine->where.rfind(own + "/dri", 0), 0u) << mine->where;

    // What the judge concludes, with what the program's GL_RENDERER said.
    const std::map<std::string, std::string> env{{"LIBGL_DRIVERS_PATH", built}};
    struct Asked {
        const char *asked, *got;
        bool unknown;
    };
    // Rows with an empty `got` are judged on the installed names alone. A reported renderer helps
    // only if it is the one asked for: "llvmpip" stays unknown though llvmpipe ran, while
    // "llvmpipe" is accepted on its own report although the laid-out driver does not hold that
    // name.
    for (const auto &a : std::vector<Asked>{
             {"softpipe", "", false},
             {"zink", "", false},
             {"iris", "", false},
             {"", "", false},
             {"llvmpip", "", true},
             {"virpipe", "", true}, // only "virpipes" is held
             // A fallback to another driver hides no typo.
             {"llvmpip", "llvmpipe (LLVM 15.0.6, 256 bits)", true},
             // A driver that loaded and names itself is there, held or not.
             {"llvmpipe", "llvmpipe (LLVM 15.0.6, 256 bits)", false},
             {"LLVMPIPE", "llvmpipe (LLVM 15.0.6, 256 bits)", false},
         }) {
        SCOPED_TRACE(std::string(a.asked) + " / " + a.got);
        const auto why = trix::unknown_renderer(a.asked, a.got, env);
        // Fatal, and compares presence rather than text; value_or keeps the message printable when
        // there is no value.
        ASSERT_EQ(why.has_value(), a.unknown) << why.value_or("");
        if (why) {
            // The whole message is compared, so the order of the names, the "and" before the last
            // one and the folder in brackets are all fixed here.
            EXPECT_EQ(*why, "GALLIUM_DRIVER="s + a.asked +
                                ": no driver of the OpenGL implementation has this name; it has "
                                "iris, softpipe, swrast and zink (in " +
                                built + ")");
        }
    }
    // Unlike renderer-unavailable, which is Skip, a name that no driver has is Error: a mistyped
    // request exits 2 by default and not with the 77 of a skip.
    EXPECT_EQ(trix::status_for_cause("unknown-renderer"), Status::Error);
}

// One status with its exit status in each of the three modes. PrintTo is found by gtest through
// argument-dependent lookup, so that a failure names the status instead of dumping the struct's
// bytes.
struct ExitRow {
    Status status;
    int normal, piglit, bisect;
    friend void PrintTo(const ExitRow &r, std::ostream *os) { *os << trix::status_name(r.status); }
};

class ExitStatus : public ::testing::TestWithParam<ExitRow>
{
};

// Uses the overload that takes a bare status, with no lists involved. In Bisect mode Skip and
// Error both give 125, which `git bisect run` takes as a revision that cannot be tested, and Flake
// gives 1 although it is 0 in the other two modes.
TEST_P(ExitStatus, InEachMode)
{
    const auto &r = GetParam();
    EXPECT_EQ(trix::exit_status(r.status, trix::ExitMode::Default), r.normal);
    EXPECT_EQ(trix::exit_status(r.status, trix::ExitMode::Piglit), r.piglit);
    EXPECT_EQ(trix::exit_status(r.status, trix::ExitMode::Bisect), r.bisect);
}

// piglit's Python framework turns a non-zero exit into "fail" and
// piglit-runner anything but 0 and 1 into "crash": only fail exits 1 there.
INSTANTIATE_TEST_SUITE_P(
    Table, ExitStatus,
    ::testing::Values(ExitRow{Status::Pass, 0, 0, 0}, ExitRow{Status::Fail, 1, 1, 1},
                      ExitRow{Status::Crash, 1, 0, 1}, ExitRow{Status::Timeout, 1, 0, 1},
                      ExitRow{Status::Skip, 77, 0, 125}, ExitRow{Status::Error, 2, 1, 125},
                      ExitRow{Status::Flake, 0, 0, 1}),
    [](const auto &info) { return trix::status_name(info.param.status); });

// The overload for a Reported result follows `fails` in the default mode and only the status in
// the other two. So the expected Fail exits 0 by default but 1 when bisecting, and the unexpected
// Pass exits 1 by default but 0 for piglit. This plain TEST can share the fixture's name because
// the parameterised suite is registered as Table/ExitStatus.
TEST(ExitStatus, ListsDecideInTheDefaultModeOnly)
{
    trix::Reported expected_fail{Status::Fail, false, "expected"};
    trix::Reported unexpected_pass{Status::Pass, true, "unexpected pass"};
    EXPECT_EQ(trix::exit_status(expected_fail, trix::ExitMode::Default), 0);
    EXPECT_EQ(trix::exit_status(unexpected_pass, trix::ExitMode::Default), 1);
    EXPECT_EQ(trix::exit_status(expected_fail, trix::ExitMode::Bisect), 1);
    EXPECT_EQ(trix::exit_status(unexpected_pass, trix::ExitMode::Piglit), 0);
}

// ---- piglit.

struct FlagsRow {
    // `in` is the command line before the call and `left` what must remain of it, in the same
    // order, for the tool's own parser.
    std::vector<std::string> in, left;
    bool autorun, fbo, png;
    friend void PrintTo(const FlagsRow &r, std::ostream *os) { *os << r.in.size() << " args"; }
};

class PiglitFlags : public ::testing::TestWithParam<FlagsRow>
{
};

// take_piglit_flags edits the vector in place as well as returning the flags, so the row's
// arguments are copied first; the parameter itself is const.
TEST_P(PiglitFlags, AreTakenOutBeforeTheDoubleDashOnly)
{
    auto args = GetParam().in;
    auto f = trix::take_piglit_flags(args);
    EXPECT_EQ(args, GetParam().left);
    EXPECT_EQ(f.autorun, GetParam().autorun);
    EXPECT_EQ(f.fbo, GetParam().fbo);
    EXPECT_EQ(f.png, GetParam().png);
}

// Flags are found at any position before "--" and only in their exact spelling: "--auto", "-fbox"
// and "auto" all stay. In the fourth row -auto is taken, while "--" and the -fbo and -png after it
// remain, as those belong to whatever follows the separator.
INSTANTIATE_TEST_SUITE_P(
    Table, PiglitFlags,
    ::testing::Values(
        FlagsRow{{}, {}, false, false, false},
        FlagsRow{{"--size", "400x200", "-auto", "-fbo"}, {"--size", "400x200"}, true, true, false},
        FlagsRow{{"-png", "--json", "-auto"}, {"--json"}, true, false, true},
        FlagsRow{{"-auto", "--", "-fbo", "-png"}, {"--", "-fbo", "-png"}, true, false, false},
        FlagsRow{{"--auto", "-fbox", "auto"}, {"--auto", "-fbox", "auto"}, false, false, false}));

// Piglit-runner's own expressions (the result one verbatim; the subtest one
// for the C library's spelling).
const std::regex kResultRe(R"re(PIGLIT: \{"result": "(.*)" \})re");
// Braces are escaped because a regular expression would take them as a repeat count. The raw
// string needs its `re` delimiter since the pattern itself contains )" and would otherwise end
// there. The spaces round the colon are part of the match, so piglit_subtest must print them,
// which a plain JSON dump would not.
const std::regex kSubtestRe(R"re(PIGLIT: \{"subtest": \{"(.*)" : "(.*)"\}\})re");

// Each status has to give a line that the expression matches in full and that is JSON after its
// prefix. Both readings must yield the word piglit_status gives.
TEST(PiglitLines, ResultLineMatchesTheRunnersExpression)
{
    for (auto s : {Status::Pass, Status::Fail, Status::Crash, Status::Timeout, Status::Skip,
                   Status::Error, Status::Flake}) {
        auto line = trix::piglit_result(s);
        // Fatal, so that the pop below removes a newline and nothing else. regex_match needs the
        // whole string to fit, and the expression has no newline in it.
        ASSERT_EQ(line.back(), '\n');
        line.pop_back();
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, kResultRe)) << line;
        EXPECT_EQ(m[1], trix::piglit_status(s));
        // 8 is the length of "PIGLIT: ", the prefix before the JSON object.
        EXPECT_EQ(json::parse(line.substr(8))["result"], trix::piglit_status(s));
    }
    EXPECT_STREQ(trix::piglit_status(Status::Error), "fail") << "an error must not pass";
    EXPECT_STREQ(trix::piglit_status(Status::Flake), "warn");
}

TEST(PiglitLines, LinesReadAsPiglitsFrameworkReadsThem)
{
    // Names as hostile as a stage name could get, to show the escaping.
    const std::vector<std::string> names{"first frame", "resized to 400x200",
                                         "say \"hi\"\\ then\nnewline\t\xc3\xa9", "bad \xff utf-8"};
    // An ordinary line comes first, since the results share standard output with whatever else is
    // printed; readers have to pass over it.
    std::string out = "some other output\n" + trix::piglit_enumerate(names);
    // Paired with the names by index. Error stands last to show that it reaches the reader as
    // "fail".
    std::vector<Status> st{Status::Pass, Status::Crash, Status::Fail, Status::Error};
    for (size_t i = 0; i < names.size(); ++i) {
        out += trix::piglit_subtest(names[i], st[i]);
    }
    out += trix::piglit_result(Status::Crash);

    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
        lines.push_back(l);
    }
    // One ordinary line, one enumeration, four subtests and one result make 7. The third name
    // contains a newline, which would raise the count if it were written unescaped. Fatal, because
    // the loop below indexes by these positions.
    ASSERT_EQ(lines.size(), 1 + 1 + names.size() + 1) << "a name broke a line:\n" << out;
    EXPECT_EQ(lines[1].rfind("PIGLIT: {\"enumerate subtests\": [", 0), 0u) << lines[1];
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_TRUE(std::regex_match(lines[2 + i], kSubtestRe)) << lines[2 + i];
    }
    EXPECT_TRUE(std::regex_match(lines.back(), kResultRe)) << lines.back();

    // The byte \xff can never occur in UTF-8, so it must come back as U+FFFD, whose three bytes
    // are ef bf bd. JSON cannot carry it as it was.
    const std::string replaced = "bad \xef\xbf\xbd utf-8";
    // The same expectations serve both readers. They take an array of the decoded lines in output
    // order: the enumeration at 0, the subtests at 1 to 4 and the result at 5.
    auto want = [&](const json &enumerated) {
        EXPECT_EQ(enumerated[0]["enumerate subtests"],
                  json({names[0], names[1], names[2], replaced}));
        // nlohmann reads a braced list of pairs that start with a string as an object, so this is
        // {"first frame": "pass"}; the list of plain strings above becomes an array.
        EXPECT_EQ(enumerated[1]["subtest"], json({{"first frame", "pass"}}));
        EXPECT_EQ(enumerated[2]["subtest"], json({{"resized to 400x200", "crash"}}));
        // Looked up by the original name, so quotes, backslash, tab, newline and the two-byte
        // letter all have to survive escaping and decoding unchanged.
        EXPECT_EQ(enumerated[3]["subtest"][names[2]], "fail");
        EXPECT_EQ(enumerated[4]["subtest"][replaced], "fail");
        EXPECT_EQ(enumerated[5], json({{"result", "crash"}}));
    };
    json ours = json::array();
    for (const auto &l : lines) {
        // Keeps only lines that start with the prefix, then cuts its 8 characters off. This drops
        // the ordinary line, which is why the enumeration is at index 0.
        if (l.rfind("PIGLIT: ", 0) == 0) {
            ours.push_back(json::parse(l.substr(8)));
        }
    }
    want(ours);
    // The Python script gets the complete output, ordinary line included, and must arrive at the
    // same six values.
    want(python("read_piglit.py", {artifact("ci_test.piglit.txt", out)}));
}

// ---- JUnit.

TEST(XmlText, KeepsWhatXmlCanHoldAndReplacesTheRest)
{
    struct Row {
        std::string in, out;
    };
    // Control characters XML forbids move to the Unicode control pictures at U+2400 plus their
    // code: \x1b becomes U+241B, bytes e2 90 9b. Tab, LF and CR stay. Malformed UTF-8 gives one
    // U+FFFD for each byte, so the encoded surrogate gives three and the value past U+10FFFF four.
    // U+FFFE is well formed but not allowed in XML, so its three bytes give just one. The NUL row
    // passes its length, 5, because the literal would otherwise end at the NUL.
    for (const auto &r : std::vector<Row>{
             {"plain\ttab\nline\r", "plain\ttab\nline\r"},
             {std::string("nul\0x", 5), "nul\xe2\x90\x80x"},
             {"esc\x1b[0m bell\x07", "esc\xe2\x90\x9b[0m bell\xe2\x90\x87"},
             {"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
             {"lone \x80 \xff", "lone \xef\xbf\xbd \xef\xbf\xbd"},
             {"cut \xe2\x82", "cut \xef\xbf\xbd\xef\xbf\xbd"},
             {"overlong \xc0\xaf", "overlong \xef\xbf\xbd\xef\xbf\xbd"},
             {"surrogate \xed\xa0\x80", "surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
             {"nonchar \xef\xbf\xbe", "nonchar \xef\xbf\xbd"},
             {"past max \xf4\x90\x80\x80",
              "past max \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}}) {
        // Prints the expected text as a JSON string so that invisible characters show. The input
        // is not printed that way: dump throws on invalid UTF-8, which several rows contain.
        EXPECT_EQ(trix::xml_text(r.in), r.out) << json(r.out).dump();
    }
}

// What junitparser read back. `cases` is keyed by name, so two cases with the same name collapse
// into one entry; the size checks in the tests rely on that.
struct Written {
    json suite;
    std::map<std::string, json> cases; // by name
};

Written write_and_read(const std::string &file, const std::vector<trix::JunitCase> &cases)
{
    std::string path = kArtifacts + "/" + file;
    // Removes the file of an earlier run, so that a write that produced nothing cannot be hidden
    // by reading the old report.
    std::remove(path.c_str());
    trix::write_junit(path, "tri-param-check", cases);
    auto read = python("read_junit.py", {path});
    Written w;
    // Exactly one suite is expected. Anything else, including the null that python() returns on
    // failure, is reported here and gives an empty Written, which the callers' fatal size checks
    // then stop at.
    if (!read.is_array() || read.size() != 1) {
        ADD_FAILURE() << "junitparser read " << read.dump();
        return w;
    }
    w.suite = read[0];
    for (const auto &c : w.suite["cases"]) {
        w.cases[c["name"].get<std::string>()] = c;
    }
    return w;
}

// Each part breaks a different careless writer: control characters and a NUL, a bare CR, malformed
// UTF-8, the "]]>" that ends a CDATA section, markup characters and both kinds of quote. The check
// mark is valid and must survive. The `s` suffix is needed to keep what follows the NUL.
const std::string kHostile =
    "ctl \x01\x1b[31m red\x7f, nul \0, cr \r, bad \xc3\x28 \xff, ]]> <tag> & "
    "\"quotes\" 'apos', \xe2\x9c\x93 ok\n"s;

// What a reader sees of text content: XML's end-of-line handling makes CR LF.
std::string read_as(const std::string &s)
{
    auto t = trix::xml_text(s);
    // Swapping character for character is right only for a CR that stands alone, as in kHostile:
    // an XML parser makes one LF of a CR LF pair, where this would give two. Use it on text
    // without such pairs.
    std::replace(t.begin(), t.end(), '\r', '\n');
    return t;
}

trix::StageResult stage(const std::string &name, Status s, const std::string &cause_id,
                        const std::string &cause, std::optional<double> right_ms)
{
    trix::StageResult st;
    st.name = name;
    st.status = s;
    st.cause_id = cause_id;
    st.cause = cause;
    st.right_ms = right_ms;
    return st;
}

// A run whose first stage passed and whose second crashed, with the hostile text in the cause, the
// output and the renderer string, which all end up in the report.
trix::RunResult failed_run()
{
    trix::RunResult r;
    r.status = Status::Crash;
    r.cause_id = "crashed";
    r.cause = "the program crashed: killed by signal 11 " + kHostile;
    // The second stage copies r.cause, so the cause has to be set before this line.
    r.stages = {stage("first frame", Status::Pass, "", "", 41.5),
                stage("resized to 400x200", Status::Crash, "crashed", r.cause, {})};
    r.out = "GL_RENDERER = llvmpipe " + kHostile;
    // Only 100 bytes are kept of the 5,000,000 counted below, so the report has to state the full
    // size itself and cannot derive it from the text.
    r.err = std::string(100, 'e');
    r.err_truncated = true;
    r.err_bytes = 5000000;
    r.diag.renderer = "llvmpipe " + kHostile;
    r.png = "out/llvmpipe.png";
    r.wrong_png = "out/llvmpipe-wrong.png";
    r.wall_ms = 1234;
    return r;
}

TEST(JunitXml, ACrashedRunWithHostileStringsReadsBack)
{
    auto run = failed_run();
    trix::Reported reported{Status::Crash, true, ""};
    auto w = write_and_read("ci_test.crash.xml", trix::junit_cases("llvmpipe", "", run, reported));
    // Two stages and the run itself give three cases. Fatal, because the lookups below need all
    // three names.
    ASSERT_EQ(w.cases.size(), 3u) << w.suite.dump(2);
    EXPECT_EQ(w.suite["name"], "tri-param-check");
    EXPECT_EQ(w.suite["tests"], 3);
    // The crashed stage and the run as a whole each count as a failure; the passed stage does not.
    EXPECT_EQ(w.suite["failures"], 2);

    const auto &first = w.cases["llvmpipe: first frame"];
    EXPECT_EQ(first["results"], json::array()) << first.dump();
    EXPECT_EQ(first["classname"], "llvmpipe");
    // The stage's 41.5 ms is 0.0415 s, written with three decimals as 0.042.
    EXPECT_DOUBLE_EQ(first["time"].get<double>(), 0.042);

    const auto &resized = w.cases["llvmpipe: resized to 400x200"];
    ASSERT_EQ(resized["results"].size(), 1u) << resized.dump();
    EXPECT_EQ(resized["results"][0]["kind"], "failure");
    EXPECT_EQ(resized["results"][0]["type"], "crashed");
    // The message is an XML attribute and must come back with CR and LF intact. A parser turns raw
    // line breaks in an attribute into spaces, so the writer has to put them there as character
    // references. The element's text, checked next, gets the ordinary line-end handling, hence
    // read_as.
    EXPECT_EQ(resized["results"][0]["message"], trix::xml_text(run.cause));
    EXPECT_EQ(resized["results"][0]["text"], read_as(run.cause));
    EXPECT_NE(resized["system_out"].get<std::string>().find("[[ATTACHMENT|out/llvmpipe.png]]"),
              std::string::npos);

    const auto &whole = w.cases["llvmpipe"];
    // The run's time comes from wall_ms: 1234 ms is 1.234 s.
    EXPECT_DOUBLE_EQ(whole["time"].get<double>(), 1.234);
    ASSERT_EQ(whole["results"].size(), 1u);
    EXPECT_EQ(whole["results"][0]["kind"], "failure");
    auto out = whole["system_out"].get<std::string>();
    // Each entry is made a std::string because a braced list in a range-for needs one common
    // element type. The pieces are searched for separately, so their order is left open, except
    // that the two attachments must be adjacent, the main picture first.
    for (const std::string &want :
         {read_as("renderer: " + run.diag.renderer), "standard output:\n" + read_as(run.out),
          std::string("standard error (truncated: 5000000 bytes in all):\n"),
          std::string(
              "[[ATTACHMENT|out/llvmpipe.png]]\n[[ATTACHMENT|out/llvmpipe-wrong.png]]\n")}) {
        EXPECT_NE(out.find(want), std::string::npos) << json(want).dump() << "\nin\n"
                                                     << json(out).dump();
    }
}

TEST(JunitXml, EachStatusHasItsElementAndNamesStayUnique)
{
    // Builds a run of the given status, not just a passing one, with a single stage of the same
    // status and cause. Each run added below therefore gives two cases.
    auto pass = [](Status s, std::string cause_id = "", std::string cause = "") {
        trix::RunResult r;
        r.status = s;
        r.cause_id = cause_id;
        r.cause = cause;
        r.stages = {stage("first frame", s, cause_id, cause, {})};
        return r;
    };
    std::vector<trix::JunitCase> cases;
    // Calls junit_cases afresh for each run and appends the result. No call sees the names of the
    // others, so repeated names can only be resolved once write_junit has the full list.
    auto add = [&](const std::string &name, const std::string &label, const trix::RunResult &r,
                   trix::Reported rep) {
        auto c = trix::junit_cases(name, label, r, rep);
        cases.insert(cases.end(), c.begin(), c.end());
    };
    add("skipped", "", pass(Status::Skip, "missing-extension", "lacks the extension"),
        {Status::Skip, false, ""});
    add("erred", "", pass(Status::Error, "no-glx", "no GLX on :5"), {Status::Error, true, ""});
    add("expected", "", pass(Status::Fail, "wrong-pixels", "3 stray pixels"),
        {Status::Fail, false, "expected: listed as fail"});
    add("improved", "", pass(Status::Pass),
        {Status::Pass, true, "unexpected pass: listed as fail"});
    // Both attempts carry the same report, as the verdict belongs to the set of attempts and not
    // to one. The label is what keeps their names apart.
    trix::Reported flake{Status::Flake, false, "flake: fail, then pass"};
    add("flaky", "attempt 1", pass(Status::Fail, "nothing-drawn", "nothing drawn"), flake);
    add("flaky", "attempt 2", pass(Status::Pass), flake);
    // The same name twice, as a careless caller might give it.
    add("twice", "", pass(Status::Pass), {});
    add("twice", "", pass(Status::Pass), {});

    auto w = write_and_read("ci_test.statuses.xml", cases);
    // Eight runs with two cases each make 16. A repeated name would leave fewer entries in the
    // map.
    ASSERT_EQ(w.cases.size(), cases.size()) << "names not unique: " << w.suite.dump(2);
    // The stage and the run both carry the element, hence 2 from a single skipped run; the errors
    // come to 2 in the same way.
    EXPECT_EQ(w.suite["skipped"], 2);
    EXPECT_EQ(w.suite["errors"], 2);
    // Reads a case's outcome: JUnit has no element for success, so an empty result list means it
    // passed.
    auto kind = [&](const std::string &name) {
        const auto &r = w.cases[name]["results"];
        return r.empty() ? std::string("passed") : r[0]["kind"].get<std::string>();
    };
    EXPECT_EQ(kind("skipped"), "skipped");
    EXPECT_EQ(w.cases["skipped"]["results"][0]["message"], "lacks the extension");
    EXPECT_EQ(kind("erred: first frame"), "error");
    EXPECT_EQ(w.cases["erred"]["results"][0]["type"], "no-glx");
    // The lists decide for the stages too: a stage that failed in an expected failure reads as
    // passed, or the CI would still show red. The note in system_out keeps the reason visible.
    EXPECT_EQ(kind("expected: first frame"), "passed");
    EXPECT_EQ(kind("expected"), "passed");
    EXPECT_NE(w.cases["expected"]["system_out"].get<std::string>().find("expected: listed as fail"),
              std::string::npos);
    EXPECT_EQ(kind("improved"), "failure");
    // The run passed and has no cause id of its own, so the failure gets this type instead.
    EXPECT_EQ(w.cases["improved"]["results"][0]["type"], "unexpected-pass");
    // The first attempt did fail, but the report's `fails` is false, so neither its stage nor its
    // run is shown as a failure.
    EXPECT_EQ(kind("flaky: first frame (attempt 1)"), "passed");
    EXPECT_EQ(kind("flaky (attempt 1)"), "passed");
    EXPECT_NE(w.cases["flaky (attempt 1)"]["system_out"].get<std::string>().find("flake: fail"),
              std::string::npos);
    EXPECT_EQ(kind("flaky (attempt 2)"), "passed");
    EXPECT_EQ(w.cases.count("twice #2"), 1u);
    // The number comes at the very end of the full name, after the stage, and only from the second
    // use on.
    EXPECT_EQ(w.cases.count("twice: first frame #2"), 1u);
}

// The folder does not exist, so the file cannot be opened. The caller has to hear of it, as a CI
// job would otherwise end with no report and no reason.
TEST(JunitXml, AnUnwritablePathThrows)
{
    EXPECT_THROW(trix::write_junit("/nonexistent/dir/x.xml", "s", {}), std::runtime_error);
}

// ---- Expectations, flakes and retries.

trix::Expectations lists(const std::string &expectations, const std::string &flakes)
{
    // Feeds both lists from memory through the same calls that take any stream; the second
    // argument is the file name that error messages quote.
    trix::Expectations ex;
    std::istringstream e(expectations), f(flakes);
    ex.add_expectations(e, "fails.txt");
    ex.add_flakes(f, "flakes.txt");
    return ex;
}

// Shared by the Apply and Retry tables. It covers comment lines, blank lines, a CRLF ending and
// spaces round the name and the status. Being a global, it is parsed during static initialisation:
// a line the parser refused would throw outside any test and end the whole program.
const trix::Expectations kLists = lists("# known failures of this driver\n"
                                        "\n"
                                        "softpipe 400x200,Fail\r\n"
                                        "  llvmpipe 180x320 , Crash\n"
                                        "known skip,Skip\n"
                                        "listed flake,Flake\n",
                                        "# flaky on busy machines\n"
                                        "^zink \n"
                                        "timeout$\n");

// One test name with its attempts in the order they ran, and the verdict expected of them.
struct ApplyRow {
    // Also the test's name in gtest, so it must be unique in the table and made of letters, digits
    // and underscores only.
    const char *what;
    std::string name;
    std::vector<Status> attempts;
    Status status;
    bool fails;
    const char *note; // a part of it
    friend void PrintTo(const ApplyRow &r, std::ostream *os) { *os << r.what; }
};

class Apply : public ::testing::TestWithParam<ApplyRow>
{
};

TEST_P(Apply, ReportsAndFailsAsTheBaselinesDo)
{
    const auto &r = GetParam();
    auto got = trix::apply_expectations(r.name, r.attempts, kLists);
    EXPECT_EQ(got.status, r.status) << trix::status_name(got.status) << ": " << got.note;
    EXPECT_EQ(got.fails, r.fails) << got.note;
    // An empty expected note is found in any string, so rows with "" check only the status and
    // `fails`.
    EXPECT_NE(got.note.find(r.note), std::string::npos) << got.note;
}

// An Error among the attempts wins over all else, even a flake match and differing outcomes.
// Otherwise attempts that differ make a Flake, which does not fail, even for a listed name.
// Attempts that agree are held against the lists: the same status is expected, another one fails,
// a pass included. A flake entry excuses a bad outcome only, so "zink 250x250" that passes is
// reported as Pass.
INSTANTIATE_TEST_SUITE_P(
    Table, Apply,
    ::testing::Values(
        ApplyRow{"UnlistedPass", "llvmpipe 250x250", {Status::Pass}, Status::Pass, false, ""},
        ApplyRow{"UnlistedFail", "llvmpipe 250x250", {Status::Fail}, Status::Fail, true, ""},
        ApplyRow{"UnlistedSkip", "llvmpipe 250x250", {Status::Skip}, Status::Skip, false, ""},
        ApplyRow{"ExpectedFailFails",
                 "softpipe 400x200",
                 {Status::Fail},
                 Status::Fail,
                 false,
                 "expected: listed as fail"},
        ApplyRow{"ExpectedCrashCrashes",
                 "llvmpipe 180x320",
                 {Status::Crash},
                 Status::Crash,
                 false,
                 "expected"},
        ApplyRow{"ExpectedFailPasses",
                 "softpipe 400x200",
                 {Status::Pass},
                 Status::Pass,
                 true,
                 "unexpected pass: listed as fail"},
        ApplyRow{"ExpectedFailCrashes",
                 "softpipe 400x200",
                 {Status::Crash},
                 Status::Crash,
                 true,
                 "listed as fail, but got crash"},
        ApplyRow{
            "ExpectedSkipSkips", "known skip", {Status::Skip}, Status::Skip, false, "expected"},
        ApplyRow{
            "FlakeRegexFails", "zink 250x250", {Status::Fail}, Status::Flake, false, "known flake"},
        ApplyRow{"FlakeRegexMatchesAnywhere",
                 "softpipe timeout",
                 {Status::Timeout},
                 Status::Flake,
                 false,
                 "known flake"},
        ApplyRow{"FlakeRegexPasses", "zink 250x250", {Status::Pass}, Status::Pass, false, ""},
        ApplyRow{"FlakeLine", "listed flake", {Status::Crash}, Status::Flake, false, "flake"},
        ApplyRow{"RetryChanges",
                 "llvmpipe 250x250",
                 {Status::Fail, Status::Pass},
                 Status::Flake,
                 false,
                 "flake: fail, then pass"},
        ApplyRow{"RetryChangesFailure",
                 "llvmpipe 250x250",
                 {Status::Fail, Status::Crash},
                 Status::Flake,
                 false,
                 "fail, then crash"},
        ApplyRow{"RetryStaysFailed",
                 "llvmpipe 250x250",
                 {Status::Fail, Status::Fail},
                 Status::Fail,
                 true,
                 ""},
        ApplyRow{"ListedFailRetriedFromPass",
                 "softpipe 400x200",
                 {Status::Pass, Status::Fail},
                 Status::Flake,
                 false,
                 "pass, then fail"},
        ApplyRow{"ErrorIsNeverExcused",
                 "zink 250x250",
                 {Status::Fail, Status::Error},
                 Status::Error,
                 true,
                 ""}),
    [](const auto &info) { return info.param.what; });

// `line` counts from 1 and includes comments and blank lines, so that it matches what an editor
// shows.
struct Malformed {
    const char *what;
    std::string text;
    int line;
    const char *says;
    friend void PrintTo(const Malformed &m, std::ostream *os) { *os << m.what; }
};

class MalformedList : public ::testing::TestWithParam<Malformed>
{
};

TEST_P(MalformedList, NamesFileAndLine)
{
    const auto &m = GetParam();
    trix::Expectations ex;
    std::istringstream in(m.text);
    try {
        // The row's name picks the reader: names that begin with "Flake" go to the flake list, all
        // others to the expectations. A new row has to be named accordingly.
        if (std::string(m.what).rfind("Flake", 0) == 0) {
            ex.add_flakes(in, "my.txt");
        } else {
            ex.add_expectations(in, "my.txt");
        }
        // Reached only if the reader took the text without throwing.
        ADD_FAILURE() << "accepted " << json(m.text).dump();
    } catch (const std::runtime_error &e) {
        // The message must begin with file and line in the "my.txt:3: " form that editors and CI
        // logs can follow.
        std::string want = "my.txt:" + std::to_string(m.line) + ": ";
        EXPECT_EQ(std::string(e.what()).rfind(want, 0), 0u) << e.what();
        EXPECT_NE(std::string(e.what()).find(m.says), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, MalformedList,
    ::testing::Values(Malformed{"NoComma", "# c\na,Fail\njust a name\n", 3, "expected NAME,Status"},
                      Malformed{"UnknownStatus", "a,Warn\n", 1, "unknown status \"Warn\""},
                      Malformed{"NoName", "\n ,Fail\n", 2, "no name"},
                      Malformed{"Error", "a,Error\n", 1, "cannot be expected"},
                      Malformed{"Twice", "a,Fail\nb,Fail\na,Crash\n", 3,
                                "listed again (first at line 1)"},
                      Malformed{"FlakeBadRegex", "ok\n(unclosed\n", 2, "bad regular expression"}),
    [](const auto &info) { return info.param.what; });

// The load functions open the file themselves. If a missing one passed for an empty list, a
// mistyped path would silently drop the baseline and known failures would fail the run.
TEST(ExpectationLists, AMissingFileIsAnError)
{
    trix::Expectations ex;
    EXPECT_THROW(ex.load_expectations("/nonexistent/fails.txt"), std::runtime_error);
    EXPECT_THROW(ex.load_flakes("/nonexistent/flakes.txt"), std::runtime_error);
}

// `retries` counts the attempts after the first, so at most retries + 1 are made. `outcomes` is
// handed out one by one, and `ran` says how many of them should be used.
struct RetryRow {
    const char *what;
    std::string name;
    int retries;
    std::vector<Status> outcomes; // what each attempt would give
    size_t ran;                   // attempts made
    Status status;
    bool fails;
    friend void PrintTo(const RetryRow &r, std::ostream *os) { *os << r.what; }
};

class Retry : public ::testing::TestWithParam<RetryRow>
{
};

TEST_P(Retry, RunsAgainOnlyWhatWouldFailTheRun)
{
    const auto &r = GetParam();
    size_t n = 0;
    std::vector<Status> seen;
    // at() throws once the outcomes run out, so an attempt too many fails the test instead of
    // reading past the end. The counter is captured by reference and afterwards holds the number
    // of attempts made.
    auto got = trix::run_with_retry(
        r.name, r.retries, kLists, [&] { return r.outcomes.at(n++); }, &seen);
    EXPECT_EQ(n, r.ran);
    // `seen` must hold one status for each attempt, the first included, since the verdict and its
    // note are drawn from all of them.
    EXPECT_EQ(seen.size(), r.ran);
    EXPECT_EQ(got.status, r.status) << got.note;
    EXPECT_EQ(got.fails, r.fails) << got.note;
}

// What decides is whether the result so far would fail the run, not whether it is a Fail. The
// expected failure stops after one attempt with two retries left, while the unexpected pass is run
// again, and its Pass then Fail becomes a Flake. With 2 retries a steady failure is run 3 times.
// Error fails the run but is not repeated.
INSTANTIATE_TEST_SUITE_P(
    Table, Retry,
    ::testing::Values(
        RetryRow{"PassOnce", "a", 3, {Status::Pass}, 1, Status::Pass, false},
        RetryRow{"FailThenPass", "a", 1, {Status::Fail, Status::Pass}, 2, Status::Flake, false},
        RetryRow{"NoRetries", "a", 0, {Status::Fail}, 1, Status::Fail, true},
        RetryRow{"AlwaysFails",
                 "a",
                 2,
                 {Status::Fail, Status::Fail, Status::Fail},
                 3,
                 Status::Fail,
                 true},
        RetryRow{"ExpectedFailIsNotRetried",
                 "softpipe 400x200",
                 2,
                 {Status::Fail},
                 1,
                 Status::Fail,
                 false},
        RetryRow{"UnexpectedPassIsRetried",
                 "softpipe 400x200",
                 1,
                 {Status::Pass, Status::Fail},
                 2,
                 Status::Flake,
                 false},
        RetryRow{"ErrorIsNotRetried", "a", 2, {Status::Error}, 1, Status::Error, true},
        RetryRow{"SkipIsNotRetried", "a", 2, {Status::Skip}, 1, Status::Skip, false}),
    [](const auto &info) { return info.param.what; });

// Picks the result that stands for several runs. One that fails the run beats one that does not,
// and only between equals does severity count: Crash over Fail, Skip over Pass.
TEST(Worst, TheFailingRunWinsThenSeverity)
{
    trix::Reported pass{Status::Pass, false, ""}, skip{Status::Skip, false, ""},
        fail{Status::Fail, true, ""}, crash{Status::Crash, true, ""},
        expected_crash{Status::Crash, false, "expected"};
    // Checked in both argument orders, so that the choice cannot depend on which run came first.
    EXPECT_EQ(trix::worst(fail, skip).status, Status::Fail) << "a skip hid a failure";
    EXPECT_EQ(trix::worst(skip, fail).status, Status::Fail);
    EXPECT_EQ(trix::worst(fail, crash).status, Status::Crash);
    // Crash is the graver status, but this one is expected and does not fail, so the unexpected
    // Fail must win; otherwise the overall exit status would be 0.
    EXPECT_EQ(trix::worst(expected_crash, fail).status, Status::Fail);
    EXPECT_EQ(trix::worst(pass, skip).status, Status::Skip);
}

} // namespace
