# Shared by the scripts: installs what is missing, configures and builds.
# Sourced, not run.

TRI_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Debian packages to build and run the program, the judge and the matrix,
# and to package them as the README says (cpack's Debian package needs
# file, and dpkg-shlibdeps from dpkg-dev for its dependencies; the build
# makes the tools' manual pages with help2man).
TRI_RUN_PACKAGES=(
  cmake make g++ pkg-config
  libglut-dev libgl-dev libgl1-mesa-dri libglx-mesa0
  libx11-dev libxau-dev libxtst-dev libxres-dev libxcomposite-dev libxdamage-dev libxfixes-dev
  libpng-dev zlib1g-dev libxext-dev libxcb-shm0-dev libx11-xcb-dev
  nlohmann-json3-dev libcli11-dev libpugixml-dev libkainjow-mustache-dev
  xvfb file dpkg-dev help2man
)
# What the tests and the benchmark add: their libraries, the servers, window
# manager, tracer, memory checker and readers they run (junitparser reads
# the test command's results too, man the manual pages), what the scripts
# group builds with, and what the example pipeline's compare job fetches the
# default branch's report with.
TRI_TEST_PACKAGES=(
  libgtest-dev libbenchmark-dev
  weston xwayland openbox i3-wm matchbox-window-manager fluxbox xfwm4 dbus-daemon apitrace valgrind
  chromium python3 python3-junitparser jq man-db
  ninja-build clang-format git
  rsync strace xauth
  curl unzip
)
TRI_PACKAGES=("${TRI_RUN_PACKAGES[@]}" "${TRI_TEST_PACKAGES[@]}")

# npm packages the tests need, installed into a folder of the build tree,
# never globally: gitlab-ci-local runs the example pipeline (docs/gitlab-ci.yml)
# on this machine, with rsync from the test set. 4.55.0 is the last version
# that is JavaScript alone (119 packages) and runs on Debian 12's Node 18;
# later ones need the native module re2, whose build on Node 18 fails.
TRI_NPM_PACKAGES=(gitlab-ci-local@4.55.0)
# Debian's Node and npm, for those: installed only where no npm is on PATH
# (a Node from elsewhere, which brings its own npm, conflicts with Debian's
# npm package).
TRI_NODE_PACKAGES=(nodejs npm)

tri_log() { printf '%s: %s\n' "${0##*/}" "$*" >&2; }

# Compile jobs: one per core, but no more than one per 2 GB of the memory
# available when the build starts, since compiling one of the tests takes up
# to 0.9 GB. TRI_JOBS overrides.
tri_jobs() {
  if [ -n "${TRI_JOBS:-}" ]; then
    printf '%s\n' "$TRI_JOBS"
    return
  fi
  local cores by_memory
  cores=$(nproc)
  by_memory=$(awk '/^MemAvailable:/ { print int($2 / 2000000) }' /proc/meminfo)
  [ -n "$by_memory" ] || by_memory=$cores
  [ "$by_memory" -ge 1 ] || by_memory=1
  printf '%s\n' $((cores < by_memory ? cores : by_memory))
}

# Tests at once for the suite's ctest run. Most tests wait on X servers and
# programs, not on a core of their own: two a core, and at least 12, so that
# a small machine's cores stay busy while most of its tests wait; but no more
# than one per 400 MB available, since a test with its server and program
# takes about 100 MB.
tri_ctest_jobs() {
  local jobs by_memory
  jobs=$(($(nproc) * 2 > 12 ? $(nproc) * 2 : 12))
  by_memory=$(awk '/^MemAvailable:/ { print int($2 / 400000) }' /proc/meminfo)
  if [ -n "$by_memory" ] && [ "$by_memory" -lt "$jobs" ]; then
    jobs=$((by_memory > 1 ? by_memory : 1))
  fi
  printf '%s\n' "$jobs"
}

# The resource spec of the suite's shared servers that a build tree wrote
# (tests/CMakeLists.txt), as ctest's options: ctest hands the servers out.
tri_pool_spec() { [ ! -f "$1/test-pool.json" ] || printf '%s\n' --resource-spec-file "$1/test-pool.json"; }

# The test command's parts, for tri_test_summary: one --part and its seven
# fields each (scripts/ctest-summary says which).
TRI_PARTS=()
declare -gA TRI_PART_BUILT=() # a part's build's seconds, global wherever this is sourced

# tri_part_build NAME DIR [CMAKE OPTION...]: the build of part NAME
# (tri_build); a failure is the part's result.
tri_part_build() {
  local name=$1 dir=$2
  shift 2
  if tri_build "$dir" "$@"; then
    TRI_PART_BUILT[$name]=$TRI_BUILD_SECONDS
    return 0
  fi
  TRI_PARTS+=(--part "$name" build-failed 1 "$TRI_BUILD_SECONDS" - - "$dir/build.log")
  return 1
}

# tri_part_not_run NAME LOG: part NAME could not run, since the build whose
# log is LOG failed.
tri_part_not_run() { TRI_PARTS+=(--part "$1" not-run - - - - "$2"); }

# tri_part_ctest NAME DIR [CTEST ARGUMENT...]: part NAME, one ctest run in
# DIR. Its log is kept as Testing/Temporary/LastTest-NAME.log (the next run
# rewrites LastTest.log), its results as Testing/Temporary/LastTest-NAME.xml
# (JUnit, as ctest writes it).
tri_part_ctest() {
  local name=$1 dir=$2 st=0 start=$SECONDS spec
  shift 2
  local temp=$dir/Testing/Temporary
  local log=$temp/LastTest-$name.log results=$temp/LastTest-$name.xml
  rm -f "$temp/LastTest.log" "$log" "$results"
  mapfile -t spec < <(tri_pool_spec "$dir")
  (cd "$dir" && ctest --output-on-failure --no-tests=error -j "$(tri_ctest_jobs)" "${spec[@]}" \
    --output-junit "$results" "$@") || st=$?
  if [ -f "$temp/LastTest.log" ]; then
    cp "$temp/LastTest.log" "$log"
    tri_log "log of this run: $log"
  else
    log=-
  fi
  TRI_PARTS+=(--part "$name" ran "$st" "${TRI_PART_BUILT[$name]:--}" $((SECONDS - start)) "$results" "$log")
}

# tri_test_summary: the summary of the parts, its last line passed or
# FAILED; returns the status of the last part that failed, 0 if none did.
tri_test_summary() {
  local st=0 i worst=0
  # Whatever the reader says, a part that failed fails the command.
  for ((i = 0; i < ${#TRI_PARTS[@]}; i += 8)); do
    case ${TRI_PARTS[i + 2]}:${TRI_PARTS[i + 3]} in
      ran:0) ;;
      ran:* | build-failed:*) worst=${TRI_PARTS[i + 3]} ;;
      *) [ "$worst" -ne 0 ] || worst=1 ;;
    esac
  done
  # Debian's python3, which has junitparser (a pyenv's or a venv's may not).
  /usr/bin/python3 "$TRI_ROOT/scripts/ctest-summary" "${TRI_PARTS[@]}" || st=$?
  [ "$st" -ne 0 ] || st=$worst
  return "$st"
}

# Reads apt-get's standard output with its status lines (APT::Status-Fd=1):
# says each tenth of the download and of the installation it passes;
# everything else goes to the log $1.
tri_apt_progress() {
  local log=$1 line rest pct phase last_phase="" shown=-1 step
  while IFS= read -r line; do
    case $line in
      dlstatus:*)
        phase=downloading
        rest=${line#dlstatus:*:}
        ;;
      pmstatus:*)
        phase=installing
        rest=${line#pmstatus:*:}
        # The package may be named with its architecture, "libc6:amd64".
        case ${rest%%:*} in *[!0-9.]* | '') rest=${rest#*:} ;; esac
        ;;
      *)
        printf '%s\n' "$line" >>"$log"
        continue
        ;;
    esac
    pct=${rest%%:*}
    pct=${pct%%.*}
    [[ $pct =~ ^[0-9]+$ ]] || continue
    step=$((pct / 10 * 10))
    if [ "$phase" != "$last_phase" ]; then
      last_phase=$phase
      shown=-1
    fi
    if [ "$step" -gt "$shown" ]; then
      shown=$step
      tri_log "apt: $phase $step%"
    fi
  done
  [ "$shown" -ge 100 ] || [ -z "$last_phase" ] || tri_log "apt: $last_phase done"
}

# tri_install_missing [PACKAGE...]: installs those of the packages (default:
# every one the project uses) that are not installed; apt's output goes to
# build/apt.log, and its tail is shown if it fails.
tri_install_missing() {
  local - missing=() p upgraded new
  set -o pipefail
  [ $# -gt 0 ] || set -- "${TRI_PACKAGES[@]}"
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  tri_log "installing ${#missing[@]} missing Debian packages and what they need: ${missing[*]}"
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { tri_log "not root and no sudo: install ${missing[*]} by hand"; return 1; }
    # Without a terminal sudo cannot ask for a password: say so, not that apt failed.
    if ! sudo -n true 2>/dev/null && ! [ -t 0 ]; then
      tri_log "sudo needs a password and there is no terminal to ask on: run 'sudo apt-get install ${missing[*]}' yourself"
      return 1
    fi
    sudo=(sudo)
  fi
  local log=$TRI_ROOT/build/apt.log
  mkdir -p "${log%/*}"
  : >"$log"
  local apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive LC_ALL=C apt-get -q)
  tri_log "apt: reading the package lists (apt-get update)"
  if ! "${apt[@]}" update >>"$log" 2>&1; then
    tail -n 20 "$log" >&2
    tri_log "apt-get update failed (whole log: $log)"
    return 1
  fi
  # What it will take, said before it starts: apt's own summary, with
  # --assume-no (which ends with status 1 at the question).
  local plan st=0 count size disk
  plan=$("${apt[@]}" --assume-no --no-install-recommends install "${missing[@]}" 2>&1) || st=$?
  printf '%s\n' "$plan" >>"$log"
  if [ "$st" -gt 1 ]; then
    tail -n 20 "$log" >&2
    tri_log "apt-get cannot install: ${missing[*]} (whole log: $log)"
    return 1
  fi
  count=$(sed -n 's/^\([0-9]*\) upgraded, \([0-9]*\) newly installed.*/\1 \2/p' <<<"$plan")
  size=$(sed -n 's/^Need to get \(.*\) of archives\.$/\1/p' <<<"$plan")
  disk=$(sed -n 's/^After this operation, \(.*\) of additional disk space.*/\1/p' <<<"$plan")
  read -r upgraded new <<<"${count:-? ?}"
  tri_log "apt: $new packages to install and $upgraded to upgrade; ${size:-nothing} to download, ${disk:-no more} on disk"
  # sudo closes any other descriptor, so the status lines share stdout.
  if ! "${apt[@]}" -y --no-install-recommends -o APT::Status-Fd=1 install "${missing[@]}" 2>>"$log" |
    tri_apt_progress "$log"; then
    tail -n 20 "$log" >&2
    tri_log "apt-get install failed for: ${missing[*]} (whole log: $log)"
    return 1
  fi
}

# tri_install_node_tools DIR: TRI_NPM_PACKAGES into DIR/node_modules (their
# commands in DIR/node_modules/.bin), unless they are there already.
tri_install_node_tools() {
  local dir=$1 want="${TRI_NPM_PACKAGES[*]}"
  if ! command -v npm >/dev/null; then
    tri_install_missing "${TRI_NODE_PACKAGES[@]}" || return 1
  fi
  [ "$(cat "$dir/installed" 2>/dev/null)" = "$want" ] && return 0
  mkdir -p "$dir"
  tri_log "installing npm packages into $dir: $want"
  # What is in the cache already is used as it is: a registry that is slow to
  # answer must not hold up the tests. Each fetch gives up after a minute.
  if ! npm install --prefix "$dir" --no-save --no-audit --no-fund --prefer-offline \
    --fetch-timeout=60000 --fetch-retries=2 "${TRI_NPM_PACKAGES[@]}" \
    >"$dir/npm.log" 2>&1; then
    tail -n 30 "$dir/npm.log" >&2
    tri_log "npm install failed (whole log: $dir/npm.log)"
    return 1
  fi
  printf '%s\n' "$want" >"$dir/installed"
}

# A duration in whole seconds as people read it: "42 s", "3 min 5 s", "1 h 2 min".
tri_duration() {
  local s=$1
  if [ "$s" -lt 60 ]; then
    printf '%d s\n' "$s"
  elif [ "$s" -lt 3600 ]; then
    printf '%d min %d s\n' $((s / 60)) $((s % 60))
  else
    printf '%d h %d min\n' $((s / 3600)) $((s % 3600 / 60))
  fi
}

# What the builds below this script run at the moment, one line each:
# "SECONDS compiling SOURCE" for a compiler given "-c SOURCE", "SECONDS
# linking OUTPUT" for a linker, grouped so, the oldest first. Read from
# /proc, since make says a step as it starts it, Ninja only once it is done.
tri_build_running() {
  local tck=${TRI_CLK_TCK:-} up now queue=("$$") pid f kids argv i n name stat fields what file
  local seen=$'\n'
  [ -n "$tck" ] || tck=$(getconf CLK_TCK 2>/dev/null) || tck=100
  TRI_CLK_TCK=$tck
  read -r up _ </proc/uptime || return 0
  now=$((${up//[!0-9]/} * tck / 100)) # /proc/uptime has two decimals
  while [ ${#queue[@]} -gt 0 ]; do
    pid=${queue[0]}
    queue=("${queue[@]:1}")
    for f in /proc/"$pid"/task/*/children; do
      kids=()
      read -r -a kids <"$f" 2>/dev/null # one line, with no newline
      queue+=("${kids[@]}")
    done
    mapfile -d '' -t argv </proc/"$pid"/cmdline 2>/dev/null || continue
    n=${#argv[@]}
    # Empty once the process has ended, or for a kernel thread.
    [ "$n" -gt 0 ] || continue
    name=${argv[0]##*/}
    what="" file=""
    for ((i = 1; i + 1 < n; i++)); do
      case ${argv[i]} in
        -c)
          case ${argv[i + 1]} in
            *.c | *.cc | *.cpp | *.cxx | *.C)
              [ -f "${argv[i + 1]}" ] && what=compiling file=${argv[i + 1]#"$TRI_ROOT"/}
              ;;
          esac
          ;;
        -o)
          case $name in
            collect2 | ld | ld.* | mold) what=linking file=${argv[i + 1]##*/} ;;
          esac
          ;;
      esac
    done
    [ -n "$what" ] || continue
    # A compiler driver and the ccache before it name the same file.
    case $seen in *$'\n'"$what $file"$'\n'*) continue ;; esac
    seen+="$what $file"$'\n'
    read -r stat </proc/"$pid"/stat 2>/dev/null || continue
    read -r -a fields <<<"${stat##*) }" # field 22, the start in clock ticks
    printf '%d %s %s\n' $(((now - fields[19]) / tck)) "$what" "$file"
  done | sort -k2,2 -k1,1rn
}

# Reads a build's output: keeps it in the log $1 and says each step as it
# comes, from make's "[ 42%] Building CXX object ..." or Ninja's "[12/35]
# Linking ...", with the source each compile is of; when 5 s have passed
# without a line, says what is still compiling or linking and for how long.
tri_build_progress() {
  local log=$1 line pending="" st pct text verb last=0 step_at said wait running
  local secs kind file prev beat=5000000 # microseconds
  local linking='^Linking [A-Za-z+]+ (executable|shared library|static library|shared module) (.*)'
  said=${EPOCHREALTIME//[!0-9]/}
  step_at=$said
  while :; do
    wait=$((said + beat - ${EPOCHREALTIME//[!0-9]/}))
    [ "$wait" -gt 0 ] || wait=1
    st=0
    IFS= read -r -t "$((wait / 1000000)).$(printf '%06d' $((wait % 1000000)))" line || st=$?
    if [ "$st" -gt 128 ]; then
      pending+=$line # a line in the middle of its writing
      running=$(tri_build_running)
      text="" prev=""
      while read -r secs kind file; do
        if [ -z "$file" ]; then
          continue
        elif [ "$kind" != "$prev" ]; then
          text+="${text:+; }$kind $file ($secs s)"
          prev=$kind
        else
          text+=", $file ($secs s)"
        fi
      done <<<"$running"
      said=${EPOCHREALTIME//[!0-9]/}
      [ -n "$text" ] || text="at work, $(((said - step_at) / 1000000)) s after the last step"
      tri_log "build: $last% still $text"
      continue
    fi
    line=$pending$line
    pending=""
    [ "$st" -eq 0 ] || [ -n "$line" ] || break
    printf '%s\n' "$line" >>"$log"
    text=""
    if [[ $line =~ ^\[\ *([0-9]+)%\]\ (.*) ]]; then
      pct=${BASH_REMATCH[1]} text=${BASH_REMATCH[2]} verb=(compiling linking) # as it starts
    elif [[ $line =~ ^\[([0-9]+)/([0-9]+)\]\ (.*) ]] && [ "${BASH_REMATCH[2]}" -gt 0 ]; then
      pct=$((BASH_REMATCH[1] * 100 / BASH_REMATCH[2])) text=${BASH_REMATCH[3]}
      verb=(compiled linked) # once done
    fi
    if [ -n "$text" ]; then
      last=$pct
      if [[ $text =~ ^Building\ [A-Za-z+]+\ object\ (.*/)?CMakeFiles/[^/]+\.dir/(.*)\.o$ ]]; then
        text="${verb[0]} ${BASH_REMATCH[1]}${BASH_REMATCH[2]}"
      elif [[ $text =~ $linking ]]; then
        text="${verb[1]} ${BASH_REMATCH[2]}"
      elif [[ $text =~ ^Built\ target\  ]]; then
        text="" # make's end of a target, whose steps were said
      else
        text=${text,}
      fi
      if [ -n "$text" ]; then
        tri_log "build: $pct% $text"
        said=${EPOCHREALTIME//[!0-9]/}
        step_at=$said
      fi
    fi
    [ "$st" -eq 0 ] || break
  done
}

# tri_build DIR [cmake options...] [-- TARGET...]: configures and builds (the
# targets, default all), output in DIR/build.log, its tail shown on failure.
# Sets TRI_BUILD_SECONDS to the time it took.
tri_build() {
  local - dir=$1 options=() targets=() jobs start=$SECONDS
  set -o pipefail
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    options+=("$1")
    shift
  done
  [ $# -eq 0 ] || { shift; [ $# -eq 0 ] || targets=(--target "$@"); }
  mkdir -p "$dir"
  : >"$dir/build.log"
  jobs=$(tri_jobs)
  tri_log "configuring $dir"
  if cmake -S "$TRI_ROOT" -B "$dir" "${options[@]}" >>"$dir/build.log" 2>&1; then
    tri_log "building $dir ($jobs jobs${targets[*]:+: ${targets[*]:1}})"
    # Ninja's status as tri_build_progress reads it, whatever the user's is.
    if NINJA_STATUS='[%f/%t] ' cmake --build "$dir" -j "$jobs" "${targets[@]}" 2>&1 |
      tri_build_progress "$dir/build.log"; then
      TRI_BUILD_SECONDS=$((SECONDS - start))
      tri_log "build: done in $(tri_duration "$TRI_BUILD_SECONDS")"
      return 0
    fi
  fi
  TRI_BUILD_SECONDS=$((SECONDS - start))
  tail -n 30 "$dir/build.log" >&2
  tri_log "build failed in $dir (whole log: $dir/build.log)"
  return 1
}
