# shellcheck shell=bash
# Shared by scripts/run and scripts/test: install what is missing, configure
# once, build incrementally. Sourced, not run. Every step says what it does
# on standard error, with its progress.
# The package lists are read by the scripts that source this file.
# shellcheck disable=SC2034
set -euo pipefail
# A step that fails says so instead of ending the script without a word.
trap 'echo "==> failed (status $?): $BASH_COMMAND" >&2' ERR

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${CORVELLE_BUILD_DIR:-$ROOT/build}"

# What building and running the launcher needs.
BUILD_PACKAGES=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev qt6-base-private-dev qt6-declarative-dev qcoro-qt6-dev libssl-dev libqrencode-dev libfontconfig-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
  qml6-module-qtquick-window qml6-module-qtquick-templates qml6-module-qtqml
  qml6-module-qtqml-workerscript
  fonts-inter fonts-dejavu-core fonts-material-design-icons-iconfont
  7zip zip bubblewrap libnotify-bin x11-utils xvfb xauth curl ca-certificates
  libxcb1-dev libxcb-randr0-dev
  # Running: the logs folder opened in the file manager; the system's Wine,
  # the runtime a default build installs (Debian's wine64 programs and its
  # wine scripts).
  xdg-utils wine64 wine
)
# What the test suite drives on top of that (dbus-daemon: the session bus
# of the notification, power-profile and status icon tests; xfsprogs: the reflink tests
# on a loop-mounted XFS image; mingw-w64: the Windows test programs run under
# Wine; strace: the trace of the framework installation's flushes; unzip: support report archives read back;
# openbox, xdotool: the window manager and the clicks of the sandbox display tests, the sheets' fixed size, the game's window minimised and raised).
TEST_PACKAGES=(gcab wine64 wine procps util-linux shellcheck mono-mcs mono-runtime dbus-daemon xfsprogs gcc-mingw-w64-x86-64 strace unzip zbar-tools openbox xdotool)

# One line per step: "==> [n/total] what".
STEP=0
STEPS=1
step() {
  STEP=$((STEP + 1))
  echo "==> [$STEP/$STEPS] $*" >&2
}

# The packages of the list that are not installed, one a line (one
# dpkg-query for the whole list).
missing_packages() {
  local installed p
  installed=$'\n'$(dpkg-query -W -f='${db:Status-Status} ${Package}\n' "$@" 2>/dev/null || true)$'\n'
  for p in "$@"; do
    case "$installed" in *$'\ninstalled '"$p"$'\n'*) ;; *) echo "$p" ;; esac
  done
}

# Reads apt-get's output and says how far it is, a line at every tenth of
# the packages downloaded, unpacked and set up; apt's errors pass.
apt_progress() {
  awk '
    / newly installed, / { total = $1 + $3; print "    " total " packages to download and set up"; fflush() }
    /^Get:[0-9]+ / { got++; if (total && int(got * 10 / total) > shownGot) {
        shownGot = int(got * 10 / total); print "    downloaded " got "/" total; fflush() } }
    /^Unpacking / { unpacked++; if (total && int(unpacked * 10 / total) > shownUnpacked) {
        shownUnpacked = int(unpacked * 10 / total); print "    unpacked " unpacked "/" total; fflush() } }
    /^Setting up / { set++; if (total && int(set * 10 / total) > shownSet) {
        shownSet = int(set * 10 / total); print "    set up " set "/" total; fflush() } }
    /^(E|W): / { print "    " $0; fflush() }
  ' >&2
}

ensure_packages() {
  local -a missing
  mapfile -t missing < <(missing_packages "$@")
  if [ "${#missing[@]}" = 0 ]; then
    step "packages: all $# installed"
    return 0
  fi
  local sudo=()
  step "packages: ${#missing[@]} of $# missing (${missing[*]}); with what they need, this can take some minutes"
  if [ "$(id -u)" != 0 ]; then
    # A desktop user installs through sudo (which asks for the password),
    # or has root install them once.
    if ! command -v sudo >/dev/null 2>&1; then
      echo "    not root and no sudo: have root install them once, then run this again:" >&2
      echo "    apt-get install --no-install-recommends ${missing[*]}" >&2
      return 1
    fi
    echo "    not root: installing through sudo, which may ask for your password; without it, have root" >&2
    echo "    run once: apt-get install --no-install-recommends ${missing[*]}" >&2
    sudo=(sudo DEBIAN_FRONTEND=noninteractive)
  fi
  export DEBIAN_FRONTEND=noninteractive
  # A fresh machine has no package lists yet: read them first.
  if ! compgen -G '/var/lib/apt/lists/*_Packages' >/dev/null; then
    echo "    apt-get update" >&2
    "${sudo[@]}" apt-get update -q 2>&1 | apt_progress
  fi
  if ! "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}" 2>&1 | apt_progress; then
    echo "    the package lists may be stale: apt-get update, then again" >&2
    "${sudo[@]}" apt-get update -q 2>&1 | apt_progress
    "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}" 2>&1 | apt_progress
  fi
}

# Which of the test packages are installed, one a line: the configuration
# finds the test tools (shellcheck, mcs, mingw-w64, ...) only when they are
# there, so a build configured before they were installed (scripts/run on a
# fresh machine, then scripts/test) is configured again once they are.
installed_test_packages() {
  # dpkg-query fails when one of them is not installed at all.
  { dpkg-query -W -f='${db:Status-Status} ${Package}\n' "${TEST_PACKAGES[@]}" 2>/dev/null || true; } |
    awk '$1 == "installed" { print $2 }' | sort
}

configure_and_build() {
  local stamp="$BUILD/.corvelle-test-packages" packages
  packages=$(installed_test_packages)
  if [ -f "$BUILD/build.ninja" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$packages" ]; then
    step "configure: already done in $BUILD"
  else
    if [ -f "$BUILD/build.ninja" ]; then
      step "configure again in $BUILD (the installed test tools changed)"
    else
      step "configure into $BUILD"
    fi
    cmake -S "$ROOT" -B "$BUILD" -G Ninja
    printf '%s\n' "$packages" >"$stamp"
  fi
  step "build (ninja shows [done/total])"
  cmake --build "$BUILD" --parallel "$(nproc)"
}
