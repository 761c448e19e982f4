// The suite's shared servers: for a test a fresh server is not what it is
// about, an Xvfb kept across tests (tests/fixtures/pool-server.cpp) in place
// of one of the judge's own. ctest hands them out: a test with the property
// RESOURCE_GROUPS xserver:1, run with --resource-spec-file (scripts/test
// passes build/test-pool.json), is given one id for itself alone
// (CTEST_RESOURCE_GROUP_0_XSERVER=id:K,slots:1); the first test given K
// starts its keeper. Run any other way, a test gets none and runs as it
// would without the pool: on a server of its own.
#pragma once

#include "trix/xserver.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace pool
{

// The id ctest gave this test, if any.
inline std::optional<std::string> given_id()
{
    const char *count = getenv("CTEST_RESOURCE_GROUP_COUNT");
    const char *given = getenv("CTEST_RESOURCE_GROUP_0_XSERVER");
    if (!count || !given) {
        return std::nullopt;
    }
    // "id:K,slots:1"
    const std::string s = given;
    if (s.rfind("id:", 0) != 0 || s.find(',') == std::string::npos) {
        throw std::runtime_error("CTEST_RESOURCE_GROUP_0_XSERVER is not id:K,slots:N: " + s);
    }
    return s.substr(3, s.find(',') - 3);
}

namespace detail
{

inline bool connect_to(int fd, const std::string &path)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) {
        throw std::runtime_error("the pool's socket path is too long: " + path);
    }
    std::strcpy(a.sun_path, path.c_str());
    return connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0;
}

// Starts the keeper of `id`, detached from this test (its own session, no
// inherited descriptors: ctest waits on the test's output pipes) and
// watching ctest, this test's parent.
inline void start_keeper(const std::string &dir, const std::string &id)
{
    const std::string keeper = TRI_POOL_SERVER_PATH, log = dir + "/" + id + ".log",
                      watched = std::to_string(getppid());
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error(std::string("cannot fork: ") + strerror(errno));
    }
    if (pid == 0) {
        setsid();
        if (fork() != 0) {
            _exit(0);
        }
        const int null = open("/dev/null", O_RDONLY);
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(null, 0);
        dup2(out, 1);
        dup2(out, 2);
        close_range(3, ~0u, 0);
        execl(keeper.c_str(), keeper.c_str(), dir.c_str(), id.c_str(), watched.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    int status;
    waitpid(pid, &status, 0);
}

inline std::string read_line(int fd, std::chrono::steady_clock::time_point deadline)
{
    std::string line;
    for (char c;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0 ||
            read(fd, &c, 1) != 1 || c == '\n') {
            return line;
        }
        line += c;
    }
}

} // namespace detail

// The description of the shared server this test may use (for the judge's
// --kept-server, or trix::LentServer), if ctest gave it one; it is this
// test's until the test process ends. Throws where the pool fails: a test
// given a server never quietly runs without it.
inline std::optional<std::string> server()
{
    static std::optional<std::string> lent;
    static bool asked = false;
    if (asked) {
        return lent;
    }
    asked = true;
    const auto id = given_id();
    if (!id) {
        return std::nullopt;
    }
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    const std::string dir = std::string(TRI_ARTIFACT_DIR) + "/pool";
    std::filesystem::create_directories(dir);
    // ctest gives an id to one test at a time; the lock guards against a
    // test run by hand with the same id, and makes the keeper's start one.
    const std::string lock = dir + "/" + *id + ".lock";
    const int lock_fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock_fd < 0) {
        throw std::runtime_error("cannot open " + lock + ": " + strerror(errno));
    }
    while (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        if (Clock::now() > deadline) {
            throw std::runtime_error("the shared server " + *id + " stayed locked by another");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // flock has no timeout
    }
    const std::string sock = dir + "/" + *id + ".sock";
    int fd = -1;
    bool started = false;
    for (;;) {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (detail::connect_to(fd, sock)) {
            break;
        }
        close(fd);
        if (!started) {
            detail::start_keeper(dir, *id);
            started = true;
        }
        if (Clock::now() > deadline) {
            throw std::runtime_error("the keeper of shared server " + *id + " never listened on " +
                                     sock + "; see " + dir + "/" + *id + ".log");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5)); // no event says it listens
    }
    if (send(fd, "lend\n", 5, MSG_NOSIGNAL) != 5) {
        throw std::runtime_error("cannot ask for shared server " + *id);
    }
    const std::string answer = detail::read_line(fd, deadline);
    if (answer.rfind("lent ", 0) != 0) {
        throw std::runtime_error("shared server " + *id +
                                 " not lent: " + (answer.empty() ? "no answer" : answer) +
                                 "; see " + dir + "/" + *id + ".log");
    }
    // Both stay open until the test process ends, which frees the server.
    lent = answer.substr(5);
    return lent;
}

// The shared server for a run of the library's (trix::Run's `shared`), if
// this test has one.
inline trix::Server *lent_server()
{
    static std::unique_ptr<trix::LentServer> lent;
    if (!lent) {
        if (const auto file = server()) {
            lent = std::make_unique<trix::LentServer>(*file);
        }
    }
    return lent.get();
}

// A display for a test to play a user's desktop on (the judge's --display):
// the shared server where this test has one, else an Xvfb of its own for a
// window of `window`'s size.
inline std::unique_ptr<trix::Server> user_display(trix::Size window,
                                                  std::chrono::milliseconds timeout)
{
    if (const auto file = server()) {
        auto lent = std::make_unique<trix::LentServer>(*file);
        const trix::Size screen = trix::screen_for(window);
        if (lent->screen().width != screen.width || lent->screen().height != screen.height) {
            throw std::runtime_error("the shared server's screen is " + lent->screen().str() +
                                     ", not " + screen.str());
        }
        return lent;
    }
    return trix::start_server("xvfb", window, 24, timeout);
}

// The judge's arguments `args` with the shared server, if this test has one
// (the judge's own option, before any "--" and the program's).
inline std::vector<std::string> judge_args(std::vector<std::string> args)
{
    if (const auto file = server()) {
        args.insert(std::find(args.begin(), args.end(), "--"), {"--kept-server", *file});
    }
    return args;
}

} // namespace pool
