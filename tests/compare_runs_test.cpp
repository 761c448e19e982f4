// Before and after a driver change, for real: pairs of matrix runs (and of
// the judge's JSON) on a right renderer and on the suite's faults, compared
// by tri-param-matrix compare, its exit status, summary, compare.json, JUnit
// (read by junitparser) and picture report (read by Chromium in a 1400-px
// window) checked against what changed.
#include <nlohmann/json.hpp>

#include "support/chromium.hpp"
#include "support/harness.hpp"
#include "support/matrix.hpp"

#include <filesystem>
#include <fstream>
#include <map>

using namespace harness;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace
{

// The build supplies this path as a macro. The same program makes the matrix runs and, given
// "compare" as its first argument, compares them.
const std::string kMatrix = TRI_MATRIX_PATH;

// A side of a pair: a matrix's cases file, the judge's JSON of a run with a
// fault (none: ""), or a folder that is no matrix's.
struct Side {
    // make() branches on this. It also decides what path comes back: a folder for Matrix and
    // Empty, the JSON file itself for Judge.
    enum Kind { Matrix, Judge, Empty } kind;
    std::string cases; // Matrix: the lines, each fault written as {FAULT} (below); Judge: the fault
};

// The fault markers stay in the text until make() writes the cases file, so the table reads as
// plain cases lines.
Side matrix(std::string cases)
{
    return {Side::Matrix, std::move(cases)};
}

// An empty fault stands for a run on the right renderer; the string goes to with_fault() as it is.
Side judge(std::string fault)
{
    return {Side::Judge, std::move(fault)};
}

// One row of the table. The exit status decides which fields count: with 0 or 1 the changes, the
// order and the tail are checked, with 2 the tail alone, and nothing may have been written.
struct Pair {
    const char *what;
    Side before, after;
    int exit;
    // Unchanged cases must be left out: the test gathers the others from compare.json and wants
    // the two maps equal.
    std::map<std::string, std::string> changes; // the cases shown, by name: their change
    // Kept apart from the map, which sorts by name and so cannot say in which order the page lists
    // its rows.
    std::vector<std::string> order;             // of the rows
    // For exit 0 or 1 this must be the whole line, since it is looked for between a line break and
    // the "report: " line. For exit 2 a part of the error is enough.
    std::string tail;                           // the summary's last line, or a part of the error
    // Makes googletest print the row's name where it would otherwise dump the struct's bytes.
    friend void PrintTo(const Pair &p, std::ostream *os) { *os << p.what; }
};

// "{missed}" and "{no-enable}" in a cases line: the fault library with
// that fault, as a cases file holds it.
std::string with_faults(std::string lines)
{
    // Both markers are replaced wherever they stand. In "c: llvmpipe 250x250{no-enable}" the 11
    // characters of the marker give way to case_env()'s text directly after "250x250", so a
    // separator, where one is needed, has to come from case_env().
    for (const char *mode : {"ignore-second-param", "no-enable"}) {
        const std::string key = std::string("{") + mode + "}";
        // The search starts again from the beginning after each replacement, so it ends on the
        // condition that the text put in does not hold the marker itself.
        for (size_t at; (at = lines.find(key)) != std::string::npos;) {
            lines.replace(at, key.size(), case_env(fault(mode)));
        }
    }
    return lines;
}

// Each pair works in a folder of its own. The test body calls make() once per side and then runs
// the comparison into a third folder beside the two.
class Compared : public ::testing::TestWithParam<Pair>
{
  protected:
    fs::path dir;

    void SetUp() override
    {
        // The pair's name is both a folder and the end of the googletest name, so it must be
        // unique and made of letters, digits and underscores.
        dir = fs::path(kArtifacts) / "compare" / GetParam().what;
        // Files of an earlier run must go first: an old "compare" folder would fail the check that
        // a refused comparison writes nothing, and old pictures could pass for new ones.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }

    // The side's result set, made for real; its path.
    std::string make(const Side &side, const std::string &name)
    {
        // The name is "before" or "after". The path returned is handed to compare unchanged and is
        // expected again, letter for letter, as the source in its output.
        const fs::path at = dir / name;
        // The folder exists but has no results.json, so compare gets as far as opening that file
        // and has to name it in its error.
        if (side.kind == Side::Empty) {
            fs::create_directories(at);
            return at.string();
        }
        if (side.kind == Side::Judge) {
            fs::create_directories(at);
            // The picture goes beside the JSON, so the side is one folder holding both.
            auto args = with_fault(side.cases, {"--json", "--png", (at / "run.png").string()});
            auto r = run(TRI_CHECK_PATH, args);
            // Status 1 is as good as 0 here: a side with a fault is meant to fail. EXPECT is used
            // since googletest's ASSERT macros need a function returning void; the test body looks
            // at HasFailure() afterwards.
            EXPECT_TRUE(r.exit && (r.exit->is_status(0) || r.exit->is_status(1))) << r.err;
            // The stream is a temporary, closed at the end of this statement, so the file is
            // complete before compare opens it.
            std::ofstream(at / "run.json") << r.out;
            return (at / "run.json").string();
        }
        // The cases file lies beside the --out folder, not in it, so that folder holds what the
        // matrix wrote and nothing else.
        std::ofstream(dir / (name + ".txt")) << with_faults(side.cases);
        auto r = run(kMatrix, {"--cases", (dir / (name + ".txt")).string(), "-j", "2", "--out",
                               at.string()});
        // As for the judge, a run that found failures (1) is a finished run; another status means
        // there is no result set to compare.
        EXPECT_TRUE(r.exit && (r.exit->is_status(0) || r.exit->is_status(1))) << r.out << r.err;
        return at.string();
    }
};

// What the report shows, as the browser loaded it in a window 1400 pixels
// wide: its rows, each picture, the cases alike, and how wide it is.
const char *const kWrapper = R"(<!DOCTYPE html>
<html><head><style>html, body { margin: 0 } iframe { display: block; border: 0 }</style></head>
<body><pre id="trix-result" hidden>pending</pre>
<iframe src="REPORT" width="1400" height="900"></iframe>
<script>
window.addEventListener('load', () => {
  let r;
  try {
    const f = document.querySelector('iframe'), d = f.contentDocument;
    const text = (e, sel) => (e.querySelector(sel) || {}).textContent || null;
    const attrs = [];
    for (const e of d.querySelectorAll('*'))
      for (const a of e.attributes) if (a.name.startsWith('on')) attrs.push(e.tagName + ' ' + a.name);
    r = {
      summary: text(d, 'p.summary'), note: text(d, 'p.note'),
      facts: [...d.querySelectorAll('dl.about dt')].map(dt => [dt.textContent, dt.nextElementSibling.textContent, dt.nextElementSibling.className]),
      rows: [...d.querySelectorAll('tbody tr')].map(tr => ({
        cls: tr.className, name: text(tr, '.name'), change: tr.querySelector('td.change').firstChild.textContent,
        before: text(tr, 'td.before .status'), after: text(tr, 'td.after .status'),
        absent: [...tr.querySelectorAll('.absent')].map(a => a.textContent),
        captions: [...tr.querySelectorAll('figcaption')].map(c => c.textContent),
        images: [...tr.querySelectorAll('img')].map(i => ({
          alt: i.alt, link: i.parentElement.href, complete: i.complete,
          natural: [i.naturalWidth, i.naturalHeight], right: i.getBoundingClientRect().right}))})),
      unchanged: [...d.querySelectorAll('details.unchanged li')].map(li => li.textContent),
      width: d.documentElement.scrollWidth,
      active: d.querySelectorAll('script, link, iframe, object, embed, base, form').length,
      handlers: attrs,
      resources: f.contentWindow.performance.getEntriesByType('resource').map(e => e.name)
    };
  } catch (e) { r = {error: String(e)}; }
  document.getElementById('trix-result').textContent = encodeURIComponent(JSON.stringify(r));
});
</script></body></html>
)";

// Loads the report in a frame of a wrapper page and returns what the wrapper's script measured.
// The script leaves its result as percent-encoded JSON in the hidden pre element; this takes it
// out of the dumped DOM, decodes and parses it.
json page(Chromium &chromium, const fs::path &index)
{
    std::string wrapper = kWrapper;
    // The 6 characters of the placeholder are replaced at their first occurrence, so the word must
    // not come earlier in the wrapper.
    wrapper.replace(wrapper.find("REPORT"), 6, file_url(index));
    const fs::path file = chromium.home / "compare.html";
    std::ofstream(file) << wrapper;
    // Chromium treats file pages as strangers to one another. Without the flag the wrapper could
    // not read the frame's document, and its script would report an error in place of the
    // measurements.
    const std::string dom =
        chromium.run({"--allow-file-access-from-files", "--dump-dom"}, file_url(file));
    // The tag is searched for without its end, as the hidden attribute follows the id; the next
    // '>' then closes it.
    auto from = dom.find("<pre id=\"trix-result\"");
    // A failed first search is passed on as it is, so a '>' elsewhere in the page is not taken for
    // the tag's.
    from = from == std::string::npos ? from : dom.find('>', from);
    if (from == std::string::npos) {
        ADD_FAILURE() << "no result in the page:\n" << dom;
        return json::object();
    }
    ++from;
    // Percent-encoding leaves no '<' in the result, so the next "</pre>" is its end. If the script
    // did not run, the text is still "pending", which is no JSON, and the parse throws.
    return json::parse(
        chromium_detail::percent_decode(dom.substr(from, dom.find("</pre>", from) - from)));
}

// Makes both sides, compares them and checks the exit status first. The summary, compare.json,
// JUnit and the page are then held against the same row, so the formats cannot disagree unseen.
TEST_P(Compared, SaysWhatChangedInEveryFormat)
{
    const auto &p = GetParam();
    const std::string before = make(p.before, "before"), after = make(p.after, "after");
    // make() records its failures without stopping, so this is where a side that could not be made
    // ends the test.
    ASSERT_FALSE(HasFailure());
    const fs::path out = dir / "compare";
    // Times and memory as they come on a busy machine are not what this is about.
    const auto r = run(kMatrix, {"compare", before, after, "--out", out.string(), "--time-factor",
                                 "1000", "--memory-factor", "1000"});
    // The status is read through r.exit from here on, so its absence must end the test.
    ASSERT_TRUE(r.exit);
    EXPECT_TRUE(r.exit->is_status(p.exit)) << r.exit->describe() << "\n" << r.out << r.err;
    // Status 2 means the sets could not be compared, so there are no files to look at and the test
    // ends in this branch.
    if (p.exit == 2) {
        // Named, and nothing written.
        EXPECT_NE(r.err.find(p.tail), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(out));
        return;
    }
    EXPECT_EQ(r.err, "");
    // The line breaks on both sides make the tail match as a whole line, followed directly by the
    // line naming the report.
    EXPECT_NE(r.out.find("\n" + p.tail + "\nreport: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("before: " + before + " ("), std::string::npos) << r.out;

    // compare.json, by a JSON parser.
    const auto j = read_json(out / "compare.json");
    // The file and the exit status must tell the same story: regressed is true exactly when the
    // status is 1.
    EXPECT_EQ(j["regressed"], p.exit == 1);
    EXPECT_EQ(j["before"]["source"], before);
    std::map<std::string, std::string> shown;
    size_t regressions = 0;
    for (const auto &c : j["cases"]) {
        const std::string change = c["change"];
        // The comparison adds 1 when true; the sum is later held against compare.json's own count
        // and JUnit's.
        regressions += change == "regression";
        if (change != "unchanged") {
            shown[c["name"]] = change;
        }
        for (const char *side : {"before", "after"}) {
            for (const char *png : {"png", "wrong_png"}) {
                // A new or gone case has no result on one side, and a side may have no picture, so
                // both are asked before the path is read.
                if (c[side].is_object() && c[side][png].is_string()) {
                    // Reached when a picture is named, so it says that an unchanged case must name
                    // none.
                    EXPECT_EQ(change == "unchanged", false) << c.dump(1);
                    // Picture paths are relative to the --out folder, so the folder can be moved
                    // as a whole.
                    EXPECT_TRUE(fs::is_regular_file(out / c[side][png].get<std::string>()))
                        << c[side][png];
                }
            }
        }
    }
    EXPECT_EQ(shown, p.changes);
    EXPECT_EQ(j["counts"]["regression"], regressions);
    // The same machine, judge and server on both sides.
    EXPECT_EQ(j["made_differently"], json::array()) << j["made"].dump(1);

    // JUnit, by junitparser: a failing test per regression.
    const auto suites = junit(out / "junit.xml");
    // The suite must be there even when no case regressed; it then counts 0 tests.
    ASSERT_EQ(suites.size(), 1u);
    EXPECT_EQ(suites[0]["tests"], regressions);
    EXPECT_EQ(suites[0]["failures"], regressions);
    for (const auto &c : suites[0]["cases"]) {
        // A name the row does not list makes at() throw, which fails the test as well.
        EXPECT_EQ(p.changes.at(c["name"]), "regression") << c.dump();
        ASSERT_EQ(c["results"].size(), 1u);
        EXPECT_EQ(c["results"][0]["kind"], "failure");
        EXPECT_FALSE(c["results"][0]["type"].get<std::string>().empty()) << c.dump();
    }

    // The page, by Chromium, in a 1400-px window.
    Chromium chromium;
    const auto pg = page(chromium, out / "index.html");
    ASSERT_FALSE(pg.contains("error")) << pg.dump(2);
    // A page wider than its window would have to be scrolled sideways; the long case name in the
    // table puts this to the test.
    EXPECT_LE(pg["width"].get<int>(), 1400) << "wider than the window";
    // The report must be passive: no scripts, frames, forms or outside sheets, and no on...
    // attributes.
    EXPECT_EQ(pg["active"], 0);
    EXPECT_EQ(pg["handlers"], json::array());
    std::vector<std::string> order;
    for (const auto &row : pg["rows"]) {
        order.push_back(row["name"]);
        // Rows are for cases that changed; an unchanged one among them is not in the map, and at()
        // throws.
        EXPECT_EQ(row["change"], p.changes.at(row["name"])) << row.dump();
        EXPECT_EQ(row["cls"], row["change"]);
        // Both captures and both maps, each loaded or said to be none.
        EXPECT_EQ(row["captions"].size(), 4u) << row.dump();
        for (const auto &im : row["images"]) {
            // A browser calls a broken image complete too, so its natural width must also be above
            // 0 to show that it was decoded.
            EXPECT_TRUE(im["complete"].get<bool>()) << im.dump();
            EXPECT_GT(im["natural"][0].get<int>(), 0) << im.dump();
            EXPECT_LE(im["right"].get<double>(), 1400) << im.dump();
        }
        for (const char *side : {"before", "after"}) {
            // In the pair "New", case d has no status before, so its row must say "not in before",
            // once.
            if (row[side].is_null()) {
                EXPECT_EQ(row["absent"], json::array({std::string("not in ") + side}));
            }
        }
    }
    EXPECT_EQ(order, p.order);
    for (const auto &res : pg["resources"]) {
        // rfind() from position 0 asks whether the address starts so. The page may load pictures
        // from its own cases folder, not from the folders compared.
        EXPECT_EQ(res.get<std::string>().rfind("file://" + out.string() + "/cases/", 0), 0u) << res;
    }
    if (p.changes.empty()) {
        EXPECT_FALSE(pg["unchanged"].empty());
    }
}

// The cases line, the expected change and the expected order share this string, and it has no
// space at which a line would naturally break.
const std::string kLong = "a-case-whose-name-is-longer-than-any-column-of-the-page-holds-on-a-"
                          "line-0123456789abcdef";

// Only pairs holding a regression expect status 1. A failing case that is new, a failure with
// another cause and a case gone leave it at 0, and a side that cannot be read gives 2.
INSTANTIATE_TEST_SUITE_P(
    Table, Compared,
    ::testing::Values(
        Pair{"Regression",
             matrix("c: llvmpipe 250x250\n"),
             matrix("c: llvmpipe 250x250{ignore-second-param}\n"),
             1,
             {{"c", "regression"}},
             {"c"},
             "regressed: 1 case worse than before"},
        Pair{"Fix",
             matrix("c: llvmpipe 250x250{ignore-second-param}\n"),
             matrix("c: llvmpipe 250x250\n"),
             0,
             {{"c", "fix"}},
             {"c"},
             "no regression"},
        Pair{"CauseChanged",
             matrix("c: softpipe 250x250{ignore-second-param}\n"),
             matrix("c: softpipe 250x250{no-enable}\n"),
             0,
             {{"c", "changed"}},
             {"c"},
             "no regression"},
        Pair{"New",
             matrix("c: llvmpipe 250x250\n"),
             matrix("c: llvmpipe 250x250\nd: softpipe 400x200{ignore-second-param}\n"),
             0,
             {{"d", "new"}},
             {"d"},
             "no regression"},
        Pair{"Gone",
             matrix("c: llvmpipe 250x250\nd: softpipe 400x200\n"),
             matrix("c: llvmpipe 250x250\n"),
             0,
             {{"d", "gone"}},
             {"d"},
             "no regression"},
        Pair{"Unchanged",
             matrix("c: llvmpipe 250x250\nd: softpipe 250x250{no-enable}\n"),
             matrix("c: llvmpipe 250x250\nd: softpipe 250x250{no-enable}\n"),
             0,
             {},
             {},
             "no regression"},
        Pair{"AllAtOnceRegressionsFirst",
             matrix("fixed: llvmpipe 250x250{no-enable}\nbroke: softpipe 250x250\n"
                    "gone: llvmpipe 250x250\nsame: llvmpipe 250x250\n"),
             // A name no column holds in a line, and a window wider than tall.
             matrix("new: softpipe 250x250\nsame: llvmpipe 250x250\n"
                    "fixed: llvmpipe 250x250\nbroke: softpipe 250x250{ignore-second-param}\n" +
                    kLong + ": llvmpipe 600x200{ignore-second-param}\n"),
             1,
             {{"broke", "regression"},
              {"fixed", "fix"},
              {"new", "new"},
              {"gone", "gone"},
              {kLong, "new"}},
             {"broke", "fixed", "new", kLong, "gone"},
             "regressed: 1 case worse than before"},
        Pair{"JudgeRegression",
             judge(""),
             judge("ignore-second-param"),
             1,
             {{"tri-param-check", "regression"}},
             {"tri-param-check"},
             "regressed: 1 case worse than before"},
        Pair{"JudgeFix",
             judge("no-enable"),
             judge(""),
             0,
             {{"tri-param-check", "fix"}},
             {"tri-param-check"},
             "no regression"},
        Pair{"UnreadableAfter",
             matrix("c: llvmpipe 250x250\n"),
             {Side::Empty, ""},
             2,
             {},
             {},
             "/after/results.json: cannot be read (not a matrix's --out folder, or its job kept "
             "no artifacts)"}),
    [](const auto &info) { return std::string(info.param.what); });

// Files it could not write never hide a regression; without one they are an
// error. A matrix's own folder is not written into.
TEST(CompareOut, AMatrixsFolderIsRefusedAndARegressionStillSaid)
{
    // Two matrices are made, "right" and "missed", and then "right" is given both as a side and as
    // the --out folder, which compare must refuse.
    const fs::path dir = fs::path(kArtifacts) / "compare" / "out";
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir / "right.txt") << "c: llvmpipe 250x250\n";
    std::ofstream(dir / "missed.txt") << with_faults("c: llvmpipe 250x250{ignore-second-param}\n");
    for (const char *name : {"right", "missed"}) {
        auto r = run(kMatrix, {"--cases", (dir / (std::string(name) + ".txt")).string(), "--out",
                               (dir / name).string()});
        ASSERT_TRUE(r.exit && (r.exit->is_status(0) || r.exit->is_status(1))) << r.out << r.err;
    }
    // Reads the matrix's own page as bytes, once before the comparisons and again after each, to
    // show that it was not overwritten.
    const auto page = [&] {
        std::ifstream in(dir / "right" / "index.html");
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string before = page();
    const std::string refused = ": " + (dir / "right").string() +
                                ": holds a matrix's results.json; write the comparison into "
                                "another folder\n";
    // Right against missed holds a regression, right against itself none, so the refusal is seen
    // with both outcomes.
    for (const auto &[after, status] : {std::pair<const char *, int>{"missed", 1}, {"right", 0}}) {
        SCOPED_TRACE(after);
        auto r = run(kMatrix, {"compare", (dir / "right").string(), (dir / after).string(), "--out",
                               (dir / "right").string()});
        ASSERT_TRUE(r.exit);
        // The regression keeps status 1 although the files were refused; with nothing else to
        // tell, the refusal itself gives 2.
        EXPECT_TRUE(r.exit->is_status(status == 1 ? 1 : 2)) << r.exit->describe() << r.err;
        EXPECT_NE(r.err.find(refused), std::string::npos) << r.err;
        EXPECT_NE(r.out.find(status == 1 ? "\nregressed: 1 case" : "\nno regression\n"),
                  std::string::npos)
            << r.out;
        // No report was written, so no line may point to one.
        EXPECT_EQ(r.out.find("report: "), std::string::npos) << r.out;
        EXPECT_FALSE(fs::exists(dir / "right" / "compare.json"));
        EXPECT_EQ(page(), before);
    }
}

// A change of machine is said as such, beside the regression it may explain.
TEST(CompareMade, AnotherHostIsSaidAsMoreThanTheDriver)
{
    // One run is copied with another host name, so the host is the one difference between the
    // sides.
    const fs::path dir = fs::path(kArtifacts) / "compare" / "host";
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir / "cases.txt") << "c: llvmpipe 250x250\n";
    auto r = run(kMatrix, {"--cases", (dir / "cases.txt").string(), "--out", (dir / "a").string()});
    ASSERT_TRUE(r.exit && r.exit->is_status(0)) << r.out << r.err;
    // The same run, as another machine would have recorded it.
    auto j = read_json(dir / "a" / "results.json");
    // The matrix records the machine under the label "where"; the comparison speaks of it as
    // "host".
    for (auto &f : j["facts"]) {
        if (f["label"] == "where") {
            f["value"] = "another-runner";
        }
    }
    // Folder b gets the results without their pictures. The single case is alike on both sides,
    // and pictures of such cases are not shown.
    fs::create_directories(dir / "b");
    std::ofstream(dir / "b" / "results.json") << j.dump(2);
    // The altered copy is the before side, hence "before another-runner" below. Another host alone
    // is no regression, so the status stays 0.
    r = run(kMatrix, {"compare", (dir / "b").string(), (dir / "a").string(), "--out",
                      (dir / "out").string()});
    ASSERT_TRUE(r.exit && r.exit->is_status(0)) << r.out << r.err;
    EXPECT_NE(r.out.find("  host                      before another-runner\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("note: the two differ in more than the driver (host): a change below "
                         "may come from that, not from the driver\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(read_json(dir / "out" / "compare.json")["made_differently"], json::array({"host"}));
    Chromium chromium;
    const auto pg = page(chromium, dir / "out" / "index.html");
    EXPECT_NE(pg.value("note", "").find("more than the driver (host)"), std::string::npos) << pg;
    bool said = false;
    // Each fact is its term, its text and its class. The flag makes the test fail if the page has
    // no host line at all, when the loop would check nothing.
    for (const auto &f : pg["facts"]) {
        if (f[0] == "host") {
            said = true;
            EXPECT_EQ(f[2], "differs");
        }
    }
    EXPECT_TRUE(said) << pg["facts"];
}

} // namespace
