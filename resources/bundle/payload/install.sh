#!/bin/bash
# Installs the x86_64 ("rosetta") engine: the x86_64 Wine runtime from its
# configured source (checked against its pinned digest before unpacking), or
# the system's own Wine where the build names one; the prefix with the .NET
# Framework 4.8.1, prepared by prefixprep (Microsoft's installer is never
# run); "AudioPatch.exe" (the sound fix's tool) from its configured source,
# checked against its pinned digest, in the support folder's "bin" — a build
# without a source for it installs without it. The marker ".mtgo-dotnet48"
# is written last, then "DONE". It never starts the game.
#
# The launcher runs it with MTGO_NO_LAUNCH=1, MTGO_NO_APP=1 and MTGO_SUPPORT
# and follows the status file "status" in the support folder.

# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

layout_init rosetta
script_init install.sh install
take_lock

# The runtime root as it sits in the runtime folder, and so in the new
# folder that replaces it.
ROOT_IN_RUNTIME=${X86_64_RESOURCES#"$X86_64_RUNTIME"/}

# Every source is checked before anything long starts.
if [ -z "$SRC_WINE_X86_64" ] && [ -z "$SRC_WINE_X86_64_SYSTEM" ]; then
    fail "No x86_64 Wine runtime is configured in this build."
fi

rm -rf -- "$MARKER"

# The runtime manifest prefixprep reads, for a runtime that comes without one.
write_runtime_manifest() {
    local root="$1" driver=lib/wine/x86_64-unix/winemac.drv.so name
    [ -f "$root/runtime.json" ] && [ ! -L "$root/runtime.json" ] && return 0
    # Never written through a link.
    rm -f -- "$root/runtime.json"
    # The Mac driver, or the X11 one of a runtime built for X11 instead;
    # Wine 8 names them without ".drv" (Debian's winex11.so).
    for name in winemac.drv.so winemac.so winex11.drv.so winex11.so; do
        if [ -e "$root/lib/wine/x86_64-unix/$name" ]; then
            driver=lib/wine/x86_64-unix/$name
            break
        fi
    done
    cat >"$root/runtime.json" <<EOF || fail_space "$root" "Writing the runtime manifest failed."
{
  "schemaVersion": 2,
  "dockProtocolVersion": 5,
  "architecture": "x86_64",
  "wine": "bin/wine",
  "wineLoader": "bin/wine",
  "wineserver": "bin/wineserver",
  "macDriver": "$driver",
  "windowsRuntime": "lib/wine/x86_64-windows/ntdll.dll"
}
EOF
    log "runtime.json written for the x86_64 runtime"
}

# prefixprep runs the archiver found beside wine.
link_archiver() {
    local bin="$1" seven
    [ -e "$bin/7zz" ] && return 0
    seven=$(command -v 7zz) || { log "no 7zz beside wine and none on this system"; return 0; }
    ln -s "$seven" "$bin/7zz" 2>>"$INSTALL_LOG" || fail_space "$bin" "Linking the 7-Zip archiver failed."
}

# The first of the names ($2...) that is a program itself in folder $1 (an
# executable file of machine code, not a script): in REPLY.
system_program() {
    local folder="$1" name
    shift
    for name in "$@"; do
        if [ -f "$folder/$name" ] && [ -x "$folder/$name" ] &&
            [ "$(head -c 4 -- "$folder/$name" 2>/dev/null)" = $'\x7fELF' ]; then
            REPLY=$name
            return 0
        fi
    done
    return 1
}

# The system's own Wine in place of a runtime archive: a runtime folder whose
# programs lead to the system's. They lead to the programs themselves where
# there are such, not to a distribution's shell scripts (Debian's
# /usr/bin/wine), which cannot run inside a protected session's sandbox: it
# has no shell. The folder named by the build holds "wine" or, where that is
# a script, "wine64" (Debian's /usr/lib/wine), and "wineserver" or
# "wineserver64"; for a folder ".../bin" of scripts, ".../lib/wine" (where
# Debian's scripts lead) is looked at too. Wine finds itself again by the
# name it was started under, so a "wine64" is started through winestart (a
# program of the payload, see winestart.c) as the runtime's "wine".
system_runtime() {
    local named="$1" system bin loader="" server="" places=("$1")
    [ "${named%/bin}" != "$named" ] && places+=("${named%/bin}/lib/wine")
    for system in "${places[@]}"; do
        system_program "$system" wine wine64 || continue
        loader=$REPLY
        system_program "$system" wineserver wineserver64 && server=$REPLY
        break
    done
    # Only scripts: taken as they are (they run everywhere but inside the
    # sandbox).
    if [ -z "$loader" ] && [ -f "$named/wine" ] && [ -x "$named/wine" ] && [ -f "$named/wineserver" ] && [ -x "$named/wineserver" ]; then
        system=$named loader=wine server=wineserver
    fi
    if [ -z "$loader" ] || [ -z "$server" ]; then
        fail "The system's Wine was not found in $named."
    fi
    new_runtime_folder "$X86_64_RUNTIME" "A folder for the Wine runtime cannot be created."
    bin="$STAGING/$ROOT_IN_RUNTIME/bin"
    mkdir -p "$bin" 2>/dev/null || fail_space "$SUPPORT" "Linking the system's Wine failed."
    if [ "$loader" = wine ]; then
        ln -s "$system/wine" "$bin/wine" 2>>"$INSTALL_LOG" || fail_space "$SUPPORT" "Linking the system's Wine failed."
    elif ! ln -s "$system/$loader" "$bin/$loader" 2>>"$INSTALL_LOG" ||
        ! cp -- "$PAYLOAD_DIR/winestart" "$bin/wine" 2>>"$INSTALL_LOG"; then
        fail_space "$SUPPORT" "Linking the system's Wine failed."
    fi
    ln -s "$system/$server" "$bin/wineserver" 2>>"$INSTALL_LOG" || fail_space "$SUPPORT" "Linking the system's Wine failed."
    log "using the system's Wine from $system ($loader, $server)"
    # Wine's libraries (the unix drivers, the Windows ntdll.dll), which the
    # runtime's manifest names: beside the programs (Wine's own layout) or in
    # the distribution's library folder (Debian's /usr/lib/x86_64-linux-gnu/wine).
    local libraries
    for libraries in "$system" "${system%/*}/x86_64-linux-gnu/wine" "${named%/bin}/lib/wine" "${named%/bin}/lib64/wine"; do
        if [ -d "$libraries/x86_64-unix" ] && [ -d "$libraries/x86_64-windows" ]; then
            if ! mkdir -p "$STAGING/$ROOT_IN_RUNTIME/lib" 2>/dev/null ||
                ! ln -s "$libraries" "$STAGING/$ROOT_IN_RUNTIME/lib/wine" 2>>"$INSTALL_LOG"; then
                fail_space "$SUPPORT" "Linking the system's Wine failed."
            fi
            log "the system's Wine libraries are in $libraries"
            break
        fi
    done
    RUNTIME_ORIGIN=system
}

audio_patch=""
RUNTIME_ORIGIN=downloaded
if [ -n "$SRC_AUDIOPATCH" ]; then
    progress 2 "Downloading the audio fix..."
    fetch_verified "AudioPatch.exe" "$SRC_AUDIOPATCH" "$SHA_AUDIOPATCH" "$DOWNLOADS/AudioPatch.exe"
    audio_patch=$FETCHED
else
    log "no source is configured in this build for AudioPatch.exe: installing without the sound fix's tool"
fi

if [ -n "$SRC_WINE_X86_64" ]; then
    case "$SRC_WINE_X86_64" in
        https://*) progress 5 "Downloading Wine..." ;;
        *) progress 5 "Checking Wine..." ;;
    esac
    fetch_verified "the x86_64 Wine runtime" "$SRC_WINE_X86_64" "$SHA_WINE_X86_64" "$DOWNLOADS/wine-x86_64.archive"
    progress 10 "Unpacking Wine..."
    unpack_runtime "$FETCHED" "$X86_64_RUNTIME" "the x86_64 Wine runtime"
else
    progress 10 "Setting up Wine..."
    system_runtime "$SRC_WINE_X86_64_SYSTEM"
fi
runtime_root="$STAGING/$ROOT_IN_RUNTIME"
write_runtime_manifest "$runtime_root"
link_archiver "$runtime_root/bin"
# Wine processes of the prefix still run the old runtime's files.
end_wine_session
replace_with_staging "$X86_64_RUNTIME"

seed_dotnet_cache

progress 22 "Preparing the Windows environment..."
run_prefixprep "$X86_64_RESOURCES" "$RUNTIME_ORIGIN"

progress 99 "Finishing..."
if [ -n "$audio_patch" ]; then
    own_folder "$BIN" || fail_space "$BIN" "Installing AudioPatch.exe failed."
    install_file "$audio_patch" "$BIN/AudioPatch.exe" "AudioPatch.exe"
fi
checkpoint marker
write_atomically "$MARKER" "" "the prefix marker"
checkpoint finished
remove_in_support "$DOWNLOADS"
finish_ok
