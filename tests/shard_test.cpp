// One matrix over many machines: which cases each shard runs, and the merge
// of the shards' folders, which must say what one machine running the whole
// matrix says (verdicts, causes, counts, exit status), or refuse with a
// message naming what does not fit.
#include <nlohmann/json.hpp>

#include "support/chromium.hpp"
#include "support/harness.hpp"
#include "support/matrix.hpp"

#include "trix/shard.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

using namespace harness;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace
{

// ---- Which cases a shard holds.

struct Choice {
    const char *what;
    int fraction, start;       // the options; 0: not given
    const char *total, *index; // CI_NODE_TOTAL and CI_NODE_INDEX; null: not set
    // Rows that expect an error leave these at 0 with an empty chosen_by, and nothing reads them,
    // because the test returns once it has checked the message.
    int want_fraction, want_start;
    const char *chosen_by;
    const char *error; // a part of the message; null: no error
    // GoogleTest finds this by argument-dependent lookup and prints the row's name; without it a
    // failing row would be shown as the raw bytes of the struct.
    friend void PrintTo(const Choice &c, std::ostream *os) { *os << c.what; }
};

class ChooseShard : public ::testing::TestWithParam<Choice>
{
};

TEST_P(ChooseShard, FromTheOptionsElseGitLabsVariables)
{
    const auto &c = GetParam();
    // Only std::invalid_argument counts as a refusal. Another exception type escapes the body and
    // GoogleTest reports it as a failure, and no exception at all reaches ADD_FAILURE.
    if (c.error) {
        try {
            trix::choose_shard(c.fraction, c.start, c.total, c.index);
            ADD_FAILURE() << "no error";
        } catch (const std::invalid_argument &e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
        return;
    }
    auto s = trix::choose_shard(c.fraction, c.start, c.total, c.index);
    EXPECT_EQ(s.fraction, c.want_fraction);
    EXPECT_EQ(s.start, c.want_start);
    EXPECT_EQ(s.chosen_by, c.chosen_by);
}

const char *const kCi = "CI_NODE_TOTAL and CI_NODE_INDEX";

// The lambda at the end turns `what` into the test's name, so each one must be unique within the
// table and hold only letters, digits and underscores. The rows fix the precedence: options beat
// variables even when they ask for everything, so fraction 1 with CI_NODE_TOTAL 3 and
// CI_NODE_INDEX 2 gives 1 of 1, not 2 of 3. A start without a fraction is held against a fraction
// of 1, so start 2 is out of range.
INSTANTIATE_TEST_SUITE_P(
    Table, ChooseShard,
    ::testing::Values(
        Choice{"NeitherIsTheWhole", 0, 0, nullptr, nullptr, 1, 1, "", nullptr},
        Choice{"EmptyVariablesAreUnset", 0, 0, "", "", 1, 1, "", nullptr},
        Choice{"Options", 3, 2, nullptr, nullptr, 3, 2, "--fraction", nullptr},
        Choice{"FractionAloneStartsAtOne", 3, 0, nullptr, nullptr, 3, 1, "--fraction", nullptr},
        Choice{"OptionsOverTheVariables", 2, 2, "3", "1", 2, 2, "--fraction", nullptr},
        Choice{"FractionOneRunsTheWholeInCi", 1, 0, "3", "2", 1, 1, "--fraction", nullptr},
        Choice{"Variables", 0, 0, "3", "3", 3, 3, kCi, nullptr},
        Choice{"StartPastFraction", 2, 3, nullptr, nullptr, 0, 0, "", "--fraction-start"},
        Choice{"StartAloneIsOfOne", 0, 2, nullptr, nullptr, 0, 0, "", "expected 1 to 1"},
        Choice{"IndexCountsFromOne", 0, 0, "3", "0", 0, 0, "", "CI_NODE_INDEX: expected 1 to 3"},
        Choice{"IndexPastTotal", 0, 0, "3", "4", 0, 0, "", "CI_NODE_INDEX: expected 1 to 3"},
        Choice{"TotalNotANumber", 0, 0, "3x", "1", 0, 0, "", "CI_NODE_TOTAL: expected"},
        Choice{"TotalAlone", 0, 0, "3", nullptr, 0, 0, "", "CI_NODE_TOTAL is set without"},
        Choice{"IndexAlone", 0, 0, nullptr, "1", 0, 0, "", "CI_NODE_INDEX is set without"}),
    [](const auto &info) { return std::string(info.param.what); });

// Tries each split into 1 to 5 shards over 0 to 12 cases, which takes in an empty matrix and
// shards left with nothing because there are fewer cases than shards. For n = 3 and 5 cases, shard
// 2 must hold indices 1 and 4, that is (2 - 1) + 0 * 3 and (2 - 1) + 1 * 3.
TEST(Shard, EachCaseInExactlyOneShardEveryNthFromTheKth)
{
    for (int n = 1; n <= 5; ++n) {
        for (size_t cases = 0; cases <= 12; ++cases) {
            std::vector<int> held(cases, 0);
            for (int k = 1; k <= n; ++k) {
                std::vector<size_t> mine;
                for (size_t i = 0; i < cases; ++i) {
                    // Shards count from 1 but holds takes a zero-based index, hence the k - 1 in
                    // the expected positions below.
                    if (trix::Shard{n, k, ""}.holds(i)) {
                        mine.push_back(i);
                        ++held[i];
                    }
                }
                // This loop sees only the cases the shard did claim, so a case dropped from the
                // end passes here: with n = 2 and 5 cases, a shard 1 holding just 0 and 2 looks
                // right. The check of `held` after the shard loop catches it, since held[4] is
                // then 0. A case claimed twice shows there as 2.
                for (size_t j = 0; j < mine.size(); ++j) {
                    EXPECT_EQ(mine[j], static_cast<size_t>(k - 1) + j * static_cast<size_t>(n))
                        << "shard " << k << " of " << n;
                }
            }
            EXPECT_EQ(held, std::vector<int>(cases, 1)) << n << " shards of " << cases;
        }
    }
}

// ---- Whether shards make the whole.

// Five cases in two shards: the first holds a, c, e; the second b, d.
trix::ShardPart part(const std::string &dir, int start, std::vector<std::string> cases,
                     int fraction = 2)
{
    // Everything but the start and the fraction is the same in each part, so two parts agree on
    // case list and judge unless a row changes them on purpose. That keeps each row of the table
    // to the one fault it is about.
    trix::ShardRecord r;
    r.shard = {fraction, start, "--fraction"};
    r.case_list = "0123456789abcdef";
    // This is the whole matrix in order, in every shard's record, while `cases` lists only what
    // the shard's folder holds. A name's position decides its owner: in two shards b (index 1) is
    // of shard 2 and c (index 2) of shard 1, but in three shards c is of shard 3. That is how a
    // missing shard's cases can still be named.
    r.names = {"a", "b", "c", "d", "e"};
    r.judge = "tri-param-check 1.0";
    return {dir, r, std::move(cases)};
}

struct Merging {
    const char *what;
    std::vector<trix::ShardPart> parts;
    std::vector<std::string> problems; // a part of each message, in order
    friend void PrintTo(const Merging &m, std::ostream *os) { *os << m.what; }
};

class MergeProblems : public ::testing::TestWithParam<Merging>
{
};

// merge_problems returns its findings as a list instead of throwing, so one row can expect
// several. The sizes are asserted first because the loop indexes m.problems by the positions of
// `got`, and a longer `got` would read past its end.
TEST_P(MergeProblems, NameTheShardOrCase)
{
    const auto &m = GetParam();
    auto got = trix::merge_problems(m.parts);
    std::string all;
    for (const auto &p : got) {
        all += p + "\n";
    }
    ASSERT_EQ(got.size(), m.problems.size()) << all;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_NE(got[i].find(m.problems[i]), std::string::npos) << got[i];
    }
}

// Takes the part by value, so the shared s2 stays as it is for the other rows. The change is a
// plain function pointer, which a lambda converts to only if it captures nothing.
trix::ShardPart with(trix::ShardPart p, void (*change)(trix::ShardRecord &))
{
    change(p.record);
    return p;
}

const auto s1 = part("s1", 1, {"a", "c", "e"});
const auto s2 = part("s2", 2, {"b", "d"});

// Differences in case list, split and judge are told against the first part given, and
// AnotherSplit expects that one message alone, with no missing shards after it.
// MissingAndCaseInNone traces a split in three: shard 1 should hold a and d (indices 0 and 3) but
// holds a and c. So shards 2 and 3 are missing with b, e and c, c is in the wrong folder, and d is
// nowhere. Cases of a missing shard are not reported a second time as being in no shard.
INSTANTIATE_TEST_SUITE_P(
    Table, MergeProblems,
    ::testing::Values(
        Merging{"TheWhole", {s1, s2}, {}}, Merging{"InAnyOrder", {s2, s1}, {}},
        Merging{"OneOfOne", {part("all", 1, {"a", "b", "c", "d", "e"}, 1)}, {}},
        Merging{"NoShard", {}, {"no shard folders given"}},
        Merging{"Missing", {s1}, {"shard 2 of 2 is missing (its cases: b, d)"}},
        Merging{"GivenTwice",
                {s1, part("s1-again", 1, {"a", "c", "e"}), s2},
                {"shard 1 of 2 is given more than once: s1 and s1-again"}},
        Merging{"CaseInTwoShards",
                {s1, part("s2", 2, {"b", "d", "a"})},
                {"case a is in two shards: s1 and s2"}},
        Merging{"CaseInNoShard",
                {part("s1", 1, {"a", "e"}), s2},
                {"case c is in no shard: s1 (shard 1 of 2) does not hold it"}},
        Merging{"CaseOfAnotherShard",
                {part("s1", 1, {"a", "b", "c", "e"}), part("s2", 2, {"d"})},
                {"s1: case b is of shard 2 of 2, not of shard 1 of 2"}},
        Merging{"UnknownCase",
                {s1, part("s2", 2, {"b", "d", "z"})},
                {"s2: case z is not in the case list"}},
        Merging{"AnotherCaseList",
                {s1, with(s2, [](trix::ShardRecord &r) { r.case_list = "fedcba9876543210"; })},
                {"s2: a shard of another case list (fedcba9876543210, 5 cases) than s1"}},
        Merging{"AnotherSplit",
                {s1, part("s2", 2, {"b", "e"}, 3)},
                {"s2: shard 2 of 3, but s1 is shard 1 of 2"}},
        Merging{"AnotherJudge",
                {s1, with(s2, [](trix::ShardRecord &r) { r.judge = "tri-param-check 0.9"; })},
                {"s2: judged by tri-param-check 0.9, but s1 by tri-param-check 1.0"}},
        Merging{"MissingAndCaseInNone",
                {part("s1", 1, {"a", "c"}, 3)},
                {"shard 2 of 3 is missing (its cases: b, e)",
                 "shard 3 of 3 is missing (its cases: c)", "s1: case c is of shard 3 of 3",
                 "case d is in no shard: s1 (shard 1 of 3) does not hold it"}}),
    [](const auto &info) { return std::string(info.param.what); });

// ---- Real shards of a real matrix.

void write_json(const fs::path &p, const json &j)
{
    // The stream is a temporary, so it is flushed and closed at the end of the statement, before a
    // merge started afterwards reads the file. The same holds for the other files written this way
    // here.
    std::ofstream(p) << j.dump(2);
}

const std::string kMatrix = TRI_MATRIX_PATH;

// Five cases, one of them missing the parameter change, in two shards: the
// first chosen by the options, the second by GitLab's variables. Each test
// has a folder of its own (CTest runs them at once).
class Sharded : public ::testing::Test
{
  protected:
    fs::path dir;
    Ran first, second;

    fs::path cases_file(const std::string &name, const std::string &extra = "")
    {
        const std::string fault = harness::case_env(harness::fault("ignore-second-param"));
        const fs::path path = dir / name;
        std::ofstream(path) << "llvmpipe 250x250\nsoftpipe 250x250\nllvmpipe 400x200\n"
                            << "missed-change: llvmpipe 300x300" << fault << "\n"
                            << "softpipe 400x200\n"
                            << extra;
        return path;
    }

    // The whole matrix on one machine.
    Ran whole(const std::string &folder, std::vector<std::string> extra = {})
    {
        std::vector<std::string> args{"--cases", (dir / "cases.txt").string(), "--out",
                                      (dir / folder).string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return run(kMatrix, args);
    }

    // Runs before each test of the fixture, so every test gets two freshly run shards. A failed
    // assertion here keeps the test's body from running on folders that are not as it expects.
    void SetUp() override
    {
        const auto *test = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = fs::path(kArtifacts) / "sharded" / test->name();
        // Clears what an earlier run left, so that a file found later was written by this run; a
        // folder that does not exist is no error.
        fs::remove_all(dir);
        fs::create_directories(dir);
        const auto cases = cases_file("cases.txt").string();
        // Lists the faulty case as an expected failure. The shard runs below are not given this
        // list; only the merge test uses it.
        std::ofstream(dir / "fails.txt") << "missed-change,Fail\n";
        first = run(kMatrix, {"--cases", cases, "--fraction", "2", "--fraction-start", "1", "--out",
                              (dir / "s1").string()});
        second = run(kMatrix, {"--cases", cases, "--out", (dir / "s2").string()},
                     {{"CI_NODE_TOTAL", "2"}, {"CI_NODE_INDEX", "2"}});
        ASSERT_TRUE(first.exit && second.exit) << "a shard did not end";
        // Shard 1 holds only cases that pass and ends with 0, while shard 2 holds missed-change
        // and ends with 1. Status 2 is kept for bad arguments and refused merges, so these checks
        // also tell a failing case from a run that never started.
        ASSERT_TRUE(first.exit->is_status(0)) << first.out << first.err;
        ASSERT_TRUE(second.exit->is_status(1)) << second.out << second.err;
    }
};

// Each shard's results hold only its own cases, but its shard record must carry the case list,
// names and judge of the whole matrix, equal to what an unsplit run records. Those are the values
// a merge compares to decide whether folders belong together.
TEST_F(Sharded, EachShardRunsItsCasesAndRecordsTheWhole)
{
    const auto one = read_json(dir / "s1" / "results.json");
    const auto two = read_json(dir / "s2" / "results.json");
    std::set<std::string> names1, names2;
    for (const auto &c : one["cases"]) {
        names1.insert(c["name"].get<std::string>());
    }
    for (const auto &c : two["cases"]) {
        names2.insert(c["name"].get<std::string>());
    }
    EXPECT_EQ(names1,
              (std::set<std::string>{"llvmpipe@250x250", "llvmpipe@400x200", "softpipe@400x200"}));
    EXPECT_EQ(names2, (std::set<std::string>{"softpipe@250x250", "missed-change"}));
    EXPECT_NE(second.out.find("shard 2 of 2 (from CI_NODE_TOTAL and CI_NODE_INDEX): 2 of 5 cases"),
              std::string::npos)
        << second.out;
    EXPECT_NE(second.out.find("2 of 5 cases (shard 2 of 2) in "), std::string::npos) << second.out;

    auto alone = whole("whole");
    ASSERT_TRUE(alone.exit && alone.exit->is_status(1)) << alone.out << alone.err;
    const auto all = read_json(dir / "whole" / "results.json")["shard"];
    EXPECT_EQ(all["fraction"], 1);
    EXPECT_EQ(all["chosen_by"], "");
    EXPECT_EQ(one["shard"]["chosen_by"], "--fraction");
    EXPECT_EQ(two["shard"]["chosen_by"], "CI_NODE_TOTAL and CI_NODE_INDEX");
    for (const auto &s : {one["shard"], two["shard"]}) {
        EXPECT_EQ(s["fraction"], 2);
        EXPECT_EQ(s["case_list"], all["case_list"]);
        EXPECT_EQ(s["cases"], all["cases"]);
        EXPECT_EQ(s["judge"], all["judge"]);
    }
    EXPECT_EQ(all["cases"].size(), 5u);
    // rfind with position 0 can only match at the start, so this is a prefix test; the version
    // after the name is left open so that a new one does not break it.
    EXPECT_EQ(all["judge"].get<std::string>().rfind("tri-param-check ", 0), 0u) << all.dump();
}

TEST_F(Sharded, MergeSaysWhatOneMachineSays)
{
    Chromium chromium;
    struct Way {
        const char *what;
        const char *folder;
        std::vector<std::string> lists; // for the whole, and for the merge only
    };
    // The second way gives the expectations to the unsplit run and to the merge, never to the
    // shards. Shard 2 has already ended with 1, yet the merge must end with 0, so the list has to
    // be applied when merging and not taken from the shards' own statuses.
    for (const auto &w :
         {Way{"no lists", "whole", {}}, Way{"the failure listed",
                                            "whole-listed",
                                            {"--expectations", (dir / "fails.txt").string()}}}) {
        SCOPED_TRACE(w.what);
        auto alone = whole(w.folder, w.lists);
        ASSERT_TRUE(alone.exit) << "the whole matrix did not end";
        const fs::path out = dir / (std::string("merged-") + w.folder);
        std::vector<std::string> args{"merge", "--out", out.string()};
        args.insert(args.end(), w.lists.begin(), w.lists.end());
        // The folders are given in reverse on purpose. The verdicts must still come out as in the
        // unsplit run, and the "merged from" fact below expects s1 before s2, so the result must
        // not depend on the order of the arguments.
        args.insert(args.end(), {(dir / "s2").string(), (dir / "s1").string()});
        auto merged = run(kMatrix, args);
        ASSERT_TRUE(merged.exit);
        EXPECT_TRUE(alone.exit->is_status(w.lists.empty() ? 1 : 0)) << alone.out << alone.err;
        EXPECT_EQ(merged.exit->describe(), alone.exit->describe()) << merged.out << merged.err;
        EXPECT_NE(merged.out.find("5 cases from 2 shards"), std::string::npos) << merged.out;

        const fs::path one = dir / w.folder;
        const auto m = read_json(out / "results.json"), o = read_json(one / "results.json");
        EXPECT_EQ(verdicts(m).dump(1), verdicts(o).dump(1));
        EXPECT_EQ(m["failed"], o["failed"]);
        EXPECT_EQ(m["shard"]["case_list"], o["shard"]["case_list"]);
        EXPECT_EQ(m["merged"].size(), 2u) << m["merged"].dump();
        EXPECT_EQ(junit(out / "junit.xml").dump(1), junit(one / "junit.xml").dump(1));
        const auto [mp, op] = pages(chromium, out / "index.html", one / "index.html");
        EXPECT_EQ(mp.rows.dump(1), op.rows.dump(1));
        // The head: what the shards agree on as one machine says it, each
        // shard's start, and where the cases came from.
        for (const char *fact :
             {"where", "OpenGL implementation (GL_RENDERER)", "server", "judge"}) {
            // The two defaults differ so that a fact absent from both pages compares "?" with "!"
            // and fails, instead of passing as equal.
            EXPECT_EQ(mp.facts.value(fact, "?"), op.facts.value(fact, "!")) << fact;
        }
        const std::string when = mp.facts.value("when", "");
        EXPECT_NE(when.find("shard 1 of 2: "), std::string::npos) << when;
        EXPECT_NE(when.find("shard 2 of 2: "), std::string::npos) << when;
        EXPECT_EQ(mp.facts.value("merged from", ""),
                  "2 shards: " + (dir / "s1").string() + ", " + (dir / "s2").string());
        // Every picture is the merged folder's own copy.
        for (const auto &c : m["cases"]) {
            const std::string png = c["run"].value("png", "");
            EXPECT_EQ(png.rfind((out / "cases").string(), 0), 0u) << png;
            EXPECT_TRUE(fs::is_regular_file(png)) << png;
        }
    }
}

// Shards recorded with --trace: the merge copies each kept trace and its
// replay with the case's folder, and the report links the copies.
TEST(ShardTraces, AreMergedWithTheirCases)
{
    const fs::path dir = fs::path(kArtifacts) / "sharded-traces";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string fault = harness::case_env(harness::fault("ignore-second-param"));
    std::ofstream(dir / "cases.txt")
        << "right: llvmpipe 250x250\nmissed: llvmpipe 250x250" << fault << "\n";
    // With two cases in two shards, "right" is run by shard 1 and "missed" by shard 2. The
    // statuses differ between them, so only a normal end is asked for here; the merge's status is
    // checked below. k serves both as the option's value and in the folder's name.
    for (const char *k : {"1", "2"}) {
        auto shard =
            run(kMatrix, {"--cases", (dir / "cases.txt").string(), "--trace", "--fraction", "2",
                          "--fraction-start", k, "--out", (dir / (std::string("s") + k)).string()});
        ASSERT_TRUE(shard.exit) << "shard " << k << " did not end";
    }
    const fs::path out = dir / "merged";
    auto merged = run(
        kMatrix, {"merge", "--out", out.string(), (dir / "s1").string(), (dir / "s2").string()});
    ASSERT_TRUE(merged.exit);
    EXPECT_TRUE(merged.exit->is_status(1)) << merged.out << merged.err;
    // Guards the loop below: if no case were named "missed", its checks would be skipped and the
    // test would pass without having looked at a trace.
    bool traced = false;
    const json results = read_json(out / "results.json");
    for (const auto &c : results["cases"]) {
        const json &t = c["run"]["trace"];
        if (c["name"] != "missed") {
            continue;
        }
        traced = true;
        for (const char *file : {"file", "capture_png"}) {
            const std::string path = t.value(file, "");
            // The file's name is taken from the path itself, so any name will do, but the folder
            // must be exactly the merged copy of the case's folder. An absent entry gives an empty
            // path, which cannot equal the expected text and so fails too.
            EXPECT_EQ(path, (out / "cases" / "missed").string() + "/" +
                                fs::path(path).filename().string())
                << file;
            EXPECT_TRUE(fs::is_regular_file(path)) << path;
        }
        EXPECT_TRUE(fs::is_regular_file(t["replay"].value("png", ""))) << t.dump(2);
    }
    EXPECT_TRUE(traced);
    Chromium chromium;
    auto page = chromium.inspect(out / "index.html");
    ASSERT_FALSE(page.contains("error")) << page.dump(2);
    // The first row must be the failing case, although "missed" stands second in the case file.
    EXPECT_EQ(page["rows"][0]["trace"], file_url(out) + "/cases/missed/tri-param-check.trace");
}

// A copy of a shard's folder whose results.json is changed by `edit`.
std::string edited(const fs::path &from, const fs::path &to,
                   const std::function<void(json &)> &edit)
{
    // The copy below is made without an overwrite option, so files left at the target would make
    // fs::copy throw.
    fs::remove_all(to);
    fs::copy(from, to, fs::copy_options::recursive);
    auto j = read_json(to / "results.json");
    edit(j);
    write_json(to / "results.json", j);
    return to.string();
}

TEST_F(Sharded, MergeRefusesWithStatus2NamingWhatDoesNotFit)
{
    // Shard 2 of another case list (one more case), and shard 2 of this
    // one judged by a judge that says it is another version.
    const auto longer = cases_file("longer.txt", "softpipe 300x300\n");
    auto list = run(kMatrix, {"--cases", longer.string(), "--fraction", "2", "--fraction-start",
                              "2", "--out", (dir / "other-list").string()});
    ASSERT_TRUE(list.exit && list.exit->is_status(1)) << list.out << list.err;
    // The copied matrix program is put beside a script named tri-param-check, and the AnotherJudge
    // row holds only if the program takes the judge from its own folder. The script answers
    // --version itself and hands every other call to the real judge through exec, so the verdicts
    // and statuses stay real and only the recorded version differs.
    const fs::path bin = dir / "other-judge-bin";
    fs::create_directories(bin);
    fs::copy_file(kMatrix, bin / "tri-param-matrix");
    std::ofstream(bin / "tri-param-check")
        << "#!/bin/sh\n"
        << "if [ \"$1\" = --version ]; then echo 'tri-param-check 0.9'; exit 0; fi\n"
        << "exec '" << TRI_CHECK_PATH << "' \"$@\"\n";
    // A file made by ofstream has no execute permission, so without this the script could not be
    // started.
    fs::permissions(bin / "tri-param-check", fs::perms::owner_all);
    auto judged = run((bin / "tri-param-matrix").string(),
                      {"--cases", (dir / "cases.txt").string(), "--fraction", "2",
                       "--fraction-start", "2", "--out", (dir / "other-judge").string()});
    ASSERT_TRUE(judged.exit && judged.exit->is_status(1)) << judged.out << judged.err;

    // These strings hide the ShardPart constants of the same names at namespace scope; from here
    // on s1 and s2 are the folders on disk.
    const std::string s1 = dir / "s1", s2 = dir / "s2";
    const json first_case = read_json(dir / "s1" / "results.json")["cases"][0];
    fs::create_directories(dir / "empty");
    fs::create_directories(dir / "garbled");
    std::ofstream(dir / "garbled" / "results.json") << "{\"cases\": [";
    // An edit that does nothing gives a plain copy, from which one picture is then removed. Its
    // results.json still names that picture, and the expected message gives the path inside the
    // copy, so pictures must be looked for in the folder that was given.
    const std::string lost = edited(s2, dir / "s2-lost", [](json &) {});
    fs::remove(dir / "s2-lost" / "cases" / "missed-change" / "capture-wrong.png");

    struct Refusal {
        const char *what;
        std::vector<std::string> dirs; // after `merge --out OUT`
        std::string message;           // a part of it
    };
    // The edited folders are made while the table is being built, before the first merge runs, so
    // each needs a name of its own or a later row would replace an earlier row's input.
    const Refusal table[] = {
        {"MissingShard",
         {s1},
         "shard 2 of 2 is missing (its cases: softpipe@250x250, missed-change)"},
        {"ShardGivenTwice",
         {s1, s2, edited(s1, dir / "s1-again", [](json &) {})},
         "shard 1 of 2 is given more than once: " + s1 + " and " + (dir / "s1-again").string()},
        {"CaseInTwoShards",
         {s1, edited(s2, dir / "s2-more", [&](json &j) { j["cases"].push_back(first_case); })},
         "case " + first_case["name"].get<std::string>() + " is in two shards: " + s1 + " and " +
             (dir / "s2-more").string()},
        {"CaseInNoShard",
         {s1, edited(s2, dir / "s2-less",
                     [](json &j) {
                         auto &cs = j["cases"];
                         for (size_t i = 0; i < cs.size(); ++i) {
                             if (cs[i]["name"] == "missed-change") {
                                 cs.erase(i);
                                 // Erasing shifts the later elements down and shortens the array,
                                 // so the loop stops at once; the name occurs only once.
                                 break;
                             }
                         }
                     })},
         "case missed-change is in no shard: " + (dir / "s2-less").string()},
        {"AnotherCaseList",
         {s1, dir / "other-list"},
         (dir / "other-list").string() + ": a shard of another case list ("},
        {"AnotherJudge",
         {s1, dir / "other-judge"},
         (dir / "other-judge").string() + ": judged by tri-param-check 0.9, but " + s1 +
             " by tri-param-check "},
        {"NotAShardsFolder",
         {s1, s2, dir / "empty"},
         (dir / "empty" / "results.json").string() + ": cannot be read"},
        {"NotJson",
         {s1, dir / "garbled"},
         (dir / "garbled" / "results.json").string() + ": not a matrix's results: "},
        {"NoShardRecord",
         {s1, edited(s2, dir / "s2-unrecorded", [](json &j) { j.erase("shard"); })},
         (dir / "s2-unrecorded" / "results.json").string() + ": has no shard record"},
        {"MissingPicture",
         {s1, lost},
         lost +
             "/cases/missed-change/capture-wrong.png: missing (a picture of case missed-change)"},
    };
    for (const auto &r : table) {
        SCOPED_TRACE(r.what);
        const fs::path out = dir / (std::string("refused-") + r.what);
        std::vector<std::string> args{"merge", "--out", out.string()};
        args.insert(args.end(), r.dirs.begin(), r.dirs.end());
        auto merged = run(kMatrix, args);
        ASSERT_TRUE(merged.exit);
        EXPECT_TRUE(merged.exit->is_status(2)) << merged.exit->describe() << "\n" << merged.err;
        EXPECT_NE(merged.err.find("tri-param-matrix merge: " + r.message), std::string::npos)
            << merged.err;
        // SetUp emptied the test's folder and each row has its own --out name, so if the folder
        // exists now, this merge made it. The checks must therefore all come before the first
        // write.
        EXPECT_FALSE(fs::exists(out)) << "a refused merge wrote into its --out folder";
    }

    // Nor into a shard's own folder.
    const auto before = read_json(dir / "s1" / "results.json");
    // Here s1 is both a source and the target, so a merge that went ahead would replace the
    // shard's own results. The contents read beforehand are compared afterwards to show that they
    // are untouched.
    auto into = run(kMatrix, {"merge", "--out", s1, s1, s2});
    ASSERT_TRUE(into.exit);
    EXPECT_TRUE(into.exit->is_status(2)) << into.exit->describe() << "\n" << into.err;
    EXPECT_NE(into.err.find(s1 + ": is also the --out folder"), std::string::npos) << into.err;
    EXPECT_EQ(read_json(dir / "s1" / "results.json"), before);
}

struct BadShard {
    const char *what;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    const char *message;
    friend void PrintTo(const BadShard &b, std::ostream *os) { *os << b.what; }
};

class BadShards : public ::testing::TestWithParam<BadShard>
{
};

TEST_P(BadShards, AreBadArgumentsBeforeAnyCaseRuns)
{
    const auto &b = GetParam();
    const fs::path out = fs::path(kArtifacts) / (std::string("bad-shard-") + b.what);
    // A results.json left by an earlier run would make the last check below fail, or seem to show
    // that cases had run.
    fs::remove_all(out);
    std::vector<std::string> args{"--out", out.string()};
    args.insert(args.end(), b.args.begin(), b.args.end());
    auto ran = run(kMatrix, args, b.env);
    ASSERT_TRUE(ran.exit);
    EXPECT_TRUE(ran.exit->is_status(2)) << ran.exit->describe() << "\n" << ran.out << ran.err;
    EXPECT_NE(ran.err.find(b.message), std::string::npos) << ran.err;
    EXPECT_FALSE(fs::exists(out / "results.json"));
}

// choose_shard takes 0 as "not given", so FractionZero must be refused before the value gets
// there, or it would quietly run the whole matrix. TwoCasesOneName gives the same renderer twice
// at one size, which makes two cases called llvmpipe@250x250; a merge tells cases apart by name,
// so names must be unique.
INSTANTIATE_TEST_SUITE_P(
    Table, BadShards,
    ::testing::Values(
        BadShard{"StartPastFraction",
                 {"--fraction", "2", "--fraction-start", "3"},
                 {},
                 "--fraction-start: expected 1 to 2"},
        BadShard{"FractionZero", {"--fraction", "0"}, {}, "--fraction"},
        BadShard{"IndexFromZero",
                 {},
                 {{"CI_NODE_TOTAL", "2"}, {"CI_NODE_INDEX", "0"}},
                 "CI_NODE_INDEX: expected 1 to 2 (CI_NODE_TOTAL; GitLab counts from 1), not '0'"},
        BadShard{"TotalWithoutIndex",
                 {},
                 {{"CI_NODE_TOTAL", "2"}},
                 "CI_NODE_TOTAL is set without CI_NODE_INDEX"},
        BadShard{"TwoCasesOneName",
                 {"--renderers", "llvmpipe,llvmpipe"},
                 {},
                 "two cases are named llvmpipe@250x250"}),
    [](const auto &info) { return std::string(info.param.what); });

} // namespace
