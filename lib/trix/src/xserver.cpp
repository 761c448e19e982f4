#include "trix/xserver.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace trix
{

Xvfb::Xvfb(const std::string &screen, std::chrono::milliseconds timeout)
{
    int fds[2];
    if (pipe(fds) != 0) {
        throw std::runtime_error(std::string("pipe: ") + strerror(errno));
    }
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    const std::string fdarg = std::to_string(fds[1]);
    // Xvfb's chatter goes to a log only if asked for; it is noisy and harmless.
    const char *log = getenv("TRIX_XVFB_LOG");
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error(std::string("fork: ") + strerror(errno));
    }
    if (pid_ == 0) {
        int sink = open(log ? log : "/dev/null", O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(sink, 1);
        dup2(sink, 2);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        // The server must not outlive a harness that is killed outright.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) {
            _exit(1);
        }
        execlp("Xvfb", "Xvfb", "-displayfd", fdarg.c_str(), "-screen", "0", screen.c_str(),
               "-nolisten", "tcp", "-noreset", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);

    // The child holds the only write end: if it dies the read sees EOF rather
    // than hanging.
    std::string got;
    auto start = std::chrono::steady_clock::now();
    while (got.find('\n') == std::string::npos) {
        auto left = timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - start);
        pollfd p{fds[0], POLLIN, 0};
        int r = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (r < 0 && errno == EINTR) {
            continue;
        }
        char buf[64];
        ssize_t n = r > 0 ? read(fds[0], buf, sizeof buf) : -1;
        if (n <= 0) {
            close(fds[0]);
            kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
            if (r == 0) {
                throw std::runtime_error("Xvfb did not name a display within " +
                                         std::to_string(timeout.count()) + " ms");
            }
            if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
                throw std::runtime_error("cannot run Xvfb (is the xvfb package installed?)");
            }
            throw std::runtime_error("Xvfb exited before naming a display");
        }
        got.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    display_ = ":" + got.substr(0, got.find('\n'));
}

std::unique_ptr<Server> start_server(const std::string &kind, int width, int height, int depth,
                                     std::chrono::milliseconds timeout)
{
    (void)kind;
    std::string screen = std::to_string(std::max(width + 64, 1024)) + "x" +
                         std::to_string(std::max(height + 64, 768)) + "x" + std::to_string(depth);
    return std::make_unique<Xvfb>(screen, timeout);
}

Xvfb::~Xvfb()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

} // namespace trix
