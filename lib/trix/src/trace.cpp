/*
 * Turns a recorded OpenGL run into a judgement on where a wrong frame comes from. recording_env
 * makes the environment that records the trace. Afterwards keep_trace has the trace dumped as text
 * by apitrace, parsed into calls and cut into frames, picks the frame of the last stage begun, and
 * replays the trace up to that frame's last call on a virtual X server. The replayed picture is
 * judged, and conclude sets that verdict against the run's own. Call numbers tie the steps
 * together: the number that ends a frame is also the one glretrace is asked to snapshot.
 */
#include "trix/trace.hpp"

#include "trix/result.hpp"
#include "trix/xserver.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <unistd.h>

namespace trix
{

namespace
{

// No configuration file can be there: apitrace reads none, as when the
// user has none.
const char *const kNoConfig = "/dev/null/gltrace.conf";

// Keeps the last max bytes, where a program's final error stands; the dots come on top of max.
// With max 4, "abcdef" gives "...cdef".
std::string tail(const std::string &s, std::size_t max = 4000)
{
    return s.size() > max ? "..." + s.substr(s.size() - max) : s;
}

// "name = value, name = {a, b}, name = "x, y"": split at the top-level commas.
std::vector<std::pair<std::string, std::string>> split_args(std::string_view s)
{
    std::vector<std::pair<std::string, std::string>> out;
    int depth = 0;
    bool quoted = false;
    std::size_t start = 0;
    // Takes the piece from start up to end. An empty piece is dropped, so "()" gives no arguments.
    // The first " = " parts name from value, and a piece without one gets an empty name, as the
    // elements of an array do.
    auto add = [&](std::size_t end) {
        std::string a(s.substr(start, end - start));
        while (!a.empty() && a.front() == ' ') {
            a.erase(0, 1);
        }
        if (a.empty()) {
            return;
        }
        auto eq = a.find(" = ");
        if (eq == std::string::npos) {
            out.emplace_back("", a);
        } else {
            out.emplace_back(a.substr(0, eq), a.substr(eq + 3));
        }
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        // Inside quotes commas and brackets are plain text. A backslash skips the character after
        // it, so an escaped quote does not end the string.
        if (quoted) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                quoted = false;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == '{' || c == '(' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ')' || c == ']') {
            --depth;
        } else if (c == ',' && depth == 0) {
            add(i);
            start = i + 1;
        }
    }
    // No comma follows the last argument, so it is added here.
    add(s.size());
    return out;
}

// Where the argument list that opens at `open` closes, quotes heeded.
std::size_t closing(std::string_view s, std::size_t open)
{
    // Starts at the opening parenthesis itself, which brings depth to 1; the parenthesis that
    // brings it back to 0 is the match. In "f(a = (1), b = ")")" the one in quotes is passed over.
    // An argument list that never closes gives npos.
    int depth = 0;
    bool quoted = false;
    for (std::size_t i = open; i < s.size(); ++i) {
        char c = s[i];
        if (quoted) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                quoted = false;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')' && --depth == 0) {
            return i;
        }
    }
    return std::string_view::npos;
}

// A missing argument and a text that does not begin with a number both count as 0, so callers can
// pass the result of arg() unchecked.
double number(const std::string *s)
{
    return s ? std::strtod(s->c_str(), nullptr) : 0;
}

// A number as the dump shows it: 0.25, 1, -0.9.
std::string num(double v)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

bool ends_frame(const std::string &name)
{
    return name == "glFlush" || name == "glFinish" || name == "glXSwapBuffers";
}

// Matched by prefix, so the scalar and the vector forms both count, such as
// glProgramLocalParameter4fARB and glProgramLocalParameter4fvARB. frames tells the two apart by
// their arguments.
bool is_param(const std::string &name)
{
    return name.rfind("glProgramLocalParameter4", 0) == 0 ||
           name.rfind("glProgramEnvParameter4", 0) == 0;
}

bool is_draw(const std::string &name)
{
    // glDrawArrays, glDrawElements ..., not glDrawBuffer(s).
    const bool draws = name.rfind("glDraw", 0) == 0 && name.rfind("glDrawBuffer", 0) != 0;
    return draws || name == "glClear" || name.rfind("glRect", 0) == 0 || name == "glCallList" ||
           name == "glCallLists";
}

} // namespace

// Gives the first argument of that name, or null. The pointer leads into this call's args and
// holds only as long as they are neither changed nor destroyed.
const std::string *TracedCall::arg(std::string_view n) const
{
    for (const auto &[k, v] : args) {
        if (k == n) {
            return &v;
        }
    }
    return nullptr;
}

// The first readable candidate wins, so the paths set at build time go before the general ones. An
// empty string means that none could be read.
std::string find_glxtrace()
{
    std::vector<std::string> dirs;
#ifdef TRI_GLXTRACE_DEFAULT
    dirs.push_back(TRI_GLXTRACE_DEFAULT);
#endif
#ifdef TRI_LIBRARY_ARCHITECTURE
    dirs.push_back("/usr/lib/" TRI_LIBRARY_ARCHITECTURE "/apitrace/wrappers/glxtrace.so");
#endif
    dirs.push_back("/usr/lib/apitrace/wrappers/glxtrace.so");
    dirs.push_back("/usr/local/lib/apitrace/wrappers/glxtrace.so");
    for (const auto &p : dirs) {
        if (!p.empty() && access(p.c_str(), R_OK) == 0) {
            return p;
        }
    }
    return {};
}

Env recording_env(Env env, const std::string &wrapper, const std::string &file)
{
    std::string pre;
    // An LD_PRELOAD in env, even an empty one, goes before the one of this process. The value
    // found is carried on, since the entry set below replaces it for the program started.
    if (auto it = env.find("LD_PRELOAD"); it != env.end()) {
        pre = it->second;
    } else if (const char *own = getenv("LD_PRELOAD")) {
        pre = own;
    }
    // The loader searches preloaded libraries in the order listed, so the wrapper stands first and
    // its OpenGL functions are found before those of the libraries after it.
    env["LD_PRELOAD"] = pre.empty() ? wrapper : wrapper + ":" + pre;
    env["TRACE_FILE"] = file;
    env["GLTRACE_CONF"] = kNoConfig;
    return env;
}

// Reads one call per line, in the form "12 glGetError() = GL_NO_ERROR": number, name, arguments,
// result. A line that does not begin with a number and a space, or whose argument list does not
// close, is skipped without an error, so the calls may have gaps in their numbers.
std::vector<TracedCall> parse_dump(std::string_view text)
{
    std::vector<TracedCall> calls;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        std::string_view line =
            text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        std::size_t i = 0;
        while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) {
            ++i;
        }
        if (i == 0 || i >= line.size() || line[i] != ' ') {
            continue; // a comment, a blank line between frames
        }
        TracedCall c;
        // At least one digit is certain here, so stoul can fail only on a number too large for it;
        // that exception leaves the function.
        c.no = std::stoul(std::string(line.substr(0, i)));
        std::string_view rest = line.substr(i + 1);
        auto open = rest.find('(');
        // A missing opening parenthesis is passed on as npos, so the one test below covers both
        // cases.
        auto close = open == std::string_view::npos ? open : closing(rest, open);
        if (close == std::string_view::npos) {
            continue;
        }
        c.name = std::string(rest.substr(0, open));
        c.args = split_args(rest.substr(open + 1, close - open - 1));
        std::string_view after = rest.substr(close + 1);
        // The mark stands at the very end of the line, after any result. It is cut off first so
        // that it does not end up in ret; text keeps the line as dumped.
        const std::string_view fake = " // fake";
        if (after.size() >= fake.size() && after.substr(after.size() - fake.size()) == fake) {
            c.fake = true;
            after.remove_suffix(fake.size());
        }
        if (after.rfind(" = ", 0) == 0) {
            c.ret = std::string(after.substr(3));
        }
        c.text = std::string(rest);
        calls.push_back(std::move(c));
    }
    return calls;
}

std::vector<TracedCall> dump_trace(const std::string &trace, std::chrono::milliseconds timeout)
{
    // All of it: a dump is read whole, and an unfinished one parses short.
    Process dump("apitrace", {"dump", "--color=never", "--multiline=false", trace}, {},
                 std::size_t{1} << 30);
    // An empty result means the timeout ran out. That and an exit other than status 0 both throw,
    // so a partial dump is never parsed.
    auto exit = dump.wait(timeout);
    if (!exit || !exit->is_status(0)) {
        throw std::runtime_error("apitrace dump " + trace + " " +
                                 (exit ? exit->describe() : "did not end") + ": " +
                                 tail(dump.err(), 400));
    }
    return parse_dump(dump.out_kept().head);
}

// Collects parameters and summary lines into f until a call that ends a frame, then moves f out
// and starts a new one. Calls after the last such end belong to no finished frame and are dropped.
std::vector<FrameCalls> frames(const std::vector<TracedCall> &calls)
{
    std::vector<FrameCalls> out;
    FrameCalls f;
    // Kept outside f because the viewport is OpenGL state that lasts: a frame that does not set it
    // gets the one set earlier. The value in force at the frame's end is the one stored.
    Size viewport;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const auto &c = calls[i];
        if (c.name == "glViewport") {
            viewport = {static_cast<int>(number(c.arg("width"))),
                        static_cast<int>(number(c.arg("height")))};
        } else if (is_param(c.name)) {
            ParamCall p;
            p.no = c.no;
            p.index = static_cast<unsigned>(number(c.arg("index")));
            const auto *v = c.arg("params");
            if (v && v->size() > 2) { // the vector forms: params = {x, y, z, w}
                // The braces are cut off before splitting, as a comma inside them would not count
                // as top level. "{0.5, 1, 0, 1}" becomes four unnamed arguments, whose values are
                // read from second.
                auto parts = split_args(std::string_view(*v).substr(1, v->size() - 2));
                for (std::size_t k = 0; k < 4 && k < parts.size(); ++k) {
                    p.value[k] = number(&parts[k].second);
                }
            } else {
                const char *names[] = {"x", "y", "z", "w"};
                for (int k = 0; k < 4; ++k) {
                    p.value[k] = number(c.arg(names[k]));
                }
            }
            f.params.push_back(p);
            f.summary.push_back(std::to_string(c.no) + " " + c.name + "(index " +
                                std::to_string(p.index) + ": " + num(p.value[0]) + ", " +
                                num(p.value[1]) + ", " + num(p.value[2]) + ", " + num(p.value[3]) +
                                ")");
        } else if (c.name == "glBegin") {
            // One line for the primitive: its vertices and their colours.
            std::size_t j = i + 1;
            std::string vertices;
            int n = 0;
            // Looks ahead to glEnd and gathers just the vertices. A glBegin at call 10 closed at
            // call 14 gives a line such as "10-14 glBegin(GL_TRIANGLES) 3 vertices (0, 0) (1, 0)
            // (0, 1) glEnd()".
            for (; j < calls.size() && calls[j].name != "glEnd"; ++j) {
                if (calls[j].name.rfind("glVertex", 0) == 0) {
                    std::string v;
                    for (const auto &[k, val] : calls[j].args) {
                        v += (v.empty() ? "" : ", ") + val;
                    }
                    vertices += (n++ ? " " : "") + ("(" + v + ")");
                }
            }
            const auto *mode = c.arg("mode");
            std::string line = std::to_string(c.no);
            if (j < calls.size()) {
                line += "-" + std::to_string(calls[j].no);
            }
            f.summary.push_back(line + " glBegin(" + (mode ? *mode : "") + ") " +
                                std::to_string(n) + (n == 1 ? " vertex " : " vertices ") +
                                vertices + (j < calls.size() ? " glEnd()" : ""));
            // Goes on from glEnd, and the loop's own step passes it. Without a glEnd the lookahead
            // has used up the calls, so this ends the loop.
            i = j < calls.size() ? j : calls.size() - 1;
        } else if (is_draw(c.name) && !c.fake) {
            // Draws that the dump marks as fake are left out of the summary.
            f.summary.push_back(std::to_string(c.no) + " " + c.text);
        } else if (ends_frame(c.name)) {
            f.end = c.no;
            f.end_name = c.name;
            f.viewport = viewport;
            f.summary.push_back(std::to_string(c.no) + " " + c.name + "()");
            out.push_back(std::move(f));
            f = FrameCalls{};
        }
    }
    return out;
}

// The end must lie strictly past after, so passing the end of one frame finds a later one. Without
// a size any viewport fits. The pointer leads into the caller's vector, which must outlive it.
const FrameCalls *frame_at(const std::vector<FrameCalls> &frames, std::optional<Size> size,
                           unsigned long after)
{
    for (const auto &f : frames) {
        if (f.end > after && (!size || f.viewport == *size)) {
            return &f;
        }
    }
    return nullptr;
}

Env replay_environment(Env env, const std::string &fix)
{
    if (fix.empty()) {
        return env;
    }
    // LD_PRELOAD splits at spaces and colons: a fix in such a folder goes by
    // name, found through LD_LIBRARY_PATH.
    std::string name = fix;
    if (fix.find_first_of(" :") != std::string::npos) {
        const auto slash = fix.rfind('/');
        auto it = env.find("LD_LIBRARY_PATH");
        const char *own = getenv("LD_LIBRARY_PATH");
        // The variable set in env hides the one inherited from this process, so the older search
        // path is appended. A fix at "/my dir/fix.so" gives a path beginning with "/my dir" and
        // the preload name "fix.so".
        std::string path = it != env.end() ? it->second : own ? own : "";
        env["LD_LIBRARY_PATH"] = fix.substr(0, slash) + (path.empty() ? "" : ":" + path);
        name = fix.substr(slash + 1);
    }
    auto &pre = env["LD_PRELOAD"];
    pre = pre.empty() ? name : name + ":" + pre;
    return env;
}

// Replays the trace on a virtual X server of its own and judges the picture of one call. Failures
// do not throw: an exception becomes r.error, and ran turns true only once the picture has been
// cut, written and judged.
Replay replay(const ReplayOptions &opt)
{
    Replay r;
    try {
        Xvfb server(opt.size, 24, opt.timeout);
        Env env = replay_environment(opt.env, opt.fix);
        // Put in last, so that the server's own variables win over those of the options and the
        // replay draws on this server.
        for (const auto &[k, v] : server.client_env()) {
            env[k] = v;
        }
        const std::string prefix = opt.png + ".snapshot-";
        char name[32];
        // The call number is padded to ten digits to match the file name glretrace writes: call
        // 1234 is looked for as "0000001234.png" after the prefix.
        snprintf(name, sizeof name, "%010lu.png", opt.call);
        const std::string shot = prefix + name;
        // A picture left by an earlier replay would pass for this one's, so it goes before
        // glretrace starts.
        std::remove(shot.c_str());
        Process glretrace(
            "glretrace",
            {"--snapshot-prefix=" + prefix, "--snapshot=" + std::to_string(opt.call), opt.trace},
            env);
        auto exit = glretrace.wait(opt.timeout);
        if (!exit) {
            glretrace.terminate(Process::kTeardownGrace);
        }
        r.log = tail(glretrace.out() + glretrace.err());
        static const std::regex said("tri-replay: GL_RENDERER = ([^\n]*)");
        std::smatch m;
        // The search runs over the error output itself, since r.log may have lost its beginning.
        // The match points into this string, so it has to be a named one that outlives m. If the
        // line is absent, the renderer stays empty.
        const std::string err = glretrace.err();
        if (std::regex_search(err, m, said)) {
            r.renderer = m[1];
        }
        if (!exit || !exit->is_status(0) || access(shot.c_str(), R_OK) != 0) {
            std::remove(shot.c_str());
            r.error = "glretrace " + (exit ? exit->describe() : "did not end") +
                      (access(shot.c_str(), R_OK) != 0
                           ? " without a snapshot of call " + std::to_string(opt.call)
                           : std::string()) +
                      ": " + tail(glretrace.err(), 300);
            return r;
        }
        Image full = read_png(shot);
        std::remove(shot.c_str());
        // The replay's window only grows: the frame is its lower left part,
        // where the viewport's origin is.
        if (full.width < opt.size.width || full.height < opt.size.height) {
            r.error = "the snapshot is " + std::to_string(full.width) + "x" +
                      std::to_string(full.height) + ", smaller than the frame's " + opt.size.str();
            return r;
        }
        Image cut = Image::rgb8(opt.size.width, opt.size.height);
        // Rows count from the top, so the lower part starts at the difference in height. With a
        // snapshot 300 high and a frame 200 high, dy is 100 and row 0 of the cut is row 100 of the
        // snapshot.
        const int dy = full.height - opt.size.height;
        for (int y = 0; y < cut.height; ++y) {
            for (int x = 0; x < cut.width; ++x) {
                cut.set(x, y, full.at(x, y + dy));
            }
        }
        write_png(cut, opt.png);
        r.verdict = judge(cut);
        r.image = std::move(cut);
        r.ran = true;
    } catch (const std::exception &e) {
        r.error = e.what();
    }
    return r;
}

// Weighs the run's result against the replay's. A right run is either confirmed or contradicted.
// For a wrong run, a replay that is wrong too puts the fault in the calls; a right one blames the
// driver, unless both used the same renderer, which shows only that the fault did not recur. An
// unknown replay renderer counts as a different one.
Conclusion conclude(bool run_right, const Replay &replay, const std::string &run_renderer)
{
    if (!replay.ran || !replay.verdict) {
        return Conclusion::NoReplay;
    }
    if (run_right) {
        return replay.verdict->right ? Conclusion::Agrees : Conclusion::ReplayWrong;
    }
    if (!replay.verdict->right) {
        return Conclusion::InCalls;
    }
    return !replay.renderer.empty() && replay.renderer == run_renderer ? Conclusion::NotReproduced
                                                                       : Conclusion::FollowsDriver;
}

const char *conclusion_id(Conclusion c)
{
    switch (c) {
    case Conclusion::FollowsDriver:
        return "follows-driver";
    case Conclusion::InCalls:
        return "in-calls";
    case Conclusion::NotReproduced:
        return "not-reproduced";
    case Conclusion::Agrees:
        return "agrees";
    case Conclusion::ReplayWrong:
        return "replay-wrong";
    case Conclusion::NoReplay:
        break;
    }
    return "no-replay";
}

// Compares against conclusion_id, so the spellings stand in one place. A new conclusion must also
// join this list to be read back; an unknown id gives nullopt.
std::optional<Conclusion> parse_conclusion(std::string_view id)
{
    for (auto c : {Conclusion::FollowsDriver, Conclusion::InCalls, Conclusion::NotReproduced,
                   Conclusion::Agrees, Conclusion::ReplayWrong, Conclusion::NoReplay}) {
        if (id == conclusion_id(c)) {
            return c;
        }
    }
    return std::nullopt;
}

// Replay must be the one the conclusion was drawn from: the texts for InCalls and ReplayWrong read
// its verdict without a test, which conclude makes sure is there when it returns them.
std::string conclusion_text(Conclusion c, const Replay &replay, const std::string &run_renderer)
{
    const std::string on = replay.renderer.empty() ? "the replay's renderer" : replay.renderer;
    const std::string run = run_renderer.empty() ? "its renderer" : run_renderer;
    switch (c) {
    case Conclusion::FollowsDriver:
        return "the fault follows the driver: the calls replayed on " + on +
               " draw a right frame, where the run on " + run + " drew a wrong one";
    case Conclusion::InCalls:
        return "the fault is in the calls: replayed on " + on + " they draw a wrong frame too (" +
               replay.verdict->cause + "), as the run on " + run + " did";
    case Conclusion::NotReproduced:
        return "the fault did not come again: replayed on the run's own renderer (" + on +
               "), the calls draw a right frame; --replay-env GALLIUM_DRIVER=NAME replays them "
               "on another";
    case Conclusion::Agrees:
        return "the replay agrees: replayed on " + on +
               ", the calls draw a right frame, as the run on " + run + " did";
    case Conclusion::ReplayWrong:
        return "the replay on " + on + " draws a wrong frame where the run on " + run +
               " drew a right one (" + replay.verdict->cause + ")";
    case Conclusion::NoReplay:
        break;
    }
    return "the trace could not be replayed: " + replay.error;
}

// Picks a software driver other than the run's, since a replay on the same one could not tell a
// driver's fault from one in the calls. A softpipe run is replayed on llvmpipe, any other on
// softpipe. The variable the run was given counts only when its renderer is unknown.
Env default_replay_env(const std::string &run_renderer, const Env &run_env)
{
    bool softpipe = run_renderer.rfind("softpipe", 0) == 0;
    if (run_renderer.empty()) {
        auto it = run_env.find("GALLIUM_DRIVER");
        softpipe = it != run_env.end() && it->second == "softpipe";
    }
    return {{"GALLIUM_DRIVER", softpipe ? "llvmpipe" : "softpipe"}};
}

TraceResult keep_trace(const RunResult &r, const TraceOptions &opt, const std::string &file,
                       const Env &run_env, std::chrono::milliseconds timeout)
{
    TraceResult t;
    // A passing run has nothing to explain, so its trace is deleted unless all traces were asked
    // for.
    if (r.status == Status::Pass && !opt.all) {
        std::remove(file.c_str());
        return t;
    }
    if (access(file.c_str(), R_OK) != 0) {
        t.error = "the program left no trace: it made no OpenGL call";
        return t;
    }
    // From here on the trace is kept and named in the result, even when a later step fails and
    // sets error.
    t.file = file;
    t.replay_env =
        opt.replay_env.empty() ? default_replay_env(r.diag.renderer, run_env) : opt.replay_env;
    std::vector<FrameCalls> recorded;
    try {
        recorded = frames(dump_trace(file, timeout));
    } catch (const std::exception &e) {
        t.error = e.what();
        return t;
    }
    // Each stage's frame is the first finished at its size after the one
    // before's.
    const FrameCalls *f = nullptr;
    unsigned long after = 0;
    std::optional<Size> size;
    const StageResult *judged = nullptr; // the last stage begun
    // Walks the stages in order to pair each with its frame. If stages of the same size end at
    // calls 120 and 300, the first takes 120 and the second searches only past it. The walk stops
    // at the first stage not begun or without a frame, so f and judged describe the last one
    // tried.
    for (const auto &st : r.stages) {
        if (!st.begun) {
            break;
        }
        judged = &st;
        // Without a verdict the stage's size is unknown, and the size of the stage before must not
        // be used for it, so any frame will do.
        size.reset();
        if (st.verdict) {
            size = Size{st.verdict->width, st.verdict->height};
        }
        f = frame_at(recorded, size, after);
        if (!f) {
            break;
        }
        after = f->end;
        t.stage = st.name;
    }
    // No stage was begun, so the first finished frame of any size stands in.
    if (!judged) {
        f = frame_at(recorded, std::nullopt);
        t.stage = "first frame";
    }
    if (!f) {
        t.error = "the trace holds no finished frame" + (size ? " at " + size->str() : "") + " (" +
                  (judged ? judged->name : std::string("first frame")) + ")";
        t.stage.clear();
        return t;
    }
    // A copy, because f points into recorded, which ends with this function.
    t.frame = *f;
    // The pictures take the trace's name without its ending: "run.trace" gives "run-replay.png"
    // and "run-capture.png".
    const std::string stem = file.substr(0, file.rfind(".trace"));
    ReplayOptions ro;
    ro.trace = file;
    // The call that ends the frame is the one to snapshot, as the whole frame has been drawn by
    // then.
    ro.call = f->end;
    ro.size = f->viewport;
    ro.env = t.replay_env;
    ro.fix = opt.fix;
    ro.png = stem + "-replay.png";
    ro.timeout = timeout;
    t.replay = replay(ro);
    if (t.replay.ran) {
        t.replay_png = ro.png;
    }
    t.conclusion = conclude(r.status == Status::Pass, t.replay, r.diag.renderer);
    // The run's picture beside the replay's.
    if (!r.png.empty()) {
        t.capture_png = r.png;
    } else if (judged && judged->image) {
        t.capture_png = stem + "-capture.png";
        try {
            write_png(*judged->image, t.capture_png);
        } catch (const std::exception &) {
            t.capture_png.clear();
        }
    }
    return t;
}

} // namespace trix
