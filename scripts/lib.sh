# Shared by the scripts: installs what is missing, configures and builds.
# Sourced, not run.

TRI_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Debian packages the project needs to build, run and test.
TRI_PACKAGES=(
  cmake make ninja-build g++ pkg-config clang-format git
  libglut-dev libgl-dev libgl1-mesa-dri libglx-mesa0
  libx11-dev libxau-dev libxtst-dev libxres-dev libxcomposite-dev libxdamage-dev libxfixes-dev
  libpng-dev libxext-dev libxcb-shm0-dev libx11-xcb-dev
  libgtest-dev libbenchmark-dev nlohmann-json3-dev libcli11-dev libpugixml-dev libkainjow-mustache-dev
  xvfb weston xwayland openbox apitrace valgrind jq
  chromium python3 python3-junitparser
)

tri_log() { printf '%s: %s\n' "${0##*/}" "$*" >&2; }

tri_install_missing() {
  local missing=() p
  for p in "${TRI_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  tri_log "installing missing Debian packages: ${missing[*]}"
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
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq ||
    { tri_log "apt-get update failed"; return 1; }
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null ||
    { tri_log "apt-get install failed for: ${missing[*]}"; return 1; }
}

# tri_build DIR [cmake options...]: configures and builds, output in DIR/build.log.
tri_build() {
  local dir=$1
  shift
  mkdir -p "$dir"
  if ! { cmake -S "$TRI_ROOT" -B "$dir" "$@" && cmake --build "$dir" -j "$(nproc)"; } >"$dir/build.log" 2>&1; then
    tail -n 30 "$dir/build.log" >&2
    tri_log "build failed in $dir (whole log: $dir/build.log)"
    return 1
  fi
}
