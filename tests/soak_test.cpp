// Fifty consecutive cycles of start, right first frame and Escape on
// llvmpipe, all on one X server (the suite's shared one where ctest lends
// it), all of them right.
#include "support/harness.hpp"

using namespace harness;

TEST(Soak, FiftyCyclesOnLlvmpipe)
{
    auto server = pool::user_display(harness::kWindow, kDeadline);
    for (int cycle = 1; cycle <= 50; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        Session run({}, {{"GALLIUM_DRIVER", "llvmpipe"}}, {}, server.get());
        ASSERT_TRUE(run.window()) << run.proc().err();
        ASSERT_TRUE(is_right(run.frame()));
        auto exit = run.escape();
        ASSERT_TRUE(exit) << "still running after Escape";
        ASSERT_TRUE(exit->is_status(1)) << exit->describe() << "\n" << run.proc().err();
        ASSERT_EQ(lines(run.proc().out()).size(), 3u) << run.proc().out();
    }
}
