// A run recorded with apitrace, for a driver developer to replay and attach
// to a bug: the recording environment (glxtrace.so preloaded), the calls of
// the recorded frames from `apitrace dump`, and a replay of one frame with
// glretrace on another renderer, its snapshot judged.
#pragma once

#include "trix/judge.hpp"
#include "trix/process.hpp"
#include "trix/size.hpp"

#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trix
{

using Env = std::map<std::string, std::string>;

// apitrace's GLX wrapper (Debian: apitrace), from where the package puts
// it; empty if there is none.
std::string find_glxtrace();

// The program's environment `env` with the run recorded to `file`. The
// wrapper goes first in LD_PRELOAD (the program's own, or else the one this
// process has), so that what it records is what the program called: a
// library preloaded after it stands on the implementation's side, and what
// it changes is not in the trace. The user's apitrace configuration is not
// read: it could change what the program is told.
Env recording_env(Env env, const std::string &wrapper, const std::string &file);

// One call of a dump, in the order the trace holds them (the order of
// replay: a call made from inside another comes before it).
struct TracedCall {
    unsigned long no = 0;
    std::string name;                                      // "glViewport"
    std::vector<std::pair<std::string, std::string>> args; // {"width", "250"}
    std::string ret;                                       // "" when none
    bool fake = false; // apitrace's own, not the program's (its size hints)
    std::string text;  // the call as dumped, without its number
    const std::string *arg(std::string_view name) const;
};

// Parses `apitrace dump --multiline=false` output: a call a line; comments
// and blank lines are skipped.
std::vector<TracedCall> parse_dump(std::string_view text);
// Runs `apitrace dump` on `trace`. Throws std::runtime_error if it fails.
std::vector<TracedCall> dump_trace(const std::string &trace, std::chrono::milliseconds timeout);

// A local parameter set for the fragment program.
struct ParamCall {
    unsigned long no = 0;
    unsigned index = 0;
    std::array<double, 4> value{};
};

// The calls of one frame: from the end of the one before to the call that
// finished it (glFlush, glFinish or glXSwapBuffers).
struct FrameCalls {
    unsigned long end = 0; // the call that finished the frame
    std::string end_name;
    Size viewport; // in force at its end
    std::vector<ParamCall> params;
    // The parameter calls, the draws (a glBegin ... glEnd is one line) and
    // the end, a line each: "38 glProgramLocalParameter4fARB(...)".
    std::vector<std::string> summary;
};

std::vector<FrameCalls> frames(const std::vector<TracedCall> &calls);

// The frame a stage judged: the first one finished at `size` (the window's
// size when the stage judged it) after call `after`. With no size (nothing
// was captured), the first frame after `after`.
const FrameCalls *frame_at(const std::vector<FrameCalls> &frames, std::optional<Size> size,
                           unsigned long after = 0);

struct ReplayOptions {
    std::string trace;
    unsigned long call = 0; // the call to snapshot after
    Size size;              // the frame's size: the snapshot is cut to it
    Env env;                // glretrace's, on top of this process's
    std::string fix;        // the replay fix library (replay-fix.c), preloaded
    std::string png;        // where the snapshot goes
    std::chrono::milliseconds timeout{30000};
};

struct Replay {
    bool ran = false;     // glretrace replayed the trace and the snapshot was read
    std::string error;    // why not
    std::string renderer; // GL_RENDERER of the replay
    std::optional<Image> image;
    std::optional<Verdict> verdict;
    std::string log; // glretrace's output, the last of it
};

// glretrace's environment (on top of this process's): `env` with the fix
// preloaded, by name where its folder holds a space or a colon.
Env replay_environment(Env env, const std::string &fix);

// Replays `opt.trace` with glretrace on a private Xvfb of its own, takes a
// snapshot after `opt.call`, writes it to `opt.png` and judges it. Never
// throws: what went wrong is in `error`.
Replay replay(const ReplayOptions &opt);

// How the replay's verdict and the run's compare.
enum class Conclusion {
    FollowsDriver, // the run was wrong, the replay on another renderer is right
    InCalls,       // the run was wrong, and so is the replay
    NotReproduced, // the run was wrong, the replay on the same renderer is right
    Agrees,        // the run was right, and so is the replay
    ReplayWrong,   // the run was right, the replay is wrong
    NoReplay,      // the replay did not run
};
Conclusion conclude(bool run_right, const Replay &replay, const std::string &run_renderer);
const char *conclusion_id(Conclusion c); // "follows-driver", "in-calls", ...
std::optional<Conclusion> parse_conclusion(std::string_view id);
// A sentence for the report that names the run's renderer (its GL_RENDERER)
// and the replay's: "the fault follows the driver: ...".
std::string conclusion_text(Conclusion c, const Replay &replay, const std::string &run_renderer);

// The replay's environment when none is asked for: a renderer other than
// the run's, since a right replay on the run's own says only that the fault
// did not come again: llvmpipe for a run on softpipe, softpipe for any
// other. The run's renderer is its GL_RENDERER or, where it printed none,
// the GALLIUM_DRIVER of its environment.
Env default_replay_env(const std::string &run_renderer, const Env &run_env);

// ---- What a check keeps of a run's trace.

struct RunResult;

struct TraceOptions {
    std::string dir;  // where the traces go; empty: no recording
    bool all = false; // keep (and replay) a passing run's trace too
    Env replay_env;   // empty: default_replay_env() of each run
    std::string glxtrace, fix;
};

// A run's trace: kept where the run did not pass (or with `all`), with the
// calls of the frame judged and their replay on another renderer.
struct TraceResult {
    std::string file;  // empty when dropped
    std::string error; // why the calls or the replay are missing
    std::string stage; // whose frame was replayed
    std::optional<FrameCalls> frame;
    Replay replay; // its image and log are not in the JSON
    Env replay_env;
    Conclusion conclusion = Conclusion::NoReplay;
    std::string capture_png, replay_png;
};

// After the run `r` recorded to `file`: drops the trace of a run that passed
// (unless opt.all); else reads the calls of the frame judged (the first
// finished at the size of the last stage begun, after the frames of the
// stages before: the frame a person saw first), replays it and judges the
// replay. The run's capture is written beside the replay's unless
// `r.png` has it already. `run_env` is the program's environment.
TraceResult keep_trace(const RunResult &r, const TraceOptions &opt, const std::string &file,
                       const Env &run_env, std::chrono::milliseconds timeout);

} // namespace trix
