// The example pipeline, docs/gitlab-ci.yml, run as GitLab runs it (parallel:
// jobs, artifacts, needs:, rules:) on this machine by gitlab-ci-local: a
// build, three shards of a matrix and their merge, in a copy of this checkout
// on a branch, and the merge compared with a report of the default branch.
// The merged results must be what the same matrix run whole on one machine
// says.
#include <nlohmann/json.hpp>

#include "support/chromium.hpp"
#include "support/harness.hpp"
#include "support/matrix.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>

using namespace harness;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace
{

std::string quoted(const std::string &s)
{
    std::string out = "'";
    for (char c : s) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// A shell command in `dir`; its status and what it printed.
Ran sh(const std::string &script, const fs::path &dir)
{
    trix::Process p("bash", {"-c", "cd " + quoted(dir) + " && { " + script + "; } 2>&1"});
    auto exit = p.wait(std::chrono::minutes(5));
    return {exit, p.out(), ""};
}

std::map<std::string, int> counts(const json &results)
{
    std::map<std::string, int> n;
    for (const auto &c : results["cases"]) {
        ++n[c["verdict"].get<std::string>()];
    }
    return n;
}

TEST(Pipeline, ThreeShardsOnGitLabCiLocalSayWhatOneMachineSays)
{
    // gitlab-ci-local, installed here by npm the first time (a setup test
    // would hold this, the suite's longest test, back: see CMakeLists.txt).
    trix::Process npm("bash", {"-c", "source \"$0\" && tri_install_node_tools \"$1\" 2>&1",
                               std::string(TRI_SOURCE_ROOT) + "/scripts/lib.sh", TRI_NODE_DIR});
    auto installed = npm.wait(std::chrono::minutes(15));
    ASSERT_TRUE(installed && installed->is_status(0)) << "npm could not install the test's tools:\n"
                                                      << npm.out();

    const fs::path root = fs::path(kArtifacts) / "pipeline", repo = root / "repo";
    fs::remove_all(root);
    fs::create_directories(repo);
    // What git tracks and would add, as a repository of its own: the
    // pipeline builds it as a fresh clone would. The checkout under test is
    // trusted also where another user owns it (sudo), and a git that lists
    // nothing fails here, not as a pipeline without its file.
    auto copy = sh("set -o pipefail && git -c safe.directory=\"$(pwd -P)\" ls-files -z --cached "
                   "--others --exclude-standard | tar --null -T - -cf - | tar -xf - -C " +
                       quoted(repo.string()),
                   TRI_SOURCE_ROOT);
    ASSERT_TRUE(copy.exit && copy.exit->is_status(0)) << copy.out;
    ASSERT_TRUE(fs::is_regular_file(repo / "docs" / "gitlab-ci.yml")) << "nothing copied";

    // Seven cases: four right, a missed change and a crash listed as
    // expected, a missing fragment program listed as a flake. Seven in three
    // shards: 3, 2 and 2.
    std::string cases;
    const char *const names[] = {"llvmpipe 250x250", "softpipe 250x250", "llvmpipe 400x200",
                                 "softpipe 400x200"};
    for (const char *c : names) {
        cases += std::string(c) + "\n";
    }
    for (const auto &[name, line, fault] :
         {std::tuple<std::string, std::string, std::string>{"missed-change", "llvmpipe 300x300",
                                                            "ignore-second-param"},
          {"crashed", "llvmpipe 250x250", "crash"},
          {"no-fragment-program", "softpipe 250x250", "no-enable"}}) {
        // Quoted: the fault library's folder is in the checkout, whose path
        // may hold blanks.
        cases += name + ": " + line + harness::case_env(harness::fault(fault)) + "\n";
    }
    fs::create_directories(repo / "ci");
    std::ofstream(repo / "ci" / "cases.txt") << cases;
    std::ofstream(repo / "ci" / "fails.txt") << "missed-change,Fail\ncrashed,Crash\n";
    std::ofstream(repo / "ci" / "flakes.txt") << "^no-fragment-program$\n";
    // A branch's pipeline, which the compare job runs in.
    auto init = sh("git init -q -b driver-change && git add -A && "
                   "git -c user.name=tri -c user.email=tri@localhost commit -qm copy",
                   repo);
    ASSERT_TRUE(init.exit && init.exit->is_status(0)) << init.out;

    const std::string matrix = "--cases ci/cases.txt";
    const std::string lists = "--expectations ci/fails.txt --flakes ci/flakes.txt";

    // The default branch's report, as GitLab's API hands out its artifacts
    // (a zip of report/): made by this build, with llvmpipe@400x200 missing
    // the parameter change, which the branch fixes.
    const fs::path baseline = root / "baseline";
    fs::create_directories(baseline);
    std::ofstream(baseline / "cases.txt")
        << std::regex_replace(cases, std::regex("^llvmpipe 400x200$", std::regex::multiline),
                              "llvmpipe@400x200: llvmpipe 400x200" +
                                  harness::case_env(harness::fault("ignore-second-param")));
    auto main_report = run(TRI_MATRIX_PATH, {"--cases", (baseline / "cases.txt").string(),
                                             "--expectations", (repo / "ci" / "fails.txt").string(),
                                             "--flakes", (repo / "ci" / "flakes.txt").string(),
                                             "--out", (baseline / "report").string()});
    ASSERT_TRUE(main_report.exit && main_report.exit->is_status(1))
        << main_report.out << main_report.err;
    auto zipped = sh(std::string(TRI_PYTHON3) +
                         " -c 'import shutil; shutil.make_archive(\"artifacts\", \"zip\", \".\", "
                         "\"report\")'",
                     baseline);
    ASSERT_TRUE(zipped.exit && zipped.exit->is_status(0)) << zipped.out;
    fs::create_directories(root / "home");
    // In the repository: gitlab-ci-local takes a relative --cwd only.
    trix::Process ci("bash",
                     {"-c", "cd \"$0\" && exec \"$@\"", repo.string(), TRI_GITLAB_CI_LOCAL,
                      "--file", "docs/gitlab-ci.yml", "--shell-isolation", "--home",
                      (root / "home").string(), "--no-color", "--variable", "TRI_MATRIX=" + matrix,
                      "--variable", "TRI_LISTS=" + lists,
                      // In place of GitLab's API: the same zip, by curl.
                      "--variable", "TRI_BASELINE=" + file_url(baseline / "artifacts.zip"),
                      // Its build runs beside the rest of the suite: a few
                      // compile jobs keep the test command within memory.
                      // Ninja, as a runner may have it, compiles the tools
                      // while their library is linked: the build is the
                      // suite's longest wait.
                      "--variable", "TRI_JOBS=4", "--variable", "CMAKE_GENERATOR=Ninja",
                      // Unoptimised, without debug information, as Debian's
                      // packaging configures (its flags are its own): half
                      // the CPU of the default build. The tools' optimised
                      // build is the one the rest of the suite runs.
                      "--variable", "CMAKE_BUILD_TYPE=None"},
                     {{"CI_NODE_TOTAL", ""}, {"CI_NODE_INDEX", ""}}, 64 << 20);
    // A whole build of the tools and the matrix, on a small machine.
    auto exit = ci.wait(std::chrono::minutes(25));
    std::ofstream(root / "gitlab-ci-local.log") << ci.out() << ci.err();
    ASSERT_TRUE(exit) << "gitlab-ci-local did not end";
    ASSERT_TRUE(exit->is_status(0)) << exit->describe() << "\n" << ci.out() << ci.err();
    for (const char *job :
         {"build", "matrix: [1/3]", "matrix: [2/3]", "matrix: [3/3]", "report", "compare"}) {
        EXPECT_NE(ci.out().find(std::string(" PASS  ") + job), std::string::npos)
            << job << " did not pass:\n"
            << ci.out();
    }

    // Each shard as its job ran it, chosen by GitLab's variables.
    std::set<std::string> ran;
    size_t held = 0;
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE("shard " + std::to_string(k));
        const auto shard = read_json(repo / "shards" / std::to_string(k) / "results.json");
        EXPECT_EQ(shard["shard"]["fraction"], 3);
        EXPECT_EQ(shard["shard"]["start"], k);
        EXPECT_EQ(shard["shard"]["chosen_by"], "CI_NODE_TOTAL and CI_NODE_INDEX");
        EXPECT_EQ(shard["cases"].size(), k == 1 ? 3u : 2u);
        for (const auto &c : shard["cases"]) {
            ran.insert(c["name"].get<std::string>());
            ++held;
        }
    }
    EXPECT_EQ(ran.size(), 7u);
    EXPECT_EQ(held, 7u);

    // The same matrix, whole, on this machine, by the pipeline's own build.
    const fs::path one = root / "one";
    auto whole = run((repo / "dist" / "bin" / "tri-param-matrix").string(),
                     {"--cases", (repo / "ci" / "cases.txt").string(), "--expectations",
                      (repo / "ci" / "fails.txt").string(), "--flakes",
                      (repo / "ci" / "flakes.txt").string(), "--out", one.string()});
    ASSERT_TRUE(whole.exit);
    EXPECT_TRUE(whole.exit->is_status(0)) << whole.exit->describe() << "\n" << whole.out;

    const fs::path merged = repo / "report";
    const auto m = read_json(merged / "results.json"), o = read_json(one / "results.json");
    EXPECT_EQ(m["shard"]["case_list"], o["shard"]["case_list"]) << "not the same matrix";
    EXPECT_EQ(verdicts(m).dump(1), verdicts(o).dump(1));
    EXPECT_EQ(counts(m), counts(o));
    EXPECT_EQ(counts(m),
              (std::map<std::string, int>{{"pass", 4}, {"fail", 1}, {"crash", 1}, {"flake", 1}}));
    EXPECT_EQ(m["failed"], o["failed"]);
    EXPECT_FALSE(m["failed"].get<bool>());
    EXPECT_EQ(junit(merged / "junit.xml").dump(1), junit(one / "junit.xml").dump(1));
    Chromium chromium;
    const auto [mp, op] = pages(chromium, merged / "index.html", one / "index.html");
    EXPECT_EQ(mp.rows.dump(1), op.rows.dump(1));
    EXPECT_EQ(mp.facts.value("OpenGL implementation (GL_RENDERER)", "?"),
              op.facts.value("OpenGL implementation (GL_RENDERER)", "!"));
    EXPECT_EQ(mp.facts.value("merged from", ""), "3 shards: shards/1/, shards/2/, shards/3/");

    // The compare job's artifacts: the fix, and no regression (other changes,
    // of times on a busy machine, may come and go).
    const auto compared = read_json(repo / "compare" / "compare.json");
    EXPECT_EQ(compared["before"]["source"], "baseline/report");
    EXPECT_EQ(compared["after"]["source"], "report");
    EXPECT_FALSE(compared["regressed"].get<bool>());
    json changes = json::object();
    for (const auto &c : compared["cases"]) {
        if (c["change"] != "unchanged" && c["change"] != "changed") {
            changes[c["name"].get<std::string>()] = c["change"];
        }
    }
    EXPECT_EQ(changes, (json{{"llvmpipe@400x200", "fix"}})) << compared.dump(1);
    EXPECT_EQ(compared["made_differently"], json::array()) << compared["made"].dump(1);
    const auto regressions = junit(repo / "compare" / "junit.xml");
    ASSERT_EQ(regressions.size(), 1u);
    EXPECT_EQ(regressions[0]["tests"], 0);
    EXPECT_TRUE(
        fs::is_regular_file(repo / "compare" / "cases" / "llvmpipe_400x200" / "before-wrong.png"));

    if (!HasFailure()) {
        fs::remove_all(repo / ".gitlab-ci-local" / "builds");
    }
}

} // namespace
