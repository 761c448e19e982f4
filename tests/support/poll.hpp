// Waiting for a condition that no event announces (a file written by a
// child, a pid gone): looked at again every few milliseconds, until a
// deadline that fails the caller.
#pragma once

#include <chrono>
#include <thread>

namespace harness
{

// True as soon as `done()` is; false if it is not by `limit`.
template <class F> bool poll_until(F done, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2)); // poll interval
    }
}

} // namespace harness
