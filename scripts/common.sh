# Shared by scripts/run and scripts/test: install what is missing, configure
# once, build incrementally. Sourced, not run.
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
  libxcb1-dev
)
# What the test suite drives on top of that.
TEST_PACKAGES=(gcab wine64 wine procps util-linux shellcheck)

missing_packages() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || echo "$p"
  done
}

ensure_packages() {
  local missing
  missing=$(missing_packages "$@")
  [ -z "$missing" ] && return 0
  echo "installing: $(echo $missing)" >&2
  local sudo=""
  [ "$(id -u)" = 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  if ! $sudo apt-get install -y -qq --no-install-recommends $missing >/dev/null; then
    $sudo apt-get update -qq
    $sudo apt-get install -y -qq --no-install-recommends $missing >/dev/null
  fi
}

configure_and_build() {
  if [ ! -f "$BUILD/build.ninja" ]; then
    cmake -S "$ROOT" -B "$BUILD" -G Ninja "$@"
  elif [ "$#" -gt 0 ]; then
    cmake -S "$ROOT" -B "$BUILD" "$@"
  fi
  cmake --build "$BUILD" --parallel "$(nproc)"
}
