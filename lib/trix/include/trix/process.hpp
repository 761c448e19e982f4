// A child process under test: its stdout and stderr, its exit status, and
// whether it is idle in its event loop.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace trix
{

using Clock = std::chrono::steady_clock;

// How a process ended.
struct Exit {
    bool signaled = false;
    int code = 0;   // exit status when !signaled
    int signal = 0; // terminating signal when signaled

    static Exit from_wait_status(int status);
    bool is_status(int c) const { return !signaled && code == c; }
    std::string describe() const; // "exit status 1", "killed by signal 11 (Segmentation fault)"
};

class Process
{
  public:
    // Starts `path` (searched in PATH if it has no slash) with `args` (not
    // including argv[0]); `env` entries are set on top of this process's
    // environment, an empty value removes the name. Throws
    // std::runtime_error if the program cannot be started.
    Process(const std::string &path, const std::vector<std::string> &args,
            const std::map<std::string, std::string> &env = {});
    ~Process(); // kills (SIGKILL) and reaps a process still running
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    pid_t pid() const { return pid_; }
    int pidfd() const { return pidfd_; }

    // Everything the process has written so far (drains the pipes).
    const std::string &out();
    const std::string &err();

    // Reaps without blocking; true while the process has not ended.
    bool running();
    // Waits for the end until `timeout`; the exit, or nothing on time-out.
    std::optional<Exit> wait(std::chrono::milliseconds timeout);
    std::optional<Exit> exit_info() const { return exit_; }
    // Peak resident memory of the ended process, in KiB (0 while it runs).
    long peak_rss_kib() const { return peak_rss_kib_; }
    void signal(int sig);

    // True when the main thread sleeps in select() on its X connection with
    // nothing left to read: every event sent to it has been handled, and any
    // drawing it caused is done. Nothing if that cannot be told on this
    // system (no /proc access), in which case callers fall back to waiting
    // for a stable image.
    std::optional<bool> idle();

  private:
    void drain();
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    int pidfd_ = -1;
    std::string out_, err_;
    std::optional<Exit> exit_;
    long peak_rss_kib_ = 0;
};

} // namespace trix
