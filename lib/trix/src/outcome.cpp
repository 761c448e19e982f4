/*
 * Maps cause ids to statuses, orders the statuses, and explains from a program's error output why
 * it got no display, context or renderer. The explaining functions pick telling lines out of the
 * text with line_with and loader_lines, and return nullopt when the evidence is not there, so a
 * caller can try one after another. no_context stands back when a driver failed to load, leaving
 * that case to renderer_unavailable. Nothing is kept between calls.
 */
#include "trix/outcome.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>

namespace trix
{

namespace
{

// parse_status searches this list, so a status left out of it could be printed but not read back.
// The size is written out and has to grow with the enum.
constexpr std::array<Status, 7> kAll{Status::Pass, Status::Fail,  Status::Crash, Status::Timeout,
                                     Status::Skip, Status::Error, Status::Flake};

bool iequal(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

} // namespace

const char *status_name(Status s)
{
    // Without a default label, compilers that check switches over enums can point out a status
    // added later. The last case breaks to the final return so that every path returns a name.
    switch (s) {
    case Status::Pass:
        return "pass";
    case Status::Fail:
        return "fail";
    case Status::Crash:
        return "crash";
    case Status::Timeout:
        return "timeout";
    case Status::Skip:
        return "skip";
    case Status::Error:
        return "error";
    case Status::Flake:
        break;
    }
    return "flake";
}

// Compares against status_name, so the two stay in step; case is ignored, as in "PASS", but
// surrounding spaces are not.
std::optional<Status> parse_status(std::string_view name)
{
    for (auto s : kAll) {
        if (iequal(name, status_name(s))) {
            return s;
        }
    }
    return std::nullopt;
}

// Higher is worse, from 0 for a pass to 6 for an error. rank depends on the values staying well
// below 100.
int severity(Status s)
{
    switch (s) {
    case Status::Pass:
        return 0;
    case Status::Skip:
        return 1;
    case Status::Flake:
        return 2;
    case Status::Fail:
        return 3;
    case Status::Timeout:
        return 4;
    case Status::Crash:
        return 5;
    case Status::Error:
        break;
    }
    return 6;
}

Status status_for_cause(std::string_view id)
{
    if (id == cause::crashed) {
        return Status::Crash;
    }
    if (id == cause::hung) {
        return Status::Timeout;
    }
    if (id == cause::missing_extension || id == cause::renderer_unavailable ||
        id == cause::not_run) {
        return Status::Skip;
    }
    // These are the causes that count against the program's run itself. An id in none of the
    // lists, including a newly added one, ends up as Error.
    for (const char *f :
         {cause::program_not_in_effect, cause::nothing_drawn, cause::first_param_missed,
          cause::param_change_missed, cause::misplaced, cause::crack_at_split,
          cause::wrong_background, cause::stray_pixels, cause::wrong_pixels, cause::load_failed,
          cause::early_exit, cause::unexpected_output, cause::changed_after_complete,
          cause::nothing_presented, cause::wrong_exit_status, cause::wrong_window_size}) {
        if (id == f) {
            return Status::Fail;
        }
    }
    return Status::Error;
}

// Smaller ranks come first in an ascending sort: failures lie between -6 and 0, the rest between
// 94 and 100, so the groups cannot mix. A failing crash gets -5 and a failing timeout -4, while a
// flake that does not fail gets 98.
int rank(Status s, bool fails)
{
    return (fails ? 0 : 100) - severity(s);
}

namespace
{

std::string lower(std::string_view s)
{
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The implementation's own lines about loading a driver, joined as one.
std::string loader_lines(std::string_view err)
{
    std::string said;
    size_t at = 0;
    while (at < err.size()) {
        size_t end = err.find('\n', at);
        if (end == std::string_view::npos) {
            end = err.size();
        }
        std::string_view line = err.substr(at, end - at);
        // Steps over the newline; for a last line without one this lands past the end and stops
        // the loop.
        at = end + 1;
        if (line.find("libGL error:") != std::string_view::npos ||
            line.find("MESA-LOADER:") != std::string_view::npos) {
            said += (said.empty() ? "" : " / ") + std::string(line);
        }
    }
    return said;
}

// The first line of `err` that holds one of `words`, trimmed; empty if none.
std::string line_with(std::string_view err, std::initializer_list<std::string_view> words)
{
    size_t at = 0;
    while (at < err.size()) {
        size_t end = err.find('\n', at);
        if (end == std::string_view::npos) {
            end = err.size();
        }
        std::string_view line = err.substr(at, end - at);
        at = end + 1;
        for (auto w : words) {
            if (line.find(w) != std::string_view::npos) {
                while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
                    line.remove_suffix(1);
                }
                while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) {
                    line.remove_prefix(1);
                }
                return std::string(line);
            }
        }
    }
    return {};
}

} // namespace

std::optional<std::string> display_refused(std::string_view err)
{
    // The server's reason, as Xlib prints it, then GLUT's.
    const std::string refused =
        line_with(err, {"Authorization required", "Invalid MIT-MAGIC-COOKIE-1 key",
                        "No protocol specified", "not authorized to connect"});
    const std::string failed =
        line_with(err, {"failed to open display", "cannot open display", "Can't open display"});
    // Both are required: a refusal without a failed opening may not have stopped the program, and
    // a failed opening alone can have other reasons, such as no server running.
    if (refused.empty() || failed.empty()) {
        return std::nullopt;
    }
    return "the X server refused the program, which lacked its cookie: \"" + refused + "\" (\"" +
           failed +
           "\"): a launcher may have dropped XAUTHORITY (env -i, sudo, su), the variable that "
           "names the file with the server's cookie";
}

std::optional<std::string> no_context(std::string_view err)
{
    if (loader_lines(err).find("failed to load driver") != std::string::npos) {
        return std::nullopt; // the driver could not be loaded: renderer_unavailable()
    }
    // The X server's refusal of the request that makes a context, as Xlib
    // reports it: a context the client's driver failed to make is the
    // driver's failure, not this.
    const std::string request = line_with(
        err, {"(X_GLXCreateNewContext)", "(X_GLXCreateContext)", "(X_GLXCreateContextAttribsARB)"});
    if (request.empty()) {
        return std::nullopt;
    }
    std::string error = line_with(err, {"X Error of failed request:"});
    // Shortens "X Error of failed request:  BadValue" to "X Error:  BadValue" by keeping what
    // follows the colon; the loop below then reduces runs of spaces to one.
    error = error.empty() ? "X Error" : "X Error:" + error.substr(error.find(':') + 1);
    for (size_t at; (at = error.find("  ")) != std::string::npos;) {
        error.erase(at, 1);
    }
    const auto open = request.rfind('(');
    // Takes the request's name from the last parentheses, so "(X_GLXCreateContext)" gives
    // X_GLXCreateContext. The length leaves out the final character, which relies on the trimmed
    // line ending with the closing parenthesis.
    error += " on " + request.substr(open + 1, request.size() - open - 2);
    const std::string unable = line_with(err, {"Unable to create OpenGL"});
    return "GLX gave the program no OpenGL context: " +
           (unable.empty() ? error : "\"" + unable + "\" (" + error + ")") +
           ": the X server cannot make the context asked for (an indirect one, as "
           "LIBGL_ALWAYS_INDIRECT=1 asks, where the server allows none: Xvfb without +iglx); "
           "nothing was drawn, and nothing is said of the renderer";
}

// Returns the display name between the quotes. An empty name is still a result, distinct from
// nullopt, which means that the message was not found or its quote was not closed.
std::optional<std::string> display_not_opened(std::string_view err)
{
    const std::string failed = line_with(err, {"failed to open display '"});
    if (failed.empty()) {
        return std::nullopt;
    }
    // 24 is the length of the searched text including its opening quote, and has to change with
    // it.
    const auto from = failed.find("failed to open display '") + 24;
    const auto to = failed.rfind('\'');
    // When there is no closing quote, rfind lands on the opening one, just before `from`, and this
    // test catches it.
    if (to == std::string::npos || to < from) {
        return std::nullopt;
    }
    return failed.substr(from, to - from);
}

std::optional<std::string> renderer_unavailable(std::string_view asked, std::string_view got,
                                                std::string_view err, bool ended_early)
{
    const std::string said = loader_lines(err);
    const std::string which =
        asked.empty() ? "the renderer" : "the renderer GALLIUM_DRIVER=" + std::string(asked);
    // A driver that failed to load counts just when the program also ended early, since a run that
    // carried on may have got another renderer.
    if (ended_early && said.find("failed to load driver") != std::string::npos) {
        return "the OpenGL implementation could not load " + which + ": " + said;
    }
    // "swrast" asks for whichever software rasteriser is there.
    if (!asked.empty() && !got.empty() && asked != "swrast" &&
        lower(got).find(lower(asked)) == std::string::npos) {
        return which + " is not available here: the program got " + std::string(got) +
               (said.empty() ? "" : " (" + said + ")");
    }
    return std::nullopt;
}

} // namespace trix
