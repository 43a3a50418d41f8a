#!/bin/bash
# Installs the native (arm64) engine: the ARM64 Wine runtime, checked against
# the digest in wine-arm64.sha256, and the prefix that prefixprep prepares
# with the .NET Framework 4.8.1.
#
# Two roles, one script:
# - installation (MTGO_NO_LAUNCH=1, MTGO_NO_APP=1): the launcher follows the
#   status file "status" in the support folder;
# - runtime upgrade (neither set): the launcher judges the printed output by
#   "DONE" (or "[100%]").
# Either way it ends with the runtime's ".version", then the prefix marker
# ".mtgo-arm64-ready" (written last: no marker without a complete
# installation), then "DONE". It never starts the game.

# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

layout_init arm64
role=upgrade
[ "${MTGO_NO_LAUNCH-}" = 1 ] && role=install
script_init install-arm64.sh "$role"
take_lock

# The identifier of the runtime build that ships: the first 12 characters of
# the digest (the launcher compares ".version" with it). The digest is the
# file's first word, blank lines and line ends around it aside, as the
# launcher reads the file trimmed.
digest=""
if [ -r "$PAYLOAD_DIR/wine-arm64.sha256" ]; then
    while [ -z "$digest" ] && { read -r digest _ || [ -n "$digest" ]; }; do
        digest=${digest%$'\r'}
    done <"$PAYLOAD_DIR/wine-arm64.sha256"
fi
[ -n "$digest" ] || fail "No ARM64 Wine runtime is configured in this build (wine-arm64.sha256 is empty)."
valid_digest "$digest" || fail "wine-arm64.sha256 does not hold a SHA-256 digest."
identifier=${digest:0:12}
log "runtime $identifier, role $role"

# A fresh installation must not leave an old marker claiming success.
[ "$role" = install ] && rm -rf -- "$MARKER"

case "$SRC_WINE_ARM64" in
    https://*) progress 2 "Downloading Wine..." ;;
    *) progress 2 "Checking Wine..." ;;
esac
fetch_verified "the ARM64 Wine runtime" "$SRC_WINE_ARM64" "$digest" "$DOWNLOADS/wine-arm64.archive"
archive=$FETCHED

progress 10 "Unpacking Wine..."
unpack_runtime "$archive" "$ARM64_RUNTIME" "the ARM64 Wine runtime"
# Wine processes of the prefix still run the old runtime's files.
end_wine_session
replace_with_staging "$ARM64_RUNTIME"

seed_dotnet_cache

progress 22 "Preparing the Windows environment..."
run_prefixprep "$ARM64_RESOURCES"

progress 99 "Finishing..."
checkpoint version
write_atomically "$ARM64_RUNTIME/.version" "$identifier" "the runtime version"
checkpoint marker
write_atomically "$MARKER" "" "the prefix marker"
checkpoint finished
remove_in_support "$DOWNLOADS"
finish_ok
