#include "tests/kit/PidNamespace.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#ifndef CORVELLE_SOURCE_DIR_DEFAULT
#define CORVELLE_SOURCE_DIR_DEFAULT ""
#endif

namespace kit {

bool pidNamespaceAvailable()
{
    static const bool available = [] {
        const RunResult r = run(QStringLiteral("unshare"),
                                {QStringLiteral("-fp"), QStringLiteral("--mount-proc"), QStringLiteral("/bin/sh"),
                                 QStringLiteral("-c"), QStringLiteral("test $$ -eq 1")},
                                QProcessEnvironment::systemEnvironment(), 10000);
        return r.exitCode == 0 && !r.crashed && !r.timedOut;
    }();
    return available;
}

RunResult runInPidNamespace(const QString& script, const QProcessEnvironment& env, int timeoutMs)
{
    return run(QStringLiteral("unshare"),
               {QStringLiteral("-fp"), QStringLiteral("--mount-proc"), QStringLiteral("/bin/bash"),
                QStringLiteral("-c"), script},
               env, timeoutMs);
}

QString withXvfb(const QString& body, const QString& screen)
{
    return QStringLiteral(R"sh(
set -u
# Only the abstract socket and no lock file: nothing of the server in /tmp.
Xvfb -displayfd 3 -nolock -nolisten tcp -nolisten unix -screen 0 %1 3>"$WORK/display" 2>"$WORK/xvfb.log" &
xvfb=$!
for i in $(seq 1 1000); do [ -s "$WORK/display" ] && break; sleep 0.01; done
[ -s "$WORK/display" ] || { echo "no display"; cat "$WORK/xvfb.log"; exit 1; }
export DISPLAY=":$(cat "$WORK/display")"
status=1
)sh").arg(screen) +
           body + QStringLiteral(R"sh(
kill $xvfb; wait $xvfb
echo "xvfb ended $?"
exit $status
)sh");
}

QStringList keptTmpFolders()
{
    // The folders that the test programs and their files are in: the build
    // folder, this program's, the working folder and the checkout.
    const QStringList places{buildDir(), QCoreApplication::applicationDirPath(), QDir::currentPath(),
                             QStringLiteral(CORVELLE_SOURCE_DIR_DEFAULT)};
    QStringList kept;
    for (const QString& place : places) {
        if (place.isEmpty())
            continue;
        const QString canonical = QFileInfo(place).canonicalFilePath();
        if (!canonical.startsWith(QLatin1String("/tmp/")))
            continue;
        const QString top = QStringLiteral("/tmp/") + canonical.mid(5).section(QLatin1Char('/'), 0, 0);
        if (!kept.contains(top))
            kept << top;
    }
    return kept;
}

bool privateTmpAvailable()
{
    static const bool available = [] {
        // A fresh /tmp holds the probe and the folders kept from the real one.
        const RunResult r = runWithPrivateTmp(QStringLiteral("touch /tmp/.probe && test \"$(ls -A /tmp | wc -l)\" -eq %1")
                                                  .arg(keptTmpFolders().size() + 1),
                                              QProcessEnvironment::systemEnvironment(), 10000);
        return r.exitCode == 0 && !r.crashed && !r.timedOut;
    }();
    return available;
}

RunResult runWithPrivateTmp(const QString& script, const QProcessEnvironment& env, int timeoutMs)
{
    // Each kept folder is held open across the mount of the tmpfs and bound
    // back at its own place through that descriptor ("mount -c": the link
    // in /proc is taken as it is, not read as the path it shows).
    QString prelude;
    QString binds;
    int fd = 20;
    for (const QString& folder : keptTmpFolders()) {
        const QString quoted = shellQuote(folder);
        prelude += QStringLiteral("exec %1<%2 || exit 97\n").arg(QString::number(fd), quoted);
        binds += QStringLiteral("mkdir -m 0700 %1 && mount -c --bind /proc/self/fd/%2 %1 || exit 97\nexec %2<&-\n")
                     .arg(quoted, QString::number(fd));
        ++fd;
    }
    return run(QStringLiteral("unshare"),
               {QStringLiteral("-mn"), QStringLiteral("/bin/bash"), QStringLiteral("-c"),
                prelude + QStringLiteral("mount -t tmpfs tmpfs /tmp || exit 97\n") + binds + script},
               env, timeoutMs);
}

QString withDesktopXvfb(const QString& body, const QString& serverArgs)
{
    // Every such server is display :0, and Xvfb writes its compiled keymap
    // to /var/lib/xkb/server-0.xkm: servers of tests run side by side would
    // take each other's file, so each gets that folder of its own.
    return QStringLiteral(R"sh(
set -u
if [ -d /var/lib/xkb ]; then mount -t tmpfs tmpfs /var/lib/xkb || exit 97; fi
WORK=$(mktemp -d -p /tmp) || { echo "no work folder"; exit 1; }
export WORK
export XAUTHORITY="$WORK/Xauthority"
touch "$XAUTHORITY"
xauth -q add :0 . "$(od -An -N16 -tx1 /dev/urandom | tr -d ' 
')"
Xvfb :0 -displayfd 3 -auth "$XAUTHORITY" %1 -screen 0 1280x800x24 3>"$WORK/display" 2>"$WORK/xvfb.log" &
xvfb=$!
for i in $(seq 1 6000); do [ -s "$WORK/display" ] && break; kill -0 $xvfb 2>/dev/null || break; sleep 0.01; done
[ -s "$WORK/display" ] || { echo "no display"; cat "$WORK/xvfb.log"; exit 1; }
export DISPLAY=:0
status=1
)sh").arg(serverArgs) +
           body + QStringLiteral(R"sh(
kill $xvfb; wait $xvfb
echo "xvfb ended $?"
exit $status
)sh");
}

RunResult runAgainBesideDesktopXvfb(const QString& testFilter, const QString& innerVariable,
                                    const QString& serverArgs, int timeoutMs, bool ownSessionBus)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(innerVariable, QStringLiteral("1"));
    env.insert(QStringLiteral("SELF"), QCoreApplication::applicationFilePath());
    env.insert(QStringLiteral("FILTER"), testFilter);
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    const QString run = ownSessionBus ? QStringLiteral("dbus-run-session -- \"$SELF\"") : QStringLiteral("\"$SELF\"");
    return runWithPrivateTmp(withDesktopXvfb(run + QStringLiteral(" --gtest_filter=\"$FILTER\"\nstatus=$?\n"), serverArgs), env,
                             timeoutMs);
}

QString shellQuote(const QString& text)
{
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString fakeWindowsProcess(const QString& windowsPath, int seconds)
{
    // The path is spelled in octal escapes, so that the script's own
    // command line (which a child shows until its exec) never reads like
    // it. Waits until the process shows the path (up to a minute, a safety
    // net for a loaded machine), that is until its exec, so that whatever
    // the script starts next sees it; $! still names the process afterwards.
    QString escaped;
    for (const char c : windowsPath.toUtf8())
        escaped += QStringLiteral("\\0%1").arg(static_cast<unsigned char>(c), 3, 8, QLatin1Char('0'));
    return QStringLiteral("fake_windows_path=\"$(printf '%b' '%1')\"; "
                          "( exec -a \"$fake_windows_path\" sleep %2 ) & "
                          "for i in $(seq 1 6000); do grep -qaF -- \"$fake_windows_path\" /proc/$!/cmdline 2>/dev/null && break; "
                          "sleep 0.01; done; ")
        .arg(escaped, QString::number(seconds));
}

} // namespace kit
