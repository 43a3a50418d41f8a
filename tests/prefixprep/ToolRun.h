/*
 * Gives each test its own temporary folder with a fake runtime and starts the tool there as a
 * child process. SetUp fills in the paths and the environment, the run overloads pass them on, and
 * the path helpers name what a test then looks for in the prefix. Paths and environment are read
 * at the time of the call, so a test may change them between SetUp and run.
 */
#pragma once
// Runs of the prefixprep binary (or its test build, whose downloads go to a
// loopback server) against a fake runtime in a temporary folder.
#include "tests/kit/FakeRuntime.h"
#include "tests/kit/FrameworkPackage.h"
#include "tests/kit/HttpTestServer.h"
#include "tests/kit/Kit.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tooltest {

inline const QString kBuiltInDigest = QStringLiteral("c0ca2e0c9cd18a24a0a77369a13fae2c2c4e8bc83355dd24e5ddc00f9d791fe3");
inline const QString kPackagePath = kit::FrameworkPackage::installerPath();
inline const QString kRaw = kit::FrameworkPackage::nativeArchitecture();

// The message goes between the quotes as it stands, so the caller passes it already escaped.
inline QString appError(const QString& quotedMessage)
{
    return QStringLiteral("ERROR ApplicationError(message: \"%1\")\n").arg(quotedMessage);
}

inline QString frameworkFolder()
{
    return kit::FrameworkPackage::frameworkFolder(kRaw);
}

class ToolRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        rt = kit::FakeRuntime::create(dir.filePath(QStringLiteral("rt")), {.graphics = true});
        // Prefix, cache and log are only names at this point; nothing in SetUp creates them.
        prefix = dir.filePath(QStringLiteral("pfx"));
        cache = dir.filePath(QStringLiteral("cache"));
        log = dir.filePath(QStringLiteral("session.log"));
        home = dir.filePath(QStringLiteral("home"));
        QDir().mkpath(home + QStringLiteral("/Desktop"));
        env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home);
        // Values from the developer's own shell must not steer the tool. A test that needs one of
        // these inserts it into env afterwards.
        for (const char* name : {"WINEPREFIX", "MTGO_WINEDEBUG", "CORVELLE_MACOS_VERSION", "CORVELLE_APPLE_GPU_FAMILIES",
                                 "PREFIXPREP_TEST_CATALOGUE"})
            env.remove(QString::fromLatin1(name));
    }

    // The test build ends with status 3 unless PREFIXPREP_TEST_CATALOGUE is set, and SetUp removes
    // that, so a test must insert it before passing testBuild.
    kit::RunResult run(const QStringList& args, bool testBuild = false, int timeoutMs = kit::safetyNetMs)
    {
        const QString program = testBuild ? kit::buildDir() + QStringLiteral("/tests/prefixprep/prefixprep_testbuild")
                                          : kit::buildDir() + QStringLiteral("/prefixprep");
        return kit::run(program, args, env, timeoutMs, dir.path());
    }
    kit::RunResult run(bool testBuild = false) { return run({rt.root, prefix, cache, log}, testBuild); }

    QString frameworkDirectory() const
    {
        return prefix + QStringLiteral("/drive_c/windows/Microsoft.NET/") + frameworkFolder() + QStringLiteral("/v4.0.30319");
    }
    QString frameworkMarker() const { return prefix + QStringLiteral("/.mtgo-framework.sha256"); }
    QString nativeImagesMarker() const { return prefix + QStringLiteral("/.mtgo-native-images.sha256"); }

    // Hidden entries are included because the marker files begin with a dot. A folder that does
    // not exist gives an empty list.
    static QStringList entries(const QString& folder)
    {
        return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    // Declared first so that it is destroyed last: the folder is still there while the other
    // members are torn down.
    QTemporaryDir dir;
    kit::FakeRuntime rt;
    QString prefix, cache, log, home;
    QProcessEnvironment env;
    kit::HttpTestServer server;
};

} // namespace tooltest
