// The picture report: one self-contained folder with index.html, a row per
// case with thumbnails of its capture, expected image and wrong pixels.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trix
{

struct ReportCase {
    std::string name, renderer, size;
    std::string status; // "fail", "crash", "timeout", "error", "flake", "skip", "pass"
    std::string cause_id, cause;
    // PNG files, relative to the report's folder (or absolute inside it);
    // empty when there is none.
    std::string capture_png, expected_png, wrong_png;
    std::optional<double> first_right_ms;
    long peak_rss_kib = 0; // 0: not known
    std::string out, err;  // the program's output
    std::string how;       // the program's environment and arguments in this case
};

// What the page says of the whole run: when, where, on what.
struct ReportFact {
    std::string label, value;
};

// `text` as HTML text or attribute value: & < > " ' as references, the
// control characters other than tab and newlines as their visible symbols
// (U+2400...), and bytes that are not UTF-8 as U+FFFD, so that the page is
// valid UTF-8 whatever a program printed.
std::string html_escape(std::string_view text);

// A relative file path as a relative URL: each byte other than unreserved
// ones and '/' percent-encoded.
std::string url_path(std::string_view path);

// Writes `dir`/index.html (making `dir` if needed), failures first: fail,
// crash, timeout, error, flake, skip, pass; in the given order within each.
// Throws std::invalid_argument for an image outside `dir`, std::runtime_error
// if the page cannot be written.
void write_report(const std::string &dir, const std::vector<ReportCase> &cases,
                  const std::string &title = "tri-param report",
                  const std::vector<ReportFact> &facts = {});

} // namespace trix
