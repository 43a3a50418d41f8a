// lib.sh holds the support-folder layout for the payload scripts; it must
// name the same places as the launcher's Paths, for both engines, from the
// installation's environment (MTGO_SUPPORT only) and from the launcher's
// script environment.

#include "tests/kit/Kit.h"
#include "Paths.h"
#include "tests/services/ServicesFixture.h"
#include "Settings.h"

#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <map>

using namespace services;

namespace {

// lib.sh's layout for an engine: "name=value" lines. With a script
// environment, the layout comes from it as configure.sh and repair.sh take it.
std::map<QString, QString> scriptLayout(const QString& engine, const std::map<QString, QString>& scriptEnv)
{
    // The test's own environment stays underneath; entries of scriptEnv override variables of the
    // same name.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const auto& [key, value] : scriptEnv)
        env.insert(key, value);
    // The number of entries picks the entry point: one entry (MTGO_SUPPORT alone) calls
    // layout_init with the engine, more call layout_from_script_env, where the engine argument
    // goes unused.
    const QString call = scriptEnv.size() > 1 ? QStringLiteral("layout_from_script_env") : QStringLiteral("layout_init ") + engine;
    // "layout" becomes bash's $0 and the path of lib.sh $1, so spaces in the path do no harm. The
    // && chain prints nothing if sourcing or the layout call fails, and the exit code shows it.
    const kit::RunResult r = kit::run(QStringLiteral("/bin/bash"),
                                      {QStringLiteral("-c"), QStringLiteral(". \"$1\" && %1 && layout_print").arg(call),
                                       QStringLiteral("layout"), Paths::payload() + QStringLiteral("/lib.sh")},
                                      env);
    // ASSERT_EQ cannot be used in a function that returns a value, so parsing goes on after a
    // failure.
    EXPECT_EQ(r.exitCode, 0) << r.err.constData();
    std::map<QString, QString> out;
    for (const QByteArray& line : r.out.split('\n')) {
        // Only the first '=' splits, so "a=b=c" gives "a" and "b=c"; lines without a name or
        // without '=' are skipped.
        const qsizetype eq = line.indexOf('=');
        if (eq > 0)
            out[QString::fromUtf8(line.left(eq))] = QString::fromUtf8(line.mid(eq + 1));
    }
    return out;
}

void expectSameLayout(const QString& engine)
{
    const std::map<QString, QString> paths{
        {"support", Paths::support()},
        {"logs", Paths::logs()},
        {"bin", Paths::bin()},
        {"status", Paths::status()},
        {"arm64Runtime", Paths::arm64Runtime()},
        {"arm64Resources", Paths::arm64Resources()},
        {"prefix", Paths::prefix()},
        {"wineBin", Paths::wineBin()},
        {"gameWine", Paths::gameWine()},
        {"gameWineserver", Paths::gameWineserver()},
        {"payload", Paths::payload()},
        {"apps20", Paths::apps20()},
    };
    // Serves both as input for the second pass and as the expected "env." entries of both passes.
    const std::map<QString, QString> scriptEnv = Paths::scriptEnv();
    for (const bool fromScriptEnv : {false, true}) {
        SCOPED_TRACE(fromScriptEnv ? "from the script environment" : "from MTGO_SUPPORT");
        const std::map<QString, QString> lib =
            scriptLayout(engine, fromScriptEnv ? scriptEnv : std::map<QString, QString>{{"MTGO_SUPPORT", Paths::support()}});
        std::map<QString, QString> members, env;
        for (const auto& [key, value] : lib) {
            // "env.MTGO_SUPPORT" is compared as "MTGO_SUPPORT"; names without the prefix are
            // layout members.
            if (key.startsWith(QLatin1String("env.")))
                env[key.mid(4)] = value;
            else
                members[key] = value;
        }
        // Whole maps are compared, so a name that only one side has fails as well as a differing
        // value.
        EXPECT_EQ(members, paths);
        EXPECT_EQ(env, scriptEnv);
    }
}

using Layout = ServicesTest;

TEST_F(Layout, RosettaMatchesPaths)
{
    // The engine name below is passed by hand, so Paths must have chosen the same engine first.
    ASSERT_EQ(Paths::engine(), WineEngine::rosetta);
    expectSameLayout(QStringLiteral("rosetta"));
}

TEST_F(Layout, Arm64MatchesPaths)
{
    // The preference is set on a shared object, so a child process keeps that in-memory change
    // from the other tests.
    inChildProcess({{"CORVELLE_HOST_ARCH", "arm64"}}, [] {
        Settings::shared().setEnginePreference(WineEngine::arm64);
        ASSERT_EQ(Paths::engine(), WineEngine::arm64);
        expectSameLayout(QStringLiteral("arm64"));
    });
}

TEST_F(Layout, SupportFolderIsCleanedTheSameWay)
{
    // The doubled slash, "." and "x/.." all drop out, as does the trailing slash.
    inChildProcess({{"MTGO_SUPPORT", "/srv/games//Velmora/./x/../"}}, [] {
        EXPECT_EQ(Paths::support(), QStringLiteral("/srv/games/Velmora"));
        expectSameLayout(QStringLiteral("rosetta"));
    });
}

} // namespace
