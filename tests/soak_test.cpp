// Fifty consecutive cycles of start, right first frame and Escape on
// llvmpipe, each on the same X server, all of them right.
#include "support/harness.hpp"

#include <thread>

using namespace harness;

TEST(Soak, FiftyCyclesOnLlvmpipe)
{
    trix::Xvfb server;
    trix::XConnection x(server.display());
    for (int cycle = 1; cycle <= 50; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        trix::Process proc(kProgram, {},
                           {{"DISPLAY", server.display()}, {"GALLIUM_DRIVER", "llvmpipe"}});
        Window w =
            x.wait_for_window("First Tri", proc.pid(), deadline(), [&] { return proc.running(); });
        ASSERT_TRUE(w) << proc.err();
        ASSERT_TRUE(is_right(trix::wait_for_right_frame(proc, x, w, deadline())));
        x.key(w, XK_Escape);
        auto exit = proc.wait(kDeadline);
        ASSERT_TRUE(exit) << "still running after Escape";
        ASSERT_TRUE(exit->is_status(1)) << exit->describe() << "\n" << proc.err();
        ASSERT_EQ(lines(proc.out()).size(), 3u) << proc.out();
        // The window must be gone before the next cycle looks for its own.
        auto gone = trix::Clock::now() + kDeadline;
        while (x.find_window("First Tri") && trix::Clock::now() < gone) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2)); // poll interval
        }
        ASSERT_FALSE(x.find_window("First Tri")) << "the window outlived its program";
    }
}
