// Headless Chromium for the tests: a real browser opens a picture report
// and says what the page holds, and takes screenshots of it.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "trix/process.hpp"
#include "trix/report.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace harness
{

namespace chromium_detail
{
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;

inline std::string percent_decode(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Debian's chromium-sandbox: Chromium's setuid helper, its sandbox where
// user namespaces cannot be made.
inline const char *const kSandboxHelper = "/usr/lib/chromium/chrome-sandbox";

// Why Chromium's sandbox cannot start for this user, or nothing if it can.
// Chromium tries a user namespace with another one inside it (a child makes
// the first, maps its user, and makes the second), and failing that its
// setuid helper, if installed. The namespace fails in a chroot, in a
// container whose seccomp forbids it, and where the kernel allows no
// unprivileged user namespaces; without the helper Chromium then refuses to
// start.
inline std::optional<std::string> sandbox_unavailable()
{
    struct stat helper = {};
    if (stat(kSandboxHelper, &helper) == 0 && helper.st_uid == 0 && (helper.st_mode & S_ISUID) &&
        (helper.st_mode & S_IXOTH)) {
        return std::nullopt;
    }
    const std::string uid = std::to_string(geteuid()), gid = std::to_string(getegid());
    const std::string uid_map = uid + " " + uid + " 1", gid_map = gid + " " + gid + " 1";
    const char *const steps[] = {"a user namespace cannot be made",
                                 "its user cannot be mapped in a new user namespace",
                                 "a user namespace cannot be made inside another"};
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return std::nullopt; // not known: Chromium will say
    }
    // The test runs threads, and unshare(CLONE_NEWUSER) wants a process of
    // one: a child, which calls nothing but the kernel.
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        int failed[2] = {0, 0};
        auto put = [](const char *file, const char *text) {
            const auto size = static_cast<ssize_t>(strlen(text));
            const int fd = open(file, O_WRONLY | O_CLOEXEC);
            const bool ok = fd >= 0 && write(fd, text, size) == size;
            const int e = errno;
            if (fd >= 0) {
                close(fd);
            }
            errno = e;
            return ok;
        };
        if (unshare(CLONE_NEWUSER) != 0) {
            failed[1] = errno;
        } else if (!put("/proc/self/setgroups", "deny") ||
                   !put("/proc/self/gid_map", gid_map.c_str()) ||
                   !put("/proc/self/uid_map", uid_map.c_str())) {
            failed[1] = errno;
            failed[0] = 1;
        } else if (unshare(CLONE_NEWUSER) != 0) {
            failed[1] = errno;
            failed[0] = 2;
        }
        if (failed[1] != 0 && write(fds[1], failed, sizeof failed) < 0) {
            _exit(2);
        }
        _exit(failed[1] != 0);
    }
    close(fds[1]);
    int failed[2] = {0, 0};
    const ssize_t n = pid < 0 ? 0 : read(fds[0], failed, sizeof failed);
    close(fds[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || n != sizeof failed) {
        return std::nullopt;
    }
    return std::string(steps[failed[0]]) + ": " + std::strerror(failed[1]);
}

// Whether Chromium must run with --no-sandbox here; where that is not for
// root, the test's log says so once, and why.
inline bool needs_no_sandbox()
{
    if (geteuid() == 0) {
        return true; // Chromium's sandbox refuses root
    }
    static const bool needed = [] {
        const auto why = sandbox_unavailable();
        if (why) {
            std::cerr << "chromium: its sandbox cannot start here (" << *why
                      << ", and no chromium-sandbox): running it with --no-sandbox\n";
        }
        return why.has_value();
    }();
    return needed;
}

// Headless Chromium with a profile of its own and no way out to the network.
struct Chromium {
    fs::path home;
    Chromium()
    {
        std::string t = (fs::temp_directory_path() / "trix-chromium-XXXXXX").string();
        home = mkdtemp(t.data());
    }
    ~Chromium() { fs::remove_all(home); }

    // A picture of the page for a person, at the browser window's size;
    // with no file, only the size the page is loaded at (its scroll bars
    // shown, as a person's window has them).
    struct Shot {
        fs::path file;
        int width = 1200, height = 900;
    };

    // What the report at `index` holds, as the browser has loaded it (see
    // kWrapper below for the fields); and the picture of it, if asked, from
    // the same start of the browser (a start costs most of a second of CPU).
    json inspect(const fs::path &index, const std::optional<Shot> &shot = std::nullopt)
    {
        return inspect_all({index}, shot).at(0);
    }

    // The same of several reports, loaded side by side in one start; a
    // picture shows the first.
    std::vector<json> inspect_all(const std::vector<fs::path> &reports,
                                  const std::optional<Shot> &shot = std::nullopt);

    // Runs it on `url` with `extra` flags; its standard output.
    std::string run(const std::vector<std::string> &extra, const std::string &url)
    {
        std::vector<std::string> args{"--headless",
                                      "--disable-gpu",
                                      "--no-first-run",
                                      "--disable-background-networking",
                                      "--disable-component-update",
                                      "--disable-sync",
                                      "--host-resolver-rules=MAP * ~NOTFOUND",
                                      "--user-data-dir=" + (home / "profile").string(),
                                      "--virtual-time-budget=5000"};
        if (needs_no_sandbox()) {
            args.push_back("--no-sandbox");
        }
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(url);
        trix::Process p("/usr/bin/chromium", args, {{"HOME", home.string()}});
        auto exit = p.wait(120s);
        EXPECT_TRUE(exit) << "chromium still running";
        if (!exit) {
            p.signal(SIGKILL);
            p.wait(10s);
        }
        std::string out = p.out();
        if (exit && !exit->is_status(0)) {
            ADD_FAILURE() << "chromium: " << exit->describe() << "\n" << p.err();
        }
        return out;
    }
};

inline std::string file_url(const fs::path &p)
{
    return "file://" + trix::url_path(fs::absolute(p).lexically_normal().string());
}

// Loads each report in an iframe and writes what each page holds into the
// wrapper's DOM, a percent-encoded JSON array, for --dump-dom to hand over.
// The first iframe fills the window and the result is hidden, so that a
// screenshot shows that report alone.
inline const char *const kWrapper = R"(<!DOCTYPE html>
<html><head><style>html, body { margin: 0; overflow: hidden } iframe { display: block; border: 0 }</style></head>
<body><pre id="trix-result" hidden>pending</pre>
IFRAMES
<script>
window.addEventListener('load', () => {
  document.getElementById('trix-result').textContent = encodeURIComponent(JSON.stringify(
    [...document.querySelectorAll('iframe.report')].map(f => {
  let r;
  try {
    const d = f.contentDocument;
    const text = (tr, sel) => tr.querySelector(sel).textContent;
    const attrs = [];
    for (const e of d.querySelectorAll('*'))
      for (const a of e.attributes) if (a.name.startsWith('on')) attrs.push(e.tagName + ' ' + a.name);
    r = {
      title: d.title,
      facts: [...d.querySelectorAll('dl.about dt')].map(dt => [dt.textContent, dt.nextElementSibling.textContent]),
      rows: [...d.querySelectorAll('tbody tr')].map(tr => ({
        cls: tr.className, name: text(tr, '.name'), how: text(tr, '.how'), renderer: [...tr.querySelector('.renderer').childNodes].filter(n => n.nodeType === 3).map(n => n.textContent).join(''),
        driver: (tr.querySelector('.renderer .driver') || {}).textContent || null,
        size: text(tr, '.size'), status: text(tr, '.status'), cause: text(tr, '.cause'),
        colour: f.contentWindow.getComputedStyle(tr.querySelector('.status')).color,
        first: text(tr, '.first-right'), memory: text(tr, '.memory'),
        out: text(tr, 'pre.out'), err: text(tr, 'pre.err'),
        trace: (tr.querySelector('.trace a') || {}).href || null,
        replay: (tr.querySelector('.replay') || {}).textContent || null,
        calls: (tr.querySelector('pre.calls') || {}).textContent || null,
        captions: [...tr.querySelectorAll('figcaption')].map(c => c.textContent),
        images: [...tr.querySelectorAll('img')].map(i => ({
          src: i.src, link: i.parentElement.href, complete: i.complete,
          natural: [i.naturalWidth, i.naturalHeight], shown: [i.width, i.height],
          top: Math.round(i.getBoundingClientRect().top)}))})),
      images: d.images.length,
      // Whether the page fits the window's width: with its details closed,
      // and open (then closed again, for the screenshot); and what sticks
      // out past the right edge.
      fit: (() => {
        const root = d.documentElement, closed = root.scrollWidth;
        const shut = [...d.querySelectorAll('details:not([open])')];
        shut.forEach(x => x.open = true);
        const open = root.scrollWidth;
        const past = e => e.getBoundingClientRect().right > root.clientWidth + 0.5;
        const out = [...d.querySelectorAll('body *')].filter(e => past(e) && ![...e.children].some(past))
          .slice(0, 5).map(e => e.tagName + '.' + e.className + ' ' + Math.round(e.getBoundingClientRect().right));
        shut.forEach(x => x.open = false);
        return {client: root.clientWidth, scroll: closed, scroll_open: open, outside: out};
      })(),
      active: d.querySelectorAll('script, link, iframe, object, embed, base, form').length,
      handlers: attrs,
      resources: f.contentWindow.performance.getEntriesByType('resource').map(e => e.name)
    };
  } catch (e) { r = {error: String(e)}; }
  return r;
  })));
});
</script></body></html>
)";

inline std::vector<json> Chromium::inspect_all(const std::vector<fs::path> &reports,
                                               const std::optional<Shot> &shot)
{
    const Shot size = shot.value_or(Shot{});
    std::string frames;
    for (const auto &r : reports) {
        frames += "<iframe class=\"report\" src=\"" + file_url(r) + "\" width=\"" +
                  std::to_string(size.width) + "\" height=\"" + std::to_string(size.height) +
                  "\"></iframe>\n";
    }
    std::string page = kWrapper;
    page.replace(page.find("IFRAMES"), 7, frames);
    const fs::path wrapper = home / "check.html";
    std::ofstream(wrapper) << page;
    std::vector<std::string> flags{"--allow-file-access-from-files", "--dump-dom"};
    if (shot && !shot->file.empty()) {
        flags.insert(flags.end(), {"--hide-scrollbars", "--screenshot=" + shot->file.string(),
                                   "--window-size=" + std::to_string(shot->width) + "," +
                                       std::to_string(shot->height)});
    }
    const std::string dom = run(flags, file_url(wrapper));
    auto from = dom.find("<pre id=\"trix-result\"");
    if (from != std::string::npos) {
        from = dom.find('>', from);
    }
    std::vector<json> out(reports.size(), json::object());
    if (from == std::string::npos) {
        ADD_FAILURE() << "no result in the page:\n" << dom;
        return out;
    }
    ++from;
    const json all = json::parse(percent_decode(dom.substr(from, dom.find("</pre>", from) - from)));
    EXPECT_EQ(all.size(), reports.size()) << all.dump(2);
    for (size_t i = 0; i < std::min(all.size(), out.size()); ++i) {
        out[i] = all[i];
    }
    return out;
}

} // namespace chromium_detail

using chromium_detail::Chromium;
using chromium_detail::file_url;

} // namespace harness
