#!/bin/sh
# Runs a test program with Debian's Wine starting its server as Wine itself
# does. Debian's /usr/lib/wine/wineserver starts the server with "-p0", no
# idle time: the server begins to shut down the moment its last program
# ends, and the next program of a sequence (the install scripts', the
# preparation tool's, the self-test's) that connects in that moment is cut
# off now and then, more often on a busy machine. Wine's own default, which
# the game's runtime keeps, is a few seconds. In a mount namespace of the
# test's own, Debian's script is replaced by a copy without "-p0"; where
# that namespace cannot be made (not root), the test runs as it is.
script=/usr/lib/wine/wineserver
if [ "$(id -u)" = 0 ] && [ -f "$script" ] && grep -q -- ' -p0 ' "$script" && [ -n "$CORVELLE_BUILD_DIR" ] &&
   command -v unshare >/dev/null 2>&1; then
  copy="$CORVELLE_BUILD_DIR/tests/wineserver-own-idle-time"
  # Made anew each time (a newer Wine may bring a newer script), under a
  # name of its own, then put in place in one step.
  sed 's/ -p0 / /' "$script" > "$copy.$$" && chmod 755 "$copy.$$" && mv -f "$copy.$$" "$copy"
  if [ -x "$copy" ] && unshare -m true 2>/dev/null; then
    # A bind that is refused leaves Debian's script: the test still runs.
    exec unshare -m sh -c 'mount --bind "$0" /usr/lib/wine/wineserver 2>/dev/null; exec "$@"' "$copy" "$@"
  fi
fi
exec "$@"
