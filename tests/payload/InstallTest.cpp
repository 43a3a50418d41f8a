// install.sh: the x86_64 runtime and AudioPatch.exe from their configured
// sources checked against pinned digests, the prefix prepared by prefixprep,
// the marker last, "DONE"; every failure an "ERROR|" line.

#include "tests/payload/PayloadKit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace payloadtest;

namespace {

const QString kWineBin = QStringLiteral("Wine Staging.app/Contents/Resources/wine/bin");

class Install : public ::testing::Test {
protected:
    // The bytes have to be set before they are pinned, and writeSources comes last so that the
    // script sees all three entries. A failed assertion here keeps the test body from running.
    void SetUp() override
    {
        ASSERT_TRUE(b.ok()) << "the bundle's payload folder is missing; build first";
        archive = b.root() + QStringLiteral("/wine-x86_64.tar.gz");
        runtimeBytes = b.makeRuntimeArchive(archive, kWineBin);
        ASSERT_FALSE(runtimeBytes.isEmpty());
        audioBytes = "MZ fixture audio patch";
        const QString dotnet = b.root() + QStringLiteral("/NDP481-fixture.exe");
        dotnetBytes = "MZ fixture offline installer";
        kit::writeFile(dotnet, dotnetBytes);
        // The prefix names the settings: the tests below replace WINE_X86_64_SOURCE and
        // WINE_X86_64_SHA256 one at a time to break a single link between a source and its digest.
        sources = pinned(QStringLiteral("WINE_X86_64"), archive, runtimeBytes);
        sources.insert(b.audioPatch(audioBytes));
        sources.insert(pinned(QStringLiteral("DOTNET"), dotnet, dotnetBytes));
        b.writeSources(sources);
    }

    QString wineBin() const { return b.support() + QStringLiteral("/wine/") + kWineBin; }
    // The parent of wineBin(): this is the folder that holds runtime.json and that prefixprep gets
    // as its first argument.
    QString runtimeRoot() const { return b.support() + QStringLiteral("/wine/Wine Staging.app/Contents/Resources/wine"); }

    // Does not look at the runtime folder, because a run that fails over AudioPatch.exe or the
    // .NET installer may already have unpacked a good runtime. The caller checks that folder where
    // it must be absent.
    void expectNothingInstalled() const
    {
        EXPECT_FALSE(QFileInfo::exists(b.support() + QStringLiteral("/prefix/.mtgo-dotnet48")));
        EXPECT_FALSE(QFileInfo::exists(b.support() + QStringLiteral("/bin/AudioPatch.exe")));
        EXPECT_EQ(b.leftovers(), QStringList());
    }

    PayloadBundle b;
    QString archive;
    QByteArray runtimeBytes, audioBytes, dotnetBytes;
    // The working settings. Tests that try several variants change a copy, so that each variant
    // starts from a complete set.
    QMap<QString, QString> sources;
};

TEST_F(Install, LeavesAnInstallationTheLauncherAccepts)
{
    // (A declaration of a system runtime in the environment is not passed on
    // for a downloaded one.)
    QProcessEnvironment env = b.installEnv();
    // Set on purpose to a value that must not arrive: the ".origin" record below has to read
    // "(none)", although the script itself was started with this variable.
    env.insert(QStringLiteral("PREFIXPREP_SYSTEM_RUNTIME"), runtimeRoot());
    const kit::RunResult r = b.run(QStringLiteral("install.sh"), env);
    ASSERT_EQ(r.exitCode, 0) << r.out.constData() << r.err.constData();
    EXPECT_EQ(lastLine(r.out), "DONE");
    EXPECT_TRUE(isAscii(r.out));
    EXPECT_EQ(b.status(), QStringLiteral("DONE"));
    EXPECT_TRUE(installedFor(b.support(), QStringLiteral("rosetta")));
    EXPECT_EQ(kit::readFile(b.support() + QStringLiteral("/bin/AudioPatch.exe")), audioBytes);
    EXPECT_EQ(b.leftovers(), QStringList());
    EXPECT_FALSE(QFileInfo::exists(b.support() + QStringLiteral("/cache/downloads")));

    // prefixprep prepared the prefix from an x86_64 runtime manifest, with the
    // build's .NET installer already in its cache.
    const QStringList record = QString::fromUtf8(kit::readFile(b.prefixprepRecord())).split(QLatin1Char('\n'));
    // Five entries are needed here, one more than the four paths, because the digest of the cached
    // .NET installer is read at index 4.
    ASSERT_GE(record.size(), 5);
    EXPECT_EQ(record[0], runtimeRoot());
    EXPECT_EQ(record[1], b.support() + QStringLiteral("/prefix"));
    EXPECT_EQ(record[2], b.support() + QStringLiteral("/cache"));
    // Equal digests show that the tool found the very bytes that were pinned, so it had no need to
    // fetch an installer of its own.
    EXPECT_EQ(record[4], sha256Hex(dotnetBytes));
    EXPECT_EQ(kit::readFile(b.prefixprepRecord() + QStringLiteral(".origin")), "(none)\n");
    const QByteArray manifest = kit::readFile(runtimeRoot() + QStringLiteral("/runtime.json"));
    // The archive was packed without a runtime.json of its own being asked for, so the manifest's
    // contents are checked here, not just its presence.
    EXPECT_TRUE(manifest.contains("\"architecture\": \"x86_64\"")) << manifest.constData();
    EXPECT_TRUE(manifest.contains("\"wine\": \"bin/wine\""));

    const QByteArray log = kit::readFile(b.support() + QStringLiteral("/logs/install.log"));
    // A missing marker line gives -1, which is never greater than another position, so this
    // comparison also fails if the marker was not logged at all.
    EXPECT_GT(log.indexOf("the prefix marker written"), log.indexOf("AudioPatch.exe installed"));
    EXPECT_GT(log.indexOf("status: DONE"), log.indexOf("the prefix marker written"));
}

TEST_F(Install, TheSystemsWineStandsInForARuntimeArchive)
{
    const QString system = b.root() + QStringLiteral("/system-wine");
    b.installFakeWine(system);
    const kit::RunResult r = b.installWithSystemWine(system, sources);
    ASSERT_EQ(r.exitCode, 0) << r.out.constData();
    EXPECT_TRUE(installedFor(b.support(), QStringLiteral("rosetta")));
    // The links must lead straight to the named folder, so the system's programs are used where
    // they are and not copied.
    EXPECT_EQ(QFileInfo(wineBin() + QStringLiteral("/wine")).symLinkTarget(), system + QStringLiteral("/wine"));
    EXPECT_EQ(QFileInfo(wineBin() + QStringLiteral("/wineserver")).symLinkTarget(), system + QStringLiteral("/wineserver"));
    EXPECT_TRUE(QFileInfo::exists(runtimeRoot() + QStringLiteral("/runtime.json")));
}

// Debian's layout: the scripts /usr/bin/wine and /usr/lib/wine/wineserver
// lead to the programs /usr/lib/wine/wine64 and wineserver64. The runtime
// leads to the programs themselves (the sandbox has no shell for the
// scripts), wine64 started through the payload's winestart under its own
// name. Its library folder lies elsewhere (/usr/lib/x86_64-linux-gnu/wine)
// and names the X11 driver as Wine 8 does ("winex11.so"); the runtime is
// declared to prefixprep as one made of the system's Wine.
TEST_F(Install, TheSystemsWineProgramsRatherThanItsScripts)
{
    const QString usr = b.root() + QStringLiteral("/usr");
    const QString lib = usr + QStringLiteral("/lib/wine");
    const QString libraries = usr + QStringLiteral("/lib/x86_64-linux-gnu/wine");
    kit::writeFile(libraries + QStringLiteral("/x86_64-unix/winex11.so"), "ELF");
    // The libraries lie in a folder beside lib, not below it, so the script has to find them apart
    // from the programs.
    kit::writeFile(libraries + QStringLiteral("/x86_64-windows/ntdll.dll"), "MZ");
    const QString elf = kit::bundleDir() + QStringLiteral("/Contents/Resources/payload/fileops");   // any program of the build
    const QByteArray script = "#!/bin/sh\nexec /usr/lib/wine/wine64 \"$@\"\n";
    for (const char* name : {"wine64", "wineserver64"}) {
        QDir().mkpath(lib);
        // Copies of a real program, because the difference between a program and a script is what
        // this test is about; a text file under the name wine64 would not do.
        ASSERT_TRUE(QFile::copy(elf, lib + QLatin1Char('/') + QLatin1String(name)));
    }
    kit::writeFile(lib + QStringLiteral("/wineserver"), script, true);
    kit::writeFile(usr + QStringLiteral("/bin/wine"), script, true);
    kit::writeFile(usr + QStringLiteral("/bin/wineserver"), script, true);

    // Naming either folder must give the same runtime, with the links leading to lib both times.
    // The second run installs over the first in the same support folder.
    for (const QString& named : {lib, usr + QStringLiteral("/bin")}) {
        SCOPED_TRACE(named.toStdString());
        const kit::RunResult r = b.installWithSystemWine(named, sources);
        ASSERT_EQ(r.exitCode, 0) << r.out.constData();
        EXPECT_TRUE(installedFor(b.support(), QStringLiteral("rosetta")));
        EXPECT_EQ(QFileInfo(wineBin() + QStringLiteral("/wine64")).symLinkTarget(), lib + QStringLiteral("/wine64"));
        EXPECT_EQ(QFileInfo(wineBin() + QStringLiteral("/wineserver")).symLinkTarget(), lib + QStringLiteral("/wineserver64"));
        EXPECT_FALSE(QFileInfo(wineBin() + QStringLiteral("/wine")).isSymLink());
        // Compared by content: "wine" must be a plain copy of winestart, while the link "wine64"
        // beside it leads to the real program.
        EXPECT_EQ(kit::readFile(wineBin() + QStringLiteral("/wine")),
                  kit::readFile(kit::bundleDir() + QStringLiteral("/Contents/Resources/payload/winestart")));
        EXPECT_TRUE(QFileInfo(wineBin() + QStringLiteral("/wine")).isExecutable());
        EXPECT_EQ(QFileInfo(runtimeRoot() + QStringLiteral("/lib/wine")).symLinkTarget(), libraries);
        EXPECT_TRUE(kit::readFile(runtimeRoot() + QStringLiteral("/runtime.json"))
                        .contains("\"macDriver\": \"lib/wine/x86_64-unix/winex11.so\""));
        // The counterpart of the "(none)" expected for a downloaded runtime: here the runtime's
        // own root is declared to prefixprep.
        EXPECT_EQ(kit::readFile(b.prefixprepRecord() + QStringLiteral(".origin")), runtimeRoot().toUtf8() + '\n');
    }

    // Scripts and nothing else to lead to: no Wine.
    QDir(lib).removeRecursively();
    // The programs are gone by now, while the library folder and the scripts in usr/bin are still
    // there; these alone must not pass for a Wine.
    const kit::RunResult r = b.installWithSystemWine(usr + QStringLiteral("/lib/wine"), sources);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_TRUE(r.out.contains("The system's Wine was not found in " + QFile::encodeName(usr) + "/lib/wine.")) << r.out.constData();
}

TEST_F(Install, EveryFailureIsAnErrorLineAndInstallsNothing)
{
    QByteArray changed = runtimeBytes;
    // Changes one bit of byte 10, so the archive keeps its size and differs from the pinned bytes
    // in nothing else.
    changed[10] = static_cast<char>(changed[10] ^ 0x20);
    // A pinned archive with wine elsewhere than the layout's place.
    const QByteArray withoutWine = b.makeRuntimeArchive(b.root() + QStringLiteral("/other.tar.gz"), QStringLiteral("bin"));
    ASSERT_FALSE(withoutWine.isEmpty());
    // A case sets or removes one setting, swaps the archive's bytes, or does both. An empty key
    // leaves the settings as SetUp made them.
    struct Case {
        const char* name;
        QString key;
        QString value;   // empty: the key is removed
        QString message;
        QByteArray archiveBytes = {}; // empty: the pinned runtime archive
    };
    // Each case is built to reach one check. "runtime archive without wine" pins the digest of its
    // own bytes, so it passes the digest check and fails on the layout; "changed AudioPatch.exe"
    // leaves the file alone and changes the pin instead. Curl's error 7 means that no connection
    // could be made. The two cases with other archive bytes stand first, before any case that can
    // unpack a good runtime.
    const Case cases[] = {
        {"changed runtime archive", {}, {},
         QStringLiteral("The SHA-256 digest of the x86_64 Wine runtime does not match the digest pinned in this build."), changed},
        {"runtime archive without wine", QStringLiteral("WINE_X86_64_SHA256"), sha256Hex(withoutWine),
         QStringLiteral("The archive of the x86_64 Wine runtime does not contain Wine Staging.app/Contents/Resources/wine/bin/wine."),
         withoutWine},
        {"changed AudioPatch.exe", QStringLiteral("AUDIOPATCH_SHA256"), sha256Hex("something else"),
         QStringLiteral("The SHA-256 digest of AudioPatch.exe does not match the digest pinned in this build.")},
        {"no AudioPatch.exe digest", QStringLiteral("AUDIOPATCH_SHA256"), {},
         QStringLiteral("No valid SHA-256 digest is pinned in this build for AudioPatch.exe.")},
        {"no runtime", QStringLiteral("WINE_X86_64_SOURCE"), {},
         QStringLiteral("No x86_64 Wine runtime is configured in this build.")},
        {"changed .NET installer", QStringLiteral("DOTNET_SHA256"), sha256Hex("other"),
         QStringLiteral("The SHA-256 digest of the .NET Framework 4.8.1 offline installer does not match the digest pinned in this build.")},
        {"plain http", QStringLiteral("WINE_X86_64_SOURCE"), QStringLiteral("http://127.0.0.1:9/wine.tar.gz"),
         QStringLiteral("The source of the x86_64 Wine runtime must be an https address or a file path.")},
        {"nothing listening", QStringLiteral("WINE_X86_64_SOURCE"), QStringLiteral("https://127.0.0.1:9/wine.tar.gz"),
         QStringLiteral("Downloading the x86_64 Wine runtime failed (curl error 7). Check the internet connection.")},
        {"missing file", QStringLiteral("AUDIOPATCH_SOURCE"), QStringLiteral("no-such/AudioPatch.exe"),
         QStringLiteral("Reading AudioPatch.exe from %1/no-such/AudioPatch.exe failed.").arg(b.payload())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so that a key removed in one is back in the next.
        QMap<QString, QString> s = sources;
        if (!c.key.isEmpty()) {
            if (c.value.isEmpty())
                s.remove(c.key);
            else
                s.insert(c.key, c.value);
        }
        b.writeSources(s);
        // Written in every pass, since the case before may have left other bytes at this path.
        kit::writeFile(archive, c.archiveBytes.isEmpty() ? runtimeBytes : c.archiveBytes);
        const kit::RunResult r = b.run(QStringLiteral("install.sh"), b.installEnv());
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(b.status(), QStringLiteral("ERROR|") + c.message);
        EXPECT_EQ(lastLine(r.out), (QStringLiteral("ERROR|") + c.message).toUtf8());
        // All these failures have to show before the prefix is touched, so the tool must not have
        // been started in any of them.
        EXPECT_FALSE(QFileInfo::exists(b.prefixprepRecord()));
        expectNothingInstalled();
        // Only for the cases with a bad archive; in later cases a good runtime may have been
        // unpacked before the failure, or be left from the case before.
        if (!c.archiveBytes.isEmpty()) {
            EXPECT_FALSE(QFileInfo::exists(b.support() + QStringLiteral("/wine")));
        }
    }
}

// The sound fix's tool is optional: a build without a source for it (the
// default build) installs without it, says so in one log line, and the
// launcher of that build counts the installation as complete; a build that
// ships the tool does not.
TEST_F(Install, ABuildWithoutTheSoundFixToolInstallsWithoutIt)
{
    // What decides is the source: a digest without one still counts as a build without the tool.
    // The reverse, a source without a digest, is an error in the test above.
    for (const bool digestLeft : {false, true}) {
        SCOPED_TRACE(digestLeft ? "a digest without a source" : "neither");
        QMap<QString, QString> s = sources;
        s.remove(QStringLiteral("AUDIOPATCH_SOURCE"));
        if (!digestLeft)
            s.remove(QStringLiteral("AUDIOPATCH_SHA256"));
        b.writeSources(s);
        // Starts the second pass without the first one's log, so that the count of exactly one
        // line below speaks for a single run.
        QFile::remove(b.support() + QStringLiteral("/logs/install.log"));
        const kit::RunResult r = b.run(QStringLiteral("install.sh"), b.installEnv());
        ASSERT_EQ(r.exitCode, 0) << r.out.constData() << r.err.constData();
        EXPECT_EQ(lastLine(r.out), "DONE");
        EXPECT_EQ(b.status(), QStringLiteral("DONE"));
        EXPECT_FALSE(entryExists(b.support() + QStringLiteral("/bin/AudioPatch.exe")));
        const QByteArray log = kit::readFile(b.support() + QStringLiteral("/logs/install.log"));
        EXPECT_EQ(log.count("installing without the sound fix's tool"), 1) << log.constData();
        EXPECT_FALSE(r.out.contains("audio fix"));
        // The bundle is passed along so that the check goes by this build's settings, which name
        // no source for the tool.
        EXPECT_TRUE(installedFor(b.support(), QStringLiteral("rosetta"), b.bundle()));
        EXPECT_EQ(b.leftovers(), QStringList());
    }
    // The launcher of a build whose settings name the tool wants it.
    b.writeSources(sources);
    // The support folder is the one just accepted and has not changed; the settings alone turn the
    // answer round.
    EXPECT_FALSE(installedFor(b.support(), QStringLiteral("rosetta"), b.bundle()));
    // Settings it cannot read: the tool is part of the installation.
    EXPECT_FALSE(installedFor(b.support(), QStringLiteral("rosetta")));
}

// A runtime from an https address: downloaded with the system's trust
// settings (here a test CA), verified, kept while it is needed.
TEST_F(Install, DownloadsFromAnHttpsSource)
{
    const QString openssl = QStringLiteral("/usr/bin/openssl");
    if (!QFileInfo(openssl).isExecutable())
        GTEST_SKIP() << "openssl is not installed";
    const QString www = b.root() + QStringLiteral("/www");
    QDir().mkpath(www);
    QFile::copy(archive, www + QStringLiteral("/wine.tar.gz"));
    const QString cert = b.root() + QStringLiteral("/cert.pem");
    const QString key = b.root() + QStringLiteral("/key.pem");
    // The certificate signs itself, so the same file can serve as the trusted CA later. The
    // address stands in subjectAltName because that is where clients look for an IP address.
    const kit::RunResult made = kit::run(openssl,
        {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
         QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
         QStringLiteral("-keyout"), key, QStringLiteral("-out"), cert, QStringLiteral("-days"), QStringLiteral("1"),
         QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"),
         QStringLiteral("subjectAltName=IP:127.0.0.1")});
    ASSERT_EQ(made.exitCode, 0) << made.err.constData();

    QProcess server;
    server.setWorkingDirectory(www);
    // The port is read from the server's output, and merging the channels makes it turn up
    // whichever stream it is printed to.
    server.setProcessChannelMode(QProcess::MergedChannels);
    server.start(openssl, {QStringLiteral("s_server"), QStringLiteral("-accept"), QStringLiteral("127.0.0.1:0"),
                           QStringLiteral("-cert"), cert, QStringLiteral("-key"), key, QStringLiteral("-WWW")});
    ASSERT_TRUE(server.waitForStarted());
    QByteArray banner;
    QRegularExpressionMatch port;
    // 1200 waits of 50 ms make up the minute. The output is collected in banner because the line
    // may arrive in pieces.
    for (int i = 0; i < 1200 && !port.hasMatch(); ++i) {   // a minute at most, for a loaded machine
        server.waitForReadyRead(50);
        banner += server.readAll();
        port = QRegularExpression(QStringLiteral("ACCEPT 127\\.0\\.0\\.1:(\\d+)")).match(QString::fromLatin1(banner));
    }
    ASSERT_TRUE(port.hasMatch()) << banner.constData();

    // Only the source changes. The pinned digest stays, and it fits because the served file is a
    // copy of the same archive.
    sources.insert(QStringLiteral("WINE_X86_64_SOURCE"), QStringLiteral("https://127.0.0.1:%1/wine.tar.gz").arg(port.captured(1)));
    b.writeSources(sources);
    QProcessEnvironment env = b.installEnv();
    // Without the test CA the address is not trusted.
    const kit::RunResult refused = b.run(QStringLiteral("install.sh"), env);
    // Curl's error 60 is a certificate that could not be verified, so the server was reached and
    // refused for lack of trust, not missed.
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(b.status().startsWith(QStringLiteral("ERROR|Downloading the x86_64 Wine runtime failed (curl error 60)")))
        << b.status().toStdString();

    // The same server and settings as in the refused run; the added CA is the one difference, so
    // it must be what makes the download succeed.
    env.insert(QStringLiteral("CURL_CA_BUNDLE"), cert);
    const kit::RunResult r = b.run(QStringLiteral("install.sh"), env);
    // Stopped before the assertions, so that a failed installation does not leave the test with a
    // running server.
    server.kill();
    server.waitForFinished();
    ASSERT_EQ(r.exitCode, 0) << r.out.constData();
    EXPECT_TRUE(installedFor(b.support(), QStringLiteral("rosetta")));
    EXPECT_TRUE(r.out.contains("Downloading Wine..."));
    EXPECT_EQ(b.leftovers(), QStringList());
}

} // namespace
