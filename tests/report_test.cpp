// The picture report: its escaping, and the page as a real browser (headless
// Chromium) loads it: a row per case in the order that matters, every image
// loaded at its size, hostile strings shown as text, nothing fetched.
#include <gtest/gtest.h>

#include "trix/image.hpp"
#include "trix/process.hpp"
#include "trix/report.hpp"

#include "support/chromium.hpp"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using harness::Chromium;
using harness::file_url;
using namespace std::chrono_literals;
using nlohmann::json;

// One input and the exact bytes html_escape must give for it. Both are std::string rather than C
// strings, so a case can carry a NUL in its middle.
struct Escape {
    std::string in, out;
};

// The parameter is the whole case, so each Escape in the list below runs as a test of its own and
// reports its own failure.
class HtmlEscape : public ::testing::TestWithParam<Escape>
{
};

TEST_P(HtmlEscape, IsTextWhateverTheInput)
{
    // std::string compares by length and content, so an output cut short at an embedded NUL would
    // not pass.
    EXPECT_EQ(trix::html_escape(GetParam().in), GetParam().out);
}

// Built by count because a plain literal holding a NUL converts to an empty string: the conversion
// from a C string stops at the first NUL.
const std::string kNul(1, '\0');

// The expected bytes follow two rules. A control character becomes the sign at U+2400 plus its
// code, so ESC (0x1b) gives U+241B, written e2 90 9b; DEL has its own sign, U+2421. Tab, newline
// and carriage return are left alone. Each byte that is no part of valid UTF-8 becomes one U+FFFD
// (ef bf bd), so the three bytes of the surrogate give three of them, and the two left of the cut
// sequence give two.
INSTANTIATE_TEST_SUITE_P(
    Hostile, HtmlEscape,
    ::testing::Values(
        Escape{"<script>alert('x')</script>", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
        Escape{"\" onload=\"f()", "&quot; onload=&quot;f()"},
        Escape{"&amp; stays visible", "&amp;amp; stays visible"},
        Escape{"{{title}} {{{raw}}}", "{{title}} {{{raw}}}"},
        Escape{"tab\tnew\nline\r", "tab\tnew\nline\r"},
        // Control characters as their pictures: ESC, NUL, DEL.
        Escape{"\x1b[31mred" + kNul + "\x7f", "\xe2\x90\x9b[31mred\xe2\x90\x80\xe2\x90\xa1"},
        // Well-formed UTF-8 stays as it is.
        Escape{"gr\xc3\xbcn \xe2\x9c\x93 \xf0\x9f\x8e\x89",
               "gr\xc3\xbcn \xe2\x9c\x93 \xf0\x9f\x8e\x89"},
        // Not UTF-8: a stray byte, an overlong '/', a surrogate, a cut sequence.
        Escape{"\xff", "\xef\xbf\xbd"}, Escape{"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
        Escape{"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        Escape{"a\xe2\x9c", "a\xef\xbf\xbd\xef\xbf\xbd"}));

TEST(UrlPath, EncodesWhatAUrlCannotHold)
{
    // The slash stays, since it separates folders; the blank inside a folder's name does not.
    EXPECT_EQ(trix::url_path("case 1/capture.png"), "case%201/capture.png");
    // A raw # or ? would end the path and start a fragment or a query, and a raw % would be read
    // as the start of an escape, so the percent sign itself turns into %25.
    EXPECT_EQ(trix::url_path("a#b?c%d&e\"f<g.png"), "a%23b%3Fc%25d%26e%22f%3Cg.png");
    // Encoding goes byte by byte: the one letter is two bytes in UTF-8, c3 bc, and so gives two
    // escapes.
    EXPECT_EQ(trix::url_path("gr\xc3\xbcn.png"), "gr%C3%BCn.png");
}

// A case as the matrix gives it to the report.
trix::CaseResult report_case(const std::string &name, const std::string &renderer,
                             const std::string &size, trix::Status status, bool fails,
                             const std::string &cause_id, const std::string &cause,
                             const std::vector<std::string> &pngs, std::optional<double> right_ms,
                             long kib, const std::string &out, const std::string &err)
{
    trix::CaseResult c;
    c.name = name;
    c.size = size;
    // Whether the case fails the run is set apart from its status, since the two can differ: the
    // "improved" case below has status Pass and still fails.
    c.reported = {status, fails, ""};
    c.run.status = status;
    c.run.diag.renderer = renderer;
    c.run.cause_id = cause_id;
    c.run.cause = cause;
    // The names in pngs fill these by position: capture, expected, wrong. A shorter list leaves
    // the later ones empty, as a crash without pictures needs. The loop is bounded by pngs alone,
    // so a caller must pass at most three.
    std::string *png[] = {&c.run.png, &c.run.expected_png, &c.run.wrong_png};
    for (size_t i = 0; i < pngs.size(); ++i) {
        *png[i] = pngs[i];
    }
    // Without a time there is no stage at all, and the page shows a dash for the first right frame
    // instead of a number of milliseconds.
    if (right_ms) {
        c.run.stages.resize(1);
        c.run.stages[0].right_ms = right_ms;
    }
    c.run.peak_rss_kib = kib;
    c.run.out = out;
    c.run.err = err;
    return c;
}

// The checks are on paths alone: no picture is written here, and a path inside the folder is
// accepted though its file does not exist.
TEST(ReportPictures, MustBeInsideItsFolder)
{
    // The process id keeps test processes that run at the same time out of each other's folder.
    fs::path dir = fs::temp_directory_path() / ("trix-report-" + std::to_string(getpid()));
    auto c = report_case("pass", "", "", trix::Status::Pass, false, "", "", {}, {}, 0, "", "");
    // The last path starts inside and still leaves: a/.. is back at the start, and the second ..
    // goes one above it. Looking only at how a path begins would let it through.
    for (std::string outside : {"../x.png", "/etc/x.png", "a/../../x.png"}) {
        c.run.png = outside;
        EXPECT_THROW(trix::write_report(dir.string(), {c}), std::invalid_argument) << outside;
    }
    c.run.png = (dir / "inside.png").string(); // absolute, inside: fine
    EXPECT_NO_THROW(trix::write_report(dir.string(), {c}));
    // The test does not make the folder itself, so this also shows that write_report creates it.
    EXPECT_TRUE(fs::exists(dir / "index.html"));
    // Relative to another folder, as the matrix gives them: inside, fine.
    c.run.png = "inside.png";
    EXPECT_NO_THROW(trix::write_report(dir.string(), {c}, "t", {}, dir.string()));
    // The same relative name, now counted from the parent folder, lands beside the report's folder
    // and not in it, so it must be refused.
    EXPECT_THROW(trix::write_report(dir.string(), {c}, "t", {}, dir.parent_path().string()),
                 std::invalid_argument);
    fs::remove_all(dir);
}

// ---------------------------------------------------------------------------

void make_png(const fs::path &path, int w, int h, trix::Rgb8 colour)
{
    // Callers rely on this for more than the picture: the trace files are written by a plain
    // ofstream, which makes no folders, so a make_png into the same folder has to come first.
    fs::create_directories(path.parent_path());
    auto img = trix::Image::rgb8(w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // One white row at half the height, row 100 of a picture 200 high, crosses the plain
            // colour.
            img.set(x, y, y == h / 2 ? trix::Rgb8{255, 255, 255} : colour); // something to see
        }
    }
    trix::write_png(img, path.string());
}

// Writes pictures and six cases, has Chromium load the page, and checks the JSON that inspect
// returns about what the browser made of it. The cases are given in a different order from the
// table's: cases 0 to 5 appear as rows 5, 4, 3, 0, 1 and 2. Checks that pair a row with a case
// depend on that mapping.
TEST(ReportPage, InChromium)
{
    ASSERT_EQ(access("/usr/bin/chromium", X_OK), 0) << "no chromium (Debian: chromium)";
    const fs::path dir = fs::path(TRI_ARTIFACT_DIR) / "report";
    // Files left by an earlier run could stand in for ones this run failed to write. The folder
    // stays after the test.
    fs::remove_all(dir);

    // If this ran, the title would change, which the check on the title below would notice.
    const std::string script = "<script>document.title='pwned'</script>";
    // Names under .invalid are reserved and do not resolve, so a fetch would fail and set off the
    // onerror handler, changing the title.
    const std::string img = "<img src=\"http://trix-hostile.invalid/x.png\" "
                            "onerror=\"document.title='pwned'\">";
    // Closes the elements a cell's text may sit in; unescaped, it would end the table early and
    // the row count would no longer match.
    const std::string breakout = "</pre></details></td></tr></table><h1>broken</h1>";
    // Holds both kinds of quote, so it would break out of an attribute whichever kind encloses it.
    const std::string quote = "\"' onmouseover=\"alert(1)\" x='";
    // The bytes ff and fe occur nowhere in valid UTF-8; with ESC and NUL they cover both kinds of
    // replacement in one string.
    const std::string bad_bytes = "\x1b[31mred\x1b[0m \xff\xfe " + kNul + " end";

    // The blank in the folder's name makes the links need %20, which the trace link is checked
    // for.
    make_png(dir / "fail case/capture.png", 400, 200, {0, 0, 0});
    make_png(dir / "fail case/expected.png", 400, 200, {64, 255, 64});
    make_png(dir / "fail case/wrong.png", 400, 200, {255, 0, 255});
    make_png(dir / "fail case/replay.png", 400, 200, {64, 255, 64});
    std::ofstream(dir / "fail case/run.trace") << "a trace";
    make_png(dir / "pass/capture.png", 250, 250, {64, 255, 64});
    make_png(dir / "pass/expected.png", 250, 250, {64, 255, 64});
    make_png(dir / "pass/wrong.png", 250, 250, {0, 0, 0});
    make_png(dir / "wide/capture.png", 1000, 50, {77, 77, 77});
    make_png(dir / "wide/expected.png", 1000, 50, {77, 77, 77});

    using trix::Status;
    std::vector<trix::CaseResult> cases{
        report_case("pass", "llvmpipe", "250x250", Status::Pass, false, "", "",
                    {"pass/capture.png", "pass/expected.png", "pass/wrong.png"}, 41.6, 52224,
                    "\nGL_RENDERER = llvmpipe\n", ""),
        report_case("skip", "zink", "250x250", Status::Skip, false, "no-glx", "no GLX",
                    {"gone.png"}, std::nullopt, 0, "", ""),
        report_case("wide", "llvmpipe", "1000x50", Status::Flake, false, "", "passed on retry",
                    {"wide/capture.png", "wide/expected.png"}, 12.0, 1024, "", ""),
        report_case("crash", "softpipe", "250x250", Status::Crash, true, "crashed",
                    "killed by signal 11", {}, std::nullopt, 2048, "", "Segmentation fault\n"),
        report_case("fail <b>bold</b>", img, "400x200", Status::Fail, true, "stray-pixels",
                    breakout + quote,
                    {"fail case/capture.png", "fail case/expected.png",
                     (dir / "fail case/wrong.png").string()},
                    std::nullopt, 100, script + "\n" + quote, bad_bytes),
        // Listed as a failure, it passed: that fails the run.
        report_case("improved", "llvmpipe", "250x250", Status::Pass, true, "", "", {}, 40.0, 0, "",
                    "")};
    // The case has no cause of its own, so on the page the note stands alone in its brackets.
    cases.back().reported.note = "unexpected pass: listed as fail";
    cases[0].how = "GALLIUM_DRIVER=llvmpipe";
    cases[4].how = "TRI_NOTE=" + script + " -- -geometry 400x200";
    // A kept trace and its replay, beside the run's pictures.
    trix::TraceResult trace;
    // The trace is filled completely before it is assigned to the case. Its frame and verdict
    // start out empty, so each is given a value before its members are set.
    trace.file = "fail case/run.trace";
    trace.replay_png = "fail case/replay.png";
    trace.stage = "first frame";
    trace.frame = trix::FrameCalls{};
    trace.frame->summary = {"38 glProgramLocalParameter4fARB(index 32: 0.25, 1, 0.25, 1)",
                            "56 glFlush()"};
    trace.replay.ran = true;
    // The renderer's name becomes part of the sentence about the replay, so hostile text is tried
    // there too.
    trace.replay.renderer = script;
    trace.replay.verdict = trix::Verdict{};
    trace.replay.verdict->right = true;
    trace.conclusion = trix::Conclusion::FollowsDriver;
    cases[4].run.trace = trace;
    // The driver file the program loaded, beside its renderer.
    cases[4].run.loaded =
        trix::LoadedGl{{"/usr/lib/libGL.so.1"}, {"/opt/" + script + "/x_dri.so"}, "24.0.1"};
    trix::write_report(dir.string(), cases, "matrix " + script,
                       {{"when", "2024-01-02 03:04:05 +0000"}, {"where", script}});

    // With a picture of the page for a person to look at.
    const fs::path shot = fs::path(TRI_ARTIFACT_DIR) / "report-screenshot.png";
    // Without this, a picture from an earlier run could satisfy the size checks when none was
    // taken now.
    fs::remove(shot);
    Chromium chromium;
    json r = chromium.inspect(dir / "index.html", Chromium::Shot{shot, 1200, 900});
    // Stops here on an error, as the checks that follow would read fields the result may not have.
    ASSERT_FALSE(r.contains("error")) << r.dump(2);
    trix::Image picture = trix::read_png(shot.string());
    EXPECT_EQ(picture.width, 1200);
    EXPECT_EQ(picture.height, 900);

    // Equality proves two things: the title is shown as text, and no hostile string ran, since
    // each would have replaced it.
    EXPECT_EQ(r["title"], "matrix " + script);
    EXPECT_EQ(r["active"], 0) << "the page holds active elements";
    EXPECT_EQ(r["handlers"], json::array()) << r["handlers"].dump();
    for (const auto &url : r["resources"]) {
        // rfind with position 0 matches only at the start, so this asks whether the URL begins
        // with "file:".
        EXPECT_EQ(url.get<std::string>().rfind("file:", 0), 0u) << "fetched " << url;
    }
    ASSERT_EQ(r["rows"].size(), cases.size()) << r.dump(2);

    // What fails the run first, by severity (a pass that fails it too), then
    // the rest: the order of the matrix's table.
    const std::vector<std::string> order{"crash fails", "fail fails", "pass fails",
                                         "flake",       "skip",       "pass"};
    for (size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(r["rows"][i]["cls"], order[i]) << i;
    }
    // Failing in red, whatever its status; a plain pass in green.
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(r["rows"][i]["colour"], "rgb(187, 0, 0)") << i;
    }
    EXPECT_EQ(r["rows"][5]["colour"], "rgb(0, 119, 0)");
    EXPECT_EQ(r["rows"][2]["status"], "unexpected pass");
    EXPECT_EQ(r["rows"][2]["cause"], " [unexpected pass: listed as fail]");
    EXPECT_EQ(r["rows"][5]["status"], "pass");
    // Row 1 is cases[4], the case that carries the hostile strings, the trace and the loaded
    // driver.
    const json &fail = r["rows"][1];
    EXPECT_EQ(fail["name"], cases[4].name);
    EXPECT_EQ(fail["how"], cases[4].how);
    EXPECT_EQ(r["facts"], json::array({json::array({"when", "2024-01-02 03:04:05 +0000"}),
                                       json::array({"where", script})}))
        << r["facts"].dump();
    EXPECT_EQ(fail["renderer"], img);
    EXPECT_EQ(fail["driver"], "/opt/" + script + "/x_dri.so (version 24.0.1)");
    EXPECT_EQ(r["rows"][5]["driver"], nullptr) << "none read, none shown";
    // The cause's id follows the cause in brackets.
    EXPECT_EQ(fail["cause"], breakout + quote + " (stray-pixels)");
    EXPECT_EQ(fail["out"], script + "\n" + quote);
    // ESC and NUL show as their signs and the two bad bytes as one U+FFFD each; the rest of the
    // colour codes stays as plain text.
    EXPECT_EQ(fail["err"], "\xe2\x90\x9b[31mred\xe2\x90\x9b[0m \xef\xbf\xbd\xef\xbf\xbd "
                           "\xe2\x90\x80 end");
    EXPECT_EQ(fail["first"], "\xe2\x80\x94");
    // 100 KiB divided by 1024 is 0.098, shown with one decimal.
    EXPECT_EQ(fail["memory"], "0.1 MiB");
    // The replay comes second, straight after the capture, so the two can be compared side by
    // side.
    EXPECT_EQ(fail["captions"][1], "replay (400x200)");
    EXPECT_EQ(fail["trace"], file_url(dir) + "/fail%20case/run.trace");
    EXPECT_EQ(fail["replay"], "the fault follows the driver: the calls replayed on " + script +
                                  " draw a right frame, where the run on " + img +
                                  " drew a wrong one");
    EXPECT_EQ(fail["calls"], "38 glProgramLocalParameter4fARB(index 32: 0.25, 1, 0.25, 1)\n"
                             "56 glFlush()\n");
    // Rows without a trace show none of it.
    EXPECT_EQ(r["rows"][5]["trace"], nullptr);
    EXPECT_EQ(r["rows"][5]["replay"], nullptr);
    EXPECT_EQ(r["rows"][5]["captions"].size(), 3u);
    // An HTML parser drops a newline that directly follows an opening pre tag, so a leading
    // newline is easily lost.
    EXPECT_EQ(r["rows"][5]["out"], cases[0].run.out) << "a leading newline is kept";
    // 41.6 ms is rounded to the nearest whole number, not cut to 41.
    EXPECT_EQ(r["rows"][5]["first"], "42 ms");
    // 52224 KiB divided by 1024 is exactly 51.
    EXPECT_EQ(r["rows"][5]["memory"], "51.0 MiB");

    // The size of the picture's file, and the size at which the page lays it out, each as width
    // and height.
    struct Shown {
        int natural[2], shown[2];
    };
    // One list per row, in the table's order. The longer side is scaled to 160: 400x200 by 0.4
    // gives 160x80, and 1000x50 by 0.16 gives 160x8. The failure has four pictures because of its
    // replay; the skipped case has none because its file does not exist.
    const std::vector<std::vector<Shown>> images{
        {},
        {{{400, 200}, {160, 80}},
         {{400, 200}, {160, 80}},
         {{400, 200}, {160, 80}},
         {{400, 200}, {160, 80}}},
        {},
        {{{1000, 50}, {160, 8}}, {{1000, 50}, {160, 8}}},
        {},
        {{{250, 250}, {160, 160}}, {{250, 250}, {160, 160}}, {{250, 250}, {160, 160}}}};
    int count = 0;
    for (size_t i = 0; i < images.size(); ++i) {
        const json &row = r["rows"][i];
        // The sizes must agree before the loop indexes both lists by k.
        ASSERT_EQ(row["images"].size(), images[i].size()) << row.dump(2);
        for (size_t k = 0; k < images[i].size(); ++k, ++count) {
            const json &im = row["images"][k];
            SCOPED_TRACE(im.dump());
            EXPECT_TRUE(im["complete"].get<bool>());
            EXPECT_EQ(im["natural"][0], images[i][k].natural[0]);
            EXPECT_EQ(im["natural"][1], images[i][k].natural[1]);
            EXPECT_EQ(im["shown"][0], images[i][k].shown[0]);
            EXPECT_EQ(im["shown"][1], images[i][k].shown[1]);
            EXPECT_EQ(im["link"], im["src"]) << "the thumbnail links to its full size";
            // This holds for wrong.png too, which was given as an absolute path.
            EXPECT_EQ(im["src"].get<std::string>().rfind(file_url(dir) + "/", 0), 0u);
        }
    }
    // The rows add up to 4 + 2 + 3 = 9 images, so the page holds none outside them.
    EXPECT_EQ(r["images"], count);
    const json &crash = r["rows"][0], &skip = r["rows"][4];
    EXPECT_EQ(crash["captions"][0], "no capture");
    EXPECT_EQ(crash["captions"][2], "no wrong pixels");
    EXPECT_EQ(crash["err"], "Segmentation fault\n");
    EXPECT_EQ(crash["cause"], "killed by signal 11 (crashed)");
    // A picture that was named but is not there is told apart from one that was not named, as in
    // the crash row.
    EXPECT_EQ(skip["captions"][0], "capture missing: gone.png");
}

// A report of many cases, long environments, renderers and causes, traces
// and what their replays say fits a 1400-pixel window, its scroll bar shown:
// nothing past the right edge, with the program's output open too. The
// columns wrap, a row's pictures wrap onto more lines and scale down where
// one does not fit, at their own proportions.
TEST(ReportPage, FitsA1400PixelWindow)
{
    ASSERT_EQ(access("/usr/bin/chromium", X_OK), 0) << "no chromium (Debian: chromium)";
    // A folder of its own, so that this test and the one above do not delete each other's files
    // when run at once.
    const fs::path dir = fs::path(TRI_ARTIFACT_DIR) / "report-wide";
    fs::remove_all(dir);
    const std::string builds = "/home/user/My builds/mesa-main-2027-01-02-debug-with-asan-and-"
                               "every-driver/lib/x86_64-linux-gnu";
    const std::string gpu = "AMD Radeon RX 6600 XT (radeonsi, navi23, LLVM 15.0.6, DRM 3.49, "
                            "6.1.0-17-amd64)";
    // 180 letters with no place to break a line: a column that wraps only between words would be
    // pushed wide by it.
    const std::string unbroken(180, 'x');
    struct Made {
        std::string name, renderer;
        int w, h;
        trix::Status status;
        bool traced;
    };
    // The shapes are chosen to strain the layout: very wide, very tall, square and 2:1. Index 4 is
    // the entry with unbroken text, and the code below puts that text into its cause, settings and
    // replay as well.
    const std::vector<Made> made{
        {"missed-change-on-the-first-of-the-two-gpus", gpu, 250, 250, trix::Status::Fail, true},
        {"llvmpipe@1000x50", "llvmpipe (LLVM 15.0.6, 256 bits)", 1000, 50, trix::Status::Fail,
         true},
        {"softpipe@50x400", "softpipe", 50, 400, trix::Status::Fail, true},
        {"no-fragment-program", "llvmpipe (LLVM 15.0.6, 256 bits)", 400, 200, trix::Status::Fail,
         true},
        {unbroken, unbroken, 400, 200, trix::Status::Fail, true},
        {"crashed", "softpipe", 250, 250, trix::Status::Crash, false},
    };
    std::vector<trix::CaseResult> cases;
    for (size_t i = 0; i < 14; ++i) {
        // Cases 6 to 13 reuse the last entry's renderer and size, but get a name of their own and
        // status Pass.
        const Made &m = made[std::min(i, made.size() - 1)];
        const std::string name = i < made.size() ? m.name : "case-" + std::to_string(i);
        const trix::Status status = i < made.size() ? m.status : trix::Status::Pass;
        const std::string folder = "cases/" + std::to_string(i) + "/";
        std::vector<std::string> pngs;
        for (const char *p : {"capture.png", "expected.png", "wrong.png"}) {
            // The wrong-pixels picture is last in the list, so leaving the loop here gives a
            // passing case just its capture and expected picture.
            if (status == trix::Status::Pass && std::string(p) == "wrong.png") {
                break;
            }
            make_png(dir / (folder + p), m.w, m.h, {64, 255, 64});
            pngs.push_back(folder + p);
        }
        auto c =
            report_case(name, m.renderer, std::to_string(m.w) + "x" + std::to_string(m.h), status,
                        status != trix::Status::Pass, "stray-pixels",
                        status == trix::Status::Pass
                            ? ""
                            : "1 stray pixel: the first at (187, 162), expected (0.25, 1.00, "
                              "0.25), seen (1.00, 0.00, 0.00) #ff0000 in " +
                                  (i == 4 ? unbroken : builds),
                        pngs, 145.1, 81700, "GL_RENDERER = " + m.renderer + "\n" + unbroken, "");
        // The driver file loaded, from the build in a long folder.
        c.run.loaded = trix::LoadedGl{{}, {builds + "/dri/swrast_dri.so"}, "23.3.0-devel"};
        c.how = "GALLIUM_DRIVER=llvmpipe LD_LIBRARY_PATH='" + builds +
                "' LD_PRELOAD=libtri_fault.so TRI_FAULT=ignore-second-param" +
                (i == 4 ? " NOTE=" + unbroken : "") + " -- -geometry 400x200 -sync";
        if (i < made.size() && m.traced) {
            make_png(dir / (folder + "replay.png"), m.w, m.h, {64, 255, 64});
            std::ofstream(dir / (folder + "run.trace")) << "a trace";
            trix::TraceResult t;
            t.file = folder + "run.trace";
            t.replay_png = folder + "replay.png";
            t.frame = trix::FrameCalls{};
            t.frame->summary = {"38 glProgramLocalParameter4fARB(index 32: 0.25, 1, 0.25, 1)",
                                "56 glFlush() " + unbroken};
            t.replay.ran = true;
            t.replay.renderer = i == 4 ? unbroken : "softpipe";
            t.replay.verdict = trix::Verdict{};
            // The replay's verdict names the same cause as the run, which goes with the conclusion
            // that the fault is in the calls.
            t.replay.verdict->cause = c.run.cause;
            t.conclusion = trix::Conclusion::InCalls;
            c.run.trace = t;
        }
        cases.push_back(c);
    }
    trix::write_report(dir.string(), cases, "tri-param report",
                       {{"when", "2027-01-02 10:00:00 +0000"},
                        {"OpenGL implementation (GL_RENDERER)",
                         gpu + "; llvmpipe (LLVM 15.0.6, 256 bits); softpipe; " + unbroken},
                        {"judge", "tri-param-check 1.0 at " + builds + "/../bin/tri-param-check"}});

    Chromium chromium;
    // An empty path asks for no picture: this load is for measuring, with the scroll bar taking
    // its share of the width.
    json r = chromium.inspect(dir / "index.html", Chromium::Shot{{}, 1400, 900});
    ASSERT_FALSE(r.contains("error")) << r.dump(2);
    ASSERT_EQ(r["rows"].size(), cases.size());
    const json &fit = r["fit"];
    // The scroll bar is the window's: the page has less than 1400 pixels.
    EXPECT_GT(fit["client"].get<int>(), 1300) << fit.dump();
    EXPECT_LE(fit["client"].get<int>(), 1400) << fit.dump();
    EXPECT_LE(fit["scroll"], fit["client"]) << fit.dump();
    // The same limit again with the programs' output opened, where the unbroken line would
    // otherwise widen the page.
    EXPECT_LE(fit["scroll_open"], fit["client"]) << fit.dump();
    EXPECT_EQ(fit["outside"], json::array()) << fit.dump();
    for (const auto &row : r["rows"]) {
        SCOPED_TRACE(row["name"].get<std::string>());
        const json &images = row["images"];
        for (const auto &im : images) {
            SCOPED_TRACE(im.dump());
            EXPECT_TRUE(im["complete"].get<bool>());
            const double nw = im["natural"][0], nh = im["natural"][1];
            const double w = im["shown"][0], h = im["shown"][1];
            // At most the thumbnail's 160 pixels, at the picture's proportions.
            EXPECT_LE(std::max(w, h), 160);
            EXPECT_GE(w, 1);
            // The tolerance allows for sizes rounded to pixels, which matter more the shorter the
            // smaller side is. For 1000x50 shown at 160x8 the ratio is 20 and the tolerance 2 * 20
            // / 8 + 0.02 = 5.02; for a square at 160 it is 0.0325.
            EXPECT_NEAR(w / h, nw / nh, 2 * nw / nh / std::min(w, h) + 0.02);
            // A failure's three or four pictures (each row's of one size)
            // side by side, scaled alike, none below 110 pixels.
            if (images.size() >= 3) {
                // An equal top edge means the pictures share one line: one that had wrapped would
                // start lower.
                EXPECT_EQ(im["top"], images[0]["top"]);
                EXPECT_EQ(im["shown"], images[0]["shown"]);
                EXPECT_GE(std::max(w, h), 110);
            }
        }
    }

    // The picture for a person, its scroll bars hidden: at most as wide.
    const fs::path shot = fs::path(TRI_ARTIFACT_DIR) / "report-wide-screenshot.png";
    fs::remove(shot);
    // Loaded a second time, because taking the picture hides the scroll bars and so changes the
    // width the page has.
    json pictured = chromium.inspect(dir / "index.html", Chromium::Shot{shot, 1400, 900});
    EXPECT_LE(pictured["fit"]["scroll"], pictured["fit"]["client"]) << pictured["fit"].dump();
    EXPECT_EQ(trix::read_png(shot.string()).width, 1400);
}

} // namespace
