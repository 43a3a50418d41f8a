#include "tests/kit/PidNamespace.h"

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

QString shellQuote(const QString& text)
{
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString fakeWindowsProcess(const QString& windowsPath, int seconds)
{
    // Waits until the process shows its Windows path (up to a minute, a
    // safety net for a loaded machine), so that whatever the script starts
    // next sees it; $! still names the process afterwards.
    const QString quoted = shellQuote(windowsPath);
    return QStringLiteral("( exec -a %1 sleep %2 ) & "
                          "for i in $(seq 1 6000); do grep -qaF -- %1 /proc/$!/cmdline 2>/dev/null && break; sleep 0.01; done; ")
        .arg(quoted)
        .arg(seconds);
}

} // namespace kit
