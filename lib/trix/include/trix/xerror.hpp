// What goes wrong on an X connection, without Xlib: callers that only catch
// these need none of its macros.
#pragma once

#include <stdexcept>

namespace trix
{

// An X error that nobody expected: a fault of the harness, or a server that
// refuses what it should not.
struct XError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The connection to the X server is gone.
struct XLost : std::runtime_error {
    using std::runtime_error::runtime_error;
};

} // namespace trix
