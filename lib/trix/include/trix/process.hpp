// A child process under test, in a process group of its own: its stdout and
// stderr (read as they arrive, kept bounded), its exit status and its
// teardown.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

// What is kept of one output stream: all of its start and its last part.
struct Output {
    static constexpr std::size_t kHead = 1 << 20; // room for the diagnostics and a useful log
    static constexpr std::size_t kTail = 64 << 10;

    std::string head; // the first kHead bytes (or as many as the Process was asked to keep)
    std::string tail; // the last bytes after the head, at most kTail
    std::uint64_t bytes = 0;

    std::uint64_t left_out() const { return bytes - head.size() - tail.size(); }
    bool truncated() const { return left_out() > 0; }
    // The head, a line "[... N bytes left out ...]" where bytes are missing,
    // then the tail.
    std::string text() const;
};

// This process's environment with `changes` made: each name set to its
// value, or removed where the value is empty.
std::vector<std::string> environment_with(const std::map<std::string, std::string> &changes);

// How a child is started: the one way for the program under test and the
// X servers alike.
struct ChildSpec {
    std::string path;              // searched in PATH if it has no slash
    std::vector<std::string> args; // not including argv[0], which is `path`
    std::vector<std::string> env;  // the whole environment, NAME=VALUE
    int out = -1, err = -1;        // the child's stdout and stderr; -1 keeps this process's
    int in = -1;                   // the child's stdin; -1 for /dev/null
    int keep_fd = -1;              // left open across exec (Xvfb's -displayfd)
    int group_signal = SIGKILL;    // what ends the child's group if this process is signalled
    // Run in the child in place of exec, never returning (a supervisor that
    // runs the program itself); async-signal-safe calls only.
    void (*instead_of_exec)(char *const argv[], char *const envp[], void *data) = nullptr;
    void *data = nullptr;
};

struct Child {
    pid_t pid = -1; // also its process group
    int pidfd = -1; // readable once it has ended; the caller's to close
};

// Forks a child in a process group of its own (owned: see groups.hpp), sent
// SIGTERM should this process die, its stdin /dev/null unless given, and opens its pidfd
// (Linux 5.3 or later). Throws std::runtime_error if it cannot be started
// ("cannot run PATH: why"), having reaped what was started.
Child start_child(const ChildSpec &spec);

class Process
{
  public:
    // Starts `path` (searched in PATH if it has no slash) with `args` (not
    // including argv[0]); `env` entries are set on top of this process's
    // environment, an empty value removes the name. Throws
    // std::runtime_error if the program cannot be started. Of each stream,
    // `keep_head` bytes of its start are kept.
    Process(const std::string &path, const std::vector<std::string> &args,
            const std::map<std::string, std::string> &env = {},
            std::size_t keep_head = Output::kHead);
    // Ends the whole process group: terminate(kTeardownGrace).
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    static constexpr std::chrono::milliseconds kTeardownGrace{500};

    pid_t pid() const { return pid_; }
    // Readable once the process has ended, for poll(); owned by the Process.
    int pidfd() const { return pidfd_; }

    // What is kept of each stream, including anything already in the pipe.
    Output out_kept() const;
    Output err_kept() const;
    // The kept text (Output::text()), for messages and short outputs.
    std::string out() const { return out_kept().text(); }
    std::string err() const { return err_kept().text(); }
    // The start of stdout, where the diagnostics are.
    std::string out_head() const { return out_kept().head; }

    // Reaps without blocking; true while the process has not ended.
    bool running();
    // Waits for the end until `timeout`; the exit, or nothing on time-out.
    std::optional<Exit> wait(std::chrono::milliseconds timeout);
    std::optional<Exit> exit_info() const;
    // Peak resident memory of the ended process (the largest of it and the
    // children it waited for), in KiB; 0 while it runs.
    long peak_rss_kib() const;
    // Sends `sig` to the process alone, while it runs.
    void signal(int sig);
    // SIGTERM to the whole group, up to `grace` for the process to end, then
    // SIGKILL to what is left of the group. The exit, or nothing if the
    // process outlived even SIGKILL for a few seconds.
    std::optional<Exit> terminate(std::chrono::milliseconds grace);

  private:
    struct Stream {
        int fd = -1;
        std::size_t head_limit = Output::kHead;
        bool ended = false; // end of file seen (or a read error)
        Output kept;        // kept.tail unused: see `tail`
        std::string tail;   // up to 2 * kTail, trimmed as it grows
        void append(const char *data, std::size_t n);
        Output snapshot() const;
    };
    // Reads what `s` holds now without blocking; false at its end.
    bool pump(Stream &s) const;
    void read_loop();
    void stop_reader();
    void close_fds();

    pid_t pid_ = -1;
    int pidfd_ = -1;
    int wake_fd_ = -1; // an eventfd that stops the reader
    mutable std::mutex mu_;
    mutable Stream out_, err_;
    std::optional<Exit> exit_;
    long peak_rss_kib_ = 0;
    std::thread reader_;
};

} // namespace trix
