// tri-param-matrix: the judge over a matrix of renderers x sizes (x program
// arguments), cases in parallel, each on a private server of its own. Prints
// a line per finished case and a table, and writes the JSON results, a JUnit
// file and a picture report into one folder. Run through scripts/check.
//
// Exit status: 0 every case as expected, 1 any case not, 2 the matrix could
// not run.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "trix/check.hpp"
#include "trix/groups.hpp"
#include "trix/process.hpp"
#include "trix/report.hpp"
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
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <regex>
#include <sstream>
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

// "[NAME:] RENDERER WxH [VAR=VALUE...] [-- PROGRAM ARGUMENTS...]" a line;
// "-" for the display's own renderer; '#' starts a comment.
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
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string s; words >> s;) {
            w.push_back(s);
        }
        if (w.empty()) {
            continue;
        }
        Case c;
        if (w.front().back() == ':') {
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
    gzFile gz = gzopen(opt.piglit_list.c_str(), "wb");
    if (!gz) {
        throw std::runtime_error("cannot write " + opt.piglit_list + ": " + strerror(errno));
    }
    const int wrote = gzwrite(gz, text.data(), static_cast<unsigned>(text.size()));
    if (gzclose(gz) != Z_OK || wrote != static_cast<int>(text.size())) {
        throw std::runtime_error("cannot write " + opt.piglit_list);
    }
}

// One attempt of one case: the judge on a private server of its own.
trix::Status attempt(const Options &opt, Case &o, int n)
{
    const fs::path dir = fs::path(opt.out) / "cases" / slug(o.name);
    fs::create_directories(dir);
    std::vector<std::string> args{"--json", "--png", (dir / "capture.png").string()};
    const auto more = case_args(opt, o);
    args.insert(args.end(), more.begin(), more.end());
    // The JSON quotes the program's kept output, up to a few MiB a run: all
    // of it is needed, or it cannot be parsed.
    trix::Process judge(opt.check, args, {}, std::size_t{256} << 20);
    auto exit = judge.wait(std::chrono::hours(24));
    trix::RunResult r;
    try {
        r = trix::check_from_json(trix::ordered_json::parse(judge.out())).runs.back();
    } catch (const std::exception &) {
        r.cannot_judge(trix::cause::check_failed, "tri-param-check " +
                                                      (exit ? exit->describe() : "did not end") +
                                                      ": " + judge.err());
    }
    r.attempt = n;
    o.run = r;
    return r.status;
}

// A case's program environment and arguments, as a shell would show them.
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
            how += " " + args[i];
        } else if (args[i] == "--env" && i + 1 < args.size()) {
            how += (how.empty() ? "" : " ") + args[++i];
        } else if (args[i] == "--size" && i + 1 < args.size()) {
            ++i; // a column of its own
        } else {
            how += (how.empty() ? "" : " ") + args[i];
        }
    }
    return how.empty() ? "(as is)" : how;
}

// When, where and on what the matrix ran, for the report's head.
std::vector<trix::ReportFact> facts(const Options &opt, const std::vector<Case> &outcomes,
                                    const std::string &started)
{
    std::vector<trix::ReportFact> f;
    f.push_back({"when", started});
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    f.push_back({"where", host});
    std::vector<std::string> renderers;
    for (const auto &o : outcomes) {
        if (!o.run.diag.renderer.empty() &&
            std::find(renderers.begin(), renderers.end(), o.run.diag.renderer) == renderers.end()) {
            renderers.push_back(o.run.diag.renderer);
        }
    }
    std::string seen;
    for (const auto &r : renderers) {
        seen += (seen.empty() ? "" : "; ") + r;
    }
    f.push_back({"OpenGL implementation (GL_RENDERER)", seen.empty() ? "none reported" : seen});
    std::string server = "xvfb";
    for (size_t i = 0; i + 1 < opt.judge_args.size(); ++i) {
        if (opt.judge_args[i] == "--server") {
            server = opt.judge_args[i + 1];
        }
    }
    f.push_back({"server", "a private " + server + " for each case"});
    trix::Process version(opt.check, {"--version"});
    auto exit = version.wait(std::chrono::seconds(30));
    std::string v = exit && exit->is_status(0) ? version.out() : "";
    while (!v.empty() && isspace(static_cast<unsigned char>(v.back()))) {
        v.pop_back();
    }
    f.push_back(
        {"judge", (v.empty() ? "tri-param-check (version unknown)" : v) + " at " + opt.check});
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
// as each ends.
std::vector<Case> run_cases(const Options &opt, const trix::Expectations &lists,
                            std::vector<Case> cases)
{
    std::atomic<size_t> next{0};
    std::mutex print;
    size_t finished = 0;
    auto worker = [&] {
        for (size_t i; (i = next++) < cases.size();) {
            Case &o = cases[i];
            const auto start = trix::Clock::now();
            int n = 0;
            o.reported = trix::run_with_retry(
                o.name, opt.retry, lists, [&] { return attempt(opt, o, ++n); }, &o.attempts);
            o.seconds = std::chrono::duration<double>(trix::Clock::now() - start).count();
            std::lock_guard<std::mutex> lock(print);
            char line[512];
            snprintf(line, sizeof line, "[%zu/%zu] %-28s %-7s %s%s  (%.1f s)\n", ++finished,
                     cases.size(), o.name.c_str(), upper(o.reported.status).c_str(),
                     o.run.cause_id.empty() ? "" : (o.run.cause_id + ", ").c_str(),
                     ms_text(o.run.first_right_ms()).c_str(), o.seconds);
            std::cout << line << std::flush;
        }
    };
    std::vector<std::thread> pool;
    for (int k = 0; k < std::min<int>(opt.jobs, static_cast<int>(cases.size())); ++k) {
        pool.emplace_back(worker);
    }
    for (auto &t : pool) {
        t.join();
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

json results_json(const std::vector<Case> &cases, double seconds)
{
    json all = json::array();
    bool failed = false;
    for (const auto &c : cases) {
        all.push_back(json(trix::to_json(c)));
        failed = failed || c.reported.fails;
    }
    return json{{"failed", failed}, {"seconds", seconds}, {"cases", all}};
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

} // namespace

int main(int argc, char **argv)
{
    trix::end_groups_on_signals();
    Options opt;
    opt.check = check_path();
    std::string renderers, sizes;
    std::vector<std::string> envs;
    std::string server, program;
    double timeout = 0;
    int hold = -1;

    CLI::App app{"Judges tri-param over renderers x sizes, in parallel, and writes a report.\n"
                 "Exit status: 0 every case as expected, 1 any case not, 2 the matrix could "
                 "not run."};
    app.name("scripts/check");
    app.set_version_flag("--version", std::string("tri-param-matrix ") + TRI_PARAM_VERSION);
    app.add_option("--renderers", renderers,
                   "comma-separated GALLIUM_DRIVER names (default llvmpipe,softpipe)");
    app.add_option("--sizes", sizes,
                   "comma-separated WxH; " + first_frame() + " is the first frame only")
        ->default_str(first_frame());
    app.add_option("--cases", opt.cases_file,
                   "a file of cases, one a line: [NAME:] RENDERER WxH [VAR=VALUE...] "
                   "[-- PROGRAM ARGUMENTS...]")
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

    std::vector<Case> cases;
    trix::Expectations lists;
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
        if (!opt.expectations.empty()) {
            lists.load_expectations(opt.expectations);
        }
        if (!opt.flakes.empty()) {
            lists.load_flakes(opt.flakes);
        }
        if (!opt.piglit_list.empty()) {
            write_piglit_list(opt, cases);
            std::cout << opt.piglit_list << ": " << cases.size() << " tests for piglit run "
                      << opt.piglit_list << " RESULTS\n";
            return 0;
        }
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
    const auto t0 = trix::Clock::now();
    auto results = run_cases(opt, lists, cases);
    const double wall = std::chrono::duration<double>(trix::Clock::now() - t0).count();
    std::stable_sort(results.begin(), results.end(), [](const Case &a, const Case &b) {
        return trix::rank(a.reported.status, a.reported.fails) <
               trix::rank(b.reported.status, b.reported.fails);
    });
    const bool failed =
        std::any_of(results.begin(), results.end(), [](const Case &c) { return c.reported.fails; });
    std::cout << "\n";
    write_table(std::cout, results);
    for (auto &c : results) {
        c.how = case_how(opt, c);
    }
    try {
        std::ofstream(fs::path(opt.out) / "results.json")
            << results_json(results, wall).dump(2) << "\n";
        std::vector<trix::JunitCase> junit;
        for (const auto &c : results) {
            auto cs = trix::junit_cases(c.name, "", c.run, c.reported);
            junit.insert(junit.end(), cs.begin(), cs.end());
        }
        trix::write_junit((fs::path(opt.out) / "junit.xml").string(), "tri-param-check", junit);
        // The judge was given the pictures' paths from here.
        trix::write_report(opt.out, results, "tri-param report", facts(opt, results, started), ".");
    } catch (const std::exception &e) {
        std::cerr << "scripts/check: " << e.what() << "\n";
        return 2;
    }
    char tail[512];
    snprintf(tail, sizeof tail, "\n%zu cases in %.1f s; %s\nreport: %s\n", cases.size(), wall,
             failed ? "some not as expected" : "all as expected",
             (fs::absolute(opt.out) / "index.html").c_str());
    std::cout << tail;
    return failed ? 1 : 0;
}
