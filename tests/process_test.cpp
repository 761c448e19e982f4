// trix::Process: what it keeps of a child's output, read while the child
// runs whatever its owner does, and the teardown of the child's whole
// process group.
#include <gtest/gtest.h>

#include "fixtures/talk.h"
#include "support/poll.hpp"
#include "trix/process.hpp"

#include <atomic>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <set>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>

using namespace std::chrono_literals;
using trix::Output;

namespace
{

const std::string kTalk = TRI_TALK_PATH;
constexpr auto kDeadline = 30s;

// The `n` bytes the stream should hold from offset `from` on. Each byte follows from its absolute
// offset, so a tail can be checked without building what came before it: chatter(t.bytes - tail,
// tail).
std::string chatter(std::uint64_t from, std::size_t n)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = tri_talk_byte(from + i);
    }
    return s;
}

// The pidfd becomes readable when the process ends: waiting on it alone
// reads nothing from the child's pipes.
bool ends_within(int pidfd, std::chrono::milliseconds timeout)
{
    // poll gives 0 on a timeout and -1 on an error, and both count as not ended. A timeout of 0ms
    // makes this a probe that does not block. Nothing is reaped here, so the exit status is left
    // for wait().
    pollfd p{pidfd, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

template <class F> bool eventually(F done)
{
    return harness::poll_until(done, kDeadline);
}

// For /proc/self/fd the set also holds the descriptor opendir itself uses. That one takes the
// lowest free number, so two calls agree only if the same other descriptors are open at both. A
// directory that cannot be opened gives an empty set.
std::set<std::string> entries(const char *dir)
{
    std::set<std::string> names;
    if (DIR *d = opendir(dir)) {
        while (dirent *e = readdir(d)) {
            names.insert(e->d_name);
        }
        closedir(d);
    }
    return names;
}

struct Talk {
    const char *stream;
    std::uint64_t bytes;
    int readers; // threads reading the kept output meanwhile
    friend void PrintTo(const Talk &t, std::ostream *os)
    {
        *os << t.bytes << " bytes to " << t.stream << ", " << t.readers << " readers";
    }
};

class Kept : public ::testing::TestWithParam<Talk>
{
};

TEST_P(Kept, TheStartAndTheEndOfEachStream)
{
    const auto &t = GetParam();
    trix::Process p(kTalk, {"true"},
                    {{"TRI_TALK_STREAM", t.stream}, {"TRI_TALK_BYTES", std::to_string(t.bytes)}});
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    // These calls race with the child's writing and with each other, so the kept output has to be
    // readable from several threads while it grows.
    for (int i = 0; i < t.readers; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                p.out_kept();
                p.err_kept();
                p.running();
            }
        });
    }
    // No wait() yet: if the output were drained only when the owner asks, a child with 10,000,000
    // bytes to write would fill its pipe, block and miss this deadline.
    bool ended = ends_within(p.pidfd(), kDeadline);
    // The threads are joined before the first ASSERT, which returns from the test on failure:
    // destroying a joinable std::thread ends the whole test program.
    stop = true;
    for (auto &r : readers) {
        r.join();
    }
    ASSERT_TRUE(ended) << "the child blocked on its own output";
    auto exit = p.wait(kDeadline);
    ASSERT_TRUE(exit && exit->is_status(0)) << p.err();

    bool to_out = std::string(t.stream) == "stdout";
    auto kept = to_out ? p.out_kept() : p.err_kept();
    EXPECT_EQ((to_out ? p.err_kept() : p.out_kept()).bytes, 0u);
    EXPECT_EQ(kept.bytes, t.bytes);
    // The head fills first and the tail takes the end of what remains. For kHead + kTail + 1 bytes
    // the head is kHead, the tail is min(kTail + 1, kTail) = kTail, and the mark below reports 1
    // byte left out.
    auto head = std::min<std::uint64_t>(t.bytes, Output::kHead);
    auto tail = std::min<std::uint64_t>(t.bytes - head, Output::kTail);
    EXPECT_EQ(kept.head.size(), head);
    EXPECT_TRUE(kept.head == chatter(0, head)) << "the head is not the stream's start";
    EXPECT_EQ(kept.tail.size(), tail);
    EXPECT_TRUE(kept.tail == chatter(t.bytes - tail, tail)) << "the tail is not the stream's end";
    EXPECT_EQ(kept.truncated(), t.bytes > Output::kHead + Output::kTail);
    if (kept.truncated()) {
        // The head ends inside a line: the mark gets one of its own.
        auto mark = "\n[... " + std::to_string(t.bytes - Output::kHead - Output::kTail) +
                    " bytes left out ...]\n";
        EXPECT_TRUE(kept.text() == kept.head + mark + kept.tail)
            << kept.text().substr(head - 40, 100);
    } else {
        EXPECT_TRUE(kept.text() == chatter(0, t.bytes));
    }
}

// The sizes sit on the edges: nothing at all, exactly kHead + kTail (still whole), one byte more
// (the first truncated one), and far beyond.
INSTANTIATE_TEST_SUITE_P(Process, Kept,
                         ::testing::Values(Talk{"stdout", 0, 0}, Talk{"stderr", 1000, 0},
                                           Talk{"stdout", 70'000, 0},
                                           Talk{"stderr", Output::kHead + Output::kTail, 0},
                                           Talk{"stdout", Output::kHead + Output::kTail + 1, 0},
                                           Talk{"stderr", 10'000'000, 0},
                                           Talk{"stdout", 10'000'000, 3}));

TEST(Process, KeepsLittleOfAProgramThatNeverStops)
{
    trix::Process p("yes", {"chatter"});
    ASSERT_TRUE(eventually([&] { return p.out_kept().bytes > (64u << 20); }));
    // One snapshot for all the checks, since `yes` is still writing. "chatter\n" is 8 bytes, so
    // the 16 bytes compared below are two whole lines.
    auto kept = p.out_kept();
    EXPECT_EQ(kept.head.size(), Output::kHead);
    EXPECT_EQ(kept.tail.size(), Output::kTail);
    EXPECT_TRUE(kept.truncated());
    EXPECT_EQ(kept.head.substr(0, 16), "chatter\nchatter\n");
    EXPECT_EQ(kept.tail.substr(kept.tail.size() - 8), "chatter\n");
}

struct Teardown {
    const char *name;
    // Prints the pid of a child of its own that would live on, then stays or
    // ends.
    const char *script;
    bool leader_ends;  // waited for before the teardown
    bool destructor;   // the teardown: the destructor, or terminate()
    int leader_signal; // what terminate() reports
    friend void PrintTo(const Teardown &t, std::ostream *os) { *os << t.name; }
};

class Teardowns : public ::testing::TestWithParam<Teardown>
{
};

TEST_P(Teardowns, LeaveNothingOfTheProcessGroup)
{
    const auto &t = GetParam();
    // Held by pointer so that the destructor can be run at a chosen point, by reset().
    auto p = std::make_unique<trix::Process>("sh", std::vector<std::string>{"-c", t.script});
    pid_t child = 0;
    // The newline shows that the pid is complete: without it, "123" might be the start of "12345".
    ASSERT_TRUE(eventually([&] {
        auto out = p->out();
        return out.find('\n') != std::string::npos && (child = std::stoi(out)) > 0;
    }));
    // The child is the shell's, not ours, so waitpid cannot watch it. A pidfd can, and it stays
    // bound to this very process even if the number is reused. It has to be opened before the
    // teardown, while the child surely lives.
    int child_fd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    ASSERT_GE(child_fd, 0) << strerror(errno);
    if (t.leader_ends) {
        // Although its child still holds the pipes.
        auto exit = p->wait(kDeadline);
        ASSERT_TRUE(exit && exit->is_status(0));
    }
    if (t.destructor) {
        p.reset();
    } else {
        auto exit = p->terminate(100ms);
        ASSERT_TRUE(exit);
        EXPECT_TRUE(exit->signaled) << exit->describe();
        EXPECT_EQ(exit->signal, t.leader_signal) << exit->describe();
        EXPECT_FALSE(p->running());
    }
    EXPECT_TRUE(ends_within(child_fd, kDeadline)) << "the launcher's child outlived the teardown";
    close(child_fd);
}

// `exec` makes the leader itself a sleep, so the signal reported is that sleep's. An ignored
// SIGTERM stays ignored across fork and exec: after the trap both sleeps shrug it off, and only
// SIGKILL ends them. In LauncherEnded the shell exits at once and leaves its sleep in the group.
// The 0 signals go unread, as those cases use the destructor.
INSTANTIATE_TEST_SUITE_P(
    Process, Teardowns,
    ::testing::Values(
        Teardown{"Terminated", "sleep 1000 & echo $!; exec sleep 1000", false, false, SIGTERM},
        Teardown{"IgnoringSigterm", "trap '' TERM; sleep 1000 & echo $!; exec sleep 1000", false,
                 false, SIGKILL},
        Teardown{"IgnoringSigtermInTheDestructor",
                 "trap '' TERM; sleep 1000 & echo $!; exec sleep 1000", false, true, 0},
        Teardown{"LauncherEnded", "sleep 1000 & echo $!", true, true, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Process, WaitsOnItsPidfd)
{
    trix::Process p("sleep", {"1000"});
    EXPECT_FALSE(p.wait(0ms));
    EXPECT_FALSE(ends_within(p.pidfd(), 0ms));
    p.signal(SIGKILL);
    auto exit = p.wait(kDeadline);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->signal, SIGKILL);
    // The pidfd still reads as ended after wait() has collected the status.
    EXPECT_TRUE(ends_within(p.pidfd(), 0ms));
}

struct Unstartable {
    const char *name;
    const char *path;
    int fds_left; // file descriptors this process may still open; -1 any
    const char *says;
    friend void PrintTo(const Unstartable &u, std::ostream *os) { *os << u.name; }
};

class CannotStart : public ::testing::TestWithParam<Unstartable>
{
};

// Lowers the file descriptor limit so that only `left` more can be opened.
class FdLimit
{
  public:
    // The limit bounds descriptor numbers, not how many are open, so the loop counts free numbers
    // upwards. With 0, 1, 2 and 5 open and `left` 3, it passes 3, 4 and 6 as free and stops at
    // limit 7.
    explicit FdLimit(int left)
    {
        // Saved before the early return, because the destructor restores saved_ in either case.
        getrlimit(RLIMIT_NOFILE, &saved_);
        if (left < 0) {
            return;
        }
        rlim_t limit = 0;
        for (int free = 0; free < left; ++limit) {
            free += fcntl(static_cast<int>(limit), F_GETFD) == -1;
        }
        // Only the soft limit drops. The hard one is kept, so the destructor may raise the soft
        // limit again without privileges.
        rlimit lower = saved_;
        lower.rlim_cur = limit;
        setrlimit(RLIMIT_NOFILE, &lower);
    }
    ~FdLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }

  private:
    rlimit saved_{};
};

TEST_P(CannotStart, ThrowsAndLeavesNothingOpen)
{
    const auto &u = GetParam();
    auto fds = entries("/proc/self/fd");
    auto threads = entries("/proc/self/task");
    std::string what;
    {
        // The block restores the limit before entries() runs again, which needs a descriptor of
        // its own.
        FdLimit limit(u.fds_left);
        try {
            trix::Process p(u.path, {});
        } catch (const std::runtime_error &e) {
            what = e.what();
        }
    }
    // `what` stays empty if nothing was thrown, and then this fails too.
    EXPECT_NE(what.find(u.says), std::string::npos) << what;
    EXPECT_EQ(entries("/proc/self/fd"), fds);
    EXPECT_EQ(entries("/proc/self/task"), threads);
    int status;
    // -1 means that this process has no children at all: 0 would be one still running, a pid one
    // just reaped here.
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "a child was left unreaped";
}

// The numbers follow the order in which a start opens descriptors: 4 are gone before the eventfd,
// which is the fifth, and the start report's pipe takes two more, so 7 leaves none for the pidfd.
// By then a child exists, which the failed start has to reap.
INSTANTIATE_TEST_SUITE_P(
    Process, CannotStart,
    ::testing::Values(Unstartable{"NoSuchProgram", "/nonexistent/program", -1,
                                  "cannot run /nonexistent/program: No such file"},
                      Unstartable{"NotExecutable", "/dev/null", -1, "Permission denied"},
                      Unstartable{"NoRoomForThePipes", "true", 3, "pipe: Too many open files"},
                      Unstartable{"NoRoomForTheEventfd", "true", 4, "eventfd: Too many"},
                      Unstartable{"NoRoomForTheStartReport", "true", 5, "pipe: Too many"},
                      Unstartable{"NoRoomForThePidfd", "true", 7, "pidfd_open: Too many"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
