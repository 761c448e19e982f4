// The verdict vocabulary and the one policy over it: statuses, cause ids,
// the status a cause gives, and the order runs are listed in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Where Xlib came first by another way than trix/xwindow.hpp: its status
// type as a type, not the macro that would rename trix::Status.
#ifdef Status
#undef Status
typedef int Status;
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

// Cause ids: stable strings that scripts and expectation tooling key on.
namespace cause
{
// Found in the image by the judge (judge.hpp says what each means): fail.
inline constexpr const char *program_not_in_effect = "program-not-in-effect";
inline constexpr const char *nothing_drawn = "nothing-drawn";
inline constexpr const char *first_param_missed = "first-param-missed";
inline constexpr const char *param_change_missed = "param-change-missed";
inline constexpr const char *misplaced = "misplaced";
inline constexpr const char *crack_at_split = "crack-at-split";
inline constexpr const char *wrong_background = "wrong-background";
inline constexpr const char *stray_pixels = "stray-pixels";
inline constexpr const char *wrong_pixels = "wrong-pixels";
// The renderer or the program got it wrong: fail.
inline constexpr const char *load_failed = "load-failed";
inline constexpr const char *early_exit = "early-exit";
inline constexpr const char *unexpected_output = "unexpected-output";
inline constexpr const char *changed_after_complete = "changed-after-complete";
inline constexpr const char *nothing_presented = "nothing-presented";
inline constexpr const char *wrong_exit_status = "wrong-exit-status";
inline constexpr const char *wrong_window_size = "wrong-window-size";
// crash, timeout, skip.
inline constexpr const char *crashed = "crashed";
inline constexpr const char *hung = "hung";
inline constexpr const char *missing_extension = "missing-extension";
// The matrix: the driver asked for is not there, so there is nothing to judge.
inline constexpr const char *renderer_unavailable = "renderer-unavailable";
// The GALLIUM_DRIVER asked for is no driver's name (a typo): an error.
inline constexpr const char *unknown_renderer = "unknown-renderer";
// What the judge could not see or reach: error, never the renderer's fault.
inline constexpr const char *obscured = "obscured";
inline constexpr const char *not_shown = "not-shown";
inline constexpr const char *escape_not_taken = "escape-not-taken";
inline constexpr const char *exit_status_unseen = "exit-status-unseen";
inline constexpr const char *frame_unseen = "frame-unseen";
// The program's environment, not the program: the display refused it (no
// cookie), GLX gave it no context, its window went to another display, a
// resource limit stopped it, or a launcher started it a second time.
inline constexpr const char *display_refused = "display-refused";
inline constexpr const char *no_context = "no-context";
inline constexpr const char *window_elsewhere = "window-elsewhere";
inline constexpr const char *resource_limit = "resource-limit";
inline constexpr const char *program_restarted = "program-restarted";
// A library the environment named (LD_PRELOAD, LD_LIBRARY_PATH, a driver's
// folder) was refused: the program ran without it, on what it found instead.
inline constexpr const char *preload_failed = "preload-failed";
// A window manager's doing: it did not give the size asked for, or resized
// the window before the first frame so that the frame was drawn to another
// size (or went on resizing it).
inline constexpr const char *size_refused = "size-refused";
inline constexpr const char *wm_resized = "wm-resized";
// A stage an earlier one kept from running: skipped, it says nothing.
inline constexpr const char *not_run = "not-run";
inline constexpr const char *too_small = "too-small";
inline constexpr const char *x_server_lost = "x-server-lost";
inline constexpr const char *x_server_unresponsive = "x-server-unresponsive";
inline constexpr const char *window_unattributable = "window-unattributable";
inline constexpr const char *no_damage = "no-damage";
inline constexpr const char *no_glx = "no-glx";
inline constexpr const char *no_xres = "no-xres";
inline constexpr const char *no_composite = "no-composite";
inline constexpr const char *no_server = "no-server";
inline constexpr const char *no_program = "no-program";
inline constexpr const char *bad_arguments = "bad-arguments";
inline constexpr const char *check_failed = "check-failed";
inline constexpr const char *png_failed = "png-failed";
// Any other output asked for (JUnit, JSON, a report) could not be written.
inline constexpr const char *output_failed = "output-failed";
// The lists: a pass where a failure was listed (JUnit's type for it).
inline constexpr const char *unexpected_pass = "unexpected-pass";
} // namespace cause

// The status a run ends with when it stops on `cause_id`: crashed is a
// crash, hung a timeout, missing-extension and renderer-unavailable a skip,
// the judge's causes in the image and the run's own faults a fail, and
// anything else (what the judge could not see or reach, or a cause this
// list does not know) an error: never a fail the renderer did not earn.
Status status_for_cause(std::string_view cause_id);

// The OpenGL implementation could not load the renderer asked for: it said
// so on standard error (`err`) and the program ended before it had a window
// (`ended_early`), or it fell back to a renderer (`got`, GL_RENDERER) other
// than the GALLIUM_DRIVER asked for (`asked`). The cause's words, with the
// implementation's own message; nothing if the renderer was there.
std::optional<std::string> renderer_unavailable(std::string_view asked, std::string_view got,
                                                std::string_view err, bool ended_early);

// The program ended before its window because its display refused it for
// want of the server's cookie (Xlib's words on standard error, `err`), or
// because the X server refused it an OpenGL context (Xlib's report of a
// GLX request that makes one): the cause's words, with the program's own
// lines; nothing if it said no such thing. A context the implementation
// could not make for want of its driver, or that the client's driver
// failed to make, is not the latter.
std::optional<std::string> display_refused(std::string_view err);
std::optional<std::string> no_context(std::string_view err);
// The display GLUT failed to open, as its line on `err` names it ("" where
// DISPLAY was empty); nothing if it names none.
std::optional<std::string> display_not_opened(std::string_view err);

// The order outputs list runs in, lower first: what fails the run (an
// unexpected pass too) before what does not, each by severity.
int rank(Status status, bool fails);

} // namespace trix
