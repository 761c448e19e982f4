// What writing a capture as PNG costs at a few zlib levels and row filters,
// and how large the file comes out: 1024x768, as the matrix writes one per
// case (the capture, what was expected, and the wrong pixels marked).
//   png-bench [Google Benchmark options]
#include <benchmark/benchmark.h>

#include "trix/judge.hpp"

#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace
{

constexpr int kWidth = 1024, kHeight = 768;

// A right frame: the scene's colours, band pixels as the nearer side's.
trix::Image right_frame()
{
    const trix::Judge judge(kWidth, kHeight);
    trix::Image img = trix::expected_image(kWidth, kHeight);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            if (img.at(x, y) == trix::kBandMark) {
                img.set(x, y, img.at(x > 0 ? x - 1 : x + 1, y));
            }
        }
    }
    return img;
}

// The costliest wrong frame: a gradient over both triangles, as a fragment
// program not in effect shows.
trix::Image gradient_frame()
{
    trix::Image img = right_frame();
    const trix::Judge judge(kWidth, kHeight);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            if (judge.allowed(x, y) != 1u << static_cast<int>(trix::Region::Background)) {
                img.set(x, y,
                        {static_cast<std::uint8_t>(x * 255 / kWidth),
                         static_cast<std::uint8_t>(y * 255 / kHeight), 128});
            }
        }
    }
    return img;
}

const trix::Image &image(const std::string &kind)
{
    static const trix::Image right = right_frame(), gradient = gradient_frame(),
                             wrong = trix::mark_wrong(gradient, trix::judge(gradient));
    return kind == "right" ? right : kind == "gradient" ? gradient : wrong;
}

void write_image(benchmark::State &state, std::string kind, trix::PngSettings settings)
{
    const auto &img = image(kind);
    const std::string path = "/tmp/png-bench-" + std::to_string(getpid()) + ".png";
    for (auto _ : state) {
        trix::write_png(img, path, settings);
    }
    struct stat st {
    };
    stat(path.c_str(), &st);
    state.counters["KiB"] = static_cast<double>(st.st_size) / 1024;
    std::remove(path.c_str());
}

} // namespace

int main(int argc, char **argv)
{
    const struct {
        const char *name;
        trix::PngSettings settings;
    } settings[] = {
        {"libpng-defaults", {6, PNG_ALL_FILTERS}}, {"level6-none", {6, PNG_FILTER_NONE}},
        {"level3-none", {3, PNG_FILTER_NONE}},     {"level1-all", {1, PNG_ALL_FILTERS}},
        {"level1-sub", {1, PNG_FILTER_SUB}},       {"level1-up", {1, PNG_FILTER_UP}},
        {"level1-none", {1, PNG_FILTER_NONE}},     {"level0-none", {0, PNG_FILTER_NONE}},
    };
    for (const char *kind : {"right", "wrong", "gradient"}) {
        for (const auto &s : settings) {
            benchmark::RegisterBenchmark((std::string(kind) + "/" + s.name).c_str(), write_image,
                                         kind, s.settings)
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
