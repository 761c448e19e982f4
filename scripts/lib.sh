# Shared by the scripts: installs what is missing, configures and builds.
# Sourced, not run.

TRI_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Debian packages the project needs to build, run and test.
TRI_PACKAGES=(
  cmake make g++ pkg-config
  libglut-dev libgl-dev libgl1-mesa-dri libglx-mesa0
  libx11-dev libxtst-dev libpng-dev
  libgtest-dev nlohmann-json3-dev libcli11-dev libbenchmark-dev
  xvfb apitrace valgrind jq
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
    sudo=(sudo)
  fi
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      "${missing[@]}" >/dev/null ||
    { tri_log "apt-get failed for: ${missing[*]}"; return 1; }
}

# tri_build DIR [cmake options...]
tri_build() {
  local dir=$1
  shift
  cmake -S "$TRI_ROOT" -B "$dir" "$@" >/dev/null &&
    cmake --build "$dir" -j "$(nproc)" -- --no-print-directory >/dev/null ||
    { tri_log "build failed in $dir: rerun 'cmake --build $dir' to see why"; return 1; }
}
