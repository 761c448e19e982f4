// The picture report: one self-contained folder with index.html, a row per
// case with thumbnails of its capture, expected image and wrong pixels.
#pragma once

#include "trix/ci.hpp"
#include "trix/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace trix
{

// One named case of a matrix: what was asked, how its last attempt ran, and
// how it is reported once the lists apply. The table, results.json, the JUnit
// file and the picture report all read it.
struct CaseResult {
    std::string name;
    std::string renderer; // the driver asked for; empty for the display's own
    std::string size;     // "250x250"
    std::vector<std::string> args, env;
    Reported reported;
    std::vector<Status> attempts;
    double seconds = 0;
    RunResult run;   // the last attempt
    std::string how; // the program's environment and arguments in this case
};

// What the page says of the whole run: when, where, on what.
struct ReportFact {
    std::string label, value;
};

// The case's object in results.json, its run as to_json(RunResult) has it,
// and the case read back from one (a missing key reads as its default, an
// attempt not named as a status as an error). Throws nlohmann's exceptions
// for an object without a name or with keys of the wrong type.
nlohmann::ordered_json to_json(const CaseResult &c);
CaseResult case_from_json(const nlohmann::ordered_json &j);

// `text` as HTML text or attribute value: & < > " ' as references, the
// control characters other than tab and newlines as their visible symbols
// (U+2400...), and bytes that are not UTF-8 as U+FFFD, so that the page is
// valid UTF-8 whatever a program printed.
std::string html_escape(std::string_view text);

// A relative file path as a relative URL: each byte other than unreserved
// ones and '/' percent-encoded.
std::string url_path(std::string_view path);

// Writes `dir`/index.html (making `dir` if needed), a row per case in the
// order of trix::rank(): what fails the run first (an unexpected pass too,
// shown as failing), each by severity, in the given order within each. The
// runs' pictures are relative to `base` (default: `dir`) or absolute, and
// must lie inside `dir`. Throws std::invalid_argument for an image outside
// `dir`, OutputError (trix/output.hpp) if the page cannot be written whole.
void write_report(const std::string &dir, const std::vector<CaseResult> &cases,
                  const std::string &title = "tri-param report",
                  const std::vector<ReportFact> &facts = {}, const std::string &base = "");

} // namespace trix
