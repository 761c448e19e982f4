/*
 * Turns the results of a run, or of a comparison of two runs, into one static index.html, and
 * single results to JSON and back. Both page writers build a tree of mustache data, a row per case
 * with its pictures as thumbnails, and hand it with their template to write_index, which renders,
 * escapes and writes it. Values go into the tree raw, since escaping happens once, at rendering;
 * links are the exception and are percent-encoded beforehand. Pictures are linked and not copied,
 * so they must already lie inside the report's folder when the page is written.
 */
#include "trix/report.hpp"

#include "trix/compare.hpp"
#include "trix/output.hpp"

#include <kainjow/mustache.hpp>
#include <nlohmann/json.hpp>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

namespace trix
{

namespace
{

namespace fs = std::filesystem;
using kainjow::mustache::data;
using kainjow::mustache::list;
using kainjow::mustache::mustache;

// Appends `cp` in one to four bytes, the lead byte telling the length and each later byte carrying
// six bits. U+FFFD, for example, takes the three-byte branch and becomes EF BF BD. The range is
// not checked here: the caller passes a valid code point.
void append_utf8(std::string &out, unsigned cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

// Length of the well-formed UTF-8 sequence at `s`[i] (RFC 3629: no overlong
// forms, no surrogates, nothing above U+10FFFF), or 0.
size_t utf8_length(std::string_view s, size_t i)
{
    // Unsigned, or bytes from 0x80 up would be negative where char is signed and the comparisons
    // below would fail. `i` must be inside `s`, as b(0) is read at once.
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char c = b(0);
    // C0 and C1 could only start overlong forms, and F5 and up would lie above U+10FFFF, so they
    // are no lead bytes. An ASCII byte gives 0 as well: the caller has to deal with those before
    // it asks.
    size_t n = c >= 0xc2 && c <= 0xdf   ? 2
               : c >= 0xe0 && c <= 0xef ? 3
               : c >= 0xf0 && c <= 0xf4 ? 4
                                        : 0;
    // Tested before any later byte is read, so a sequence cut off by the end of the text is
    // refused without reading past it.
    if (n == 0 || i + n > s.size()) {
        return 0;
    }
    for (size_t k = 1; k < n; ++k) {
        if ((b(k) & 0xc0) != 0x80) {
            return 0;
        }
    }
    // For four lead bytes the second has a narrower range than 80 to BF. E0 9F BF would be U+07FF,
    // which fits in two bytes; ED A0 80 would be the surrogate U+D800; F0 8F BF BF would be
    // U+FFFF, which fits in three; F4 90 80 80 would be U+110000.
    if ((c == 0xe0 && b(1) < 0xa0) || (c == 0xed && b(1) > 0x9f) || (c == 0xf0 && b(1) < 0x90) ||
        (c == 0xf4 && b(1) > 0x8f)) {
        return 0;
    }
    return n;
}

// Width and height from the PNG's header, without decoding its pixels; nothing when the file
// cannot be opened or is not a PNG that libpng accepts.
std::optional<std::pair<int, int>> png_size(const std::string &path)
{
    png_image img{};
    // libpng refuses the struct unless the version is set before the first call.
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) {
        return std::nullopt;
    }
    std::pair<int, int> size{static_cast<int>(img.width), static_cast<int>(img.height)};
    // The read was begun but is not finished, so what libpng holds for it has to be released here;
    // the size is copied out first.
    png_image_free(&img);
    return size;
}

// The image's path relative to the report's folder; it must stay inside.
// A relative path is relative to `base`.
std::string relative_to(const fs::path &dir, const fs::path &base, const std::string &png)
{
    // Works on the text of the paths alone, so the file need not exist: a missing picture is the
    // caller's to report.
    fs::path p(png);
    // An absolute `p` replaces `base` in the join. With the folder /r/out and the base /r,
    // out/a.png becomes /r/out/a.png and then a.png. Where both folders are the same, a relative
    // path needs only its dots resolved.
    fs::path rel = p.is_absolute() || base != dir
                       ? (base / p).lexically_normal().lexically_relative(dir)
                       : p.lexically_normal();
    // After normalising, a path that leaves the folder has its ".." in front: a/../../x.png
    // becomes ../x.png and is refused, while a/../x.png is just x.png. An empty result means no
    // relative path exists.
    if (rel.empty() || *rel.begin() == "..") {
        throw std::invalid_argument("the image " + png + " is outside the report folder " +
                                    dir.string());
    }
    return rel.generic_string();
}

// A picture at most `max` pixels on its longer side, linking to its full size.
data thumbnail(const fs::path &dir, const fs::path &base, const std::string &label,
               const std::string &png, const std::string &case_name, int max = 160)
{
    // The result has one of three shapes, which the figure in both templates tells apart by the
    // key that is set: "none" when there is no picture, "missing" when its file cannot be read as
    // a PNG, else "href" with the sizes. A path outside the folder is none of these: relative_to
    // throws.
    data d;
    d.set("label", label);
    if (png.empty()) {
        d.set("none", true);
        return d;
    }
    std::string rel = relative_to(dir, base, png);
    auto size = png_size((dir / rel).string());
    if (!size) {
        d.set("missing", rel);
        return d;
    }
    auto [w, h] = *size;
    // Capped at 1, so small pictures are not enlarged. 640x480 has the scale 0.25 and is shown at
    // 160x120; 64x48 stays as it is.
    const double scale = std::min(1.0, double(max) / std::max(w, h));
    d.set("href", url_path(rel));
    // At least one pixel: a 1000x2 picture has the scale 0.16, and its height of 0.32 would round
    // to 0 and vanish.
    d.set("width", std::to_string(std::max(1L, std::lround(w * scale))));
    d.set("height", std::to_string(std::max(1L, std::lround(h * scale))));
    d.set("full", std::to_string(w) + "x" + std::to_string(h));
    d.set("alt", label + " of " + case_name);
    return d;
}

// Whole milliseconds, or a dash when there is no time, so that a missing figure does not read as 0
// ms.
std::string format_ms(const std::optional<double> &ms)
{
    if (!ms) {
        return "\xe2\x80\x94"; // an em dash
    }
    char buf[32];
    snprintf(buf, sizeof buf, "%.0f ms", *ms);
    return buf;
}

// Takes KiB and shows MiB: 1536 gives "1.5 MiB". Zero or less counts as not measured and gives the
// same dash as a missing time.
std::string format_kib(long kib)
{
    if (kib <= 0) {
        return "\xe2\x80\x94";
    }
    char buf[32];
    snprintf(buf, sizeof buf, "%.1f MiB", kib / 1024.0);
    return buf;
}

// Every {{value}} goes through html_escape; the template has no {{{raw}}}.
// The newline after <pre> is eaten by the HTML parser, so a program's own
// first newline is kept.
const char *const kTemplate = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; img-src 'self'; style-src 'unsafe-inline'">
<title>{{title}}</title>
<style>
body { font: 14px/1.4 sans-serif; margin: 1em; color: #222; }
table { border-collapse: collapse; }
th, td { border: 1px solid #ccc; padding: 4px 6px; vertical-align: top; text-align: left; }
th { background: #eee; }
.status { font-weight: bold; text-transform: uppercase; }
tr.pass .status { color: #070; }
tr.flake .status, tr.skip .status { color: #a60; }
tr.fails .status { color: #b00; }
.cause-id { color: #666; font-family: monospace; }
.driver { color: #555; font-size: 12px; margin-top: 4px; }
td.name, td.renderer { min-width: 7em; max-width: 12em; overflow-wrap: anywhere; }
dl.about { display: grid; grid-template-columns: max-content auto; gap: 2px 12px; }
dl.about dt { font-weight: bold; }
dl.about dd { margin: 0; overflow-wrap: anywhere; }
td.how { min-width: 12em; max-width: 16em; font-family: monospace; font-size: 12px; overflow-wrap: anywhere; }
td.cause { min-width: 12em; max-width: 22em; overflow-wrap: anywhere; }
td.images { min-width: 170px; width: 100%; }
td.first-right, td.memory { white-space: nowrap; }
.thumbs { display: flex; flex-wrap: wrap; gap: 8px; align-items: flex-start; container-type: inline-size; }
figure { margin: 0; text-align: center; min-width: 0; }
figure img { border: 1px solid #999; image-rendering: pixelated; background: #fff; max-width: calc(100% - 2px); height: auto; }
@container (min-width: 346px) and (max-width: 501.9px) { .pictures-3 > figure { max-width: calc((100cqw - 16px) / 3); } }
@container (min-width: 464px) and (max-width: 671.9px) { .pictures-4 > figure { max-width: calc((100cqw - 24px) / 4); } }
figcaption { font-size: 12px; color: #555; overflow-wrap: anywhere; }
p.trace { overflow-wrap: anywhere; }
pre { max-width: 60em; max-height: 30em; overflow: auto; background: #f6f6f6; padding: 4px; white-space: pre-wrap; overflow-wrap: anywhere; }
</style>
</head>
<body>
<h1>{{title}}</h1>
<p class="summary">{{summary}}</p>
{{#has_facts}}<dl class="about">
{{#facts}}<dt>{{label}}</dt><dd>{{value}}</dd>
{{/facts}}</dl>{{/has_facts}}
<table>
<thead><tr><th>case</th><th>how it ran</th><th>renderer</th><th>size</th><th>verdict</th><th>cause</th><th>first right frame</th><th>peak memory</th><th>capture, {{#any_traced}}replay of the trace, {{/any_traced}}expected, wrong pixels</th></tr></thead>
<tbody>
{{#cases}}
<tr class="{{class}}">
<td class="name">{{name}}</td>
<td class="how">{{how}}</td>
<td class="renderer">{{renderer}}{{#has_driver}}<div class="driver">{{driver}}</div>{{/has_driver}}</td>
<td class="size">{{size}}</td>
<td class="status">{{status}}</td>
<td class="cause">{{cause}}{{#cause_id}} <span class="cause-id">({{cause_id}})</span>{{/cause_id}}</td>
<td class="first-right">{{first_right}}</td>
<td class="memory">{{memory}}</td>
<td class="images">
<div class="thumbs pictures-{{pictures}}">
{{#images}}
<figure>{{#href}}<a href="{{href}}"><img src="{{href}}" width="{{width}}" height="{{height}}" alt="{{alt}}"></a><figcaption>{{label}} ({{full}})</figcaption>{{/href}}{{#none}}<figcaption>no {{label}}</figcaption>{{/none}}{{#missing}}<figcaption>{{label}} missing: {{missing}}</figcaption>{{/missing}}</figure>
{{/images}}
</div>
{{#traced}}
<p class="trace">{{#trace_href}}<a href="{{trace_href}}">trace</a>{{/trace_href}}{{^trace_href}}no trace{{/trace_href}}: <span class="replay">{{replay}}</span></p>
{{#has_calls}}<details><summary>calls of the frame judged</summary><pre class="calls">
{{calls}}</pre></details>{{/has_calls}}
{{/traced}}
<details><summary>the program's output ({{out_bytes}} bytes out, {{err_bytes}} bytes err)</summary>
<p>standard output:</p><pre class="out">
{{out}}</pre>
<p>standard error:</p><pre class="err">
{{err}}</pre>
</details>
</td>
</tr>
{{/cases}}
</tbody>
</table>
</body>
</html>
)";

// Renders `tmpl` with every value through html_escape, and writes it whole
// as `root`/index.html.
void write_index(const fs::path &root, const char *tmpl_text, const data &page)
{
    mustache tmpl(tmpl_text);
    // The templates are constants of this file, so one that does not parse is an error in the
    // program and not in its input.
    if (!tmpl.is_valid()) {
        throw std::logic_error("report template: " + tmpl.error_message());
    }
    tmpl.set_custom_escape([](const std::string &s) { return html_escape(s); });
    // Rendered completely before the disk is touched: a failure up to here leaves an earlier
    // report as it was.
    const std::string html = tmpl.render(page);

    fs::create_directories(root);
    // Both kinds of page have this name, so a report and a comparison written to the same folder
    // replace each other.
    write_whole((root / "index.html").string(), html);
}

} // namespace

// The result is well-formed UTF-8 whatever bytes come in, which matters because a program's output
// is shown as it was caught. Both kinds of quote are escaped too, so a value can stand in an
// attribute as well as in text.
std::string html_escape(std::string_view text)
{
    std::string out;
    // A guess that leaves an eighth for the escapes; the string still grows if they need more.
    out.reserve(text.size() + text.size() / 8);
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            size_t n = utf8_length(text, i);
            if (n) {
                out.append(text.substr(i, n));
                i += n;
            } else {
                // One replacement character for each bad byte, then on with the next: E2 82 at the
                // end of the text gives two. Moving by a single byte keeps a good character that
                // follows a broken one.
                append_utf8(out, 0xfffd);
                ++i;
            }
            continue;
        }
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        // These three are layout in the program's output and stay; the other control characters
        // are made visible below.
        case '\t':
        case '\n':
        case '\r':
            out += static_cast<char>(c);
            break;
        default:
            if (c < 0x20) {
                // The pictures are in the order of the codes, so adding is enough: ESC, 0x1b,
                // becomes U+241B.
                append_utf8(out, 0x2400 + c); // the control pictures: NUL is U+2400
            } else if (c == 0x7f) {
                // DEL lies outside the run of codes below 0x20 and has its picture at U+2421.
                append_utf8(out, 0x2421);
            } else {
                out += static_cast<char>(c);
            }
        }
        ++i;
    }
    return out;
}

// Percent-encodes a relative path for href and src, keeping the slashes as separators. A "?" or
// "#" in a file name would otherwise end the path, and a "%" would be read as an escape. It works
// byte by byte, so C3 A9 becomes %C3%A9.
std::string url_path(std::string_view path)
{
    static const char *hex = "0123456789ABCDEF";
    std::string out;
    for (char ch : path) {
        const unsigned char c = static_cast<unsigned char>(ch);
        // The ranges are spelled out because isalnum depends on the locale.
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The counterpart of case_from_json: a key renamed here must be renamed there, or it is read back
// as its default. Statuses are stored by name, not by number, and the keys keep the order written
// here.
nlohmann::ordered_json to_json(const CaseResult &c)
{
    auto attempts = nlohmann::ordered_json::array();
    for (auto s : c.attempts) {
        attempts.push_back(status_name(s));
    }
    return {{"name", c.name},
            {"renderer", c.renderer},
            {"size", c.size},
            {"args", c.args},
            {"env", c.env},
            {"verdict", status_name(c.reported.status)},
            {"fails", c.reported.fails},
            {"note", c.reported.note},
            {"attempts", attempts},
            {"seconds", c.seconds},
            {"how", c.how},
            {"run", to_json(c.run)}};
}

// Only "name" is required, and at() throws without it. Any other key may be absent and then takes
// its default, but one present with a type that does not convert still throws.
CaseResult case_from_json(const nlohmann::ordered_json &j)
{
    CaseResult c;
    c.name = j.at("name").get<std::string>();
    c.renderer = j.value("renderer", "");
    c.size = j.value("size", "");
    c.args = j.value("args", std::vector<std::string>{});
    c.env = j.value("env", std::vector<std::string>{});
    // A verdict that is absent or not known becomes an error, and "fails" defaults to true below,
    // so an incomplete record counts as a failure instead of passing unseen.
    c.reported.status = parse_status(j.value("verdict", "error")).value_or(Status::Error);
    c.reported.fails = j.value("fails", true);
    c.reported.note = j.value("note", "");
    for (const auto &s : j.value("attempts", nlohmann::ordered_json::array())) {
        c.attempts.push_back(parse_status(s.get<std::string>()).value_or(Status::Error));
    }
    c.seconds = j.value("seconds", 0.0);
    c.how = j.value("how", "");
    c.run = run_from_json(j.value("run", nlohmann::ordered_json::object()));
    return c;
}

void write_report(const std::string &dir, const std::vector<CaseResult> &cases,
                  const std::string &title, const std::vector<ReportFact> &facts,
                  const std::string &base)
{
    // Absolute and normalised, as relative_to compares paths element by element.
    const fs::path root = fs::absolute(dir).lexically_normal();
    // Without a `base`, relative image paths are taken from the report's own folder.
    const fs::path from = base.empty() ? root : fs::absolute(base).lexically_normal();
    // Pointers into `cases`, which outlives them: a result holds whole outputs and is not copied
    // just to be sorted.
    std::vector<const CaseResult *> sorted;
    for (const auto &c : cases) {
        sorted.push_back(&c);
    }
    auto rank_of = [](const CaseResult *c) { return rank(c->reported.status, c->reported.fails); };
    // Stable, so cases of equal rank keep the order they were given in.
    std::stable_sort(sorted.begin(), sorted.end(), [&](const CaseResult *a, const CaseResult *b) {
        return rank_of(a) < rank_of(b);
    });

    std::vector<std::pair<std::string, int>> counts; // in the order shown
    list rows;
    bool any_traced = false;
    for (const CaseResult *c : sorted) {
        const std::string status = status_name(c->reported.status);
        // A pass that fails the run (it was listed as a failure) is counted
        // and shown as what it is, and as failing.
        const bool unexpected_pass = c->reported.fails && c->reported.status == Status::Pass;
        const std::string counted = unexpected_pass ? "unexpected pass" : status;
        // Only the last entry is compared, which works because the sort has put like cases
        // together: fail, fail, pass gives 2 and 1.
        if (counts.empty() || counts.back().first != counted) {
            counts.push_back({counted, 0});
        }
        ++counts.back().second;
        const auto &run = c->run;
        data row;
        // "fails" comes in addition to the status; its colour rule stands last in the style sheet,
        // so a pass that fails the run is red and not green.
        row.set("class", status + (c->reported.fails ? " fails" : ""));
        row.set("name", c->name);
        row.set("how", c->how);
        row.set("renderer", run.diag.renderer);
        // The driver file the program loaded: where GL_RENDERER is not enough
        // to tell one build from another.
        row.set("has_driver", run.loaded.has_value() && !run.loaded->driver.empty());
        row.set("driver", run.loaded ? driver_text(*run.loaded) : std::string());
        row.set("size", c->size);
        row.set("status", counted);
        row.set("cause",
                run.cause + (c->reported.note.empty() ? "" : " [" + c->reported.note + "]"));
        // Left unset when empty: the template prints the brackets around the id only if the key is
        // there.
        if (!run.cause_id.empty()) {
            row.set("cause_id", run.cause_id);
        }
        row.set("first_right", format_ms(run.first_right_ms()));
        row.set("memory", format_kib(run.peak_rss_kib));
        list images;
        images.push_back(thumbnail(root, from, "capture", run.png, c->name));
        // A kept trace's replay beside the capture, the two pictures to compare.
        const TraceResult *t = run.trace && !run.trace->file.empty() ? &*run.trace : nullptr;
        if (t) {
            images.push_back(thumbnail(root, from, "replay", t->replay_png, c->name));
        }
        images.push_back(thumbnail(root, from, "expected", run.expected_png, c->name));
        images.push_back(thumbnail(root, from, "wrong pixels", run.wrong_png, c->name));
        // Three or four pictures (a failure's, to compare side by side) share
        // a line, scaled, where they do not fit it at their size but would at
        // no less than 110 pixels each; fewer wrap.
        row.set("pictures",
                std::to_string(std::count_if(images.begin(), images.end(), [](const data &d) {
                    // Counts the pictures that can be shown, not the empty places. At 160 pixels
                    // and a border of 2, three with two gaps of 8 need 502 pixels and four need
                    // 672, where the template's rules for them end; they begin at 346 and 464,
                    // which leave 110 for each.
                    return d.get("href") != nullptr;
                })));
        row.set("images", images);
        if (t) {
            any_traced = true;
            data traced;
            traced.set("trace_href", url_path(relative_to(root, from, t->file)));
            // With a frame the replay was judged, and the conclusion is given in words; without
            // one, the error says why there is none.
            traced.set("replay", t->frame
                                     ? conclusion_text(t->conclusion, t->replay, run.diag.renderer)
                                     : t->error);
            std::string calls;
            if (t->frame) {
                for (const auto &line : t->frame->summary) {
                    calls += line + "\n";
                }
            }
            traced.set("has_calls", !calls.empty());
            traced.set("calls", calls);
            row.set("traced", traced);
        }
        row.set("out", run.out);
        row.set("err", run.err);
        // The size of the raw output, before escaping makes it longer.
        row.set("out_bytes", std::to_string(run.out.size()));
        row.set("err_bytes", std::to_string(run.err.size()));
        rows.push_back(row);
    }
    std::string summary = std::to_string(cases.size()) + (cases.size() == 1 ? " case" : " cases");
    // A colon before the first count and commas after it: "3 cases: 2 fail, 1 pass". With no cases
    // the text stays "0 cases".
    const char *sep = ": ";
    for (const auto &[status, n] : counts) {
        summary += sep + std::to_string(n) + " " + status;
        sep = ", ";
    }

    data page;
    page.set("title", title);
    page.set("summary", summary);
    page.set("cases", rows);
    list about;
    for (const auto &f : facts) {
        data d;
        d.set("label", f.label);
        d.set("value", f.value);
        about.push_back(d);
    }
    page.set("has_facts", !facts.empty());
    // Known only after the loop: one traced case is enough to name the replay in the heading of
    // the whole table.
    page.set("any_traced", any_traced);
    page.set("facts", about);
    write_index(root, kTemplate, page);
}

namespace
{

// The comparison's page: a row per case that changed, both captures and
// both maps of wrong pixels side by side, before on the left; in a 1400-px
// window whatever its strings (each cell wraps anywhere).
const char *const kCompareTemplate = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; img-src 'self'; style-src 'unsafe-inline'">
<title>{{title}}</title>
<style>
body { font: 14px/1.4 sans-serif; margin: 1em; color: #222; max-width: 1360px; }
table { border-collapse: collapse; }
th, td { border: 1px solid #ccc; padding: 4px 6px; vertical-align: top; text-align: left; overflow-wrap: anywhere; }
th { background: #eee; }
.status { font-weight: bold; text-transform: uppercase; }
.status.pass { color: #070; }
.status.flake, .status.skip { color: #a60; }
.status.fail, .status.crash, .status.timeout, .status.error { color: #b00; }
td.change { font-weight: bold; min-width: 6em; max-width: 16em; }
td.change ul { font-weight: normal; margin: 4px 0 0; padding-left: 1.2em; }
tr.regression td.change { color: #b00; }
tr.fix td.change { color: #070; }
tr.changed td.change, tr.new td.change, tr.gone td.change { color: #a60; }
td.change li { color: #222; }
td.name { min-width: 7em; max-width: 12em; }
td.side { min-width: 12em; max-width: 22em; }
.cause-id, .absent { color: #666; }
.cause-id, .how { font-family: monospace; font-size: 12px; }
.renderer, .driver, .figures, .how { color: #555; font-size: 12px; margin-top: 4px; }
dl.about { display: grid; grid-template-columns: max-content auto; gap: 2px 12px; }
dl.about dt { font-weight: bold; }
dl.about dd { margin: 0; overflow-wrap: anywhere; }
dl.about dd.differs { color: #b00; }
p.note { color: #b00; font-weight: bold; }
.pictures { display: grid; grid-template-columns: repeat(2, max-content); gap: 6px 8px; }
figure { margin: 0; text-align: center; }
figure img { border: 1px solid #999; image-rendering: pixelated; background: #fff; }
figcaption { font-size: 12px; color: #555; }
details.unchanged ul { columns: 3; }
</style>
</head>
<body>
<h1>{{title}}</h1>
<p class="summary">{{summary}}</p>
<dl class="about">
{{#facts}}<dt>{{label}}</dt><dd class="{{class}}">{{value}}{{#differs}}<div>before: {{before}}</div><div>after: {{after}}</div>{{/differs}}</dd>
{{/facts}}</dl>
{{#note}}<p class="note">{{note}}</p>{{/note}}
{{#has_rows}}<table>
<thead><tr><th>case</th><th>change</th><th>before</th><th>after</th><th>captures and wrong pixels: before, after</th></tr></thead>
<tbody>
{{#rows}}
<tr class="{{change}}">
<td class="name">{{name}}</td>
<td class="change">{{change}}{{#has_what}}<ul>{{#what}}<li>{{text}}</li>{{/what}}</ul>{{/has_what}}</td>
{{#sides}}
<td class="side {{which}}">{{#present}}<span class="status {{status_class}}">{{status}}</span>{{#cause}}<div class="cause">{{cause}}{{#cause_id}} <span class="cause-id">({{cause_id}})</span>{{/cause_id}}</div>{{/cause}}<div class="renderer">{{renderer}}</div>{{#has_driver}}<div class="driver">{{driver}}</div>{{/has_driver}}<div class="figures">first right frame {{first_right}}, peak memory {{memory}}</div><div class="how">{{how}}</div>{{/present}}{{^present}}<span class="absent">not in {{which}}</span>{{/present}}</td>
{{/sides}}
<td class="images"><div class="pictures">
{{#images}}<figure>{{#href}}<a href="{{href}}"><img src="{{href}}" width="{{width}}" height="{{height}}" alt="{{alt}}"></a><figcaption>{{label}} ({{full}})</figcaption>{{/href}}{{#none}}<figcaption>no {{label}}</figcaption>{{/none}}{{#missing}}<figcaption>{{label}} missing: {{missing}}</figcaption>{{/missing}}</figure>
{{/images}}</div></td>
</tr>
{{/rows}}
</tbody>
</table>{{/has_rows}}
{{#has_unchanged}}<details class="unchanged"><summary>{{unchanged_count}} alike</summary><ul>
{{#unchanged}}<li>{{name}} ({{status}})</li>
{{/unchanged}}</ul></details>{{/has_unchanged}}
</body>
</html>
)";

} // namespace

// Changed cases get a row with both sides; the unchanged ones are only listed by name at the end.
// Throws, as write_report does, when a picture lies outside `dir` or the page cannot be written.
void write_comparison_report(const std::string &dir, const Comparison &c)
{
    const fs::path root = fs::absolute(dir).lexically_normal();
    // Relative image paths in a comparison are taken from the working directory, not from the
    // report's folder.
    const fs::path from = fs::current_path();
    list rows, unchanged;
    for (const auto &ch : c.cases) {
        if (ch.change == Change::Unchanged) {
            data u;
            u.set("name", ch.name);
            // The after side is read without a test: a case marked unchanged must have one.
            u.set("status", status_name(ch.after->reported.status));
            unchanged.push_back(u);
            continue;
        }
        data row;
        row.set("name", ch.name);
        row.set("change", change_name(ch.change));
        // What the two sides do not show beside each other: the times and
        // memory beyond their factors.
        list what;
        for (size_t i = 0; i < ch.what.size(); ++i) {
            const std::string &w = ch.what[i];
            // `ids` runs parallel to `what` and tells the kind of each entry. Status and cause
            // already stand in the two side cells, and an entry without an id is left out too.
            if (i >= ch.ids.size() || ch.ids[i] == "status" || ch.ids[i] == "cause") {
                continue;
            }
            data d;
            d.set("text", w);
            what.push_back(d);
        }
        row.set("has_what", !what.empty());
        row.set("what", what);
        list sides;
        // Pointers, so that the address tells which side it is; an absent side still gets its
        // cell, which keeps the columns aligned.
        for (const auto *side : {&ch.before, &ch.after}) {
            data d;
            d.set("which", side == &ch.before ? "before" : "after");
            if (*side) {
                const auto &r = (*side)->run;
                const std::string status = status_name((*side)->reported.status);
                d.set("present", true);
                d.set("status", status);
                d.set("status_class", status);
                // An id without a cause takes the cause's place and is then not repeated in
                // brackets.
                if (!r.cause.empty() || !r.cause_id.empty()) {
                    d.set("cause", r.cause.empty() ? r.cause_id : r.cause);
                    if (!r.cause_id.empty() && !r.cause.empty()) {
                        d.set("cause_id", r.cause_id);
                    }
                }
                d.set("renderer", r.diag.renderer.empty() ? "no GL_RENDERER" : r.diag.renderer);
                d.set("has_driver", r.loaded.has_value() && !r.loaded->driver.empty());
                d.set("driver", r.loaded ? driver_text(*r.loaded) : std::string());
                d.set("first_right", format_ms(r.first_right_ms()));
                d.set("memory", format_kib(r.peak_rss_kib));
                d.set("how", (*side)->how);
            } else {
                d.set("present", false);
            }
            sides.push_back(d);
        }
        row.set("sides", sides);
        // Needs a name because the lambda below returns a reference: a temporary empty string
        // would be gone before thumbnail reads it.
        const std::string none;
        auto png = [&](const std::optional<CaseResult> &s, bool wrong) -> const std::string & {
            return !s ? none : wrong ? s->run.wrong_png : s->run.png;
        };
        list images;
        // The grid has two columns and fills row by row, so this order puts the captures in the
        // first line and the wrong pixels in the second, before on the left. An absent side gives
        // an empty path and so a "no capture before" in its place.
        for (bool wrong : {false, true}) {
            const std::string what = wrong ? "wrong pixels" : "capture";
            images.push_back(
                thumbnail(root, from, what + " before", png(ch.before, wrong), ch.name));
            images.push_back(thumbnail(root, from, what + " after", png(ch.after, wrong), ch.name));
        }
        row.set("images", images);
        rows.push_back(row);
    }

    list facts;
    auto fact = [&](const std::string &label, const std::string &value) {
        data d;
        d.set("label", label);
        d.set("value", value);
        d.set("class", "same");
        facts.push_back(d);
    };
    fact("before", c.described(false));
    fact("after", c.described(true));
    for (const auto &m : c.made) {
        if (m.same()) {
            fact(m.what, "both: " + m.before);
            continue;
        }
        // Each side on a line of its own: a side's value may list several.
        data d, sides;
        // No "value" is set here: the nested "differs" object makes the template print the two
        // lines in its stead.
        d.set("label", m.what);
        d.set("class", "differs");
        sides.set("before", m.before.empty() ? std::string("(not said)") : m.before);
        sides.set("after", m.after.empty() ? std::string("(not said)") : m.after);
        d.set("differs", sides);
        facts.push_back(d);
    }

    std::string summary = c.counted();
    summary += "; " + factors_text(c.options);

    data page;
    page.set("title", std::string("tri-param: before and after"));
    page.set("summary", summary);
    page.set("facts", facts);
    // The key is set only when there is something to warn of, as its presence alone brings up the
    // paragraph.
    if (auto beyond = c.made_differently(); !beyond.empty()) {
        page.set("note", "The two differ in more than the driver (" + beyond +
                             "): a change here may come from that, not from the driver.");
    }
    // A flag beside the list, since a section over the list itself would repeat the whole table
    // for each row. The unchanged cases below have one for the same reason.
    page.set("has_rows", !rows.empty());
    page.set("rows", rows);
    page.set("has_unchanged", !unchanged.empty());
    page.set("unchanged_count", std::to_string(unchanged.size()));
    page.set("unchanged", unchanged);
    write_index(root, kCompareTemplate, page);
}

} // namespace trix
