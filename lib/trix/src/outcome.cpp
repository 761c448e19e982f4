/*
 * Turns what is known about a finished case into a Status and orders statuses for reporting. A
 * cause id maps to a status, a status maps to a name and a severity, and rank combines the
 * severity with whether the result counts as a failure. Separately, renderer_unavailable reads a
 * program's error output and renderer name to tell whether the requested renderer was missing. The
 * functions share no changing state.
 */
#include "trix/outcome.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace trix
{

namespace
{

// parse_status finds only what is listed here, so a new Status needs an entry here as well as a
// case in status_name and severity.
constexpr std::array<Status, 7> kAll{Status::Pass, Status::Fail,  Status::Crash, Status::Timeout,
                                     Status::Skip, Status::Error, Status::Flake};

bool iequal(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        // The casts matter: tolower is undefined for a negative char other than EOF.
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
    // Leaving the switch instead of adding a default gives the function a return on every path and
    // lets a compiler warn about an unhandled enumerator.
    case Status::Flake:
        break;
    }
    return "flake";
}

std::optional<Status> parse_status(std::string_view name)
{
    for (auto s : kAll) {
        if (iequal(name, status_name(s))) {
            return s;
        }
    }
    return std::nullopt;
}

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

// Ids are compared by content. One that matches none of the lists becomes Error, so a new cause
// must be added here to count as anything else.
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

int rank(Status s, bool fails)
{
    // Failing results land in -6 to 0 and the others in 94 to 100, so the two groups never mix. A
    // failing Crash gets 0 - 5 = -5 and sorts below a failing Fail at -3.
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
            // A last line without a newline is still read; at then passes the end and stops the
            // loop.
            end = err.size();
        }
        std::string_view line = err.substr(at, end - at);
        at = end + 1;
        if (line.find("libGL error:") != std::string_view::npos ||
            line.find("MESA-LOADER:") != std::string_view::npos) {
            said += (said.empty() ? "" : " / ") + std::string(line);
        }
    }
    return said;
}

} // namespace

std::optional<std::string> renderer_unavailable(std::string_view asked, std::string_view got,
                                                std::string_view err, bool ended_early)
{
    const std::string said = loader_lines(err);
    const std::string which =
        asked.empty() ? "the renderer" : "the renderer GALLIUM_DRIVER=" + std::string(asked);
    // The loader's message alone is not enough: a program that carried on may have found another
    // driver.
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
