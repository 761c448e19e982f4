#include "trix/exit_watch.hpp"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <thread>

namespace trix
{

std::unique_ptr<ExitWatch> ExitWatch::seize(pid_t pid, std::string &why)
{
    // SEIZE, not ATTACH: the process is not stopped, and the stop at its
    // exit carries the status its parent will see.
    if (ptrace(PTRACE_SEIZE, pid, nullptr, reinterpret_cast<void *>(PTRACE_O_TRACEEXIT)) != 0) {
        why = std::string("ptrace: ") + std::strerror(errno);
        return nullptr;
    }
    return std::unique_ptr<ExitWatch>(new ExitWatch(pid));
}

ExitWatch::~ExitWatch()
{
    using namespace std::chrono_literals;
    // Stopped to be let go: traced to the end, it could not be reaped by its
    // parent until we had waited for it.
    if (!attached_) {
        return;
    }
    // Refused for one that is already gone, which the wait below then frees.
    ptrace(PTRACE_INTERRUPT, pid_, nullptr, nullptr);
    const auto end = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < end) {
        int st = 0;
        const pid_t got = waitpid(pid_, &st, __WALL | WNOHANG);
        if (got < 0 || (got == pid_ && !WIFSTOPPED(st))) {
            return; // gone, and now its parent's to reap
        }
        if (got == pid_) {
            // A signal on its way in goes on with it.
            const int sig = (st >> 16) == 0 ? WSTOPSIG(st) : 0;
            if (ptrace(PTRACE_DETACH, pid_, nullptr, reinterpret_cast<void *>(sig)) == 0) {
                return;
            }
        }
        std::this_thread::sleep_for(1ms);
    }
}

std::optional<Exit> ExitWatch::wait(std::chrono::steady_clock::time_point deadline,
                                    std::string &why)
{
    using namespace std::chrono_literals;
    while (attached_) {
        int st = 0;
        const pid_t got = waitpid(pid_, &st, __WALL | WNOHANG);
        if (got < 0) {
            attached_ = false;
            why = std::string("waiting for it: ") + std::strerror(errno);
            return std::nullopt;
        }
        if (got == pid_ && (WIFEXITED(st) || WIFSIGNALED(st))) {
            attached_ = false;
            return Exit::from_wait_status(st);
        }
        if (got == pid_ && WIFSTOPPED(st)) {
            const int event = st >> 16;
            if (event == PTRACE_EVENT_EXIT) {
                unsigned long status = 0;
                const bool read = ptrace(PTRACE_GETEVENTMSG, pid_, nullptr, &status) == 0;
                // Let go before it is gone: its parent reaps it as ever.
                ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
                attached_ = false;
                if (!read) {
                    why = std::string("reading its exit: ") + std::strerror(errno);
                    return std::nullopt;
                }
                return Exit::from_wait_status(static_cast<int>(status));
            }
            if (event == PTRACE_EVENT_STOP) {
                // A group stop (SIGSTOP, SIGTSTP): stopped as it would be untraced.
                ptrace(PTRACE_LISTEN, pid_, nullptr, nullptr);
            } else {
                // A signal on its way in: delivered as if we were not here.
                ptrace(PTRACE_CONT, pid_, nullptr, reinterpret_cast<void *>(WSTOPSIG(st)));
            }
            continue;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        // A tracee's stops come with SIGCHLD only, which this library leaves
        // to its caller: looked for again shortly.
        std::this_thread::sleep_for(2ms);
    }
    why = "it was let go before it ended";
    return std::nullopt;
}

} // namespace trix
