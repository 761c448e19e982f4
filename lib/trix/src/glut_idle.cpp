#include "trix/glut_idle.hpp"

#include <fstream>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace trix
{

namespace
{

// The blocked system call of a process's main thread: its number and first
// argument; nothing if it is running or cannot be read.
struct Blocked {
    long nr = -1;
    long arg0 = 0;
};

std::optional<Blocked> blocked_in(pid_t pid, bool &readable)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/syscall");
    std::string first, a0;
    readable = static_cast<bool>(f >> first);
    if (!readable || first == "running" || !(f >> a0)) {
        return std::nullopt;
    }
    try {
        return Blocked{std::stol(first), std::stol(a0, nullptr, 16)};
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

} // namespace

std::optional<bool> glut_idle(pid_t pid, int pidfd)
{
    if (ended(pidfd)) {
        return false;
    }
    // A launcher waits for the program it started: follow it down to the
    // one process that does not.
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
    // GLUT's loop sleeps in select() on its one X connection, nfds = fd + 1.
    if (!call || (call->nr != SYS_select && call->nr != SYS_pselect6)) {
        return false;
    }
    int target_fd = target == pid ? pidfd : static_cast<int>(syscall(SYS_pidfd_open, target, 0));
    if (target_fd < 0 || call->arg0 <= 0) {
        return std::nullopt;
    }
    int fd =
        static_cast<int>(syscall(SYS_pidfd_getfd, target_fd, static_cast<int>(call->arg0 - 1), 0));
    if (target_fd != pidfd) {
        close(target_fd);
    }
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

} // namespace trix
