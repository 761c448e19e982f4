/*
 * Compares two sets of test results case by case and publishes what changed. read_result_set loads
 * either a matrix's results or a single judge's JSON into a ResultSet, and compare pairs the cases
 * by name, classifies each pair and sorts by kind of change. The resulting Comparison is what
 * write_comparison_text, to_json and write_comparison work from. Unusable input is reported by
 * throwing UnreadableSet with the file or path in the message. write_comparison also copies the
 * pictures and returns a Comparison whose paths point at the copies.
 */
#include "trix/compare.hpp"

#include "trix/check.hpp"
#include "trix/ci.hpp"
#include "trix/output.hpp"
#include "trix/shell.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <sstream>

namespace trix
{

namespace
{

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// ---- The comparison.

bool failing(Status s)
{
    // Flake, Skip and Error are not failures here, which decides what compare_case may call a
    // regression or a fix.
    return s == Status::Fail || s == Status::Crash || s == Status::Timeout;
}

std::string upper(Status s)
{
    std::string name = status_name(s);
    // toupper is undefined for negative values other than EOF, hence the unsigned char parameter.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    return name;
}

std::string ms_text(double ms)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%.1f ms", ms);
    return buf;
}

std::string mib_text(long kib)
{
    char buf[32];
    // 1536 KiB gives "1.5 MiB".
    snprintf(buf, sizeof buf, "%.1f MiB", kib / 1024.0);
    return buf;
}

std::string factor_text(double f)
{
    char buf[32];
    // %g drops trailing zeros, so 2.0 prints as "2" and 1.5 as "1.5".
    snprintf(buf, sizeof buf, "%g", f);
    return buf;
}

// Whether `a` and `b` differ by more than `factor`, either way.
bool beyond(double a, double b, double factor)
{
    // A value of zero or less counts as not measured and never differs, which also keeps the
    // division away from zero. The limit itself is still within bounds: with a factor of 1.5, 100
    // against 150 is no change, but 100 against 160 is.
    return a > 0 && b > 0 && std::max(a, b) / std::min(a, b) > factor;
}

std::string ratio_text(double before, double after)
{
    char buf[32];
    // Above 1 means that the value grew: 100 to 250 gives "2.5 ×". `before` must not be zero,
    // which callers ensure by testing beyond() first.
    snprintf(buf, sizeof buf, "%.1f \xc3\x97", after / before);
    return buf;
}

// "cause-id: the cause", or what there is of it.
std::string cause_of(const CaseResult &c)
{
    const auto &r = c.run;
    if (r.cause_id.empty()) {
        return r.cause;
    }
    return r.cause.empty() ? r.cause_id : r.cause_id + ": " + r.cause;
}

// How one case changed, or did not.
CaseChange compare_case(const CaseResult &b, const CaseResult &a, const CompareOptions &opt)
{
    // Compares the status first, the cause if the status is the same, and then time and memory in
    // either case. `ids` collects short keys for programs and `what` the sentences for people.
    // Both sides are copied in, so before and after are set on each result from here.
    CaseChange ch;
    ch.name = a.name;
    ch.before = b;
    ch.after = a;
    const Status was = b.reported.status, is = a.reported.status;
    if (was != is) {
        ch.ids.push_back("status");
        // A regression needs a judged starting point: Pass or Flake turning into a failure, or a
        // failure turning into a more severe one. Skip or Error turning into Fail is just Changed,
        // as nothing shows that it worked before.
        if (failing(is) && (was == Status::Pass || was == Status::Flake ||
                            (failing(was) && severity(is) > severity(was)))) {
            ch.change = Change::Regression;
        } else if (failing(was) && is == Status::Pass) {
            ch.change = Change::Fix;
        } else {
            ch.change = Change::Changed;
        }
        std::string words;
        // For a case that now passes, the old cause is the one worth telling; otherwise the new
        // one is.
        if (is == Status::Pass) {
            if (!cause_of(b).empty()) {
                words = "was " + cause_of(b);
            }
        } else if (!cause_of(a).empty()) {
            words = "now " + cause_of(a);
        }
        // An Error on the new side takes precedence over an unjudged old side. The text stands
        // alone or in brackets after the cause, as in "now CAUSE (not judged before)".
        const char *judged = is == Status::Error ? "not judged now: it may hide a regression"
                             : was == Status::Error || was == Status::Skip ? "not judged before"
                                                                           : nullptr;
        if (judged) {
            words += words.empty() ? judged : std::string(" (") + judged + ")";
        }
        // Without a cause or a remark, the two status names are shown with an arrow between them,
        // so that a status change always has some text.
        if (words.empty()) {
            words = std::string(status_name(was)) + " \xe2\x86\x92 " + status_name(is);
        }
        ch.what.push_back(words);
    } else if (is != Status::Pass && b.run.cause_id != a.run.cause_id) {
        // Reached when both sides have the same status and it is not Pass. Cause ids are compared
        // rather than the texts, so a message that differs in detail alone is not reported as a
        // change.
        ch.change = Change::Changed;
        ch.ids.push_back("cause");
        ch.what.push_back("cause " + (b.run.cause_id.empty() ? "-" : b.run.cause_id) +
                          " \xe2\x86\x92 " + cause_of(a));
    }
    const auto tb = b.run.first_right_ms(), ta = a.run.first_right_ms();
    // Both sides need a time; a case that has no right frame on one side is not compared on speed.
    if (tb && ta && beyond(*tb, *ta, opt.time_factor)) {
        ch.ids.push_back("first-right-frame");
        ch.what.push_back("first right frame " + ms_text(*tb) + " \xe2\x86\x92 " + ms_text(*ta) +
                          " (" + ratio_text(*tb, *ta) + ")");
    }
    const long mb = b.run.peak_rss_kib, ma = a.run.peak_rss_kib;
    if (beyond(static_cast<double>(mb), static_cast<double>(ma), opt.memory_factor)) {
        ch.ids.push_back("peak-memory");
        ch.what.push_back("peak memory " + mib_text(mb) + " \xe2\x86\x92 " + mib_text(ma) + " (" +
                          ratio_text(static_cast<double>(mb), static_cast<double>(ma)) + ")");
    }
    // Time and memory can lift an unchanged case to Changed, but they leave a Regression or Fix
    // from the status as it is.
    if (ch.change == Change::Unchanged && !ch.ids.empty()) {
        ch.change = Change::Changed;
    }
    return ch;
}

// A case on one side only.
CaseChange alone(const CaseResult &c, Change change)
{
    // Fills the one side that exists. The other stays empty, which the text shows as "-" and the
    // JSON as null.
    CaseChange ch;
    ch.name = c.name;
    ch.change = change;
    (change == Change::New ? ch.after : ch.before) = c;
    if (c.reported.status != Status::Pass && !cause_of(c).empty()) {
        ch.what.push_back(cause_of(c));
    }
    return ch;
}

// Each distinct value of the cases, sorted (the two sets' cases need not be
// in one order), "; " between.
template <typename F> std::string distinct(const ResultSet &set, F value)
{
    // The set both sorts and removes repeats, so two result sets with the same values give equal
    // strings, and comparing the strings compares the sets of values.
    std::set<std::string> seen;
    for (const auto &c : set.cases) {
        if (std::string v = value(c); !v.empty()) {
            seen.insert(v);
        }
    }
    std::string out;
    for (const auto &v : seen) {
        out += (out.empty() ? "" : "; ") + v;
    }
    return out;
}

std::string server_of(const CaseResult &c)
{
    const auto &r = c.run;
    // A private server is named by its kind and its display is left out, since the display number
    // says nothing about how the results were made. If the kind is unknown, the result is empty
    // and distinct() drops it.
    if (r.private_server && !r.server_kind.empty()) {
        return "a private " + r.server_kind;
    }
    return r.display.empty() || r.private_server ? "" : "the display " + r.display;
}

// Collects the circumstances of both sets in the order the reports show them. The names "judge",
// "host" and "server" are matched as strings in MadeAspect::beyond_driver, so a change here must
// be made there too.
std::vector<MadeAspect> made(const ResultSet &b, const ResultSet &a)
{
    std::vector<MadeAspect> out;
    auto add = [&](const std::string &what, const std::string &before, const std::string &after) {
        // An aspect that neither side knows is dropped. One that a single side knows is kept, with
        // the other left empty.
        if (!before.empty() || !after.empty()) {
            out.push_back({what, before, after});
        }
    };
    add("judge", b.fact("judge"), a.fact("judge"));
    add("host", b.fact("host"), a.fact("host"));
    const auto server = [](const CaseResult &c) { return server_of(c); };
    add("server", distinct(b, server), distinct(a, server));
    const auto renderer = [](const CaseResult &c) { return c.run.diag.renderer; };
    add("GL_RENDERER", distinct(b, renderer), distinct(a, renderer));
    // Where the judge named them: another driver build is what GL_RENDERER
    // may not tell.
    const auto driver = [](const CaseResult &c) {
        return c.run.loaded ? driver_text(*c.run.loaded) : std::string();
    };
    add("OpenGL driver (loaded)", distinct(b, driver), distinct(a, driver));
    const auto libraries = [](const CaseResult &c) {
        return c.run.loaded ? opengl_text(*c.run.loaded) : std::string();
    };
    add("OpenGL libraries (loaded)", distinct(b, libraries), distinct(a, libraries));
    return out;
}

} // namespace

std::string factors_text(const CompareOptions &o)
{
    // Equal factors are told once instead of twice.
    if (o.time_factor == o.memory_factor) {
        return "a first right frame or peak memory counts as changed beyond " +
               factor_text(o.time_factor) + " \xc3\x97";
    }
    return "a first right frame counts as changed beyond " + factor_text(o.time_factor) +
           " \xc3\x97, a peak memory beyond " + factor_text(o.memory_factor) + " \xc3\x97";
}

// Gives the first fact with that label. An absent fact and one with an empty value look the same
// to the caller.
std::string ResultSet::fact(const std::string &label) const
{
    for (const auto &f : facts) {
        if (f.label == label) {
            return f.value;
        }
    }
    return "";
}

// These words serve as text in the table and also as values and keys in compare.json, so changing
// one changes that format.
const char *change_name(Change c)
{
    switch (c) {
    case Change::Regression:
        return "regression";
    case Change::Fix:
        return "fix";
    case Change::Changed:
        return "changed";
    case Change::New:
        return "new";
    case Change::Gone:
        return "gone";
    case Change::Unchanged:
        break;
    }
    return "unchanged";
}

bool MadeAspect::beyond_driver() const
{
    // The other aspects, such as GL_RENDERER, describe the driver itself, which is what a
    // comparison is expected to vary.
    return what == "judge" || what == "host" || what == "server";
}

bool MadeAspect::differs_beyond_driver() const
{
    // Where one side does not say, nothing says the two differ.
    return beyond_driver() && !before.empty() && !after.empty() && !same();
}

std::size_t Comparison::count(Change c) const
{
    return static_cast<std::size_t>(std::count_if(
        cases.begin(), cases.end(), [&](const CaseChange &x) { return x.change == c; }));
}

// Gives, for example, "3 cases: 1 regression, 2 unchanged". Kinds with no case are left out.
std::string Comparison::counted() const
{
    std::string out = std::to_string(cases.size()) + (cases.size() == 1 ? " case" : " cases");
    const char *sep = ": ";
    for (Change k : {Change::Regression, Change::Fix, Change::Changed, Change::New, Change::Gone,
                     Change::Unchanged}) {
        const size_t n = count(k);
        if (n == 0) {
            continue;
        }
        std::string word = change_name(k);
        // Regression and fix are nouns and take a plural; the other words read the same for any
        // number, as in "2 changed".
        if (n > 1 && (k == Change::Regression || k == Change::Fix)) {
            word += k == Change::Fix ? "es" : "s";
        }
        out += sep + std::to_string(n) + " " + word;
        sep = ", ";
    }
    return out;
}

// Gives, for example, "out (a matrix, 12 cases)", with the start time added where it is known.
std::string Comparison::described(bool after) const
{
    const size_t n = after ? after_cases : before_cases;
    const std::string &when = after ? after_when : before_when;
    std::string out =
        (after ? after_source : before_source) + " (" +
        ((after ? after_kind : before_kind) == "judge" ? "the judge's JSON" : "a matrix") + ", " +
        std::to_string(n) + (n == 1 ? " case" : " cases");
    return out + (when.empty() ? "" : ", started " + when) + ")";
}

std::string Comparison::made_differently() const
{
    std::string out;
    for (const auto &m : made) {
        if (m.differs_beyond_driver()) {
            out += (out.empty() ? "" : ", ") + m.what;
        }
    }
    return out;
}

// Copies what it needs from both sets, so the result does not depend on them afterwards.
Comparison compare(const ResultSet &before, const ResultSet &after, const CompareOptions &options)
{
    Comparison c;
    c.options = options;
    c.before_source = before.source;
    c.after_source = after.source;
    c.before_kind = before.kind;
    c.after_kind = after.kind;
    c.before_cases = before.cases.size();
    c.after_cases = after.cases.size();
    c.before_when = before.fact("when");
    c.after_when = after.fact("when");
    // Holds pointers into before.cases, which stay valid because that vector is const here and
    // outlives the map.
    std::map<std::string, const CaseResult *> was;
    for (const auto &b : before.cases) {
        // emplace keeps the first of several cases with one name. read_matrix refuses such sets,
        // so this matters for sets built in another way.
        was.emplace(b.name, &b);
    }
    std::set<std::string> matched;
    std::vector<CaseChange> all;
    for (const auto &a : after.cases) {
        auto it = was.find(a.name);
        if (it == was.end()) {
            all.push_back(alone(a, Change::New));
        } else {
            matched.insert(a.name);
            all.push_back(compare_case(*it->second, a, options));
        }
    }
    // Cases that no new case was paired with are gone. They are added in the old set's order.
    for (const auto &b : before.cases) {
        if (!matched.count(b.name)) {
            all.push_back(alone(b, Change::Gone));
        }
    }
    // The order of the enumerators of Change is the order of the report. The sort is stable, so
    // within one kind the cases keep the order of the set they came from.
    std::stable_sort(all.begin(), all.end(), [](const CaseChange &x, const CaseChange &y) {
        return static_cast<int>(x.change) < static_cast<int>(y.change);
    });
    c.cases = std::move(all);
    c.made = made(before, after);
    return c;
}

// ---- Reading a set.

namespace
{

// The picture a set names, where it can be read: `recorded` as the run
// wrote it; a matrix's is in its folder's cases/NAME/ wherever the matrix
// ran from, a judge's relative to the JSON's folder or to here.
std::string resolve_picture(const std::string &recorded, const fs::path &dir, bool matrix)
{
    // Builds a list of candidate paths and takes the first that is a regular file. For a matrix in
    // "new", a recorded "/old/cases/foo/a.png" is first sought as "new/cases/foo/a.png", so a
    // folder that was moved or downloaded still finds its pictures.
    if (recorded.empty()) {
        return "";
    }
    const fs::path p(recorded);
    std::vector<fs::path> tries;
    if (matrix && p.has_parent_path()) {
        tries.push_back(dir / "cases" / p.parent_path().filename() / p.filename());
    }
    if (p.is_absolute()) {
        tries.push_back(p);
    } else {
        tries.push_back(dir / p);
        tries.push_back(p);
    }
    std::error_code ec;
    for (const auto &t : tries) {
        // The overload with an error code does not throw, so a path that cannot be examined counts
        // as not found and the next is tried.
        if (fs::is_regular_file(t, ec)) {
            return t.lexically_normal().string();
        }
    }
    // When nothing is found, the first candidate is returned, so that a later message about the
    // missing picture names a likely place. The branch on is_absolute adds at least one path, so
    // the list is not empty.
    return tries.front().lexically_normal().string();
}

void resolve_pictures(CaseResult &c, const fs::path &dir, bool matrix)
{
    for (std::string *p : {&c.run.png, &c.run.wrong_png, &c.run.expected_png}) {
        *p = resolve_picture(*p, dir, matrix);
    }
}

std::string join(const std::vector<std::string> &words, const char *sep)
{
    std::string out;
    for (const auto &w : words) {
        out += (out.empty() ? "" : sep) + w;
    }
    return out;
}

const char *const kNeither = ": neither a matrix's results.json nor the JSON of "
                             "tri-param-check --json";

// `set` comes in with its source already filled and goes back with the cases and facts added. The
// caller must have checked that "cases" is there, because reading a missing key of a const json is
// not allowed.
ResultSet read_matrix(const json &j, const std::string &file, const fs::path &dir, ResultSet set)
{
    set.kind = "matrix";
    if (!j["cases"].is_array()) {
        throw UnreadableSet(file + ": not a matrix's results: \"cases\" is not a list");
    }
    std::set<std::string> names;
    for (const auto &cj : j["cases"]) {
        CaseResult c;
        try {
            // Any exception while reading a case becomes an UnreadableSet that names the file, so
            // callers have one type to catch.
            c = case_from_json(cj);
        } catch (const std::exception &e) {
            throw UnreadableSet(file + ": not a matrix's results: " + e.what());
        }
        // compare pairs cases by name, so a repeated name would leave it unclear which case is
        // meant.
        if (!names.insert(c.name).second) {
            throw UnreadableSet(file + ": case " + c.name + " is there twice");
        }
        resolve_pictures(c, dir, true);
        set.cases.push_back(std::move(c));
    }
    // The case list's order, where it is recorded: the cases are ranked.
    if (j.contains("shard") && j["shard"].is_object() && j["shard"].contains("cases") &&
        j["shard"]["cases"].is_array()) {
        std::map<std::string, size_t> order;
        for (const auto &n : j["shard"]["cases"]) {
            if (n.is_string()) {
                // The size before the insertion is the position: ["b", "a"] gives b 0 and a 1. A
                // repeated name keeps its first position and uses up no number.
                order.emplace(n.get<std::string>(), order.size());
            }
        }
        auto at = [&](const CaseResult &c) {
            auto it = order.find(c.name);
            // A case missing from the list gets a position after all the listed ones, and the
            // stable sort keeps such cases in their order from the file.
            return it == order.end() ? order.size() : it->second;
        };
        std::stable_sort(set.cases.begin(), set.cases.end(),
                         [&](const CaseResult &a, const CaseResult &b) { return at(a) < at(b); });
        if (j["shard"].contains("judge") && j["shard"]["judge"].is_string()) {
            set.facts.push_back({"judge", j["shard"]["judge"].get<std::string>()});
        }
    }
    for (const auto &f : j.value("facts", json::array())) {
        // Facts are optional information, so an entry of another shape is passed over rather than
        // making the set unreadable.
        if (!f.is_object() || !f.contains("label") || !f["label"].is_string() ||
            !f.contains("value") || !f["value"].is_string()) {
            continue;
        }
        const std::string label = f["label"], value = f["value"];
        if (label == "when") {
            set.facts.push_back({"when", value});
        } else if (label == "where") {
            // The matrix's "where" is stored as "host", the label that made() looks up.
            set.facts.push_back({"host", value});
        }
    }
    return set;
}

// A judge's run environment and arguments, as a shell reads them back.
std::string judge_how(const json &j)
{
    std::vector<std::string> words;
    if (j.contains("env") && j["env"].is_object()) {
        for (const auto &[k, v] : j["env"].items()) {
            // A string is taken without its JSON quotes, while another type is written as JSON
            // text, so the number 1 becomes 1. Then the value is quoted for the shell.
            words.push_back(k + "=" + shell_quote(v.is_string() ? v.get<std::string>() : v.dump()));
        }
    }
    if (j.contains("args") && j["args"].is_array() && !j["args"].empty()) {
        words.push_back("--");
        for (const auto &a : j["args"]) {
            words.push_back(shell_quote(a.is_string() ? a.get<std::string>() : a.dump()));
        }
    }
    return words.empty() ? "(as is)" : join(words, " ");
}

// Turns one judge's result into a set with a single case, which lets the rest of the code treat it
// like a matrix.
ResultSet read_judge(const json &j, const std::string &file, const fs::path &dir, ResultSet set)
{
    set.kind = "judge";
    // With no run there would be no last run to fall back on below, and size() - 1 would wrap
    // around.
    if (!j["runs"].is_array() || j["runs"].empty()) {
        throw UnreadableSet(file + ": the judge's JSON holds no run");
    }
    CheckResult r;
    try {
        r = check_from_json(j);
    } catch (const std::exception &e) {
        throw UnreadableSet(file + ": not the judge's JSON: " + e.what());
    }
    // The run that decided the verdict: the last one of its status and cause.
    const Status verdict = parse_status(j.value("verdict", "error")).value_or(Status::Error);
    const std::string cause_id = j.value("cause_id", "");
    // If no run has both the verdict's status and its cause, the last run stands in.
    size_t decided = r.runs.size() - 1;
    for (size_t i = r.runs.size(); i-- > 0;) {
        // Searching from the end finds the latest match: for runs Fail, Pass, Fail, Error with the
        // verdict Fail and one cause shared by the failures, index 2 is chosen.
        if (r.runs[i].status == verdict && r.runs[i].cause_id == cause_id) {
            decided = i;
            break;
        }
    }
    CaseResult c;
    // Two results without a name both get this one, so they still pair up when compared with each
    // other.
    c.name = j.contains("name") && j["name"].is_string() ? j["name"].get<std::string>()
                                                         : std::string("tri-param-check");
    c.reported = r.overall;
    c.run = r.runs[decided];
    for (const auto &run : r.runs) {
        // The attempts list the status of each run, though the details come from the deciding one
        // alone.
        c.attempts.push_back(run.status);
    }
    c.how = judge_how(j);
    resolve_pictures(c, dir, false);
    set.cases.push_back(std::move(c));
    if (j.contains("judge") && j["judge"].is_string()) {
        set.facts.push_back({"judge", j["judge"].get<std::string>()});
    }
    return set;
}

} // namespace

// Accepts a matrix's folder, its results.json, or a judge's JSON file. The kind is told from the
// keys in the JSON and not from the file's name.
ResultSet read_result_set(const std::string &path)
{
    const fs::path given(path);
    std::error_code ec;
    const auto st = fs::status(given, ec);
    if (!fs::exists(st)) {
        throw UnreadableSet(path + ": no such file or folder");
    }
    const bool folder = fs::is_directory(st);
    const fs::path file = folder ? given / "results.json" : given;
    const std::string name = file.string();
    std::ifstream in(file);
    if (!in) {
        throw UnreadableSet(folder ? name + ": cannot be read (not a matrix's --out folder, or "
                                            "its job kept no artifacts)"
                                   : name + ": cannot be read: " + strerror(errno));
    }
    json j;
    try {
        j = json::parse(in);
    } catch (const std::exception &e) {
        throw UnreadableSet(name + (folder ? ": not a matrix's results: " : ": not JSON: ") +
                            e.what());
    }
    ResultSet set;
    set.source = path;
    // A bare file name has an empty parent path; "." stands for the current folder, so pictures
    // can be looked up relative to it.
    const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
    // "cases" is tested first, so a file that holds both keys is read as a matrix. A folder is not
    // accepted as a judge's result even if its results.json has "runs".
    if (j.is_object() && j.contains("cases")) {
        set = read_matrix(j, name, dir, std::move(set));
    } else if (j.is_object() && j.contains("runs") && !folder) {
        set = read_judge(j, name, dir, std::move(set));
    } else {
        throw UnreadableSet(name + (folder ? ": not a matrix's results: it has no \"cases\""
                                           : std::string(kNeither)));
    }
    // Without this check, comparing with an empty set would show each case as new or gone, which
    // looks like a finding.
    if (set.cases.empty()) {
        throw UnreadableSet(name + ": holds no case, so there is nothing to compare");
    }
    return set;
}

// ---- The outputs.

namespace
{

// One side of a case as JSON, or null where the case is new or gone. Unknown strings and times
// become null too, so a reader can tell them from real values.
json side_json(const std::optional<CaseResult> &c)
{
    if (!c) {
        return nullptr;
    }
    const auto &r = c->run;
    auto opt = [](const std::string &s) { return s.empty() ? json(nullptr) : json(s); };
    const auto right = r.first_right_ms();
    return {{"verdict", status_name(c->reported.status)},
            {"fails", c->reported.fails},
            {"note", c->reported.note},
            {"cause_id", r.cause_id},
            {"cause", r.cause},
            {"renderer", opt(r.diag.renderer)},
            {"how", c->how},
            {"first_right_frame_ms", right ? json(*right) : json(nullptr)},
            {"peak_rss_kib", r.peak_rss_kib},
            {"png", opt(r.png)},
            {"wrong_png", opt(r.wrong_png)}};
}

// The bytes of the file at `path`; nothing if it cannot be read.
std::optional<std::string> read_file(const std::string &path)
{
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    // This reads through the stream's buffer and leaves the state of `in` alone, so the test below
    // detects a failed opening. An empty file gives an empty string, not nullopt.
    bytes << in.rdbuf();
    if (!in.good() && !in.eof()) {
        return std::nullopt;
    }
    return bytes.str();
}

// A folder name for a case: what is safe in a path and a URL.
std::string slug(const std::string &name)
{
    // Each other byte becomes "_", so "a b/c" gives "a_b_c" and a slash in a name cannot create
    // another folder level.
    std::string s;
    for (char ch : name) {
        s += std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '.' ? ch : '_';
    }
    return s;
}

} // namespace

void write_comparison_text(std::ostream &out, const Comparison &c)
{
    out << "before: " << c.described(false) << "\n";
    out << "after:  " << c.described(true) << "\n";
    if (!c.made.empty()) {
        out << "how they were made:\n";
        for (const auto &m : c.made) {
            char label[64];
            // Twenty-five columns fit the longest label, "OpenGL libraries (loaded)", so the
            // values line up.
            snprintf(label, sizeof label, "  %-25s ", m.what.c_str());
            if (m.same()) {
                out << label << "both   " << m.before << "\n";
            } else {
                // The second line is indented by the printed length of the label, which puts
                // "after" right under "before".
                out << label << "before " << (m.before.empty() ? "(not said)" : m.before) << "\n"
                    << std::string(strlen(label), ' ') << "after  "
                    << (m.after.empty() ? "(not said)" : m.after) << "\n";
            }
        }
    }
    if (auto beyond = c.made_differently(); !beyond.empty()) {
        out << "note: the two differ in more than the driver (" << beyond
            << "): a change below may come from that, not from the driver\n";
    }
    out << "\n";
    bool any = false;
    for (const auto &ch : c.cases) {
        if (ch.change == Change::Unchanged) {
            continue;
        }
        // The heading is printed with the first changed case, so a comparison without changes
        // shows no empty table.
        if (!any) {
            char head[128];
            snprintf(head, sizeof head, "%-11s %-28s %-7s %-7s %s\n", "change", "case", "before",
                     "after", "what changed");
            out << head;
            any = true;
        }
        const std::string b = ch.before ? upper(ch.before->reported.status) : "-";
        const std::string a = ch.after ? upper(ch.after->reported.status) : "-";
        std::string what;
        for (const auto &w : ch.what) {
            what += (what.empty() ? "" : "; ") + w;
        }
        char row[256];
        // Just the short columns go through the fixed buffer. The description can be long and is
        // streamed separately below, so it is not cut.
        snprintf(row, sizeof row, "%-11s %-28s %-7s %-7s ", change_name(ch.change), ch.name.c_str(),
                 b.c_str(), a.c_str());
        out << row << what << "\n";
    }
    if (!any) {
        out << "no case changed\n";
    }
    out << "\n" << c.counted() << " (" << factors_text(c.options) << ")\n";
    const size_t n = c.count(Change::Regression);
    if (n > 0) {
        out << "regressed: " << n << (n == 1 ? " case" : " cases") << " worse than before\n";
    } else {
        out << "no regression\n";
    }
}

// The json type here is the ordered one, so keys appear in the file in the order in which they are
// set.
json to_json(const Comparison &c)
{
    json j;
    j["before"] = {{"source", c.before_source},
                   {"kind", c.before_kind},
                   {"cases", c.before_cases},
                   {"when", c.before_when.empty() ? json(nullptr) : json(c.before_when)}};
    j["after"] = {{"source", c.after_source},
                  {"kind", c.after_kind},
                  {"cases", c.after_cases},
                  {"when", c.after_when.empty() ? json(nullptr) : json(c.after_when)}};
    j["factors"] = {{"first_right_frame", c.options.time_factor},
                    {"peak_memory", c.options.memory_factor}};
    json made = json::array();
    for (const auto &m : c.made) {
        made.push_back({{"what", m.what},
                        {"before", m.before.empty() ? json(nullptr) : json(m.before)},
                        {"after", m.after.empty() ? json(nullptr) : json(m.after)},
                        {"same", m.same()}});
    }
    j["made"] = made;
    json differently = json::array();
    for (const auto &m : c.made) {
        if (m.differs_beyond_driver()) {
            differently.push_back(m.what);
        }
    }
    j["made_differently"] = differently;
    json counts = json::object();
    for (Change k : {Change::Regression, Change::Fix, Change::Changed, Change::New, Change::Gone,
                     Change::Unchanged}) {
        // Unlike the text summary, kinds with no case are included as 0, so a reader can count on
        // each key being there.
        counts[change_name(k)] = c.count(k);
    }
    j["counts"] = counts;
    j["regressed"] = c.regressed();
    json cases = json::array();
    for (const auto &ch : c.cases) {
        cases.push_back({{"name", ch.name},
                         {"change", change_name(ch.change)},
                         {"changes", ch.ids},
                         {"what", ch.what},
                         {"before", side_json(ch.before)},
                         {"after", side_json(ch.after)}});
    }
    j["cases"] = cases;
    return j;
}

// Writes the pictures, compare.json, junit.xml and the report into `dir`. It works on a copy,
// leaving `c` untouched, and the picture paths must be redirected before the files are written
// because these all refer to the copies.
Comparison write_comparison(const std::string &dir, const Comparison &c,
                            std::vector<std::string> *missing)
{
    Comparison w = c;
    const fs::path root(dir);
    std::error_code ec;
    // Its cases/ would be a matrix's own pictures.
    if (fs::exists(root / "results.json", ec)) {
        throw std::runtime_error(dir + ": holds a matrix's results.json; write the comparison "
                                       "into another folder");
    }
    fs::create_directories(root, ec);
    if (ec) {
        throw std::runtime_error("cannot make " + dir + ": " + ec.message());
    }
    // Each case's pictures beside the report, so that the folder is all there
    // is to publish; the cases alike are not shown.
    fs::remove_all(root / "cases", ec);
    // The old cases/ folder has just been removed, so pictures of an earlier comparison cannot mix
    // with these.
    for (auto &ch : w.cases) {
        for (auto *side : {&ch.before, &ch.after}) {
            // A new or gone case has one side only.
            if (!*side) {
                continue;
            }
            const std::string which = side == &ch.before ? "before" : "after";
            auto &run = (*side)->run;
            for (auto [p, suffix, what] : {std::tuple<std::string *, const char *, const char *>{
                                               &run.png, ".png", "capture"},
                                           {&run.wrong_png, "-wrong.png", "wrong pixels"}}) {
                if (p->empty()) {
                    continue;
                }
                // Unchanged cases get their paths cleared, so the reports do not refer to pictures
                // that were not copied.
                if (ch.change == Change::Unchanged) {
                    p->clear();
                    continue;
                }
                // The wrong pixels of case "foo" before the change go to
                // cases/foo/before-wrong.png under the root.
                const fs::path to = root / "cases" / slug(ch.name) / (which + suffix);
                fs::create_directories(to.parent_path(), ec);
                if (auto bytes = read_file(*p)) {
                    write_whole(to.string(), *bytes);
                } else {
                    // A picture that cannot be read does not stop the comparison; it is noted for
                    // a caller that passed a list. The path is still redirected, so later code
                    // must check that the file exists.
                    if (missing) {
                        missing->push_back(which + "'s " + what + " of " + ch.name + ": " + *p);
                    }
                    fs::remove(to, ec);
                }
                *p = to.string();
            }
            // The expected picture is not copied, so its path would lead out of the published
            // folder.
            run.expected_png.clear();
        }
    }
    // compare.json's pictures are relative to its folder, to publish it whole.
    Comparison relative = w;
    for (auto &ch : relative.cases) {
        for (auto *side : {&ch.before, &ch.after}) {
            // A missing side gives an empty list, so the loop body does not touch an absent value.
            for (std::string *p :
                 *side ? std::vector<std::string *>{&(*side)->run.png, &(*side)->run.wrong_png}
                       : std::vector<std::string *>{}) {
                // With root "out", the path "out/cases/foo/after.png" becomes
                // "cases/foo/after.png", written with forward slashes on any platform. The paths
                // in `w` stay as they are, because the JUnit file and the report below are made
                // from them.
                if (!p->empty()) {
                    *p = fs::path(*p).lexically_relative(root).generic_string();
                }
            }
        }
    }
    // Texts from a run may hold bytes that are not UTF-8; the replace handler writes U+FFFD for
    // them instead of throwing.
    write_whole((root / "compare.json").string(),
                to_json(relative).dump(2, ' ', false, json::error_handler_t::replace) + "\n");
    // Only regressions become test cases, so a comparison without any gives an empty suite with no
    // failures.
    std::vector<JunitCase> junit;
    for (const auto &ch : w.cases) {
        if (ch.change != Change::Regression) {
            continue;
        }
        // Both sides can be dereferenced here because compare() assigns Regression in compare_case
        // alone, which sets both.
        const auto &a = *ch.after, &b = *ch.before;
        JunitCase jc;
        jc.name = ch.name;
        jc.classname = "regression";
        jc.seconds = a.seconds;
        jc.status = a.reported.status;
        // A regression's new status is Fail, Crash or Timeout, so with this flag set write_junit
        // counts it as a failure.
        jc.fails = true;
        jc.type = a.run.cause_id;
        jc.message = join(ch.what, "; ");
        jc.out = "before: " + std::string(status_name(b.reported.status)) + " on " +
                 (b.run.diag.renderer.empty() ? "-" : b.run.diag.renderer) + " (" +
                 c.before_source + ")\nafter: " + status_name(a.reported.status) + " on " +
                 (a.run.diag.renderer.empty() ? "-" : a.run.diag.renderer) + " (" + c.after_source +
                 ")\n";
        for (const auto *p : {&a.run.png, &a.run.wrong_png, &b.run.png}) {
            // Leaves out pictures that could not be copied, whose paths were redirected all the
            // same.
            if (!p->empty() && fs::is_regular_file(*p, ec)) {
                jc.pngs.push_back(*p);
            }
        }
        junit.push_back(jc);
    }
    write_junit((root / "junit.xml").string(), "tri-param compare", junit);
    // Gets `w`, whose pictures are the copies inside `dir`.
    write_comparison_report(dir, w);
    return w;
}

} // namespace trix
