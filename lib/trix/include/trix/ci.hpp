// The judge as a citizen of driver CI: exit statuses for CTest, piglit's
// runners and git bisect; piglit's result lines; JUnit XML; expectation and
// flake lists in the format of piglit-runner's and deqp-runner's baselines,
// and retries.
#pragma once

#include "trix/result.hpp"

#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trix
{

// ---- What a run is reported as, once expectations and retries apply.

struct Reported {
    Status status = Status::Pass;
    bool fails = false; // the run as a whole fails (a pass can, when a failure was listed)
    std::string note;   // why, when it is not the plain outcome: "expected: listed as fail"
};

// Known failures (`name,Status` lines) and known flakes (one regular
// expression a line, ECMAScript, matched anywhere in the name).
class Expectations
{
  public:
    // Throw std::runtime_error "FILE:LINE: why" on a malformed line.
    void add_expectations(std::istream &in, const std::string &file);
    void add_flakes(std::istream &in, const std::string &file);
    // As above; also throw when the file cannot be read.
    void load_expectations(const std::string &path);
    void load_flakes(const std::string &path);
    // The lists named by a tool's --expectations and --flakes; an empty
    // path is no list.
    static Expectations load(const std::string &expectations, const std::string &flakes);

    // The listed status; nothing means the name is expected to pass.
    std::optional<Status> listed(const std::string &name) const;
    bool flaky(const std::string &name) const;

  private:
    std::map<std::string, std::pair<Status, int>> listed_; // with its line
    std::vector<std::regex> flakes_;
};

// The statuses of one run's attempts, first first, judged against the lists:
// any error makes an error (the run could not be judged); a changed outcome is
// a flake; a flaky name that did not pass is a flake; a listed status seen
// again is expected; a pass where a failure was listed fails the run so the
// list is kept current; an unlisted name must pass (a skip never fails).
Reported apply_expectations(const std::string &name, const std::vector<Status> &attempts,
                            const Expectations &expectations);

// Runs `attempt` and, while that would fail the run with a fail, crash or
// timeout (or an unexpected pass), up to `retries` times again. `attempts`
// receives each attempt's status.
Reported run_with_retry(const std::string &name, int retries, const Expectations &expectations,
                        const std::function<Status()> &attempt,
                        std::vector<Status> *attempts = nullptr);

// Whether `a` is worse than `b`: it fails the run and `b` does not, or it is
// more severe. Repeated runs are ranked so (a skip never hides a failure).
bool worse(const Reported &a, const Reported &b);
// The worse of the two; `a` on a tie.
Reported worst(const Reported &a, const Reported &b);

// ---- Exit statuses.

enum class ExitMode {
    Default, // pass 0, fail/crash/timeout 1, skip 77, error 2 (CTest, automake, meson)
    Piglit,  // -auto: pass 0, fail/error 1, anything else 0 with the result line saying so
    Bisect,  // pass 0, fail/crash/timeout/flake 1, skip/error 125 (git bisect run)
};

// Default mode takes `fails` from the lists (an expected fail exits 0, an
// unexpected pass 1); piglit and bisect report what was seen.
int exit_status(const Reported &r, ExitMode mode);
// Without any lists.
int exit_status(Status s, ExitMode mode);

// ---- piglit.

// piglit's own status for ours: error (the check could not run) is "fail",
// never a silent pass or skip; flake, which piglit lacks, is "warn".
const char *piglit_status(Status s);

// Each a line with its '\n'; names are JSON-escaped, spaced as piglit's C
// library spells them (piglit-runner matches the result line by regex).
std::string piglit_enumerate(const std::vector<std::string> &subtests);
std::string piglit_subtest(const std::string &name, Status s);
std::string piglit_result(Status s);

struct PiglitFlags {
    bool autorun = false; // -auto: no person watching, print the result lines
    bool fbo = false;     // -fbo: draw off the runner's display
    bool png = false;     // -png: write the capture to the working directory
};

// Removes -auto, -fbo and -png from `args` (argv without argv[0]) wherever
// they stand before a "--", so a parser that refuses one-dash long names
// never sees them; after "--" the arguments are the program's.
PiglitFlags take_piglit_flags(std::vector<std::string> &args);

// ---- JUnit XML.

struct JunitCase {
    std::string name, classname;
    double seconds = 0;
    Status status = Status::Pass;
    bool fails = false;            // shown as a failure (or error) rather than excused
    std::string type, message;     // cause id and cause
    std::string out;               // for <system-out>
    std::vector<std::string> pngs; // attached as [[ATTACHMENT|path]] (and a trace, if kept)
};

// Valid UTF-8 that XML 1.0 can hold: invalid bytes become U+FFFD, control
// characters other than tab, line feed and carriage return their visible
// pictures (U+2400 ...), so nothing a renderer or program prints is lost.
std::string xml_text(std::string_view s);

// One case per stage and one for the run as a whole, named uniquely from
// `name` and `label` (such as "run 2, attempt 1"; empty for a single run).
std::vector<JunitCase> junit_cases(const std::string &name, const std::string &label,
                                   const RunResult &run, const Reported &reported);

// The suite's <properties>: what the runs loaded, as `driver` (the driver
// files), `driver_version` and `opengl` (the OpenGL libraries), paths
// joined by ", "; a name once for each value the runs differ in.
using JunitProperties = std::vector<std::pair<std::string, std::string>>;
JunitProperties junit_properties(const std::vector<const RunResult *> &runs);

// Writes a <testsuites> with one <testsuite>, its `properties` first; fail,
// crash and timeout that fail the run are <failure message=cause
// type=cause-id>, an error <error>, a skip <skipped>; excused ones
// (expected, flake) pass with a note in <system-out>. Duplicate names get
// " #2" ... (GitLab keeps only the first). Written whole or not at all;
// throws OutputError (trix/output.hpp).
void write_junit(const std::string &path, const std::string &suite,
                 const std::vector<JunitCase> &cases, const JunitProperties &properties = {});

} // namespace trix
