// The verdict vocabulary and the result model: what a run of the judge
// produced, as every output format (report, JSON, piglit, JUnit) reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Xlib's `#define Status int` would make this trix::int: where Xlib came
// first, its macro goes (name Xlib's status type `int`); where Xlib comes
// later, it breaks every trix::Status after it, so include this header (or
// ci.hpp) after any X header, in an include block of its own.
#ifdef Status
#undef Status
#endif

namespace trix
{

// Error: the check itself could not run (no server, no GLX, bad arguments),
// which says nothing about the renderer. Flake: the outcome changed between
// attempts, or the name is a known flake that did not pass.
enum class Status { Pass, Fail, Crash, Timeout, Skip, Error, Flake };

const char *status_name(Status s); // "pass", "fail", ...
// Case-insensitive, so the baselines' "Fail", "Crash", "Skip" read too.
std::optional<Status> parse_status(std::string_view name);

// Higher is worse, for ranking repeated runs (not the exit-status number).
int severity(Status s);

// Run-level cause ids; the judge's own ("wrong-pixels", "nothing-drawn" ...)
// are in judge.hpp. Stable strings: scripts and expectation tooling key on them.
namespace cause
{
inline constexpr const char *load_failed = "load-failed";
inline constexpr const char *crashed = "crashed";
inline constexpr const char *hung = "hung";
inline constexpr const char *early_exit = "early-exit";
inline constexpr const char *unexpected_output = "unexpected-output";
inline constexpr const char *changed_after_complete = "changed-after-complete";
inline constexpr const char *nothing_presented = "nothing-presented";
inline constexpr const char *obscured = "obscured";
inline constexpr const char *not_shown = "not-shown";
inline constexpr const char *missing_extension = "missing-extension";
inline constexpr const char *renderer_unavailable = "renderer-unavailable";
inline constexpr const char *not_run = "not-run"; // a stage an earlier one kept from running
inline constexpr const char *wrong_exit_status = "wrong-exit-status";
inline constexpr const char *x_server_lost = "x-server-lost";
inline constexpr const char *no_glx = "no-glx";
inline constexpr const char *no_server = "no-server";
inline constexpr const char *bad_arguments = "bad-arguments";
inline constexpr const char *too_small = "too-small";
inline constexpr const char *wrong_pixels = "wrong-pixels";
} // namespace cause

// The status a run ends with when it stops on `cause_id`: crashed is a
// crash, hung a timeout, missing-extension a skip, what the judge could not
// see or reach an error, anything else (the judge's causes) a fail.
Status status_for_cause(std::string_view cause_id);

// The OpenGL implementation could not load the renderer asked for: it said
// so on standard error (`err`) and the program ended before it had a window
// (`ended_early`), or it fell back to a renderer (`got`, GL_RENDERER) other
// than the GALLIUM_DRIVER asked for (`asked`). The cause's words, with the
// implementation's own message; nothing if the renderer was there.
std::optional<std::string> renderer_unavailable(std::string_view asked, std::string_view got,
                                                std::string_view err, bool ended_early);

struct StageResult {
    std::string name; // "first frame", "resized to 400x200"
    Status status = Status::Pass;
    std::string cause_id, cause;
    int width = 0, height = 0;
    std::optional<double> right_ms;
};

struct RunResult {
    Status status = Status::Pass;
    std::string cause_id, cause;
    std::vector<StageResult> stages;
    std::string out, err; // already shortened text
    bool out_truncated = false, err_truncated = false;
    std::uint64_t out_bytes = 0, err_bytes = 0;
    std::string renderer;
    std::string png, wrong_png, expected_png;
    std::optional<double> first_right_ms;
    long peak_rss_kib = 0;
    double wall_ms = 0;
};

} // namespace trix
