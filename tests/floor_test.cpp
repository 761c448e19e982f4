// The benchmark's floor (tri-floor) ends on every path it can take, the
// resize to the size the window already has included, which brings no
// ConfigureNotify: a floor that never returns measures nothing.
#include <gtest/gtest.h>

#include "trix/process.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace
{

using namespace std::chrono_literals;

struct FloorCase {
    const char *name;
    std::vector<std::string> args;
    double held_ms; // the hold of 50 ms, once per stage
};

void PrintTo(const FloorCase &c, std::ostream *os)
{
    *os << c.name;
}

class Floor : public ::testing::TestWithParam<FloorCase>
{
};

TEST_P(Floor, ReturnsWithItsTimings)
{
    std::vector<std::string> args{TRI_PARAM_PATH};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    trix::Process floor(TRI_FLOOR_PATH, args, {});
    // Its own run takes well under a second.
    auto exit = floor.wait(20s);
    ASSERT_TRUE(exit) << "tri-floor did not return within 20 s";
    ASSERT_TRUE(exit->is_status(0)) << exit->describe() << "\n" << floor.err();
    auto j = nlohmann::json::parse(floor.out());
    EXPECT_EQ(j["exit_status"], 1) << "Escape ends the program with 1";
    // It read the window: the lower triangle's colour, at least once.
    EXPECT_GT(j["lower_pixels"].get<long>(), 0);
    EXPECT_GE(j["hold_ms"].get<double>(), GetParam().held_ms);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, Floor,
    ::testing::Values(FloorCase{"OneStage", {"--hold", "50"}, 50},
                      FloorCase{"TheSizeItHas", {"250x250", "--hold", "50"}, 100},
                      FloorCase{"AnotherSize", {"300x200", "--hold", "50"}, 100}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
