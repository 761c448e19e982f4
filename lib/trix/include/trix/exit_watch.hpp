// The exit status of a process that is not the caller's child: the program
// that owns the window when a launcher (`tri-param | cat`, `timeout 60
// tri-param`) stands between it and us. Only its parent can wait for it, and
// a launcher may not pass its status on, so it is traced from just before
// it is asked to end and let go at the stop the kernel makes as it exits.
#pragma once

#include "trix/process.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

namespace trix
{

class ExitWatch
{
  public:
    // Attaches to `pid` without stopping it; nothing, and `why`, where the
    // kernel refuses (another tracer, a policy against tracing).
    static std::unique_ptr<ExitWatch> seize(pid_t pid, std::string &why);
    ~ExitWatch(); // lets go of a process still traced
    ExitWatch(const ExitWatch &) = delete;
    ExitWatch &operator=(const ExitWatch &) = delete;

    // Passes on every signal the process gets until it exits, then lets it
    // go; its exit, or nothing if it still runs at `deadline` or was lost
    // (`why` says how). Only the thread that seized it may call this.
    std::optional<Exit> wait(std::chrono::steady_clock::time_point deadline, std::string &why);

  private:
    explicit ExitWatch(pid_t pid) : pid_(pid) {}
    pid_t pid_;
    bool attached_ = true;
};

} // namespace trix
