// "--render-slides" and "--render-review" run as a user runs them: the real
// launcher from a copy of the bundle. What they write (names, order, sizes,
// the same bytes twice), what they print, and that nothing of their
// made-up states reaches outside the process.

#include "tests/render/RenderKit.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QSettings>

#include <csignal>
#include <cstdlib>
#include <functional>

#include <unistd.h>

namespace {

using renderkit::RenderRig;

const QStringList kSlidesHere = {"sound", "safe", "install", "updates", "freeze", "awake", "shortcuts", "memory"};
const QStringList kSlidesArm = {"sound", "safe", "install", "native", "updates", "freeze", "awake", "shortcuts", "memory"};
// In the order they are drawn.
const QStringList kWindowPictures = {"screen-ready", "screen-install", "screen-installing", "screen-launching",
                                     "app-ready", "app-running", "app-installing", "app-updating", "app-freeze",
                                     "part-settings", "part-freeze", "part-lowmemory", "app-lowmemory",
                                     "app-settings"};
const QStringList kReview = {"review-ask", "review-happy", "review-unhappy", "review-unhappy-filled",
                             "review-unhappy-failed", "review-sent"};

QStringList slideFiles(const QStringList& ids)
{
    QStringList out;
    for (int i = 0; i < ids.size(); ++i)
        out << QString::asprintf("slide-%02d-", i + 1) + ids[i] + QStringLiteral(".png");
    return out;
}

QStringList pngNames(const QStringList& stems)
{
    QStringList out;
    for (const QString& s : stems)
        out << s + QStringLiteral(".png");
    return out;
}

QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

bool nearColour(QRgb a, QColor b)
{
    return std::abs(qRed(a) - b.red()) <= 1 && std::abs(qGreen(a) - b.green()) <= 1 && std::abs(qBlue(a) - b.blue()) <= 1;
}

class RenderSets : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(rig.ok()) << "no launcher bundle to copy at " << kit::bundleDir().toStdString(); }

    QString out(const QString& name = QStringLiteral("out")) const { return rig.path(name); }

    RenderRig rig;
};

} // namespace

TEST_F(RenderSets, SlidesWriteTheWholeSetOnEachHostAndNothingOutside)
{
    const struct {
        const char* arch;
        QStringList slides;
        bool showAdvanced;   // stored before the run
    } hosts[] = {{"x86_64", kSlidesHere, false}, {"arm64", kSlidesArm, true}};
    // A phase a running game left for outside programs; the render's
    // made-up phases must not replace it.
    kit::writeFile(rig.phaseFile(), "running");
    rig.extraEnv[QStringLiteral("CORVELLE_ROSETTA")] = QStringLiteral("1");
    for (const auto& host : hosts) {
        SCOPED_TRACE(host.arch);
        rig.extraEnv[QStringLiteral("CORVELLE_HOST_ARCH")] = QLatin1String(host.arch);
        const QString folder = out(QLatin1String(host.arch));
        {
            QSettings store(rig.settingsFile(), QSettings::IniFormat);
            store.setValue(QStringLiteral("showAdvanced"), host.showAdvanced);
            store.setValue(QStringLiteral("protectedMode"), true);
        }
        const QByteArray storeBefore = kit::readFile(rig.settingsFile());
        const kit::RunResult r = rig.run({QStringLiteral("--render-slides"), folder});
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_EQ(r.out, "rendered to " + QFile::encodeName(folder) + "\n");

        const QStringList slides = slideFiles(host.slides);
        EXPECT_EQ(renderkit::pngFiles(folder), sorted(slides + pngNames(kWindowPictures)));
        EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(),
                  slides.size() + kWindowPictures.size())
            << "nothing else is left in the folder";
        // Slides 512 + 2 × 16 points wide, the rest 560, at scale 2; every
        // slide's corner is the window background.
        for (const QString& name : slides) {
            const QImage image(folder + QLatin1Char('/') + name);
            ASSERT_FALSE(image.isNull()) << name.toStdString();
            EXPECT_EQ(image.width(), 1088) << name.toStdString();
            EXPECT_TRUE(nearColour(image.pixel(0, 0), QColor(20, 18, 26)))
                << name.toStdString() << " corner " << std::hex << image.pixel(0, 0);
        }
        for (const QString& name : pngNames(kWindowPictures)) {
            const QSize size = renderkit::pixelSize(folder + QLatin1Char('/') + name);
            EXPECT_EQ(size.width(), 1120) << name.toStdString();
            EXPECT_GT(size.height(), 100) << name.toStdString();
        }
        // The marketing look has no Remote Play card: no picture holds a QR
        // code (zbarimg finds no symbol: status 4).
        QStringList all;
        for (const QString& name : renderkit::pngFiles(folder))
            all << folder + QLatin1Char('/') + name;
        const kit::RunResult zbar = kit::run(QStringLiteral("zbarimg"), QStringList{QStringLiteral("-q")} + all);
        EXPECT_EQ(zbar.exitCode, 4) << zbar.out.toStdString();

        // The stored settings as they were (showAdvanced restored); the
        // phases logged, the phase file left alone.
        EXPECT_EQ(kit::readFile(rig.settingsFile()), storeBefore)
            << kit::readFile(rig.settingsFile()).toStdString();
        EXPECT_EQ(kit::readFile(rig.phaseFile()), "running");
        const QStringList phases = rig.logMessages().filter(QStringLiteral("phase → "));
        for (const char* phase : {"ready", "needsInstall", "installing", "launching", "running"})
            EXPECT_TRUE(phases.contains(QStringLiteral("phase → ") + QLatin1String(phase))) << phase;
        EXPECT_TRUE(rig.nothingOutside());
    }
}

TEST_F(RenderSets, TwoRunsWriteTheSameBytes)
{
    for (const char* folder : {"first", "second"}) {
        const kit::RunResult r = rig.run({QStringLiteral("--render-slides"), out(QLatin1String(folder))});
        ASSERT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
    }
    const QStringList names = renderkit::pngFiles(out(QStringLiteral("first")));
    ASSERT_FALSE(names.isEmpty());
    EXPECT_EQ(renderkit::pngFiles(out(QStringLiteral("second"))), names);
    for (const QString& name : names) {
        EXPECT_TRUE(kit::readFile(out(QStringLiteral("first/")) + name) == kit::readFile(out(QStringLiteral("second/")) + name))
            << name.toStdString() << " differs between the two runs";
    }
}

TEST_F(RenderSets, ReviewWritesItsSixPagesAtTheirWidthsAndScale)
{
    // Scale 2 unless the caller chose a scale.
    const struct {
        const char* scale;   // null: not set
        int factor;
    } cases[] = {{nullptr, 2}, {"1", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scale ? c.scale : "default");
        rig.extraEnv[QStringLiteral("QT_SCALE_FACTOR")] = c.scale ? QString::fromLatin1(c.scale) : QString();
        const QString folder = out(QString::number(c.factor));
        const kit::RunResult r = rig.run({QStringLiteral("--render-review"), folder});
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_EQ(r.out, "rendered to " + QFile::encodeName(folder) + "\n");
        EXPECT_EQ(renderkit::pngFiles(folder), sorted(pngNames(kReview)));
        // The question and the thanks are 400 points wide, the form 440.
        for (const QString& stem : kReview) {
            const int points = stem == QLatin1String("review-ask") || stem == QLatin1String("review-happy") ? 400 : 440;
            EXPECT_EQ(renderkit::pixelSize(folder + QLatin1Char('/') + stem + QStringLiteral(".png")).width(),
                      points * c.factor)
                << stem.toStdString();
        }
    }
    // The review set changes no phase.
    EXPECT_TRUE(rig.logMessages().filter(QStringLiteral("phase → ")).isEmpty());
    EXPECT_TRUE(rig.nothingOutside());
}

// A folder that cannot be made is said at once, in one line with the
// folder and the system's reason, and nothing is drawn.
TEST_F(RenderSets, AFolderThatCannotBeMadeIsOneLineAndNoPicture)
{
    const bool root = ::geteuid() == 0;
    const struct {
        const char* what;
        const char* mode;
        QString folder;
        std::function<void(const QString&)> block;
        const char* reason;
    } cases[] = {
        {"a file in the way", "--render-review", out(QStringLiteral("file")),
         [](const QString& f) { kit::writeFile(f, "not a folder"); }, "Not a directory"},
        {"a file in the way of its parent", "--render-slides", out(QStringLiteral("parent/out")),
         [](const QString& f) { kit::writeFile(QFileInfo(f).path(), "x"); }, "Not a directory"},
        {"a read-only parent", "--render-review", out(QStringLiteral("locked/out")),
         [](const QString& f) {
             QDir().mkpath(QFileInfo(f).path());
             QFile::setPermissions(QFileInfo(f).path(), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
         }, "Permission denied"},
    };
    rig.extraEnv[QStringLiteral("CORVELLE_HOST_ARCH")] = QStringLiteral("x86_64");
    rig.extraEnv[QStringLiteral("CORVELLE_ROSETTA")] = QStringLiteral("1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (root && QLatin1String(c.what) == QLatin1String("a read-only parent"))
            continue;   // permissions do not stop root
        c.block(c.folder);
        const kit::RunResult r = rig.run({QLatin1String(c.mode), c.folder});
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(RenderRig::lines(r.out),
                  QStringList{QStringLiteral("cannot create the folder ") + c.folder + QStringLiteral(": ") + QLatin1String(c.reason)});
        EXPECT_FALSE(QFileInfo(c.folder).isDir());
        QFile::setPermissions(QFileInfo(c.folder).path(),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    EXPECT_TRUE(rig.nothingOutside());
}

TEST_F(RenderSets, ALinkAtANameIsReplacedAndAPictureThatCannotTakeItsNameFails)
{
    QDir().mkpath(out());
    // A link planted at one picture's name, pointing at a file of the
    // user's; a folder with something in it at another's.
    const QString target = rig.path(QStringLiteral("precious.txt"));
    kit::writeFile(target, "keep me");
    ASSERT_TRUE(QFile::link(target, out() + QStringLiteral("/review-ask.png")));
    QDir().mkpath(out() + QStringLiteral("/review-happy.png/inside"));

    const kit::RunResult r = rig.run({QStringLiteral("--render-review"), out()});
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 1);
    // The picture that failed, with the system's reason.
    EXPECT_EQ(RenderRig::lines(r.out), QStringList{QStringLiteral("failed: review-happy.png: Is a directory")});

    EXPECT_EQ(kit::readFile(target), "keep me");
    const QFileInfo replaced(out() + QStringLiteral("/review-ask.png"));
    EXPECT_FALSE(replaced.isSymLink());
    EXPECT_EQ(renderkit::pixelSize(replaced.filePath()).width(), 800);
    // The others are written; no staging file is left behind.
    for (const QString& name : pngNames(kReview.mid(2)))
        EXPECT_TRUE(QFileInfo(out() + QLatin1Char('/') + name).isFile()) << name.toStdString();
    EXPECT_EQ(QDir(out()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(), kReview.size());
    EXPECT_TRUE(rig.nothingOutside());
}

TEST_F(RenderSets, AKilledRunLeavesOnlyWholePicturesUnderTheirNames)
{
    QProcess p;
    p.setProcessEnvironment(rig.env());
    p.setWorkingDirectory(rig.root());
    p.start(rig.bundle().executable(), {QStringLiteral("--render-slides"), out()});
    ASSERT_TRUE(p.waitForStarted(60000));
    // Killed while it draws: once its third picture has its name.
    ASSERT_TRUE(kit::waitUntil([&] { return renderkit::pngFiles(out()).size() >= 3; }, kit::safetyNetMs));
    ::kill(static_cast<pid_t>(p.processId()), SIGKILL);
    ASSERT_TRUE(p.waitForFinished(60000));
    const QStringList names = renderkit::pngFiles(out());
    ASSERT_GE(names.size(), 3);
    for (const QString& name : names) {
        QImage image;
        EXPECT_TRUE(image.load(out() + QLatin1Char('/') + name)) << name.toStdString() << " is not a whole picture";
    }
}

TEST_F(RenderSets, ARenderBesideARunningLauncherLeavesItAlone)
{
    // The launcher of the same support folder runs (its first phase is in
    // the phase file); a render is not handed over to it and does not
    // speak for it.
    QProcess launcher;
    launcher.setProcessEnvironment(rig.env());
    launcher.setWorkingDirectory(rig.root());
    launcher.start(rig.bundle().executable(), {});
    ASSERT_TRUE(launcher.waitForStarted(60000));
    ASSERT_TRUE(kit::waitForPhaseFile(rig.support(), "needsInstall", kit::safetyNetMs));

    const kit::RunResult r = rig.run({QStringLiteral("--render-slides"), out()});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, "rendered to " + QFile::encodeName(out()) + "\n");
    EXPECT_EQ(kit::readFile(rig.phaseFile()), "needsInstall");
    EXPECT_FALSE(rig.logMessages().contains(QStringLiteral("start: another start asked for the window")));
    EXPECT_FALSE(rig.logMessages().contains(QStringLiteral("start: the launcher already runs; showing its window")));
    EXPECT_EQ(launcher.state(), QProcess::Running);

    ::kill(static_cast<pid_t>(launcher.processId()), SIGTERM);
    ASSERT_TRUE(launcher.waitForFinished(60000));
}
