/*
 * Turns the statuses of a case's attempts into one reported outcome and renders it for CI systems
 * as exit codes, Piglit protocol lines and JUnit XML. Expectations holds two lists read from text,
 * and apply_expectations weighs the attempts against them, called by run_with_retry after each
 * attempt. The resulting Reported goes to exit_status for the process's code and to junit_cases
 * for the report. Strings in a JunitCase stay raw until write_junit escapes them, so code that
 * fills one must not escape beforehand.
 */
#include "trix/ci.hpp"

#include "trix/output.hpp"

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace trix
{

namespace
{

// Strips whitespace at both ends. The set includes \r, so a list saved with CRLF line ends reads
// the same as one with LF.
std::string trim(const std::string &s)
{
    const char *ws = " \t\r\n\f\v";
    auto b = s.find_first_not_of(ws);
    // A blank string has no first character to start from, and substr would throw on npos.
    if (b == std::string::npos) {
        return "";
    }
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Calls `line` with each line that is neither blank nor a # comment.
template <class F> void for_each_line(std::istream &in, F line)
{
    std::string l;
    // n counts blank and comment lines too, so a reported number is the one an editor shows.
    for (int n = 1; std::getline(in, l); ++n) {
        // Trimming comes before the # test, so an indented # also starts a comment. A # further
        // along stays part of the line.
        l = trim(l);
        if (!l.empty() && l[0] != '#') {
            line(l, n);
        }
    }
}

// Being noreturn lets callers use a value right after the check that rejected its absence, as
// add_expectations does with the parsed status.
[[noreturn]] void malformed(const std::string &file, int line, const std::string &why)
{
    throw std::runtime_error(file + ":" + std::to_string(line) + ": " + why);
}

std::ifstream open(const std::string &path)
{
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    return in;
}

// Error is left out on purpose: it means that the check did not run, and the callers treat it
// separately from a judged failure.
bool is_failure(Status s)
{
    return s == Status::Fail || s == Status::Crash || s == Status::Timeout;
}

std::string listed_as(Status s)
{
    return std::string("listed as ") + status_name(s);
}

// XML readers turn any CR in text into LF; do it here so the file says what
// they will read (pugixml escapes CR in attributes only).
std::string xml_pcdata(std::string_view s)
{
    // xml_text runs first, which keeps CR as a legal character. Then a CR before an LF is dropped
    // and a lone CR becomes an LF: "a\r\nb\rc" gives "a\nb\nc".
    auto t = xml_text(s);
    std::string out;
    out.reserve(t.size());
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] != '\r') {
            out += t[i];
        } else if (i + 1 == t.size() || t[i + 1] != '\n') {
            out += '\n';
        }
    }
    return out;
}

std::string json_string(const std::string &s)
{
    // The replace handler puts U+FFFD for bytes that are not UTF-8, where the default handler
    // would throw. An indent of -1 keeps the text on one line, as a Piglit record needs.
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

// Adds to what is already listed, so several streams can be read into one object. The first bad
// line throws, and the entries before it stay.
void Expectations::add_expectations(std::istream &in, const std::string &file)
{
    for_each_line(in, [&](const std::string &l, int n) {
        // A status holds no comma, so the last one separates (a name may hold one).
        auto comma = l.rfind(',');
        if (comma == std::string::npos) {
            malformed(file, n, "expected NAME,Status, got \"" + l + "\"");
        }
        // "a,b,Fail" splits into the name "a,b" and the word "Fail". Both halves are trimmed, so
        // spaces around the comma do not matter.
        auto name = trim(l.substr(0, comma)), word = trim(l.substr(comma + 1));
        auto status = parse_status(word);
        if (name.empty()) {
            malformed(file, n, "no name before the comma in \"" + l + "\"");
        }
        if (!status) {
            malformed(file, n,
                      "unknown status \"" + word +
                          "\" (one of Pass, Fail, Crash, Timeout, Skip, Flake)");
        }
        if (*status == Status::Error) {
            malformed(file, n, "an error means the check could not run; it cannot be expected");
        }
        // emplace leaves an existing entry alone, so `it` then points at the first listing and its
        // line number can be quoted. A repeat is refused even if the two statuses agree.
        auto [it, added] = listed_.emplace(name, std::make_pair(*status, n));
        if (!added) {
            malformed(file, n,
                      "\"" + name + "\" is listed again (first at line " +
                          std::to_string(it->second.second) + ")");
        }
    });
}

void Expectations::add_flakes(std::istream &in, const std::string &file)
{
    // The whole trimmed line is the pattern, commas included. A pattern cannot begin with a bare
    // #, since for_each_line would take it for a comment.
    for_each_line(in, [&](const std::string &l, int n) {
        try {
            flakes_.emplace_back(l, std::regex::ECMAScript);
        } catch (const std::regex_error &e) {
            malformed(file, n, "bad regular expression \"" + l + "\": " + e.what());
        }
    });
}

void Expectations::load_expectations(const std::string &path)
{
    auto in = open(path);
    add_expectations(in, path);
}

void Expectations::load_flakes(const std::string &path)
{
    auto in = open(path);
    add_flakes(in, path);
}

// An empty path means that there is no such list, while a path that cannot be opened throws.
Expectations Expectations::load(const std::string &expectations, const std::string &flakes)
{
    Expectations lists;
    if (!expectations.empty()) {
        lists.load_expectations(expectations);
    }
    if (!flakes.empty()) {
        lists.load_flakes(flakes);
    }
    return lists;
}

std::optional<Status> Expectations::listed(const std::string &name) const
{
    auto it = listed_.find(name);
    if (it == listed_.end()) {
        return std::nullopt;
    }
    return it->second.first;
}

bool Expectations::flaky(const std::string &name) const
{
    for (const auto &re : flakes_) {
        // The search is unanchored: the pattern "blend" also matches "blend-add". A pattern needs
        // ^ and $ to name one case exactly.
        if (std::regex_search(name, re)) {
            return true;
        }
    }
    // A name listed with the status Flake counts as a known flake too, without any pattern.
    auto l = listed(name);
    return l && *l == Status::Flake;
}

// Decides in a fixed order: no attempt, any Error, attempts that disagree, and last one shared
// status held against the lists. Each step relies on the earlier ones having returned, so
// reordering them changes verdicts.
Reported apply_expectations(const std::string &name, const std::vector<Status> &attempts,
                            const Expectations &ex)
{
    if (attempts.empty()) {
        return {Status::Error, true, "no attempt was made"};
    }
    // This pass must come before the comparison of attempts, or Fail followed by Error would be
    // reported as a flake that does not fail.
    for (auto s : attempts) {
        if (s == Status::Error) {
            return {Status::Error, true, ""};
        }
    }
    for (auto s : attempts) {
        // Comparing with the first attempt is enough to find any disagreement. The note then gives
        // the whole sequence in the order of the attempts.
        if (s != attempts.front()) {
            std::string seen;
            for (auto t : attempts) {
                seen += (seen.empty() ? "" : ", then ") + std::string(status_name(t));
            }
            return {Status::Flake, false, "flake: " + seen};
        }
    }
    const Status s = attempts.front();
    auto listed = ex.listed(name);
    const bool flaky = ex.flaky(name);
    // A listing of Flake says nothing about which result to expect, so it leaves Pass as the
    // expectation and works through flaky() instead.
    const Status expected = listed && *listed != Status::Flake ? *listed : Status::Pass;
    if (s == Status::Flake) {
        return {s, false, ""};
    }
    // A skip does not fail, whatever was expected. It gets a note just when the list foresaw it.
    if (s == Status::Skip) {
        return {s, false, expected == Status::Skip ? "expected: " + listed_as(expected) : ""};
    }
    // Tested before the expected status, so a case that is listed as Fail and also matches a flake
    // pattern is reported as Flake when it fails.
    if (flaky && s != Status::Pass) {
        return {Status::Flake, false,
                std::string("flake: a known flake that gave ") + status_name(s)};
    }
    if (s == expected) {
        return {s, false, expected == Status::Pass ? "" : "expected: " + listed_as(expected)};
    }
    // Here a pass was not expected. For a known flake it is tolerated; otherwise it fails, so that
    // an outdated expectation gets noticed.
    if (s == Status::Pass) {
        if (flaky) {
            return {s, false, listed_as(expected) + ", a known flake"};
        }
        return {s, true,
                "unexpected pass: " + listed_as(expected) + "; take it off the expectations"};
    }
    return {s, true, listed ? listed_as(expected) + ", but got " + status_name(s) : ""};
}

// Makes one attempt and up to `retries` more, judging the whole sequence anew after each. With
// retries = 2, Fail then Pass stops after two attempts, because the mix is a Flake and no longer
// fails.
Reported run_with_retry(const std::string &name, int retries, const Expectations &ex,
                        const std::function<Status()> &attempt, std::vector<Status> *attempts)
{
    std::vector<Status> seen{attempt()};
    Reported r = apply_expectations(name, seen, ex);
    // An unexpected pass is retried like a failure, since it may be a flake as well. An Error ends
    // the loop: one Error decides the verdict, so more attempts could not change it.
    while (r.fails && retries-- > 0 && (is_failure(seen.back()) || seen.back() == Status::Pass)) {
        seen.push_back(attempt());
        r = apply_expectations(name, seen, ex);
    }
    if (attempts) {
        *attempts = seen;
    }
    return r;
}

// Whether the result fails outweighs severity, so an unexpected pass ranks worse than an expected
// crash.
bool worse(const Reported &a, const Reported &b)
{
    if (a.fails != b.fails) {
        return a.fails;
    }
    return severity(a.status) > severity(b.status);
}

// On a tie `a` is kept, so folding a list from the left keeps the earliest of equals.
Reported worst(const Reported &a, const Reported &b)
{
    return worse(b, a) ? b : a;
}

int exit_status(const Reported &r, ExitMode mode)
{
    switch (mode) {
    case ExitMode::Piglit:
        return r.status == Status::Fail || r.status == Status::Error ? 1 : 0;
    case ExitMode::Bisect:
        // 125 is the code by which git bisect run skips a revision it cannot judge. This mode
        // looks at the status alone, so an expected Fail still gives 1.
        if (r.status == Status::Skip || r.status == Status::Error) {
            return 125;
        }
        return r.status == Status::Pass ? 0 : 1;
    case ExitMode::Default:
        break;
    }
    if (r.status == Status::Error) {
        return 2;
    }
    // 77 is the exit code that Automake's test harness reads as a skip. Error was handled above
    // with its own code, 2, so that it differs from a failing case.
    if (r.status == Status::Skip) {
        return 77;
    }
    return r.fails ? 1 : 0;
}

// For a bare status with no lists applied: the three failures and Error count as failing, the rest
// do not.
int exit_status(Status s, ExitMode mode)
{
    return exit_status(Reported{s, is_failure(s) || s == Status::Error, ""}, mode);
}

// Error and Flake are translated to words of Piglit's own vocabulary; the other statuses go out
// under their own names.
const char *piglit_status(Status s)
{
    switch (s) {
    case Status::Error:
        return "fail";
    case Status::Flake:
        return "warn";
    default:
        return status_name(s);
    }
}

std::string piglit_enumerate(const std::vector<std::string> &subtests)
{
    std::string l = "PIGLIT: {\"enumerate subtests\": [";
    for (size_t i = 0; i < subtests.size(); ++i) {
        l += (i ? ", " : "") + json_string(subtests[i]);
    }
    return l + "]}\n";
}

std::string piglit_subtest(const std::string &name, Status s)
{
    return "PIGLIT: {\"subtest\": {" + json_string(name) + " : \"" + piglit_status(s) + "\"}}\n";
}

std::string piglit_result(Status s)
{
    return std::string("PIGLIT: {\"result\": \"") + piglit_status(s) + "\" }\n";
}

// Removes the flags it knows from `args` and leaves the rest in order. It stops at "--", so a
// "-auto" after that is left for whoever reads the remaining arguments.
PiglitFlags take_piglit_flags(std::vector<std::string> &args)
{
    PiglitFlags f;
    for (auto it = args.begin(); it != args.end() && *it != "--";) {
        bool *flag = *it == "-auto"  ? &f.autorun
                     : *it == "-fbo" ? &f.fbo
                     : *it == "-png" ? &f.png
                                     : nullptr;
        if (flag) {
            *flag = true;
            // erase invalidates `it` and returns the element after it, so this branch must not
            // advance again.
            it = args.erase(it);
        } else {
            ++it;
        }
    }
    return f;
}

// Gives well-formed UTF-8 made of characters that XML 1.0 allows, whatever bytes come in. Markup
// characters such as < pass unchanged, since pugixml escapes them on saving.
std::string xml_text(std::string_view s)
{
    const auto n = s.size();
    std::string out;
    out.reserve(n);
    // char may be signed, and bytes from 0x80 up would then compare as negative numbers.
    auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    // The bounds test makes a sequence cut off by the end of the string count as malformed instead
    // of being read past the end.
    auto cont = [&](size_t i, unsigned lo = 0x80, unsigned hi = 0xbf) {
        return i < n && byte(i) >= lo && byte(i) <= hi;
    };
    for (size_t i = 0; i < n;) {
        const unsigned c = byte(i);
        if (c < 0x80) {
            if (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') {
                out += static_cast<char>(c);
            } else {
                // U+2400 + c: the control picture, so the byte stays readable.
                out += "\xe2\x90";
                // ESC, 0x1b, becomes e2 90 9b, which is U+241B.
                out += static_cast<char>(0x80 + c);
            }
            ++i;
            continue;
        }
        // Lengths and second-byte ranges of well-formed UTF-8 (no overlongs,
        // no surrogates, nothing past U+10FFFF).
        size_t len = 0;
        if (c >= 0xc2 && c <= 0xdf) {
            len = cont(i + 1) ? 2 : 0;
        } else if (c >= 0xe0 && c <= 0xef) {
            unsigned lo = c == 0xe0 ? 0xa0 : 0x80, hi = c == 0xed ? 0x9f : 0xbf;
            len = cont(i + 1, lo, hi) && cont(i + 2) ? 3 : 0;
        } else if (c >= 0xf0 && c <= 0xf4) {
            unsigned lo = c == 0xf0 ? 0x90 : 0x80, hi = c == 0xf4 ? 0x8f : 0xbf;
            len = cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3) ? 4 : 0;
        }
        // U+FFFE and U+FFFF are well-formed UTF-8 but not XML characters.
        bool nonchar = len == 3 && c == 0xef && byte(i + 1) == 0xbf && byte(i + 2) >= 0xbe;
        if (len == 0 || nonchar) {
            out += "\xef\xbf\xbd";
            // After a malformed byte it moves on by one, so a valid character right behind it
            // survives: e2 followed by "A" gives U+FFFD and then "A".
            i += nonchar ? 3 : 1;
        } else {
            out.append(s.substr(i, len));
            i += len;
        }
    }
    return out;
}

// Gives one case for each counted stage and then one for the whole run, which carries the notes,
// the output streams and the attachments.
std::vector<JunitCase> junit_cases(const std::string &name, const std::string &label,
                                   const RunResult &run, const Reported &reported)
{
    const std::string suffix = label.empty() ? "" : " (" + label + ")";
    std::vector<JunitCase> cases;
    const auto stages = run.counted_stages();
    for (const auto &st : stages) {
        JunitCase c;
        c.name = name + ": " + st.name + suffix;
        c.classname = name;
        c.seconds = st.right_ms.value_or(0) / 1000;
        c.status = st.status;
        // A stage cannot fail on its own: if the lists excused the run, its bad stages are
        // reported as not counted.
        c.fails = reported.fails && st.status != Status::Pass;
        c.type = st.cause_id;
        c.message = st.cause;
        if (!c.fails && st.status != Status::Pass && !reported.note.empty()) {
            c.out = "not counted: " + reported.note + "\n";
        }
        cases.push_back(std::move(c));
    }
    JunitCase c;
    c.name = name + suffix;
    c.classname = name;
    c.seconds = run.wall_ms / 1000;
    c.status = run.status;
    c.fails = reported.fails;
    // A passing run has no failure of its own to describe, so the type and message come from the
    // expectation that it broke.
    const bool unexpected_pass = run.status == Status::Pass && reported.fails;
    c.type = unexpected_pass ? cause::unexpected_pass : run.cause_id;
    c.message = unexpected_pass ? reported.note : run.cause;
    if (!reported.note.empty()) {
        const bool excused = !c.fails && run.status != Status::Pass;
        c.out += (excused ? "not counted: " : "") + reported.note + "\n";
    }
    if (!run.diag.renderer.empty()) {
        c.out += "renderer: " + run.diag.renderer + "\n";
    }
    if (run.loaded) {
        c.out +=
            "driver: " + driver_text(*run.loaded) + "\nopengl: " + opengl_text(*run.loaded) + "\n";
    }
    auto stream = [&](const char *what, const std::string &text, bool cut, std::uint64_t bytes) {
        // Output that was cut is mentioned even if no text was kept, so that the loss shows. The
        // newline added below keeps the next label on a line of its own.
        if (text.empty() && !cut) {
            return;
        }
        c.out += what;
        if (cut) {
            c.out += " (truncated: " + std::to_string(bytes) + " bytes in all)";
        }
        c.out += ":\n" + text + (text.empty() || text.back() == '\n' ? "" : "\n");
    };
    stream("standard output", run.out, run.out_truncated, run.out_bytes);
    stream("standard error", run.err, run.err_truncated, run.err_bytes);
    // From here on, a non-null `t` means that there is a trace with a file name, which the later
    // blocks rely on.
    const TraceResult *t = run.trace && !run.trace->file.empty() ? &*run.trace : nullptr;
    if (t) {
        c.out += "trace: " + t->file + "\n";
        c.out +=
            "replay: " +
            (t->frame ? conclusion_text(t->conclusion, t->replay, run.diag.renderer) : t->error) +
            "\n";
        if (t->frame) {
            c.out += "calls of the frame judged (" + t->stage + "):\n";
            for (const auto &line : t->frame->summary) {
                c.out += "  " + line + "\n";
            }
        }
    }
    for (const auto *png : {&run.png, &run.wrong_png, &run.expected_png}) {
        if (!png->empty()) {
            c.pngs.push_back(*png);
        }
    }
    // The replay's picture, and the trace itself: what a bug report carries.
    if (t && !t->replay_png.empty()) {
        c.pngs.push_back(t->replay_png);
    }
    if (t) {
        c.pngs.push_back(t->file);
    }
    // The pictures are of the last stage judged, where a failure stopped the run.
    for (size_t i = cases.size(); i-- > 0;) {
        // `cases` still matches `stages` index by index, because the whole run's case is appended
        // after this loop. Walking backwards finds the last stage that was run.
        if (stages[i].cause_id != cause::not_run) {
            cases[i].pngs = c.pngs;
            break;
        }
    }
    cases.push_back(std::move(c));
    return cases;
}

JunitProperties junit_properties(const std::vector<const RunResult *> &runs)
{
    JunitProperties props;
    // Joins the values with ", " and drops a pair that is empty or already there, so runs on the
    // same driver give one property, while differing drivers each keep theirs.
    auto add = [&](const std::string &name, const std::vector<std::string> &values) {
        std::string value;
        for (const auto &v : values) {
            value += (value.empty() ? "" : ", ") + v;
        }
        const std::pair<std::string, std::string> p{name, value};
        if (!value.empty() && std::find(props.begin(), props.end(), p) == props.end()) {
            props.push_back(p);
        }
    };
    for (const RunResult *r : runs) {
        if (r && r->loaded) {
            add("driver", r->loaded->driver);
            add("driver_version", {r->loaded->version});
            add("opengl", r->loaded->opengl);
        }
    }
    // By name, each name's values in the order the runs gave them.
    std::stable_sort(props.begin(), props.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    return props;
}

void write_junit(const std::string &path, const std::string &suite_name,
                 const std::vector<JunitCase> &cases, const JunitProperties &properties)
{
    auto seconds = [](double s) {
        char buf[32];
        snprintf(buf, sizeof buf, "%.3f", s);
        return std::string(buf);
    };
    pugi::xml_document doc;
    auto decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";
    auto suites = doc.append_child("testsuites");
    auto suite = suites.append_child("testsuite");
    // pugixml copies the value it is given, so the temporary string may end with the statement.
    suite.append_attribute("name") = xml_text(suite_name).c_str();
    if (!properties.empty()) {
        auto props = suite.append_child("properties");
        for (const auto &[name, value] : properties) {
            auto p = props.append_child("property");
            p.append_attribute("name") = xml_text(name).c_str();
            p.append_attribute("value") = xml_text(value).c_str();
        }
    }
    int failures = 0, errors = 0, skipped = 0;
    double total = 0;
    std::set<std::string> names;
    for (const auto &c : cases) {
        std::string name = xml_text(c.name);
        // insert both tests and reserves the name. Three cases called "a" come out as "a", "a #2"
        // and "a #3", so that a reader that keys on names does not merge them.
        for (int k = 2; !names.insert(name).second; ++k) {
            name = xml_text(c.name) + " #" + std::to_string(k);
        }
        auto tc = suite.append_child("testcase");
        tc.append_attribute("name") = name.c_str();
        tc.append_attribute("classname") = xml_text(c.classname).c_str();
        tc.append_attribute("time") = seconds(c.seconds).c_str();
        total += c.seconds;
        const std::string message = xml_text(c.message), type = xml_text(c.type);
        auto outcome = [&](const char *element) {
            auto e = tc.append_child(element);
            e.append_attribute("message") = message.c_str();
            if (!type.empty()) {
                e.append_attribute("type") = type.c_str();
            }
            if (!message.empty()) {
                e.text() = xml_pcdata(c.message).c_str();
            }
        };
        // Error and Skip are tested before `fails`, so a case is counted once. A status such as
        // Crash with `fails` unset adds no element, and the case reads as passed.
        if (c.status == Status::Error) {
            outcome("error");
            ++errors;
        } else if (c.status == Status::Skip) {
            tc.append_child("skipped").append_attribute("message") = message.c_str();
            ++skipped;
        } else if (c.fails) {
            outcome("failure");
            ++failures;
        }
        std::string out = c.out;
        for (const auto &png : c.pngs) {
            out += "[[ATTACHMENT|" + png + "]]\n";
        }
        if (!out.empty()) {
            tc.append_child("system-out").text() = xml_pcdata(out).c_str();
        }
    }
    // The totals are known after the loop, so they are added last. Both elements get the same
    // numbers, as there is a single suite.
    for (auto *node : {&suites, &suite}) {
        node->append_attribute("tests") = cases.size();
        node->append_attribute("failures") = failures;
        node->append_attribute("errors") = errors;
        node->append_attribute("skipped") = skipped;
        node->append_attribute("time") = seconds(total).c_str();
    }
    std::ostringstream xml;
    doc.save(xml, "  ", pugi::format_default, pugi::encoding_utf8);
    write_whole(path, xml.str());
}

} // namespace trix
