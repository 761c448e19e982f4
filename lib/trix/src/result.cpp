/*
 * Turns a run's outcome into ordered JSON and back, and settles which cause a run and its stages
 * are given. Writing goes from the run through its stages, their verdicts and the optional trace;
 * reading mirrors that path with the helpers that look up a key and fall back when it is absent.
 * Optional parts are null or left out in the JSON, and their presence there is what sets them
 * again on reading. Some values are derived and written for the reader's sake only, so a field
 * added here needs a line in the writer and one in the reader.
 */
#include "trix/result.hpp"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cmath>

namespace trix
{

namespace
{

using json = nlohmann::ordered_json;

// One line: the implementation's messages may hold line feeds of their own.
std::string one_line(std::string s)
{
    // Trailing space goes first, so that a final line feed leaves no dangling separator: "a\nb\n"
    // becomes "a / b". The cast matters because isspace is undefined for negative char values.
    while (!s.empty() && isspace(static_cast<unsigned char>(s.back()))) {
        s.pop_back();
    }
    // The replacement holds no line feed itself, so each pass removes one and the loop ends.
    for (size_t i; (i = s.find('\n')) != std::string::npos;) {
        s.replace(i, 1, " / ");
    }
    return s;
}

json colour(Rgbf c)
{
    return json::array({c.r, c.g, c.b});
}

// Channels are scaled from 0..255 to 0..1, so 255 is written as 1.0 and 128 as about 0.502;
// rgb8_at() undoes this.
json colour(Rgb8 c)
{
    return json::array({c.r / 255.0, c.g / 255.0, c.b / 255.0});
}

json optional_number(const std::optional<double> &v)
{
    return v ? json(*v) : json(nullptr);
}

// An empty string and an unset one are the same here: both become null, which string_at() reads
// back as empty.
json optional_string(const std::string &s)
{
    return s.empty() ? json(nullptr) : json(s);
}

// A missing key, a null and a value of another type all give an empty string. contains() must come
// first, since operator[] on a const object must not be given a key that is absent.
std::string string_at(const json &j, const char *key)
{
    return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

// Null gives nothing, which is how an unset optional_number() comes back. Unlike json::value(),
// this does not throw when the key holds another type.
std::optional<double> number_at(const json &j, const char *key)
{
    if (j.contains(key) && j[key].is_number()) {
        return j[key].get<double>();
    }
    return std::nullopt;
}

// A missing or unknown verdict reads as Error, so an incomplete record cannot pass for a good one.
Status status_at(const json &j)
{
    return parse_status(j.value("verdict", "error")).value_or(Status::Error);
}

// Anything but an array of three, null included, gives a default colour; the elements themselves
// must be numbers, or get() throws.
Rgbf rgbf_at(const json &j)
{
    if (!j.is_array() || j.size() != 3) {
        return {};
    }
    return {j[0].get<double>(), j[1].get<double>(), j[2].get<double>()};
}

Rgb8 rgb8_at(const json &j)
{
    // Rounded, not truncated: a channel divided by 255 and multiplied again may land just below
    // the whole number it came from, and a plain cast would then lose one.
    auto c = rgbf_at(j);
    auto q = [](double v) { return static_cast<std::uint8_t>(std::lround(v * 255)); };
    return {q(c.r), q(c.g), q(c.b)};
}

json stage_json(const StageResult &s)
{
    json st{{"name", s.name},
            {"verdict", status_name(s.status)},
            {"cause_id", s.cause_id},
            {"cause", s.cause},
            {"note", s.note},
            {"redraw", s.redraw},
            {"right_frame_ms", optional_number(s.right_ms)},
            {"stage_ms", s.stage_ms}};
    // These keys are written only for a judged stage. stage_from_json() takes the presence of
    // "right" as the sign that there was a verdict, so that key must not be written without one.
    if (s.verdict) {
        const auto &v = *s.verdict;
        st["right"] = v.right;
        st["width"] = v.width;
        st["height"] = v.height;
        st["bits_per_channel"] = v.bits;
        st["tolerance"] = v.tolerance;
        // The verdict's own cause is kept apart from the stage's "cause_id", since conclude() can
        // give the stage a cause that did not come from the verdict.
        st["judged_cause_id"] = v.cause_id;
        json regions = json::array();
        for (const auto &rep : v.regions) {
            regions.push_back({{"name", region_name(rep.region)},
                               {"expected", colour(rep.expected)},
                               {"most_seen", colour(rep.most_seen)},
                               {"wrong", rep.wrong},
                               {"total", rep.total}});
        }
        st["regions"] = regions;
    }
    return st;
}

StageResult stage_from_json(const json &s)
{
    StageResult st;
    st.name = string_at(s, "name");
    st.note = string_at(s, "note");
    st.status = status_at(s);
    st.cause_id = string_at(s, "cause_id");
    st.cause = string_at(s, "cause");
    st.redraw = s.value("redraw", false);
    // Not stored as such: a stage counts as begun unless its cause says that it was not run.
    st.begun = st.cause_id != cause::not_run;
    st.right_ms = number_at(s, "right_frame_ms");
    st.stage_ms = number_at(s, "stage_ms").value_or(0);
    if (s.contains("right")) {
        Verdict v;
        v.right = s.value("right", false);
        v.width = s.value("width", 0);
        v.height = s.value("height", 0);
        if (s.contains("bits_per_channel")) {
            // A shorter array throws here, while a missing key leaves the default.
            v.bits = s["bits_per_channel"].get<std::array<int, 3>>();
        }
        if (s.contains("tolerance")) {
            v.tolerance = s["tolerance"].get<std::array<double, 3>>();
        }
        v.cause_id = string_at(s, "judged_cause_id");
        const json regions = s.value("regions", json::array());
        // Regions are matched by position, not by the "name" written beside them, so the order in
        // the JSON has to stay that of the Region values. Both sizes bound the loop: a shorter
        // list leaves the remaining regions at their defaults, and extra entries are ignored.
        for (size_t r = 0; r < v.regions.size() && r < regions.size(); ++r) {
            auto &rep = v.regions[r];
            rep.region = static_cast<Region>(r);
            rep.expected = rgbf_at(regions[r].value("expected", json()));
            rep.most_seen = rgb8_at(regions[r].value("most_seen", json()));
            // The type of the default is the type value() returns, hence the long literals for the
            // pixel counts.
            rep.wrong = regions[r].value("wrong", 0L);
            rep.total = regions[r].value("total", 0L);
        }
        st.verdict = v;
    }
    return st;
}

// Without a frame, "replay" and "conclusion" are null whatever the trace holds, but
// "conclusion_id" is still written.
json trace_json(const TraceResult &t, const std::string &run_renderer)
{
    json j;
    j["file"] = optional_string(t.file);
    j["error"] = t.error;
    j["stage"] = optional_string(t.stage);
    if (t.frame) {
        json params = json::array();
        for (const auto &p : t.frame->params) {
            params.push_back({{"call", p.no}, {"index", p.index}, {"value", p.value}});
        }
        j["frame"] = {{"end_call", t.frame->end},
                      {"end", t.frame->end_name},
                      {"width", t.frame->viewport.width},
                      {"height", t.frame->viewport.height},
                      {"params", params},
                      {"calls", t.frame->summary}};
    } else {
        j["frame"] = nullptr;
    }
    const auto &rp = t.replay;
    // Null when the replay was not judged; "right", "cause_id" and "cause" are then null together.
    // Of a replay's verdict only these three are kept, not its size or regions.
    const auto *v = rp.verdict ? &*rp.verdict : nullptr;
    j["replay"] = t.frame ? json{{"renderer", optional_string(rp.renderer)},
                                 {"env", t.replay_env},
                                 {"ran", rp.ran},
                                 {"error", rp.error},
                                 {"png", optional_string(t.replay_png)},
                                 {"right", v ? json(v->right) : json(nullptr)},
                                 {"cause_id", v ? json(v->cause_id) : json(nullptr)},
                                 {"cause", v ? json(v->cause) : json(nullptr)}}
                          : json(nullptr);
    j["conclusion_id"] = conclusion_id(t.conclusion);
    // Text made afresh from the conclusion, the replay and the run's renderer. trace_from_json()
    // reads only the id, so whatever the text depends on has to survive the round trip too.
    j["conclusion"] =
        t.frame ? json(conclusion_text(t.conclusion, rp, run_renderer)) : json(nullptr);
    j["capture_png"] = optional_string(t.capture_png);
    return j;
}

TraceResult trace_from_json(const json &j)
{
    TraceResult t;
    t.file = string_at(j, "file");
    t.error = string_at(j, "error");
    t.stage = string_at(j, "stage");
    if (j.contains("frame") && j["frame"].is_object()) {
        const json &f = j["frame"];
        FrameCalls fc;
        fc.end = f.value("end_call", 0UL);
        fc.end_name = string_at(f, "end");
        fc.viewport = {f.value("width", 0), f.value("height", 0)};
        for (const auto &p : f.value("params", json::array())) {
            ParamCall pc;
            pc.no = p.value("call", 0UL);
            pc.index = p.value("index", 0U);
            // Only a value of exactly four elements is taken; otherwise the call is still listed,
            // with its default value.
            if (p.contains("value") && p["value"].is_array() && p["value"].size() == 4) {
                pc.value = p["value"].get<std::array<double, 4>>();
            }
            fc.params.push_back(pc);
        }
        for (const auto &line : f.value("calls", json::array())) {
            if (line.is_string()) {
                fc.summary.push_back(line.get<std::string>());
            }
        }
        t.frame = fc;
    }
    if (j.contains("replay") && j["replay"].is_object()) {
        const json &rp = j["replay"];
        t.replay.renderer = string_at(rp, "renderer");
        t.replay.ran = rp.value("ran", false);
        t.replay.error = string_at(rp, "error");
        t.replay_png = string_at(rp, "png");
        if (rp.contains("env") && rp["env"].is_object()) {
            t.replay_env = rp["env"].get<Env>();
        }
        // A boolean here means that the replay was judged; null leaves the verdict unset, which is
        // not the same as a wrong picture.
        if (rp.contains("right") && rp["right"].is_boolean()) {
            Verdict v;
            v.right = rp["right"].get<bool>();
            v.cause_id = string_at(rp, "cause_id");
            v.cause = string_at(rp, "cause");
            t.replay.verdict = v;
        }
    }
    // A missing or unknown id falls back to NoReplay.
    t.conclusion = parse_conclusion(string_at(j, "conclusion_id")).value_or(Conclusion::NoReplay);
    t.capture_png = string_at(j, "capture_png");
    return t;
}

} // namespace

// Looks at the first stage alone: if that one never had a right frame, the result is empty even
// when a later stage did.
std::optional<double> RunResult::first_right_ms() const
{
    return stages.empty() ? std::nullopt : stages.front().right_ms;
}

std::vector<StageResult> RunResult::counted_stages() const
{
    if (!stages.empty()) {
        return stages;
    }
    StageResult first;
    first.name = "first frame";
    first.status = status;
    first.cause_id = cause_id;
    first.cause = cause;
    return {first};
}

// The first cause that is not a pass stays: later calls leave the run's status alone. The last
// stage is checked separately, so if stage one ends with cause A and stage two with cause B, the
// run reports A while each stage keeps its own.
void RunResult::conclude(const std::string &id, const std::string &why, bool of_stage)
{
    const Status s = status_for_cause(id);
    if (status == Status::Pass) {
        status = s;
        cause_id = id;
        cause = one_line(why);
    }
    if (of_stage && !stages.empty() && stages.back().status == Status::Pass) {
        stages.back().status = s;
        stages.back().cause_id = id;
        stages.back().cause = one_line(why);
    }
}

// Overrides what was concluded before: setting the status back to Pass lets conclude() write
// again. Only the run is reset, so a last stage that already has a status other than Pass keeps
// it.
void RunResult::cannot_judge(const std::string &id, const std::string &why, bool of_stage)
{
    status = Status::Pass;
    conclude(id, why, of_stage);
}

void RunResult::output_failed(const OutputFailure &f)
{
    output_failures.push_back(f);
    // Each failure is recorded, but it changes the verdict only of a run that passed so far. An
    // earlier cause is kept, and the stages are left as judged.
    if (status == Status::Pass) {
        cannot_judge(f.cause_id, f.what(), false);
    }
}

json to_json(const std::vector<OutputFailure> &failures)
{
    json a = json::array();
    for (const auto &f : failures) {
        a.push_back({{"cause_id", f.cause_id}, {"file", f.file}, {"error", f.error}});
    }
    return a;
}

// Takes the object that holds the "output_failures" key, whereas to_json() for the list returns
// the bare array. A missing key means no failures.
std::vector<OutputFailure> output_failures_from_json(const json &j)
{
    std::vector<OutputFailure> failures;
    if (j.contains("output_failures") && j["output_failures"].is_array()) {
        for (const auto &f : j["output_failures"]) {
            failures.push_back(
                {string_at(f, "cause_id"), string_at(f, "file"), string_at(f, "error")});
        }
    }
    return failures;
}

json to_json(const RunResult &r)
{
    json j;
    j["verdict"] = status_name(r.status);
    // The same value under a second key; run_from_json() reads only "verdict".
    j["status"] = status_name(r.status);
    j["cause_id"] = r.cause_id;
    j["cause"] = r.cause;
    j["display"] = r.display;
    j["private_server"] = r.private_server;
    j["judge_mapped_window"] = r.judge_mapped;
    j["unseen_reruns"] = r.unseen_runs;
    // The kind decides whether there is a server entry at all: with an empty kind, the folder is
    // not written either.
    j["server"] = r.server_kind.empty() ? json(nullptr)
                                        : json{{"kind", r.server_kind},
                                               {"runtime_dir", optional_string(r.server_dir)}};
    // Written only when complete, so on reading the object's presence alone sets `complete` again.
    j["diagnostics"] = r.diag.complete ? json{{"renderer", r.diag.renderer},
                                              {"gl_error", r.diag.gl_error},
                                              {"program_error_string", r.diag.program_error}}
                                       : json(nullptr);
    j["loaded"] = r.loaded ? json{{"driver", r.loaded->driver},
                                  {"version", optional_string(r.loaded->version)},
                                  {"opengl", r.loaded->opengl}}
                           : json(nullptr);
    j["stdout"] = r.out;
    j["stdout_bytes"] = r.out_bytes;
    j["stdout_truncated"] = r.out_truncated;
    j["stderr"] = r.err;
    j["stderr_bytes"] = r.err_bytes;
    j["stderr_truncated"] = r.err_truncated;
    json stages = json::array();
    for (const auto &s : r.stages) {
        stages.push_back(stage_json(s));
    }
    j["stages"] = stages;
    // Derived from the first stage and not read back; the stages restore it.
    j["first_right_frame_ms"] = optional_number(r.first_right_ms());
    j["wall_ms"] = r.wall_ms;
    j["server_start_ms"] = optional_number(r.server_start_ms);
    j["held_ms"] = r.held_ms;
    j["exit_ms"] = optional_number(r.exit_ms);
    // Exactly one of "status" and "signal" is a number: an exit with code 3 gives 3 and null, an
    // end by signal 11 gives null and 11. The reader tells the two apart by that.
    j["exit"] = r.exit ? json{{"description", r.exit->describe()},
                              {"status", r.exit->signaled ? json(nullptr) : json(r.exit->code)},
                              {"signal", r.exit->signaled ? json(r.exit->signal) : json(nullptr)}}
                       : json(nullptr);
    j["peak_rss_kib"] = r.peak_rss_kib;
    j["png"] = optional_string(r.png);
    j["wrong_png"] = optional_string(r.wrong_png);
    j["expected_png"] = optional_string(r.expected_png);
    // Left out, not null, when there is nothing to tell; likewise "attempt" when it is 0, the
    // value the reader falls back to.
    if (!r.output_failures.empty()) {
        j["output_failures"] = to_json(r.output_failures);
    }
    if (r.attempt > 0) {
        j["attempt"] = r.attempt;
    }
    if (r.trace) {
        // The renderer as the JSON has it, so that the text reads back the same.
        j["trace"] = trace_json(*r.trace, r.diag.complete ? r.diag.renderer : "");
    }
    return j;
}

RunResult run_from_json(const json &j)
{
    RunResult r;
    // Something other than an object gives a default result; value() would throw on it. Within an
    // object, value() still throws where a key is present with the wrong type.
    if (!j.is_object()) {
        return r;
    }
    r.status = status_at(j);
    r.cause_id = string_at(j, "cause_id");
    r.cause = string_at(j, "cause");
    r.display = string_at(j, "display");
    r.private_server = j.value("private_server", false);
    r.judge_mapped = j.value("judge_mapped_window", false);
    r.unseen_runs = j.value("unseen_reruns", 0);
    if (j.contains("server") && j["server"].is_object()) {
        r.server_kind = string_at(j["server"], "kind");
        r.server_dir = string_at(j["server"], "runtime_dir");
    }
    if (j.contains("diagnostics") && j["diagnostics"].is_object()) {
        const auto &d = j["diagnostics"];
        r.diag.complete = true;
        r.diag.renderer = string_at(d, "renderer");
        r.diag.gl_error = string_at(d, "gl_error");
        r.diag.program_error = string_at(d, "program_error_string");
    }
    if (j.contains("loaded") && j["loaded"].is_object()) {
        const auto &l = j["loaded"];
        LoadedGl loaded;
        loaded.driver = l.value("driver", std::vector<std::string>{});
        loaded.opengl = l.value("opengl", std::vector<std::string>{});
        loaded.version = string_at(l, "version");
        r.loaded = loaded;
    }
    r.out = string_at(j, "stdout");
    // The typed default keeps the count at 64 bits: with a plain 0 it would be read as an int, and
    // 5000000000 bytes would not fit.
    r.out_bytes = j.value("stdout_bytes", std::uint64_t{0});
    r.out_truncated = j.value("stdout_truncated", false);
    r.err = string_at(j, "stderr");
    r.err_bytes = j.value("stderr_bytes", std::uint64_t{0});
    r.err_truncated = j.value("stderr_truncated", false);
    for (const auto &s : j.value("stages", json::array())) {
        r.stages.push_back(stage_from_json(s));
    }
    r.wall_ms = number_at(j, "wall_ms").value_or(0);
    r.server_start_ms = number_at(j, "server_start_ms");
    r.held_ms = number_at(j, "held_ms").value_or(0);
    r.exit_ms = number_at(j, "exit_ms");
    if (j.contains("exit") && j["exit"].is_object()) {
        const auto &e = j["exit"];
        Exit x;
        // The signal's being a number is what marks an end by signal; the null written for a
        // normal exit leaves this false.
        x.signaled = e.contains("signal") && e["signal"].is_number();
        x.signal = x.signaled ? e["signal"].get<int>() : 0;
        x.code = e.contains("status") && e["status"].is_number() ? e["status"].get<int>() : 0;
        r.exit = x;
    }
    r.peak_rss_kib = j.value("peak_rss_kib", 0L);
    r.png = string_at(j, "png");
    r.wrong_png = string_at(j, "wrong_png");
    r.expected_png = string_at(j, "expected_png");
    r.output_failures = output_failures_from_json(j);
    r.attempt = j.value("attempt", 0);
    if (j.contains("trace") && j["trace"].is_object()) {
        r.trace = trace_from_json(j["trace"]);
    }
    return r;
}

} // namespace trix
