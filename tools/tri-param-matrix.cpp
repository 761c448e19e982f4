// tri-param-matrix: the judge over a matrix of renderers x sizes (x program
// arguments), cases in parallel, each worker on a private server it keeps
// across its cases while they can use it (trix::KeptServer). Prints
// a line per finished case and a table, and writes the JSON results, a JUnit
// file and a picture report into one folder. Run through scripts/check.
// With --fraction (or GitLab's parallel:) it runs one shard of the matrix;
// `tri-param-matrix merge` makes the whole report from the shards' folders;
// `tri-param-matrix compare BEFORE AFTER` compares two runs' results.
//
// Exit status: 0 every case as expected, 1 any case not, 2 the matrix could
// not run (a renderer no driver has, say) or judged nothing (every case
// skipped, or none to run).
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "trix/check.hpp"
#include "trix/compare.hpp"
#include "trix/groups.hpp"
#include "trix/kept.hpp"
#include "trix/output.hpp"
#include "trix/process.hpp"
#include "trix/renderers.hpp"
#include "trix/report.hpp"
#include "trix/shard.hpp"
#include "trix/shell.hpp"
#include "trix/size.hpp"

#include "trix/ci.hpp"

#include <pugixml.hpp>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <regex>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace
{

// The size the program opens its window at: a case of it judges the first
// frame only.
std::string first_frame()
{
    return trix::Size{trix::scene::width, trix::scene::height}.str();
}

// A case as read: its name, renderer, size, arguments and environment; the
// rest of it is filled in as it runs.
using Case = trix::CaseResult;

struct Options {
    std::vector<std::string> renderers{"llvmpipe", "softpipe"};
    std::vector<std::string> sizes{first_frame()};
    std::string cases_file;
    int jobs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::string out = "tri-param-matrix";
    std::string expectations, flakes;
    int retry = 0;
    std::string check;
    std::vector<std::string> judge_args; // passed to every run of the judge
    std::string piglit_list;
    bool trace = false; // each case recorded into its folder
    std::string server = "xvfb";
    bool fresh_servers = false; // a private server of its own for each case, none kept
};

std::string case_name(const std::string &renderer, const std::string &size,
                      const std::vector<std::string> &args)
{
    std::string n = (renderer.empty() ? "default" : renderer) + "@" + size;
    for (const auto &a : args) {
        n += " " + a;
    }
    return n;
}

// A folder name for a case: what is safe in a path and a URL.
std::string slug(const std::string &name)
{
    std::string s;
    for (char ch : name) {
        s += std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '.' ? ch : '_';
    }
    return s;
}

std::vector<std::string> split(const std::string &s, char by)
{
    std::vector<std::string> out;
    std::stringstream in(s);
    for (std::string item; std::getline(in, item, by);) {
        if (!item.empty()) {
            out.push_back(item);
        }
    }
    return out;
}

// "[NAME:] RENDERER WxH [VAR=VALUE...] [-- PROGRAM ARGUMENTS...]" a line,
// its words quoted as a shell quotes them (trix::shell_split), so that a value
// may hold a blank or a '#'; "-" for the display's own renderer; '#' at the
// start of a word starts a comment.
std::vector<Case> read_cases(const std::string &path)
{
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    std::vector<Case> cases;
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        ++n;
        std::vector<std::string> w;
        try {
            w = trix::shell_split(line);
        } catch (const std::invalid_argument &e) {
            throw std::runtime_error(path + ":" + std::to_string(n) + ": " + e.what());
        }
        if (w.empty()) {
            continue;
        }
        Case c;
        if (!w.front().empty() && w.front().back() == ':') {
            c.name = w.front().substr(0, w.front().size() - 1);
            w.erase(w.begin());
        }
        if (w.size() < 2 || !trix::parse_size(w[1])) {
            throw std::runtime_error(path + ":" + std::to_string(n) +
                                     ": expected [NAME:] RENDERER WxH [VAR=VALUE...] "
                                     "[-- PROGRAM ARGUMENTS...]");
        }
        c.renderer = w[0] == "-" ? "" : w[0];
        c.size = w[1];
        size_t i = 2;
        for (; i < w.size() && w[i] != "--"; ++i) {
            if (!std::regex_match(w[i], std::regex("[A-Za-z_][A-Za-z0-9_]*=.*"))) {
                throw std::runtime_error(path + ":" + std::to_string(n) + ": '" + w[i] +
                                         "' is not VAR=VALUE (program arguments follow --)");
            }
            c.env.push_back(w[i]);
        }
        if (i < w.size()) {
            c.args.assign(w.begin() + static_cast<long>(i) + 1, w.end());
        }
        if (c.name.empty()) {
            c.name = case_name(c.renderer, c.size, c.args);
        }
        cases.push_back(c);
    }
    return cases;
}

// The judge's arguments for a case, as the matrix and a piglit list give them.
std::vector<std::string> case_args(const Options &opt, const Case &c)
{
    std::vector<std::string> args;
    if (!c.renderer.empty()) {
        args.insert(args.end(), {"--env", "GALLIUM_DRIVER=" + c.renderer});
    }
    if (c.size != first_frame()) {
        args.insert(args.end(), {"--size", c.size});
    }
    args.insert(args.end(), opt.judge_args.begin(), opt.judge_args.end());
    for (const auto &e : c.env) {
        args.insert(args.end(), {"--env", e});
    }
    if (!c.args.empty()) {
        args.push_back("--");
        args.insert(args.end(), c.args.begin(), c.args.end());
    }
    return args;
}

// A renderer no driver of the OpenGL implementation has (a typo) is refused
// before any case runs, as the judge would refuse each: one line for each
// such name, with the names there are. The program's environment, as the
// judge gets it (--env, then the case's), says where the drivers are.
std::vector<std::string> unknown_renderers(const std::vector<std::string> &envs,
                                           const std::vector<Case> &cases, bool from_file)
{
    std::vector<std::string> problems, seen;
    for (const auto &c : cases) {
        if (c.renderer.empty() || std::find(seen.begin(), seen.end(), c.renderer) != seen.end()) {
            continue;
        }
        std::map<std::string, std::string> env;
        for (const auto *list : {&envs, &c.env}) {
            for (const auto &e : *list) {
                const size_t eq = e.find('=');
                if (eq != std::string::npos) {
                    env[e.substr(0, eq)] = e.substr(eq + 1);
                }
            }
        }
        if (auto why = trix::unknown_renderer(c.renderer, "", env)) {
            problems.push_back((from_file ? "case " + c.name : std::string("--renderers")) + ": " +
                               *why);
            seen.push_back(c.renderer);
        }
    }
    return problems;
}

// Why nothing was judged, when no case has a verdict about its renderer
// (each skipped or not run, or none to run); nothing when one has.
std::optional<std::string> nothing_judged(const std::vector<Case> &cases)
{
    std::map<std::string, int> counts;
    for (const auto &c : cases) {
        auto attempts = c.attempts.empty() ? std::vector<trix::Status>{c.run.status} : c.attempts;
        for (auto s : attempts) {
            if (s == trix::Status::Pass || s == trix::Status::Fail || s == trix::Status::Crash ||
                s == trix::Status::Timeout) {
                return std::nullopt;
            }
        }
        ++counts[trix::status_name(c.run.status)];
    }
    if (cases.empty()) {
        return std::string("nothing was judged: no case to run");
    }
    std::string why;
    for (const auto &[status, n] : counts) {
        const std::string word = status == "skip"    ? "skipped"
                                 : status == "error" ? (n == 1 ? "error" : "errors")
                                                     : status;
        why += (why.empty() ? "" : ", ") + std::to_string(n) + " " + word;
    }
    return "nothing was judged: " + why;
}

// A Python string literal: piglit reads a test's command as a list of them.
std::string python_str(const std::string &s)
{
    std::string out = "'";
    for (unsigned char ch : s) {
        if (ch == '\\' || ch == '\'') {
            out += '\\';
            out += static_cast<char>(ch);
        } else if (ch < 0x20 || ch == 0x7f) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02x", ch);
            out += buf;
        } else {
            out += static_cast<char>(ch);
        }
    }
    return out + "'";
}

// piglit's test list, gzip-compressed as its runner reads it: a GL test per
// case, the judge's command line as a Python list. piglit adds -auto and
// -fbo, names the tests with '/' for '@', and the stages as subtests.
void write_piglit_list(const Options &opt, const std::vector<Case> &cases)
{
    pugi::xml_document doc;
    auto list = doc.append_child("PiglitTestList");
    list.append_attribute("count") = static_cast<unsigned long long>(cases.size());
    list.append_attribute("name") = "tri-param";
    for (const auto &c : cases) {
        std::string name = "tri-param@" + c.name;
        std::replace(name.begin(), name.end(), ' ', '_');
        std::string command = "[" + python_str(opt.check);
        for (const auto &a : case_args(opt, c)) {
            command += ", " + python_str(a);
        }
        command += "]";
        auto test = list.append_child("Test");
        test.append_attribute("type") = "gl";
        test.append_attribute("name") = name.c_str();
        auto cmd = test.append_child("option");
        cmd.append_attribute("name") = "command";
        cmd.append_attribute("value") = command.c_str();
        // Each case runs on a private server of its own.
        auto conc = test.append_child("option");
        conc.append_attribute("name") = "run_concurrent";
        conc.append_attribute("value") = "True";
    }
    std::ostringstream xml;
    doc.save(xml, "  ", pugi::format_default, pugi::encoding_utf8);
    const std::string text = xml.str();
    // gzip's format (zlib's window bits + 16), made here and written whole.
    z_stream z{};
    std::string gz;
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        throw std::runtime_error("zlib: " + std::string(z.msg ? z.msg : "cannot compress"));
    }
    gz.resize(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef *>(gz.data());
    z.avail_out = static_cast<uInt>(gz.size());
    const int done = deflate(&z, Z_FINISH);
    gz.resize(z.total_out);
    deflateEnd(&z);
    if (done != Z_STREAM_END) {
        throw std::runtime_error("zlib: cannot compress the test list");
    }
    trix::write_whole(opt.piglit_list, gz);
}

// Causes after which a case's server is not to be trusted with the next.
bool spoils_server(const std::string &cause_id)
{
    for (const char *c : {trix::cause::x_server_lost, trix::cause::x_server_unresponsive,
                          trix::cause::no_server, trix::cause::check_failed}) {
        if (cause_id == c) {
            return true;
        }
    }
    return false;
}

// What a run of the judge printed, and how it ended (none: it did not end).
struct JudgeRun {
    std::optional<trix::Exit> exit;
    std::string out, err;
};

// The judge of one worker: one tri-param-check --serve kept across the
// worker's cases, each case's arguments a line on its stdin, its answer a
// line on its stdout, as the run of a judge of its own would have printed
// and ended. One that dies under a case answers for it as a dead judge
// would; the next case gets a new one.
class KeptJudge
{
  public:
    explicit KeptJudge(std::string path) : path_(std::move(path)) {}
    ~KeptJudge() { stop(); }
    KeptJudge(const KeptJudge &) = delete;
    KeptJudge &operator=(const KeptJudge &) = delete;

    // Started ahead of its first case (while the worker's server starts);
    // a judge that cannot start says so at its case.
    void start_soon()
    {
        try {
            if (!running()) {
                stop();
                start();
            }
        } catch (const std::exception &) {
        }
    }

    // Its stdin closed: it ends as the worker's server stops.
    void finish() { close_input(); }
    // Not to be given another case (the next gets a new judge).
    void retire() { stop(); }

    JudgeRun judge(const std::vector<std::string> &args)
    {
        const std::string request = json(args).dump() + "\n";
        // One that ended since the last case is replaced before this one begins.
        if (!running() || !send(request)) {
            stop();
            start();
            if (!send(request)) {
                return died();
            }
        }
        out_.clear();
        err_.clear();
        for (;;) {
            pollfd fds[3] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}, {pidfd_, POLLIN, 0}};
            if (poll(fds, 3, -1) < 0 && errno != EINTR) {
                return died();
            }
            if (fds[1].revents) {
                drain(err_fd_, err_, Output::kHead);
            }
            if (fds[0].revents) {
                const size_t from = out_.size();
                const bool open = drain(out_fd_, out_, std::string::npos);
                if (auto end = out_.find('\n', from); end != std::string::npos) {
                    return answer(out_.substr(0, end));
                }
                if (!open) {
                    return died();
                }
            }
            if (fds[2].revents) {
                return died();
            }
        }
    }

  private:
    using Output = trix::Output;

    bool running() const
    {
        pollfd p{pidfd_, POLLIN, 0};
        return pid_ > 0 && poll(&p, 1, 0) == 0;
    }

    void start()
    {
        int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
        // A socket for the requests, so that one sent to a judge that has
        // died fails (MSG_NOSIGNAL) rather than kill this process.
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) || pipe2(out, O_CLOEXEC) ||
            pipe2(err, O_CLOEXEC)) {
            const int e = errno;
            for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
                if (fd >= 0) {
                    close(fd);
                }
            }
            throw std::runtime_error(std::string("cannot start the judge: ") + strerror(e));
        }
        trix::ChildSpec spec;
        spec.path = path_;
        spec.args = {"--serve"};
        spec.env = trix::environment_with({});
        spec.in = in[1];
        spec.out = out[1];
        spec.err = err[1];
        spec.group_signal = SIGKILL;
        trix::Child c;
        try {
            c = trix::start_child(spec);
        } catch (...) {
            for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
                close(fd);
            }
            throw;
        }
        close(in[1]);
        close(out[1]);
        close(err[1]);
        pid_ = c.pid;
        pidfd_ = c.pidfd;
        in_fd_ = in[0];
        out_fd_ = out[0];
        err_fd_ = err[0];
        for (int fd : {out_fd_, err_fd_}) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
    }

    bool send(const std::string &request)
    {
        for (size_t at = 0; at < request.size();) {
            const ssize_t n =
                ::send(in_fd_, request.data() + at, request.size() - at, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            at += static_cast<size_t>(n);
        }
        return true;
    }

    // Reads what `fd` holds into `into` (up to `keep` bytes kept); false at
    // its end.
    static bool drain(int fd, std::string &into, size_t keep)
    {
        char buf[64 << 10];
        for (;;) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) {
                into.append(buf,
                            std::min(static_cast<size_t>(n), keep - std::min(keep, into.size())));
            } else if (n == 0) {
                return false;
            } else {
                return errno == EAGAIN || errno == EINTR;
            }
        }
    }

    JudgeRun answer(const std::string &line)
    {
        JudgeRun r;
        try {
            const auto a = json::parse(line);
            r.exit = trix::Exit{false, a.at("exit").get<int>(), 0};
            r.out = a.at("out").get<std::string>();
            r.err = err_ + a.at("err").get<std::string>();
        } catch (const std::exception &e) {
            // Not an answer: the judge is not to be trusted with another case.
            stop();
            r.exit.reset();
            r.err = err_ + "tri-param-check --serve answered what is no answer: " + e.what();
        }
        out_.erase(0, line.size() + 1);
        return r;
    }

    // The case's end where the judge ended under it: as a judge of its own
    // that ended so.
    JudgeRun died()
    {
        JudgeRun r;
        if (pid_ > 0) {
            pollfd p{pidfd_, POLLIN, 0};
            if (poll(&p, 1, 5000) > 0) {
                drain(out_fd_, out_, std::string::npos);
                drain(err_fd_, err_, Output::kHead);
                int status = 0;
                trix::disown_group(pid_);
                if (waitpid(pid_, &status, 0) == pid_) {
                    r.exit = trix::Exit::from_wait_status(status);
                }
                pid_ = -1;
            }
        }
        r.out = out_;
        r.err = err_;
        stop();
        return r;
    }

    void close_input()
    {
        if (in_fd_ >= 0) {
            close(in_fd_);
            in_fd_ = -1;
        }
    }

    // Its stdin closed, it ends of its own accord; else it is killed.
    void stop()
    {
        close_input();
        if (pid_ > 0) {
            pollfd p{pidfd_, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) {
                kill(-pid_, SIGKILL);
            }
            trix::disown_group(pid_);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        for (int *fd : {&out_fd_, &err_fd_, &pidfd_}) {
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
        }
    }

    std::string path_;
    pid_t pid_ = -1;
    int pidfd_ = -1, in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
    std::string out_, err_;
};

// One attempt of one case: the judge on the worker's kept server (a fresh
// one where that cannot serve; `fresh` says why), or on a private server of
// its own.
trix::Status attempt(const Options &opt, Case &o, int n, trix::KeptServer *kept, KeptJudge *judges,
                     std::string &fresh)
{
    const fs::path dir = fs::path(opt.out) / "cases" / slug(o.name);
    fs::create_directories(dir);
    std::vector<std::string> args{"--json", "--png", (dir / "capture.png").string()};
    if (kept) {
        trix::Size largest{trix::scene::width, trix::scene::height};
        if (auto s = trix::parse_size(o.size)) {
            largest = {std::max(largest.width, s->width), std::max(largest.height, s->height)};
        }
        try {
            std::string why;
            kept->for_case(opt.server, largest, 24, why);
            if (!why.empty()) {
                fresh = why;
            }
        } catch (const std::exception &e) {
            trix::RunResult r;
            r.cannot_judge(trix::cause::no_server, e.what());
            r.attempt = n;
            o.run = r;
            return r.status;
        }
        args.insert(args.end(), {"--kept-server", kept->description()});
    }
    if (opt.trace) {
        // Beside the capture: like it, the last attempt's.
        args.insert(args.end(), {"--trace", dir.string()});
    }
    const auto more = case_args(opt, o);
    args.insert(args.end(), more.begin(), more.end());
    // The JSON quotes the program's kept output, up to a few MiB a run: all
    // of it is needed, or it cannot be parsed.
    JudgeRun ran;
    if (judges) {
        try {
            ran = judges->judge(args);
        } catch (const std::exception &e) {
            ran.err = e.what();
        }
    } else {
        trix::Process judge(opt.check, args, {}, std::size_t{256} << 20);
        ran.exit = judge.wait(std::chrono::hours(24));
        ran.out = judge.out();
        ran.err = judge.err();
    }
    trix::RunResult r;
    try {
        r = trix::check_from_json(trix::ordered_json::parse(ran.out)).runs.back();
    } catch (const std::exception &) {
        r.cannot_judge(trix::cause::check_failed,
                       "tri-param-check " + (ran.exit ? ran.exit->describe() : "did not end") +
                           ": " + ran.err);
    }
    r.attempt = n;
    o.run = r;
    if (kept && spoils_server(r.cause_id)) {
        kept->spoil("the case before ended " + r.cause_id);
    }
    // Nor is a judge that lost its server or failed trusted with the next:
    // nothing of such a case is carried over.
    if (judges && spoils_server(r.cause_id)) {
        judges->retire();
    }
    return r.status;
}

// A variable's setting as a shell reads it back: its value quoted.
std::string shell_setting(const std::string &setting)
{
    const auto eq = setting.find('=');
    return eq == std::string::npos
               ? trix::shell_quote(setting)
               : setting.substr(0, eq + 1) + trix::shell_quote(setting.substr(eq + 1));
}

// A case's program environment and arguments, as a shell (and a cases file)
// would read them back.
std::string case_how(const Options &opt, const Case &c)
{
    std::string how;
    const auto args = case_args(opt, c);
    bool program = false;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--") {
            program = true;
            how += how.empty() ? "--" : " --";
        } else if (program) {
            how += " " + trix::shell_quote(args[i]);
        } else if (args[i] == "--env" && i + 1 < args.size()) {
            how += (how.empty() ? "" : " ") + shell_setting(args[++i]);
        } else if (args[i] == "--size" && i + 1 < args.size()) {
            ++i; // a column of its own
        } else {
            how += (how.empty() ? "" : " ") + trix::shell_quote(args[i]);
        }
    }
    return how.empty() ? "(as is)" : how;
}

const char *const kRendererFact = "OpenGL implementation (GL_RENDERER)";

// Every GL_RENDERER the cases saw, in their order.
std::string renderers_seen(const std::vector<Case> &cases)
{
    std::vector<std::string> renderers;
    for (const auto &o : cases) {
        if (!o.run.diag.renderer.empty() &&
            std::find(renderers.begin(), renderers.end(), o.run.diag.renderer) == renderers.end()) {
            renderers.push_back(o.run.diag.renderer);
        }
    }
    std::string seen;
    for (const auto &r : renderers) {
        seen += (seen.empty() ? "" : "; ") + r;
    }
    return seen.empty() ? "none reported" : seen;
}

const char *const kDriverFact = "OpenGL driver (loaded)";

// Every driver file the cases' programs loaded, with its version, in their order.
std::string drivers_seen(const std::vector<Case> &cases)
{
    std::vector<std::string> drivers;
    for (const auto &o : cases) {
        if (o.run.loaded && !o.run.loaded->driver.empty()) {
            const std::string d = trix::driver_text(*o.run.loaded);
            if (std::find(drivers.begin(), drivers.end(), d) == drivers.end()) {
                drivers.push_back(d);
            }
        }
    }
    std::string seen;
    for (const auto &d : drivers) {
        seen += (seen.empty() ? "" : "; ") + d;
    }
    return seen.empty() ? "none seen" : seen;
}

// When, where and on what the matrix ran, for the report's head; `judge`
// is what the judge said it is as the matrix began.
std::vector<trix::ReportFact> facts(const Options &opt, const std::vector<Case> &outcomes,
                                    const std::string &started, const std::string &servers,
                                    const std::string &judge)
{
    std::vector<trix::ReportFact> f;
    f.push_back({"when", started});
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    f.push_back({"where", host});
    f.push_back({kRendererFact, renderers_seen(outcomes)});
    f.push_back({kDriverFact, drivers_seen(outcomes)});
    if (opt.fresh_servers) {
        f.push_back({"server", "a private " + opt.server + " for each case"});
    } else {
        f.push_back({"server", "a private " + opt.server +
                                   " kept by each worker across its cases, each case on an "
                                   "empty screen"});
        f.push_back({"servers started", servers});
    }
    f.push_back({"judge", judge + " at " + opt.check});
    return f;
}

std::string upper(trix::Status s)
{
    std::string name = trix::status_name(s);
    std::transform(name.begin(), name.end(), name.begin(), ::toupper);
    return name;
}

std::string ms_text(const std::optional<double> &ms)
{
    if (!ms) {
        return "-";
    }
    char buf[32];
    snprintf(buf, sizeof buf, "%.1f ms", *ms);
    return buf;
}

// Every case on `opt.jobs` threads, each retried as the lists allow; a line
// as each ends. Each thread keeps a private server across its cases unless
// told not to; `servers` says how many were started, for the report's head.
std::vector<Case> run_cases(const Options &opt, const trix::Expectations &lists,
                            std::vector<Case> cases, std::string &servers)
{
    std::atomic<size_t> next{0};
    std::mutex print;
    size_t finished = 0;
    int started = 0, replaced = 0;
    auto worker = [&] {
        std::unique_ptr<trix::KeptServer> kept;
        std::unique_ptr<KeptJudge> judges;
        if (!opt.fresh_servers) {
            kept = std::make_unique<trix::KeptServer>();
            judges = std::make_unique<KeptJudge>(opt.check);
            judges->start_soon();
        }
        for (size_t i; (i = next++) < cases.size();) {
            Case &o = cases[i];
            const auto start = trix::Clock::now();
            int n = 0;
            std::string fresh;
            o.reported = trix::run_with_retry(
                o.name, opt.retry, lists,
                [&] { return attempt(opt, o, ++n, kept.get(), judges.get(), fresh); }, &o.attempts);
            o.seconds = std::chrono::duration<double>(trix::Clock::now() - start).count();
            std::lock_guard<std::mutex> lock(print);
            char line[1024];
            snprintf(line, sizeof line, "[%zu/%zu] %-28s %-7s %s%s  (%.1f s)%s\n", ++finished,
                     cases.size(), o.name.c_str(), upper(o.reported.status).c_str(),
                     o.run.cause_id.empty() ? "" : (o.run.cause_id + ", ").c_str(),
                     ms_text(o.run.first_right_ms()).c_str(), o.seconds,
                     fresh.empty() ? "" : ("  [a fresh server: " + fresh + "]").c_str());
            std::cout << line << std::flush;
        }
        {
            std::lock_guard<std::mutex> lock(print);
            if (kept) {
                started += kept->started();
                replaced += kept->replaced();
            }
        }
        // The judge and the server end side by side.
        if (judges) {
            judges->finish();
        }
        kept.reset();
        judges.reset();
    };
    std::vector<std::thread> pool;
    for (int k = 0; k < std::min<int>(opt.jobs, static_cast<int>(cases.size())); ++k) {
        pool.emplace_back(worker);
    }
    for (auto &t : pool) {
        t.join();
    }
    if (!opt.fresh_servers) {
        servers = std::to_string(started) + " for " + std::to_string(cases.size()) + " cases by " +
                  std::to_string(pool.size()) + " worker" + (pool.size() == 1 ? "" : "s");
        if (replaced > 0) {
            servers += ", " + std::to_string(replaced) +
                       " of them in place of one a case could not use (the line of each such case "
                       "says why)";
        }
    }
    return cases;
}

// The table, in the order given.
void write_table(std::ostream &out, const std::vector<Case> &cases)
{
    char head[256];
    snprintf(head, sizeof head, "%-28s %-36s %-7s %-17s %s\n", "case", "renderer", "verdict",
             "first right frame", "cause");
    out << head;
    for (const auto &o : cases) {
        std::string renderer = o.run.diag.renderer.empty() ? "-" : o.run.diag.renderer;
        if (renderer.size() > 36) {
            renderer = renderer.substr(0, 33) + "...";
        }
        char row[1024];
        snprintf(row, sizeof row, "%-28s %-36s %-7s %-17s %s%s\n", o.name.c_str(), renderer.c_str(),
                 upper(o.reported.status).c_str(), ms_text(o.run.first_right_ms()).c_str(),
                 o.run.cause.c_str(),
                 o.reported.note.empty() ? "" : (" [" + o.reported.note + "]").c_str());
        out << row;
    }
}

std::string check_path()
{
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        fs::path p =
            fs::path(std::string(self, static_cast<size_t>(n))).parent_path() / "tri-param-check";
        if (access(p.c_str(), X_OK) == 0) {
            return p.string();
        }
    }
    return "tri-param-check";
}

json record_json(const trix::ShardRecord &r)
{
    return {
        {"fraction", r.shard.fraction}, {"start", r.shard.start}, {"chosen_by", r.shard.chosen_by},
        {"case_list", r.case_list},     {"cases", r.names},       {"judge", r.judge}};
}

trix::ShardRecord record_from_json(const trix::ordered_json &j)
{
    trix::ShardRecord r;
    r.shard.fraction = j.at("fraction").get<int>();
    r.shard.start = j.at("start").get<int>();
    r.shard.chosen_by = j.value("chosen_by", "");
    r.case_list = j.at("case_list").get<std::string>();
    r.names = j.at("cases").get<std::vector<std::string>>();
    r.judge = j.at("judge").get<std::string>();
    return r;
}

// The table, results.json (`whole` with the cases and the facts added),
// junit.xml and the report, the cases ranked failures first; whether any
// fails the run. Throws trix::OutputError if a file cannot be written
// (finish() says how that ends the matrix).
bool write_outputs(const std::string &out, std::vector<Case> cases, json whole,
                   const std::vector<trix::ReportFact> &facts)
{
    std::stable_sort(cases.begin(), cases.end(), [](const Case &a, const Case &b) {
        return trix::rank(a.reported.status, a.reported.fails) <
               trix::rank(b.reported.status, b.reported.fails);
    });
    std::cout << "\n";
    write_table(std::cout, cases);
    bool failed = false;
    json all = json::array();
    std::vector<trix::JunitCase> junit;
    std::vector<const trix::RunResult *> runs;
    for (const auto &c : cases) {
        runs.push_back(&c.run);
        all.push_back(json(trix::to_json(c)));
        failed = failed || c.reported.fails;
        auto cs = trix::junit_cases(c.name, "", c.run, c.reported);
        junit.insert(junit.end(), cs.begin(), cs.end());
    }
    whole["failed"] = failed;
    whole["cases"] = all;
    whole["facts"] = json::array();
    for (const auto &f : facts) {
        whole["facts"].push_back({{"label", f.label}, {"value", f.value}});
    }
    trix::write_whole((fs::path(out) / "results.json").string(), whole.dump(2) + "\n");
    trix::write_junit((fs::path(out) / "junit.xml").string(), "tri-param-check", junit,
                      trix::junit_properties(runs));
    // The pictures' paths are as the judge was given them, from here.
    trix::write_report(out, cases, "tri-param report", facts, ".");
    return failed;
}

// The table's last word on the whole matrix.
std::string verdict(bool failed, const std::optional<std::string> &none)
{
    if (none) {
        return failed ? "some not as expected; " + *none : *none;
    }
    return failed ? "some not as expected" : "all as expected";
}

// 1 any case not as expected; else 2 where nothing was judged (a matrix that
// judged nothing says nothing of its renderers, as ctest --no-tests=error
// has it), 0 where all was as expected.
int exit_status(bool failed, const std::optional<std::string> &none)
{
    return failed ? 1 : none ? 2 : 0;
}

// The matrix's exit status once its outputs are written, or could not be
// (`error`): an output that could not be written never hides a case not as
// expected (1), nor lets a matrix exit with success (2); a case's own
// pictures included.
int finish(const std::string &me, const std::vector<Case> &cases, const std::string &error)
{
    const bool failed =
        std::any_of(cases.begin(), cases.end(), [](const Case &c) { return c.reported.fails; });
    bool lost = !error.empty();
    if (lost) {
        std::cerr << me << error << "\n";
    }
    for (const auto &c : cases) {
        for (const auto &f : c.run.output_failures) {
            std::cerr << me << c.name << ": " << f.what() << "\n";
            lost = true;
        }
    }
    const int status = exit_status(failed, nothing_judged(cases));
    return status == 0 && lost ? 2 : status;
}

// A shard's folder as the merge reads it.
struct ShardFolder {
    trix::ShardPart part;
    std::vector<Case> held; // its cases, as it ran them
    double seconds = 0;
    std::vector<trix::ReportFact> facts;
};

// The shard in `dir`, or what is wrong with it added to `problems`.
std::optional<ShardFolder> read_shard(const std::string &dir, const std::string &out,
                                      std::vector<std::string> &problems)
{
    const fs::path file = fs::path(dir) / "results.json";
    std::error_code ec;
    if (fs::exists(out) && fs::equivalent(dir, out, ec)) {
        problems.push_back(dir + ": is also the --out folder; merge into another");
        return std::nullopt;
    }
    std::ifstream in(file);
    if (!in) {
        problems.push_back(file.string() +
                           ": cannot be read (not a shard's --out folder, or its job kept no "
                           "artifacts)");
        return std::nullopt;
    }
    try {
        const auto j = trix::ordered_json::parse(in);
        if (!j.contains("shard")) {
            problems.push_back(file.string() + ": has no shard record (written by a matrix that "
                                               "did not record its shard)");
            return std::nullopt;
        }
        ShardFolder f{{dir, record_from_json(j.at("shard")), {}}, {}, j.value("seconds", 0.0), {}};
        for (const auto &c : j.at("cases")) {
            f.held.push_back(trix::case_from_json(c));
            f.part.cases.push_back(f.held.back().name);
        }
        for (const auto &x : j.value("facts", trix::ordered_json::array())) {
            f.facts.push_back({x.at("label").get<std::string>(), x.at("value").get<std::string>()});
        }
        return f;
    } catch (const std::exception &e) {
        problems.push_back(file.string() + ": not a matrix's results: " + e.what());
        return std::nullopt;
    }
}

// A run's pictures, and a kept trace with its replay's: each a path or empty.
std::vector<std::string *> pictures(trix::RunResult &run)
{
    std::vector<std::string *> files{&run.png, &run.wrong_png, &run.expected_png};
    if (run.trace) {
        files.insert(files.end(),
                     {&run.trace->file, &run.trace->replay_png, &run.trace->capture_png});
    }
    return files;
}

// Every picture a case names must be in its shard's folder, or the report
// would lose it.
void missing_pictures(std::vector<ShardFolder> &shards, std::vector<std::string> &problems)
{
    for (auto &s : shards) {
        for (auto &c : s.held) {
            const fs::path src = fs::path(s.part.dir) / "cases" / slug(c.name);
            for (const std::string *p : pictures(c.run)) {
                const fs::path name = fs::path(*p).filename();
                if (!p->empty() && !fs::is_regular_file(src / name)) {
                    problems.push_back((src / name).string() + ": missing (a picture of case " +
                                       c.name + ")");
                }
            }
        }
    }
}

// The files under `src` copied under `dst`, each written whole.
void copy_whole(const fs::path &src, const fs::path &dst)
{
    for (const auto &e : fs::recursive_directory_iterator(src)) {
        const fs::path to = dst / fs::relative(e.path(), src);
        if (e.is_directory()) {
            fs::create_directories(to);
        } else if (e.is_regular_file()) {
            std::ifstream in(e.path(), std::ios::binary);
            std::ostringstream bytes;
            if (!(bytes << in.rdbuf()) && fs::file_size(e.path()) > 0) {
                throw std::runtime_error("cannot read " + e.path().string());
            }
            trix::write_whole(to.string(), bytes.str());
        }
    }
}

// The report's head over the shards: a fact where they agree, else each
// shard's; the renderers from the cases themselves.
std::vector<trix::ReportFact> merged_facts(const std::vector<ShardFolder> &shards,
                                           const std::vector<Case> &cases)
{
    std::vector<std::string> labels;
    for (const auto &s : shards) {
        for (const auto &f : s.facts) {
            if (std::find(labels.begin(), labels.end(), f.label) == labels.end()) {
                labels.push_back(f.label);
            }
        }
    }
    std::vector<trix::ReportFact> facts;
    for (const auto &label : labels) {
        if (label == kRendererFact) {
            facts.push_back({label, renderers_seen(cases)});
            continue;
        }
        if (label == kDriverFact) {
            facts.push_back({label, drivers_seen(cases)});
            continue;
        }
        std::vector<std::string> values;
        for (const auto &s : shards) {
            auto f = std::find_if(s.facts.begin(), s.facts.end(),
                                  [&](const trix::ReportFact &x) { return x.label == label; });
            values.push_back(f == s.facts.end() ? "-" : f->value);
        }
        std::string value = values.front();
        // Each shard's start is said even where two began in the same second:
        // a merged report has no one start of its own.
        if (label == "when" || std::any_of(values.begin(), values.end(), [&](const std::string &v) {
                return v != values.front();
            })) {
            value.clear();
            for (size_t i = 0; i < shards.size(); ++i) {
                value += (i ? "; " : "") + shards[i].part.record.shard.str() + ": " + values[i];
            }
        }
        facts.push_back({label, value});
    }
    std::string dirs;
    for (const auto &s : shards) {
        dirs += (dirs.empty() ? "" : ", ") + s.part.dir;
    }
    facts.push_back({"merged from", std::to_string(shards.size()) + " shards: " + dirs});
    return facts;
}

// `tri-param-matrix merge`: the shards' folders as one matrix, as if one
// machine had run it.
int merge_main(int argc, char **argv)
{
    std::string out = "tri-param-matrix", expectations, flakes;
    std::vector<std::string> dirs;
    CLI::App app{"Writes one results.json, junit.xml and picture report from the folders of a "
                 "matrix's shards, and applies the expectations and flakes over the whole.\n"
                 "Exit status: 0 every case as expected, 1 any case not, 2 the shards are not "
                 "one whole matrix or could not be read, or nothing was judged."};
    app.name("tri-param-matrix merge");
    app.add_option("--out", out, "folder for results.json, junit.xml and index.html")
        ->capture_default_str();
    app.add_option("--expectations", expectations, "known failures: name,Status lines")
        ->check(CLI::ExistingFile);
    app.add_option("--flakes", flakes, "known flakes: a regular expression a line")
        ->check(CLI::ExistingFile);
    app.add_option("SHARD-DIR", dirs, "each shard's --out folder")->required();
    const std::string me = "tri-param-matrix merge: ";
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        std::string what = e.what();
        std::replace(what.begin(), what.end(), '\n', ' ');
        std::cerr << me << what << " (see --help)\n";
        return 2;
    }
    auto refuse = [&](const std::vector<std::string> &problems) {
        for (const auto &p : problems) {
            std::cerr << me << p << "\n";
        }
        return 2;
    };

    trix::Expectations lists;
    try {
        lists = trix::Expectations::load(expectations, flakes);
    } catch (const std::exception &e) {
        return refuse({e.what()});
    }
    std::vector<std::string> problems;
    std::vector<ShardFolder> shards;
    for (const auto &dir : dirs) {
        if (auto s = read_shard(dir, out, problems)) {
            shards.push_back(std::move(*s));
        }
    }
    if (problems.empty()) {
        std::vector<trix::ShardPart> parts;
        for (const auto &s : shards) {
            parts.push_back(s.part);
        }
        problems = trix::merge_problems(parts);
    }
    if (problems.empty()) {
        missing_pictures(shards, problems);
    }
    if (!problems.empty()) {
        return refuse(problems); // before anything is written
    }
    std::sort(shards.begin(), shards.end(), [](const ShardFolder &a, const ShardFolder &b) {
        return a.part.record.shard.start < b.part.record.shard.start;
    });

    // Each case in the order of the case list, its folder copied beside the
    // merged report, and judged against the lists here.
    const trix::ShardRecord &whole = shards.front().part.record;
    std::map<std::string, size_t> index;
    for (size_t i = 0; i < whole.names.size(); ++i) {
        index[whole.names[i]] = i;
    }
    std::vector<Case> cases(whole.names.size());
    json from = json::array();
    double longest = 0;
    try {
        fs::create_directories(out);
        for (auto &s : shards) {
            for (auto c : s.held) {
                const fs::path src = fs::path(s.part.dir) / "cases" / slug(c.name);
                const fs::path dst = fs::path(out) / "cases" / slug(c.name);
                fs::remove_all(dst);
                fs::create_directories(dst);
                if (fs::is_directory(src)) {
                    copy_whole(src, dst);
                }
                for (std::string *p : pictures(c.run)) {
                    if (!p->empty()) {
                        *p = (dst / fs::path(*p).filename()).string();
                    }
                }
                c.reported = trix::apply_expectations(c.name, c.attempts, lists);
                cases[index.at(c.name)] = std::move(c);
            }
            char line[512];
            snprintf(line, sizeof line, "%s: %s, %zu case%s in %.1f s\n",
                     s.part.record.shard.str().c_str(), s.part.dir.c_str(), s.part.cases.size(),
                     s.part.cases.size() == 1 ? "" : "s", s.seconds);
            std::cout << line;
            from.push_back({{"dir", s.part.dir},
                            {"start", s.part.record.shard.start},
                            {"cases", s.part.cases.size()},
                            {"seconds", s.seconds}});
            longest = std::max(longest, s.seconds);
        }
    } catch (const std::exception &e) {
        return finish(me, cases, e.what());
    }

    trix::ShardRecord merged = whole;
    merged.shard = trix::Shard{1, 1, "merge"};
    bool failed = false;
    try {
        failed = write_outputs(
            out, cases,
            json{{"seconds", longest}, {"shard", record_json(merged)}, {"merged", from}},
            merged_facts(shards, cases));
    } catch (const std::exception &e) {
        return finish(me, cases, e.what());
    }
    const auto none = nothing_judged(cases);
    char tail[512];
    snprintf(tail, sizeof tail,
             "\n%zu case%s from %zu shard%s (the longest %.1f s); %s\nreport: %s\n", cases.size(),
             cases.size() == 1 ? "" : "s", shards.size(), shards.size() == 1 ? "" : "s", longest,
             verdict(failed, none).c_str(), (fs::absolute(out) / "index.html").c_str());
    std::cout << tail;
    return finish(me, cases, "");
}

// The cases of record.shard, and the record of the whole list they are a
// part of: each case's name, and a fingerprint of the list with the settings
// every case runs with (not the program's path, which differs from machine
// to machine). Two cases in one folder would lose one's pictures: refused.
std::vector<Case> shard_of(const std::vector<Case> &cases, trix::ShardRecord &record,
                           const json &settings)
{
    json list = json::array();
    std::map<std::string, std::string> folders;
    for (const auto &c : cases) {
        auto [at, fresh] = folders.emplace(slug(c.name), c.name);
        if (!fresh) {
            throw std::runtime_error(at->second == c.name
                                         ? "two cases are named " + c.name +
                                               ": give each a name of its own (NAME: in --cases)"
                                         : "cases " + at->second + " and " + c.name +
                                               " would share the folder cases/" + at->first +
                                               ": rename one");
        }
        record.names.push_back(c.name);
        list.push_back({c.name, c.renderer, c.size, c.env, c.args});
    }
    record.case_list = trix::fingerprint(json{{"cases", list}, {"settings", settings}}.dump());
    std::vector<Case> mine;
    for (size_t i = 0; i < cases.size(); ++i) {
        if (record.shard.holds(i)) {
            mine.push_back(cases[i]);
        }
    }
    return mine;
}

// What the judge says it is, recorded so that shards judged by different
// versions are not merged.
std::string judge_version(const std::string &check)
{
    trix::Process p(check, {"--version"});
    auto exit = p.wait(std::chrono::minutes(1));
    std::string v = p.out();
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) {
        v.pop_back();
    }
    if (!exit || !exit->is_status(0) || v.empty()) {
        throw std::runtime_error("cannot run " + check + " --version: " +
                                 (exit ? exit->describe() : "it did not end") + " " + p.err());
    }
    return v;
}

// `tri-param-matrix compare`: two result sets, before and after, case by case.
int compare_main(int argc, char **argv)
{
    std::string before, after, out;
    trix::CompareOptions opt;
    CLI::App app{"Compares two matrix folders (a run's --out, or a merge's) or two outputs of "
                 "tri-param-check --json, case by case by name: regressions first, then fixes, "
                 "other changes, new and gone cases; and says what differs in how the two were "
                 "made.\nExit status: 0 nothing regressed, 1 a case regressed, 2 an input could "
                 "not be read."};
    app.name("tri-param-matrix compare");
    app.add_option("BEFORE", before, "the result set before the change")->required();
    app.add_option("AFTER", after, "the result set after it")->required();
    app.add_option("--out", out,
                   "folder for compare.json, junit.xml and index.html (default: "
                   "none, the summary only)");
    app.add_option("--time-factor", opt.time_factor,
                   "a first right frame this many times slower or faster is a change")
        ->capture_default_str()
        ->check(CLI::Range(1.0, 1e6));
    app.add_option("--memory-factor", opt.memory_factor,
                   "a peak memory this many times larger or smaller is a change")
        ->capture_default_str()
        ->check(CLI::Range(1.0, 1e6));
    const std::string me = "tri-param-matrix compare: ";
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        std::string what = e.what();
        std::replace(what.begin(), what.end(), '\n', ' ');
        std::cerr << me << what << " (see --help)\n";
        return 2;
    }
    std::vector<std::string> problems;
    std::vector<trix::ResultSet> sets;
    for (const auto &path : {before, after}) {
        try {
            sets.push_back(trix::read_result_set(path));
        } catch (const trix::UnreadableSet &e) {
            problems.push_back(e.what());
        }
    }
    if (!problems.empty()) {
        for (const auto &p : problems) {
            std::cerr << me << p << "\n";
        }
        return 2;
    }
    const auto c = trix::compare(sets[0], sets[1], opt);
    std::vector<std::string> missing;
    std::string unwritten;
    try {
        if (!out.empty()) {
            trix::write_comparison(out, c, &missing);
        }
    } catch (const std::exception &e) {
        unwritten = e.what();
    }
    trix::write_comparison_text(std::cout, c);
    if (!out.empty() && unwritten.empty()) {
        for (const auto &m : missing) {
            std::cout << "picture missing: " << m << "\n";
        }
        std::cout << "report: " << (fs::absolute(out) / "index.html").string() << "\n";
    }
    // Files not written never hide a regression; without one they are an error.
    if (!unwritten.empty()) {
        std::cerr << me << unwritten << "\n";
    }
    return c.regressed() ? 1 : unwritten.empty() ? 0 : 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && std::string(argv[1]) == "merge") {
        return merge_main(argc - 1, argv + 1);
    }
    if (argc > 1 && std::string(argv[1]) == "compare") {
        return compare_main(argc - 1, argv + 1);
    }
    trix::end_groups_on_signals();
    Options opt;
    opt.check = check_path();
    std::string renderers, sizes;
    std::vector<std::string> envs;
    std::string server, program;
    double timeout = 0;
    int hold = -1;
    int fraction = 0, fraction_start = 0;

    CLI::App app{"Judges tri-param over renderers x sizes, in parallel, and writes a report.\n"
                 "Exit status: 0 every case as expected, 1 any case not, 2 the matrix could "
                 "not run or judged nothing (every case skipped)."};
    app.name("scripts/check");
    app.set_version_flag("--version", std::string("tri-param-matrix ") + TRI_PARAM_VERSION);
    app.add_option("--renderers", renderers,
                   "comma-separated GALLIUM_DRIVER names (default llvmpipe,softpipe)");
    app.add_option("--sizes", sizes,
                   "comma-separated WxH; " + first_frame() + " is the first frame only")
        ->default_str(first_frame());
    app.add_option("--cases", opt.cases_file,
                   "a file of cases, one a line: [NAME:] RENDERER WxH [VAR=VALUE...] "
                   "[-- PROGRAM ARGUMENTS...], its words quoted as in a shell")
        ->check(CLI::ExistingFile);
    app.add_option("-j,--jobs", opt.jobs, "cases at once (default: the number of cores)")
        ->check(CLI::Range(1, 1024));
    app.add_option("--out", opt.out, "folder for results.json, junit.xml and index.html")
        ->capture_default_str();
    app.add_option("--expectations", opt.expectations, "known failures: name,Status lines")
        ->check(CLI::ExistingFile);
    app.add_option("--flakes", opt.flakes, "known flakes: a regular expression a line")
        ->check(CLI::ExistingFile);
    app.add_option("--retry", opt.retry, "run a failing case again up to N times")
        ->check(CLI::Range(0, 100));
    app.add_option("--server", server, "the kind of private server (xvfb, weston)")
        ->check(CLI::IsMember({"xvfb", "weston"}));
    app.add_flag("--fresh-servers", opt.fresh_servers,
                 "start a private server for each case (default: each worker keeps one "
                 "across its cases while they can use it, each case on an empty screen)");
    app.add_option("--program", program, "the program to judge")->check(CLI::ExistingFile);
    app.add_option("--timeout", timeout, "seconds the judge allows each case")
        ->check(CLI::Range(0.1, 86400.0));
    app.add_option("--hold", hold, "milliseconds a right frame must stay unchanged")
        ->check(CLI::Range(0, 600000));
    app.add_option("--env", envs, "NAME=VALUE for every case's program (repeatable)");
    app.add_option("--piglit-list", opt.piglit_list,
                   "write the cases as a piglit test list, FILE.xml.gz, and run none: "
                   "piglit run FILE.xml.gz RESULTS")
        ->check(CLI::Validator(
            [](std::string &s) {
                return s.size() > 7 && s.compare(s.size() - 7, 7, ".xml.gz") == 0
                           ? std::string()
                           : std::string("piglit reads a test list named FILE.xml.gz");
            },
            "FILE.xml.gz"));
    app.add_option("--fraction", fraction,
                   "run every Nth case only: a shard (default: "
                   "$CI_NODE_TOTAL, else 1; see merge --help)")
        ->check(CLI::Range(1, 1000000));
    app.add_option("--fraction-start", fraction_start,
                   "from the Kth case, from 1 (default: $CI_NODE_INDEX, else 1)")
        ->check(CLI::Range(1, 1000000));
    bool trace_all = false;
    std::vector<std::string> replay_envs;
    app.add_flag("--trace", opt.trace,
                 "record each case with apitrace into its folder; a case that does not pass "
                 "keeps its trace, replayed on another renderer and judged");
    app.add_flag("--trace-all", trace_all, "keep and replay the traces of passing cases too")
        ->needs("--trace");
    app.add_option("--replay-env", replay_envs,
                   "NAME=VALUE for the replays' environment (repeatable; default "
                   "GALLIUM_DRIVER=llvmpipe for a case on softpipe, else softpipe)")
        ->needs("--trace")
        ->check(CLI::Validator(
            [](std::string &s) {
                return std::regex_match(s, std::regex("[A-Za-z_][A-Za-z0-9_]*=.*"))
                           ? std::string()
                           : std::string("expected NAME=VALUE");
            },
            "NAME=VALUE"));
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::ExtrasError &) {
        // CLI11's own message names them last first (it joins them reversed).
        std::string given;
        for (const auto &a : app.remaining()) {
            given += " " + a;
        }
        std::cerr << "scripts/check: not expected:" << given << " (see --help)\n";
        return 2;
    } catch (const CLI::ParseError &e) {
        std::string what = e.what();
        std::replace(what.begin(), what.end(), '\n', ' ');
        std::cerr << "scripts/check: " << what << " (see --help)\n";
        return 2;
    }
    for (const auto &e : envs) {
        opt.judge_args.insert(opt.judge_args.end(), {"--env", e});
    }
    if (!server.empty()) {
        opt.judge_args.insert(opt.judge_args.end(), {"--server", server});
        opt.server = server;
    }
    if (!program.empty()) {
        opt.judge_args.insert(opt.judge_args.end(), {"--program", fs::absolute(program)});
    }
    if (timeout > 0) {
        opt.judge_args.insert(opt.judge_args.end(), {"--timeout", std::to_string(timeout)});
    }
    if (hold >= 0) {
        opt.judge_args.insert(opt.judge_args.end(), {"--hold", std::to_string(hold)});
    }
    if (trace_all) {
        opt.judge_args.push_back("--trace-all");
    }
    for (const auto &e : replay_envs) {
        opt.judge_args.insert(opt.judge_args.end(), {"--replay-env", e});
    }

    std::vector<Case> cases;
    trix::Expectations lists;
    trix::ShardRecord record;
    try {
        if (!renderers.empty()) {
            opt.renderers = split(renderers, ',');
        }
        if (!sizes.empty()) {
            opt.sizes = split(sizes, ',');
        }
        for (const auto &s : opt.sizes) {
            if (!trix::parse_size(s)) {
                throw std::runtime_error("--sizes: expected WxH, each from 1 to 32767, not " + s);
            }
        }
        if (!opt.cases_file.empty()) {
            cases = read_cases(opt.cases_file);
        } else {
            for (const auto &r : opt.renderers) {
                for (const auto &s : opt.sizes) {
                    Case c;
                    c.renderer = r == "-" ? "" : r;
                    c.size = s;
                    c.name = case_name(c.renderer, s, {});
                    cases.push_back(c);
                }
            }
        }
        if (cases.empty()) {
            throw std::runtime_error("no cases to run");
        }
        if (auto problems = unknown_renderers(envs, cases, !opt.cases_file.empty());
            !problems.empty()) {
            for (const auto &p : problems) {
                std::cerr << "scripts/check: " << p << "\n";
            }
            return 2;
        }
        lists = trix::Expectations::load(opt.expectations, opt.flakes);
        // Every case: piglit runs its own shards (piglit-runner --fraction).
        if (!opt.piglit_list.empty()) {
            write_piglit_list(opt, cases);
            std::cout << opt.piglit_list << ": " << cases.size() << " tests for piglit run "
                      << opt.piglit_list << " RESULTS\n";
            return 0;
        }
        record.shard = trix::choose_shard(fraction, fraction_start, getenv("CI_NODE_TOTAL"),
                                          getenv("CI_NODE_INDEX"));
        const json settings{
            {"env", envs}, {"server", server}, {"timeout", timeout}, {"hold", hold}};
        cases = shard_of(cases, record, settings);
        record.judge = judge_version(opt.check);
        fs::create_directories(opt.out);
    } catch (const std::exception &e) {
        std::cerr << "scripts/check: " << e.what() << "\n";
        return 2;
    }

    // When, for the report: the start.
    char started[64] = "";
    {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        std::strftime(started, sizeof started, "%Y-%m-%d %H:%M:%S %z", &local);
    }
    if (!record.shard.whole()) {
        std::cout << record.shard.str() << " (from " << record.shard.chosen_by
                  << "): " << cases.size() << " of " << record.names.size() << " cases\n";
    }
    const auto t0 = trix::Clock::now();
    std::string servers;
    auto results = run_cases(opt, lists, cases, servers);
    const double wall = std::chrono::duration<double>(trix::Clock::now() - t0).count();
    for (auto &c : results) {
        c.how = case_how(opt, c);
    }
    bool failed = false;
    try {
        failed =
            write_outputs(opt.out, results, json{{"seconds", wall}, {"shard", record_json(record)}},
                          facts(opt, results, started, servers, record.judge));
    } catch (const std::exception &e) {
        return finish("scripts/check: ", results, e.what());
    }
    const std::string counted = record.shard.whole() ? std::to_string(cases.size()) + " cases"
                                                     : std::to_string(cases.size()) + " of " +
                                                           std::to_string(record.names.size()) +
                                                           " cases (" + record.shard.str() + ")";
    const auto none = nothing_judged(results);
    char tail[512];
    snprintf(tail, sizeof tail, "\n%s in %.1f s; %s\nreport: %s\n", counted.c_str(), wall,
             verdict(failed, none).c_str(), (fs::absolute(opt.out) / "index.html").c_str());
    std::cout << tail;
    return finish("scripts/check: ", results, "");
}
