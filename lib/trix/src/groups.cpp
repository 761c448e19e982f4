#include "trix/groups.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace trix
{

namespace
{

// Fixed and lock-free: the signal handler reads it.
constexpr int kGroups = 256;
std::atomic<pid_t> groups[kGroups];
std::atomic<int> signals[kGroups];

// A slot is written only while free -> writing, and read by the handler only
// once it has taken it (set -> taken), so the handler never sees half a path.
enum Slot { kFree, kWriting, kSet, kTaken };
constexpr int kPaths = 64;
char paths[kPaths][PATH_MAX];
std::atomic<int> path_state[kPaths];

void remove_paths()
{
    bool taken[kPaths] = {};
    for (int i = 0; i < kPaths; ++i) {
        int set = kSet;
        taken[i] = path_state[i].compare_exchange_strong(set, kTaken);
    }
    // Files first, then the directories they were in, whatever the order owned.
    for (int i = 0; i < kPaths; ++i) {
        if (taken[i]) {
            unlink(paths[i]);
        }
    }
    for (int i = 0; i < kPaths; ++i) {
        if (taken[i]) {
            rmdir(paths[i]);
        }
    }
}

void on_signal(int sig)
{
    for (int i = 0; i < kGroups; ++i) {
        pid_t g = groups[i].load();
        int with = signals[i].load();
        if (g > 0) {
            kill(-g, with ? with : SIGKILL);
        }
    }
    remove_paths();
    signal(sig, SIG_DFL);
    raise(sig);
}

// ---- The watcher: a process of its own that outlives this one for one
// thing, to end the groups and remove the paths still owned when this one
// ends, even by SIGKILL (which no handler sees). It is told of each as it is
// owned and disowned, over a socket whose messages each arrive whole.

// This process's end of the socket; -1 without a watcher.
std::atomic<int> watcher{-1};

struct Message {
    char op; // 'g' a group owned, 'G' disowned; 'p' a path owned, 'P' disowned
    pid_t pid;
    int sig;
    char path[PATH_MAX];
};

void tell(char op, pid_t pid, int sig, const char *path)
{
    const int fd = watcher.load();
    if (fd < 0) {
        return;
    }
    Message m{};
    m.op = op;
    m.pid = pid;
    m.sig = sig;
    size_t size = offsetof(Message, path);
    if (path) {
        const size_t n = strlen(path);
        memcpy(m.path, path, n + 1);
        size += n + 1;
    }
    while (send(fd, &m, size, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

struct Watched {
    pid_t pgid;
    int sig;
    int pidfd; // of the group's leader, to see it end; -1 if it already had
};

// How long a group ended with a signal that lets it clean up (a server's
// SIGTERM: its socket and lock) has before SIGKILL: beyond Weston's
// supervisor's own 5 s.
constexpr int kCleanupMs = 8000;

[[noreturn]] void watch(int sock, int judge)
{
    // Outside the judge's group, so that what ends the group (Ctrl-C, a CI
    // runner's kill of it) leaves the one process that cleans up after it.
    setpgid(0, 0);
    struct sigaction ignore {
    };
    ignore.sa_handler = SIG_IGN;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU}) {
        sigaction(sig, &ignore, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Nothing of the judge's held open: a reader of its output sees the end
    // when the judge ends. (Its own two above the standard three, which a
    // judge started with one closed may have had them in.)
    sock = fcntl(sock, F_DUPFD_CLOEXEC, 3);
    judge = fcntl(judge, F_DUPFD_CLOEXEC, 3);
    const int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd < 3; ++fd) {
        dup2(devnull, fd);
    }
    const unsigned lo = static_cast<unsigned>(std::min(sock, judge));
    const unsigned hi = static_cast<unsigned>(std::max(sock, judge));
    for (auto [from, to] : {std::pair{3u, lo - 1}, {lo + 1, hi - 1}, {hi + 1, ~0u}}) {
        if (from <= to) {
            syscall(SYS_close_range, from, to, 0);
        }
    }
    std::vector<Watched> groups;
    std::vector<std::string> paths;
    auto take = [&](const Message &m) {
        if (m.op == 'g') {
            groups.push_back({m.pid, m.sig, static_cast<int>(syscall(SYS_pidfd_open, m.pid, 0))});
        } else if (m.op == 'G') {
            for (auto g = groups.begin(); g != groups.end(); ++g) {
                if (g->pgid == m.pid) {
                    if (g->pidfd >= 0) {
                        close(g->pidfd);
                    }
                    groups.erase(g);
                    break;
                }
            }
        } else if (m.op == 'p') {
            paths.emplace_back(m.path);
        } else if (m.op == 'P') {
            auto at = std::find(paths.begin(), paths.end(), std::string(m.path));
            if (at != paths.end()) {
                paths.erase(at);
            }
        }
    };
    for (bool judge_ended = false;;) {
        pollfd p[2] = {{sock, POLLIN, 0}, {judge, POLLIN, 0}};
        if (!judge_ended && poll(p, 2, -1) < 0) {
            continue; // EINTR
        }
        judge_ended = judge_ended || p[1].revents;
        Message m{};
        const ssize_t n = recv(sock, &m, sizeof m, judge_ended ? MSG_DONTWAIT : 0);
        if (n > 0) {
            take(m);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        break; // the judge has ended (and all it told is read), or its socket has
    }
    // The judge ended with these still its own: as its signal handler would.
    for (const auto &g : groups) {
        kill(-g.pgid, g.sig ? g.sig : SIGKILL);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCleanupMs);
    for (const auto &g : groups) {
        if (g.sig && g.sig != SIGKILL && g.pidfd >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd p{g.pidfd, POLLIN, 0};
            poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
        }
        kill(-g.pgid, SIGKILL); // what is left of it: a launcher's children
    }
    for (const auto &path : paths) {
        unlink(path.c_str());
    }
    for (const auto &path : paths) {
        rmdir(path.c_str());
    }
    _exit(0);
}

} // namespace

void own_group(pid_t pgid, int sig)
{
    for (int i = 0; i < kGroups; ++i) {
        pid_t free = 0;
        if (groups[i].compare_exchange_strong(free, pgid)) {
            signals[i].store(sig);
            break;
        }
    }
    tell('g', pgid, sig, nullptr);
}

void disown_group(pid_t pgid)
{
    tell('G', pgid, 0, nullptr);
    for (auto &g : groups) {
        pid_t mine = pgid;
        if (g.compare_exchange_strong(mine, 0)) {
            signals[&g - groups].store(0);
            return;
        }
    }
}

void own_path(const std::string &path)
{
    if (path.empty() || path.size() >= PATH_MAX) {
        return;
    }
    for (int i = 0; i < kPaths; ++i) {
        int free = kFree;
        if (path_state[i].compare_exchange_strong(free, kWriting)) {
            memcpy(paths[i], path.c_str(), path.size() + 1);
            path_state[i].store(kSet);
            break;
        }
    }
    tell('p', 0, 0, path.c_str());
}

void disown_path(const std::string &path)
{
    if (path.empty() || path.size() >= PATH_MAX) {
        return;
    }
    tell('P', 0, 0, path.c_str());
    for (int i = 0; i < kPaths; ++i) {
        if (path_state[i].load() == kSet && path == paths[i]) {
            int set = kSet;
            path_state[i].compare_exchange_strong(set, kFree);
            return;
        }
    }
}

void end_groups_on_signals()
{
    // The watcher, forked while this process has no other thread and has
    // started nothing yet.
    int pair[2];
    const int self = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
    if (watcher.load() < 0 && self >= 0 &&
        socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) == 0) {
        const pid_t pid = fork();
        if (pid == 0) {
            close(pair[0]);
            watch(pair[1], self);
        }
        close(pair[1]);
        if (pid > 0) {
            watcher.store(pair[0]);
        } else {
            close(pair[0]);
        }
    }
    if (self >= 0) {
        close(self);
    }
    struct sigaction sa {
    };
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(sig, &sa, nullptr);
    }
}

} // namespace trix
