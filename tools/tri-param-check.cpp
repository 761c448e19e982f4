// tri-param-check: the automatic judge of tri-param. Runs the program on a
// private X server or an existing display, judges its window pixel by pixel,
// and says whether the renderer got the image right and, if not, why.
//
// Exit status: 0 right, 1 wrong (or the program crashed, hung or exited
// unexpectedly), 77 skipped (the implementation lacks GL_ARB_fragment_program,
// or could not load the renderer asked for), 2 the check could not run (or a
// GALLIUM_DRIVER no installed driver has was asked for);
// piglit's with -auto, git bisect's with --bisect.
#include "trix/check.hpp"
#include "trix/groups.hpp"
#include "trix/output.hpp"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using json = nlohmann::ordered_json;

namespace
{

using trix::Status;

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

// The library preloaded into glretrace for a replay: installed beside the
// tools, or in the build tree.
std::string replay_fix()
{
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::vector<std::string> candidates;
    if (n > 0) {
        std::string dir(self, static_cast<size_t>(n));
        candidates.push_back(dir.substr(0, dir.rfind('/')) + "/../" TRI_REPLAY_FIX_INSTALLED);
    }
    candidates.push_back(TRI_REPLAY_FIX_BUILT);
    for (const auto &p : candidates) {
        char real[4096];
        if (access(p.c_str(), R_OK) == 0 && realpath(p.c_str(), real)) {
            return real;
        }
    }
    return {};
}

// A file the judge is to write: known to have a folder before the runs, so
// that no verdict is printed for a run whose report cannot be written there.
CLI::Validator writable_file()
{
    return CLI::Validator(
        [](std::string &s) {
            struct stat st {
            };
            if (stat(s.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                return std::string("is a directory: give a file name");
            }
            auto slash = s.rfind('/');
            std::string dir = slash == std::string::npos ? "." : s.substr(0, slash + 1);
            return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)
                       ? std::string()
                       : "no directory " + dir + " to write it in";
        },
        "FILE");
}

bool is_assignment(const std::string &s)
{
    return std::regex_match(s, std::regex("[A-Za-z_][A-Za-z0-9_]*=.*"));
}

// One judgement, as a run of this tool with `args` (its name left out) gives
// it: what it prints on `out` and `err`, and its exit status.
int judge_main(std::vector<std::string> args, const std::string &self, std::ostream &out,
               std::ostream &err)
{
    trix::CheckOptions opt;
    opt.program = default_program();
    bool as_json = false, bisect = false;
    std::string junit, expectations, flakes, json_file;
    std::string size;
    std::vector<std::string> envs;

    // piglit's runners add -auto and -fbo (and -png) to a GL test's command;
    // CLI11 refuses one-dash long names, so they are taken out first.
    // Everything after "--" is the program's own, for GLUT.
    const auto piglit = trix::take_piglit_flags(args);
    std::vector<std::string> ours;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--") {
            opt.args.assign(args.begin() + static_cast<long>(i) + 1, args.end());
            break;
        }
        if (args[i] == "--display=") {
            // --display="$DISPLAY" with DISPLAY empty, which CLI11 takes
            // for a missing value: the same empty name as --display "".
            ours.insert(ours.end(), {"--display", ""});
            continue;
        }
        ours.push_back(args[i]);
    }
    bisect = std::find(ours.begin(), ours.end(), "--bisect") != ours.end();
    auto mode = [&] {
        return bisect           ? trix::ExitMode::Bisect
               : piglit.autorun ? trix::ExitMode::Piglit
                                : trix::ExitMode::Default;
    };
    auto cannot_run = [&](const std::string &why) {
        err << "tri-param-check: " << why << "\n";
        if (piglit.autorun) {
            out << trix::piglit_result(Status::Error);
        }
        return trix::exit_status(Status::Error, mode());
    };

    CLI::App app{"Judges the window of tri-param: right, or wrong and why.\n"
                 "Exit status: 0 right, 1 wrong, 77 skipped (GL_ARB_fragment_program missing, "
                 "or the renderer asked for could not be loaded), "
                 "2 the check could not run.\n"
                 "piglit's -auto (result lines and exit statuses), -fbo (a private server "
                 "always) and -png (the capture in the working directory) are accepted; "
                 "arguments after -- go to the program.\n"
                 "tri-param-check --serve judges runs one after another, each a JSON array "
                 "of these arguments on a line of stdin, each answered on a line of stdout "
                 "(the matrix's)."};
    app.name("tri-param-check");
    app.set_version_flag("--version", std::string("tri-param-check ") + TRI_PARAM_VERSION);
    app.add_option("--program", opt.program, "the program to judge")
        ->capture_default_str()
        ->check(CLI::ExistingFile);
    app.add_option("--display", opt.display,
                   "judge on this existing X display (default: a private server)");
    app.add_option("--server", opt.server, "the kind of private server")
        ->capture_default_str()
        ->check(CLI::IsMember({"xvfb", "weston"}));
    app.add_option("--kept-server", opt.kept_server,
                   "judge on a private server another process keeps across its cases, as "
                   "described in FILE (the matrix's); each run on an empty screen")
        ->check(CLI::ExistingFile)
        ->excludes("--display")
        ->type_name("FILE");
    app.add_option("--depth", opt.depth, "colour depth of a private Xvfb")
        ->capture_default_str()
        ->check(CLI::IsMember({16, 24, 30}));
    app.add_option("--size", size, "after the first right frame, resize to WxH and judge again")
        ->check(CLI::Validator(
            [](std::string &s) {
                return trix::parse_size(s) ? std::string()
                                           : "expected WxH, each from 1 to 32767, such as 400x200";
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
    app.add_option("--png", opt.png,
                   "save the capture as a PNG, FILE-expected.png beside it, and FILE-wrong.png "
                   "on failure");
    auto *json_opt = app.add_option("--json", json_file,
                                    "print one JSON object instead of the report; with FILE, "
                                    "write it there and print the report")
                         ->expected(0, 1)
                         ->type_name("[FILE]")
                         ->check(writable_file());
    app.add_option("--repeat", opt.repeat, "runs, for min, median and max timings")
        ->check(CLI::Range(1, 100000));
    app.add_option("--timeout", opt.timeout, "seconds allowed for the window and a right frame")
        ->capture_default_str()
        ->check(CLI::Validator(
            [](std::string &s) {
                double v = 0;
                try {
                    v = std::stod(s);
                } catch (const std::exception &) {
                }
                return std::isfinite(v) && v >= 0.1 && v <= 86400.0
                           ? std::string()
                           : std::string("expected seconds from 0.1 to 86400");
            },
            "SECONDS"));
    app.add_option("--hold", opt.hold_ms, "milliseconds a finished right frame must stay unchanged")
        ->capture_default_str()
        ->check(CLI::Range(0, 600000));
    app.add_option("--name", opt.name, "the run's name in the expectations, flakes and JUnit")
        ->capture_default_str();
    app.add_option("--junit", junit, "write a JUnit XML file: a case per stage and run")
        ->check(writable_file());
    app.add_option("--expectations", expectations, "known failures: NAME,Status lines")
        ->check(CLI::ExistingFile);
    app.add_option("--flakes", flakes, "known flakes: a regular expression a line")
        ->check(CLI::ExistingFile);
    app.add_option("--retry", opt.retry,
                   "run a failing run again up to N times; a changed outcome is a flake")
        ->check(CLI::Range(0, 100));
    app.add_flag("--accept-redraw", opt.accept_redraw,
                 "where the program's own frame cannot be seen (a window manager showed the "
                 "window first), judge a redraw the judge asks for instead of exit status 2");
    app.add_option("--trace", opt.trace.dir,
                   "record each run with apitrace into DIR; a trace is kept for a run that does "
                   "not pass, replayed on another renderer and judged")
        ->type_name("DIR");
    auto *trace_all = app.add_flag("--trace-all", opt.trace.all,
                                   "keep and replay the traces of passing runs too");
    std::vector<std::string> replay_envs;
    auto *replay_env =
        app.add_option("--replay-env", replay_envs,
                       "NAME=VALUE for the replay's environment (repeatable; default "
                       "GALLIUM_DRIVER=llvmpipe for a run on softpipe, else softpipe)")
            ->check(CLI::Validator(
                [](std::string &s) {
                    return is_assignment(s) ? std::string() : std::string("expected NAME=VALUE");
                },
                "NAME=VALUE"));
    app.add_flag("--bisect", bisect,
                 "git bisect run's exit statuses: 0 good, 1 bad, 125 cannot be tested");
    try {
        // CLI11 takes a vector last argument first, as it pops them.
        std::reverse(ours.begin(), ours.end());
        app.parse(ours);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e, out, err);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e, out, err);
    } catch (const CLI::ExtrasError &) {
        // CLI11's own message names them last first (it joins them reversed).
        const auto extra = app.remaining();
        std::string what = extra.size() > 1 ? "the following arguments were not expected:"
                                            : "the following argument was not expected:";
        std::string given;
        for (const auto &a : extra) {
            given += " " + a;
        }
        const bool glut = std::any_of(extra.begin(), extra.end(), [](const std::string &a) {
            for (const char *o : {"-display", "-geometry", "-iconic", "-indirect", "-direct",
                                  "-gldebug", "-sync"}) {
                if (a == o) {
                    return true;
                }
            }
            return false;
        });
        return cannot_run(what + given +
                          (glut ? " (GLUT's options go to the program, after --: tri-param-check "
                                  "--" +
                                      given + ")"
                                : " (see --help)"));
    } catch (const CLI::ParseError &e) {
        std::string what = e.what();
        std::replace(what.begin(), what.end(), '\n', ' ');
        return cannot_run(what + " (see --help)");
    }
    as_json = json_opt->count() > 0;
    // An empty $DISPLAY in a script must not quietly mean a private server.
    if (app.count("--display") && opt.display.empty()) {
        return cannot_run("--display: DISPLAY is empty: give an X display (such as :0), or leave "
                          "--display out for a private server");
    }
    if (!size.empty()) {
        opt.size = trix::parse_size(size);
    }
    for (const auto &e : envs) {
        auto eq = e.find('=');
        opt.env[e.substr(0, eq)] = e.substr(eq + 1);
    }
    if (opt.trace.dir.empty() && (trace_all->count() || replay_env->count())) {
        return cannot_run(std::string(trace_all->count() ? "--trace-all" : "--replay-env") +
                          " needs --trace DIR (see --help)");
    }
    for (const auto &e : replay_envs) {
        auto eq = e.find('=');
        opt.trace.replay_env[e.substr(0, eq)] = e.substr(eq + 1);
    }
    if (!opt.trace.dir.empty()) {
        opt.trace.glxtrace = trix::find_glxtrace();
        opt.trace.fix = replay_fix();
        std::error_code ec;
        std::filesystem::create_directories(opt.trace.dir, ec);
        if (opt.trace.glxtrace.empty()) {
            return cannot_run("--trace: apitrace's glxtrace.so not found (Debian: apitrace)");
        }
        if (opt.trace.fix.empty()) {
            return cannot_run("--trace: the replay's libtri_replay_fix.so is not beside the judge");
        }
        if (ec || !std::filesystem::is_directory(opt.trace.dir) ||
            access(opt.trace.dir.c_str(), W_OK) != 0) {
            return cannot_run("--trace: cannot write in " + opt.trace.dir +
                              (ec ? ": " + ec.message() : std::string()));
        }
    }
    const char *runner_display = getenv("DISPLAY");
    if (piglit.fbo) {
        opt.display.clear(); // never a window on the runner's display
    } else if (piglit.autorun && opt.display.empty() && runner_display && *runner_display) {
        opt.display = runner_display; // the runner's display, with its real driver
    }
    if (piglit.png && opt.png.empty()) {
        opt.png = self.substr(self.rfind('/') + 1) + ".png";
    }
    trix::Expectations lists;
    try {
        lists = trix::Expectations::load(expectations, flakes);
    } catch (const std::exception &e) {
        return cannot_run(e.what());
    }

    const bool json_out = as_json && json_file.empty(); // the JSON in place of the report
    trix::CheckResult result;
    try {
        result = trix::check(opt, lists, [&](const trix::RunResult &r, int repeat, int attempt) {
            if (!json_out) {
                trix::write_text_attempt(out, opt, r, repeat, attempt);
                out.flush();
            }
        });
    } catch (const std::exception &e) {
        return cannot_run(e.what());
    }
    // Each output is written whole or not at all; one that cannot be is
    // recorded in those written after it, and never hides a failure.
    auto written = [&](const std::function<void()> &write) {
        try {
            write();
        } catch (const trix::OutputError &e) {
            result.output_failures.push_back({trix::cause::output_failed, e.file, e.error});
        }
        result.settle_outputs(mode());
    };
    if (!junit.empty()) {
        written([&] {
            trix::write_junit(junit, opt.name, trix::junit_cases(result, opt),
                              trix::junit_properties(result));
        });
    }
    auto json_text = [&] {
        auto j = trix::to_json(result, opt, mode());
        // What a comparison of two runs matches them by, and which judge it was.
        j["name"] = opt.name;
        j["judge"] = std::string("tri-param-check ") + TRI_PARAM_VERSION;
        // The kept output may be cut inside a character, or not be text.
        return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    };
    written([&] {
        if (!json_file.empty()) {
            trix::write_whole(json_file, json_text());
        }
    });
    std::set<std::string> said;
    if (json_out) {
        out << json_text();
    } else {
        trix::write_text_summary(out, opt, result);
        if (result.overall.status == Status::Error) {
            const auto &decided = result.decided_run();
            said.insert(decided.status == Status::Error ? decided.cause : result.overall.note);
            err << "tri-param-check: " << *said.begin() << "\n";
        }
    }
    for (const auto &f : result.all_output_failures()) {
        if (said.insert(f.what()).second) {
            err << "tri-param-check: " << f.what() << "\n";
        }
    }
    if (piglit.autorun) {
        out << trix::piglit_lines(result);
    }
    errno = 0;
    if (!out.flush()) { // `> FILE` on a full disk
        const std::string why = errno ? strerror(errno) : "the write failed";
        result.output_failures.push_back({trix::cause::output_failed, "standard output", why});
        result.settle_outputs(mode());
        err << "tri-param-check: cannot write standard output: " << why << "\n";
    }
    return trix::exit_status(result.overall, mode());
}

// --serve: judgements one after another, each the arguments of a run of its
// own as a JSON array on a line of stdin, each answered with a line of stdout,
// {"exit": STATUS, "out": TEXT, "err": TEXT}: what that run would have exited
// with and printed. Ends at the end of stdin. The matrix keeps one a worker,
// saving a start of this tool for each case.
int serve(const std::string &self)
{
    // The answers go where stdout went. Nothing else is meant to be written
    // there; whatever is goes to stderr, and cannot break an answer.
    const int answers = fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (answers < 0 || dup2(2, 1) < 0) {
        std::cerr << "tri-param-check --serve: " << strerror(errno) << "\n";
        return 2;
    }
    for (std::string line; std::getline(std::cin, line);) {
        std::ostringstream out, err;
        int status = 2;
        try {
            status = judge_main(json::parse(line).get<std::vector<std::string>>(), self, out, err);
        } catch (const std::exception &e) {
            err << "tri-param-check --serve: not a request (a JSON array of arguments): "
                << e.what() << "\n";
        }
        const std::string answer =
            json{{"exit", status}, {"out", out.str()}, {"err", err.str()}}.dump(
                -1, ' ', false, json::error_handler_t::replace) +
            "\n";
        for (size_t at = 0; at < answer.size();) {
            const ssize_t n = write(answers, answer.data() + at, answer.size() - at);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return 2; // no one reads the answers
            }
            at += static_cast<size_t>(n);
        }
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    trix::end_groups_on_signals();
    if (argc == 2 && std::string(argv[1]) == "--serve") {
        return serve(argv[0]);
    }
    return judge_main({argv + 1, argv + argc}, argv[0], std::cout, std::cerr);
}
