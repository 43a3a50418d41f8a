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
# The file helper: the atomic swap and the installation lock (see fileops.c).
FILEOPS="$PAYLOAD_DIR/fileops"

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
# the platform's application-data folder plus "Velmora". Empty (status 1)
# when that folder would depend on a HOME that is unset or not absolute:
# never "/.local/share/Velmora" or a folder below the working folder.
support_folder() {
    local s="${MTGO_SUPPORT-}" data="${XDG_DATA_HOME-}" home="${HOME-}"
    REPLY=""
    if [ -z "$s" ]; then
        case "$home" in /*) ;; *) home="" ;; esac
        if [ "$(uname -s)" = Darwin ]; then
            [ -n "$home" ] || return 1
            s="$home/Library/Application Support/Velmora"
        else
            case "$data" in
                /*) ;;
                *)
                    [ -n "$home" ] || return 1
                    data="$home/.local/share"
                    ;;
            esac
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
    # Empty when there is none: script_init then refuses to run.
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
STAGING=""
PART=""
PART_OF=""          # the file whose partial files ("<file>.part.XXXXXX") cleanup removes
TEMP_FILE=""        # a temporary file (or folder) that cleanup removes
STATUS_TEMP=""
DIR_MODE=755        # the modes of ordinary new folders and files (umask)
FILE_MODE=644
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

# Replaces the status file atomically: a new temporary file in the same
# folder (never an existing one, never through a link), then put in place
# (whatever was at the name, a folder too, goes). On a full disk the old
# line is removed first to make room.
status_write() {
    local line try
    [ "$WRITES_STATUS" = 1 ] || return 0
    one_line "$1"
    line=$REPLY
    for try in first again; do
        if status_temp "$line" && put_file "$STATUS_TEMP" "$STATUS"; then
            STATUS_TEMP=""
            log "status: $line"
            return 0
        fi
        [ -n "$STATUS_TEMP" ] && rm -f "$STATUS_TEMP" 2>/dev/null
        STATUS_TEMP=""
        [ "$try" = first ] && rm -rf -- "$STATUS" 2>/dev/null
    done
    log "status could not be written: $line"
    return 1
}

# STATUS_TEMP = a new file beside the status file that holds the line: a
# fresh name, made exclusively (noclobber: never an existing file, never
# through a link). No command substitution here or in anything else the
# signal trap runs: bash can abandon a trap that runs one while the trap
# interrupts a timed read (nap).
status_temp() {
    STATUS_TEMP="$SUPPORT/.status.$$.$RANDOM$RANDOM"
    if [ -e "$STATUS_TEMP" ] || [ -L "$STATUS_TEMP" ]; then
        STATUS_TEMP=""
        return 1
    fi
    (
        set -C
        printf '%s\n' "$1" >"$STATUS_TEMP"
    ) 2>/dev/null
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
    # The verdict is on its way: a signal now would only replace it.
    trap '' TERM INT HUP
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
    # The installation is complete: a signal from here on (the launcher
    # quitting) has nothing left to stop and must not turn "DONE" into an
    # error.
    trap '' TERM INT HUP
    cleanup
    status_write "DONE"
    checkpoint verdict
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
    restore_aside
    [ -n "$STAGING" ] && rm -rf -- "$STAGING" 2>/dev/null
    STAGING=""
    [ -n "$PART" ] && rm -f -- "$PART" 2>/dev/null
    PART=""
    [ -n "$PART_OF" ] && rm -f -- "$PART_OF".part.?????? 2>/dev/null
    PART_OF=""
    [ -n "$TEMP_FILE" ] && rm -rf -- "$TEMP_FILE" 2>/dev/null
    TEMP_FILE=""
    [ -n "$STATUS_TEMP" ] && rm -f -- "$STATUS_TEMP" 2>/dev/null
    STATUS_TEMP=""
    [ -n "$TMPD" ] && rm -rf -- "$TMPD" 2>/dev/null
    TMPD=""
    # The installation lock is never removed: it goes with the last process
    # that holds its descriptor.
    return 0
}

# ---------------------------------------------------------------------------
# Folders and files in the support folder, never through a link

# Walks the folders from $1 down to $2 (a path below $1). Status 0 when each
# is a real folder (not a link); 1 when one is missing; 2 when one is a link
# or not a folder (REPLY = its path). With $3 = make, missing folders are
# made and a link or file in the way is replaced (the link's target is never
# touched); status 2 then means a folder could not be made.
folder_walk() {
    local rest at="$1" part
    case "$2" in
        "$1") return 0 ;;
        "$1"/*) rest=${2#"$1"/} ;;
        *) REPLY=$2; return 2 ;;
    esac
    while [ -n "$rest" ]; do
        part=${rest%%/*}
        rest=${rest#"$part"}
        rest=${rest#/}
        at="$at/$part"
        REPLY=$at
        if [ -L "$at" ] || { [ -e "$at" ] && [ ! -d "$at" ]; }; then
            [ "${3-}" = make ] || return 2
            log "$at was not a folder; made anew"
            rm -f -- "$at" 2>/dev/null || { [ -d "$at" ] && [ ! -L "$at" ]; } || return 2
        fi
        if [ ! -d "$at" ]; then
            [ "${3-}" = make ] || return 1
            # Another run may make it at the same moment: a real folder
            # there afterwards is as good.
            mkdir -- "$at" 2>/dev/null || { [ -d "$at" ] && [ ! -L "$at" ]; } || return 2
        fi
    done
    return 0
}

# A folder of the support folder's own (cache, downloads, bin): made when
# missing, a link or file at its name (or a parent's) replaced by a folder.
own_folder() { folder_walk "$SUPPORT" "$1" make; }

# True when every folder from the support folder down to $1 is a real one.
real_folder() { folder_walk "$SUPPORT" "$1"; }

# Removes an entry of the support folder when the folders above it are real
# ones: a link there is removed itself, a folder with everything in it
# (rm never follows links).
remove_in_support() {
    parent_of "$1"
    real_folder "$REPLY" || return 0
    rm -rf -- "$1" 2>>"$INSTALL_LOG"
}

# An entry moved aside by place_entry on a file system that cannot exchange
# two entries ("<folder>/x"), and where it belongs.
ASIDE=""
ASIDE_HOME=""

# Puts $1 at $2 in one step (fileops place): at every instant $2 names the
# old entry or the new one. The old entry, if any, is left at $1's name, or
# at $ASIDE, for the caller to remove. A file system that cannot exchange
# two entries gets two steps instead: the old entry is moved aside first and
# put back when the new one cannot take its place (restore_aside; the next
# run's sweep does the same after a kill in between).
place_entry() {
    local src="$1" dest="$2" rc folder
    # Without the helper (a damaged application, reported by script_init)
    # only the status line gets here.
    if [ ! -x "$FILEOPS" ]; then
        mv -f -- "$src" "$dest" 2>/dev/null
        return
    fi
    "$FILEOPS" place "$src" "$dest" 2>>"$INSTALL_LOG"
    rc=$?
    [ $rc = 4 ] || return $rc
    log "this file system cannot exchange two entries; $dest is moved aside first"
    # A new folder (mkdir never follows a link), named without a command
    # substitution: the signal trap writes the status line through here.
    folder="${dest%/*}/.${dest##*/}.old.$$$RANDOM"
    mkdir -- "$folder" 2>/dev/null || return 1
    # Known before the move starts: a signal that arrives while it runs is
    # handled once it has ended, and its clean-up then puts the entry back.
    ASIDE="$folder/x"
    ASIDE_HOME=$dest
    if ! "$FILEOPS" place "$dest" "$folder/x" 2>>"$INSTALL_LOG"; then
        restore_aside
        return 1
    fi
    checkpoint set-aside
    if ! "$FILEOPS" place "$src" "$dest" 2>>"$INSTALL_LOG"; then
        restore_aside
        return 1
    fi
    return 0
}

# The entry moved aside goes back when its place is still empty, and the
# folder that held it goes. An entry that cannot be put back stays in that
# folder for the next run's sweep; it is never removed while its place is
# empty.
restore_aside() {
    [ -n "$ASIDE" ] || return 0
    if [ ! -e "$ASIDE_HOME" ] && [ ! -L "$ASIDE_HOME" ] && { [ -e "$ASIDE" ] || [ -L "$ASIDE" ]; }; then
        if "$FILEOPS" place "$ASIDE" "$ASIDE_HOME" 2>>"$INSTALL_LOG"; then
            log "$ASIDE_HOME put back"
        else
            log "$ASIDE_HOME could not be put back from ${ASIDE%/x}; the next run does it"
            ASIDE=""
            return 0
        fi
    fi
    rm -rf -- "${ASIDE%/x}" 2>/dev/null
    ASIDE=""
    return 0
}

# Puts a new file in place of $2 and removes what was there.
put_file() {
    place_entry "$1" "$2" || return 1
    if [ -e "$1" ] || [ -L "$1" ]; then
        rm -rf -- "$1" 2>/dev/null
    fi
    restore_aside
}

# ---------------------------------------------------------------------------
# The installation lock and the leftovers of ended runs

# Only one installation at a time in a support folder: an exclusive flock on
# the plain file ".install.lock", taken through descriptor 5, which this
# script and every child keep open for their whole life. The system releases
# the lock when the last of them ends, whatever way; so a run that was killed
# holds it on as long as one of its children (prefixprep, an unpacker, a
# Wine process) still works in the support folder. The file itself stays.
take_lock() {
    local file="$SUPPORT/.install.lock" turn rc
    for turn in 1 2 3 4 5 6 7 8 9 10; do
        # A folder there (an earlier scheme's lock), a link or another kind
        # of entry is put out of the way; a plain file is used as it is.
        "$FILEOPS" lockfile "$file" 2>>"$INSTALL_LOG" ||
            fail_space "$SUPPORT" "The support folder $SUPPORT cannot be written."
        { exec 5<"$file"; } 2>/dev/null || continue
        "$FILEOPS" lock 5 "$file" 2>>"$INSTALL_LOG"
        rc=$?
        case $rc in
            0)
                log "installation lock taken (turn $turn)"
                checkpoint locked
                sweep_leftovers
                return 0
                ;;
            1)
                exec 5<&-
                fail "Another installation is already running."
                ;;
            2) exec 5<&- ;;
            *)
                exec 5<&-
                break
                ;;
        esac
    done
    fail "The installation lock $file cannot be taken."
}

# What ended runs left in the support folder (only called under the lock):
# a runtime moved aside and not put back goes back to its place; unpacked
# and replaced runtimes, temporary files and moved-aside lock folders go.
sweep_leftovers() {
    local runtime entry dir
    local -a gone=()
    for runtime in "$ARM64_RUNTIME" "$X86_64_RUNTIME"; do
        for entry in "$SUPPORT/.${runtime##*/}".old.*/x; do
            # Only a runtime folder that a run moved aside, in a folder that
            # run made: both real folders. Through a link the move would
            # fetch a folder from elsewhere, which the run then replaces.
            dir=${entry%/x}
            if [ -L "$dir" ] || [ ! -d "$dir" ] || [ -L "$entry" ] || [ ! -d "$entry" ]; then
                continue
            fi
            if [ ! -e "$runtime" ] && [ ! -L "$runtime" ] &&
                "$FILEOPS" place "$entry" "$runtime" 2>>"$INSTALL_LOG"; then
                log "$runtime put back from $dir"
            fi
        done
        gone+=("$SUPPORT/.${runtime##*/}".new.?????? "$SUPPORT/.${runtime##*/}".old.*)
    done
    gone+=("$SUPPORT"/.install.lock.old.?????? "$SUPPORT"/.status.*)
    # Temporary files of replace_file and fetch_verified.
    real_folder "$BIN" && gone+=("$BIN"/.AudioPatch.exe.tmp.??????)
    real_folder "$PREFIX" && gone+=("$PREFIX/.${MARKER##*/.}".tmp.??????)
    real_folder "$ARM64_RUNTIME" && gone+=("$ARM64_RUNTIME"/.version.tmp.??????)
    for dir in "$CACHE" "$DOWNLOADS"; do
        real_folder "$dir" && gone+=("$dir"/*.part.??????)
    done
    for entry in "${gone[@]}"; do
        if [ -e "$entry" ] || [ -L "$entry" ]; then
            log "removing $entry, left by an ended run"
            run_child rm -rf -- "$entry" 2>>"$INSTALL_LOG"
        fi
    done
    return 0
}

# The run's own temporary folder is locked itself (an flock on the folder,
# through descriptor 6, which the script and every child keep open) right
# after it is made. A folder whose lock nobody holds belongs to an ended run
# and all its children, whatever moment that run was ended at, and goes at
# the start of the next run of any payload script; it is removed under the
# sweeping run's own hold of that lock, so a run that has just made it and
# not locked it yet finds it gone (or held) and makes another.
make_temporary_folder() {
    local base="$1" turn rc
    for turn in 1 2 3 4 5 6 7 8 9 10; do
        TMPD=$(mktemp -d "$base/corvelle-$SCRIPT_ROLE.XXXXXX" 2>/dev/null) || break
        { exec 6<"$TMPD"; } 2>/dev/null || continue
        "$FILEOPS" lock 6 "$TMPD" 2>>"$INSTALL_LOG"
        rc=$?
        case $rc in
            0) return 0 ;;
            # Taken by another run's sweep in the moment between: it goes.
            1 | 2) exec 6<&- ;;
            # A file system without locks: the folder is used unlocked.
            *) return 0 ;;
        esac
    done
    TMPD=""
    return 1
}
sweep_temporary_folders() {
    local base="$1" dir
    for dir in "$base"/corvelle-install.?????? "$base"/corvelle-upgrade.?????? \
        "$base"/corvelle-configure.?????? "$base"/corvelle-repair.??????; do
        if [ "$dir" = "$TMPD" ] || [ -L "$dir" ] || [ ! -d "$dir" ] || [ ! -O "$dir" ]; then
            continue
        fi
        # The earlier scheme locked a file "lock" inside: held, the folder
        # is in use too.
        # shellcheck disable=SC2093
        if ( exec 7<"$dir" && "$FILEOPS" lock 7 "$dir" &&
            { [ -L "$dir/lock" ] || [ ! -f "$dir/lock" ] || { exec 8<"$dir/lock" && "$FILEOPS" lock 8 "$dir/lock"; }; } &&
            exec rm -rf -- "$dir" ) 2>/dev/null; then
            log "removed $dir, left by an ended run"
        fi
    done
    return 0
}

# Makes the support folder and the logs folder, and the log a plain file
# with one name: a link (symbolic or hard, or another kind of entry) at
# "logs" or at "install.log" is replaced, never written through. Until
# then nothing is logged; what was replaced is in REPLY (empty when nothing
# was).
open_log() {
    local file=$INSTALL_LOG replaced=""
    INSTALL_LOG=/dev/null
    mkdir -p "$SUPPORT" 2>/dev/null || fail_space "$SUPPORT" "The support folder $SUPPORT cannot be created."
    if [ -L "$LOGS" ] || { [ -e "$LOGS" ] && [ ! -d "$LOGS" ]; }; then
        replaced=$LOGS
    fi
    own_folder "$LOGS" || fail_space "$SUPPORT" "The support folder $SUPPORT cannot be created."
    # A log with another name (a hard link) would be written through too.
    if [ -L "$file" ] || { [ -e "$file" ] && [ ! -f "$file" ]; } ||
        { [ -f "$file" ] && [ "$(stat -c %h -- "$file" 2>/dev/null)" != 1 ]; }; then
        replaced=$file
        rm -rf -- "$file" 2>/dev/null || fail_space "$SUPPORT" "The log $file cannot be written."
    fi
    INSTALL_LOG=$file
    REPLY=$replaced
}

# Starts a script: role, engine, folders, log, traps.
script_init() {
    local base mask replaced
    SCRIPT_NAME="$1"
    SCRIPT_ROLE="$2"
    exec 3>&1
    set -m
    trap on_signal TERM INT HUP
    trap cleanup EXIT
    if [ -z "$SUPPORT" ]; then
        INSTALL_LOG=""
        fail "No support folder: MTGO_SUPPORT is not set and HOME is not an absolute path."
    fi
    case "$SCRIPT_ROLE" in install | upgrade) WRITES_STATUS=1 ;; *) WRITES_STATUS=0 ;; esac
    open_log
    replaced=$REPLY
    log "started ($SCRIPT_ROLE, engine $ENGINE, support $SUPPORT)"
    [ -n "$replaced" ] && log "$replaced was not a plain entry of the logs and was replaced"
    if [ ! -f "$FILEOPS" ] || [ ! -x "$FILEOPS" ]; then
        fail "The file tool fileops is missing from the application."
    fi
    mask=$(umask)
    printf -v DIR_MODE '%o' $((0777 & ~mask))
    printf -v FILE_MODE '%o' $((0666 & ~mask))
    base=${TMPDIR:-/tmp}
    base=${base%/}
    make_temporary_folder "${base:-/tmp}" || fail "A temporary folder cannot be created."
    sweep_temporary_folders "${base:-/tmp}"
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
    own_folder "$REPLY" || fail_space "$dest" "The folder for $name cannot be created."
    # Only a plain file counts; anything else there is replaced, never followed.
    if [ -f "$dest" ] && [ ! -L "$dest" ] && sha256_of "$dest" && [ "$SHA" = "$want" ]; then
        log "$name found in the cache"
        FETCHED="$dest"
        return 0
    fi
    # Recorded before the partial file exists: a signal in the moment
    # between its making and its recording leaves none behind either (under
    # the installation lock every partial file of this name is this run's).
    PART_OF=$dest
    part=$(mktemp "$dest.part.XXXXXX" 2>/dev/null) || fail_space "$dest" "Storing $name in $dest failed."
    checkpoint part-made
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
    put_file "$part" "$dest" || fail "Storing $name in $dest failed."
    PART=""
    PART_OF=""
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
    new_runtime_folder "$dest" "A folder for unpacking $name cannot be created."
    magic=$(LC_ALL=C od -An -tx1 -N6 "$archive" 2>/dev/null | tr -d ' \n')
    case "$magic" in
        504b0304* | 377abcaf271c)
            seven=$(command -v 7zz || command -v 7z) || fail "No 7-Zip archiver (7zz) to unpack $name."
            run_child "$seven" x -y "-o$STAGING" -- "$archive" >>"$TMPD/err" 2>&1
            ;;
        *)
            run_child untar_into "$STAGING" "$archive" 2>>"$TMPD/err"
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
    # The folders on the way to wine are real ones: what is later written
    # into the runtime stays inside it.
    if ! folder_walk "$STAGING" "$STAGING/${expect%/*}" || [ ! -f "$STAGING/$expect" ] || [ ! -x "$STAGING/$expect" ]; then
        fail "The archive of $name does not contain $expect."
    fi
    # The runtime's version is written once the installation is complete.
    rm -rf -- "$STAGING/.version"
}

# Unpacks the tar archive $2 into the folder $1, run as a child. The folder
# is tar's working folder, never its -C argument, which GNU tar unquotes
# (a support folder whose name holds a backslash would be another folder).
untar_into() {
    local archive="$2"
    case "$archive" in /*) ;; *) archive="$PWD/$archive" ;; esac
    cd -- "$1" || return 1
    exec tar -x -f "$archive"
}

# STAGING = a new folder beside the runtime folder $1, with the mode of an
# ordinary folder.
new_runtime_folder() {
    STAGING=$(mktemp -d "${1%/*}/.${1##*/}.new.XXXXXX" 2>/dev/null) || fail_space "$1" "$2"
    chmod "$DIR_MODE" "$STAGING" 2>>"$INSTALL_LOG" || fail_space "$1" "$2"
}

# Puts the unpacked folder in place of the runtime folder in one step (the
# two are exchanged), then removes the old runtime, which the exchange left
# at the unpacked folder's name. A run ended at any point leaves either
# runtime complete in place; the next run sweeps the other.
replace_with_staging() {
    local dest="$1" name=${1##*/}
    checkpoint swap
    place_entry "$STAGING" "$dest" || fail "The new $name folder cannot be put in place."
    checkpoint swapped
    # Until the old one is gone, cleanup removes it at this name.
    if [ -e "$STAGING" ] || [ -L "$STAGING" ]; then
        run_child rm -rf -- "$STAGING" 2>>"$INSTALL_LOG"
    fi
    STAGING=""
    if [ -n "$ASIDE" ]; then
        run_child rm -rf -- "${ASIDE%/x}" 2>>"$INSTALL_LOG"
        ASIDE=""
    fi
    return 0
}

# Replaces a file atomically: the command writes the new content to
# TEMP_FILE, a new hidden file beside it (made by mktemp, so never an
# existing file or a link; removed by cleanup whatever way the script ends),
# which then takes the file's place.
#   replace_file <file> <failure message> <command...>
replace_file() {
    local file="$1" msg="$2" name=${1##*/}
    shift 2
    mkdir -p "${file%/*}" 2>/dev/null || fail_space "$file" "$msg"
    TEMP_FILE=$(mktemp "${file%/*}/.${name#.}.tmp.XXXXXX" 2>/dev/null) || { TEMP_FILE=""; fail_space "$file" "$msg"; }
    if ! "$@" || ! chmod "$FILE_MODE" "$TEMP_FILE" 2>>"$INSTALL_LOG" || ! put_file "$TEMP_FILE" "$file"; then
        rm -f -- "$TEMP_FILE"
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
    local uuid='????????-????-????-????-????????????' dir
    # shellcheck disable=SC2086
    rm -rf -- "$PREFIX"/.mtgo-bootstrap-$uuid.reg 2>/dev/null
    # Inside the cache only through real folders, never through a link.
    real_folder "$CACHE" || return 0
    for dir in "$CACHE" "$CACHE"/*; do
        if [ -d "$dir" ] && [ ! -L "$dir" ]; then
            # shellcheck disable=SC2086
            rm -rf -- "$dir"/.download-$uuid 2>/dev/null
        fi
    done
    # shellcheck disable=SC2086
    rm -rf -- "$CACHE"/framework-$uuid 2>/dev/null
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
#   $2 "system" for a runtime this script made of links to the system's Wine
#      (the tool then takes links out of the folder into what the system
#      owns); anything else for a downloaded one
run_prefixprep() {
    local root="$1" origin="${2:-downloaded}" fifo rc line
    local -a cmd
    if [ ! -f "$PREFIXPREP" ] || [ ! -x "$PREFIXPREP" ]; then
        fail "The prefix tool prefixprep is missing from the application."
    fi
    # Said afresh for every run, never inherited.
    unset PREFIXPREP_SYSTEM_RUNTIME
    cmd=("$PREFIXPREP")
    [ "$origin" = system ] && cmd=(env "PREFIXPREP_SYSTEM_RUNTIME=$root" "$PREFIXPREP")
    # The x86_64 runtime is prepared by the tool's x86_64 code (Rosetta on
    # Apple silicon).
    if [ "$ENGINE" = rosetta ] && [ "$(uname -s)" = Darwin ] && [ "$(uname -m)" = arm64 ]; then
        cmd=(/usr/bin/arch -x86_64 "${cmd[@]}")
    fi
    own_folder "$CACHE" || fail_space "$CACHE" "The download cache folder cannot be created."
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

# ---------------------------------------------------------------------------
# Checkpoints

# Named points of a run (locked, swap, set-aside, swapped, version, marker,
# finished, verdict). They do nothing: the test suite places a file
# "checkpoints.sh" beside these scripts to record them and to stop a run at
# one of them; the payload that ships has no such file.
checkpoint() { :; }
if [ -f "$PAYLOAD_DIR/checkpoints.sh" ]; then
    # shellcheck source=/dev/null
    . "$PAYLOAD_DIR/checkpoints.sh"
fi
