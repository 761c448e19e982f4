// Before and after: the comparison of two result sets as a function of the
// sets, on results built here (no process, no server), and the sets as read
// from the files a matrix and the judge write, unreadable ones named.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "trix/compare.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using trix::Change;
using trix::Status;

// A case as a matrix reads it back: its verdict, cause, first right frame
// and peak memory.
trix::CaseResult made(const std::string &name, Status s, const std::string &cause_id = "",
                      std::optional<double> right_ms = 100.0, long kib = 80000)
{
    trix::CaseResult c;
    c.name = name;
    // The status is set twice, as the matrix reported the case and as its run ended, so the two
    // agree in these tests.
    c.reported.status = s;
    // Pass and skip do not count as failing; flake, error and the rest do.
    c.reported.fails = s != Status::Pass && s != Status::Skip;
    c.run.status = s;
    c.run.cause_id = cause_id;
    // The table looks for these words, so "now crashed" may be followed by ": because of crashed".
    c.run.cause = cause_id.empty() ? "" : "because of " + cause_id;
    // Renderer and server are the same for each case made here, so a difference in how two sets
    // were made comes from what a test changes itself.
    c.run.diag.renderer = "llvmpipe (LLVM 15.0.6, 256 bits)";
    c.run.private_server = true;
    c.run.server_kind = "xvfb";
    c.run.stages.resize(1);
    // A case that did not pass has no first right frame, whatever the caller gave. That is why the
    // pass that becomes a failure or a flake reports its status and no change of time.
    c.run.stages[0].right_ms = s == Status::Pass ? right_ms : std::nullopt;
    // In KiB, with the same default on both sides, so memory stays out of a comparison unless a
    // test sets it.
    c.run.peak_rss_kib = kib;
    return c;
}

// The facts stay empty, so such a set records neither judge nor host until a test adds them.
trix::ResultSet set_of(const std::string &source, std::vector<trix::CaseResult> cases)
{
    trix::ResultSet s;
    s.source = source;
    s.kind = "matrix";
    s.cases = std::move(cases);
    return s;
}

// One case before and after, with the change it must be called, the ids of what differs in their
// order, and words from the first description.
struct Pair {
    const char *what;
    trix::CaseResult before, after;
    Change change;
    std::vector<std::string> ids;
    const char *words; // a part of the first of what changed; "" for none
    // Lets googletest name the row in a failure message.
    friend void PrintTo(const Pair &p, std::ostream *os) { *os << p.what; }
};

class OneCase : public ::testing::TestWithParam<Pair>
{
};

TEST_P(OneCase, ChangesAsADriverDeveloperReadsThem)
{
    const auto &p = GetParam();
    // Both sides use the same case name, by which compare() pairs them, so two results become one
    // compared case.
    const auto c = trix::compare(set_of("b", {p.before}), set_of("a", {p.after}));
    ASSERT_EQ(c.cases.size(), 1u);
    const auto &ch = c.cases[0];
    // Compared by name so that a failure prints readable words; the std::string makes it a
    // comparison of text, not of two pointers.
    EXPECT_EQ(trix::change_name(ch.change), std::string(trix::change_name(p.change)));
    EXPECT_EQ(ch.ids, p.ids);
    // An empty string means that nothing may be said to have changed. Otherwise the words may
    // stand anywhere in the first description.
    if (*p.words) {
        ASSERT_FALSE(ch.what.empty());
        EXPECT_NE(ch.what[0].find(p.words), std::string::npos) << ch.what[0];
    } else {
        // The message is evaluated when the check fails, and then there is a first element to
        // print.
        EXPECT_TRUE(ch.what.empty()) << ch.what[0];
    }
    // With a single case, the set has regressed exactly when that case has.
    EXPECT_EQ(c.regressed(), p.change == Change::Regression);
}

// A change of status is one id, even where the cause differs too; "cause" is reported when the
// status stays the same.
const std::vector<std::string> kStatus{"status"};

// A regression needs a verdict on both sides and a worse one now, as in fail to crash; crash to
// fail is a mere change. Skip and error are no verdict, so moves to or from them are changes too.
// Times and memory go by their ratio: 100 to 250 ms is 2.5 and counts, 100 to 199 is 1.99 and does
// not, and 300 to 100 is 0.3, beyond the factor the other way. A memory of 0 means unknown and is
// not compared.
INSTANTIATE_TEST_SUITE_P(
    Table, OneCase,
    ::testing::Values(
        Pair{"PassToFail", made("c", Status::Pass), made("c", Status::Fail, "param-change-missed"),
             Change::Regression, kStatus, "now param-change-missed: because of"},
        Pair{"PassToCrash", made("c", Status::Pass), made("c", Status::Crash, "crashed"),
             Change::Regression, kStatus, "now crashed"},
        Pair{"PassToTimeout", made("c", Status::Pass), made("c", Status::Timeout, "hung"),
             Change::Regression, kStatus, "now hung"},
        Pair{"FlakeToFail", made("c", Status::Flake), made("c", Status::Fail, "nothing-drawn"),
             Change::Regression, kStatus, "now nothing-drawn"},
        // A failure that became a worse one, as piglit's summary counts it.
        Pair{"FailToCrash", made("c", Status::Fail, "nothing-drawn"),
             made("c", Status::Crash, "crashed"), Change::Regression, kStatus, "now crashed"},
        Pair{"CrashToFailEases", made("c", Status::Crash, "crashed"),
             made("c", Status::Fail, "nothing-drawn"), Change::Changed, kStatus,
             "now nothing-drawn"},
        Pair{"FailToPass", made("c", Status::Fail, "param-change-missed"), made("c", Status::Pass),
             Change::Fix, kStatus, "was param-change-missed"},
        Pair{"TimeoutToPass", made("c", Status::Timeout, "hung"), made("c", Status::Pass),
             Change::Fix, kStatus, "was hung"},
        Pair{"PassToSkip", made("c", Status::Pass), made("c", Status::Skip, "renderer-unavailable"),
             Change::Changed, kStatus, "now renderer-unavailable"},
        Pair{"SkipToPass", made("c", Status::Skip, "renderer-unavailable"), made("c", Status::Pass),
             Change::Changed, kStatus, "was renderer-unavailable: because of"},
        // Not judged on one side: no verdict about the renderer either way.
        Pair{"SkipToFailIsNoRegression", made("c", Status::Skip, "missing-extension"),
             made("c", Status::Fail, "nothing-drawn"), Change::Changed, kStatus,
             "(not judged before)"},
        Pair{"ErrorToFailIsNoRegression", made("c", Status::Error, "no-server"),
             made("c", Status::Fail, "nothing-drawn"), Change::Changed, kStatus,
             "(not judged before)"},
        Pair{"PassToErrorMayHideOne", made("c", Status::Pass),
             made("c", Status::Error, "x-server-lost"), Change::Changed, kStatus,
             "(not judged now: it may hide a regression)"},
        Pair{"PassToFlake", made("c", Status::Pass), made("c", Status::Flake), Change::Changed,
             kStatus, "pass \xe2\x86\x92 flake"},
        Pair{"CauseChanged",
             made("c", Status::Fail, "param-change-missed"),
             made("c", Status::Fail, "program-not-in-effect"),
             Change::Changed,
             {"cause"},
             "cause param-change-missed \xe2\x86\x92 program-not-in-effect: because of"},
        Pair{"SameFailure",
             made("c", Status::Fail, "nothing-drawn"),
             made("c", Status::Fail, "nothing-drawn"),
             Change::Unchanged,
             {},
             ""},
        Pair{"SamePass",
             made("c", Status::Pass),
             made("c", Status::Pass),
             Change::Unchanged,
             {},
             ""},
        // The times and memory beyond their factor (2 by default), either way.
        Pair{"SlowerBeyondTheFactor",
             made("c", Status::Pass, "", 100.0),
             made("c", Status::Pass, "", 250.0),
             Change::Changed,
             {"first-right-frame"},
             "first right frame 100.0 ms \xe2\x86\x92 250.0 ms (2.5 \xc3\x97)"},
        Pair{"FasterBeyondTheFactor",
             made("c", Status::Pass, "", 300.0),
             made("c", Status::Pass, "", 100.0),
             Change::Changed,
             {"first-right-frame"},
             "(0.3 \xc3\x97)"},
        Pair{"SlowerWithinTheFactor",
             made("c", Status::Pass, "", 100.0),
             made("c", Status::Pass, "", 199.0),
             Change::Unchanged,
             {},
             ""},
        Pair{"MemoryBeyondTheFactor",
             made("c", Status::Pass, "", 100.0, 80 * 1024),
             made("c", Status::Pass, "", 100.0, 200 * 1024),
             Change::Changed,
             {"peak-memory"},
             "peak memory 80.0 MiB \xe2\x86\x92 200.0 MiB (2.5 \xc3\x97)"},
        Pair{"MemoryUnknownOnOneSide",
             made("c", Status::Pass, "", 100.0, 80 * 1024),
             made("c", Status::Pass, "", 100.0, 0),
             Change::Unchanged,
             {},
             ""},
        // A regression that also got slower says both, the status first.
        Pair{"RegressionAndMemory",
             made("c", Status::Pass, "", 100.0, 80 * 1024),
             made("c", Status::Fail, "wrong-pixels", 100.0, 400 * 1024),
             Change::Regression,
             {"status", "peak-memory"},
             "now wrong-pixels"}),
    [](const auto &info) { return std::string(info.param.what); });

// The same differences are judged by the caller's limits, and factors_text() must say which limits
// were used.
TEST(Compare, FactorsAreTheCallers)
{
    trix::CompareOptions strict;
    // 100 to 130 ms is a ratio of 1.3, above 1.2 but well within the default 2.
    strict.time_factor = 1.2;
    // 1000 to 1150 KiB is 1.15, above 1.1, so this case changes in both respects.
    strict.memory_factor = 1.1;
    const auto c = trix::compare(set_of("b", {made("c", Status::Pass, "", 100.0, 1000)}),
                                 set_of("a", {made("c", Status::Pass, "", 130.0, 1150)}), strict);
    // The time comes before the memory, whichever grew more.
    EXPECT_EQ(c.cases.at(0).ids, (std::vector<std::string>{"first-right-frame", "peak-memory"}));
    EXPECT_EQ(trix::factors_text(strict),
              "a first right frame counts as changed beyond 1.2 \xc3\x97, a peak memory beyond "
              "1.1 \xc3\x97");
    // Equal factors are said once for both, and a whole number has no decimals.
    EXPECT_EQ(trix::factors_text({}),
              "a first right frame or peak memory counts as changed beyond 2 \xc3\x97");
}

// Checks the order in which cases are shown, the counts, and which sides a new or gone case has.
// The order matters to a reader, who should meet the regressions first.
TEST(Compare, RegressionsFirstThenFixesChangesNewGoneAndTheRestEachInItsSetsOrder)
{
    // "broke-2" stands before "broke-1" here and after it in the other set, so the result shows
    // whose order is followed.
    const auto before = set_of("b", {made("gone-1", Status::Pass), made("same", Status::Pass),
                                     made("fixed", Status::Fail, "nothing-drawn"),
                                     made("broke-2", Status::Pass), made("gone-2", Status::Fail),
                                     made("broke-1", Status::Pass), made("skipped", Status::Pass)});
    const auto after =
        set_of("a", {made("new-1", Status::Pass), made("broke-1", Status::Crash, "crashed"),
                     made("same", Status::Pass), made("skipped", Status::Skip),
                     made("broke-2", Status::Fail, "nothing-drawn"), made("fixed", Status::Pass),
                     made("new-2", Status::Fail, "misplaced")});
    // Five names are on both sides, two are new and two are gone, which makes 9 compared cases out
    // of 7 and 7.
    const auto c = trix::compare(before, after);
    std::vector<std::string> order, changes;
    for (const auto &ch : c.cases) {
        order.push_back(ch.name);
        changes.push_back(trix::change_name(ch.change));
    }
    // Within a kind, the cases that are still there follow the after set, hence "broke-1" first;
    // the gone ones can follow the before set alone.
    EXPECT_EQ(order, (std::vector<std::string>{"broke-1", "broke-2", "fixed", "skipped", "new-1",
                                               "new-2", "gone-1", "gone-2", "same"}));
    EXPECT_EQ(changes, (std::vector<std::string>{"regression", "regression", "fix", "changed",
                                                 "new", "new", "gone", "gone", "unchanged"}));
    // The kinds must add up to the total: 2 + 1 + 1 + 2 + 2 + 1 = 9.
    EXPECT_EQ(c.counted(), "9 cases: 2 regressions, 1 fix, 1 changed, 2 new, 2 gone, 1 unchanged");
    EXPECT_TRUE(c.regressed());
    // A side the case is not on is not there, and a new failure says its cause.
    EXPECT_FALSE(c.cases[4].before);
    // The case at index 4 is "new-1", which passes, so there is nothing to say about it.
    EXPECT_TRUE(c.cases[4].what.empty());
    // A new case that fails has no earlier state to compare with, so its cause stands without
    // "now" or "was".
    EXPECT_EQ(c.cases[5].what, (std::vector<std::string>{"misplaced: because of misplaced"}));
    EXPECT_FALSE(c.cases[6].after);
    // These count the cases of each set, not of the comparison, so shared cases are in both
    // numbers.
    EXPECT_EQ(c.before_cases, 7u);
    EXPECT_EQ(c.after_cases, 7u);
}

// Even a crash is no regression when the case was not there before: nothing shows that it ever
// worked.
TEST(Compare, NewFailuresAndGoneCasesAreNoRegression)
{
    const auto c = trix::compare(set_of("b", {made("old", Status::Pass)}),
                                 set_of("a", {made("new", Status::Crash, "crashed")}));
    EXPECT_FALSE(c.regressed());
    // Kinds with no case are left out of the text.
    EXPECT_EQ(c.counted(), "2 cases: 1 new, 1 gone");
}

// ---- How the two were made.

std::map<std::string, trix::MadeAspect> aspects(const trix::Comparison &c)
{
    // Keyed by what each aspect is about, so a test can ask for one without knowing its place. The
    // aspects are copied, so the map may be built from a temporary comparison.
    std::map<std::string, trix::MadeAspect> out;
    for (const auto &m : c.made) {
        out[m.what] = m;
    }
    return out;
}

// An aspect neither set records must not appear, and one recorded on one side must leave the other
// side empty.
TEST(Made, OnlyWhatTheSetsRecordIsSaid)
{
    auto b = set_of("b", {made("c", Status::Pass)}), a = set_of("a", {made("c", Status::Pass)});
    auto m = aspects(trix::compare(b, a));
    // Neither records a judge, a host or the driver files: nothing of them.
    EXPECT_EQ(m.size(), 2u);
    // count() is asked first because operator[] would add an empty aspect for a missing name, and
    // an empty aspect looks the same on both sides.
    EXPECT_TRUE(m.count("GL_RENDERER") && m["GL_RENDERER"].same());
    EXPECT_TRUE(m.count("server") && m["server"].same());
    // Put together from the private_server flag and the server's kind.
    EXPECT_EQ(m["server"].before, "a private xvfb");
    EXPECT_EQ(trix::compare(b, a).made_differently(), "");

    // Driver files recorded after only: said as not said before.
    a.cases[0].run.loaded = trix::LoadedGl{
        {"/opt/gl/lib/libGLX_mesa.so.0"}, {"/opt/gl/lib/dri/swrast_dri.so"}, "24.1.0"};
    // The first path given above is the OpenGL library, the second the driver, and the version
    // belongs to the driver; the two lists become two aspects.
    m = aspects(trix::compare(b, a));
    ASSERT_TRUE(m.count("OpenGL driver (loaded)"));
    // An unrecorded side is an empty text, not a guess.
    EXPECT_EQ(m["OpenGL driver (loaded)"].before, "");
    EXPECT_EQ(m["OpenGL driver (loaded)"].after, "/opt/gl/lib/dri/swrast_dri.so (version 24.1.0)");
    // The file name is told apart from its folder, which is the form to expect when reading such a
    // line.
    EXPECT_EQ(m["OpenGL libraries (loaded)"].after, "libGLX_mesa.so.0 in /opt/gl/lib");
    // Another driver is what a driver change is: not more than the driver.
    EXPECT_EQ(trix::compare(b, a).made_differently(), "");
}

// Tells the differences that may explain a change beside the driver (judge, host, server) from
// those that are the driver's own, such as GL_RENDERER.
TEST(Made, AnotherMachineJudgeOrServerIsMoreThanTheDriver)
{
    auto b = set_of("b", {made("c", Status::Pass), made("d", Status::Pass)});
    // Copied before the facts are set, so the sides differ in exactly what the next lines change.
    auto a = b;
    b.facts = {{"judge", "tri-param-check 1.0"}, {"host", "runner-1"}};
    a.facts = {{"judge", "tri-param-check 1.1"}, {"host", "runner-2"}};
    // One case of two gets another server and renderer, so a single set holds two values of each.
    a.cases[1].run.server_kind = "weston";
    a.cases[1].run.diag.renderer = "softpipe";
    const auto c = trix::compare(b, a);
    auto m = aspects(c);
    EXPECT_EQ(m["judge"].after, "tri-param-check 1.1");
    EXPECT_EQ(m["host"].before, "runner-1");
    // Different values of a set are joined by "; " in sorted order: the first case ran on xvfb,
    // yet weston is named first.
    EXPECT_EQ(m["server"].after, "a private weston; a private xvfb");
    EXPECT_EQ(m["GL_RENDERER"].before, "llvmpipe (LLVM 15.0.6, 256 bits)");
    EXPECT_EQ(m["GL_RENDERER"].after, "llvmpipe (LLVM 15.0.6, 256 bits); softpipe");
    // The renderer differs here as well but is not listed, since it belongs to the driver under
    // test.
    EXPECT_EQ(c.made_differently(), "judge, host, server");
    // The same renderers in another order of cases are the same.
    auto swapped = a;
    // The sets now hold the same two renderers in the opposite order. Without the sorting, a mere
    // reordering of cases would read as another renderer.
    std::swap(swapped.cases[0], swapped.cases[1]);
    EXPECT_TRUE(aspects(trix::compare(a, swapped))["GL_RENDERER"].same());
    // The program's own display, not a private server.
    a.cases[1].run.private_server = false;
    a.cases[1].run.display = ":0";
    // A display that is not private is named by its address, since its kind alone would not tell
    // which one it was.
    EXPECT_EQ(aspects(trix::compare(b, a))["server"].after, "a private xvfb; the display :0");
    // A judge that did not say what it is (an older one) is not another.
    a.facts = {{"host", "runner-1"}};
    // The host is the same again and the judge is unrecorded on one side, which leaves the server
    // as the one known difference.
    EXPECT_EQ(trix::compare(b, a).made_differently(), "server");
    EXPECT_EQ(aspects(trix::compare(b, a))["judge"].after, "");
}

// ---- The sets as read from files.

class Read : public ::testing::Test
{
  protected:
    // The test's own folder, emptied before the test and left in place after it, so that its files
    // can be looked at.
    fs::path dir;
    void SetUp() override
    {
        // For a parameterized test the name holds a slash and the row's name, so each row gets a
        // folder below the test's; create_directories() makes both levels.
        dir = fs::path(TRI_ARTIFACT_DIR) / "compare-read" /
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    // Creates the folders on the way and returns the full path, which some tests use as a
    // picture's path. The stream is a temporary, so the text is on disk before the function
    // returns.
    fs::path write(const std::string &name, const std::string &text)
    {
        const fs::path p = dir / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
        return p;
    }
};

// results.json as a matrix writes it, ranked, its pictures' paths as the
// matrix's judge was given them from wherever it ran.
json matrix_results(const std::vector<trix::CaseResult> &ranked, const json &names)
{
    // The results go in as ranked while the names keep the order of the case list. The two may
    // differ, and the reader has to go by the names.
    json cases = json::array();
    for (const auto &c : ranked) {
        // Written by the library's own to_json(), so reading it back also checks that writer and
        // reader agree.
        cases.push_back(trix::to_json(c));
    }
    return {{"seconds", 1.0},
            {"shard",
             {{"fraction", 1},
              {"start", 1},
              {"chosen_by", ""},
              {"case_list", "0123456789abcdef"},
              {"cases", names},
              {"judge", "tri-param-check 1.0"}}},
            {"failed", true},
            {"cases", cases},
            {"facts",
             {{{"label", "when"}, {"value", "2027-01-01 10:00:00 +0000"}},
              {{"label", "where"}, {"value", "runner-1"}},
              {{"label", "judge"}, {"value", "tri-param-check 1.0 at /somewhere/bin"}}}}};
}

// Reads a matrix's folder written here and checks the order of cases, the pictures' paths, the
// facts and the loaded driver files.
TEST_F(Read, AMatrixFolderInItsCaseListsOrderWithItsPicturesInItsFolder)
{
    auto fails = made("missed", Status::Fail, "param-change-missed");
    // One recorded path is relative to an unknown place and the next is absolute in a folder that
    // is gone. Neither can be used as it stands; the part from "cases/" on must be found below the
    // folder being read.
    fails.run.png = "elsewhere/matrix/cases/missed/capture.png";
    fails.run.wrong_png = "/gone/matrix/cases/missed/capture-wrong.png";
    auto passes = made("right", Status::Pass);
    // This picture is not written below, on purpose: its path must still be given as the place
    // where it belongs.
    passes.run.png = "elsewhere/matrix/cases/right/capture.png";
    write("m/cases/missed/capture.png", "png");
    write("m/cases/missed/capture-wrong.png", "png");
    // The failure is ranked first, while the case list has "right" first.
    json j = matrix_results({fails, passes}, {"right", "missed"});
    // Added to the first ranked case, which is "missed"; it becomes the second one once the case
    // list's order is restored.
    j["cases"][0]["run"]["loaded"] = {{"driver", {"/usr/lib/dri/swrast_dri.so"}},
                                      {"version", "22.3.6"},
                                      {"opengl", {"/usr/lib/libGLX_mesa.so.0"}}};
    write("m/results.json", j.dump());

    // The folder and its results.json are two ways to name the same set, and both must read alike.
    for (const auto &given : {dir / "m", dir / "m" / "results.json"}) {
        const auto s = trix::read_result_set(given.string());
        // The source stays as the caller wrote it, even if the file read lies below it.
        EXPECT_EQ(s.source, given.string());
        EXPECT_EQ(s.kind, "matrix");
        ASSERT_EQ(s.cases.size(), 2u);
        EXPECT_EQ(s.cases[0].name, "right");
        EXPECT_EQ(s.cases[1].name, "missed");
        EXPECT_EQ(s.cases[1].run.cause_id, "param-change-missed");
        EXPECT_EQ(s.cases[1].run.png, (dir / "m/cases/missed/capture.png").string());
        EXPECT_EQ(s.cases[1].run.wrong_png, (dir / "m/cases/missed/capture-wrong.png").string());
        // One that is not there is looked for where it belongs.
        EXPECT_EQ(s.cases[0].run.png, (dir / "m/cases/right/capture.png").string());
        // The judge's name and version come without the " at /somewhere/bin" of the recorded fact.
        // Otherwise the same judge in another folder would count as another judge.
        EXPECT_EQ(s.fact("judge"), "tri-param-check 1.0");
        // Recorded as "where", read as "host".
        EXPECT_EQ(s.fact("host"), "runner-1");
        EXPECT_EQ(s.fact("when"), "2027-01-01 10:00:00 +0000");
        // The version is read through this optional, so the test must stop if it is empty.
        ASSERT_TRUE(s.cases[1].run.loaded);
        EXPECT_EQ(s.cases[1].run.loaded->version, "22.3.6");
        EXPECT_FALSE(s.cases[0].run.loaded);
    }
}

TEST_F(Read, TheJudgesJsonIsOneCaseItsDecidingRunAndPicturesBesideIt)
{
    // Three repeats: the second decided (the worst), the third passed.
    auto run = [](Status s, const std::string &id) {
        // The case's name is a dummy: the run's part alone goes into the JSON.
        auto c = made("x", s, id);
        return trix::to_json(c.run);
    };
    json j{{"verdict", "fail"},
           {"status", "fail"},
           {"cause_id", "crack-at-split"},
           {"note", ""},
           {"exit_code", 1},
           {"program", "/p/tri-param"},
           {"args", {"-sync"}},
           {"env", {{"GALLIUM_DRIVER", "softpipe"}, {"X", "a b"}}},
           {"hold_ms", 150}};
    // The deciding run is neither the first nor the last, so a reader that simply took either end
    // would be found out.
    j["runs"] = {run(Status::Pass, ""), run(Status::Fail, "crack-at-split"), run(Status::Pass, "")};
    // A relative path, to be resolved from the folder of the JSON file and not from where the test
    // runs.
    j["runs"][1]["png"] = "shots/run.png";
    // Differs from the 80000 of the other runs, so this value shows below which run was taken.
    j["runs"][1]["peak_rss_kib"] = 1234;
    write("j/shots/run.png", "png");
    write("j/run.json", j.dump());
    auto s = trix::read_result_set((dir / "j/run.json").string());
    EXPECT_EQ(s.kind, "judge");
    ASSERT_EQ(s.cases.size(), 1u);
    const auto &c = s.cases[0];
    // The JSON gives no name, so the case gets a fixed one; two such files therefore pair up when
    // compared.
    EXPECT_EQ(c.name, "tri-param-check"); // the judge's own --name
    EXPECT_EQ(c.reported.status, Status::Fail);
    EXPECT_EQ(c.run.cause_id, "crack-at-split");
    EXPECT_EQ(c.run.peak_rss_kib, 1234);
    EXPECT_EQ(c.run.png, (dir / "j/shots/run.png").string());
    // The settings come first, then "--" and the arguments. The value with a space is quoted, so
    // that it stays one word in a shell.
    EXPECT_EQ(c.how, "GALLIUM_DRIVER=softpipe X='a b' -- -sync");
    // Nothing in this JSON tells of a judge's version or a host, so no fact is made up.
    EXPECT_TRUE(s.facts.empty());
    // A name and a version where the JSON says them.
    j["name"] = "softpipe 250x250";
    j["judge"] = "tri-param-check 1.1";
    write("j/named.json", j.dump());
    // The same data with the two fields added: the given name replaces the fixed one, and the
    // judge becomes a fact.
    s = trix::read_result_set((dir / "j/named.json").string());
    EXPECT_EQ(s.cases.at(0).name, "softpipe 250x250");
    EXPECT_EQ(s.fact("judge"), "tri-param-check 1.1");
}

// ---- The files it writes.

TEST_F(Read, WritesItsFilesWithThePicturesBesideThemAndNamesOnesLost)
{
    // The case broke, so its pictures belong in the report. One is there before, one is lost
    // after, and the map of wrong pixels is there.
    auto before = made("broke", Status::Pass), after = made("broke", Status::Fail, "misplaced");
    before.run.png = write("shots/before.png", "a png").string();
    after.run.png = (dir / "shots/gone.png").string(); // not there
    after.run.wrong_png = write("shots/after-wrong.png", "another").string();
    // The case "same" is on both sides to show that unchanged cases get no pictures.
    const auto c = trix::compare(set_of("b", {before, made("same", Status::Pass)}),
                                 set_of("a", {after, made("same", Status::Pass)}));
    std::vector<std::string> missing;
    // Lost pictures are listed through the last argument and do not stop the writing; the other
    // files must still appear.
    const auto w = trix::write_comparison((dir / "out").string(), c, &missing);
    // The text names the side, the kind of picture, the case and the path looked for, so that the
    // loss can be traced.
    EXPECT_EQ(missing, (std::vector<std::string>{"after's capture of broke: " +
                                                 (dir / "shots/gone.png").string()}));
    std::ifstream in(dir / "out/compare.json");
    const auto j = json::parse(in);
    EXPECT_EQ(j["counts"]["regression"], 1);
    // The copy is named after its side inside the case's folder, so both sides' pictures can lie
    // together, and the path is relative to the output folder.
    EXPECT_EQ(j["cases"][0]["before"]["png"], "cases/broke/before.png");
    EXPECT_EQ(j["cases"][0]["after"]["wrong_png"], "cases/broke/after-wrong.png");
    EXPECT_TRUE(j["cases"][1]["after"]["png"].is_null()); // alike: not shown
    std::ifstream copied(dir / "out/cases/broke/after-wrong.png");
    // Reads the bytes back: a file with the right name could still hold the wrong picture.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copied), {}), "another");
    // The lost picture must not leave an empty file that would pass for a capture.
    EXPECT_FALSE(fs::exists(dir / "out/cases/broke/after.png"));
    EXPECT_TRUE(fs::exists(dir / "out/junit.xml"));
    EXPECT_TRUE(fs::exists(dir / "out/index.html"));
    // The comparison returned points to the copies in the output folder, while the one passed in
    // keeps the original paths.
    EXPECT_EQ(w.cases[0].after->run.wrong_png, (dir / "out/cases/broke/after-wrong.png").string());
}

TEST_F(Read, WritesNothingIntoAMatrixsFolder)
{
    // The file holds no cases at all; that a results.json is there is enough for the folder to be
    // refused.
    write("m/results.json", "{}");
    write("m/cases/x/capture.png", "the matrix's own");
    const auto c = trix::compare(set_of("b", {made("x", Status::Pass)}),
                                 set_of("a", {made("x", Status::Pass)}));
    // The third argument may be left out when the caller does not ask for lost pictures.
    EXPECT_THROW(trix::write_comparison((dir / "m").string(), c), std::runtime_error);
    EXPECT_FALSE(fs::exists(dir / "m/compare.json"));
    // A comparison also keeps its pictures under "cases", the folder in which the matrix keeps its
    // own, so the refusal must come before anything there is touched.
    EXPECT_TRUE(fs::exists(dir / "m/cases/x/capture.png"));
}

// One input that cannot be read and the start of the message it must give.
struct Unreadable {
    const char *what;
    // With a null file the row relies on a path that is missing or on the empty folder the test
    // makes.
    const char *file, *text; // written under the test's folder; null: nothing
    const char *given;       // the path given, under the folder
    // Must not begin with a slash: it is joined to the folder's path, and an absolute path would
    // replace it.
    const char *message;     // after the folder's path
    friend void PrintTo(const Unreadable &u, std::ostream *os) { *os << u.what; }
};

// Takes the folder and write() from Read, which is already a googletest fixture, so the parameter
// comes from the interface class; TestWithParam would bring in a second Test base.
class Unreadables : public Read, public ::testing::WithParamInterface<Unreadable>
{
};

TEST_P(Unreadables, NameTheFolderAndWhatIsWrong)
{
    const auto &u = GetParam();
    if (u.file) {
        write(u.file, u.text);
    }
    // Made for each row, though a single one is given this folder.
    fs::create_directories(dir / "empty");
    // Caught by hand because the message is to be examined. An exception of another type is not
    // caught here and fails the test.
    try {
        trix::read_result_set((dir / u.given).string());
        // Reached when the set was read without complaint, which is wrong for every row.
        ADD_FAILURE() << "read";
    } catch (const trix::UnreadableSet &e) {
        const std::string want = (dir / u.message).string();
        // The start alone is compared, as what follows may be the JSON library's own wording of
        // the error.
        EXPECT_EQ(std::string(e.what()).substr(0, want.size()), want) << e.what();
    }
}

// The rows go from the path, through the file and its syntax, to what it holds. A folder is taken
// for a matrix's, so {"seconds": 1} is faulted for lacking "cases", while a file named by itself
// that fits neither form is said to be neither kind. A case that is there twice is refused because
// cases are paired by name, and an empty list because a comparison of nothing would look like no
// regression.
INSTANTIATE_TEST_SUITE_P(
    Table, Unreadables,
    ::testing::Values(
        Unreadable{"NoSuchPath", nullptr, nullptr, "nothing", "nothing: no such file or folder"},
        Unreadable{"FolderWithoutResults", nullptr, nullptr, "empty",
                   "empty/results.json: cannot be read (not a matrix's --out folder, or its job "
                   "kept no artifacts)"},
        Unreadable{"GarbledResults", "g/results.json", "{\"cases\": [", "g",
                   "g/results.json: not a matrix's results: [json.exception.parse_error"},
        Unreadable{"ResultsWithoutCases", "n/results.json", "{\"seconds\": 1}", "n",
                   "n/results.json: not a matrix's results: it has no \"cases\""},
        Unreadable{"CaseWithoutName", "u/results.json", "{\"cases\": [{\"verdict\": \"pass\"}]}",
                   "u", "u/results.json: not a matrix's results: [json.exception"},
        Unreadable{"NoCase", "z/results.json", "{\"cases\": []}", "z",
                   "z/results.json: holds no case, so there is nothing to compare"},
        Unreadable{"CaseTwice", "t/results.json",
                   "{\"cases\": [{\"name\": \"a\"}, {\"name\": \"b\"}, {\"name\": \"a\"}]}", "t",
                   "t/results.json: case a is there twice"},
        Unreadable{"NotJson", "text.json", "verdict: PASS\n", "text.json",
                   "text.json: not JSON: [json.exception.parse_error"},
        Unreadable{"NeitherKind", "other.json", "{\"verdict\": \"pass\"}", "other.json",
                   "other.json: neither a matrix's results.json nor the JSON of tri-param-check "
                   "--json"},
        Unreadable{"JudgeWithoutRuns", "none.json", "{\"verdict\": \"pass\", \"runs\": []}",
                   "none.json", "none.json: the judge's JSON holds no run"}),
    [](const auto &info) { return std::string(info.param.what); });

} // namespace
