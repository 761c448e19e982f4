/*
 * Starts child programs in process groups of their own, collects their output and sees them ended.
 * start_child forks and execs, reporting a failed exec back through a pipe, and returns a pid with
 * a pidfd. Process builds on it: a reader thread drains stdout and stderr into bounded Streams,
 * while the owner's calls poll the pidfd and reap through running(). The mutex mu_ guards the
 * streams and the exit record between the two sides. Destruction ends the group first, then the
 * reader, and closes the descriptors last.
 */
#include "trix/process.hpp"

#include "trix/groups.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace trix
{

// Expects the status of a child that has ended. Exit status 3 gives code 3; death by SIGKILL gives
// signaled with signal 9, and code keeps its default.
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

std::string Output::text() const
{
    if (!truncated()) {
        return head + tail;
    }
    std::string t = head;
    // The marker starts on a line of its own even when the head was cut in mid-line.
    if (!t.empty() && t.back() != '\n') {
        t += '\n';
    }
    t += "[... " + std::to_string(left_out()) + " bytes left out ...]\n";
    return t + tail;
}

// The head fills first and never changes afterwards; the rest goes to the tail. With a head_limit
// of 10 and 4 bytes held, 9 new bytes put 6 in the head and 3 in the tail.
void Process::Stream::append(const char *data, std::size_t n)
{
    kept.bytes += n;
    if (kept.head.size() < head_limit) {
        std::size_t k = std::min(n, head_limit - kept.head.size());
        kept.head.append(data, k);
        data += k;
        n -= k;
    }
    // A chunk this large replaces the whole tail, since nothing older could still be among the
    // last kTail bytes.
    if (n >= Output::kTail) {
        tail.assign(data + n - Output::kTail, Output::kTail);
    } else if (n > 0) {
        tail.append(data, n);
        // Trimmed in halves, so that a steady trickle costs no copy per read.
        if (tail.size() > 2 * Output::kTail) {
            tail.erase(0, tail.size() - Output::kTail);
        }
    }
}

Output Process::Stream::snapshot() const
{
    Output o;
    o.head = kept.head;
    o.bytes = kept.bytes;
    // Between trims the stored tail may hold up to twice kTail, so the copy is cut to size here.
    o.tail = tail.size() > Output::kTail ? tail.substr(tail.size() - Output::kTail) : tail;
    return o;
}

// The caller must hold mu_, because the reader thread and the owner's calls both pump the same
// streams. Returns false once the stream has ended or has no descriptor.
bool Process::pump(Stream &s) const
{
    if (s.fd < 0 || s.ended) {
        return false;
    }
    // What the pipe holds now, and no more: a writer that never stops must
    // not keep this reading (and the lock held) for ever.
    int queued = 0;
    if (ioctl(s.fd, FIONREAD, &queued) != 0) {
        queued = 0;
    }
    char buf[64 << 10];
    // At least one read is made even with nothing queued, since end of file shows only as a read
    // of 0. The descriptor is non-blocking, so an open but empty pipe gives EAGAIN instead of a
    // wait.
    long left = std::max(queued, 1);
    while (left > 0) {
        ssize_t n = read(s.fd, buf, sizeof buf);
        if (n > 0) {
            s.append(buf, static_cast<std::size_t>(n));
            left -= n;
        } else if (n == 0) {
            s.ended = true;
            return false;
        } else if (errno != EINTR) {
            if (errno != EAGAIN) {
                s.ended = true;
            }
            return !s.ended;
        }
    }
    return true;
}

// An empty value removes the variable: with A set to "" and B to "2", any inherited A and B are
// dropped and only B=2 is added.
std::vector<std::string> environment_with(const std::map<std::string, std::string> &changes)
{
    std::vector<std::string> envs;
    for (char **e = environ; *e; ++e) {
        std::string entry(*e);
        if (changes.count(entry.substr(0, entry.find('='))) == 0) {
            envs.push_back(entry);
        }
    }
    for (const auto &[name, value] : changes) {
        if (!value.empty()) {
            envs.push_back(name + "=" + value);
        }
    }
    return envs;
}

namespace
{

// The pointers lead into v's strings, so v must outlive the result and stay unchanged. The closing
// null is what exec requires.
std::vector<char *> pointers(std::vector<std::string> &v)
{
    std::vector<char *> p;
    for (auto &s : v) {
        p.push_back(s.data());
    }
    p.push_back(nullptr);
    return p;
}

void reap(pid_t pid)
{
    // Disowned before the wait, because once the child is reaped its number may be given to
    // another process.
    disown_group(pid);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

// On success the caller owns both the pid, which it must reap, and the pidfd. A failure throws,
// with any child already reaped.
Child start_child(const ChildSpec &spec)
{
    // Everything the child needs is made before fork: only async-signal-safe
    // calls are allowed after it.
    std::vector<std::string> argstore{spec.path};
    argstore.insert(argstore.end(), spec.args.begin(), spec.args.end());
    std::vector<std::string> envstore = spec.env;
    auto argv = pointers(argstore);
    auto envp = pointers(envstore);
    // This pipe tells a failed exec from a good one. A successful exec closes the write end
    // through O_CLOEXEC and the parent reads 0 bytes; a failed one sends its errno first.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + strerror(errno));
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        close(report[0]);
        close(report[1]);
        throw std::runtime_error(std::string("fork: ") + strerror(e));
    }
    if (pid == 0) {
        // The child must not outlive a harness that is killed outright.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no signal would ever come, so the changed
        // parent pid is checked for as well.
        if (getppid() != parent) {
            _exit(127);
        }
        // Its own group, so that teardown reaches whatever it starts.
        setpgid(0, 0);
        if (spec.out >= 0) {
            // The copy made by dup2 does not carry close-on-exec, so it survives the exec while
            // the original closes.
            dup2(spec.out, 1);
        }
        if (spec.err >= 0) {
            dup2(spec.err, 2);
        }
        if (spec.in >= 0) {
            dup2(spec.in, 0);
        } else {
            int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
            dup2(devnull, 0);
        }
        if (spec.keep_fd >= 0) {
            // Clears close-on-exec, so that this one descriptor stays open under the same number
            // in the new program.
            fcntl(spec.keep_fd, F_SETFD, 0);
        }
        if (spec.instead_of_exec) {
            close(report[1]); // started: what it runs reports for itself
            spec.instead_of_exec(argv.data(), envp.data(), spec.data);
            _exit(127);
        }
        execvpe(spec.path.c_str(), argv.data(), envp.data());
        int e = errno;
        (void)!write(report[1], &e, sizeof e);
        // Plain exit would run the parent's exit handlers and flush its copied stdio buffers a
        // second time.
        _exit(127);
    }
    // Here too: the group must exist before anyone signals it.
    setpgid(pid, pid);
    own_group(pid, spec.group_signal);
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    // Saved now, because the calls below may overwrite errno.
    const int pidfd_errno = errno;
    // The parent's own write end must go before the read, or end of file would never arrive.
    close(report[1]);
    int child_errno = 0;
    ssize_t n;
    while ((n = read(report[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (n == sizeof child_errno) {
        reap(pid);
        if (pidfd >= 0) {
            close(pidfd);
        }
        throw std::runtime_error("cannot run " + spec.path + ": " + strerror(child_errno));
    }
    // Without a pidfd there is nothing to poll for the child's end, so the running child is killed
    // and reaped before the throw.
    if (pidfd < 0) {
        kill(-pid, SIGKILL);
        reap(pid);
        throw std::runtime_error(std::string("pidfd_open: ") + strerror(pidfd_errno) +
                                 (pidfd_errno == ENOSYS ? " (Linux 5.3 or later is needed)" : ""));
    }
    return {pid, pidfd};
}

Process::Process(const std::string &path, const std::vector<std::string> &args,
                 const std::map<std::string, std::string> &env, std::size_t keep_head)
{
    out_.head_limit = err_.head_limit = keep_head;
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    // The destructor does not run when a constructor throws, so each failure path has to close by
    // hand what is open so far.
    auto close_all = [&] {
        for (int fd : {out[0], out[1], err[0], err[1], wake_fd_, pidfd_}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    };
    auto fail = [&](const std::string &what, int e) {
        close_all();
        throw std::runtime_error(what + ": " + strerror(e));
    };
    if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
        fail("pipe", errno);
    }
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        fail("eventfd", errno);
    }
    ChildSpec spec;
    spec.path = path;
    spec.args = args;
    spec.env = environment_with(env);
    spec.out = out[1];
    spec.err = err[1];
    spec.group_signal = SIGKILL;
    try {
        Child c = start_child(spec);
        pid_ = c.pid;
        pidfd_ = c.pidfd;
    } catch (...) {
        close_all();
        throw;
    }
    // While the parent held the write ends, the pipes would never report end of file, even after
    // the program had gone.
    for (int *fd : {&out[1], &err[1]}) {
        close(*fd);
        *fd = -1;
    }
    out_.fd = out[0];
    err_.fd = err[0];
    for (int fd : {out_.fd, err_.fd}) {
        // pump relies on this to return with EAGAIN instead of blocking while it holds the lock.
        // It affects only the read ends; the program's writes still block as usual.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    // Signals are for the owner's threads: the reader starts with all blocked.
    sigset_t all, old;
    sigfillset(&all);
    // Done after start_child, because the program would otherwise inherit a mask with everything
    // blocked.
    pthread_sigmask(SIG_BLOCK, &all, &old);
    try {
        reader_ = std::thread([this] { read_loop(); });
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    } catch (const std::system_error &e) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        kill(-pid_, SIGKILL);
        reap(pid_);
        // These two descriptors are also in out_ and err_ by now, so they are cleared to keep
        // close_fds and close_all from closing them twice.
        out[0] = err[0] = -1;
        close_fds();
        close_all();
        throw std::runtime_error(std::string("reader thread: ") + e.what());
    }
}

Process::~Process()
{
    terminate(kTeardownGrace);
    // The reader must be joined before the descriptors it polls are closed.
    stop_reader();
    close_fds();
    for (int fd : {wake_fd_, pidfd_}) {
        close(fd);
    }
}

void Process::close_fds()
{
    for (Stream *s : {&out_, &err_}) {
        if (s->fd >= 0) {
            close(s->fd);
            s->fd = -1;
        }
    }
}

// Reads both pipes as data arrives until both end or the owner stops it, so
// that the program never blocks on a full pipe.
void Process::read_loop()
{
    for (;;) {
        pollfd fds[3] = {{-1, POLLIN, 0}, {-1, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        {
            // The lock covers only the copying, so out_kept and err_kept can get in while poll
            // waits. The copies stay valid because this thread alone closes the pipes while it
            // runs; poll skips negative entries.
            std::lock_guard<std::mutex> lock(mu_);
            fds[0].fd = out_.fd;
            fds[1].fd = err_.fd;
        }
        if (fds[0].fd < 0 && fds[1].fd < 0) {
            return;
        }
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[2].revents) {
            return;
        }
        std::lock_guard<std::mutex> lock(mu_);
        Stream *streams[2] = {&out_, &err_};
        for (int i = 0; i < 2; ++i) {
            Stream &s = *streams[i];
            if (fds[i].revents == 0 || s.fd < 0) {
                continue;
            }
            pump(s);
            // The stream may have been marked as ended by out_kept or err_kept, which leave the
            // closing to this thread.
            if (s.ended) {
                close(s.fd);
                s.fd = -1;
            }
        }
    }
}

void Process::stop_reader()
{
    if (reader_.joinable()) {
        std::uint64_t one = 1;
        (void)!write(wake_fd_, &one, sizeof one);
        // A reader that has already returned still needs this join, as destroying a joinable
        // std::thread terminates the program.
        reader_.join();
    }
}

// Pumps before copying, so that output already in the pipe is included even if the reader thread
// has not got to it yet.
Output Process::out_kept() const
{
    std::lock_guard<std::mutex> lock(mu_);
    pump(out_);
    return out_.snapshot();
}

Output Process::err_kept() const
{
    std::lock_guard<std::mutex> lock(mu_);
    pump(err_);
    return err_.snapshot();
}

// Also reaps: the first call after the child ends stores its exit and peak memory. Later calls
// return from exit_ without waiting again on a pid that may have been reused.
bool Process::running()
{
    std::lock_guard<std::mutex> lock(mu_);
    if (exit_) {
        return false;
    }
    int status;
    rusage usage{};
    pid_t r = wait4(pid_, &status, WNOHANG, &usage);
    if (r == pid_) {
        exit_ = Exit::from_wait_status(status);
        peak_rss_kib_ = usage.ru_maxrss;
        return false;
    }
    return true;
}

std::optional<Exit> Process::exit_info() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return exit_;
}

long Process::peak_rss_kib() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return peak_rss_kib_;
}

// Returns nothing if the child is still running at the deadline. The pidfd becomes readable when
// the child ends, but poll does not reap it; the next running() does. A timeout of zero checks
// once.
std::optional<Exit> Process::wait(std::chrono::milliseconds timeout)
{
    using namespace std::chrono;
    const auto deadline = Clock::now() + timeout;
    while (running()) {
        auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            return std::nullopt;
        }
        // Rounded up, or the last millisecond would spin.
        auto ms = duration_cast<milliseconds>(left + milliseconds(1) - nanoseconds(1));
        pollfd p{pidfd_, POLLIN, 0};
        // Capped at about 12 days to fit poll's int; the loop goes round again for the rest, and
        // likewise after an interrupted poll.
        poll(&p, 1, static_cast<int>(std::min<long long>(ms.count(), 1 << 30)));
    }
    return exit_info();
}

void Process::signal(int sig)
{
    if (running()) {
        kill(pid_, sig);
    }
}

// Asks the group to end with SIGTERM, and after grace kills it with SIGKILL. The result is empty
// if the child has still not been reaped 5 seconds after that. For a child that has already ended,
// only the rest of its group is dealt with.
std::optional<Exit> Process::terminate(std::chrono::milliseconds grace)
{
    auto group = [this](int sig) {
        // Only if the child could not make its group is the group missing.
        if (kill(-pid_, sig) != 0 && errno == ESRCH && running()) {
            kill(pid_, sig);
        }
    };
    if (running()) {
        group(SIGTERM);
        if (!wait(grace)) {
            group(SIGKILL);
            wait(std::chrono::seconds(5));
        }
    }
    // A launcher's children are in the group too, and may outlive it.
    kill(-pid_, SIGKILL);
    disown_group(pid_);
    return exit_info();
}

} // namespace trix
