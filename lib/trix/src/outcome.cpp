#include "trix/outcome.hpp"

#include <array>
#include <cctype>

namespace trix
{

namespace
{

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

Status status_for_cause(std::string_view id)
{
    if (id == cause::crashed) {
        return Status::Crash;
    }
    if (id == cause::hung) {
        return Status::Timeout;
    }
    if (id == cause::missing_extension) {
        return Status::Skip;
    }
    for (const char *e : {cause::obscured, cause::not_shown, cause::x_server_lost, cause::no_glx,
                          cause::no_server, cause::bad_arguments, cause::too_small}) {
        if (id == e) {
            return Status::Error;
        }
    }
    return Status::Fail;
}

} // namespace trix
