// Before and after a driver change: two result sets (a matrix's folder, or
// the judge's JSON) compared case by case, by name, regressions first, with
// what differs in how the two were made. The comparison is a function of the
// two sets as read; reading them and writing its outputs are beside it.
#pragma once

#include "trix/report.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace trix
{

// One side of a comparison, as read.
struct ResultSet {
    std::string source; // the folder or file it was read from, as given
    std::string kind;   // "matrix" or "judge"
    // In the order of the case list where the set records one. The runs'
    // pictures are paths to read them from (absolute, or from the working
    // directory), or empty.
    std::vector<CaseResult> cases;
    // What it says of how and when it was made: "when", "judge" (what the
    // judge said it is), "host". A fact it does not record is not there.
    std::vector<ReportFact> facts;

    std::string fact(const std::string &label) const; // "" where it has none
};

// A set that cannot be read: `what` names the file or folder and what is
// wrong with it.
struct UnreadableSet : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A matrix's --out folder (a shard's or a merge's) or its results.json, or
// the JSON of tri-param-check --json (one case, named by the judge's --name,
// "tri-param-check" where the JSON does not say). A set that holds no case,
// or a name twice, is unreadable: it gives nothing to compare. Throws
// UnreadableSet.
ResultSet read_result_set(const std::string &path);

// Regressions first: a case that passed (or was a flake) and now fails,
// crashes or times out, or whose failure became a worse one (fail to crash
// or timeout, as piglit's summary counts it). A fix fails before and passes
// now. Changed: any other change of status (pass and skip, a case that
// could not be judged on one side), a cause of the same status changed, or
// the first right frame's time or the peak memory changed by more than its
// factor. Then the cases only after, only before, and those alike.
enum class Change { Regression, Fix, Changed, New, Gone, Unchanged };
const char *change_name(Change c); // "regression", "fix", ...

struct CompareOptions {
    double time_factor = 2.0;   // of the first right frame
    double memory_factor = 2.0; // of the peak memory
};
// "a first right frame or peak memory counts as changed beyond 2 ×"
std::string factors_text(const CompareOptions &o);

// One case compared.
struct CaseChange {
    std::string name;
    Change change = Change::Unchanged;
    std::optional<CaseResult> before, after;
    // What changed: ids for scripts ("status", "cause", "first-right-frame",
    // "peak-memory"), and each in words, in that order.
    std::vector<std::string> ids, what;
};

// An aspect of how the sets were made ("judge", "host", "server",
// "GL_RENDERER", and where the judge named the files the program loaded,
// "OpenGL driver (loaded)" and "OpenGL libraries (loaded)") as each says it
// ("" where one does not).
struct MadeAspect {
    std::string what, before, after;
    bool same() const { return before == after; }
    // A difference in it is more than the driver: another judge, machine
    // or server. It differs so where both sides say it, and differently.
    bool beyond_driver() const;
    bool differs_beyond_driver() const;
};

struct Comparison {
    CompareOptions options;
    std::string before_source, after_source, before_kind, after_kind;
    std::size_t before_cases = 0, after_cases = 0;
    std::string before_when, after_when;
    // In order: regressions, fixes, changed, new, gone, unchanged; each in
    // the after set's order (the gone in the before set's).
    std::vector<CaseChange> cases;
    // Only the aspects either set records.
    std::vector<MadeAspect> made;

    std::size_t count(Change c) const;
    bool regressed() const { return count(Change::Regression) > 0; }
    // The aspects beyond the driver in which the sets differ, "host, judge".
    std::string made_differently() const;
    // "7 cases: 1 regression, 1 fix, 5 unchanged"
    std::string counted() const;
    // "main/report (a matrix, 7 cases, started ...)"
    std::string described(bool after) const;
};

Comparison compare(const ResultSet &before, const ResultSet &after,
                   const CompareOptions &options = {});

// ---- Its outputs.

// The summary for a person: the two sets, how each was made, a line per case
// that changed (regressions first) and the counts.
void write_comparison_text(std::ostream &out, const Comparison &c);

// compare.json's object.
nlohmann::ordered_json to_json(const Comparison &c);

// Writes `dir` (made if needed): compare.json, junit.xml with a test per
// regression, and index.html with both captures and both wrong-pixel maps
// of each case that changed, copied into cases/NAME/. Returns the comparison
// as written, its pictures' paths those in `dir` (a picture that could not be
// read is named in `missing`). Throws std::runtime_error.
Comparison write_comparison(const std::string &dir, const Comparison &c,
                            std::vector<std::string> *missing = nullptr);

// The picture report of a comparison written by write_comparison() (in
// report.cpp, beside the matrix's own): the pictures' paths must lie in `dir`.
void write_comparison_report(const std::string &dir, const Comparison &c);

} // namespace trix
