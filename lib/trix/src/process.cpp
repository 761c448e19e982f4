#include "trix/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace trix
{

Exit Exit::from_wait_status(int status)
{
    Exit e;
    if (WIFSIGNALED(status)) {
        e.signaled = true;
        e.signal = WTERMSIG(status);
    } else {
        e.code = WEXITSTATUS(status);
    }
    return e;
}

std::string Exit::describe() const
{
    if (signaled) {
        return "killed by signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
    }
    return "exit status " + std::to_string(code);
}

static void set_nonblocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

Process::Process(const std::string &path, const std::vector<std::string> &args,
                 const std::map<std::string, std::string> &env)
{
    // Build everything the child needs before fork: only async-signal-safe
    // calls are allowed after it.
    std::vector<std::string> envs;
    for (char **e = environ; *e; ++e) {
        std::string entry(*e);
        auto name = entry.substr(0, entry.find('='));
        if (env.count(name) == 0) {
            envs.push_back(entry);
        }
    }
    for (const auto &[name, value] : env) {
        if (!value.empty()) {
            envs.push_back(name + "=" + value);
        }
    }
    std::vector<char *> envp;
    for (auto &e : envs) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> argstore{path};
    argstore.insert(argstore.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : argstore) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    int out[2], err[2], report[2];
    if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) || pipe2(report, O_CLOEXEC)) {
        throw std::runtime_error(std::string("pipe: ") + strerror(errno));
    }
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error(std::string("fork: ") + strerror(errno));
    }
    if (pid_ == 0) {
        // The program must not outlive a harness that is killed outright.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) {
            _exit(127);
        }
        dup2(out[1], 1);
        dup2(err[1], 2);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        execvpe(path.c_str(), argv.data(), envp.data());
        int e = errno;
        (void)!write(report[1], &e, sizeof e);
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    close(report[1]);
    int child_errno = 0;
    ssize_t n = read(report[0], &child_errno, sizeof child_errno);
    close(report[0]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    set_nonblocking(out_fd_);
    set_nonblocking(err_fd_);
    if (n == sizeof child_errno) {
        wait(std::chrono::seconds(5));
        throw std::runtime_error("cannot run " + path + ": " + strerror(child_errno));
    }
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
}

Process::~Process()
{
    if (running()) {
        kill(pid_, SIGKILL);
        int status;
        waitpid(pid_, &status, 0);
    }
    for (int fd : {out_fd_, err_fd_, pidfd_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

void Process::drain()
{
    char buf[4096];
    for (auto [fd, dest] : {std::pair{out_fd_, &out_}, std::pair{err_fd_, &err_}}) {
        if (fd < 0) {
            continue;
        }
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) {
            dest->append(buf, static_cast<size_t>(n));
        }
    }
}

const std::string &Process::out()
{
    drain();
    return out_;
}

const std::string &Process::err()
{
    drain();
    return err_;
}

bool Process::running()
{
    if (exit_) {
        return false;
    }
    int status;
    rusage usage{};
    pid_t r = wait4(pid_, &status, WNOHANG, &usage);
    if (r == pid_) {
        exit_ = Exit::from_wait_status(status);
        peak_rss_kib_ = usage.ru_maxrss;
        drain();
        return false;
    }
    return true;
}

std::optional<Exit> Process::wait(std::chrono::milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    while (running()) {
        drain();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        // The pidfd becomes readable when the child ends; the pipes keep the
        // wait short enough to drain them so the child never blocks on a write.
        pollfd fds[3] = {{pidfd_, POLLIN, 0}, {out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        int timeout_ms = static_cast<int>(std::min<long>(left.count(), 50));
        if (pidfd_ < 0) {
            fds[0].fd = -1;
        }
        poll(fds, 3, timeout_ms);
    }
    drain();
    return exit_;
}

void Process::signal(int sig)
{
    if (running()) {
        kill(pid_, sig);
    }
}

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

} // namespace

std::optional<bool> Process::idle()
{
    if (!running()) {
        return false;
    }
    // A launcher (apitrace trace, say) waits for the program it started:
    // follow it down to the one process that does not.
    pid_t target = pid_;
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
    int pidfd = target == pid_ ? pidfd_ : static_cast<int>(syscall(SYS_pidfd_open, target, 0));
    if (pidfd < 0 || call->arg0 <= 0) {
        return std::nullopt;
    }
    int fd = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, static_cast<int>(call->arg0 - 1), 0));
    if (pidfd != pidfd_) {
        close(pidfd);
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
