// The result model: what one run of the judge found, as every output reads
// it (the text report, the JSON, piglit's lines, JUnit, the matrix's table
// and the picture report), with the one JSON writer and reader of it.
#pragma once

#include "trix/judge.hpp"
#include "trix/loaded.hpp"
#include "trix/process.hpp"
#include "trix/trace.hpp"

#include <nlohmann/json_fwd.hpp>

#include "trix/outcome.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trix
{

using ordered_json = nlohmann::ordered_json;

// The program's three lines: GL_RENDERER, glGetError and the program error
// string, whose values may themselves hold line feeds.
struct Diagnostics {
    bool complete = false; // all three lines, in order, glGetError in hex
    std::string renderer, gl_error, program_error;
};

// One judged frame: the first, or the one after a resize.
struct StageResult {
    std::string name; // "first frame", "resized to WxH"
    std::string note; // what the judge had to settle for
    Status status = Status::Pass;
    std::string cause_id, cause;
    std::optional<Verdict> verdict; // read back from JSON: its summary, no mask
    std::optional<Image> image;     // the frame judged; not in the JSON
    std::optional<double> right_ms; // from the program's start, or from the resize
    double stage_ms = 0;            // from the same start to the verdict, before the hold
    bool redraw = false;            // a redraw the judge asked for, not the program's own frame
    bool begun = true;              // false: the run ended before the stage began (not in the JSON)
};

// An output asked for that could not be written (trix/output.hpp): the
// cause id it is reported under, the file, and the system's error.
struct OutputFailure {
    std::string cause_id, file, error;
    std::string what() const { return "cannot write " + file + ": " + error; }
};

struct RunResult {
    Status status = Status::Pass;
    std::string cause_id, cause;
    std::string display;
    bool private_server = false;
    bool judge_mapped = false; // the judge mapped the window itself: no window manager ran
    int unseen_runs = 0;       // runs started afresh because the first frame went unseen
    std::string server_kind, server_dir; // of a private server
    // What is kept of the program's output (trix::Output::text()).
    std::string out, err;
    std::uint64_t out_bytes = 0, err_bytes = 0;
    bool out_truncated = false, err_truncated = false;
    Diagnostics diag;
    // The OpenGL libraries and driver the program had loaded, read while it
    // ran; none if they could not be (it ended before its window was found).
    std::optional<LoadedGl> loaded;
    std::vector<StageResult> stages;
    std::optional<Exit> exit;
    long peak_rss_kib = 0;
    double wall_ms = 0;
    // Where the run's time went, beside the program's own first right frame:
    // the server's start and connection, the holds, Escape to the exit.
    std::optional<double> server_start_ms, exit_ms;
    double held_ms = 0;
    std::string png, wrong_png, expected_png; // each once written whole
    std::vector<OutputFailure> output_failures;
    int attempt = 0;                  // the matrix's count of a case's attempts; 0 elsewhere
    std::optional<TraceResult> trace; // with --trace: the run's apitrace, its calls and replay

    std::optional<double> first_right_ms() const;
    // The stages as piglit and JUnit count them: a run that ended before its
    // window was found ended in its first stage, so they see the same stages
    // however that race went.
    std::vector<StageResult> counted_stages() const;
    // The first verdict stands: later ones only follow from it. It is the
    // verdict of the stage it came in too, unless `of_stage` is false (it is
    // about the run as a whole). The status is status_for_cause(id).
    void conclude(const std::string &id, const std::string &cause, bool of_stage = true);
    // A verdict that replaces any other: the check could not go on, which
    // says nothing about the renderer.
    void cannot_judge(const std::string &id, const std::string &cause, bool of_stage = true);
    // An output of the run could not be written: recorded, and the verdict
    // only of a run that passed, for it never hides a failure.
    void output_failed(const OutputFailure &f);
};

// The JSON object of one run, and the run read back from one. The reader
// takes what the writer writes; a missing key reads as its default.
nlohmann::ordered_json to_json(const RunResult &run);
RunResult run_from_json(const nlohmann::ordered_json &j);
// `output_failures` of a run's or a check's JSON object: an array of
// {cause_id, file, error}.
nlohmann::ordered_json to_json(const std::vector<OutputFailure> &failures);
std::vector<OutputFailure> output_failures_from_json(const nlohmann::ordered_json &j);

} // namespace trix
