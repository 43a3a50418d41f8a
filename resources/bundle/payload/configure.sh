#!/bin/bash
# The prefix's base configuration, the part that does not change from launch
# to launch (the launcher itself writes the display, keyboard, renderer and
# sound values into the prefix at every launch). Imported through Wine's own
# "reg"; running it again changes nothing. Ends with "settings applied"; the
# launcher then writes the prefix's configuration marker (this script never
# does).
#
# Environment: the launcher's script environment (MTGO_SUPPORT, MTGO_PREFIX,
# MTGO_WINEBIN, WINE, WINESERVER, and MTGO_ENGINE on the arm64 engine).

# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

layout_from_script_env
script_init configure.sh configure

# Values, one per line: key path, value name, then "dword:<8 hex digits>" or
# a string in double quotation marks.
base_settings() {
    cat <<'VALUES'
HKEY_CURRENT_USER\Software\Wine\WineDbg|ShowCrashDialog|dword:00000000
HKEY_CURRENT_USER\Software\Wine\DllOverrides|winemenubuilder.exe|""
HKEY_CURRENT_USER\Control Panel\Desktop|FontSmoothing|"2"
HKEY_CURRENT_USER\Control Panel\Desktop|FontSmoothingType|dword:00000002
HKEY_CURRENT_USER\Control Panel\Desktop|FontSmoothingGamma|dword:00000578
HKEY_CURRENT_USER\Control Panel\Desktop|FontSmoothingOrientation|dword:00000001
HKEY_LOCAL_MACHINE\Software\Microsoft\.NETFramework|OnlyUseLatestCLR|dword:00000001
HKEY_LOCAL_MACHINE\Software\Wow6432Node\Microsoft\.NETFramework|OnlyUseLatestCLR|dword:00000001
HKEY_LOCAL_MACHINE\Software\Microsoft\.NETFramework\v4.0.30319|SchUseStrongCrypto|dword:00000001
HKEY_LOCAL_MACHINE\Software\Microsoft\.NETFramework\v4.0.30319|SystemDefaultTlsVersions|dword:00000001
HKEY_LOCAL_MACHINE\Software\Wow6432Node\Microsoft\.NETFramework\v4.0.30319|SchUseStrongCrypto|dword:00000001
HKEY_LOCAL_MACHINE\Software\Wow6432Node\Microsoft\.NETFramework\v4.0.30319|SystemDefaultTlsVersions|dword:00000001
VALUES
}

# The values as a registry editor file: version 5.00 syntax, CRLF line ends,
# UTF-16LE after the byte-order mark FF FE.
registry_text() {
    local key name value last=""
    printf 'Windows Registry Editor Version 5.00\r\n'
    while IFS='|' read -r key name value; do
        if [ "$key" != "$last" ]; then
            printf '\r\n[%s]\r\n' "$key"
            last=$key
        fi
        printf '"%s"=%s\r\n' "$name" "$value"
    done < <(base_settings)
}

[ -x "$GAME_WINE" ] || fail "Wine is not installed: $GAME_WINE is missing."
[ -f "$PREFIX/system.reg" ] || fail "The Wine prefix $PREFIX has not been created."

# The file goes inside the prefix, where Wine finds it whatever its drives,
# in a new folder of its own (never an existing file or a link).
reg_dir="$PREFIX/drive_c/windows/temp"
mkdir -p "$reg_dir" 2>/dev/null || fail_space "$reg_dir" "Writing the base settings failed."
TEMP_FILE=$(mktemp -d "$reg_dir/corvelle-base.XXXXXX" 2>/dev/null) || {
    TEMP_FILE=""
    fail_space "$reg_dir" "Writing the base settings failed."
}
if ! { printf '\377\376'; registry_text | iconv -f UTF-8 -t UTF-16LE; } >"$TEMP_FILE/base.reg" 2>/dev/null; then
    fail_space "$reg_dir" "Writing the base settings failed."
fi

WINE_STARTED=1
run_wine_program 120 "$GAME_WINE" reg import "C:\\windows\\temp\\${TEMP_FILE##*/}\\base.reg" ||
    fail "Importing the base settings into the Wine prefix failed."
rm -rf -- "$TEMP_FILE"
TEMP_FILE=""
# The Wine server writes the registry to disk when it leaves.
run_wine_program 30 "$GAME_WINESERVER" -w
log "base settings imported"
say "settings applied"
exit 0
