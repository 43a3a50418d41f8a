#pragma once
// The desktop's settings panes that the launcher sends the user to (the
// Mac's System Settings pages opened by address). On this machine the
// settings program of the desktop, started by path, so that
// CORVELLE_TOOLS_DIR puts a recording stand-in in its place.

namespace platform {

// Opens the power settings, the counterpart of the Battery pane: the first
// installed of GNOME's Settings ("/usr/bin/gnome-control-center power"),
// KDE's System Settings ("/usr/bin/systemsettings
// kcm_powerdevilprofilesconfig") and Xfce's power manager settings
// ("/usr/bin/xfce4-power-manager-settings"), started in a session of its own
// and not waited for. False when none is installed or it could not start.
bool openPowerSettings();

// Opens the desktop's privacy settings, the counterpart of the Screen
// Recording page: GNOME's Settings ("/usr/bin/gnome-control-center
// privacy"), started the same way. False when it is not installed or could
// not start.
bool openScreenRecordingSettings();

} // namespace platform
