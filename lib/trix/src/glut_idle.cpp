#include "trix/glut_idle.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace trix
{

namespace
{

// The blocked system call of a process's main thread: its number and first
// two arguments; nothing if it is running or cannot be read.
struct Blocked {
    long nr = -1;
    long arg0 = 0, arg1 = 0;
};

std::optional<Blocked> blocked_in(pid_t pid, bool &readable)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/syscall");
    std::string first, a0, a1;
    readable = static_cast<bool>(f >> first);
    if (!readable || first == "running" || !(f >> a0 >> a1)) {
        return std::nullopt;
    }
    try {
        return Blocked{std::stol(first), std::stol(a0, nullptr, 16), std::stol(a1, nullptr, 16)};
    } catch (const std::exception &) {
        readable = false;
        return std::nullopt;
    }
}

std::vector<pid_t> children_of(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> out;
    for (pid_t c; f >> c;) {
        out.push_back(c);
    }
    return out;
}

bool ended(int pidfd)
{
    pollfd p{pidfd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

// The process a launcher waits for, followed down to the one that does
// not, and the call its main thread is blocked in. Nothing if /proc cannot
// be read; a call of -1 if it is running.
std::optional<std::pair<pid_t, Blocked>> sleeper(pid_t pid)
{
    pid_t target = pid;
    bool readable = false;
    auto call = blocked_in(target, readable);
    for (int depth = 0; depth < 4 && call && (call->nr == SYS_wait4 || call->nr == SYS_waitid);
         ++depth) {
        auto kids = children_of(target);
        if (kids.size() != 1) {
            break;
        }
        target = kids.front();
        call = blocked_in(target, readable);
    }
    if (!readable) {
        return std::nullopt;
    }
    return std::make_pair(target, call.value_or(Blocked{}));
}

// A copy of descriptor `fd` of `target`; -1 if it cannot be had.
int fd_of(pid_t target, pid_t pid, int pidfd, int fd)
{
    if (fd < 0) {
        return -1;
    }
    int target_fd = target == pid ? pidfd : static_cast<int>(syscall(SYS_pidfd_open, target, 0));
    if (target_fd < 0) {
        return -1;
    }
    int copy = static_cast<int>(syscall(SYS_pidfd_getfd, target_fd, fd, 0));
    if (target_fd != pidfd) {
        close(target_fd);
    }
    return copy;
}

// Whether nothing waits unread on `fd` (a copy, closed here).
std::optional<bool> drained(int fd)
{
    if (fd < 0) {
        return std::nullopt;
    }
    int pending = 0;
    int rc = ioctl(fd, FIONREAD, &pending);
    close(fd);
    if (rc != 0) {
        return std::nullopt;
    }
    return pending == 0;
}

// A copy of the one descriptor the main thread of `pid` (or of the program a
// launcher waits for) sleeps on in select(), or with `poll_too` in poll();
// -1 if it waits on anything else, runs or has ended. Nothing if that cannot
// be told.
std::optional<int> sleeping_on(pid_t pid, int pidfd, bool poll_too)
{
    if (ended(pidfd)) {
        return -1;
    }
    auto s = sleeper(pid);
    if (!s) {
        return std::nullopt;
    }
    auto [target, call] = *s;
    int fd = -1;
    if (call.nr == SYS_select || call.nr == SYS_pselect6) {
        // GLUT's loop sleeps in select() on its one X connection, nfds = fd + 1.
        if (call.arg0 <= 0) {
            return std::nullopt;
        }
        fd = static_cast<int>(call.arg0 - 1);
    } else if (poll_too && (call.nr == SYS_poll || call.nr == SYS_ppoll) && call.arg1 == 1) {
        // Xlib waiting for one event sleeps in poll() on its connection alone.
        pollfd p{};
        iovec local{&p, sizeof p}, remote{reinterpret_cast<void *>(call.arg0), sizeof p};
        if (process_vm_readv(target, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(sizeof p)) {
            return std::nullopt;
        }
        fd = p.fd;
    } else {
        return -1;
    }
    int copy = fd_of(target, pid, pidfd, fd);
    return copy < 0 ? std::nullopt : std::optional<int>(copy);
}

// An X connection: a stream socket to an X server's socket.
bool x_connection(int fd)
{
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) != 0) {
        return false;
    }
    if (peer.ss_family == AF_UNIX) {
        const auto &un = reinterpret_cast<const sockaddr_un &>(peer);
        return std::string(un.sun_path, sizeof un.sun_path).find("/.X11-unix/X") !=
               std::string::npos;
    }
    return peer.ss_family == AF_INET || peer.ss_family == AF_INET6;
}

} // namespace

std::string proc_file(const std::string &path)
{
    // Not a stream: reading a file of a process that ends meanwhile fails
    // with ESRCH, which a stream buffer throws as an exception.
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return out;
    }
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return out;
}

std::optional<bool> threads_wait(pid_t pid)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d) {
        return std::nullopt;
    }
    bool waiting = true;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        const std::string stat = proc_file(dir + "/" + e->d_name + "/stat");
        auto close_paren = stat.rfind(')');
        if (close_paren == std::string::npos || close_paren + 2 >= stat.size()) {
            continue; // ended while we looked
        }
        const char state = stat[close_paren + 2];
        if (state == 'R' || state == 'D') {
            waiting = false;
            break;
        }
    }
    closedir(d);
    return waiting;
}

std::optional<bool> glut_idle(pid_t pid, int pidfd)
{
    auto fd = sleeping_on(pid, pidfd, false);
    if (!fd || *fd < 0) {
        return fd ? std::optional<bool>(false) : std::nullopt;
    }
    return drained(*fd);
}

std::optional<bool> waits_on_x(pid_t pid, int pidfd)
{
    auto fd = sleeping_on(pid, pidfd, true);
    if (!fd || *fd < 0) {
        return fd ? std::optional<bool>(false) : std::nullopt;
    }
    if (!x_connection(*fd)) {
        close(*fd);
        return false;
    }
    return drained(*fd);
}

} // namespace trix
