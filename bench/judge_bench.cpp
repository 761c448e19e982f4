// The judgement's own cost per pixel, side by side with its floor: a plain
// scan of the same pixels, and reading the window as the judge does (from a
// real Xvfb, into a native Image), itself beside its own floor, one
// XShmGetImage of the whole window into a segment attached beforehand. At the
// end, a table of nanoseconds per pixel and the ratios.
//   judge-bench [Google Benchmark options]
#include <benchmark/benchmark.h>

#include "trix/judge.hpp"
#include "trix/xserver.hpp"
#include "trix/xwindow.hpp"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

const trix::Size kSizes[] = {{250, 250}, {2000, 2000}, {4000, 4000}};

// A right image: the expected one with each band pixel given a colour it
// may have.
trix::Image right_image(int w, int h)
{
    const trix::Judge judge(w, h);
    trix::Image img = trix::expected_image(w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            if (img.at(x, y) == trix::kBandMark) {
                auto c = trix::expected_colour(
                    static_cast<trix::Region>(__builtin_ctz(judge.allowed(x, y))));
                auto q = [](double v) { return static_cast<std::uint8_t>(std::lround(v * 255)); };
                img.set(x, y, {q(c.r), q(c.g), q(c.b)});
            }
        }
    }
    return img;
}

// One private Xvfb for the whole run, with a window per size showing the
// right image, put there with XPutImage, redirected as the judge redirects
// the program's window.
class Screen
{
  public:
    Screen() : server_(trix::Size{4000, 4000}), x_(server_.display(), server_.xauthority()) {}

    const trix::XConnection &x() const { return x_; }

    // The window of that size, on top and showing the right image.
    Window show(int w, int h)
    {
        Display *dpy = x_.get();
        Window &win = windows_[{w, h}];
        if (!win) {
            win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, static_cast<unsigned>(w),
                                      static_cast<unsigned>(h), 0, 0, 0);
            XSelectInput(dpy, win, StructureNotifyMask);
            XMapWindow(dpy, win);
            XEvent ev;
            XWindowEvent(dpy, win, StructureNotifyMask, &ev);
            while (ev.type != MapNotify) {
                XWindowEvent(dpy, win, StructureNotifyMask, &ev);
            }
            x_.redirect(win);
        }
        XRaiseWindow(dpy, win);
        trix::Image img = right_image(w, h);
        XImage *xi = XCreateImage(dpy, DefaultVisual(dpy, DefaultScreen(dpy)), 24, ZPixmap, 0,
                                  reinterpret_cast<char *>(img.pixels.data()),
                                  static_cast<unsigned>(w), static_cast<unsigned>(h), 32, 0);
        GC gc = XCreateGC(dpy, win, 0, nullptr);
        XPutImage(dpy, win, gc, xi, 0, 0, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
        XFreeGC(dpy, gc);
        xi->data = nullptr; // the Image keeps its pixels
        XDestroyImage(xi);
        XSync(dpy, False);
        return win;
    }

  private:
    trix::Xvfb server_;
    trix::XConnection x_;
    std::map<std::pair<int, int>, Window> windows_;
};

Screen &screen()
{
    static Screen s;
    return s;
}

// What the window of that size holds, read once.
const trix::Image &captured(int w, int h)
{
    static std::map<std::pair<int, int>, trix::Image> images;
    auto it = images.find({w, h});
    if (it == images.end()) {
        auto &s = screen();
        it = images.emplace(std::pair{w, h}, *s.x().capture(s.show(w, h))).first;
    }
    return it->second;
}

void scan(benchmark::State &state, int w, int h)
{
    const auto &img = captured(w, h);
    const std::uint32_t *p = img.pixels.data();
    const size_t n = img.pixels.size();
    for (auto _ : state) {
        // Sixteen at a time, so the compiler vectorises it as it does the judge.
        std::uint32_t acc = 0;
        size_t i = 0;
        for (; i + 16 <= n; i += 16) {
            for (size_t k = 0; k < 16; ++k) {
                acc |= p[i + k];
            }
        }
        for (; i < n; ++i) {
            acc |= p[i];
        }
        benchmark::DoNotOptimize(acc);
    }
}

void read_window(benchmark::State &state, int w, int h)
{
    auto &s = screen();
    Window win = s.show(w, h);
    for (auto _ : state) {
        auto img = s.x().capture(win);
        if (!img || img->width != w) {
            state.SkipWithError("the window could not be read");
            break;
        }
        benchmark::DoNotOptimize(img->pixels.data());
    }
}

// The floor of reading: the server copies the window's pixmap into memory
// this process shares, and nothing more.
void shm(benchmark::State &state, int w, int h)
{
    auto &s = screen();
    Window win = s.show(w, h);
    Display *dpy = s.x().get();
    if (!XShmQueryExtension(dpy)) {
        state.SkipWithError("the server has no MIT-SHM");
        return;
    }
    XShmSegmentInfo info{};
    XImage *xi = XShmCreateImage(dpy, DefaultVisual(dpy, DefaultScreen(dpy)), 24, ZPixmap, nullptr,
                                 &info, static_cast<unsigned>(w), static_cast<unsigned>(h));
    info.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(xi->bytes_per_line) * h, IPC_CREAT | 0600);
    info.shmaddr = xi->data = static_cast<char *>(shmat(info.shmid, nullptr, 0));
    XShmAttach(dpy, &info);
    XSync(dpy, False);
    shmctl(info.shmid, IPC_RMID, nullptr);
    Pixmap pixmap = XCompositeNameWindowPixmap(dpy, win);
    for (auto _ : state) {
        if (!XShmGetImage(dpy, pixmap, xi, 0, 0, AllPlanes)) {
            state.SkipWithError("XShmGetImage failed");
            break;
        }
        benchmark::DoNotOptimize(xi->data);
    }
    XFreePixmap(dpy, pixmap);
    XShmDetach(dpy, &info);
    XSync(dpy, False);
    XDestroyImage(xi);
    shmdt(info.shmaddr);
}

void judge(benchmark::State &state, int w, int h)
{
    const auto &img = captured(w, h);
    const trix::Judge judge(w, h);
    for (auto _ : state) {
        auto v = judge(img);
        if (!v.right) {
            state.SkipWithError(v.cause.c_str());
            break;
        }
        benchmark::DoNotOptimize(v.wrong);
    }
}

// Worked out once per window size; here for the record.
void regions(benchmark::State &state, int w, int h)
{
    for (auto _ : state) {
        trix::Judge judge(w, h);
        benchmark::DoNotOptimize(judge.too_small());
    }
}

// A wrong frame costs more (its colours are counted); the worst is a
// gradient over both triangles, as a fragment program not in effect shows.
void judge_gradient(benchmark::State &state, int w, int h)
{
    trix::Image img = captured(w, h);
    const trix::Judge judge(w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            if (judge.allowed(x, y) != 1u << static_cast<int>(trix::Region::Background)) {
                img.set(x, y, {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 128});
            }
        }
    }
    for (auto _ : state) {
        auto v = judge(img);
        benchmark::DoNotOptimize(v.wrong);
    }
}

// The console report, then nanoseconds per pixel per size (the median where
// there are repetitions) and the ratio that matters.
class Table : public benchmark::ConsoleReporter
{
  public:
    Table() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto &r : runs) {
            if (r.error_occurred || r.iterations == 0 ||
                (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median")) {
                continue;
            }
            const std::string name = r.run_name.function_name; // "judge/2000x2000"
            auto slash = name.find('/');
            auto size = name.substr(slash + 1);
            int w = std::stoi(size), h = std::stoi(size.substr(size.find('x') + 1));
            double ns = r.real_accumulated_time / static_cast<double>(r.iterations) * 1e9;
            auto &slot = ns_[size][name.substr(0, slash)];
            if (r.run_type == Run::RT_Aggregate || !slot.median) {
                slot.value = ns / (static_cast<double>(w) * h);
                slot.median = r.run_type == Run::RT_Aggregate;
            }
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        auto &o = GetOutputStream();
        char buf[256];
        snprintf(buf, sizeof buf, "\n%-10s %10s %10s %10s %10s %10s %12s %14s %10s\n", "ns/pixel",
                 "scan", "shm", "read", "read/shm", "judge", "judge/read", "judge wrong",
                 "regions");
        o << buf;
        for (const auto &size : kSizes) {
            auto key = std::to_string(size.width) + "x" + std::to_string(size.height);
            auto &m = ns_[key];
            auto get = [&](const char *k) { return m.count(k) ? m[k].value : 0.0; };
            auto ratio = [&](const char *a, const char *b) {
                return get(b) > 0 ? get(a) / get(b) : 0.0;
            };
            snprintf(buf, sizeof buf,
                     "%-10s %10.3f %10.3f %10.3f %9.2fx %10.3f %11.2fx %14.3f %10.3f\n",
                     key.c_str(), get("scan"), get("shm"), get("read"), ratio("read", "shm"),
                     get("judge"), ratio("judge", "read"), get("gradient"), get("regions"));
            o << buf;
        }
    }

  private:
    struct Figure {
        double value = 0;
        bool median = false;
    };
    std::map<std::string, std::map<std::string, Figure>> ns_;
};

} // namespace

int main(int argc, char **argv)
{
    for (const auto &s : kSizes) {
        const std::string size = std::to_string(s.width) + "x" + std::to_string(s.height);
        const int w = s.width, h = s.height;
        auto add = [&](const char *what, void (*fn)(benchmark::State &, int, int)) {
            benchmark::RegisterBenchmark((std::string(what) + "/" + size).c_str(), fn, w, h)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime(); // reading is work done by the server, in another process
        };
        add("scan", scan);
        add("shm", shm);
        add("read", read_window);
        add("judge", judge);
        add("gradient", judge_gradient);
        add("regions", regions);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 2;
    }
    try {
        Table table;
        benchmark::RunSpecifiedBenchmarks(&table);
    } catch (const std::exception &e) {
        fprintf(stderr, "judge-bench: %s\n", e.what());
        return 2;
    }
    benchmark::Shutdown();
    return 0;
}
