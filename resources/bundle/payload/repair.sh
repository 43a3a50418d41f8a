#!/bin/bash
# Repair: ends the prefix's Wine session and removes the installed MTGO client
# and its ClickOnce registration, so that the next start installs the client
# afresh through ClickOnce. The runtime, the markers, "AudioPatch.exe" and the
# client's data folder ("Apps/2.0/Data") stay as they are.
#
# Environment: the launcher's script environment (MTGO_SUPPORT, MTGO_PREFIX,
# MTGO_WINEBIN, WINE, WINESERVER, and MTGO_ENGINE on the arm64 engine).

# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

layout_from_script_env
script_init repair.sh repair

# ClickOnce keeps its store's registration here.
CLICKONCE_KEY='HKEY_CURRENT_USER\Software\Classes\Software\Microsoft\Windows\CurrentVersion\Deployment\SideBySide\2.0'

case "$PREFIX" in
    / | "$SUPPORT") fail "The Wine prefix path $PREFIX is not a prefix." ;;
esac
[ -d "$PREFIX/drive_c" ] || fail "The Wine prefix $PREFIX has not been created."
if [ ! -x "$GAME_WINE" ] || [ ! -x "$GAME_WINESERVER" ]; then
    fail "Wine is not installed: $GAME_WINE is missing."
fi

say "Ending the Wine session..."
WINE_STARTED=1
end_wine_session

say "Removing the ClickOnce registration..."
if run_wine_program 60 "$GAME_WINE" reg query "$CLICKONCE_KEY"; then
    run_wine_program 60 "$GAME_WINE" reg delete "$CLICKONCE_KEY" /f ||
        fail "Removing the MTGO client's ClickOnce registration failed."
else
    log "no ClickOnce registration in the prefix"
fi
end_wine_session

# CLIENT = the entries of the ClickOnce store, hidden ones too, but its data
# folder.
client_entries() {
    local entry
    CLIENT=()
    for entry in "$APPS20"/* "$APPS20"/.[!.]* "$APPS20"/..?*; do
        [ -e "$entry" ] || [ -L "$entry" ] || continue
        [ "${entry##*/}" = Data ] || CLIENT+=("$entry")
    done
}

say "Removing the installed MTGO client..."
# Each folder from the prefix down to the store must be a real folder inside
# the prefix: through a link the removal would reach outside it. rm itself
# never follows links.
folder_walk "$PREFIX" "$APPS20"
case $? in
    0)
        client_entries
        [ ${#CLIENT[@]} = 0 ] || run_child rm -rf -- "${CLIENT[@]}" 2>>"$INSTALL_LOG"
        client_entries
        [ ${#CLIENT[@]} = 0 ] || fail "Removing the installed MTGO client failed: ${CLIENT[0]} is left."
        ;;
    1) log "no MTGO client in the prefix" ;;
    *) fail "Removing the installed MTGO client failed: $REPLY is not a folder inside the prefix." ;;
esac
log "client removed"
say "repair done"
say DONE
exit 0
