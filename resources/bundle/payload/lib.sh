# shellcheck shell=bash
# The variables set here are read by the scripts that source this file.
# shellcheck disable=SC2034
# Shared by the payload scripts; sourced, never run.
#
# - the support-folder layout, the same as the launcher's Paths (a test
#   compares the two);
# - the build's sources of outside files (sources.conf, read as key=value);
# - the detailed log ("install.log"), ASCII output and the status line;
# - children run in their own process group so that TERM ends them;
# - verified fetching and unpacking of outside files;
# - running prefixprep and turning its output into status lines.
#
# Written for bash 3.2 as well (the macOS /bin/bash): no associative arrays,
# no mapfile, and ${x,,} only behind a version check.

# ---------------------------------------------------------------------------
# Where things are

PAYLOAD_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# payload -> Resources -> Contents
BUNDLE_CONTENTS=${PAYLOAD_DIR%/*}
BUNDLE_CONTENTS=${BUNDLE_CONTENTS%/*}
PREFIXPREP="$BUNDLE_CONTENTS/MacOS/prefixprep"

# REPLY = the path made absolute and clean: no empty, "." or ".." components
# and no trailing slash.
clean_path() {
    local p="$1" out="" part rest
    case "$p" in /*) ;; *) p="$PWD/$p" ;; esac
    rest="$p/"
    while [ -n "$rest" ]; do
        part=${rest%%/*}
        rest=${rest#*/}
        case "$part" in
            '' | .) ;;
            ..) out=${out%/*} ;;
            *) out="$out/$part" ;;
        esac
    done
    REPLY=${out:-/}
}

# REPLY = the folder part of a path (dirname without a child process).
parent_of() { REPLY=${1%/*}; REPLY=${REPLY:-/}; }

# REPLY = the support folder: MTGO_SUPPORT when it is set and not empty, else
# the platform's application-data folder plus "Velmora".
support_folder() {
    local s="${MTGO_SUPPORT-}" data
    if [ -z "$s" ]; then
        if [ "$(uname -s)" = Darwin ]; then
            s="$HOME/Library/Application Support/Velmora"
        else
            data="${XDG_DATA_HOME-}"
            case "$data" in /*) ;; *) data="$HOME/.local/share" ;; esac
            s="$data/Velmora"
        fi
    fi
    clean_path "$s"
}

# Sets the layout for an engine ("arm64" or "rosetta"). The names follow the
# launcher's Paths members.
layout_init() {
    ENGINE="$1"
    support_folder
    SUPPORT=$REPLY
    LOGS="$SUPPORT/logs"
    BIN="$SUPPORT/bin"
    STATUS="$SUPPORT/status"
    ARM64_RUNTIME="$SUPPORT/wine-arm64"
    ARM64_RESOURCES="$ARM64_RUNTIME/MTGO.app/Contents/Resources"
    # The x86_64 runtime: the folder install.sh fills, and the runtime root
    # inside it (the folder of "runtime.json"; its "bin" is the wineBin).
    X86_64_RUNTIME="$SUPPORT/wine"
    X86_64_RESOURCES="$X86_64_RUNTIME/Wine Staging.app/Contents/Resources/wine"
    if [ "$ENGINE" = arm64 ]; then
        PREFIX="$SUPPORT/prefix-arm64"
        WINE_BIN="$ARM64_RESOURCES/bin"
    else
        PREFIX="$SUPPORT/prefix"
        WINE_BIN="$X86_64_RESOURCES/bin"
    fi
    PAYLOAD="$PAYLOAD_DIR"
    USER_NAME=$(id -un)
    INSTALL_LOG="$LOGS/install.log"
    CACHE="$SUPPORT/cache"
    DOWNLOADS="$CACHE/downloads"
    layout_in_prefix
}

# What follows from the prefix and the Wine programs' folder.
layout_in_prefix() {
    GAME_WINE="$WINE_BIN/wine"
    GAME_WINESERVER="$WINE_BIN/wineserver"
    APPS20="$PREFIX/drive_c/users/$USER_NAME/AppData/Local/Apps/2.0"
    if [ "$ENGINE" = arm64 ]; then
        MARKER="$PREFIX/.mtgo-arm64-ready"
    else
        MARKER="$PREFIX/.mtgo-dotnet48"
    fi
}

# The layout as "name=value" lines, in the launcher's member names (tests).
layout_print() {
    printf '%s=%s\n' support "$SUPPORT" logs "$LOGS" bin "$BIN" status "$STATUS" \
        arm64Runtime "$ARM64_RUNTIME" arm64Resources "$ARM64_RESOURCES" \
        prefix "$PREFIX" wineBin "$WINE_BIN" gameWine "$GAME_WINE" \
        gameWineserver "$GAME_WINESERVER" payload "$PAYLOAD" apps20 "$APPS20"
    printf 'env.%s=%s\n' MTGO_SUPPORT "$SUPPORT" MTGO_PREFIX "$PREFIX" \
        MTGO_WINEBIN "$WINE_BIN" WINE "$GAME_WINE" WINESERVER "$GAME_WINESERVER"
    if [ "$ENGINE" = arm64 ]; then
        printf 'env.%s=%s\n' MTGO_ENGINE arm64 MTGO_WINE_LIBS "$ARM64_RESOURCES/lib"
    fi
}

# configure.sh and repair.sh get the launcher's script environment; it names
# the engine, the prefix and the Wine programs. What it leaves out follows
# from the layout.
layout_from_script_env() {
    local engine=rosetta
    [ "${MTGO_ENGINE-}" = arm64 ] && engine=arm64
    layout_init "$engine"
    if [ -n "${MTGO_PREFIX-}" ]; then
        clean_path "$MTGO_PREFIX"
        PREFIX=$REPLY
    fi
    if [ -n "${MTGO_WINEBIN-}" ]; then
        clean_path "$MTGO_WINEBIN"
        WINE_BIN=$REPLY
    fi
    layout_in_prefix
    GAME_WINE="${WINE:-$GAME_WINE}"
    GAME_WINESERVER="${WINESERVER:-$GAME_WINESERVER}"
}

# ---------------------------------------------------------------------------
# Build settings: the sources of outside files and their pinned digests

SRC_WINE_ARM64=""
SRC_WINE_X86_64=""
SHA_WINE_X86_64=""
SRC_WINE_X86_64_SYSTEM=""
SRC_DOTNET=""
SHA_DOTNET=""
SRC_AUDIOPATCH=""
SHA_AUDIOPATCH=""

# sources.conf holds key=value lines (# comments); it is data, never run.
read_sources() {
    local file="$PAYLOAD_DIR/sources.conf" line key value
    [ -f "$file" ] || return 0
    while IFS= read -r line || [ -n "$line" ]; do
        line=${line%$'\r'}
        case "$line" in '' | '#'*) continue ;; esac
        key=${line%%=*}
        value=${line#*=}
        [ "$key" = "$line" ] && continue
        case "$key" in
            WINE_ARM64_SOURCE) SRC_WINE_ARM64=$value ;;
            WINE_X86_64_SOURCE) SRC_WINE_X86_64=$value ;;
            WINE_X86_64_SHA256) SHA_WINE_X86_64=$value ;;
            WINE_X86_64_SYSTEM) SRC_WINE_X86_64_SYSTEM=$value ;;
            DOTNET_SOURCE) SRC_DOTNET=$value ;;
            DOTNET_SHA256) SHA_DOTNET=$value ;;
            AUDIOPATCH_SOURCE) SRC_AUDIOPATCH=$value ;;
            AUDIOPATCH_SHA256) SHA_AUDIOPATCH=$value ;;
            *) log "sources.conf: unknown key $key ignored" ;;
        esac
    done <"$file"
}

# ---------------------------------------------------------------------------
# Log, output and status

SCRIPT_NAME=""
SCRIPT_ROLE=""      # install, upgrade, configure or repair
WRITES_STATUS=0
TMPD=""
CHILD=""
LOCK=""
STAGING=""
PART=""
TEMP_FILE=""
WINE_STARTED=0
LAST_STATUS=""
PERCENT=0
STEP=""

# Process creation is the slow part of a shell script, so the helpers below
# avoid command substitutions and hand results back in REPLY.

# The time for log lines; bash 4.2 and later format it without a child.
if printf -v REPLY '%(%Y)T' -1 2>/dev/null; then
    log_time() { printf -v REPLY '%(%Y-%m-%d %H:%M:%S %z)T' -1; }
else
    log_time() { REPLY=$(date '+%Y-%m-%d %H:%M:%S %z'); }
fi

# REPLY = the text in lowercase; bash 4 and later without a child.
if [ "${BASH_VERSINFO[0]}" -ge 4 ]; then
    lowercase() { REPLY=${1,,}; }
else
    lowercase() { REPLY=$(printf '%s' "$1" | tr '[:upper:]' '[:lower:]'); }
fi

log() {
    [ -n "${INSTALL_LOG-}" ] || return 0
    log_time
    printf '%s %s: %s\n' "$REPLY" "$SCRIPT_NAME" "$*" >>"$INSTALL_LOG" 2>/dev/null
    return 0
}

# REPLY = the text on one line: line ends and tabs become blanks.
one_line() {
    REPLY=$1
    REPLY=${REPLY//$'\r'/ }
    REPLY=${REPLY//$'\n'/ }
    REPLY=${REPLY//$'\t'/ }
}

# Printed output is ASCII: prints the text on one line, anything else as "?".
# It goes to the script's own output (descriptor 3, kept by script_init), also
# from a trap that runs while a child's output is redirected to the log.
print_ascii() {
    local LC_ALL=C
    one_line "$1"
    printf '%s\n' "${REPLY//[^ -~]/?}" >&3
}

say() {
    print_ascii "$*"
    one_line "$*"
    log "$REPLY"
}

# Replaces the status file atomically: a temporary file in the same folder,
# then a rename. On a full disk the old line is removed first to make room.
status_write() {
    local line tmp="$SUPPORT/.status.$$" try
    [ "$WRITES_STATUS" = 1 ] || return 0
    one_line "$1"
    line=$REPLY
    for try in first again; do
        if { printf '%s\n' "$line" >"$tmp"; } 2>/dev/null && mv -f "$tmp" "$STATUS" 2>/dev/null; then
            log "status: $line"
            return 0
        fi
        rm -f "$tmp" 2>/dev/null
        [ "$try" = first ] && rm -f "$STATUS" 2>/dev/null
    done
    log "status could not be written: $line"
    return 1
}

# A step: percent (a whole number 0-100, never going back) and the step text,
# an English text that is a key of the launcher's localisation tables.
progress() {
    local pct="$1" step="${2:-$STEP}"
    [ "$pct" -lt "$PERCENT" ] && pct=$PERCENT
    [ "$pct" -gt 100 ] && pct=100
    [ "$pct|$step" = "$LAST_STATUS" ] && return 0
    LAST_STATUS="$pct|$step"
    PERCENT=$pct
    STEP=$step
    status_write "$pct|$step"
    printf -v REPLY '[%3d%%] %s' "$pct" "$step"
    print_ascii "$REPLY"
}

# The end of a failed run: every failure says in English what failed.
fail() {
    local msg
    one_line "$1"
    msg=$REPLY
    stop_children
    cleanup
    log "failed: $msg"
    print_ascii "ERROR|$msg"
    status_write "ERROR|$msg"
    exit 1
}

finish_ok() {
    cleanup
    status_write "DONE"
    log "finished"
    printf '[100%%] Done\nDONE\n' >&3
    exit 0
}

# ---------------------------------------------------------------------------
# Children and signals

# Starts a command as a background job, in its own process group (set -m),
# without the script's own descriptors 3 and 4; CHILD is its pid.
spawn() {
    "$@" 3>&- 4>&- &
    CHILD=$!
}

# Runs a command through spawn and waits for it, so that a TERM arriving
# meanwhile is handled at once and can end the whole group. Returns the
# command's exit status.
run_child() {
    spawn "$@"
    wait "$CHILD"
    local rc=$?
    CHILD=""
    return $rc
}

# A tenth of a second. bash 4 and later wait on a pipe of our own that never
# gets data, so a wait costs no child process.
nap() {
    if [ -n "$NAP_FD" ]; then
        read -r -t 0.1 -u "$NAP_FD" _
    else
        sleep 0.1
    fi
    return 0
}
NAP_FD=""
nap_init() {
    [ "${BASH_VERSINFO[0]}" -ge 4 ] || return 0
    mkfifo "$TMPD/nap" 2>/dev/null && exec 4<>"$TMPD/nap" && NAP_FD=4
    return 0
}

# Like run_child, but the command is ended after the given number of seconds
# (exit status 124 then).
run_bounded() {
    local seconds="$1" waited=0 rc
    shift
    spawn "$@"
    while kill -0 "$CHILD" 2>/dev/null; do
        if [ "$waited" -ge $((seconds * 10)) ]; then
            log "$* did not end within $seconds s; ended"
            stop_children
            return 124
        fi
        nap
        waited=$((waited + 1))
    done
    wait "$CHILD"
    rc=$?
    CHILD=""
    return $rc
}

# Ends the running child and everything in its process group: TERM, then
# KILL after a second.
stop_children() {
    local pid="$CHILD" i=0
    [ -n "$pid" ] || return 0
    CHILD=""
    kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null
    while kill -0 -- "-$pid" 2>/dev/null && [ $i -lt 10 ]; do
        nap
        i=$((i + 1))
    done
    kill -KILL -- "-$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    return 0
}

# WINE_ENV = the Wine environment of the prefix for the scripts' own Wine
# runs, as "name=value" words for env.
wine_env() {
    WINE_ENV=(WINEPREFIX="$PREFIX" WINEARCH=win64 WINEDEBUG="${MTGO_WINEDEBUG--all}"
        LANG=en_US.UTF-8 LC_ALL=en_US.UTF-8 COMPlus_NoGuiFromShim=1)
    if [ "$ENGINE" = arm64 ]; then
        WINE_ENV+=(WINEDLLOVERRIDES="winemenubuilder.exe=;d3d9=b"
            DYLD_FALLBACK_LIBRARY_PATH="${MTGO_WINE_LIBS:-$ARM64_RESOURCES/lib}:/usr/lib")
    else
        WINE_ENV+=(WINEDLLOVERRIDES="winemenubuilder.exe=d")
    fi
}

# Runs a program of the Wine runtime (wine or wineserver) with the prefix's
# environment, output to the log, within the given number of seconds.
run_wine_program() {
    local seconds="$1"
    shift
    wine_env
    run_bounded "$seconds" env "${WINE_ENV[@]}" "$@" >>"$INSTALL_LOG" 2>&1
}

# The same, started without waiting for it.
start_wine_program() {
    wine_env
    spawn env "${WINE_ENV[@]}" "$@" >>"$INSTALL_LOG" 2>&1 </dev/null
}

# Ends every Wine process of the prefix and waits for the server to save the
# registry and leave. Quiet when there is no such runtime or prefix.
end_wine_session() {
    if [ ! -x "$GAME_WINESERVER" ] || [ ! -d "$PREFIX" ]; then
        return 0
    fi
    log "ending the Wine session of $PREFIX"
    run_wine_program 10 "$GAME_WINESERVER" -k
    run_wine_program 20 "$GAME_WINESERVER" -w
    return 0
}

stop_message() {
    case "$SCRIPT_ROLE" in
        configure) REPLY="The configuration of the Wine prefix was stopped." ;;
        repair) REPLY="The repair was stopped." ;;
        *) REPLY="The installation was stopped." ;;
    esac
}

# TERM (the launcher quitting), INT or HUP: end the children (and the Wine
# processes they started in the prefix), leave no half-written file behind.
on_signal() {
    trap '' TERM INT HUP
    log "stopped by a signal"
    stop_children
    [ "$PP_RUNNING" = 1 ] && clear_tool_leftovers
    # Wine processes that left the child's process group go with the Wine
    # server; the script does not wait for that.
    if [ "$WINE_STARTED" = 1 ] && [ -x "$GAME_WINESERVER" ]; then
        start_wine_program "$GAME_WINESERVER" -k
        CHILD=""
    fi
    cleanup
    stop_message
    local msg=$REPLY
    print_ascii "ERROR|$msg"
    status_write "ERROR|$msg"
    exit 143
}

cleanup() {
    [ -n "$STAGING" ] && rm -rf "$STAGING" 2>/dev/null
    STAGING=""
    [ -n "$PART" ] && rm -f "$PART" 2>/dev/null
    PART=""
    [ -n "$TEMP_FILE" ] && rm -f "$TEMP_FILE" 2>/dev/null
    TEMP_FILE=""
    [ -n "$TMPD" ] && rm -rf "$TMPD" 2>/dev/null
    TMPD=""
    rm -f "$SUPPORT/.status.$$" 2>/dev/null
    if [ -n "$LOCK" ]; then
        rm -rf "$LOCK" 2>/dev/null
        LOCK=""
    fi
    return 0
}

# Only one installation at a time in a support folder: the lock is a folder
# holding the pid of the script that made it.
take_lock() {
    local other=""
    LOCK="$SUPPORT/.install.lock"
    lock_made && return 0
    if [ ! -d "$LOCK" ]; then
        LOCK=""
        fail_space "$SUPPORT" "The support folder $SUPPORT cannot be written."
    fi
    { read -r other <"$LOCK/pid"; } 2>/dev/null
    if [ -n "$other" ] && kill -0 "$other" 2>/dev/null; then
        LOCK=""
        fail "Another installation is already running."
    fi
    # Left by a script that ended without its cleanup.
    rm -rf "$LOCK" 2>/dev/null
    lock_made && return 0
    LOCK=""
    fail "The support folder $SUPPORT cannot be written."
}
lock_made() {
    mkdir "$LOCK" 2>/dev/null || return 1
    { echo $$ >"$LOCK/pid"; } 2>/dev/null
    return 0
}

# Starts a script: role, engine, folders, log, traps.
script_init() {
    SCRIPT_NAME="$1"
    SCRIPT_ROLE="$2"
    exec 3>&1
    set -m
    trap on_signal TERM INT HUP
    trap cleanup EXIT
    case "$SCRIPT_ROLE" in install | upgrade) WRITES_STATUS=1 ;; *) WRITES_STATUS=0 ;; esac
    if ! mkdir -p "$SUPPORT" "$LOGS" 2>/dev/null; then
        fail_space "$SUPPORT" "The support folder $SUPPORT cannot be created."
    fi
    log "started ($SCRIPT_ROLE, engine $ENGINE, support $SUPPORT)"
    TMPD=$(mktemp -d "${TMPDIR:-/tmp}/corvelle-$SCRIPT_ROLE.XXXXXX" 2>/dev/null) ||
        fail "A temporary folder cannot be created."
    nap_init
    pick_hash_tool
    read_sources
}

# ---------------------------------------------------------------------------
# Disk space

# True when the file system of the folder has (almost) no room left.
disk_full() {
    local dir="$1" avail
    while [ ! -d "$dir" ] && [ "$dir" != / ]; do
        parent_of "$dir"
        dir=$REPLY
    done
    avail=$(df -Pk "$dir" 2>/dev/null | awk 'NR == 2 { print $4 }')
    [ -n "$avail" ] && [ "$avail" -lt 1024 ]
}

# Fails with a disk-space message when the folder's disk is full, otherwise
# with the given message.
fail_space() {
    local dir="$1" msg="$2"
    if disk_full "$dir"; then
        msg="There is not enough free disk space for $dir. $msg"
    fi
    fail "$msg"
}

# ---------------------------------------------------------------------------
# Verified files

HASH_TOOL=""
pick_hash_tool() {
    if command -v sha256sum >/dev/null 2>&1; then
        HASH_TOOL=sha256sum
    elif command -v openssl >/dev/null 2>&1; then
        HASH_TOOL=openssl
    else
        HASH_TOOL=shasum
    fi
}

# Sets SHA to the SHA-256 of a file in lowercase hexadecimal (empty when the
# file cannot be read). The hash runs as a child so that TERM is not held up.
sha256_of() {
    local file="$1" out="$TMPD/sha256" digest=""
    SHA=""
    case "$HASH_TOOL" in
        sha256sum) run_child sha256sum -b -- "$file" >"$out" 2>>"$INSTALL_LOG" ;;
        openssl) run_child openssl dgst -sha256 -r "$file" >"$out" 2>>"$INSTALL_LOG" ;;
        *) run_child shasum -a 256 -b "$file" >"$out" 2>>"$INSTALL_LOG" ;;
    esac || return 1
    read -r digest _ <"$out" || return 1
    lowercase "${digest#\\}"
    SHA=$REPLY
    [ -n "$SHA" ]
}

valid_digest() {
    [[ "$1" =~ ^[0-9a-fA-F]{64}$ ]]
}

# Fetches an outside file from its configured source and checks it against
# its pinned digest. Sets FETCHED to a path holding exactly those bytes.
#   $1 name in messages   $2 source   $3 pinned SHA-256
#   $4 where a download (or, with $5 = copy, also a local file) is kept
# A source is an https address or a file path (relative paths are taken from
# the payload folder). A kept file whose digest matches is used again.
fetch_verified() {
    local name="$1" source="$2" want="$3" dest="$4" mode="${5-}" path part rc
    FETCHED=""
    [ -n "$source" ] || fail "No source is configured in this build for $name."
    valid_digest "$want" || fail "No valid SHA-256 digest is pinned in this build for $name."
    lowercase "$want"
    want=$REPLY
    case "$source" in
        https://*) path="" ;;
        file://*) path="${source#file://}" ;;
        *://*) fail "The source of $name must be an https address or a file path." ;;
        /*) path="$source" ;;
        *) path="$PAYLOAD_DIR/$source" ;;
    esac
    if [ -n "$path" ] && { [ ! -f "$path" ] || [ ! -r "$path" ]; }; then
        fail "Reading $name from $path failed."
    fi
    if [ -n "$path" ] && [ "$mode" != copy ]; then
        sha256_of "$path" || fail "Checking $name failed."
        [ "$SHA" = "$want" ] || fail "The SHA-256 digest of $name does not match the digest pinned in this build."
        log "$name verified ($SHA)"
        FETCHED="$path"
        return 0
    fi
    parent_of "$dest"
    mkdir -p "$REPLY" 2>/dev/null || fail_space "$dest" "The folder for $name cannot be created."
    if [ -f "$dest" ]; then
        if sha256_of "$dest" && [ "$SHA" = "$want" ]; then
            log "$name found in the cache"
            FETCHED="$dest"
            return 0
        fi
        rm -f "$dest"
    fi
    part="$dest.part.$$"
    PART="$part"
    if [ -n "$path" ]; then
        run_child cp -- "$path" "$part" 2>>"$TMPD/err"
        rc=$?
        keep_errors
        [ $rc = 0 ] || fail_space "$dest" "Copying $name failed."
    else
        log "downloading $name from $source"
        command -v curl >/dev/null 2>&1 || fail "Downloading $name failed: the curl program is not installed."
        run_child curl --fail --location --silent --show-error --proto =https --proto-redir =https \
            --connect-timeout 30 --speed-limit 1024 --speed-time 60 --retry 2 \
            --output "$part" -- "$source" 2>>"$TMPD/err"
        rc=$?
        if [ $rc != 0 ]; then
            if [ $rc = 23 ] || no_space_seen || disk_full "$dest"; then
                fail "There is not enough free disk space to download $name."
            fi
            keep_errors
            fail "Downloading $name failed (curl error $rc). Check the internet connection."
        fi
        keep_errors
    fi
    sha256_of "$part" || fail "Checking $name failed."
    [ "$SHA" = "$want" ] || fail "The SHA-256 digest of $name does not match the digest pinned in this build."
    mv -f "$part" "$dest" 2>>"$INSTALL_LOG" || fail "Storing $name in $dest failed."
    PART=""
    log "$name verified ($SHA)"
    FETCHED="$dest"
}

# Error output of the last child goes to $TMPD/err (outside the support
# folder, so it survives a full disk there); these look at it and move it to
# the log.
no_space_seen() {
    grep -qi 'no space left' "$TMPD/err" 2>/dev/null
}
keep_errors() {
    [ -s "$TMPD/err" ] && cat "$TMPD/err" >>"$INSTALL_LOG" 2>/dev/null
    : >"$TMPD/err" 2>/dev/null
    return 0
}

# Unpacks a verified runtime archive into a new folder beside the runtime
# folder and checks that it holds the engine's wine where the layout puts it.
# Sets STAGING to that folder.
#   $1 archive   $2 runtime folder   $3 name in messages
unpack_runtime() {
    local archive="$1" dest="$2" name="$3" expect=${GAME_WINE#"$2"/} magic seven rc
    STAGING=$(mktemp -d "${dest%/*}/.${dest##*/}.new.XXXXXX" 2>/dev/null) ||
        fail_space "$dest" "A folder for unpacking $name cannot be created."
    magic=$(LC_ALL=C od -An -tx1 -N6 "$archive" 2>/dev/null | tr -d ' \n')
    case "$magic" in
        504b0304* | 377abcaf271c)
            seven=$(command -v 7zz || command -v 7z) || fail "No 7-Zip archiver (7zz) to unpack $name."
            run_child "$seven" x -y "-o$STAGING" -- "$archive" >>"$TMPD/err" 2>&1
            ;;
        *)
            run_child tar -x -f "$archive" -C "$STAGING" 2>>"$TMPD/err"
            ;;
    esac
    rc=$?
    if [ $rc != 0 ]; then
        if no_space_seen || disk_full "$dest"; then
            fail "There is not enough free disk space to unpack $name."
        fi
        keep_errors
        fail "Unpacking $name failed. See install.log."
    fi
    keep_errors
    if [ ! -f "$STAGING/$expect" ] || [ ! -x "$STAGING/$expect" ]; then
        fail "The archive of $name does not contain $expect."
    fi
}

# Puts the unpacked folder in place of the destination (the old one is
# removed afterwards).
replace_with_staging() {
    local dest="$1" old="" name=${1##*/}
    if [ -e "$dest" ] || [ -L "$dest" ]; then
        old=$(mktemp -d "${dest%/*}/.$name.old.XXXXXX" 2>/dev/null) ||
            fail_space "$dest" "The old $name folder cannot be moved aside."
        if ! mv -f "$dest" "$old/x" 2>>"$INSTALL_LOG"; then
            rm -rf "$old"
            fail "The old $name folder cannot be moved aside."
        fi
    fi
    if ! mv -f "$STAGING" "$dest" 2>>"$INSTALL_LOG"; then
        if [ -n "$old" ]; then
            mv -f "$old/x" "$dest" 2>/dev/null
            rm -rf "$old"
        fi
        fail "The new $name folder cannot be put in place."
    fi
    STAGING=""
    [ -n "$old" ] && run_child rm -rf "$old" 2>>"$INSTALL_LOG"
    return 0
}

# Replaces a file atomically: the command writes the new content to
# TEMP_FILE, a hidden file beside it (removed by cleanup whatever way the
# script ends), which is then renamed over the file.
#   replace_file <file> <failure message> <command...>
replace_file() {
    local file="$1" msg="$2" name=${1##*/}
    shift 2
    mkdir -p "${file%/*}" 2>/dev/null || fail_space "$file" "$msg"
    TEMP_FILE="${file%/*}/.${name#.}.tmp.$$"
    if ! "$@" || ! mv -f "$TEMP_FILE" "$file" 2>>"$INSTALL_LOG"; then
        rm -f "$TEMP_FILE"
        TEMP_FILE=""
        fail_space "$file" "$msg"
    fi
    TEMP_FILE=""
}
write_temp() { { printf '%s' "$1" >"$TEMP_FILE"; } 2>/dev/null; }
copy_to_temp() { cp -- "$1" "$TEMP_FILE" 2>>"$INSTALL_LOG"; }

# Writes a small file atomically. $1 path, $2 content, $3 what it is (for
# messages).
write_atomically() {
    replace_file "$1" "Writing $3 failed." write_temp "$2"
    log "$3 written"
}

# Copies a verified file into place atomically. $1 source, $2 destination,
# $3 what it is.
install_file() {
    replace_file "$2" "Installing $3 failed." copy_to_temp "$1"
    log "$3 installed in $2"
}

# The .NET Framework offline installer from the build's own source, when it
# has one, is put where prefixprep looks for it first ("NDP481.exe" in its
# cache); without one prefixprep downloads it from Microsoft itself.
seed_dotnet_cache() {
    [ -n "$SRC_DOTNET" ] || { log "no .NET Framework source configured; prefixprep downloads it"; return 0; }
    progress 20 "Downloading .NET Framework 4.8.1..."
    fetch_verified "the .NET Framework 4.8.1 offline installer" "$SRC_DOTNET" "$SHA_DOTNET" "$CACHE/NDP481.exe" copy
}

# ---------------------------------------------------------------------------
# prefixprep

PP_DONE=0
PP_ERROR=""
PP_STAGE=0
PP_ASSEMBLIES=0
PP_RUNNING=0

# prefixprep removes its temporary files (a download's staging file, the
# installer's work folder, the bootstrap registry file) on every way out of
# its own, but has no signal handling: a tool ended by a signal (the script
# stopped, or killed) leaves them, and the work folder holds the whole
# unpacked installer. Only one installation runs at a time (the lock), so any
# found belong to an ended run.
clear_tool_leftovers() {
    local uuid='????????-????-????-????-????????????'
    # shellcheck disable=SC2086
    rm -rf "$CACHE"/.download-$uuid "$CACHE"/*/.download-$uuid "$CACHE"/framework-$uuid \
        "$PREFIX"/.mtgo-bootstrap-$uuid.reg 2>/dev/null
    return 0
}

# REPLY = the text inside a quoted literal as prefixprep prints it (quotes
# already removed), escapes undone; control characters become blanks.
unescape_literal() {
    local in="$1" out="" c e i=0 n=${#1} code hex
    while [ "$i" -lt "$n" ]; do
        c=${in:i:1}
        if [ "$c" = "\\" ] && [ $((i + 1)) -lt "$n" ]; then
            i=$((i + 1))
            e=${in:i:1}
            case "$e" in
                "\\" | '"' | "'") out+=$e ;;
                0 | t | n | r) out+=' ' ;;
                u)
                    if [[ "${in:i}" =~ ^u\{([0-9A-Fa-f]{1,6})\} ]]; then
                        code=$((16#${BASH_REMATCH[1]}))
                        if [ $code -ge 32 ] && [ $code -lt 127 ]; then
                            printf -v hex '%02x' "$code"
                            printf -v c '%b' "\\x$hex"
                            out+=$c
                        else
                            out+=' '
                        fi
                        i=$((i + ${#BASH_REMATCH[0]} - 1))
                    else
                        out+='\u'
                    fi
                    ;;
                *) out+="\\$e" ;;
            esac
        else
            out+=$c
        fi
        i=$((i + 1))
    done
    REPLY=$out
}

# REPLY = the text of a payload that is a quoted literal, on one line.
literal_text() {
    if [[ "$1" =~ ^\"(.*)\"$ ]]; then
        unescape_literal "${BASH_REMATCH[1]}"
    else
        REPLY=$1
    fi
    one_line "$REPLY"
}

# REPLY = the message of prefixprep's "ERROR " line: the tool's own errors
# print as ApplicationError(message: "<quoted literal>"), others as their
# description.
error_message() {
    if [[ "$1" =~ ^ApplicationError\(message:\ (\".*\")\)$ ]]; then
        literal_text "${BASH_REMATCH[1]}"
    else
        one_line "$1"
    fi
}

# "a, b" -> HAVE=a TOTAL=b when both are whole numbers with 0 <= a <= b and
# b > 0.
two_numbers() {
    [[ "$1" =~ ^(-?[0-9]{1,15}),\ (-?[0-9]{1,15})$ ]] || return 1
    HAVE=${BASH_REMATCH[1]}
    TOTAL=${BASH_REMATCH[2]}
    [ "$TOTAL" -gt 0 ] && [ "$HAVE" -ge 0 ] && [ "$HAVE" -le "$TOTAL" ]
}

# Maps one "PROGRESS <case>(...)" value to a percent and a step text. The
# tool's order: preparing, downloading, transferring..., unpacking, installing,
# components..., (downloading, transferring... for each shim library),
# configuring, installed, optimizing, assembly..., optimized.
prefixprep_progress() {
    local value="$1" name args=""
    name=${value%%(*}
    if [ "$name" != "$value" ]; then
        args=${value#*(}
        args=${args%)}
    fi
    case "$name" in
        preparing) progress 22 "Preparing the Windows environment..." ;;
        downloading)
            if [ $PP_STAGE -lt 3 ]; then
                PP_STAGE=1
                progress 24 "Downloading .NET Framework 4.8.1..."
            else
                progress "$PERCENT" "Downloading .NET Framework components..."
            fi
            ;;
        transferring)
            [ $PP_STAGE = 1 ] || return 0
            two_numbers "$args" || return 0
            progress $((24 + 20 * HAVE / TOTAL))
            ;;
        unpacking)
            PP_STAGE=2
            progress 45 "Unpacking .NET Framework 4.8.1..."
            ;;
        installing)
            PP_STAGE=3
            progress 50 "Installing .NET Framework 4.8.1..."
            ;;
        components)
            two_numbers "$args" || return 0
            progress $((50 + 30 * HAVE / TOTAL)) "Installing .NET Framework 4.8.1..."
            ;;
        configuring)
            PP_STAGE=4
            progress 82 "Configuring .NET Framework 4.8.1..."
            ;;
        installed) progress 88 "Configuring .NET Framework 4.8.1..." ;;
        optimizing)
            PP_STAGE=5
            PP_ASSEMBLIES=0
            progress 90 "Optimizing .NET Framework..."
            ;;
        assembly)
            PP_ASSEMBLIES=$((PP_ASSEMBLIES + 1))
            literal_text "$args"
            log "native image: $REPLY"
            progress $((90 + 8 * PP_ASSEMBLIES / (PP_ASSEMBLIES + 25))) "Optimizing .NET Framework..."
            ;;
        optimizationFailed)
            literal_text "$args"
            log "prefixprep: $REPLY"
            ;;
        optimized) progress 98 "Optimizing .NET Framework..." ;;
        *) log "prefixprep: unknown progress $value" ;;
    esac
}

prefixprep_line() {
    local line="$1"
    case "$line" in
        "PROGRESS "*) prefixprep_progress "${line#PROGRESS }" ;;
        DONE) PP_DONE=1 ;;
        "ERROR "*)
            error_message "${line#ERROR }"
            PP_ERROR=$REPLY
            ;;
        ERROR) PP_ERROR="prefixprep reported an error without a message." ;;
        *) log "prefixprep: $line" ;;
    esac
    return 0
}

# Runs prefixprep on a runtime root and the prefix; its output lines become
# status lines; fails unless it ends with "DONE" and exit status 0.
#   $1 runtime root (the folder of runtime.json)
run_prefixprep() {
    local root="$1" fifo rc line
    local -a cmd
    if [ ! -f "$PREFIXPREP" ] || [ ! -x "$PREFIXPREP" ]; then
        fail "The prefix tool prefixprep is missing from the application."
    fi
    cmd=("$PREFIXPREP")
    # The x86_64 runtime is prepared by the tool's x86_64 code (Rosetta on
    # Apple silicon).
    if [ "$ENGINE" = rosetta ] && [ "$(uname -s)" = Darwin ] && [ "$(uname -m)" = arm64 ]; then
        cmd=(/usr/bin/arch -x86_64 "$PREFIXPREP")
    fi
    mkdir -p "$CACHE" 2>/dev/null || fail_space "$CACHE" "The download cache folder cannot be created."
    fifo="$TMPD/prefixprep.out"
    mkfifo "$fifo" || fail "A pipe for prefixprep cannot be created."
    PP_DONE=0
    PP_ERROR=""
    PP_STAGE=0
    WINE_STARTED=1
    clear_tool_leftovers
    log "running prefixprep $root $PREFIX $CACHE $INSTALL_LOG"
    # The tool's children append to the same log as its own error output.
    # shellcheck disable=SC2094
    # The pipe is opened by the child: opening it here would wait for a reader.
    "${cmd[@]}" "$root" "$PREFIX" "$CACHE" "$INSTALL_LOG" <"/dev/null" >"$fifo" 2>>"$INSTALL_LOG" 3>&- 4>&- &
    CHILD=$!
    PP_RUNNING=1
    while IFS= read -r line || [ -n "$line" ]; do
        prefixprep_line "$line"
    done <"$fifo"
    wait "$CHILD"
    rc=$?
    CHILD=""
    PP_RUNNING=0
    log "prefixprep ended with status $rc"
    # Ended by a signal of its own (a crash, the system ending it).
    [ $rc -gt 128 ] && clear_tool_leftovers
    if [ -n "$PP_ERROR" ]; then
        fail ".NET Framework 4.8.1 failed to install. $PP_ERROR"
    fi
    if [ $PP_DONE != 1 ] || [ $rc != 0 ]; then
        fail "The prefix tool ended without a result (exit status $rc). See install.log."
    fi
    return 0
}
