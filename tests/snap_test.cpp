// tri-param-snap, the headless run behind scripts/run: the lines, a PNG of a
// right first frame, and the program ended with Escape.
#include <gtest/gtest.h>

#include "trix/judge.hpp"
#include "trix/process.hpp"

#include <cstdio>

using namespace std::chrono_literals;

TEST(Snap, SavesTheFirstFrameAndEndsTheProgram)
{
    const std::string png = std::string(TRI_ARTIFACT_DIR) + "/snap.png";
    std::remove(png.c_str());
    trix::Process snap(TRI_SNAP_PATH, {"--png", png});
    auto exit = snap.wait(120s);
    ASSERT_TRUE(exit) << "tri-param-snap did not end";
    ASSERT_TRUE(exit->is_status(0)) << exit->describe() << "\n" << snap.out() << snap.err();
    const std::string want = "glGetError = 0x0\nglError(GL_PROGRAM_ERROR_STRING_ARB) = \n"
                             "saved the window (250x250) as " +
                             png + "\ntri-param ended: exit status 1\n";
    EXPECT_EQ(snap.out().rfind("GL_RENDERER = ", 0), 0u) << snap.out();
    EXPECT_NE(snap.out().find(want), std::string::npos) << snap.out();
    auto verdict = trix::judge(trix::read_png(png));
    EXPECT_TRUE(verdict.right) << trix::describe(verdict);
}
