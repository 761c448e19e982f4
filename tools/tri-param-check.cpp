// tri-param-check: the automatic judge of tri-param. Runs the program on a
// private Xvfb or an existing display, judges its window pixel by pixel, and
// says whether the renderer got the image right and, if not, why.
//
// Exit status: 0 right, 1 wrong (or the program crashed, hung or exited
// unexpectedly), 77 the implementation lacks GL_ARB_fragment_program, 2 the
// check could not run.
// Before any X header: Xlib's macros (Success, None) break these.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "trix/frames.hpp"
#include "trix/xserver.hpp"

#include <X11/keysym.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <unistd.h>

using json = nlohmann::ordered_json;
using trix::Clock;

namespace
{

const char *const kTitle = trix::scene::title;
const char *const kMissing = "Error: GL_ARB_fragment_program not supported!\n";

enum class Outcome { Pass, Fail, Skip, Error };

const char *outcome_name(Outcome o)
{
    switch (o) {
    case Outcome::Pass:
        return "pass";
    case Outcome::Fail:
        return "fail";
    case Outcome::Skip:
        return "skip";
    case Outcome::Error:
        break;
    }
    return "error";
}

int exit_code(Outcome o)
{
    switch (o) {
    case Outcome::Pass:
        return 0;
    case Outcome::Fail:
        return 1;
    case Outcome::Skip:
        return 77;
    case Outcome::Error:
        break;
    }
    return 2;
}

struct Options {
    std::string program;
    std::string display;
    std::optional<trix::Size> size;
    std::map<std::string, std::string> env;
    std::string png;
    bool json = false;
    int repeat = 1;
    double timeout = 30;
};

struct Diagnostics {
    bool complete = false; // all three lines, in order
    std::string renderer, gl_error, program_error;
};

// The three lines, whose values may themselves hold line feeds.
Diagnostics parse_diagnostics(const std::string &out)
{
    Diagnostics d;
    const std::string r = "GL_RENDERER = ", e = "\nglGetError = ",
                      p = "\nglError(GL_PROGRAM_ERROR_STRING_ARB) = ";
    if (out.rfind(r, 0) != 0) {
        return d;
    }
    auto ei = out.find(e);
    auto pi = ei == std::string::npos ? ei : out.find(p, ei);
    if (pi == std::string::npos || out.back() != '\n') {
        return d;
    }
    d.renderer = out.substr(r.size(), ei - r.size());
    d.gl_error = out.substr(ei + e.size(), pi - ei - e.size());
    d.program_error = out.substr(pi + p.size(), out.size() - pi - p.size() - 1);
    d.complete = std::regex_match(d.gl_error, std::regex("0x[0-9a-f]+"));
    return d;
}

struct Stage {
    std::string name; // "first frame", "resized to WxH"
    trix::Frame frame;
    std::optional<double> right_ms; // from the program's start
};

struct Result {
    Outcome outcome = Outcome::Pass;
    std::string cause;
    std::string display;
    bool private_server = false;
    std::string out, err;
    Diagnostics diag;
    std::vector<Stage> stages;
    std::optional<trix::Exit> exit;
    long peak_rss_kib = 0;
    std::string png, wrong_png;

    std::optional<double> first_right_ms() const
    {
        return stages.empty() ? std::nullopt : stages.front().right_ms;
    }
};

double ms_since(Clock::time_point t0, Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(t - t0).count();
}

// One line: the implementation's messages may hold line feeds of their own.
std::string one_line(std::string s)
{
    while (!s.empty() && isspace(static_cast<unsigned char>(s.back()))) {
        s.pop_back();
    }
    for (size_t i; (i = s.find('\n')) != std::string::npos;) {
        s.replace(i, 1, " / ");
    }
    return s;
}

void fail(Result &r, const std::string &cause)
{
    if (r.outcome == Outcome::Pass) {
        r.outcome = Outcome::Fail;
        r.cause = one_line(cause);
    }
}

// Why the program ended before its image was judged right.
void ended_early(Result &r, trix::Process &proc)
{
    r.exit = proc.exit_info();
    r.out = proc.out();
    if (r.exit->is_status(1) && r.out == kMissing) {
        r.outcome = Outcome::Skip;
        r.cause = "the OpenGL implementation lacks GL_ARB_fragment_program";
    } else if (r.exit->signaled) {
        fail(r, "the program crashed: " + r.exit->describe());
    } else {
        fail(r, "the program exited unexpectedly with " + r.exit->describe());
    }
}

std::string secs_text(double s)
{
    std::ostringstream o;
    o << s << " s";
    return o.str();
}

// Judges one stage; false if the run cannot go on.
bool judge_stage(Result &r, trix::Process &proc, const trix::XConnection &x, Window w,
                 Clock::time_point t0, Clock::time_point deadline, const Options &opt,
                 const std::string &name)
{
    Stage st{name, trix::wait_for_right_frame(proc, x, w, deadline), std::nullopt};
    if (st.frame.verdict.right) {
        st.right_ms = ms_since(t0, st.frame.when);
    }
    r.stages.push_back(std::move(st));
    const auto &f = r.stages.back().frame;
    if (f.verdict.right) {
        return true;
    }
    if (!proc.running()) {
        ended_early(r, proc);
        return false;
    }
    r.diag = parse_diagnostics(proc.out());
    std::string load;
    if (r.diag.complete && r.diag.gl_error != "0x0") {
        load = "the fragment program failed to load (glGetError = " + r.diag.gl_error + ": " +
               one_line(r.diag.program_error) + "); ";
    }
    if (!f.settled) {
        fail(r, load + "the program hung: no right frame within " + secs_text(opt.timeout) +
                    (f.image ? " (last seen: " + f.verdict.cause + ")" : ""));
    } else {
        fail(r, load + f.verdict.cause);
    }
    return false;
}

Result run_once(const Options &opt)
{
    using namespace std::chrono;
    Result r;
    const auto timeout = duration_cast<milliseconds>(duration<double>(opt.timeout));
    std::unique_ptr<trix::Xvfb> server;
    std::unique_ptr<trix::XConnection> x;
    std::unique_ptr<trix::Process> proc;
    try {
        r.display = opt.display;
        if (r.display.empty()) {
            server = std::make_unique<trix::Xvfb>();
            r.display = server->display();
            r.private_server = true;
        }
        x = std::make_unique<trix::XConnection>(r.display);
        if (!x->has_xtest()) {
            throw std::runtime_error("the X server " + r.display + " lacks the XTEST extension");
        }
    } catch (const std::exception &e) {
        r.outcome = Outcome::Error;
        r.cause = e.what();
        return r;
    }
    // On a shared desktop another "First Tri" may already be open.
    const auto others = x->find_windows(kTitle);
    auto env = opt.env;
    env["DISPLAY"] = r.display;
    const auto t0 = Clock::now();
    try {
        proc = std::make_unique<trix::Process>(opt.program, std::vector<std::string>{}, env);
    } catch (const std::exception &e) {
        r.outcome = Outcome::Error;
        r.cause = e.what();
        return r;
    }
    Window w = x->wait_for_window(
        kTitle, proc->pid(), t0 + timeout, [&] { return proc->running(); }, others);
    bool going = w != 0;
    if (!w) {
        if (!proc->running()) {
            ended_early(r, *proc);
        } else {
            fail(r, "the program hung: no window titled \"" + std::string(kTitle) + "\" within " +
                        secs_text(opt.timeout));
        }
    }
    // The lines are all printed before the first frame is drawn; whatever
    // comes after it is unexpected.
    std::string first_out;
    if (going) {
        going = judge_stage(r, *proc, *x, w, t0, t0 + timeout, opt, "first frame");
        first_out = proc->out();
    }
    if (going) {
        r.diag = parse_diagnostics(first_out);
        if (!r.diag.complete) {
            fail(r, "the program printed something unexpected on standard output");
            going = false;
        } else if (r.diag.gl_error != "0x0") {
            fail(r, "the fragment program failed to load (glGetError = " + r.diag.gl_error + ": " +
                        one_line(r.diag.program_error) + ")");
            going = false;
        }
    }
    if (going && opt.size) {
        x->resize(w, opt.size->width, opt.size->height);
        auto got = x->size(w).value_or(trix::Size{});
        std::string name =
            "resized to " + std::to_string(got.width) + "x" + std::to_string(got.height);
        going = judge_stage(r, *proc, *x, w, Clock::now(), Clock::now() + timeout, opt, name);
    }
    if (proc->running()) {
        if (w) {
            x->key(w, XK_Escape);
        }
        // A program already found hung gets little time: it is ended anyway.
        r.exit =
            proc->wait(r.outcome == Outcome::Pass ? timeout : std::min<milliseconds>(timeout, 2s));
        if (!r.exit) {
            fail(r, "the program did not end on Escape within " + secs_text(opt.timeout));
            proc->signal(SIGKILL);
            r.exit = proc->wait(std::chrono::seconds(5));
        } else if (!r.exit->is_status(1)) {
            fail(r,
                 "the program ended on Escape with " + r.exit->describe() + ", not exit status 1");
        }
    }
    if (going && proc->out() != first_out) {
        fail(r, "the program printed something unexpected on standard output after its first "
                "frame: \"" +
                    one_line(proc->out().substr(first_out.size())) + "\"");
    }
    r.exit = proc->exit_info();
    r.out = proc->out();
    r.err = proc->err();
    r.peak_rss_kib = proc->peak_rss_kib();
    return r;
}

json colour(trix::Rgbf c)
{
    return json::array({c.r, c.g, c.b});
}

json colour(trix::Rgb8 c)
{
    return json::array({c.r / 255.0, c.g / 255.0, c.b / 255.0});
}

json to_json(const Result &r)
{
    json j;
    j["verdict"] = outcome_name(r.outcome);
    j["cause"] = r.cause;
    j["display"] = r.display;
    j["private_server"] = r.private_server;
    j["diagnostics"] = r.diag.complete ? json{{"renderer", r.diag.renderer},
                                              {"gl_error", r.diag.gl_error},
                                              {"program_error_string", r.diag.program_error}}
                                       : json(nullptr);
    j["stdout"] = r.out;
    j["stderr"] = r.err;
    json stages = json::array();
    for (const auto &s : r.stages) {
        const auto &v = s.frame.verdict;
        json st{{"name", s.name},
                {"right", v.right},
                {"cause_id", v.cause_id},
                {"cause", v.cause},
                {"width", v.width},
                {"height", v.height},
                {"bits_per_channel", v.bits},
                {"tolerance", v.tolerance},
                {"right_frame_ms", s.right_ms ? json(*s.right_ms) : json(nullptr)}};
        json regions = json::array();
        for (const auto &rep : v.regions) {
            regions.push_back({{"name", trix::region_name(rep.region)},
                               {"expected", colour(rep.expected)},
                               {"most_seen", colour(rep.most_seen)},
                               {"wrong", rep.wrong},
                               {"total", rep.total}});
        }
        st["regions"] = regions;
        stages.push_back(st);
    }
    j["stages"] = stages;
    j["first_right_frame_ms"] = r.first_right_ms() ? json(*r.first_right_ms()) : json(nullptr);
    j["exit"] = r.exit ? json{{"description", r.exit->describe()},
                              {"status", r.exit->signaled ? json(nullptr) : json(r.exit->code)},
                              {"signal", r.exit->signaled ? json(r.exit->signal) : json(nullptr)}}
                       : json(nullptr);
    j["peak_rss_kib"] = r.peak_rss_kib;
    j["png"] = r.png.empty() ? json(nullptr) : json(r.png);
    j["wrong_png"] = r.wrong_png.empty() ? json(nullptr) : json(r.wrong_png);
    return j;
}

void report(std::ostream &o, const Options &opt, const Result &r)
{
    o << "program: " << opt.program << "\n";
    o << "display: " << (r.display.empty() ? "(none)" : r.display)
      << (r.private_server ? " (private Xvfb)" : "") << "\n";
    for (const auto &[k, v] : opt.env) {
        o << "env:     " << k << "=" << v << "\n";
    }
    if (!r.out.empty()) {
        o << "output:\n";
        std::istringstream in(r.out);
        for (std::string l; std::getline(in, l);) {
            o << "  " << l << "\n";
        }
    }
    if (!r.err.empty()) {
        o << "standard error:\n";
        std::istringstream in(r.err);
        for (std::string l; std::getline(in, l);) {
            o << "  " << l << "\n";
        }
    }
    for (const auto &s : r.stages) {
        o << s.name << ": ";
        if (!s.frame.image) {
            o << "no capture\n";
            continue;
        }
        // The verdict line is the run's, below.
        auto text = trix::describe(s.frame.verdict);
        o << text.substr(0, text.rfind("verdict:"));
        if (s.right_ms) {
            char buf[64];
            snprintf(buf, sizeof buf, "  right frame after %.1f ms\n", *s.right_ms);
            o << buf;
        }
    }
    if (r.exit) {
        o << "program ended: " << r.exit->describe() << "\n";
    }
    if (r.peak_rss_kib) {
        o << "peak memory: " << r.peak_rss_kib << " KiB\n";
    }
    if (!r.png.empty()) {
        o << "capture: " << r.png << "\n";
    }
    if (!r.wrong_png.empty()) {
        o << "wrong pixels: " << r.wrong_png << "\n";
    }
    std::string verdict = outcome_name(r.outcome);
    std::transform(verdict.begin(), verdict.end(), verdict.begin(), ::toupper);
    o << "verdict: " << verdict << (r.cause.empty() ? "" : ": " + r.cause) << "\n";
}

void save_pngs(const Options &opt, Result &r)
{
    if (opt.png.empty() || r.stages.empty() || !r.stages.back().frame.image) {
        return;
    }
    const auto &f = r.stages.back().frame;
    trix::write_png(*f.image, opt.png);
    r.png = opt.png;
    if (!f.verdict.right) {
        auto dot = opt.png.rfind(".png");
        r.wrong_png =
            (dot != std::string::npos && dot + 4 == opt.png.size() ? opt.png.substr(0, dot)
                                                                   : opt.png) +
            "-wrong.png";
        trix::write_png(trix::mark_wrong(*f.image, f.verdict), r.wrong_png);
    }
}

std::string default_program()
{
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string dir(self, static_cast<size_t>(n));
        dir = dir.substr(0, dir.rfind('/'));
        for (const std::string &p : {dir + "/tri-param", dir + "/../progs/fp/tri-param"}) {
            char real[4096];
            if (access(p.c_str(), X_OK) == 0 && realpath(p.c_str(), real)) {
                return real;
            }
        }
    }
    return TRI_PARAM_DEFAULT_PROGRAM;
}

struct Stats {
    double min, median, max;
};

std::optional<Stats> stats(std::vector<double> v)
{
    if (v.empty()) {
        return std::nullopt;
    }
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return Stats{v.front(), median, v.back()};
}

} // namespace

int main(int argc, char **argv)
{
    Options opt;
    opt.program = default_program();
    std::string size;
    std::vector<std::string> envs;

    CLI::App app{"Judges the window of tri-param: right, or wrong and why.\n"
                 "Exit status: 0 right, 1 wrong, 77 GL_ARB_fragment_program missing, "
                 "2 the check could not run."};
    app.add_option("--program", opt.program, "the program to judge")
        ->capture_default_str()
        ->check(CLI::ExistingFile);
    app.add_option("--display", opt.display,
                   "judge on this existing X display (default: a private Xvfb)");
    app.add_option("--size", size, "after the first right frame, resize to WxH and judge again")
        ->check(CLI::Validator(
            [](std::string &s) {
                std::smatch m;
                if (!std::regex_match(s, m, std::regex("([1-9][0-9]{0,4})x([1-9][0-9]{0,4})"))) {
                    return std::string("expected WxH, such as 400x200");
                }
                return std::string();
            },
            "WxH"));
    app.add_option("--env", envs, "NAME=VALUE for the program's environment (repeatable)")
        ->check(CLI::Validator(
            [](std::string &s) {
                return std::regex_match(s, std::regex("[A-Za-z_][A-Za-z0-9_]*=.*"))
                           ? std::string()
                           : std::string("expected NAME=VALUE");
            },
            "NAME=VALUE"));
    app.add_option("--png", opt.png, "save the capture as a PNG (and FILE-wrong.png on failure)");
    app.add_flag("--json", opt.json, "print one JSON object instead of the report");
    app.add_option("--repeat", opt.repeat, "runs, for min, median and max timings")
        ->check(CLI::Range(1, 100000));
    app.add_option("--timeout", opt.timeout, "seconds allowed for the window and a right frame")
        ->capture_default_str()
        ->check(CLI::Range(0.1, 86400.0));
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        std::string what = e.what();
        std::replace(what.begin(), what.end(), '\n', ' ');
        std::cerr << "tri-param-check: " << what << " (see --help)\n";
        return 2;
    }
    if (!size.empty()) {
        auto x = size.find('x');
        opt.size = trix::Size{std::stoi(size.substr(0, x)), std::stoi(size.substr(x + 1))};
    }
    for (const auto &e : envs) {
        auto eq = e.find('=');
        opt.env[e.substr(0, eq)] = e.substr(eq + 1);
    }

    std::vector<Result> results;
    std::vector<double> times;
    Outcome overall = Outcome::Pass;
    for (int i = 0; i < opt.repeat; ++i) {
        Result r = run_once(opt);
        try {
            save_pngs(opt, r);
        } catch (const std::exception &e) {
            r.outcome = Outcome::Error;
            r.cause = e.what();
        }
        if (r.first_right_ms()) {
            times.push_back(*r.first_right_ms());
        }
        if (!opt.json && r.outcome != Outcome::Error) {
            if (i == 0 || r.outcome != Outcome::Pass) {
                if (opt.repeat > 1) {
                    std::cout << "run " << i + 1 << " of " << opt.repeat << ":\n";
                }
                report(std::cout, opt, r);
            } else {
                char buf[128];
                snprintf(buf, sizeof buf, "run %d of %d: %s, first right frame after %.1f ms\n",
                         i + 1, opt.repeat, outcome_name(r.outcome), *r.first_right_ms());
                std::cout << buf;
            }
            std::cout.flush();
        }
        if (exit_code(r.outcome) > exit_code(overall) || r.outcome == Outcome::Error) {
            overall = r.outcome;
        }
        results.push_back(std::move(r));
        if (overall == Outcome::Error || overall == Outcome::Skip) {
            break;
        }
    }
    auto st = stats(times);
    if (opt.json) {
        json j;
        j["verdict"] = outcome_name(overall);
        j["exit_code"] = exit_code(overall);
        j["program"] = opt.program;
        j["env"] = opt.env;
        j["runs"] = json::array();
        for (const auto &r : results) {
            j["runs"].push_back(to_json(r));
        }
        j["first_right_frame_ms"] =
            st ? json{{"min", st->min}, {"median", st->median}, {"max", st->max}} : json(nullptr);
        std::cout << j.dump(2) << "\n";
    } else if (opt.repeat > 1 && st) {
        char buf[160];
        snprintf(buf, sizeof buf,
                 "first right frame over %zu runs: min %.1f ms, median %.1f ms, max %.1f ms\n",
                 times.size(), st->min, st->median, st->max);
        std::cout << buf;
    }
    if (!opt.json && overall == Outcome::Error) {
        std::cerr << "tri-param-check: " << results.back().cause << "\n";
    }
    return exit_code(overall);
}
