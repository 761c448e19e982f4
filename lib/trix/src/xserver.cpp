/*
 * Starts, watches and stops the X servers that test clients talk to: an Xvfb, a headless Weston
 * with its Xwayland, or one that is already running and described in a JSON file. A start writes a
 * fresh cookie, spawns the server, then waits under one deadline for both a sign of readiness and
 * the end of the process, so an early death is reported with the tail of its log. child_, pidfd_
 * and exit_status_ carry the process between spawn(), wait_end() and stop(), which reap it once
 * and keep its status. Weston runs below a forked supervisor that reaps its orphans and removes
 * the runtime directory.
 */
#include "trix/xserver.hpp"

#include "trix/groups.hpp"
#include "trix/output.hpp"
#include "trix/process.hpp"

#include <X11/Xauth.h>
#include <dirent.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

extern char **environ;

namespace trix
{

namespace
{

using Clock = std::chrono::steady_clock;

// A file descriptor closed on every path out of a constructor.
struct Fd {
    // -1 stands for no descriptor, and neither reset() nor the destructor closes anything then.
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    // Closes what is held before taking `f`. Without an argument it closes early, as Xvfb's
    // constructor does with its copy of the pipe's write end.
    void reset(int f = -1)
    {
        if (fd >= 0) {
            close(fd);
        }
        fd = f;
    }
    // Ownership passes to the caller, who has to close the descriptor; connect_x hands out its
    // socket this way on success and lets the destructor close it on failure.
    int release()
    {
        int f = fd;
        fd = -1;
        return f;
    }
};

// The time left until `deadline`, in the form poll takes. A deadline already past gives 0, a look
// without waiting, since poll would take a negative value as waiting without end.
int ms_left(Clock::time_point deadline)
{
    // Rounded up: a poll that ends a little early would cut a wait short.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    // 1 << 30 ms is about twelve days: a far deadline is cut to that and still fits an int.
    return static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
}

// `name` searched in PATH as execvp would, resolved before fork so the child
// only has to execve.
std::string find_program(const std::string &name)
{
    // A name with a slash is a path already and is not searched for. An empty result means nothing
    // executable was found.
    if (name.find('/') != std::string::npos) {
        return access(name.c_str(), X_OK) == 0 ? name : std::string();
    }
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // `<=` gives an empty last element its turn: for "/usr/bin:" (9 characters) the second pass
    // starts at 9, finds no colon and takes an empty directory; start then becomes 10 and the loop
    // ends.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) {
            end = dirs.size();
        }
        std::string dir = dirs.substr(start, end - start);
        // An empty element of PATH means the current directory.
        std::string full = (dir.empty() ? "." : dir) + "/" + name;
        struct stat st;
        // Execute permission alone would also let a directory of that name through, so the entry
        // must be a regular file.
        if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            access(full.c_str(), X_OK) == 0) {
            return full;
        }
        start = end + 1;
    }
    return {};
}

// This process's environment without `drop`, plus `add` (NAME=VALUE).
std::vector<std::string> environment(const std::vector<std::string> &drop,
                                     const std::vector<std::string> &add = {})
{
    std::map<std::string, std::string> changes;
    for (const auto &name : drop) {
        changes[name] = "";
    }
    // Runs after the drops, so a name in both lists keeps the value from `add`: Weston's start
    // drops XDG_RUNTIME_DIR and sets its own this way. An entry without '=' is treated like a
    // dropped name.
    for (const auto &entry : add) {
        auto eq = entry.find('=');
        changes[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
    return environment_with(changes);
}

// An anonymous file for a server's log, unless TRIX_XVFB_LOG names one.
int open_log(const char *path)
{
    int fd = -1;
    if (path) {
        // Opened for reading too, because Server::log() reads the text back through this
        // descriptor. A file named by the user is appended to and stays after the run.
        fd = open(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    } else {
        const char *tmp = getenv("TMPDIR");
        std::string dir = tmp && *tmp ? tmp : "/tmp";
        // O_TMPFILE makes a file without a name, which vanishes with its last descriptor. Not
        // every filesystem supports it, hence the named file below as a second try.
        fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0) {
            std::string name = dir + "/trix-log-XXXXXX";
            fd = mkostemp(name.data(), O_CLOEXEC);
            if (fd >= 0) {
                // With its name gone at once, this file also lives just as long as a descriptor to
                // it is open.
                unlink(name.c_str());
            }
        }
        if (fd >= 0) {
            // Brings the anonymous file to the same append mode as the named one: a write lands at
            // the current end, whatever the file offset is.
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_APPEND);
        }
    }
    if (fd < 0) {
        throw std::runtime_error(std::string("cannot open a log for the X server: ") +
                                 strerror(errno));
    }
    return fd;
}

// Empty text is no number. The explicit range keeps the locale out of it and also refuses signs
// and blanks.
bool all_digits(const std::string &s)
{
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A directory of this process's own (mode 0700) under $TMPDIR or /tmp.
std::string make_private_dir(const std::string &prefix, const std::string &what)
{
    const char *tmp = getenv("TMPDIR");
    // mkdtemp replaces the X's in place, so after the call `dir` holds the real name.
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    if (!mkdtemp(dir.data())) {
        throw std::runtime_error("cannot make a " + what + ": " + std::string(strerror(errno)));
    }
    return dir;
}

// An array rather than a pointer, so that sizeof gives the length with the final NUL: users
// subtract one and get 18.
const char kCookieName[] = "MIT-MAGIC-COOKIE-1";

// `s` as one word for sh.
std::string shell_quoted(const std::string &s)
{
    // Between single quotes sh leaves everything alone but the quote itself. That one closes the
    // word, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
    std::string q = "'";
    for (char c : s) {
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}

} // namespace

Size screen_for(Size window)
{
    // X has 16-bit signed coordinates; a zero or negative size is no window.
    constexpr int kMax = 32767;
    // Checked before the margin is added, so the sums below cannot overflow.
    for (int v : {window.width, window.height}) {
        if (v < 1 || v > kMax) {
            throw std::invalid_argument("a window of " + std::to_string(window.width) + "x" +
                                        std::to_string(window.height) +
                                        " is beyond X (each side 1 to 32767)");
        }
    }
    // Room for a window manager's frame, so that the window itself is on screen.
    constexpr int kMargin = 128;
    // At least 1024x768 and at most what X can address: a window of 800x600 gives 1024x768, one of
    // 1920x1080 gives 2048x1208, and a side of 32700 is held to 32767 instead of 32828.
    return {std::min(kMax, std::max(1024, window.width + kMargin)),
            std::min(kMax, std::max(768, window.height + kMargin))};
}

// The server is stopped before its log is closed and its cookie removed, as it may use both until
// it ends. After Weston's own destructor this stop() finds no child and returns at once.
Server::~Server()
{
    stop();
    if (log_fd_ >= 0) {
        close(log_fd_);
    }
    // Set when make_cookie() was given a directory of the server's own. Weston's cookie lies in
    // its runtime directory and goes with that.
    if (!auth_dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(auth_dir_, ec);
        disown_path(xauthority_);
        disown_path(auth_dir_);
    }
}

std::map<std::string, std::string> Server::client_env() const
{
    return {{"DISPLAY", display_}, {"XAUTHORITY", xauthority_}};
}

// Writes 16 random bytes as the cookie in `dir`/Xauthority and keeps the same bytes in cookie_,
// which connect_x sends later. `own_dir` says whether the Server destructor removes `dir`.
void Server::make_cookie(const std::string &dir, bool own_dir)
{
    xauthority_ = dir + "/Xauthority";
    if (own_dir) {
        // Noted before anything below can fail: when a derived constructor throws, the Server
        // destructor still runs and removes the directory.
        auth_dir_ = dir;
        own_path(auth_dir_);
        own_path(xauthority_);
    }
    cookie_.assign(16, '\0');
    // getrandom may be interrupted or return fewer bytes than asked for, so the loop asks for the
    // rest until all 16 are there.
    for (size_t got = 0; got < cookie_.size();) {
        ssize_t n = getrandom(cookie_.data() + got, cookie_.size() - got, 0);
        if (n < 0 && errno != EINTR) {
            throw std::runtime_error(std::string("getrandom: ") + strerror(errno));
        }
        got += n > 0 ? static_cast<size_t>(n) : 0;
    }
    // O_EXCL refuses a file or symbolic link already at that path, and mode 0600 keeps the cookie
    // from other users.
    int fd = open(xauthority_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!f) {
        // Saved first, because close() may overwrite errno before the message is built.
        int e = errno;
        if (fd >= 0) {
            close(fd);
        }
        throw std::runtime_error("cannot write " + xauthority_ + ": " + strerror(e));
    }
    // Any address and display number: the file serves this one server,
    // whose number is not known before it runs.
    Xauth entry{};
    entry.family = FamilyWild;
    entry.address = const_cast<char *>("");
    entry.number = const_cast<char *>("");
    entry.name = const_cast<char *>(kCookieName);
    entry.name_length = sizeof kCookieName - 1;
    entry.data = cookie_.data();
    entry.data_length = static_cast<unsigned short>(cookie_.size());
    bool written = XauWriteAuth(f, &entry) == 1;
    // The text is buffered, so a full disk may show only when fclose flushes it. fclose stands
    // first in the test so that the file is closed even after a failed write.
    if (fclose(f) != 0 || !written) {
        throw std::runtime_error("cannot write " + xauthority_);
    }
}

// Returns at most the last `max` bytes: of a 5000-byte log, log(2048) reads from offset 2952. The
// server may be writing meanwhile; what it adds after fstat is left for the next call.
std::string Server::log(std::size_t max) const
{
    struct stat st;
    if (log_fd_ < 0 || fstat(log_fd_, &st) != 0) {
        return {};
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    const std::size_t from = size > max ? size - max : 0;
    std::string text(size - from, '\0');
    ssize_t n = pread(log_fd_, text.data(), text.size(), static_cast<off_t>(from));
    // pread may give less than asked for, and an error leaves an empty text instead of a run of
    // zero bytes.
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return text;
}

namespace
{

// Set in the signal handler and read in supervise()'s loop, hence volatile and of a type that is
// written in one piece.
volatile sig_atomic_t alarmed = 0;

// Only interrupts the supervisor's waitpid (no SA_RESTART).
void wake(int sig)
{
    if (sig == SIGALRM) {
        alarmed = 1;
    }
}

// The supervisor, in the forked child: Weston's own children (Xwayland, the
// shell's client) are orphaned when it ends, and come back here to be reaped
// rather than to an init that may never reap them. It ignores the group's
// SIGTERM and ends when the last of them has, after removing `cleanup`
// (files, then the directory). If the harness dies first it stops the
// server itself, so that the runtime directory goes in that case too.
[[noreturn]] void supervise(char *const args[], char *const env[], pid_t parent,
                            char *const cleanup[])
{
    // Set before the fork, so that orphans of the server are adopted here from its first moment
    // on.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    struct sigaction act {
    };
    act.sa_handler = wake;
    sigaction(SIGUSR1, &act, nullptr);
    sigaction(SIGALRM, &act, nullptr);
    // The kernel sends SIGUSR1 when the parent dies. Its handler does nothing but end waitpid with
    // EINTR, after which the loop compares getppid().
    prctl(PR_SET_PDEATHSIG, SIGUSR1);
    sigset_t term, old;
    sigemptyset(&term);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) {
        sigaddset(&term, s);
    }
    // Blocked across the fork: a group SIGTERM that arrives in this gap stays pending. The server
    // takes it once its old mask is back, while the supervisor has set it to be ignored by then.
    sigprocmask(SIG_BLOCK, &term, &old);
    pid_t server = fork();
    if (server == 0) {
        struct sigaction dfl {
        };
        dfl.sa_handler = SIG_DFL;
        sigaction(SIGUSR1, &dfl, nullptr);
        sigaction(SIGALRM, &dfl, nullptr);
        // The parent-death signal is not inherited through fork, so the server needs one of its
        // own. It then ends even if the supervisor is killed.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // A signal mask survives execve; without this line the server would run with SIGTERM
        // blocked.
        sigprocmask(SIG_SETMASK, &old, nullptr);
        execve(args[0], args, env);
        // _exit rather than exit, so this copy of the process runs no exit handlers and flushes no
        // stdio buffers of the harness. 127 is the shell's status for a command that cannot be
        // run.
        _exit(127);
    }
    // Ignored only now, after the fork: an ignored signal stays ignored through execve, and the
    // server would be deaf to the SIGTERM meant to stop it.
    act.sa_handler = SIG_IGN;
    for (int s : {SIGTERM, SIGINT, SIGHUP}) {
        sigaction(s, &act, nullptr);
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    // A failed fork skips the loop and ends with 126. Otherwise the server's own status replaces
    // 127 when it is reaped.
    int code = server < 0 ? 126 : 127;
    bool orphaned = false, server_running = server > 0;
    while (server > 0) {
        // Compared with the pid taken before the fork, so a parent that died before the prctl
        // above is noticed on the first pass as well.
        if (!orphaned && getppid() != parent) {
            orphaned = true;
            if (server_running) {
                kill(server, SIGTERM);
            }
            // Five seconds for the server to end by itself. SIGALRM then sets `alarmed` and
            // interrupts waitpid, and the next pass sends SIGKILL.
            alarm(5);
        } else if (alarmed && server_running) {
            // server_running guards the pid: once the server is reaped, its number may belong to
            // another process.
            kill(server, SIGKILL);
        }
        int st;
        // Waits for any child, the adopted orphans included, so the loop goes on after the
        // server's end until waitpid reports that no child is left.
        pid_t r = waitpid(-1, &st, 0);
        if (r == server) {
            server_running = false;
            // A death by signal is told as a shell would tell it: SIGKILL, number 9, gives 137.
            code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        } else if (r < 0 && errno != EINTR) {
            break; // no child left
        }
    }
    // unlink fails on a directory, and rmdir is tried then. rmdir needs it empty, so the directory
    // has to come last in the list; files that were never made are passed over.
    for (char *const *p = cleanup; p && *p; ++p) {
        if (unlink(*p) != 0) {
            rmdir(*p);
        }
    }
    _exit(code);
}

} // namespace

namespace
{

// What supervise() needs besides the arguments and the environment, carried through ChildSpec's
// untyped pointer.
struct Supervised {
    pid_t parent;
    char *const *cleanup;
};

void run_supervised(char *const argv[], char *const envp[], void *data)
{
    auto *s = static_cast<Supervised *>(data);
    supervise(argv, envp, s->parent, s->cleanup);
}

} // namespace

// Starts argv[0] with the log as its output and keeps its pid and pidfd. With `supervised`, the
// child runs supervise() instead, and the list names the paths to remove afterwards.
void Server::spawn(const std::vector<std::string> &argv, const std::vector<std::string> &envp,
                   int pass_fd, const std::vector<std::string> *supervised)
{
    std::vector<std::string> paths = supervised ? *supervised : std::vector<std::string>{};
    std::vector<char *> cleanup;
    for (auto &p : paths) {
        // The pointers lead into `paths`, which must not change or go before start_child()
        // returns. A null ends the list for supervise().
        cleanup.push_back(p.data());
    }
    cleanup.push_back(nullptr);
    Supervised data{getpid(), cleanup.data()};
    ChildSpec spec;
    spec.path = argv.at(0);
    spec.args.assign(argv.begin() + 1, argv.end());
    spec.env = envp;
    spec.out = spec.err = log_fd_;
    spec.keep_fd = pass_fd;
    // SIGTERM, not SIGKILL: Weston's supervisor then still cleans up.
    spec.group_signal = SIGTERM;
    if (supervised) {
        spec.instead_of_exec = run_supervised;
        spec.data = &data;
    }
    Child c = start_child(spec);
    child_ = c.pid;
    pidfd_ = c.pidfd;
}

// Reaps the child and stores its status; false means it had not been reaped when the deadline
// came. waitpid goes first, so a child that has already ended is found even when the deadline is
// past.
bool Server::wait_end(Clock::time_point deadline)
{
    for (;;) {
        int status;
        if (waitpid(child_, &status, WNOHANG) == child_) {
            exit_status_ = status;
            return true;
        }
        // A pidfd becomes readable when its process ends, so this poll wakes for the end as well
        // as for the timeout.
        pollfd p{pidfd_, POLLIN, 0};
        int r = poll(&p, 1, ms_left(deadline));
        // A timeout from poll counts only once the clock agrees, since ms_left() may have cut a
        // long wait short. A signal just leads to another pass.
        if ((r == 0 && Clock::now() >= deadline) || (r < 0 && errno != EINTR)) {
            return false;
        }
    }
}

// Ends the server and reaps it. A second call does nothing, because child_ is -1 by then, so
// fail(), a constructor's catch and the destructors can each call it.
void Server::stop()
{
    if (child_ <= 0) {
        return;
    }
    // A status of zero or more means wait_end() has reaped the child already, so its number must
    // not be signalled any more.
    if (exit_status_ < 0) {
        // The negative pid addresses the whole process group, which reaches what the server has
        // started there too.
        kill(-child_, SIGTERM);
        if (!wait_end(Clock::now() + stop_grace)) {
            // This also ends a supervisor before its cleanup; Weston's remove_runtime_dir() then
            // does that work from this process.
            kill(-child_, SIGKILL);
            int status;
            while (waitpid(child_, &status, 0) < 0 && errno == EINTR) {
            }
            exit_status_ = status;
        }
    }
    if (pidfd_ >= 0) {
        close(pidfd_);
        pidfd_ = -1;
    }
    disown_group(child_);
    child_ = -1;
}

// Stops the server before reading the log, so that what it writes while ending is in the message
// too. It does not return.
void Server::fail(const std::string &what)
{
    stop();
    std::string tail = log(2048);
    throw std::runtime_error(what + (tail.empty() ? "" : "; its log ends:\n" + tail));
}

Xvfb::Xvfb(Size window, int depth, std::chrono::milliseconds timeout)
{
    if (depth != 16 && depth != 24 && depth != 30) {
        throw std::invalid_argument("Xvfb depth " + std::to_string(depth) +
                                    ": it must be 16, 24 or 30");
    }
    screen_ = screen_for(window);
    depth_ = depth;
    const std::string path = find_program("Xvfb");
    if (path.empty()) {
        throw std::runtime_error("cannot run Xvfb (is the xvfb package installed?)");
    }
    // One deadline for the whole start: time spent spawning is taken off the wait for the display
    // number.
    const auto deadline = Clock::now() + timeout;
    make_cookie(make_private_dir("trix-xvfb", "directory for Xvfb's cookie"), true);
    // Xvfb's chatter goes to a log of its own; it is noisy and harmless.
    log_fd_ = open_log(getenv("TRIX_XVFB_LOG"));
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + strerror(errno));
    }
    // Owned from here on, so that the exceptions thrown by fail() below close both ends.
    Fd reader(fds[0]), writer(fds[1]);
    const std::string screen = std::to_string(screen_.width) + "x" +
                               std::to_string(screen_.height) + "x" + std::to_string(depth);
    // With -displayfd Xvfb picks a free display itself and writes its number to the pipe. -noreset
    // keeps it from starting afresh when its last client leaves.
    spawn({path, "-displayfd", std::to_string(writer.fd), "-auth", xauthority_, "-screen", "0",
           screen, "-nolisten", "tcp", "-noreset"},
          environment({}), writer.fd);
    // While this copy of the write end is open, the death of Xvfb would bring no EOF on the
    // reader.
    writer.reset();

    std::string got;
    // The number may come in pieces, and the newline marks it complete: "1" alone could still
    // become "12".
    while (got.find('\n') == std::string::npos) {
        pollfd p[2] = {{reader.fd, POLLIN, 0}, {pidfd_, POLLIN, 0}};
        int r = poll(p, 2, ms_left(deadline));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r == 0) {
            fail("Xvfb did not name a display within " + std::to_string(timeout.count()) + " ms");
        }
        char buf[64];
        // The pipe is read before the process's end is looked at, so a number written just before
        // that end is still found. n stays 0 when the pidfd alone is ready.
        ssize_t n = (p[0].revents & (POLLIN | POLLHUP)) ? read(reader.fd, buf, sizeof buf) : 0;
        if (n > 0) {
            got.append(buf, static_cast<size_t>(n));
            continue;
        }
        // EOF on the pipe or the end of the process: it died first.
        if (!wait_end(deadline)) {
            // The pipe is closed, yet the process was still running at the deadline.
            fail("Xvfb closed its -displayfd without naming a display");
        }
        std::string how = Exit::from_wait_status(exit_status_).describe();
        if (WIFEXITED(exit_status_) && WEXITSTATUS(exit_status_) == 127) {
            fail("cannot run Xvfb (" + path + ")");
        }
        fail("Xvfb ended (" + how + ") before naming a display");
    }
    std::string number = got.substr(0, got.find('\n'));
    if (!all_digits(number)) {
        fail("Xvfb named no display number but '" + number + "'");
    }
    display_ = ":" + number;
}

// Auto, and a value that is none of the enumerators, gives "auto". renderer_from_name() compares
// with these names, so they are spelled in this one place.
const char *renderer_name(Renderer r)
{
    switch (r) {
    case Renderer::Pixman:
        return "pixman";
    case Renderer::Gl:
        return "gl";
    case Renderer::Auto:
        break;
    }
    return "auto";
}

Renderer renderer_from_name(const std::string &name)
{
    for (Renderer r : {Renderer::Auto, Renderer::Pixman, Renderer::Gl}) {
        if (name == renderer_name(r)) {
            return r;
        }
    }
    throw std::invalid_argument("unknown renderer '" + name + "' (auto, pixman or gl)");
}

// True when this user may read and write a render node; one without these rights counts as none,
// and Weston's Auto then falls to Pixman.
bool have_render_node()
{
    DIR *dir = opendir("/dev/dri");
    if (!dir) {
        return false;
    }
    bool found = false;
    while (dirent *e = readdir(dir)) {
        std::string name = e->d_name;
        // rfind with position 0 looks at the start of the name alone, so this is a prefix test.
        if (name.rfind("renderD", 0) == 0 &&
            access(("/dev/dri/" + name).c_str(), R_OK | W_OK) == 0) {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

namespace
{

// The display Weston's xwayland module logs once it listens:
// "xserver listening on display :N". Empty while not yet logged.
std::string listening_display(const std::string &log)
{
    static const std::string kLine = "xserver listening on display :";
    size_t at = log.find(kLine);
    if (at == std::string::npos) {
        return {};
    }
    size_t from = at + kLine.size();
    size_t end = log.find('\n', from);
    if (end == std::string::npos) {
        return {}; // the line is not complete yet
    }
    std::string number = log.substr(from, end - from);
    // "?" differs from empty on purpose: the line is complete but names no number, so the caller
    // gives up instead of waiting on.
    return all_digits(number) ? number : std::string("?");
}

// Connects to the X server on display `number` with `cookie` and waits for
// its reply to the connection setup: the server answers, so Xwayland has
// really started (Weston starts it on the first connection). The connection
// is kept open: Xwayland runs with -terminate and would end with its last
// client.
int connect_x(const std::string &number, const std::string &cookie, int pidfd,
              Clock::time_point deadline, std::string &error, const char *who = "Xwayland")
{
    // Fd closes the socket on the early returns below, each of which sets `error`; success hands
    // it out through release().
    Fd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = "/tmp/.X11-unix/X" + number;
    // The path needs room for its final NUL, hence `>=`.
    if (sock.fd < 0 || path.size() >= sizeof addr.sun_path) {
        error = "cannot make a socket";
        return -1;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (connect(sock.fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        error = "cannot connect to " + path + ": " + strerror(errno);
        return -1;
    }
    // Little-endian, protocol 11.0, then the authorisation's name and data,
    // each padded to four bytes.
    const size_t name_len = sizeof kCookieName - 1;
    // Built from a list because the zeros would end a C string. With 'l' and these zeros come 6
    // bytes, then two lengths and 2 bytes of padding: a header of 12.
    std::string setup{'l', 0, 11, 0, 0, 0};
    for (size_t len : {name_len, cookie.size()}) {
        // Low byte first, as 'l' promises: the name's length 18 is sent as 0x12, 0x00.
        setup += static_cast<char>(len & 0xff);
        setup += static_cast<char>(len >> 8);
    }
    setup.append(2, '\0');
    for (const std::string &part : {std::string(kCookieName, name_len), cookie}) {
        setup += part;
        // The outer % 4 turns a padding of 4 into 0: the 18-byte name gets 2 bytes, the 16-byte
        // cookie none. The whole request is 12 + 20 + 16 = 48 bytes.
        setup.append((4 - part.size() % 4) % 4, '\0');
    }
    if (write(sock.fd, setup.data(), setup.size()) != static_cast<ssize_t>(setup.size())) {
        error = "cannot write to " + path;
        return -1;
    }
    for (;;) {
        // poll skips a negative descriptor, so a server without a pidfd can be asked as well; the
        // deadline alone then ends the wait.
        pollfd p[2] = {{sock.fd, POLLIN, 0}, {pidfd, POLLIN, 0}};
        int r = poll(p, 2, ms_left(deadline));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r == 0) {
            error = std::string(who) + " did not answer on " + path + " in time";
            return -1;
        }
        if (p[1].revents) {
            error = std::string(who) + " ended before it answered";
            return -1;
        }
        // The first byte of the reply tells the outcome, and 1 is success. A refusal, a request
        // for more authentication and a closed connection are all reported as refused; the rest of
        // the reply stays unread.
        unsigned char status = 0;
        if (read(sock.fd, &status, 1) != 1 || status != 1) {
            error = std::string(who) + " refused the connection on " + path;
            return -1;
        }
        return sock.release();
    }
}

} // namespace

// Starts Weston in a private runtime directory and waits twice: for the log line that names the
// display, then for the answer to a first connection, which makes Weston run Xwayland.
Weston::Weston(Size window, int depth, std::chrono::milliseconds timeout, Renderer renderer)
{
    if (depth != 24) {
        throw std::invalid_argument("Weston's Xwayland has depth 24 only, not " +
                                    std::to_string(depth));
    }
    screen_ = screen_for(window);
    // Auto is settled here, so renderer_ tells later what was really used.
    renderer_ = renderer == Renderer::Auto ? (have_render_node() ? Renderer::Gl : Renderer::Pixman)
                                           : renderer;
    const std::string weston = find_program("weston");
    if (weston.empty()) {
        throw std::runtime_error("cannot run weston (is the weston package installed?)");
    }
    const std::string xwayland = find_program("Xwayland");
    if (xwayland.empty()) {
        throw std::runtime_error("cannot run Xwayland (is the xwayland package installed?)");
    }
    const auto deadline = Clock::now() + timeout;
    const char *tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/trix-weston-XXXXXX";
    if (!mkdtemp(dir.data())) { // mode 0700
        throw std::runtime_error("cannot make a runtime directory for weston: " +
                                 std::string(strerror(errno)));
    }
    runtime_dir_ = dir;
    // If this constructor throws, Weston's destructor does not run, so the handler at the end has
    // to remove the directory itself.
    try {
        const std::string ini = dir + "/weston.ini";
        const std::string log_path = dir + "/weston.log";
        const std::string socket = "trix-wayland";
        const std::string wrapper = dir + "/Xwayland";
        make_cookie(dir, false);
        // What weston leaves in the runtime directory, for the supervisor to
        // remove once it has ended.
        const std::vector<std::string> cleanup{
            ini,     log_path, dir + "/" + socket, dir + "/" + socket + ".lock", xauthority_,
            wrapper, dir};
        {
            // Weston starts Xwayland with arguments of its own and no
            // -auth; without one Xwayland admits every client of this user.
            std::ofstream out(wrapper);
            // "$@" passes Weston's arguments on unchanged. exec puts Xwayland in the shell's
            // place, so the pid Weston started is Xwayland's own.
            out << "#!/bin/sh\nexec " << shell_quoted(xwayland) << " \"$@\" -auth "
                << shell_quoted(xauthority_) << "\n";
            // Flushed and checked here, because a full disk would otherwise leave a cut script for
            // Weston to run.
            if (!out.flush() || chmod(wrapper.c_str(), 0700) != 0) {
                throw std::runtime_error("cannot write " + wrapper);
            }
        }
        {
            // No panel, lock, animation or on-screen keyboard: only what the
            // X clients need.
            std::ofstream out(ini);
            out << "[core]\nidle-time=0\n"
                << "[shell]\nlocking=false\npanel-position=none\nanimation=none\n"
                << "close-animation=none\nstartup-animation=none\nfocus-animation=none\n"
                << "[input-method]\npath=\n"
                << "[xwayland]\npath=" << wrapper << "\n";
            if (!out.flush()) {
                throw std::runtime_error("cannot write " + ini);
            }
        }
        // Made here and not left to Weston: the inotify watch needs an existing file, and log()
        // reads through this descriptor. Append mode keeps output sent here from overwriting what
        // Weston logs through its own open of the file.
        log_fd_ = open(log_path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (log_fd_ < 0) {
            throw std::runtime_error("cannot open " + log_path + ": " + strerror(errno));
        }
        // Watched before weston starts, so that no write is missed.
        Fd watch(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        if (watch.fd < 0 || inotify_add_watch(watch.fd, log_path.c_str(), IN_MODIFY) < 0) {
            throw std::runtime_error(std::string("inotify: ") + strerror(errno));
        }
        // Variables of a session this process may itself run in are dropped. XDG_RUNTIME_DIR leads
        // to the private directory, so the fixed socket name cannot clash with another run's.
        spawn({weston, "--backend=headless-backend.so", "--xwayland", "--socket=" + socket,
               "--width=" + std::to_string(screen_.width),
               "--height=" + std::to_string(screen_.height), "--idle-time=0",
               renderer_ == Renderer::Gl ? "--use-gl" : "--use-pixman", "--config=" + ini,
               "--log=" + log_path},
              environment({"XDG_RUNTIME_DIR", "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "DISPLAY"},
                          {"XDG_RUNTIME_DIR=" + dir}),
              -1, &cleanup);

        std::string number;
        // Looked for before the first poll too, as the line may be there already; after that the
        // log is read again on each wake-up.
        while ((number = listening_display(log(1 << 20))).empty()) {
            pollfd p[2] = {{watch.fd, POLLIN, 0}, {pidfd_, POLLIN, 0}};
            int r = poll(p, 2, ms_left(deadline));
            if (r < 0 && errno == EINTR) {
                continue;
            }
            if (r == 0) {
                fail("weston's Xwayland did not listen within " + std::to_string(timeout.count()) +
                     " ms");
            }
            char events[4096];
            // Empties the inotify queue, or poll would return at once for ever. The log is read
            // after this, so a later write raises a new event.
            while (read(watch.fd, events, sizeof events) > 0) {
            }
            // Weston may have logged the line just before it ended, so the log is read once more
            // before the end is reported.
            if (p[1].revents && listening_display(log(1 << 20)).empty()) {
                // Reaps the process, which puts the status the message describes into
                // exit_status_.
                wait_end(deadline);
                fail("weston ended (" + Exit::from_wait_status(exit_status_).describe() +
                     ") before its Xwayland listened");
            }
        }
        if (number == "?") {
            fail("weston logged no display number for Xwayland");
        }
        std::string error;
        keeper_ = connect_x(number, cookie_, pidfd_, deadline, error);
        if (keeper_ < 0) {
            fail(error);
        }
        display_ = ":" + number;
    } catch (...) {
        // After fail() the server is stopped already and this returns at once; other exceptions
        // may leave it running.
        stop();
        remove_runtime_dir();
        throw;
    }
}

Weston::~Weston()
{
    // Stopped while keeper_ is still open, so Xwayland does not lose its last client first. The
    // directory goes last, when nothing should be writing there.
    stop();
    if (keeper_ >= 0) {
        close(keeper_);
    }
    remove_runtime_dir();
}

void Weston::remove_runtime_dir()
{
    if (!runtime_dir_.empty()) {
        // With an error_code remove_all does not throw on a filesystem error, and a directory the
        // supervisor has already removed is no error.
        std::error_code ec;
        std::filesystem::remove_all(runtime_dir_, ec);
    }
}

// Looks without waiting and without reaping, so stop() can still collect the status. Without a
// pidfd, having no child counts as ended.
bool Server::ended() const
{
    if (pidfd_ < 0) {
        return child_ <= 0;
    }
    pollfd p{pidfd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

// Makes a connection of its own, so it tells whether the server still answers and not just whether
// it runs. `why` is set when the result is false.
bool Server::answers(Clock::time_point deadline, std::string &why) const
{
    // Needs ":N": ":12" passes, while ":" is too short and "box:1" leaves "ox:1", which is no
    // number.
    if (display_.size() < 2 || !all_digits(display_.substr(1))) {
        why = "no local display number in " + display_;
        return false;
    }
    int fd = connect_x(display_.substr(1), cookie_, pidfd_, deadline, why, "the X server");
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

// Reads back what describe_server() wrote, then the cookie from the file named there. No process
// is started.
LentServer::LentServer(const std::string &description)
{
    std::ifstream in(description);
    if (!in) {
        throw std::runtime_error("cannot read " + description + ": " + strerror(errno));
    }
    try {
        const auto j = nlohmann::json::parse(in);
        kind_ = j.at("kind").get<std::string>();
        display_ = j.at("display").get<std::string>();
        xauthority_ = j.at("xauthority").get<std::string>();
        depth_ = j.at("depth").get<int>();
        screen_ = {j.at("screen").at(0).get<int>(), j.at("screen").at(1).get<int>()};
        // May be missing, unlike the fields above, whose absence throws.
        runtime_dir_ = j.value("runtime_dir", "");
    } catch (const nlohmann::json::exception &e) {
        throw std::runtime_error(description + " does not describe a server: " + e.what());
    }
    FILE *f = fopen(xauthority_.c_str(), "rbe");
    if (!f) {
        throw std::runtime_error("cannot read " + xauthority_ + ": " + strerror(errno));
    }
    while (Xauth *a = XauReadAuth(f)) {
        // The first matching entry is kept, but the loop still reads and frees the others.
        if (cookie_.empty() && std::string(a->name, a->name_length) == kCookieName) {
            cookie_.assign(a->data, a->data_length);
        }
        XauDisposeAuth(a);
    }
    fclose(f);
    if (cookie_.empty()) {
        throw std::runtime_error(xauthority_ + " holds no " + kCookieName);
    }
}

void describe_server(const Server &server, const std::string &path)
{
    // A runtime directory is known for a Weston object; for other servers an empty string is
    // written.
    const auto *w = dynamic_cast<const Weston *>(&server);
    const nlohmann::json j{{"kind", server.name()},
                           {"display", server.display()},
                           {"xauthority", server.xauthority()},
                           {"depth", server.depth()},
                           {"screen", {server.screen().width, server.screen().height}},
                           {"runtime_dir", w ? w->runtime_dir() : std::string()}};
    write_whole(path, j.dump() + "\n");
}

// `renderer` matters to Weston alone; for Xvfb it is not looked at.
std::unique_ptr<Server> start_server(const std::string &kind, Size window, int depth,
                                     std::chrono::milliseconds timeout, Renderer renderer)
{
    if (kind == "xvfb") {
        return std::make_unique<Xvfb>(window, depth, timeout);
    }
    if (kind == "weston") {
        return std::make_unique<Weston>(window, depth, timeout, renderer);
    }
    throw std::invalid_argument("unknown X server kind '" + kind + "' (xvfb or weston)");
}

} // namespace trix
