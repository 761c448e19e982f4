#!/usr/bin/env python3
"""The benchmark: each figure measured side by side with its floor in one run,
the order alternated within rounds (ABBA), as the median of the paired ratios
with its spread (the middle half, and the extremes).

Run through bench/run, which builds first. Parts:
  program  tri-param against tri-fixed (the same image, no fragment program):
           time to the first right frame (its capture) and peak memory
  judge    the judge's whole default run (hold included) against the program's
           own time to its first right frame, and against tri-floor, the least
           harness for the same job, holding as long: the judge's overhead
           beyond server start, the program's start to a judged first frame,
           the hold and the exit, both timed from outside as whole processes
  sizes    the judge's whole run at 250x250 (its default run: the first frame,
           judged and held), 1000x1000, 2000x2000 and 4000x4000 (--size WxH:
           the first frame at 250x250, judged and held, then a resize to WxH,
           its frame judged and held) against tri-floor WxH --hold 150 at the
           same size (the default run: no size), which does the same stages:
           Xvfb as large, the program, its window, a finished frame (damage,
           then GLUT idleness), one read as the judge reads and one scan, a
           150 ms hold; with a size the resize, a redraw asked for, a finished
           frame, one read, one scan, a 150 ms hold; then Escape and the
           exit. Both hold 150 ms a stage (the judge's default). Beyond that
           the judge waits for 10 ms without damage before a frame is
           finished (reading the window meanwhile), counts its marker, judges
           the frame, and ends each hold with a look at the window compared
           band by band; the floor does none of these. Both are timed from
           outside as whole processes, a round at each size in turn, ABBA;
           then each phase's difference, pair by pair
  resize   the resize stage at 2000x2000 against the floor's (resize, redraw,
           one capture, one scan)
  repeat   --repeat 20 on one reused server against the judge before this
           project reused it (built from git, revision BASE)
  capture  reading a 4000x4000 window as the judge does (judge-bench's read)
           against one XShmGetImage of it (judge-bench's shm), interleaved;
           and the judge's own peak memory at --size 4000x4000 against
           tri-floor's at 4000x4000 (VmHWM of each process, read while it
           runs)
  matrix   4 cases in parallel against the slowest of them and their sum; and
           the throughput of N cases run by the matrix at -j 1, 4 and the
           number of cores (its servers kept by its workers) against the same
           N cases run as one tri-floor each, as many at once, the same hold,
           both timed from outside as whole runs
  suite    the whole suite (ctest, label scripts left out) on 2 cores at its
           test command's parallelism, with its shared servers' spec file
           where the build has one: its wall against its CPU time / 2 (the
           CPU of every process it started, those that outlived their test
           too),
           and its CPU against that of the suite of revision SUITE_BASE
           (built from git), whole and for the tests both have, alternated
"""
import argparse
import concurrent.futures
import ctypes
import json
import os
import random
import re
import resource
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build")
CHECK = os.path.join(BUILD, "tools", "tri-param-check")
MATRIX = os.path.join(BUILD, "tools", "tri-param-matrix")
FLOOR = os.path.join(BUILD, "bench", "tri-floor")
PROGRAM = os.path.join(BUILD, "progs", "fp", "tri-param")
FIXED = os.path.join(BUILD, "bench", "tri-fixed")
JUDGE_BENCH = os.path.join(BUILD, "bench", "judge-bench")


def judge(*args, env=()):
    cmd = [CHECK, "--json", *args]
    for e in env:
        cmd += ["--env", e]
    t0 = time.monotonic()
    p = subprocess.run(cmd, capture_output=True, text=True)
    wall = (time.monotonic() - t0) * 1000
    j = json.loads(p.stdout)
    if j["verdict"] != "pass":
        sys.exit(f"bench: the judge did not pass {' '.join(cmd)}: {j['runs'][-1]['cause']}")
    return j, wall


def floor(*args):
    t0 = time.monotonic()
    p = subprocess.run([FLOOR, PROGRAM, *args], capture_output=True, text=True)
    wall = (time.monotonic() - t0) * 1000
    if p.returncode != 0:
        sys.exit(f"bench: tri-floor {' '.join(args)} failed ({p.returncode}): {p.stderr}")
    j = json.loads(p.stdout)
    # Timed from outside, as the judge is: process start and end included.
    j["process_wall_ms"] = wall
    return j


def abba(rounds, a, b, quiet=False, start=0):
    """Pairs of (a, b) results, run a b b a, b a a b, ... so drift and warm-up
    fall on both alike."""
    pairs = []
    for i in range(rounds):
        if (i + start) % 2 == 0:
            ra = a()
            rb = b()
            rb2 = b()
            ra2 = a()
        else:
            rb = b()
            ra = a()
            ra2 = a()
            rb2 = b()
        pairs += [(ra, rb), (ra2, rb2)]
        if not quiet:
            print(f"\r  round {i + 1} of {rounds}", end="", file=sys.stderr, flush=True)
    if not quiet:
        print(file=sys.stderr)
    return pairs


def spread(values):
    v = sorted(values)
    if len(v) < 4:
        return f"{v[0]:.2f}..{v[-1]:.2f}"
    q = statistics.quantiles(v, n=4)
    return f"{q[0]:.2f}..{q[2]:.2f} (all {v[0]:.2f}..{v[-1]:.2f})"


def median_interval(values, resamples=2000):
    """A 95% interval for the median, by bootstrap (seeded: the same values
    give the same interval)."""
    rnd = random.Random(1)
    meds = sorted(statistics.median(rnd.choices(values, k=len(values)))
                  for _ in range(resamples))
    return meds[int(0.025 * resamples)], meds[int(0.975 * resamples) - 1]


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime, r.ru_stime


def row(name, a, b, unit="ms"):
    ratios = [x / y for x, y in zip(a, b)]
    print(f"  {name:<38} {statistics.median(a):10.1f} {unit} {statistics.median(b):10.1f} {unit}"
          f"   ratio {statistics.median(ratios):5.2f}x  spread {spread(ratios)}")
    return statistics.median(ratios)


def part_program(rounds, env):
    print(f"program: tri-param against tri-fixed, {2 * rounds} pairs")
    pairs = abba(rounds, lambda: judge("--program", PROGRAM, env=env),
                 lambda: judge("--program", FIXED, env=env))
    renderer = pairs[0][0][0]["runs"][0]["diagnostics"]["renderer"]
    print(f"  renderer: {renderer}")
    print(f"  {'':<38} {'tri-param':>13} {'tri-fixed':>13}")
    row("first right frame (its capture)",
        [p[0][0]["runs"][0]["first_right_frame_ms"] for p in pairs],
        [p[1][0]["runs"][0]["first_right_frame_ms"] for p in pairs])
    row("peak memory", [p[0][0]["runs"][0]["peak_rss_kib"] for p in pairs],
        [p[1][0]["runs"][0]["peak_rss_kib"] for p in pairs], unit="KiB")


def part_judge(rounds, env):
    print(f"judge: a whole default run against the program's own time and the floor, "
          f"{2 * rounds} pairs")
    hold = 150
    pairs = abba(rounds, lambda: judge(env=env), lambda: floor("--hold", str(hold)))
    walls = [p[0][1] for p in pairs]
    firsts = [p[0][0]["runs"][0]["first_right_frame_ms"] for p in pairs]
    print(f"  {'':<38} {'judge':>13} {'':>13}")
    print(f"  {'whole run (hold ' + str(hold) + ' ms)':<38} {statistics.median(walls):10.1f} ms")
    row("whole run / program's first right frame", walls, firsts)
    # The floor holds as long: a program left idle that long takes longer to
    # exit (its threads and the CPUs have gone to sleep), which is the
    # program's time, not the judge's. Both are timed from outside, as whole
    # processes.
    fwall = [p[1]["process_wall_ms"] for p in pairs]
    print(f"  {'':<38} {'judge':>13} {'floor':>13}")
    row(f"whole run (both hold {hold} ms)", walls, fwall)
    # Each run's own phases, so that the server's and the program's start,
    # which vary by tens of ms from run to run, fall out of the difference.
    # The first frame up to its judgement: the judge reads the window while
    # its quiet spell passes, so the frame's capture time comes before the
    # frame is finished.
    phases = [("server start", lambda r: r["server_start_ms"], lambda f: f["server_ms"]),
              ("program start to a judged first frame", lambda r: r["stages"][0]["stage_ms"],
               lambda f: f["first_frame_ms"] + f["judge_ms"]),
              ("hold", lambda r: r["held_ms"], lambda f: f["hold_ms"]),
              ("Escape to the exit", lambda r: r["exit_ms"], lambda f: f["exit_ms"])]
    jr = [p[0][0]["runs"][0] for p in pairs]
    fr = [p[1] for p in pairs]
    print(f"  {'':<38} {'judge':>13} {'floor':>13}   judge - floor, pair by pair")
    for name, jk, fk in phases:
        d = [jk(a) - fk(b) for a, b in zip(jr, fr)]
        lo, hi = median_interval(d)
        print(f"  {name:<38} {statistics.median(jk(r) for r in jr):10.1f} ms "
              f"{statistics.median(fk(r) for r in fr):10.1f} ms   "
              f"median {statistics.median(d):5.1f} ms (95% interval {lo:.1f}..{hi:.1f})")
    jrest = [w - sum(jk(r) for _, jk, _ in phases) for w, r in zip(walls, jr)]
    frest = [w - sum(fk(r) for _, _, fk in phases) for w, r in zip(fwall, fr)]
    print(f"  {'the rest (process, teardown)':<38} "
          f"{statistics.median(jrest):10.1f} ms {statistics.median(frest):10.1f} ms")
    over = [j - f for j, f in zip(jrest, frest)]
    lo, hi = median_interval(over)
    print(f"  the judge's overhead beyond server start, a judged first frame, the hold, the exit\n"
          f"  (its rest less the floor's): median {statistics.median(over):.1f} ms "
          f"(95% interval {lo:.1f}..{hi:.1f}), spread {spread(over)}")
    whole = [w - f for w, f in zip(walls, fwall)]
    lo, hi = median_interval(whole)
    print(f"  whole runs' difference, for comparison: median {statistics.median(whole):.1f} ms "
          f"(95% interval {lo:.1f}..{hi:.1f}), spread {spread(whole)}")


SIZES = ["250x250", "1000x1000", "2000x2000", "4000x4000"]


def part_sizes(rounds, env):
    hold = 150
    print(f"sizes: the judge's whole run against tri-floor's at {', '.join(SIZES)}, both "
          f"holding {hold} ms a stage, {2 * rounds} pairs at each size")

    def judged(size):
        return judge(*([] if size == SIZES[0] else ["--size", size]), env=env)

    def floored(size):
        return floor(*([] if size == SIZES[0] else [size]), "--hold", str(hold))

    # A round at every size in turn, so that the machine's load falls on all.
    pairs = {s: [] for s in SIZES}
    for i in range(rounds):
        for size in SIZES:
            pairs[size] += abba(1, lambda: judged(size), lambda: floored(size), quiet=True,
                                start=i)
        print(f"\r  round {i + 1} of {rounds}", end="", file=sys.stderr, flush=True)
    print(file=sys.stderr)
    phases = [("server start", lambda r: r["server_start_ms"], lambda f: f["server_ms"]),
              ("first frame: start, frame, read, judge",
               lambda r: r["stages"][0]["stage_ms"], lambda f: f["first_frame_ms"] + f["judge_ms"]),
              ("resize: resize, frame, read, judge",
               lambda r: r["stages"][1]["stage_ms"] if len(r["stages"]) > 1 else 0,
               lambda f: f["resize_ms"]),
              ("holds", lambda r: r["held_ms"], lambda f: f["hold_ms"]),
              ("Escape to the exit", lambda r: r["exit_ms"], lambda f: f["exit_ms"])]
    ratios = {}
    for size in SIZES:
        ps = pairs[size]
        walls = [p[0][1] for p in ps]
        fwall = [p[1]["process_wall_ms"] for p in ps]
        print(f"  {size:<38} {'judge':>13} {'floor':>13}")
        ratios[size] = row("whole run", walls, fwall)
        jr = [p[0][0]["runs"][0] for p in ps]
        fr = [p[1] for p in ps]
        for name, jk, fk in phases:
            if name.startswith("resize") and size == SIZES[0]:
                continue
            d = [jk(a) - fk(b) for a, b in zip(jr, fr)]
            lo, hi = median_interval(d)
            print(f"    {name:<36} {statistics.median(jk(r) for r in jr):10.1f} ms "
                  f"{statistics.median(fk(r) for r in fr):10.1f} ms   judge - floor: median "
                  f"{statistics.median(d):6.1f} ms ({lo:.1f}..{hi:.1f})")
        rest = [w - sum(jk(r) for _, jk, _ in phases) - (fw - sum(fk(f) for _, _, fk in phases))
                for w, fw, r, f in zip(walls, fwall, jr, fr)]
        lo, hi = median_interval(rest)
        print(f"    {'the rest (process, teardown)':<36} {'':>27}   judge - floor: median "
              f"{statistics.median(rest):6.1f} ms ({lo:.1f}..{hi:.1f})")
    print("  whole run, judge / floor: " +
          ", ".join(f"{s} {r:.2f}x" for s, r in ratios.items()))


def part_resize(rounds, env):
    print(f"resize: the stage at 2000x2000 against the floor's, {2 * rounds} pairs")
    pairs = abba(rounds, lambda: judge("--size", "2000x2000", "--hold", "0", env=env),
                 lambda: floor("2000x2000"))
    stage = [p[0][0]["runs"][0]["stages"][1]["stage_ms"] for p in pairs]
    print(f"  {'':<38} {'judge':>13} {'floor':>13}")
    row("resize, redraw, capture, judgement", stage, [p[1]["resize_ms"] for p in pairs])


def peak_kib(cmd):
    """Runs cmd (it must succeed) and gives the peak of its own resident
    memory in KiB (VmHWM, its children not included), read every millisecond
    while it runs: a peak is never lower later, and both programs end tens
    of milliseconds after their last capture."""
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    hwm = 0
    while p.poll() is None:
        try:
            with open(f"/proc/{p.pid}/status") as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        hwm = max(hwm, int(line.split()[1]))
        except OSError:
            pass
        time.sleep(0.001)
    if p.returncode != 0:
        sys.exit(f"bench: {' '.join(cmd)} failed ({p.returncode}): {p.stderr.read()}")
    return hwm


def part_capture(rounds, env):
    size = "4000x4000"
    pixels = 4000 * 4000
    reps = 2 * rounds
    print(f"capture: a {size} window read as the judge does against one XShmGetImage, "
          f"{reps} interleaved pairs")
    if not os.path.exists(JUDGE_BENCH):
        sys.exit("bench: judge-bench was not built (Google Benchmark missing: libbenchmark-dev)")
    out = os.path.join(BUILD, "bench-capture.json")
    p = subprocess.run([JUDGE_BENCH, f"--benchmark_filter=^(read|shm)/{size}/",
                        f"--benchmark_repetitions={reps}", "--benchmark_min_time=0.2",
                        "--benchmark_enable_random_interleaving=true",
                        f"--benchmark_out={out}", "--benchmark_out_format=json"],
                       capture_output=True, text=True)
    if p.returncode != 0:
        sys.exit(f"bench: judge-bench failed ({p.returncode}): {p.stderr[-2000:]}")
    with open(out) as f:
        results = json.load(f)["benchmarks"]
    runs = {}
    for b in results:
        if b.get("run_type") == "iteration" and not b.get("error_occurred"):
            runs.setdefault(b["run_name"].split("/")[0], {})[b["repetition_index"]] = b["real_time"]
    both = sorted(set(runs.get("read", {})) & set(runs.get("shm", {})))
    if not both:
        sys.exit("bench: judge-bench measured no pair of read and shm")
    print(f"  {'':<38} {'capture':>13} {'XShmGetImage':>13}")
    row(f"a {size} window, into an Image", [runs["read"][i] for i in both],
        [runs["shm"][i] for i in both])

    memory_rounds = max(1, rounds // 5)
    print(f"  peak memory of the process at {size}, {2 * memory_rounds} pairs")
    cmd = [CHECK, "--json", "--size", size]
    for e in env:
        cmd += ["--env", e]
    pairs = abba(memory_rounds, lambda: peak_kib(cmd), lambda: peak_kib([FLOOR, PROGRAM, size]))
    print(f"  {'':<38} {'judge':>13} {'floor':>13}")
    row("peak memory", [a for a, _ in pairs], [b for _, b in pairs], unit="KiB")
    per = [a * 1024 / pixels for a, _ in pairs]
    fper = [b * 1024 / pixels for _, b in pairs]
    print(f"  {'bytes per pixel':<38} {statistics.median(per):10.2f}    "
          f"{statistics.median(fper):10.2f}       (judge: all {min(per):.2f}..{max(per):.2f})")


def unpack(rev, base):
    """The tree of revision `rev`, from git, into BASE/src: its path."""
    src = os.path.join(base, "src")
    os.makedirs(src, exist_ok=True)
    archive = subprocess.run(["git", "-C", ROOT, "archive", rev], capture_output=True,
                             check=True).stdout
    subprocess.run(["tar", "-x", "-C", src], input=archive, check=True)
    return src


def build_base(rev):
    """The judge as it was at `rev`, built once under build/bench-base."""
    base = os.path.join(BUILD, "bench-base")
    exe = os.path.join(base, "build", "tools", "tri-param-check")
    if os.path.exists(exe):
        return exe
    print(f"  building the judge of {rev} in {base} ...", file=sys.stderr)
    src = unpack(rev, base)
    subprocess.run(["cmake", "-S", src, "-B", os.path.join(base, "build"),
                    "-DTRI_PARAM_TESTS=OFF"], capture_output=True, check=True)
    subprocess.run(["cmake", "--build", os.path.join(base, "build"), "-j", str(os.cpu_count()),
                    "--target", "tri-param-check"], capture_output=True, check=True)
    return exe


def part_repeat(rounds, env, base_rev):
    base = build_base(base_rev)

    def run(exe, *extra):
        cmd = [exe, "--json", "--repeat", "20", *extra]
        for e in env:
            cmd += ["--env", e]
        t0 = time.monotonic()
        p = subprocess.run(cmd, capture_output=True, text=True)
        if json.loads(p.stdout)["verdict"] != "pass":
            sys.exit(f"bench: {' '.join(cmd)} did not pass")
        return (time.monotonic() - t0) * 1000

    print(f"repeat: --repeat 20 now (one server, --hold 0) against {base_rev}, "
          f"{2 * rounds} pairs")
    pairs = abba(rounds, lambda: run(CHECK, "--hold", "0"), lambda: run(base))
    print(f"  {'':<38} {'now':>13} {base_rev:>13}")
    row("--repeat 20, whole", [p[0] for p in pairs], [p[1] for p in pairs])
    pairs = abba(max(1, rounds // 2), lambda: run(CHECK), lambda: run(base))
    row("--repeat 20, default hold", [p[0] for p in pairs], [p[1] for p in pairs])


def part_matrix(rounds, env):
    print(f"matrix: 4 cases with -j 4 against their slowest and their sum, {rounds} runs")
    out = os.path.join(BUILD, "bench-matrix")
    walls, slowest, sums = [], [], []
    for i in range(rounds):
        cmd = [MATRIX, "--renderers", "llvmpipe,softpipe", "--sizes", "250x250,400x200",
               "-j", "4", "--out", out]
        t0 = time.monotonic()
        subprocess.run(cmd, capture_output=True, check=True)
        walls.append((time.monotonic() - t0) * 1000)
        with open(os.path.join(out, "results.json")) as f:
            cases = json.load(f)["cases"]
        secs = [c["seconds"] * 1000 for c in cases]
        slowest.append(max(secs))
        sums.append(sum(secs))
    print(f"  {'':<38} {'matrix':>13} {'':>13}")
    row("whole matrix / slowest case", walls, slowest)
    row("whole matrix / sum of the cases", walls, sums)


def throughput_cases(n):
    """n cases at the first frame's size (one stage and one hold, as the
    floor has), llvmpipe and softpipe by turns."""
    return [("llvmpipe", "softpipe")[i % 2] for i in range(n)]


def run_matrix(path, jobs, hold, out, env):
    cmd = [MATRIX, "--cases", path, "-j", str(jobs), "--hold", str(hold), "--out", out]
    for e in env:
        cmd += ["--env", e]
    u0, s0 = children_cpu()
    t0 = time.monotonic()
    p = subprocess.run(cmd, capture_output=True, text=True)
    wall = time.monotonic() - t0
    u1, s1 = children_cpu()
    if p.returncode != 0:
        sys.exit(f"bench: the matrix did not pass every case ({p.returncode}): {p.stdout[-2000:]}")
    # Its CPU with every process under it: judges, servers, programs.
    return wall, (u1 - u0) + (s1 - s0)


def run_floors(renderers, jobs, hold, env):
    def one(renderer):
        # The environment for the program alone, as the matrix gives it: each
        # side's server starts with the bench's own.
        cmd = [FLOOR, PROGRAM, "--hold", str(hold), "--env", f"GALLIUM_DRIVER={renderer}"]
        for e in env:
            cmd += ["--env", e]
        p = subprocess.run(cmd, capture_output=True)
        if p.returncode != 0:
            sys.exit(f"bench: tri-floor failed ({p.returncode}): {p.stderr}")

    u0, s0 = children_cpu()
    t0 = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        list(pool.map(one, renderers))
    wall = time.monotonic() - t0
    u1, s1 = children_cpu()
    return wall, (u1 - u0) + (s1 - s0)


def part_matrix_throughput(rounds, env, jobs_list, per_worker):
    hold = 150
    out = os.path.join(BUILD, "bench-matrix-throughput")
    os.makedirs(out, exist_ok=True)
    cores = os.cpu_count() or 1
    print(f"matrix throughput: N cases by the matrix against N tri-floor runs, as many at once, "
          f"both --hold {hold}, {2 * rounds} pairs at each -j")
    print(f"  load average at the start: {' '.join(f'{x:.1f}' for x in os.getloadavg())} "
          f"on {cores} cores")
    print(f"  {'':<38} {'matrix':>13} {'floors':>13}")
    # A few cases a worker weigh each worker's first server start and the
    # tail where workers end apart; many, the rate once every worker runs.
    runs = [(jobs, n) for jobs in jobs_list or [1, 4, cores]
            for n in sorted({max(24, k * jobs) for k in per_worker})]
    for jobs, n in runs:
        renderers = throughput_cases(n)
        path = os.path.join(out, f"cases-{n}.txt")
        with open(path, "w") as f:
            f.write("".join(f"c{i}: {r} 250x250\n" for i, r in enumerate(renderers)))
        pairs = abba(rounds, lambda: run_matrix(path, jobs, hold, os.path.join(out, "m"), env),
                     lambda: run_floors(renderers, jobs, hold, env))
        # Throughput: cases a second; the ratio is the floors' wall over the matrix's.
        row(f"-j {jobs}, {n} cases, {n / jobs:.0f}/worker: cases/s",
            [n / p[0][0] for p in pairs], [n / p[1][0] for p in pairs], unit="/s")
        row(f"-j {jobs}, CPU a case", [1000 * p[0][1] / n for p in pairs],
            [1000 * p[1][1] / n for p in pairs])
    print(f"  load average at the end: {' '.join(f'{x:.1f}' for x in os.getloadavg())} "
          f"on {cores} cores")


SUITE_BASE = "d5edf1e"


def build_suite(rev):
    """The suite (tools and tests) as it was at `rev`, built once under
    build/bench-base/REV."""
    base = os.path.join(BUILD, "bench-base", rev)
    build = os.path.join(base, "build")
    stamp = os.path.join(build, "bench-built")
    if os.path.exists(stamp):
        return build
    print(f"  building the suite of {rev} in {base} ...", file=sys.stderr)
    src = unpack(rev, base)
    subprocess.run(["cmake", "-S", src, "-B", build, "-DTRI_PARAM_TOOLS=ON",
                    "-DTRI_PARAM_TESTS=ON", "-DTRI_PARAM_SANITIZE=OFF"],
                   capture_output=True, check=True)
    jobs = os.environ.get("TRI_JOBS", str(os.cpu_count()))
    subprocess.run(["cmake", "--build", build, "-j", jobs], capture_output=True, check=True)
    open(stamp, "w").close()
    return build


def suite_tests(build):
    """{name: [numbers]} of the suite's tests in `build` (ctest's numbering,
    which -I takes; two cases of a table may share a name)."""
    p = subprocess.run(["ctest", "-N", "-LE", "scripts"], cwd=build, capture_output=True,
                       text=True, check=True)
    # A name runs to the end of its line: a parameter's value may hold spaces.
    line = re.compile(r"^ *Test +#(\d+): (.+?) *$", re.M)
    names = [m.group(2) for m in line.finditer(p.stdout)]
    p = subprocess.run(["ctest", "-N"], cwd=build, capture_output=True, text=True, check=True)
    numbers = {}
    for m in line.finditer(p.stdout):
        numbers.setdefault(m.group(2), []).append(int(m.group(1)))
    return {n: numbers[n] for n in names}


def test_jobs(cores, src):
    """The parallelism the test command of the checkout `src` uses on these
    cores: its own rule where scripts/lib.sh has one, else the rule of
    scripts/test then (two a core, at least 8)."""
    p = subprocess.run(["taskset", "-c", cores, "bash", "-c",
                        'source "$0/scripts/lib.sh" && tri_ctest_jobs', src],
                       capture_output=True, text=True)
    if p.returncode == 0 and p.stdout.strip().isdigit():
        return int(p.stdout)
    return max(2 * len(cpu_set(cores)), 8)


def cpu_set(cores):
    out = set()
    for part in cores.split(","):
        lo, _, hi = part.partition("-")
        out |= set(range(int(lo), int(hi or lo) + 1))
    return out


def adopt_orphans():
    """Makes this process the reaper of its descendants' orphans, so that a
    daemon of the suite's (a shared server's keeper, started by a test and
    left running past it) is counted in the CPU of the run that left it."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(36, 1, 0, 0, 0) != 0:  # PR_SET_CHILD_SUBREAPER
        sys.exit(f"bench: cannot adopt orphans: {os.strerror(ctypes.get_errno())}")


def run_reaping(cmd, cwd):
    """Runs `cmd` to its end, reaping every orphan adopted meanwhile as it
    ends (a test may wait for an orphan of its own to be gone, which a zombie
    is not): (status, its standard output)."""
    with tempfile.TemporaryFile(mode="w+") as out:
        p = subprocess.Popen(cmd, cwd=cwd, stdout=out, stderr=subprocess.STDOUT, text=True)
        while True:
            pid, status = os.waitpid(-1, 0)
            if pid == p.pid:
                p.returncode = os.waitstatus_to_exitcode(status)
                break
        out.seek(0)
        return p.returncode, out.read()


def reap_orphans(deadline_s=60):
    """Waits for every orphan adopted to end (the suite's cleanup stopped
    them, or they end with the ctest they watched), reaping each."""
    until = time.monotonic() + deadline_s
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            if time.monotonic() > until:
                sys.exit("bench: a process the suite left behind did not end")
            time.sleep(0.01)  # no event says an adopted orphan has ended


def ctest_run(build, cores, jobs, tests=None):
    """One run of the suite (or of the tests numbered `tests`) in `build` on
    `cores`: (wall s, CPU s, its summary line, passed). A build with a spec
    of shared servers (test-pool.json) runs with it, as its test command
    does; their CPU is counted with the run's."""
    cmd = ["taskset", "-c", cores, "ctest", "-j", str(jobs)]
    spec = os.path.join(build, "test-pool.json")
    if os.path.exists(spec):
        cmd += ["--resource-spec-file", spec]
    if tests is None:
        cmd += ["-LE", "scripts"]
    else:
        listed = os.path.join(build, "bench-tests.txt")
        with open(listed, "w") as f:
            f.write("0,0,0," + ",".join(str(n) for n in sorted(tests)) + "\n")
        cmd += ["-I", listed]
    # The CPU of what ctest waited for, and what they waited for in turn;
    # and of what was left behind, adopted (adopt_orphans) and reaped here.
    u0, s0 = children_cpu()
    t0 = time.monotonic()
    status, out = run_reaping(cmd, build)
    reap_orphans()
    wall = time.monotonic() - t0
    u1, s1 = children_cpu()
    last = [l for l in out.splitlines() if "tests passed" in l]
    summary = last[-1].strip() if last else out[-400:]
    if status != 0:
        failed = [l.strip() for l in out.splitlines() if re.search(r"\(Failed|\(Timeout|\*\*\*", l)]
        summary += "; " + "; ".join(failed[:10])
    return wall, (u1 - u0) + (s1 - s0), summary, status == 0


def part_suite(rounds, base_rev, cores):
    adopt_orphans()
    base = build_suite(base_rev)
    now_tests, base_tests = suite_tests(BUILD), suite_tests(base)
    common = sorted(set(now_tests) & set(base_tests))
    now_jobs = test_jobs(cores, ROOT)
    base_jobs = test_jobs(cores, os.path.join(BUILD, "bench-base", base_rev, "src"))
    print(f"suite: ctest -LE scripts on 2 cores (taskset -c {cores}), now (-j {now_jobs}) and "
          f"{base_rev} (-j {base_jobs}, built from git), each at its test command's parallelism; "
          f"and the tests both have by name ({len(common)} names), alike; {rounds} round(s), "
          f"alternated")
    arms = {
        "now": lambda: ctest_run(BUILD, cores, now_jobs),
        base_rev: lambda: ctest_run(base, cores, base_jobs),
        "now, shared tests": lambda: ctest_run(BUILD, cores, now_jobs,
                                               [i for n in common for i in now_tests[n]]),
        f"{base_rev}, shared tests": lambda: ctest_run(base, cores, base_jobs,
                                                       [i for n in common for i in base_tests[n]]),
    }
    names = list(arms)
    results = {n: [] for n in names}
    load0 = os.getloadavg()
    for i in range(rounds):
        order = names if i % 2 == 0 else names[::-1]
        for n in order + order[::-1]:
            r = arms[n]()
            results[n].append(r)
            print(f"  {n:<24} wall {r[0]:6.1f} s  CPU {r[1]:6.1f} s  {r[2]}", file=sys.stderr,
                  flush=True)
    load1 = os.getloadavg()
    print(f"  the machine's load (1 min): {load0[0]:.1f} at the start, {load1[0]:.1f} at the end, "
          f"on {os.cpu_count()} cores")
    bad = [f"{n}: {r[2]}" for n in names for r in results[n] if not r[3]]
    print(f"  {'':<24} {'tests':>6} {'wall':>9} {'CPU':>9} {'wall / (CPU/2)':>15}")
    med = {}
    count_of = lambda tests, which: sum(len(tests[n]) for n in which)
    counts = {"now": count_of(now_tests, now_tests), base_rev: count_of(base_tests, base_tests),
              "now, shared tests": count_of(now_tests, common),
              f"{base_rev}, shared tests": count_of(base_tests, common)}
    for n in names:
        count = counts[n]
        w = statistics.median(r[0] for r in results[n])
        c = statistics.median(r[1] for r in results[n])
        ratios = [r[0] / (r[1] / 2) for r in results[n]]
        med[n] = (w, c, ratios)
        print(f"  {n:<24} {count:6d} {w:7.1f} s {c:7.1f} s {statistics.median(ratios):14.2f}x"
              f"  (all {min(ratios):.2f}..{max(ratios):.2f})")
    w, c, ratios = med["now"]
    print(f"  now's wall against 1.15 x its CPU / 2: {w:.1f} s against {1.15 * c / 2:.1f} s "
          f"({'met' if max(ratios) <= 1.15 else 'not met'} in every run: worst "
          f"{max(ratios):.2f}x of CPU / 2)")
    for a, b in (("now", base_rev), ("now, shared tests", f"{base_rev}, shared tests")):
        cpu = [x[1] / y[1] for x, y in zip(results[a], results[b])]
        print(f"  CPU, {a} against {b}: {statistics.median(cpu):.2f}x (all "
              f"{min(cpu):.2f}..{max(cpu):.2f}; goal at most 0.8x: "
              f"{'met' if max(cpu) <= 0.8 else 'not met'})")
    for line in bad:
        print(f"  FAILED: {line}")
    if bad:
        sys.exit("bench: a suite run failed")


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("parts", nargs="*",
                    default=["program", "judge", "sizes", "resize", "capture", "repeat", "matrix",
                             "suite"])
    ap.add_argument("--rounds", type=int, default=10, help="ABBA rounds (two pairs each)")
    ap.add_argument("--env", action="append", default=[],
                    help="NAME=VALUE for the program, as the judge's --env")
    ap.add_argument("--base", default="0381e49",
                    help="the revision whose judge --repeat is measured against")
    ap.add_argument("--matrix-jobs", type=lambda s: [int(j) for j in s.split(",")], default=[],
                    help="the -j values of the matrix part's throughput (default 1,4 and the "
                         "number of cores)")
    ap.add_argument("--matrix-per-worker", type=lambda s: [int(k) for k in s.split(",")],
                    default=[4, 16],
                    help="the throughput's cases a worker, each a run of its own (at least 24 "
                         "cases a run; default 4,16)")
    ap.add_argument("--suite-base", default=SUITE_BASE,
                    help="the revision whose suite the suite is measured against")
    ap.add_argument("--suite-rounds", type=int, default=1,
                    help="rounds of the suite part (each runs every side twice)")
    ap.add_argument("--suite-cores", default="0,1",
                    help="the 2 cores the suite runs on (taskset's list)")
    a = ap.parse_args()
    for part in a.parts:
        if part == "program":
            part_program(a.rounds, a.env)
        elif part == "judge":
            part_judge(a.rounds, a.env)
        elif part == "sizes":
            part_sizes(a.rounds, a.env)
        elif part == "resize":
            part_resize(max(2, a.rounds // 2), a.env)
        elif part == "repeat":
            part_repeat(max(1, a.rounds // 5), a.env, a.base)
        elif part == "capture":
            part_capture(a.rounds, a.env)
        elif part == "matrix":
            part_matrix(max(2, a.rounds // 3), a.env)
            print(f"  load average: {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
            print()
            part_matrix_throughput(max(1, a.rounds // 5), a.env, a.matrix_jobs,
                                   a.matrix_per_worker)
        elif part == "suite":
            part_suite(a.suite_rounds, a.suite_base, a.suite_cores)
        else:
            sys.exit(f"bench: no part '{part}'")
        print()


if __name__ == "__main__":
    main()
