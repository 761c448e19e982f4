// Waiting for what the program under test draws, with deadlines.
#pragma once

#include "trix/judge.hpp"
#include "trix/process.hpp"
#include "trix/xwindow.hpp"

#include <optional>

namespace trix
{

// Polls until the process is idle in its event loop with nothing pending,
// seen twice across a round trip to the X server. Where idleness cannot be
// told, waits until two captures 300 ms apart agree. False on the deadline
// or if the process ended.
bool wait_idle(Process &proc, const XConnection &x, Window w, Clock::time_point deadline);

struct Frame {
    std::optional<Image> image; // the last capture, if any
    Verdict verdict;            // the verdict on it
    bool settled = false;       // the program had finished drawing it
    Clock::time_point when{};   // when it was captured
};

// Captures until a frame is right, or the program has finished drawing and
// the frame is still wrong (settled), or the deadline passes, or the program
// ends.
Frame wait_for_right_frame(Process &proc, const XConnection &x, Window w,
                           Clock::time_point deadline);

} // namespace trix
