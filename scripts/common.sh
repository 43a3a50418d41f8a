# shellcheck shell=bash
# Shared by scripts/run and scripts/test: install what is missing, configure
# once, build incrementally. Sourced, not run.
# The package lists are read by the scripts that source this file.
# shellcheck disable=SC2034
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${CORVELLE_BUILD_DIR:-$ROOT/build}"

# What building and running the launcher needs.
BUILD_PACKAGES=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev qt6-declarative-dev qcoro-qt6-dev libssl-dev libqrencode-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
  qml6-module-qtquick-window qml6-module-qtquick-templates qml6-module-qtqml
  qml6-module-qtqml-workerscript
  fonts-inter fonts-dejavu-core
  7zip bubblewrap libnotify-bin x11-utils xvfb xauth curl ca-certificates
  libxcb1-dev libxcb-randr0-dev
)
# What the test suite drives on top of that.
TEST_PACKAGES=(gcab wine64 wine procps util-linux shellcheck mono-mcs mono-runtime dbus-daemon xfsprogs)

# The packages of the list that are not installed, one a line (one
# dpkg-query for the whole list).
missing_packages() {
  local installed p
  installed=$'\n'$(dpkg-query -W -f='${db:Status-Status} ${Package}\n' "$@" 2>/dev/null || true)$'\n'
  for p in "$@"; do
    case "$installed" in *$'\ninstalled '"$p"$'\n'*) ;; *) echo "$p" ;; esac
  done
}

ensure_packages() {
  local -a missing
  mapfile -t missing < <(missing_packages "$@")
  [ "${#missing[@]}" = 0 ] && return 0
  echo "installing: ${missing[*]}" >&2
  local sudo=()
  [ "$(id -u)" = 0 ] || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  if ! "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; then
    "${sudo[@]}" apt-get update -qq
    "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

configure_and_build() {
  [ -f "$BUILD/build.ninja" ] || cmake -S "$ROOT" -B "$BUILD" -G Ninja
  cmake --build "$BUILD" --parallel "$(nproc)"
}
