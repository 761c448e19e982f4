// The renderer matrix (scripts/check) as a driver developer runs it: cases
// in parallel, the table, the exit status under expectations, the files it
// writes, its picture report opened in a real browser; the expected image
// beside a real capture; the judge on a private compositor.
#include <nlohmann/json.hpp>

#include "support/chromium.hpp"
#include "support/harness.hpp"
#include "support/poll.hpp"
#include "trix/glut_idle.hpp"
#include "trix/xserver.hpp"

#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <signal.h>
#include <sstream>

using namespace harness;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace
{

struct Ran {
    std::optional<trix::Exit> exit;
    std::string out, err;
};

Ran run(const std::string &path, const std::vector<std::string> &args)
{
    // The judge's JSON can exceed what is kept of a stream by default. The
    // whole matrix, even where this suite runs as a shard of a CI job.
    trix::Process p(path, args, {{"CI_NODE_TOTAL", ""}, {"CI_NODE_INDEX", ""}}, 64 << 20);
    auto exit = p.wait(std::chrono::minutes(5));
    return {exit, p.out(), p.err()};
}

fs::path fresh(const std::string &name)
{
    fs::path dir = fs::path(kArtifacts) / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Four right cases (both rasterisers, two sizes) and one that misses the
// parameter change.
std::string cases_file(const fs::path &dir)
{
    const std::string fault = harness::case_env(harness::fault("ignore-second-param"));
    auto path = dir / "cases.txt";
    std::ofstream(path) << "# renderer size [VAR=VALUE...]\n"
                        << "llvmpipe 250x250\nsoftpipe 250x250\n"
                        << "llvmpipe 400x200\nsoftpipe 400x200\n"
                        << "missed-change: llvmpipe 300x300" << fault << "\n";
    return path.string();
}

json read_json(const fs::path &p)
{
    std::ifstream in(p);
    return json::parse(in);
}

TEST(Matrix, CasesInParallelWithTableFilesAndReport)
{
    const fs::path dir = fresh("matrix");
    const fs::path out = dir / "out";
    auto ran = run(TRI_MATRIX_PATH, {"--cases", cases_file(dir), "-j", "5", "--out", out});
    ASSERT_TRUE(ran.exit) << "the matrix did not end";
    EXPECT_TRUE(ran.exit->is_status(1)) << ran.exit->describe() << "\n" << ran.out << ran.err;

    // A live line per finished case, then the table with the failure first.
    const auto text = lines(ran.out);
    int live = 0;
    for (const auto &l : text) {
        live += l.rfind("[", 0) == 0 && l.find("/5] ") != std::string::npos;
    }
    EXPECT_EQ(live, 5) << ran.out;
    auto header = std::find_if(text.begin(), text.end(),
                               [](const auto &l) { return l.rfind("case ", 0) == 0; });
    ASSERT_NE(header, text.end()) << ran.out;
    ASSERT_GT(text.end() - header, 5) << ran.out;
    EXPECT_EQ(header[1].rfind("missed-change ", 0), 0u) << header[1];
    EXPECT_NE(header[1].find("FAIL"), std::string::npos) << header[1];
    for (int i = 2; i <= 5; ++i) {
        EXPECT_NE(header[i].find("PASS"), std::string::npos) << header[i];
    }

    auto results = read_json(out / "results.json");
    ASSERT_EQ(results["cases"].size(), 5u);
    EXPECT_TRUE(results["failed"].get<bool>());
    for (const auto &c : results["cases"]) {
        const bool faulty = c["name"] == "missed-change";
        EXPECT_EQ(c["verdict"], faulty ? "fail" : "pass") << c.dump(2);
        if (faulty) {
            EXPECT_EQ(c["run"]["cause_id"], "param-change-missed");
        } else if (c["renderer"] != "") {
            EXPECT_NE(c["run"]["diagnostics"]["renderer"].get<std::string>().find(
                          c["renderer"].get<std::string>()),
                      std::string::npos);
        }
    }

    // JUnit, read by a reader nobody here wrote.
    trix::Process reader(TRI_PYTHON3, {TRI_SOURCE_ROOT "/tests/readers/read_junit.py",
                                       (out / "junit.xml").string()});
    ASSERT_TRUE(reader.wait(std::chrono::minutes(1)));
    auto junit = json::parse(reader.out());
    int failures = 0, cases = 0;
    for (const auto &suite : junit) {
        for (const auto &c : suite["cases"]) {
            ++cases;
            for (const auto &r : c["results"]) {
                failures += r["kind"] == "failure";
            }
        }
    }
    EXPECT_GE(cases, 5) << junit.dump(2);
    EXPECT_GE(failures, 1) << junit.dump(2);

    // The report in a real browser: a row per case, failures first, every
    // picture loaded at its own size and shown as a thumbnail.
    const auto shot = fs::path(kArtifacts) / "matrix-report.png";
    fs::remove(shot);
    Chromium chromium;
    auto page = chromium.inspect(out / "index.html", Chromium::Shot{shot, 1200, 900});
    ASSERT_FALSE(page.contains("error")) << page.dump(2);
    EXPECT_EQ(trix::read_png(shot.string()).width, 1200);
    ASSERT_EQ(page["rows"].size(), 5u) << page.dump(2);
    EXPECT_EQ(page["rows"][0]["name"], "missed-change");
    EXPECT_NE(page["rows"][0]["how"].get<std::string>().find("TRI_FAULT=ignore-second-param"),
              std::string::npos)
        << page["rows"][0].dump(2);
    EXPECT_NE(page["rows"][0]["how"].get<std::string>().find("GALLIUM_DRIVER=llvmpipe"),
              std::string::npos)
        << page["rows"][0].dump(2);
    // When, where and on what it ran.
    std::map<std::string, std::string> facts;
    for (const auto &f : page["facts"]) {
        facts[f[0]] = f[1];
    }
    EXPECT_TRUE(std::regex_search(facts["when"], std::regex("^20[0-9]{2}-[0-9]{2}-[0-9]{2} ")))
        << page["facts"].dump();
    EXPECT_FALSE(facts["where"].empty()) << page["facts"].dump();
    EXPECT_NE(facts["OpenGL implementation (GL_RENDERER)"].find("llvmpipe"), std::string::npos);
    EXPECT_NE(facts["OpenGL implementation (GL_RENDERER)"].find("softpipe"), std::string::npos);
    // And the driver file the programs loaded, named in each row too.
    EXPECT_NE(facts["OpenGL driver (loaded)"].find("_dri.so"), std::string::npos)
        << page["facts"].dump();
    EXPECT_NE(page["rows"][0]["driver"].get<std::string>().find("_dri.so"), std::string::npos)
        << page["rows"][0].dump(2);
    EXPECT_EQ(facts["server"],
              "a private xvfb kept by each worker across its cases, each case on an empty screen");
    EXPECT_EQ(facts["servers started"], "5 for 5 cases by 5 workers");
    EXPECT_EQ(facts["judge"].rfind("tri-param-check ", 0), 0u) << facts["judge"];
    for (const auto &row : page["rows"]) {
        SCOPED_TRACE(row["name"].get<std::string>());
        const bool faulty = row["name"] == "missed-change";
        ASSERT_EQ(row["images"].size(), faulty ? 3u : 2u) << row.dump(2);
        for (const auto &im : row["images"]) {
            EXPECT_TRUE(im["complete"].get<bool>()) << im.dump();
            // The first frame is the window as opened; a right case's last stage has its size.
            const std::string size = row["size"];
            int w = faulty ? harness::kWindow.width : std::stoi(size),
                h = faulty ? harness::kWindow.height : std::stoi(size.substr(4));
            EXPECT_EQ(im["natural"][0], w) << im.dump();
            EXPECT_EQ(im["natural"][1], h) << im.dump();
            EXPECT_LE(std::max(im["shown"][0].get<int>(), im["shown"][1].get<int>()), 160);
        }
    }
    for (const auto &url : page["resources"]) {
        EXPECT_EQ(url.get<std::string>().rfind("file:", 0), 0u) << "fetched " << url;
    }

    // Listed as a known failure, the same matrix is as expected.
    std::ofstream(dir / "expected.csv") << "missed-change,Fail\n";
    auto again = run(TRI_MATRIX_PATH, {"--cases", cases_file(dir), "--expectations",
                                       (dir / "expected.csv").string(), "--out", dir / "again"});
    ASSERT_TRUE(again.exit);
    EXPECT_TRUE(again.exit->is_status(0)) << again.exit->describe() << "\n" << again.out;
}

// The facts of a matrix's results.json, by label.
std::map<std::string, std::string> facts_of(const json &results)
{
    std::map<std::string, std::string> f;
    for (const auto &x : results["facts"]) {
        f[x["label"]] = x["value"];
    }
    return f;
}

// A case's live line, "[k/N] NAME ...".
std::string line_of(const std::string &out, const std::string &name)
{
    for (const auto &l : lines(out)) {
        if (std::regex_search(l, std::regex("^\\[[0-9]+/[0-9]+\\] " + name + " "))) {
            return l;
        }
    }
    return {};
}

std::string case_line(const std::string &name, const std::string &rest,
                      const std::string &fault = "")
{
    std::string line = name + ": " + rest;
    if (!fault.empty()) {
        line += harness::case_env(harness::fault(fault));
    }
    return line + "\n";
}

// One worker keeps its server across cases: a case after a crash, a hang or
// a wrong frame on it is judged as on a fresh server, with the same verdicts
// and the same captures; one left unfit (a client of the case before still
// on it) or of another screen is replaced, and the case's line says why.
TEST(MatrixKeptServer, JudgesAsFreshServersDo)
{
    struct Row {
        const char *name, *rest, *fault;
        const char *fresh; // why the kept run starts a fresh server for it; "" reused
    };
    const std::vector<Row> rows{
        {"first", "llvmpipe 250x250", "", ""},
        {"crash", "llvmpipe 250x250", "crash", ""},
        {"after-crash", "llvmpipe 250x250", "", ""},
        {"hang", "llvmpipe 250x250", "hang", ""},
        {"after-hang", "softpipe 250x250", "", ""},
        {"missed", "llvmpipe 250x250", "ignore-second-param", ""},
        {"after-missed", "softpipe 400x200", "", ""},
        {"leave", "llvmpipe 250x250", "leave-client", ""},
        {"after-leave", "llvmpipe 250x250", "", "the case before left 1 client(s) and 1 window(s)"},
        {"big", "llvmpipe 1200x900", "", "this case needs a screen of 1328x1028 (xvfb, depth 24)"},
        {"after-big", "llvmpipe 250x250", "", "this case needs a screen of 1024x768"},
    };
    const fs::path dir = fresh("matrix-kept");
    std::ofstream cases(dir / "cases.txt");
    for (const auto &r : rows) {
        cases << case_line(r.name, r.rest, r.fault);
    }
    cases.close();
    std::map<std::string, json> results;
    std::map<std::string, std::string> out;
    for (const std::string how : {"kept", "fresh"}) {
        std::vector<std::string> args{
            "--cases", (dir / "cases.txt").string(), "-j", "1", "--timeout", "3",
            "--out",   (dir / how).string()};
        if (how == "fresh") {
            args.push_back("--fresh-servers");
        }
        auto ran = run(TRI_MATRIX_PATH, args);
        ASSERT_TRUE(ran.exit) << "the matrix did not end";
        EXPECT_TRUE(ran.exit->is_status(1)) << ran.exit->describe() << "\n" << ran.out << ran.err;
        results[how] = read_json(dir / how / "results.json");
        out[how] = ran.out;
    }
    // The table's order, failures first: each case by its name.
    std::map<std::string, std::map<std::string, json>> by_name;
    for (const std::string how : {"kept", "fresh"}) {
        ASSERT_EQ(results[how]["cases"].size(), rows.size());
        for (const auto &c : results[how]["cases"]) {
            by_name[how][c["name"]] = c;
        }
    }
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(by_name["kept"].count(r.name) && by_name["fresh"].count(r.name));
        const auto &kept = by_name["kept"][r.name], &fresh = by_name["fresh"][r.name];
        EXPECT_EQ(kept["verdict"], fresh["verdict"]);
        EXPECT_EQ(kept["run"]["cause_id"], fresh["run"]["cause_id"]) << kept["run"]["cause"];
        if (!*r.fault || std::string(r.fault) == "leave-client") {
            EXPECT_EQ(kept["verdict"], "pass") << kept["run"]["cause"];
        }
        // The same pixels, as a reader of PNGs sees them.
        const fs::path a = dir / "kept" / "cases" / r.name / "capture.png",
                       b = dir / "fresh" / "cases" / r.name / "capture.png";
        ASSERT_EQ(fs::exists(a), fs::exists(b));
        if (fs::exists(a)) {
            const auto x = trix::read_png(a.string()), y = trix::read_png(b.string());
            EXPECT_EQ(x.width, y.width);
            EXPECT_EQ(x.height, y.height);
            EXPECT_TRUE(x.pixels == y.pixels) << "the captures differ";
        }
        const std::string line = line_of(out["kept"], r.name);
        if (*r.fresh) {
            EXPECT_NE(line.find(std::string("[a fresh server: ") + r.fresh), std::string::npos)
                << line;
        } else {
            EXPECT_EQ(line.find("[a fresh server"), std::string::npos) << line;
        }
        EXPECT_EQ(line_of(out["fresh"], r.name).find("[a fresh server"), std::string::npos);
    }
    EXPECT_EQ(facts_of(results["kept"])["server"],
              "a private xvfb kept by each worker across its cases, each case on an empty screen");
    EXPECT_EQ(facts_of(results["kept"])["servers started"],
              "4 for 11 cases by 1 worker, 3 of them in place of one a case could not use (the "
              "line of each such case says why)");
    EXPECT_EQ(facts_of(results["fresh"])["server"], "a private xvfb for each case");
    EXPECT_EQ(facts_of(results["fresh"]).count("servers started"), 0u);
}

// The judge on a server kept by another process: judged there, or refused
// where a server of its own would differ.
TEST(MatrixKeptServer, TheJudgeRefusesAServerUnlikeItsOwn)
{
    const fs::path dir = fresh("matrix-kept-judge");
    trix::Xvfb server; // for a window of the first frame's size: 1024x768
    trix::describe_server(server, (dir / "server.json").string());
    struct Row {
        std::vector<std::string> args;
        int exit;
        const char *says; // on standard error
    };
    for (const auto &r : std::vector<Row>{
             {{}, 0, ""},
             {{"--size", "1200x900"}, 2, "these runs need a xvfb of 1328x1028 at depth 24"},
             {{"--depth", "16"}, 2, "these runs need a xvfb of 1024x768 at depth 16"},
             {{"--server", "weston"}, 2, "these runs need a weston of 1024x768"},
         }) {
        std::vector<std::string> args{"--kept-server", (dir / "server.json").string()};
        args.insert(args.end(), r.args.begin(), r.args.end());
        SCOPED_TRACE(args.back());
        auto ran = run(TRI_CHECK_PATH, args);
        ASSERT_TRUE(ran.exit);
        EXPECT_TRUE(ran.exit->is_status(r.exit)) << ran.exit->describe() << "\n" << ran.err;
        EXPECT_NE(ran.err.find(r.says), std::string::npos) << ran.err;
    }
}

// The processes whose parent is `parent` and whose name is `comm`.
std::vector<pid_t> children_named(pid_t parent, const std::string &comm)
{
    std::vector<pid_t> found;
    for (const auto &e : fs::directory_iterator("/proc")) {
        const std::string pid = e.path().filename();
        if (!std::all_of(pid.begin(), pid.end(), ::isdigit)) {
            continue;
        }
        // A process may end as it is read.
        const std::string text = trix::proc_file(e.path() / "stat");
        const auto open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) {
            continue;
        }
        std::istringstream rest(text.substr(close + 2));
        char state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && text.substr(open + 1, close - open - 1) == comm) {
            found.push_back(std::stoi(pid));
        }
    }
    return found;
}

// A worker's process killed under a hung case, as the case "hang" runs (the
// case "after" follows it): the matrix's exit, output and cases by name.
struct KilledUnderACase {
    std::optional<trix::Exit> exit;
    std::string out;
    std::map<std::string, json> by_name;
};

KilledUnderACase kill_under_a_case(const std::string &name, const std::string &victim)
{
    const fs::path dir = fresh(name);
    std::ofstream(dir / "cases.txt")
        << case_line("hang", "llvmpipe 250x250", "hang") << case_line("after", "llvmpipe 250x250");
    trix::Process matrix(TRI_MATRIX_PATH,
                         {"--cases", (dir / "cases.txt").string(), "-j", "1", "--timeout", "30",
                          "--out", (dir / "out").string()},
                         {{"CI_NODE_TOTAL", ""}, {"CI_NODE_INDEX", ""}}, 64 << 20);
    // Once the hung program runs under the worker's judge, on its server.
    std::vector<pid_t> judges, victims;
    // No event says a process was started.
    harness::poll_until(
        [&] {
            judges = children_named(matrix.pid(), "tri-param-check");
            victims = children_named(matrix.pid(), victim);
            return !matrix.running() || (judges.size() == 1 && victims.size() == 1 &&
                                         !children_named(judges[0], "tri-param").empty());
        },
        std::chrono::seconds(60));
    KilledUnderACase k;
    if (victims.size() != 1) {
        ADD_FAILURE() << "no " << victim << " seen under the matrix";
        return k;
    }
    EXPECT_EQ(kill(victims[0], SIGKILL), 0);
    k.exit = matrix.wait(std::chrono::minutes(2));
    k.out = matrix.out();
    if (k.exit) {
        const auto results = read_json(dir / "out" / "results.json");
        for (const auto &c : results["cases"]) {
            k.by_name[c["name"]] = c;
        }
    }
    return k;
}

// The worker's server dies under a case: that case has lost its server, and
// the next gets a fresh one.
TEST(MatrixKeptServer, AServerThatDiedIsReplaced)
{
    const auto k = kill_under_a_case("matrix-kept-died", "Xvfb");
    ASSERT_TRUE(k.exit) << "the matrix did not end";
    EXPECT_TRUE(k.exit->is_status(1)) << k.exit->describe() << "\n" << k.out;
    ASSERT_EQ(k.by_name.size(), 2u);
    EXPECT_EQ(k.by_name.at("hang")["run"]["cause_id"], "x-server-lost")
        << k.by_name.at("hang")["run"]["cause"];
    EXPECT_EQ(k.by_name.at("after")["verdict"], "pass") << k.by_name.at("after")["run"]["cause"];
    EXPECT_NE(line_of(k.out, "after").find("[a fresh server: the case before ended x-server-lost]"),
              std::string::npos)
        << k.out;
}

// The worker's judge dies under a case: that case cannot be judged, as where
// a judge of its own died, and the next case gets a new judge (and, the case
// before having ended badly, a fresh server).
TEST(MatrixKeptServer, AJudgeThatDiedIsReplaced)
{
    const auto k = kill_under_a_case("matrix-judge-died", "tri-param-check");
    ASSERT_TRUE(k.exit) << "the matrix did not end";
    EXPECT_TRUE(k.exit->is_status(1)) << k.exit->describe() << "\n" << k.out;
    ASSERT_EQ(k.by_name.size(), 2u);
    EXPECT_EQ(k.by_name.at("hang")["verdict"], "error");
    EXPECT_EQ(k.by_name.at("hang")["run"]["cause_id"], "check-failed");
    EXPECT_EQ(k.by_name.at("hang")["run"]["cause"].get<std::string>().rfind(
                  "tri-param-check killed by signal 9", 0),
              0u)
        << k.by_name.at("hang")["run"]["cause"];
    EXPECT_EQ(k.by_name.at("after")["verdict"], "pass") << k.by_name.at("after")["run"]["cause"];
    EXPECT_NE(line_of(k.out, "after").find("[a fresh server: the case before ended check-failed]"),
              std::string::npos)
        << k.out;
}

// --trace: the failing case keeps its trace beside its capture, replayed
// (one on softpipe on llvmpipe, the others on softpipe); the passing one
// leaves none. Read back from results.json, from JUnit by junitparser, and
// from the report by a browser.
TEST(Matrix, TracesACaseThatFails)
{
    const fs::path dir = fresh("matrix-trace");
    const std::string fault = harness::case_env(harness::fault("ignore-second-param"));
    std::ofstream(dir / "cases.txt") << "right: llvmpipe 250x250\nmissed: llvmpipe 250x250" << fault
                                     << "\nmissed-softpipe: softpipe 250x250" << fault << "\n";
    const fs::path out = dir / "out";
    auto ran = run(TRI_MATRIX_PATH,
                   {"--cases", (dir / "cases.txt").string(), "--trace", "--out", out.string()});
    ASSERT_TRUE(ran.exit);
    EXPECT_TRUE(ran.exit->is_status(1)) << ran.exit->describe() << "\n" << ran.out << ran.err;

    std::string trace;
    const json results = read_json(out / "results.json");
    for (const auto &c : results["cases"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        const json &t = c["run"]["trace"];
        const fs::path folder = out / "cases" / c["name"].get<std::string>();
        if (c["name"] == "right") {
            EXPECT_TRUE(t["file"].is_null()) << t.dump(2);
            EXPECT_FALSE(fs::exists(folder / "tri-param-check.trace"));
            continue;
        }
        ASSERT_TRUE(t["file"].is_string()) << t.dump(2);
        EXPECT_EQ(fs::path(t["file"].get<std::string>()), folder / "tri-param-check.trace");
        EXPECT_EQ(t["conclusion_id"], "follows-driver") << t.dump(2);
        EXPECT_EQ(t["replay"]["png"], (folder / "tri-param-check-replay.png").string());
        EXPECT_EQ(t["replay"]["env"]["GALLIUM_DRIVER"],
                  c["name"] == "missed" ? "softpipe" : "llvmpipe")
            << t.dump(2);
        if (c["name"] == "missed") {
            trace = t["file"];
        }
    }
    ASSERT_FALSE(trace.empty());

    trix::Process reader(TRI_PYTHON3, {TRI_SOURCE_ROOT "/tests/readers/read_junit.py",
                                       (out / "junit.xml").string()});
    ASSERT_TRUE(reader.wait(std::chrono::minutes(1)));
    bool attached = false;
    for (const auto &suite : json::parse(reader.out())) {
        for (const auto &c : suite["cases"]) {
            if (c["name"] != "missed" || !c["system_out"].is_string()) {
                continue;
            }
            const std::string out_text = c["system_out"];
            attached = out_text.find("[[ATTACHMENT|" + trace + "]]") != std::string::npos &&
                       out_text.find("tri-param-check-replay.png]]") != std::string::npos &&
                       out_text.find("replay: the fault follows the driver") != std::string::npos;
            EXPECT_TRUE(attached) << out_text;
        }
    }
    EXPECT_TRUE(attached) << "no JUnit case for the run of missed";

    const auto shot = fs::path(kArtifacts) / "matrix-trace-report.png";
    fs::remove(shot);
    Chromium chromium;
    auto page = chromium.inspect(out / "index.html", Chromium::Shot{shot, 1300, 700});
    ASSERT_FALSE(page.contains("error")) << page.dump(2);
    EXPECT_EQ(trix::read_png(shot.string()).width, 1300);
    ASSERT_EQ(page["rows"].size(), 3u);
    std::map<std::string, json> rows;
    for (const auto &row : page["rows"]) {
        rows[row["name"]] = row;
    }
    const json &row = rows["missed"];
    ASSERT_EQ(row["captions"].size(), 4u) << row.dump(2);
    EXPECT_EQ(row["captions"][1], "replay (250x250)");
    EXPECT_TRUE(row["images"][1]["complete"].get<bool>());
    EXPECT_EQ(row["trace"], file_url(out) + "/cases/missed/tri-param-check.trace");
    EXPECT_NE(row["calls"].get<std::string>().find(
                  "glProgramLocalParameter4fARB(index 32: 0.25, 0, 0.25, 1)"),
              std::string::npos)
        << row.dump(2);
    // What the replay says names both renderers.
    EXPECT_EQ(row["replay"].get<std::string>().rfind(
                  "the fault follows the driver: the calls replayed on softpipe draw a right "
                  "frame, where the run on llvmpipe",
                  0),
              0u)
        << row["replay"];
    EXPECT_EQ(rows["missed-softpipe"]["replay"].get<std::string>().rfind(
                  "the fault follows the driver: the calls replayed on llvmpipe", 0),
              0u)
        << rows["missed-softpipe"]["replay"];
    EXPECT_NE(rows["missed-softpipe"]["replay"].get<std::string>().find(
                  ", where the run on softpipe drew a wrong one"),
              std::string::npos)
        << rows["missed-softpipe"]["replay"];
    EXPECT_EQ(rows["right"]["trace"], nullptr);
}

// A line the matrix cannot read is exit status 2 before any case runs, its
// file and line named.
TEST(Matrix, BadCasesFileIsABadArgument)
{
    const struct {
        std::string line, message;
    } bad[] = {
        {"llvmpipe huge", "expected [NAME:] RENDERER WxH [VAR=VALUE...] [-- PROGRAM ARGUMENTS...]"},
        {"llvmpipe 250x250#x", "expected [NAME:] RENDERER WxH [VAR=VALUE...] [-- PROGRAM "
                               "ARGUMENTS...]"},
        {"llvmpipe 250x250 -sync", "'-sync' is not VAR=VALUE (program arguments follow --)"},
        {"llvmpipe 250x250 LD_LIBRARY_PATH=/home/u/My builds",
         "'builds' is not VAR=VALUE (program arguments follow --)"},
        {"llvmpipe 250x250 LD_LIBRARY_PATH='/home/u/My builds",
         "the quote ' at column 34 is not closed on its line"},
        {"llvmpipe 250x250 -- \"-display", "the quote \" at column 21 is not closed on its line"},
        {"llvmpipe 250x250 \\",
         "the backslash at column 18 ends the line (a case is one line; \\\\ is a backslash)"},
    };
    for (const auto &b : bad) {
        SCOPED_TRACE(b.line);
        const fs::path dir = fresh("matrix-bad");
        std::ofstream(dir / "cases.txt") << "# a right case, then a bad one\nllvmpipe 250x250\n"
                                         << b.line << "\n";
        auto ran = run(TRI_MATRIX_PATH, {"--cases", (dir / "cases.txt").string(), "--out", dir});
        ASSERT_TRUE(ran.exit);
        EXPECT_TRUE(ran.exit->is_status(2)) << ran.exit->describe();
        EXPECT_EQ(ran.err,
                  "scripts/check: " + (dir / "cases.txt").string() + ":3: " + b.message + "\n");
        EXPECT_FALSE(fs::exists(dir / "results.json"));
    }
}

// A driver build in a folder whose name holds a blank and letters beyond
// ASCII, a case name with a '#' in it, the settings quoted each way a shell
// allows: the fault library is found there and really preloaded (the case
// fails as it must), and the case's environment is recorded as written and
// shown as a shell reads it back.
TEST(Matrix, CasesFileQuotesAsAShellDoes)
{
    const fs::path dir = fresh("matrix-quoted");
    const fs::path builds = dir / "My builds ü";
    fs::create_directories(builds);
    fs::create_symlink(fs::path(TRI_TEST_LIB_DIR) / TRI_FAULT_LIB_NAME,
                       builds / TRI_FAULT_LIB_NAME);
    const std::string escaped = std::regex_replace(builds.string(), std::regex(" "), "\\ ");
    std::ofstream(dir / "cases.txt")
        << "# a driver build in \"" << builds.string() << "\"\n"
        << "\"missed #1\": llvmpipe 250x250 LD_LIBRARY_PATH='" << builds.string()
        << "' LD_PRELOAD=libtri_fault.so TRI_FAULT=ignore-second-param # one by single quotes\n"
        << "'missed #2': softpipe 250x250 LD_LIBRARY_PATH=\"" << builds.string()
        << "\" LD_PRELOAD=libtri_fault.so TRI_FAULT=no-enable\n"
        << "missed\\ #3: llvmpipe 250x250 LD_LIBRARY_PATH=" << escaped
        << " LD_PRELOAD=libtri_fault.so TRI_FAULT=ignore-second-param\n"
        << "right: llvmpipe 250x250  # after a word, a comment\n";
    const fs::path out = dir / "out";
    auto ran = run(TRI_MATRIX_PATH,
                   {"--cases", (dir / "cases.txt").string(), "-j", "4", "--out", out.string()});
    ASSERT_TRUE(ran.exit);
    EXPECT_TRUE(ran.exit->is_status(1)) << ran.exit->describe() << "\n" << ran.out << ran.err;

    const json results = read_json(out / "results.json");
    std::map<std::string, json> by_name;
    for (const auto &c : results["cases"]) {
        by_name[c["name"]] = c;
    }
    ASSERT_EQ(by_name.size(), 4u) << results["cases"].dump(2);
    const std::map<std::string, std::string> causes{{"missed #1", "param-change-missed"},
                                                    {"missed #2", "program-not-in-effect"},
                                                    {"missed #3", "param-change-missed"}};
    for (const auto &[name, cause] : causes) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(by_name.count(name)) << results["cases"].dump(2);
        const json &c = by_name[name];
        EXPECT_EQ(c["verdict"], "fail");
        EXPECT_EQ(c["run"]["cause_id"], cause);
        EXPECT_EQ(c["env"][0], "LD_LIBRARY_PATH=" + builds.string());
        // What the report shows reads back, word by word, as the settings.
        const auto how = trix::shell_split(c["how"].get<std::string>());
        EXPECT_EQ(std::vector<std::string>(how.begin() + 1, how.end()),
                  c["env"].get<std::vector<std::string>>())
            << c["how"];
    }
    EXPECT_EQ(by_name["right"]["verdict"], "pass");
}

// More output than a stream's kept head: the judge's JSON quotes it, and the
// matrix must read all of that to give the judge's verdict, not an error.
TEST(Matrix, AProgramThatTalksMuchIsStillJudged)
{
    const fs::path dir = fresh("matrix-talk");
    auto vars = harness::fault("talk-after-frame");
    vars["TRI_TALK_STREAM"] = "stdout";
    vars["TRI_TALK_BYTES"] = "3000000";
    const std::string env = harness::case_env(vars);
    std::ofstream(dir / "cases.txt") << "talk: llvmpipe 300x300" << env << "\n";
    auto ran =
        run(TRI_MATRIX_PATH, {"--cases", (dir / "cases.txt").string(), "--out", dir / "out"});
    ASSERT_TRUE(ran.exit);
    EXPECT_TRUE(ran.exit->is_status(1)) << ran.exit->describe() << "\n" << ran.out << ran.err;
    const auto c = read_json(dir / "out" / "results.json")["cases"].at(0);
    EXPECT_EQ(c["verdict"], "fail") << c.dump(2).substr(0, 2000);
    EXPECT_EQ(c["run"]["cause_id"], "unexpected-output") << c.dump(2).substr(0, 2000);
}

// A renderer the OpenGL implementation cannot load is skipped, not blamed,
// in the implementation's own words; a matrix of it alone judged nothing.
TEST(Matrix, ARendererThatCannotBeLoadedIsSkipped)
{
    const fs::path dir = fresh("matrix-unloadable");
    auto ran =
        run(TRI_MATRIX_PATH, {"--renderers", "d3d12", "--sizes", "400x200", "--out", dir / "out"});
    ASSERT_TRUE(ran.exit);
    EXPECT_TRUE(ran.exit->is_status(2)) << ran.exit->describe() << "\n" << ran.out << ran.err;
    EXPECT_NE(ran.out.find("; nothing was judged: 1 skipped\n"), std::string::npos) << ran.out;
    const auto c = read_json(dir / "out" / "results.json")["cases"].at(0);
    EXPECT_EQ(c["verdict"], "skip") << c.dump(2);
    EXPECT_EQ(c["run"]["cause_id"], "renderer-unavailable") << c.dump(2);
    EXPECT_NE(c["run"]["cause"].get<std::string>().find("failed to load driver"), std::string::npos)
        << c.dump(2);
    // Both stages, the resize as not run.
    ASSERT_EQ(c["run"]["stages"].size(), 2u) << c.dump(2);
    EXPECT_EQ(c["run"]["stages"][1]["cause_id"], "not-run") << c.dump(2);
}

// A renderer no installed driver has (a typo) is refused before any case
// runs, from --renderers or a cases file, naming it and the names there are,
// with nothing written; one the implementation has that cannot load here is
// a skip.
struct NamedRow {
    const char *label;
    std::vector<std::string> args;    // "CASES" stands for the cases file
    std::string cases;                // its lines
    std::vector<std::string> refused; // each a line on stderr, "" none
};

TEST(Matrix, ARendererNoDriverHasIsRefused)
{
    for (const auto &row : std::vector<NamedRow>{
             {"a typo in --renderers",
              {"--renderers", "llvmpip,softpipe"},
              "",
              {"--renderers: GALLIUM_DRIVER=llvmpip"}},
             {"each typo once",
              {"--renderers", "sofpipe,llvmpip", "--sizes", "250x250,400x200"},
              "",
              {"--renderers: GALLIUM_DRIVER=sofpipe", "--renderers: GALLIUM_DRIVER=llvmpip"}},
             {"a typo in a cases file",
              {"--cases", "CASES"},
              "llvmpipe 250x250\nmine: llvmpip 400x200 -- -sync\n",
              {"case mine: GALLIUM_DRIVER=llvmpip"}},
             // Where the drivers are is the program's environment's to say.
             {"drivers elsewhere",
              {"--cases", "CASES"},
              "softpipe 250x250 LIBGL_DRIVERS_PATH=/nonexistent\n",
              {}},
         }) {
        SCOPED_TRACE(row.label);
        const fs::path dir = fresh("matrix-named");
        std::vector<std::string> args = row.args;
        std::replace(args.begin(), args.end(), std::string("CASES"), (dir / "cases.txt").string());
        std::ofstream(dir / "cases.txt") << row.cases;
        args.insert(args.end(), {"--out", (dir / "out").string()});
        auto ran = run(TRI_MATRIX_PATH, args);
        ASSERT_TRUE(ran.exit);
        if (row.refused.empty()) {
            EXPECT_FALSE(ran.exit->is_status(2) && ran.err.find("no driver") != std::string::npos)
                << ran.err;
            continue;
        }
        EXPECT_TRUE(ran.exit->is_status(2)) << ran.exit->describe() << "\n" << ran.out << ran.err;
        EXPECT_EQ(ran.out, "") << "no case runs";
        EXPECT_FALSE(fs::exists(dir / "out")) << "nothing is written";
        std::istringstream lines(ran.err);
        std::vector<std::string> said;
        for (std::string line; std::getline(lines, line);) {
            said.push_back(line);
        }
        ASSERT_EQ(said.size(), row.refused.size()) << ran.err;
        for (size_t i = 0; i < said.size(); ++i) {
            EXPECT_EQ(said[i].rfind("scripts/check: " + row.refused[i] +
                                        ": no driver of the OpenGL implementation has this name; "
                                        "it has ",
                                    0),
                      0u)
                << said[i];
            for (const char *there : {" llvmpipe,", " softpipe,", " zink (in /"}) {
                EXPECT_NE(said[i].find(there), std::string::npos) << said[i];
            }
        }
    }
}

// A matrix that judged nothing (every case skipped, or none to run) says
// so and exits 2, as ctest --no-tests=error does: it says nothing of its
// renderers. Its files are still written, for the causes; one case judged
// among skipped ones is a matrix that judged.
TEST(Matrix, NothingJudgedIsNotAPass)
{
    struct Row {
        const char *label;
        std::vector<std::string> args;
        int exit;
        const char *tail;
        int cases, skipped;
    };
    for (const auto &row : std::vector<Row>{
             {"every case skipped",
              {"--renderers", "zink,iris", "--sizes", "400x200"},
              2,
              "2 cases in ",
              2,
              2},
             {"none in this shard",
              {"--renderers", "llvmpipe", "--fraction", "2", "--fraction-start", "2"},
              2,
              "0 of 1 cases (shard 2 of 2) in ",
              0,
              0},
             {"one judged", {"--renderers", "zink,llvmpipe", "--hold", "0"}, 0, "", 2, 1},
         }) {
        SCOPED_TRACE(row.label);
        const fs::path dir = fresh("matrix-nothing");
        auto args = row.args;
        args.insert(args.end(), {"--out", (dir / "out").string()});
        auto ran = run(TRI_MATRIX_PATH, args);
        ASSERT_TRUE(ran.exit);
        EXPECT_TRUE(ran.exit->is_status(row.exit)) << ran.exit->describe() << "\n"
                                                   << ran.out << ran.err;
        if (row.exit == 2) {
            const std::string why =
                row.cases ? "nothing was judged: " + std::to_string(row.skipped) + " skipped"
                          : std::string("nothing was judged: no case to run");
            EXPECT_NE(ran.out.find("\n" + std::string(row.tail)), std::string::npos) << ran.out;
            EXPECT_NE(ran.out.find(" s; " + why + "\nreport: "), std::string::npos) << ran.out;
        } else {
            EXPECT_NE(ran.out.find(" s; all as expected\n"), std::string::npos) << ran.out;
        }
        const auto results = read_json(dir / "out" / "results.json");
        EXPECT_FALSE(results["failed"].get<bool>());
        ASSERT_EQ(results["cases"].size(), static_cast<size_t>(row.cases)) << results.dump(2);
        trix::Process reader(TRI_PYTHON3, {TRI_SOURCE_ROOT "/tests/readers/read_junit.py",
                                           (dir / "out" / "junit.xml").string()});
        ASSERT_TRUE(reader.wait(std::chrono::minutes(1)));
        auto junit = json::parse(reader.out());
        int skipped = 0, failures = 0, errors = 0;
        for (const auto &suite : junit) {
            skipped += suite["skipped"].get<int>();
            failures += suite["failures"].get<int>();
            errors += suite["errors"].get<int>();
        }
        EXPECT_EQ(skipped > 0, row.skipped > 0) << junit.dump(2);
        EXPECT_EQ(failures + errors, 0) << junit.dump(2);
    }

    // The merge of shards that each judged nothing judged nothing.
    const fs::path dir = fresh("matrix-nothing-merged");
    std::vector<std::string> shards;
    for (const char *k : {"1", "2"}) {
        shards.push_back((dir / k).string());
        auto ran = run(TRI_MATRIX_PATH, {"--renderers", "zink,iris", "--fraction", "2",
                                         "--fraction-start", k, "--out", shards.back()});
        ASSERT_TRUE(ran.exit && ran.exit->is_status(2)) << ran.out << ran.err;
    }
    auto merged =
        run(TRI_MATRIX_PATH, {"merge", "--out", (dir / "whole").string(), shards[0], shards[1]});
    ASSERT_TRUE(merged.exit);
    EXPECT_TRUE(merged.exit->is_status(2)) << merged.out << merged.err;
    EXPECT_NE(merged.out.find("; nothing was judged: 2 skipped\nreport: "), std::string::npos)
        << merged.out;
    EXPECT_EQ(read_json(dir / "whole" / "results.json")["cases"].size(), 2u);
}

// The matrix's cases as a piglit test list, read as piglit's runner reads it,
// each command run as it runs them: with -auto and -fbo appended.
TEST(Matrix, APiglitListRunsAsPiglitRunsIt)
{
    const fs::path dir = fresh("matrix-piglit");
    // An argument with quotes and a backslash, for the list's quoting (quoted
    // in the cases file as in a shell).
    std::ofstream(dir / "cases.txt")
        << "llvmpipe 400x200\n"
        << "odd: softpipe 250x250 TRI_NOTE=" << trix::shell_quote("it's\\a\"b") << "\n";
    const auto list = dir / "tri-param.xml.gz";
    auto ran = run(TRI_MATRIX_PATH, {"--cases", (dir / "cases.txt").string(), "--piglit-list",
                                     list.string(), "--out", dir / "out"});
    ASSERT_TRUE(ran.exit);
    ASSERT_TRUE(ran.exit->is_status(0)) << ran.exit->describe() << "\n" << ran.out << ran.err;
    EXPECT_FALSE(fs::exists(dir / "out")) << "a list is written instead of a run";

    trix::Process reader(TRI_PYTHON3,
                         {TRI_SOURCE_ROOT "/tests/readers/read_piglit_list.py", list.string()});
    auto read_exit = reader.wait(std::chrono::minutes(1));
    ASSERT_TRUE(read_exit && read_exit->is_status(0)) << reader.err();
    const auto read = json::parse(reader.out());
    EXPECT_EQ(read["name"], "tri-param");
    ASSERT_EQ(read["count"], 2) << read.dump(2);
    ASSERT_EQ(read["tests"].size(), 2u) << read.dump(2);
    const std::vector<std::string> names{"tri-param@llvmpipe@400x200", "tri-param@odd"};
    const std::vector<std::vector<std::string>> subtests{{"first frame", "resized to 400x200"},
                                                         {"first frame"}};
    for (size_t i = 0; i < 2; ++i) {
        const auto &t = read["tests"][i];
        SCOPED_TRACE(t.dump());
        EXPECT_EQ(t["name"], names[i]);
        EXPECT_EQ(t["type"], "gl");
        EXPECT_EQ(t["options"]["run_concurrent"], "True");
        auto command = t["command"].get<std::vector<std::string>>();
        if (i == 1) {
            EXPECT_NE(std::find(command.begin(), command.end(), "TRI_NOTE=it's\\a\"b"),
                      command.end());
        }
        command.insert(command.end(), {"-auto", "-fbo"});
        trix::Process test(command.front(), {command.begin() + 1, command.end()});
        auto exit = test.wait(std::chrono::minutes(2));
        ASSERT_TRUE(exit);
        EXPECT_TRUE(exit->is_status(0)) << exit->describe() << "\n" << test.out() << test.err();
        EXPECT_NE(test.out().find("PIGLIT: {\"result\": \"pass\""), std::string::npos)
            << test.out();
        for (const auto &sub : subtests[i]) {
            EXPECT_NE(test.out().find("PIGLIT: {\"subtest\": {\"" + sub + "\" : \"pass\"}}"),
                      std::string::npos)
                << test.out();
        }
    }
}

// What a right window of a size shows, against a real capture of that size:
// the same outside the band where either side's colour is right.
TEST(ExpectedImageCaptured, EqualsARightCaptureOutsideTheBand)
{
    const fs::path dir = fresh("expected");
    for (const char *size : {"333x251", "400x200"}) {
        SCOPED_TRACE(size);
        const auto png = (dir / (std::string(size) + ".png")).string();
        auto ran = run(TRI_CHECK_PATH, {"--size", size, "--png", png});
        ASSERT_TRUE(ran.exit && ran.exit->is_status(0)) << ran.out << ran.err;
        auto capture = trix::read_png(png);
        auto expected = trix::read_png(png.substr(0, png.size() - 4) + "-expected.png");
        ASSERT_EQ(capture.width, expected.width);
        ASSERT_EQ(capture.height, expected.height);
        long compared = 0, band = 0;
        for (int y = 0; y < capture.height; ++y) {
            for (int x = 0; x < capture.width; ++x) {
                auto e = expected.at(x, y);
                if (e == trix::kBandMark) {
                    ++band;
                    continue;
                }
                auto c = capture.at(x, y);
                ++compared;
                // Two 8-bit steps: llvmpipe's rounding of 0.25 and 0.3 differs by one.
                ASSERT_TRUE(std::abs(c.r - e.r) <= 2 && std::abs(c.g - e.g) <= 2 &&
                            std::abs(c.b - e.b) <= 2)
                    << "at (" << x << ", " << y << ") expected " << e.str() << ", seen " << c.str();
            }
        }
        EXPECT_GT(band, 0);
        EXPECT_GT(compared, 9 * band);
    }
}

// Every process whose environment names `dir` (Weston and its Xwayland).
std::vector<int> processes_using(const std::string &dir)
{
    std::vector<int> found;
    const std::string want = "XDG_RUNTIME_DIR=" + dir;
    for (const auto &e : fs::directory_iterator("/proc")) {
        const auto name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::istringstream env(trix::proc_file(e.path() / "environ"));
        for (std::string var; std::getline(env, var, '\0');) {
            if (var == want) {
                found.push_back(std::stoi(name));
            }
        }
    }
    return found;
}

struct OnWeston {
    const char *fault; // "" for the real program
    int exit;
    const char *cause_id;
    friend void PrintTo(const OnWeston &w, std::ostream *os) { *os << w.cause_id; }
};

class MatrixOnWeston : public ::testing::TestWithParam<OnWeston>
{
};

TEST_P(MatrixOnWeston, TheJudgeOnAPrivateCompositor)
{
    const auto &c = GetParam();
    auto ran = run(TRI_CHECK_PATH, with_fault(c.fault, {"--json", "--server", "weston"}));
    ASSERT_TRUE(ran.exit) << "the judge did not end";
    EXPECT_TRUE(ran.exit->is_status(c.exit)) << ran.exit->describe() << "\n" << ran.err;
    auto j = json::parse(ran.out);
    const auto &r = j["runs"][0];
    EXPECT_EQ(r["cause_id"], c.cause_id) << r["cause"];
    ASSERT_EQ(r["server"]["kind"], "weston") << r.dump(2);
    const std::string dir = r["server"]["runtime_dir"];
    EXPECT_FALSE(fs::exists(dir)) << "the compositor's runtime folder outlived it";
    EXPECT_EQ(processes_using(dir), std::vector<int>{}) << "Weston or Xwayland outlived the judge";
}

INSTANTIATE_TEST_SUITE_P(Compositor, MatrixOnWeston,
                         ::testing::Values(OnWeston{"", 0, ""}, OnWeston{"ignore-second-param", 1,
                                                                         "param-change-missed"}),
                         [](const auto &info) { return *info.param.fault ? "Faulty" : "Right"; });

} // namespace
