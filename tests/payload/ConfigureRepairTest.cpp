// configure.sh (the prefix's base configuration through Wine's reg, ending
// with "settings applied") and repair.sh (the client and its ClickOnce
// registration removed, everything else kept), with the recording fake Wine.

#include "tests/payload/PayloadKit.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <functional>
#include <signal.h>

using namespace payloadtest;

namespace {

class PrefixScripts : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        // A fatal failure here makes GoogleTest skip the test body, so no script is run from a
        // bundle that is not there.
        ASSERT_TRUE(b.ok()) << "the bundle's payload folder is missing; build first";
        engine = QLatin1String(GetParam());
        env = b.scriptEnv(engine);
        // Read back from the script's own environment, so that the checks look at the same folder
        // the script works on.
        prefix = env.value(QStringLiteral("MTGO_PREFIX"));
        b.installFakeWine(env.value(QStringLiteral("MTGO_WINEBIN")));
        // configure.sh takes the prefix as created only with this file present; the "no prefix"
        // case below removes it to get the refusal.
        kit::writeFile(prefix + QStringLiteral("/system.reg"), "WINE REGISTRY Version 2\n");
        QDir().mkpath(prefix + QStringLiteral("/drive_c/windows/temp"));
    }

    // The record holds one call per line and grows over all runs of a test. Splitting leaves an
    // empty piece after the last line end, and one for an empty record; dropping these makes the
    // list's size the number of calls.
    QList<QByteArray> wineRuns() const
    {
        QList<QByteArray> runs = kit::readFile(b.wineRecord()).split('\n');
        runs.removeAll(QByteArray());
        return runs;
    }

    PayloadBundle b;
    QString engine;
    // The tests change this copy or one of their own; a change made here also reaches the later
    // runs of the same test.
    QProcessEnvironment env;
    QString prefix;
};

INSTANTIATE_TEST_SUITE_P(Engines, PrefixScripts, ::testing::Values("arm64", "rosetta"));

TEST_P(PrefixScripts, ConfigureImportsTheSameBaseSettingsEveryTime)
{
    for (int run = 1; run <= 2; ++run) {
        const kit::RunResult r = b.run(QStringLiteral("configure.sh"), env);
        ASSERT_EQ(r.exitCode, 0) << r.out.constData() << r.err.constData();
        EXPECT_EQ(lastLine(r.out), "settings applied");
        EXPECT_TRUE(isAscii(r.out));
    }
    const QByteArray first = kit::readFile(b.wineRecord() + QStringLiteral(".import.1"));
    const QByteArray second = kit::readFile(b.wineRecord() + QStringLiteral(".import.2"));
    ASSERT_FALSE(first.isEmpty());
    EXPECT_EQ(first, second);
    // Registry editor file: FF FE, then UTF-16LE text with CRLF line ends.
    ASSERT_TRUE(first.startsWith("\xff\xfe"));
    // Skips the two bytes of the byte order mark and counts in 16-bit units: a file of 10 bytes
    // gives (10 - 2) / 2 = 4 units. The cast reads them in the host's byte order, so it relies on
    // a little-endian machine.
    const QString text = QString::fromUtf16(reinterpret_cast<const char16_t*>(first.constData() + 2), (first.size() - 2) / 2);
    EXPECT_TRUE(text.startsWith(QStringLiteral("Windows Registry Editor Version 5.00\r\n\r\n[")));
    EXPECT_TRUE(text.contains(QStringLiteral("[HKEY_CURRENT_USER\\Software\\Wine\\WineDbg]\r\n\"ShowCrashDialog\"=dword:00000000\r\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("\"SchUseStrongCrypto\"=dword:00000001\r\n")));
    // Finds a line feed that follows anything but a carriage return. One at the very start would
    // escape the pattern, but the check of the opening line already rules that out.
    EXPECT_FALSE(text.contains(QRegularExpression(QStringLiteral("[^\\r]\\n"))));
    // Nothing of what the launcher writes at every launch.
    for (const char* launcherValue : {"RetinaMode", "LogPixels", "renderer", "DisableHWAcceleration", "\"Audio\""})
        EXPECT_FALSE(text.contains(QLatin1String(launcherValue))) << launcherValue;

    // Each run: one import in the prefix, then the wait for the Wine server.
    const QList<QByteArray> runs = wineRuns();
    // Two runs of two calls each; it has to be fatal because the list is indexed below.
    ASSERT_EQ(runs.size(), 4);
    const QByteArray pfx = "WINEPREFIX=" + prefix.toUtf8();
    // The folder name after "corvelle-base." is left open, so only the parts around it are
    // compared.
    EXPECT_TRUE(runs[0].startsWith("wine [reg] [import] [C:\\windows\\temp\\corvelle-base.")) << runs[0].constData();
    EXPECT_TRUE(runs[0].contains("\\base.reg] ")) << runs[0].constData();
    EXPECT_TRUE(runs[0].endsWith(pfx));
    EXPECT_EQ(runs[1], "wineserver [-w] " + pfx);
    // The script never writes the configuration marker, and leaves no file.
    EXPECT_FALSE(QFileInfo::exists(prefix + QStringLiteral("/.mtgo-config-version")));
    EXPECT_TRUE(QDir(prefix + QStringLiteral("/drive_c/windows/temp")).isEmpty());
    EXPECT_EQ(b.leftovers(), QStringList());
}

TEST_P(PrefixScripts, ConfigureFailuresNeverSaySettingsApplied)
{
    struct Case {
        const char* name;
        std::function<void(QProcessEnvironment&)> arrange;
        QString message;
    };
    // The messages are built here, before any case changes something. The second and third cases
    // delete files that are not put back, so the order matters: "no Wine" runs with system.reg
    // gone as well and still expects the message about Wine.
    const Case cases[] = {
        {"import fails", [](QProcessEnvironment& e) { e.insert(QStringLiteral("FAKEWINE_REG_EXIT"), QStringLiteral("1")); },
         QStringLiteral("Importing the base settings into the Wine prefix failed.")},
        {"no prefix", [&](QProcessEnvironment&) { QFile::remove(prefix + QStringLiteral("/system.reg")); },
         QStringLiteral("The Wine prefix %1 has not been created.").arg(prefix)},
        {"no Wine", [&](QProcessEnvironment&) { QFile::remove(env.value(QStringLiteral("WINE"))); },
         QStringLiteral("Wine is not installed: %1 is missing.").arg(env.value(QStringLiteral("WINE")))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case keeps the failing exit code of the first one out of the
        // others.
        QProcessEnvironment e = env;
        c.arrange(e);
        const kit::RunResult r = b.run(QStringLiteral("configure.sh"), e);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_FALSE(r.out.contains("settings applied"));
        EXPECT_EQ(lastLine(r.out), (QStringLiteral("ERROR|") + c.message).toUtf8());
        // Only the install scripts write the status file.
        EXPECT_FALSE(QFileInfo::exists(b.support() + QStringLiteral("/status")));
        EXPECT_TRUE(QDir(prefix + QStringLiteral("/drive_c/windows/temp")).isEmpty());
    }
}

TEST_P(PrefixScripts, ConfigureEndsItsWineRunOnTerm)
{
    QProcessEnvironment e = env;
    e.insert(QStringLiteral("FAKEWINE_HANG"), QStringLiteral("1"));
    QProcess p;
    startScript(p, b.payload() + QStringLiteral("/configure.sh"), e);
    ASSERT_TRUE(p.waitForStarted());
    // Waiting for both process numbers makes sure the signal arrives while the hanging Wine run is
    // under way, not before it has begun.
    const QList<qint64> pids = waitForPids(b.wineRecord() + QStringLiteral(".pid"), 2);
    ASSERT_EQ(pids.size(), 2);
    ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
    ASSERT_TRUE(p.waitForFinished(kSafetyNetMs));
    // 143 is 128 + 15, the usual shell status for an end by SIGTERM.
    EXPECT_EQ(p.exitCode(), 143);
    const QByteArray out = p.readAllStandardOutput();
    EXPECT_FALSE(out.contains("settings applied"));
    EXPECT_TRUE(out.contains("ERROR|The configuration of the Wine prefix was stopped."))
        << out.constData() << p.readAllStandardError().constData();
    // Killed, they end as soon as they run again, which may be just after
    // the script's own end.
    for (qint64 pid : pids)
        EXPECT_TRUE(kit::waitUntil([&] { return processEnded(pid); }, kSafetyNetMs)) << pid;
    EXPECT_TRUE(QDir(prefix + QStringLiteral("/drive_c/windows/temp")).isEmpty());
}

TEST_P(PrefixScripts, RepairRemovesTheClientAndItsRegistrationOnly)
{
    const QString apps = prefix + QStringLiteral("/drive_c/users/") + loginName() + QStringLiteral("/AppData/Local/Apps/2.0");
    kit::writeFile(apps + QStringLiteral("/ABCD1234.XYZ/QWERTY.123/mtgo..tion_0000000000000000_0003.0004_abcd/MTGO.exe"), "MZ");
    kit::writeFile(apps + QStringLiteral("/manifests/mtgo..tion_0000.manifest"), "<manifest/>");
    kit::writeFile(apps + QStringLiteral("/.hidden-state"), "x");
    kit::writeFile(apps + QStringLiteral("/Data/ABCD1234.XYZ/QWERTY.123/mtgo..data/Data/settings.xml"), "<keep/>");
    // Each engine has its own marker name; the repair has to leave it in place.
    const QString marker = prefix + (engine == QLatin1String("arm64") ? QStringLiteral("/.mtgo-arm64-ready") : QStringLiteral("/.mtgo-dotnet48"));
    kit::writeFile(marker, "");
    kit::writeFile(prefix + QStringLiteral("/.mtgo-config-version"), "3");
    kit::writeFile(b.support() + QStringLiteral("/bin/AudioPatch.exe"), "MZ audio");
    const QString keys = b.root() + QStringLiteral("/keys");
    // Stands for the registry, one key per line. The second key shows that the deletion takes only
    // the ClickOnce one.
    kit::writeFile(keys, kClickOnceKey + "\nHKEY_CURRENT_USER\\Software\\Wine\n");
    env.insert(QStringLiteral("FAKEWINE_KEYS"), keys);

    const kit::RunResult r = b.run(QStringLiteral("repair.sh"), env);
    ASSERT_EQ(r.exitCode, 0) << r.out.constData() << r.err.constData();
    EXPECT_EQ(lastLine(r.out), "DONE");

    // Without QDir::Hidden a leftover ".hidden-state" would not be listed and the check would pass
    // wrongly.
    EXPECT_EQ(QDir(apps).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{QStringLiteral("Data")});
    EXPECT_EQ(kit::readFile(apps + QStringLiteral("/Data/ABCD1234.XYZ/QWERTY.123/mtgo..data/Data/settings.xml")), "<keep/>");
    EXPECT_TRUE(QFileInfo::exists(marker));
    EXPECT_EQ(kit::readFile(prefix + QStringLiteral("/.mtgo-config-version")), "3");
    EXPECT_EQ(kit::readFile(b.support() + QStringLiteral("/bin/AudioPatch.exe")), "MZ audio");
    EXPECT_TRUE(QFileInfo(env.value(QStringLiteral("WINE"))).isExecutable());
    EXPECT_EQ(kit::readFile(keys), "HKEY_CURRENT_USER\\Software\\Wine\n");

    // The Wine session ends before the registration goes.
    const QList<QByteArray> runs = wineRuns();
    const QByteArray pfx = " WINEPREFIX=" + prefix.toUtf8();
    // Only the first four calls and their order are fixed; the script may make more after them.
    ASSERT_GE(runs.size(), 4);
    EXPECT_EQ(runs[0], "wineserver [-k]" + pfx);
    EXPECT_EQ(runs[1], "wineserver [-w]" + pfx);
    EXPECT_EQ(runs[2], "wine [reg] [query] [" + kClickOnceKey + "]" + pfx);
    EXPECT_EQ(runs[3], "wine [reg] [delete] [" + kClickOnceKey + "] [/f]" + pfx);

    // Repairing again: no registration and no client left, still fine.
    const kit::RunResult again = b.run(QStringLiteral("repair.sh"), env);
    EXPECT_EQ(again.exitCode, 0);
    // The record covers both repairs, so at most one deletion in it means that the second run did
    // not try to delete a key already gone.
    EXPECT_FALSE(kit::readFile(b.wineRecord()).count("[delete]") > 1);
}

// A folder on the way to the client store that is a link (the user folder,
// the store itself) would take the removal outside the prefix: the repair
// removes nothing there and says which folder it is.
TEST_P(PrefixScripts, RepairNeverDeletesThroughALinkedFolder)
{
    const QString user = prefix + QStringLiteral("/drive_c/users/") + loginName();
    // First the whole user folder is the link, then only the store at its end.
    for (const QString& linked : {user, user + QStringLiteral("/AppData/Local/Apps/2.0")}) {
        SCOPED_TRACE(linked.toStdString());
        // Clears the link of the round before. removeRecursively removes a link itself without
        // following it, which is why the victim folder is emptied separately.
        QDir(prefix + QStringLiteral("/drive_c/users")).removeRecursively();
        const QString victim = b.root() + QStringLiteral("/victim");
        QDir(victim).removeRecursively();
        // Places the files so that the script's usual store path reaches them through the link:
        // with the user folder linked they lie under victim/AppData/Local/Apps/2.0, with the store
        // linked directly in victim.
        const QString store = linked.endsWith(QLatin1String("2.0")) ? victim : victim + QStringLiteral("/AppData/Local/Apps/2.0");
        kit::writeFile(store + QStringLiteral("/ABCD1234.XYZ/MTGO.exe"), "MZ");
        kit::writeFile(store + QStringLiteral("/.hidden-state"), "x");
        kit::writeFile(store + QStringLiteral("/Data/settings.xml"), "<keep/>");
        // Creates the parent only, since a link cannot be made where an entry already exists.
        QDir().mkpath(QFileInfo(linked).path());
        ASSERT_TRUE(QFile::link(victim, linked));
        const QMap<QString, QByteArray> before = snapshot(victim);

        const kit::RunResult r = b.run(QStringLiteral("repair.sh"), env);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(lastLine(r.out), "ERROR|Removing the installed MTGO client failed: " + linked.toUtf8() +
                                       " is not a folder inside the prefix.");
        // Compares the whole tree, so even a partial removal before the error would show.
        EXPECT_EQ(snapshot(victim), before);
    }
}

TEST_P(PrefixScripts, RepairRefusesWithoutAPrefixOrWine)
{
    QProcessEnvironment e = env;
    e.insert(QStringLiteral("MTGO_PREFIX"), b.support() + QStringLiteral("/no-prefix"));
    kit::RunResult r = b.run(QStringLiteral("repair.sh"), e);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(lastLine(r.out), "ERROR|The Wine prefix " + b.support().toUtf8() + "/no-prefix has not been created.");

    QDir().mkpath(prefix + QStringLiteral("/drive_c"));
    // Only the server program goes, while the wine program stays: one of the two missing is enough
    // for the refusal.
    QFile::remove(env.value(QStringLiteral("WINESERVER")));
    r = b.run(QStringLiteral("repair.sh"), env);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(lastLine(r.out).startsWith("ERROR|Wine is not installed"));
    // Covers both refusals: the checks come before the first Wine call, even the one that ends the
    // session.
    EXPECT_TRUE(wineRuns().isEmpty());
}

} // namespace
