// Nothing outlives the judge, even SIGKILL (a CI runner's hard timeout):
// the program's whole tree, behind a launcher that forks, and the private
// server's cookie go with it, at any moment of a run, on a private server
// as on a display given with --display.
#include "support/harness.hpp"
#include "support/poll.hpp"

#include "trix/glut_idle.hpp"
#include "trix/process.hpp"
#include "trix/xserver.hpp"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace
{

const std::string kCheck = TRI_CHECK_PATH;

// Ended: no such process, or a zombie (it holds nothing, not even its X
// connection, and where init does not reap, one stays).
bool gone(pid_t pid)
{
    const std::string stat = trix::proc_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return stat.empty() ||
           (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z');
}

std::string read_all(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// When the judge is killed: what the run has reached by then.
enum class Moment { BeforeTheWindow, DuringAStage, DuringTheHold };

struct Kill {
    const char *name;
    Moment when;
    bool own_display; // the test's own Xvfb, given with --display; else a private one
    bool forks;       // the launcher forks the program (else it execs it: sh -c 'exec ...')
    friend void PrintTo(const Kill &k, std::ostream *os) { *os << k.name; }
};

class SigkillOfTheJudge : public ::testing::TestWithParam<Kill>
{
};

TEST_P(SigkillOfTheJudge, LeavesNothingBehind)
{
    const auto &k = GetParam();
    const std::string dir = harness::kArtifacts + "/outlive." + k.name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    // A launcher that says where it runs and what it started; before the
    // window, it starts what never makes one.
    const std::string launcher = dir + "/launcher", info = dir + "/info", child = dir + "/child";
    const std::string program = k.when == Moment::BeforeTheWindow
                                    ? std::string("sleep 1000")
                                    : "'" + harness::kProgram + "' \"$@\"";
    auto record = [](const std::string &what, const std::string &file) {
        return "echo " + what + " > '" + file + ".tmp' && mv '" + file + ".tmp' '" + file + "'\n";
    };
    std::ofstream(launcher) << "#!/bin/sh\n"
                            << record("\"$$ $DISPLAY $XAUTHORITY\"", info)
                            << (k.forks ? program + " &\n" + record("$!", child) + "wait\n"
                                        : record("$$", child) + "exec " + program + "\n");
    fs::permissions(launcher, fs::perms::owner_all);

    std::unique_ptr<trix::Xvfb> own;
    std::vector<std::string> args{"--program", launcher, "--hold", "600000", "--timeout", "600"};
    std::map<std::string, std::string> env;
    if (k.own_display) {
        own = std::make_unique<trix::Xvfb>();
        args.insert(args.end(), {"--display", own->display()});
        env = own->client_env();
    }
    if (k.when == Moment::DuringAStage) {
        args = harness::with_fault("hang", args); // its first flush never returns
    }
    trix::Process judge(kCheck, args, env);

    pid_t launched = 0, started = 0;
    std::string display, xauthority;
    // The launcher writes the files as it runs: nothing to wait on.
    ASSERT_TRUE(harness::poll_until(
        [&] {
            std::istringstream in(read_all(info));
            std::istringstream(read_all(child)) >> started;
            return bool(in >> launched >> display) && started > 0;
        },
        60s))
        << "the launcher never ran: " << judge.out() << judge.err();
    std::istringstream(read_all(info)) >> launched >> display >> xauthority;
    EXPECT_EQ(xauthority.empty(), false) << "no cookie for the program";

    if (k.when != Moment::BeforeTheWindow) {
        // The program's window, shown; in the hold, with its right frame.
        trix::XConnection x(display, k.own_display ? own->xauthority() : xauthority);
        ASSERT_TRUE(harness::poll_until(
            [&] {
                for (Window w : x.find_windows(trix::kWindowTitle)) {
                    if (!x.viewable(w)) {
                        continue;
                    }
                    if (k.when == Moment::DuringAStage) {
                        return true;
                    }
                    auto img = x.capture(w);
                    if (img && trix::judge(*img).right) {
                        return true;
                    }
                }
                return false;
            },
            60s))
            << "the run never got there: " << judge.out() << judge.err();
    }

    kill(judge.pid(), SIGKILL);
    auto exit = judge.wait(30s);
    ASSERT_TRUE(exit && exit->signaled && exit->signal == SIGKILL);
    // The watcher ends them as the judge's end reaches it: no event of ours.
    EXPECT_TRUE(harness::poll_until([&] { return gone(launched) && gone(started); }, 20s))
        << "outlived the judge: the launcher " << launched << (gone(launched) ? " (gone)" : "")
        << ", its child " << started << (gone(started) ? " (gone)" : "");
    if (k.own_display) {
        trix::XConnection x(display, own->xauthority());
        EXPECT_TRUE(
            harness::poll_until([&] { return x.find_windows(trix::kWindowTitle).empty(); }, 20s))
            << "the program's window outlived the judge on " << display;
        std::string why;
        EXPECT_TRUE(own->answers(trix::Clock::now() + 10s, why)) << "the display went: " << why;
    } else {
        const fs::path cookie_dir = fs::path(xauthority).parent_path();
        EXPECT_TRUE(harness::poll_until([&] { return !fs::exists(cookie_dir); }, 20s))
            << cookie_dir << " outlived the judge";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Moments, SigkillOfTheJudge,
    ::testing::Values(Kill{"PrivateBeforeTheWindow", Moment::BeforeTheWindow, false, true},
                      Kill{"PrivateDuringAStage", Moment::DuringAStage, false, true},
                      Kill{"PrivateDuringTheHold", Moment::DuringTheHold, false, true},
                      Kill{"PrivateExecDuringTheHold", Moment::DuringTheHold, false, false},
                      Kill{"DisplayBeforeTheWindow", Moment::BeforeTheWindow, true, true},
                      Kill{"DisplayDuringAStage", Moment::DuringAStage, true, true},
                      Kill{"DisplayDuringTheHold", Moment::DuringTheHold, true, true},
                      Kill{"DisplayExecDuringTheHold", Moment::DuringTheHold, true, false}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
