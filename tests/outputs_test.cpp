// A verdict survives its outputs: on a real full disk (a small tmpfs the
// test mounts and fills), a file the judge or the matrix cannot write is
// said so, naming it and why, leaves nothing partial or empty behind, and
// never changes a failure; a pass whose output was not written is an error.
#include <nlohmann/json.hpp>

#include "support/harness.hpp"
#include "support/pool.hpp"

#include "trix/process.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace
{

const std::string kCheck = TRI_CHECK_PATH;
const std::string kWrong = "ignore-second-param"; // a renderer that misses the change
const std::string kNoSpace = strerror(ENOSPC);

struct Ran {
    trix::Exit exit;
    std::string out, err;
};

Ran run(const std::string &path, const std::vector<std::string> &args)
{
    trix::Process p(path, args, {}, 64u << 20);
    auto e = p.wait(300s);
    if (!e) {
        ADD_FAILURE() << path << " did not end";
        return {};
    }
    return {*e, p.out(), p.err()};
}

// The last line of `text` that starts with `start`; empty if none does.
std::string last_line(const std::string &text, const std::string &start)
{
    std::string found;
    for (const auto &l : harness::lines(text)) {
        if (l.rfind(start, 0) == 0) {
            found = l;
        }
    }
    return found;
}

// A folder on a tmpfs of its own, full to the last byte.
class FullDisk : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '.');
        dir_ = harness::kArtifacts + "/outputs." + name;
        umount2(dir_.c_str(), MNT_DETACH); // one an earlier run left
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        if (mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755") !=
            0) {
            GTEST_SKIP() << "cannot mount a tmpfs on " << dir_ << " (" << strerror(errno)
                         << "): a full disk needs root and a system that allows mounts";
        }
        mounted_ = true;
        const int fd = open((dir_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << strerror(errno);
        char block[4096] = {};
        while (write(fd, block, sizeof block) > 0) {
        }
        while (write(fd, block, 1) > 0) {
        }
        close(fd);
        ASSERT_EQ(left(), std::vector<std::string>{}) << "the filler is not alone";
    }
    void TearDown() override
    {
        if (mounted_) {
            umount2(dir_.c_str(), MNT_DETACH);
        }
    }
    std::string file(const std::string &name) const { return dir_ + "/" + name; }
    // Everything in the folder but the filler, hidden files and folders'
    // contents too, each with its size.
    std::vector<std::string> left() const
    {
        std::vector<std::string> found;
        for (const auto &e : fs::recursive_directory_iterator(dir_)) {
            if (e.path().filename() != "filler") {
                found.push_back(e.path().string() +
                                (e.is_regular_file()
                                     ? " (" + std::to_string(e.file_size()) + " bytes)"
                                     : std::string(" (a folder)")));
            }
        }
        return found;
    }
    std::string dir_;
    bool mounted_ = false;
};

struct Output {
    const char *name;
    bool wrong;                    // the renderer misses the change
    std::vector<std::string> args; // FILE stands for a file on the full disk
    int status;
    const char *verdict; // the report's last verdict line, FILE for the file
    friend void PrintTo(const Output &o, std::ostream *os) { *os << o.name; }
};

class Outputs : public FullDisk, public ::testing::WithParamInterface<Output>
{
};

TEST_P(Outputs, SaySoAndLeaveNothingPartial)
{
    const auto &o = GetParam();
    const std::string target = file("run.out");
    auto args = o.args;
    std::replace(args.begin(), args.end(), std::string("FILE"), target);
    const auto r =
        run(kCheck,
            pool::judge_args(harness::no_hold(harness::with_fault(o.wrong ? kWrong : "", args))));
    EXPECT_TRUE(r.exit.is_status(o.status)) << r.exit.describe() << "\n" << r.out << r.err;
    std::string verdict = o.verdict;
    if (verdict.find("FILE") != std::string::npos) {
        verdict.replace(verdict.find("FILE"), 4, target);
    }
    EXPECT_EQ(last_line(r.out, "verdict: ").substr(0, verdict.size()), verdict) << r.out;
    // Each file not written is named with why, in the report and on stderr.
    const std::string not_written = "not written: " + target + " (" + kNoSpace + ")";
    EXPECT_EQ(last_line(r.out, "not written: " + target), not_written) << r.out;
    EXPECT_NE(r.err.find("tri-param-check: cannot write " + target + ": " + kNoSpace),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("capture: "), std::string::npos) << "names a PNG not written\n" << r.out;
    EXPECT_EQ(left(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    FullDisk, Outputs,
    ::testing::Values(
        Output{"WrongPng", true, {"--png", "FILE"}, 1, "verdict: FAIL (param-change-missed)"},
        Output{"WrongJunit", true, {"--junit", "FILE"}, 1, "verdict: FAIL (param-change-missed)"},
        Output{"WrongJsonFile", true, {"--json", "FILE"}, 1, "verdict: FAIL (param-change-missed)"},
        // git bisect run must not skip a bad commit
        Output{"WrongPngBisect",
               true,
               {"--png", "FILE", "--bisect"},
               1,
               "verdict: FAIL (param-change-missed)"},
        Output{"RightPng",
               false,
               {"--png", "FILE"},
               2,
               "verdict: ERROR (png-failed): cannot write FILE: "},
        Output{"RightJunit",
               false,
               {"--junit", "FILE"},
               2,
               "verdict: ERROR (output-failed): cannot write FILE: "},
        Output{"RightJsonFileBisect",
               false,
               {"--json", "FILE", "--bisect"},
               125,
               "verdict: ERROR (output-failed): cannot write FILE: "}),
    [](const auto &info) { return std::string(info.param.name); });

// The JSON names only the pictures written, and each that was not, with why.
TEST_F(FullDisk, TheJsonNamesNoPictureNotWritten)
{
    const std::string png = file("run.png");
    const auto r = run(kCheck, pool::judge_args(harness::no_hold(harness::with_fault(
                                   kWrong, {"--json", "--png", png, "--name", "full"}))));
    EXPECT_TRUE(r.exit.is_status(1)) << r.exit.describe() << "\n" << r.err;
    json j;
    ASSERT_NO_THROW(j = json::parse(r.out)) << r.out;
    EXPECT_EQ(j["verdict"], "fail");
    EXPECT_EQ(j["cause_id"], "param-change-missed");
    EXPECT_EQ(j["exit_code"], 1);
    const auto &run0 = j["runs"][0];
    for (const char *key : {"png", "expected_png", "wrong_png"}) {
        EXPECT_TRUE(run0[key].is_null()) << key << ": " << run0[key];
    }
    const json failed =
        json::array({{{"cause_id", "png-failed"}, {"file", png}, {"error", kNoSpace}}});
    EXPECT_EQ(run0["output_failures"], failed);
    EXPECT_EQ(j["output_failures"], failed);
    EXPECT_EQ(left(), std::vector<std::string>{});
}

// The matrix's own files: a failing case still fails it; every case as
// expected (a failure listed) with its pictures and report unwritten is an
// error.
struct Matrix {
    const char *name;
    bool listed; // the case's failure is in the expectations
    int status;
    friend void PrintTo(const Matrix &m, std::ostream *os) { *os << m.name; }
};

class MatrixOutputs : public FullDisk, public ::testing::WithParamInterface<Matrix>
{
};

TEST_P(MatrixOutputs, KeepTheVerdict)
{
    const auto &m = GetParam();
    std::vector<std::string> args{"--renderers", "llvmpipe", "-j",    "1",
                                  "--hold",      "0",        "--out", file("matrix")};
    for (const auto &[name, value] : harness::fault(kWrong)) {
        args.insert(args.end(), {"--env", name + "=" + value});
    }
    if (m.listed) {
        const std::string list = dir_ + ".expectations"; // beside the full disk
        std::ofstream(list) << "llvmpipe@250x250,Fail\n";
        args.insert(args.end(), {"--expectations", list});
    }
    const auto r = run(TRI_MATRIX_PATH, args);
    EXPECT_TRUE(r.exit.is_status(m.status)) << r.exit.describe() << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find(": " + kNoSpace), std::string::npos) << r.err;
    for (const auto &f : left()) {
        EXPECT_NE(f.find("(a folder)"), std::string::npos) << "a file left: " << f;
    }
}

INSTANTIATE_TEST_SUITE_P(FullDisk, MatrixOutputs,
                         ::testing::Values(Matrix{"AFailingCase", false, 1},
                                           Matrix{"AnExpectedFailure", true, 2}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
