/*
 * Waits until a program's window shows a frame judged right, or until the program has nothing more
 * to draw. wait_for_right_frame captures and judges in a loop, and asks wait_idle whether a wrong
 * frame is final. Idleness comes from glut_idle where it can tell, otherwise from a picture that
 * stays the same.
 */
#include "trix/frames.hpp"

#include "trix/glut_idle.hpp"

#include <thread>

namespace trix
{

namespace
{
constexpr auto kPoll = std::chrono::milliseconds(5);
constexpr auto kStable = std::chrono::milliseconds(300);
} // namespace

bool wait_idle(Process &proc, const XConnection &x, Window w, Clock::time_point deadline)
{
    std::optional<Image> last;
    auto last_change = Clock::now();
    while (Clock::now() < deadline && proc.running()) {
        x.sync();
        auto first = glut_idle(proc.pid(), proc.pidfd());
        if (first.has_value()) {
            if (*first) {
                x.sync(); // anything the server still held for the program is now in its socket
                // Asked again because events the sync pushed out would now be unread, with drawing
                // still to follow.
                if (glut_idle(proc.pid(), proc.pidfd()).value_or(false)) {
                    return true;
                }
            }
        } else {
            auto img = x.capture(w);
            if (img && last && *img == *last) {
                if (Clock::now() - last_change >= kStable) {
                    return true;
                }
            } else {
                // A failed capture lands here too and restarts the 300 ms of stillness.
                last = std::move(img);
                last_change = Clock::now();
            }
        }
        std::this_thread::sleep_for(kPoll); // poll interval
    }
    return false;
}

Frame wait_for_right_frame(Process &proc, const XConnection &x, Window w,
                           Clock::time_point deadline)
{
    Frame f;
    auto take = [&](std::optional<Image> img) {
        if (!img) {
            return false;
        }
        f.verdict = judge(*img);
        f.image = std::move(img);
        f.when = Clock::now();
        return true;
    };
    while (Clock::now() < deadline && proc.running()) {
        x.sync();
        if (take(x.capture(w)) && f.verdict.right) {
            return f;
        }
        // Wrong so far: final once the program has nothing left to draw.
        auto idle = glut_idle(proc.pid(), proc.pidfd());
        // Where glut_idle cannot tell, the wait is cut to 600 ms, room for one full 300 ms of
        // stillness, because no frame is judged while it runs.
        bool done = idle.has_value()
                        ? *idle && wait_idle(proc, x, w, deadline)
                        : wait_idle(proc, x, w, std::min(deadline, Clock::now() + 2 * kStable));
        if (done) {
            x.sync();
            // The wait may have let a newer frame in; if this capture fails, f keeps the earlier
            // one.
            take(x.capture(w));
            f.settled = true;
            return f;
        }
        std::this_thread::sleep_for(kPoll); // poll interval
    }
    return f;
}

} // namespace trix
