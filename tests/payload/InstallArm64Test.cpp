// install-arm64.sh: the ARM64 runtime checked against wine-arm64.sha256 and
// unpacked, prefixprep's lines turned into status lines, ".version" and then
// the marker written last, "DONE"; in both of its roles.

#include "tests/payload/PayloadKit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

using namespace payloadtest;

namespace {

const QString kArm64Bin = QStringLiteral("MTGO.app/Contents/Resources/bin");

// GoogleTest builds a new fixture object for each TEST_F, so tests do not share these members.
// Loops inside one test do share them, and a later case there runs on whatever the earlier cases
// left.
class InstallArm64 : public ::testing::Test {
protected:
    // A fatal assertion in here keeps the test body from running, so the bodies can rely on a
    // usable bundle, a non-empty archive and a matching digest.
    void SetUp() override
    {
        ASSERT_TRUE(b.ok()) << "the bundle's payload folder is missing; build first";
        archive = b.root() + QStringLiteral("/wine-arm64.tar.gz");
        // The call writes the archive to disk and also hands back its bytes; the digest below is
        // pinned from those bytes. An empty result counts as a failure to pack.
        bytes = b.makeRuntimeArchive(archive, kArm64Bin,
                                     {{QStringLiteral("MTGO.app/Contents/Resources/runtime.json"), "{}\n"}});
        ASSERT_FALSE(bytes.isEmpty());
        digest = b.pinArm64Runtime(archive, bytes);
    }

    QString runtime() const { return b.support() + QStringLiteral("/wine-arm64"); }
    QString marker() const { return b.support() + QStringLiteral("/prefix-arm64/.mtgo-arm64-ready"); }
    // The version file lies inside the runtime folder and so goes when that folder is replaced,
    // while the marker lies in the prefix, outside it.
    QString version() const { return runtime() + QStringLiteral("/.version"); }

    // Leaves open whether the runtime folder exists, because a failure in prefixprep comes after
    // unpacking. Tests whose run must stop earlier check runtime() themselves. The checks are
    // non-fatal, so one call reports every leftover.
    void expectNothingFinished() const
    {
        EXPECT_FALSE(QFileInfo::exists(marker()));
        EXPECT_FALSE(QFileInfo::exists(version()));
        EXPECT_EQ(b.leftovers(), QStringList());
    }

    PayloadBundle b;
    QString archive;
    // Kept in memory so that a test can derive a damaged archive from the good one without reading
    // the file back.
    QByteArray bytes;
    QString digest;
};

// The order of the last steps cannot be seen in the finished files, so it is read from the
// positions of the log lines at the end of the test.
TEST_F(InstallArm64, InstallsRuntimeAndPrefixAndWritesTheMarkerLast)
{
    const kit::RunResult r = b.run(QStringLiteral("install-arm64.sh"), b.installEnv());
    ASSERT_EQ(r.exitCode, 0) << r.out.constData() << r.err.constData();
    EXPECT_EQ(lastLine(r.out), "DONE");
    EXPECT_TRUE(isAscii(r.out));
    EXPECT_EQ(b.status(), QStringLiteral("DONE"));
    EXPECT_TRUE(installedFor(b.support(), QStringLiteral("arm64")));
    // The identifier the launcher compares: the digest's first 12 characters.
    EXPECT_EQ(kit::readFile(version()), digest.left(12).toLatin1());
    EXPECT_EQ(b.leftovers(), QStringList());
    EXPECT_FALSE(QFileInfo::exists(b.support() + QStringLiteral("/cache/downloads")));

    // prefixprep got its four paths: runtime root, prefix, cache, log.
    const QStringList args = QString::fromUtf8(kit::readFile(b.prefixprepRecord())).split(QLatin1Char('\n'));
    // Guards the four indexed reads below; a missing record reads as one empty string and stops
    // the test here instead of running past the list.
    ASSERT_GE(args.size(), 4);
    EXPECT_EQ(args[0], runtime() + QStringLiteral("/MTGO.app/Contents/Resources"));
    EXPECT_EQ(args[1], b.support() + QStringLiteral("/prefix-arm64"));
    EXPECT_EQ(args[2], b.support() + QStringLiteral("/cache"));
    EXPECT_EQ(args[3], b.support() + QStringLiteral("/logs/install.log"));

    // Status lines: whole percents that never go back, step texts as the
    // localisation keys, then DONE.
    const QStringList history = b.statusHistory();
    // Also makes sure that there is a last line to compare and something before it to loop over.
    ASSERT_GE(history.size(), 8);
    int last = 0;
    // The last line is left out because "DONE" has no "|" and would fail the two-part check. A
    // line such as "24|Downloading .NET Framework 4.8.1..." splits into 24 and the step text.
    for (const QString& line : history.mid(0, history.size() - 1)) {
        const QStringList parts = line.split(QLatin1Char('|'));
        ASSERT_EQ(parts.size(), 2) << line.toStdString();
        bool ok = false;
        const int pct = parts[0].toInt(&ok);
        // toInt sets ok to false for anything but a whole number, so "57.5" or an empty field ends
        // the test here.
        ASSERT_TRUE(ok) << line.toStdString();
        // Equal percents are allowed, since a step may report twice; a drop, say from 45 to 34,
        // fails.
        EXPECT_GE(pct, last) << line.toStdString();
        EXPECT_LE(pct, 100);
        last = pct;
    }
    EXPECT_EQ(history.last(), QStringLiteral("DONE"));
    // Each entry must match a whole status line, percent included. The order needs no check here,
    // because the loop above has shown that the percents do not fall.
    for (const char* expected : {"2|Checking Wine...", "10|Unpacking Wine...", "22|Preparing the Windows environment...",
                                 "24|Downloading .NET Framework 4.8.1...", "34|Downloading .NET Framework 4.8.1...",
                                 "45|Unpacking .NET Framework 4.8.1...", "50|Installing .NET Framework 4.8.1...",
                                 "57|Installing .NET Framework 4.8.1...", "80|Downloading .NET Framework components...",
                                 "82|Configuring .NET Framework 4.8.1...", "90|Optimizing .NET Framework...",
                                 "98|Optimizing .NET Framework...", "99|Finishing..."})
        EXPECT_TRUE(history.contains(QLatin1String(expected))) << expected;

    // ".version", then the marker, then the verdict.
    const QByteArray log = kit::readFile(b.support() + QStringLiteral("/logs/install.log"));
    const qsizetype markerAt = log.indexOf("the prefix marker written");
    const qsizetype versionAt = log.indexOf("the runtime version written");
    // indexOf gives -1 for text that is not there. With versionAt known to be 0 or more, a missing
    // marker line fails the next comparison, and a missing "DONE" line fails the one after it.
    ASSERT_GE(versionAt, 0);
    EXPECT_GT(markerAt, versionAt);
    EXPECT_GT(log.indexOf("status: DONE"), markerAt);
    EXPECT_TRUE(log.contains("stub prefixprep: child output goes to the log"));
}

// Support folders whose names hold what a shell or tar could take for
// something else: every program gets the name as it is.
TEST_F(InstallArm64, OddSupportFolderNamesInstallAsTheyAre)
{
    // The C++ escapes matter: the first name holds a real line feed, while "back\\nslash" holds a
    // backslash and the letter n, which a program that expands escapes would turn into a line
    // feed.
    for (const char* name : {"line\nfeed", "tab\there", "back\\slash", "back\\nslash", "blank 'single' \"double\"",
                             "$(false) `false` *?[a]", "-dash", "caf\u00e9"}) {
        SCOPED_TRACE(name);
        const QString support = b.root() + QStringLiteral("/odd/") + QString::fromUtf8(name) + QStringLiteral("/support");
        QProcessEnvironment env = b.installEnv();
        // Each name gets its own support folder, so each case is a first installation. The
        // fixture's runtime(), marker() and version() point to b.support() and are of no use here,
        // hence the paths built from support.
        env.insert(QStringLiteral("MTGO_SUPPORT"), support);
        const kit::RunResult r = b.run(QStringLiteral("install-arm64.sh"), env);
        ASSERT_EQ(r.exitCode, 0) << r.out.constData() << r.err.constData();
        EXPECT_EQ(lastLine(r.out), "DONE");
        EXPECT_TRUE(installedFor(support, QStringLiteral("arm64")));
        EXPECT_EQ(kit::readFile(support + QStringLiteral("/wine-arm64/.version")), digest.left(12).toLatin1());
        EXPECT_TRUE(QFileInfo(support + QStringLiteral("/wine-arm64/MTGO.app/Contents/Resources/runtime.json")).isFile());
    }
    // Checked once after the loop, which covers what any of the eight runs could have left in the
    // temporary folder.
    EXPECT_TRUE(QDir(b.tmp()).isEmpty());
}

TEST_F(InstallArm64, RuntimeUpgradeReplacesTheOldRuntime)
{
    // An installed older runtime, its prefix and a running Wine session.
    b.installFakeWine(runtime() + QLatin1Char('/') + kArm64Bin);
    // The new archive has no such file, so it can disappear only if the old folder is replaced;
    // unpacking over the old one would leave it.
    kit::writeFile(runtime() + QStringLiteral("/old-file"), "old");
    // Twelve characters like a real version, so the upgrade has an older value to replace.
    kit::writeFile(version(), "aaaaaaaaaaaa");
    kit::writeFile(marker(), "");
    // The launcher reads the hash file trimmed; so does the script.
    b.writeArm64Digest("\n  " + digest.toLatin1() + "\r\n");

    const kit::RunResult r = b.run(QStringLiteral("install-arm64.sh"), b.upgradeEnv());
    ASSERT_EQ(r.exitCode, 0) << r.out.constData();
    // What the launcher looks for in the upgrade role.
    EXPECT_TRUE(r.out.contains("DONE"));
    EXPECT_EQ(kit::readFile(version()), digest.left(12).toLatin1());
    EXPECT_FALSE(QFileInfo::exists(runtime() + QStringLiteral("/old-file")));
    EXPECT_TRUE(QFileInfo::exists(marker()));
    // The old runtime's Wine session was ended before its files went.
    EXPECT_TRUE(kit::readFile(b.wineRecord()).contains("wineserver [-k] WINEPREFIX=" + b.support().toUtf8() + "/prefix-arm64"));
    EXPECT_EQ(b.leftovers(), QStringList());
}

TEST_F(InstallArm64, ChangedArchiveIsRefusedBeforeUnpacking)
{
    QByteArray changed = bytes;
    // Flips the lowest bit of the middle byte. The size stays the same, so a check of the length
    // alone would not notice the change. The index is valid because SetUp refuses empty bytes.
    changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x01);
    kit::writeFile(archive, changed);

    const kit::RunResult r = b.run(QStringLiteral("install-arm64.sh"), b.installEnv());
    EXPECT_EQ(r.exitCode, 1);
    const QString msg = QStringLiteral(
        "ERROR|The SHA-256 digest of the ARM64 Wine runtime does not match the digest pinned in this build.");
    EXPECT_EQ(lastLine(r.out), msg.toUtf8());
    EXPECT_EQ(b.status(), msg);
    EXPECT_FALSE(QFileInfo::exists(runtime()));
    EXPECT_FALSE(QFileInfo::exists(b.prefixprepRecord()));
    expectNothingFinished();
}

TEST_F(InstallArm64, ArchiveWithoutWineAtItsPlaceIsRefused)
{
    // The inner call runs first and overwrites the archive, then its new bytes are pinned. The
    // digest therefore matches, and the refusal has to come from the check of the contents.
    b.pinArm64Runtime(archive, b.makeRuntimeArchive(archive, QStringLiteral("MTGO.app/bin")));

    const kit::RunResult r = b.run(QStringLiteral("install-arm64.sh"), b.installEnv());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(b.status(),
              QStringLiteral("ERROR|The archive of the ARM64 Wine runtime does not contain MTGO.app/Contents/Resources/bin/wine."));
    EXPECT_FALSE(QFileInfo::exists(runtime()));
    EXPECT_FALSE(QFileInfo::exists(b.prefixprepRecord()));
    expectNothingFinished();
}

TEST_F(InstallArm64, MissingBuildSettingsFailAtOnce)
{
    struct Case {
        QByteArray hashFile;
        bool withSource;
        QString message;
    };
    // The first two hash files are empty once trimmed. The third is hexadecimal but has 8 digits
    // where SHA-256 needs 64. The last has a good digest, so the run gets as far as the missing
    // source.
    const Case cases[] = {
        {"", true, QStringLiteral("No ARM64 Wine runtime is configured in this build (wine-arm64.sha256 is empty).")},
        {"\n", true, QStringLiteral("No ARM64 Wine runtime is configured in this build (wine-arm64.sha256 is empty).")},
        {"1234abcd\n", true, QStringLiteral("wine-arm64.sha256 does not hold a SHA-256 digest.")},
        {digest.toLatin1(), false, QStringLiteral("No source is configured in this build for the ARM64 Wine runtime.")},
    };
    for (const Case& c : cases) {
        b.writeArm64Digest(c.hashFile);
        b.writeSources(c.withSource ? QMap<QString, QString>{{QStringLiteral("WINE_ARM64_SOURCE"), archive}}
                                    : QMap<QString, QString>{});
        const kit::RunResult r = b.run(QStringLiteral("install-arm64.sh"), b.installEnv());
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 1) << c.message.toStdString();
        EXPECT_EQ(b.status(), QStringLiteral("ERROR|") + c.message);
        EXPECT_FALSE(QFileInfo::exists(runtime()));
        expectNothingFinished();
    }
}

TEST_F(InstallArm64, PrefixprepFailuresBecomeErrorLines)
{
    struct Case {
        const char* mode;
        QString errorLine;
        QString message;
    };
    const QString net = QStringLiteral(".NET Framework 4.8.1 failed to install. ");
    const Case cases[] = {
        {"error", QStringLiteral("ERROR ApplicationError(message: \"Runtime executable is missing or not executable: 7zz\")"),
         net + QStringLiteral("Runtime executable is missing or not executable: 7zz")},
        // The quoted literal's escapes are undone; control characters
        // become blanks, so the status stays one line.
        {"error", QStringLiteral(R"(ERROR ApplicationError(message: "a \"quoted\" C:\\dir\nnext\u{07}end \'x\' \u{41}"))"),
         net + QStringLiteral(R"(a "quoted" C:\dir next end 'x' A)")},
        // Errors from elsewhere print their own description.
        {"error", QStringLiteral("ERROR Download failed: the network connection was lost."),
         net + QStringLiteral("Download failed: the network connection was lost.")},
        {"error", QStringLiteral("ERROR"), net + QStringLiteral("prefixprep reported an error without a message.")},
        {"noverdict", QString(), QStringLiteral("The prefix tool ended without a result (exit status 3). See install.log.")},
    };
    for (const Case& c : cases) {
        QProcessEnvironment env = b.installEnv();
        env.insert(QStringLiteral("STUB_MODE"), QLatin1String(c.mode));
        env.insert(QStringLiteral("STUB_ERROR_LINE"), c.errorLine);
        const kit::RunResult r = b.run(QStringLiteral("install-arm64.sh"), env);
        EXPECT_EQ(r.exitCode, 1) << c.message.toStdString();
        EXPECT_EQ(b.status(), QStringLiteral("ERROR|") + c.message);
        EXPECT_EQ(lastLine(r.out), (QStringLiteral("ERROR|") + c.message).toUtf8());
        EXPECT_FALSE(r.out.contains("DONE"));
        // A failed run must not show a full progress bar either.
        EXPECT_FALSE(r.out.contains("[100%]"));
        expectNothingFinished();
    }

    // Has to come after the loop, whose cases all need the tool.
    QFile::remove(b.prefixprep());
    const kit::RunResult r = b.run(QStringLiteral("install-arm64.sh"), b.installEnv());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(b.status(), QStringLiteral("ERROR|The prefix tool prefixprep is missing from the application."));
    expectNothingFinished();
}

TEST_F(InstallArm64, TermEndsTheToolAndItsChildrenAndWritesNoMarker)
{
    const QString pids = b.root() + QStringLiteral("/stub.pids");
    QProcessEnvironment env = b.installEnv();
    env.insert(QStringLiteral("STUB_MODE"), QStringLiteral("hang"));
    env.insert(QStringLiteral("STUB_PIDS"), pids);

    // A QProcess held by the test, since the script's process id is needed while it is still
    // running.
    QProcess p;
    startScript(p, b.payload() + QStringLiteral("/install-arm64.sh"), env);
    ASSERT_TRUE(p.waitForStarted());
    // Waiting for both ids before the signal makes sure that there are processes to end; an
    // earlier signal could reach the script before it had started the tool.
    const QList<qint64> children = waitForPids(pids, 2);
    ASSERT_EQ(children.size(), 2) << "the stand-in prefixprep did not start";

    ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
    // The launcher waits at most 3 seconds for the script at quit; the
    // script ends at once (the bound is generous for a loaded machine).
    ASSERT_TRUE(p.waitForFinished(kSafetyNetMs));
    // 143 is 128 plus 15, the number of SIGTERM, which is how a shell reports an end by that
    // signal.
    EXPECT_EQ(p.exitCode(), 143);
    // Killed, they end as soon as they run again, which may be just after
    // the script's own end.
    for (qint64 pid : children)
        EXPECT_TRUE(kit::waitUntil([&] { return processEnded(pid); }, kSafetyNetMs)) << pid;
    EXPECT_EQ(b.status(), QStringLiteral("ERROR|The installation was stopped."));
    expectNothingFinished();
}

// The support folder on a file system too small for the runtime.
TEST_F(InstallArm64, FullDiskGivesAClearErrorAndNoMarker)
{
    const QString small = b.root() + QStringLiteral("/small");
    QDir().mkpath(small);
    // The mount is part of the condition: it is tried only as root, and a skip returns before the
    // guard below exists, so nothing is unmounted that was not mounted.
    if (::geteuid() != 0 || ::mount("tmpfs", small.toLocal8Bit().constData(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "mounting a small tmpfs is not permitted here";
    // The guard is a local, so it unmounts before the fixture and its bundle are destroyed.
    // MNT_DETACH takes the mount out of the tree even if something still uses it.
    struct Unmount {
        QString path;
        ~Unmount() { ::umount2(path.toLocal8Bit().constData(), MNT_DETACH); }
    } unmount{small};

    // A runtime that does not fit: a megabyte that does not compress.
    QByteArray noise(1 << 20, '\0');
    // A fixed start value gives the same noise in every run.
    quint32 x = 12345;
    for (char& c : noise) {
        x = x * 1664525u + 1013904223u;
        // Takes the top 8 bits, because the low bits of such a generator repeat after short
        // periods and would compress. The unsigned product wraps at 32 bits, as the generator
        // needs.
        c = static_cast<char>(x >> 24);
    }
    // The archive lies outside the small mount, so reading it is no problem; its megabyte of noise
    // has to fit into 256 KiB only when it is unpacked.
    const QByteArray big = b.makeRuntimeArchive(archive, kArm64Bin, {{QStringLiteral("MTGO.app/Contents/Resources/lib/big"), noise}});
    b.writeArm64Digest(sha256Hex(big).toLatin1());

    QProcessEnvironment env = b.installEnv();
    const QString support = small + QStringLiteral("/support");
    env.insert(QStringLiteral("MTGO_SUPPORT"), support);
    const kit::RunResult r = b.run(QStringLiteral("install-arm64.sh"), env);
    EXPECT_EQ(r.exitCode, 1);
    const QString msg = QStringLiteral("ERROR|There is not enough free disk space to unpack the ARM64 Wine runtime.");
    EXPECT_EQ(lastLine(r.out), msg.toUtf8());
    EXPECT_EQ(QString::fromUtf8(kit::readFile(support + QStringLiteral("/status"))).trimmed(), msg);
    EXPECT_FALSE(QFileInfo::exists(support + QStringLiteral("/prefix-arm64/.mtgo-arm64-ready")));
    EXPECT_FALSE(QFileInfo::exists(support + QStringLiteral("/wine-arm64")));
    // The half-unpacked folder is gone again.
    EXPECT_EQ(QDir(support).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              (QStringList{QStringLiteral(".install.lock"), QStringLiteral("logs"), QStringLiteral("status")}));
}

} // namespace
