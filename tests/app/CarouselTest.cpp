// The install screen's carousel model: which slides show on which host and
// with which setting (the host's kind is fixed per process, so each host
// runs in a child of its own), the picture lookup (language first, then the
// slide's own name, an unreadable file counting as none), steps that wrap
// both ways without ever leaving the range, and the one timer on the fake
// clock: a step every interval, a chevron restarting the interval, never a
// second timer.

#include "tests/app/AppFixture.h"

#include "Clock.h"
#include "Localisation.h"
#include "Settings.h"
#include "Views/Launcher/Benefits.h"
#include "tests/kit/Kit.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcessEnvironment>
#include <QUrl>

#include <climits>

using namespace apptest;
using namespace std::chrono_literals;

namespace {

constexpr char kArchChild[] = "CAROUSEL_TEST_ARCH";

QStringList ids(const std::vector<Benefit>& list)
{
    QStringList out;
    for (const Benefit& b : list)
        out << b.id;
    return out;
}

std::vector<Benefit> slides(int n)
{
    std::vector<Benefit> out;
    for (int i = 0; i < n; ++i)
        out.push_back({QStringLiteral("s%1").arg(i), QStringLiteral("command"), QStringLiteral("Title %1").arg(i),
                       QStringLiteral("Text %1").arg(i)});
    return out;
}

// Runs this test again in a child whose host is `arch`; true in the child
// for its own host, false everywhere else.
bool inChildOnHost(const char* arch)
{
    if (qEnvironmentVariableIsSet(kArchChild))
        return qEnvironmentVariable(kArchChild) == QLatin1String(arch);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kArchChild), QLatin1String(arch));
    env.insert(QStringLiteral("CORVELLE_HOST_ARCH"), QLatin1String(arch));
    const QString filter = QString::fromLatin1(info->test_suite_name()) + QLatin1Char('.') + QString::fromLatin1(info->name());
    const kit::RunResult r = kit::run(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=") + filter}, env);
    EXPECT_EQ(r.exitCode, 0) << arch << "\n" << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("[  PASSED  ] 1 test")) << arch << "\n" << r.out.toStdString();
    return false;
}

class Carousel : public ::testing::Test {
protected:
    void SetUp() override { freshStart(); }
    void TearDown() override
    {
        Clock::install(nullptr);
        BenefitsModel::resetForTests();
        Localisation::load(QStringLiteral("en"));
    }
    static QString slidesFolder() { return root() + QStringLiteral("/Test.app/Contents/Resources/slides"); }
};

} // namespace

TEST_F(Carousel, SlidesFollowTheEngineInUseAndTheClientFileSetting)
{
    const struct {
        const char* arch;
        const char* preference;
        bool fixesAllowed;
        const char* expected;
    } cases[] = {
        // This kind of host runs the rosetta engine whatever the preference.
        {"x86_64", "arm64", false, "sound safe install updates freeze awake shortcuts memory"},
        {"x86_64", "arm64", true, "sound install updates freeze awake shortcuts memory"},
        {"arm64", "arm64", false, "sound safe install native updates freeze awake shortcuts memory"},
        {"arm64", "arm64", true, "sound install updates native freeze awake shortcuts memory"},
        {"arm64", "rosetta", false, "sound safe install updates freeze awake shortcuts memory"},
        {"arm64", "rosetta", true, "sound install updates freeze awake shortcuts memory"},
    };
    for (const char* arch : {"x86_64", "arm64"}) {
        if (!inChildOnHost(arch))
            continue;
        for (const auto& c : cases) {
            if (qstrcmp(c.arch, arch) != 0)
                continue;
            Settings::shared().setEnginePreferenceRaw(QLatin1String(c.preference));
            Settings::shared().setAllowClientFileFixes(c.fixesAllowed);
            // Read anew on every call.
            EXPECT_EQ(ids(Benefit::all()).join(QLatin1Char(' ')), QLatin1String(c.expected))
                << arch << " " << c.preference << " fixes " << c.fixesAllowed;
        }
        // The shared model keeps the list of its first use.
        Settings::shared().setEnginePreferenceRaw(QStringLiteral("arm64"));
        Settings::shared().setAllowClientFileFixes(false);
        BenefitsModel::resetForTests();
        const int first = BenefitsModel::shared().count();
        EXPECT_EQ(first, QLatin1String(arch) == QLatin1String("arm64") ? 9 : 8);
        Settings::shared().setAllowClientFileFixes(true);
        EXPECT_EQ(BenefitsModel::shared().count(), first);
        EXPECT_EQ(BenefitsModel::shared().interval(), 6000ms);
    }
}

TEST_F(Carousel, EverySlideHasItsSymbolAndTextsThroughTheLookup)
{
    Settings::shared().setAllowClientFileFixes(false);
    const std::vector<Benefit> all = Benefit::all();
    ASSERT_GE(all.size(), 8u);
    EXPECT_EQ(all[0], (Benefit{QStringLiteral("sound"), QStringLiteral("speaker.wave.3.fill"),
                               QStringLiteral("Sound. Loud and clear."),
                               QStringLiteral("Every click, every trigger, every draft pick, from the very first launch. "
                                              "And it stays that way after MTGO updates.")}));
    EXPECT_EQ(all[1].icon, QStringLiteral("checkmark.shield.fill"));
    EXPECT_EQ(all.back().icon, QStringLiteral("memorychip"));

    // The views get title and text through L.
    Localisation::setMarking(true);
    BenefitsModel model(all, 6s);
    const QVariantMap first = model.slide(0);
    EXPECT_EQ(first.value(QStringLiteral("title")).toString(), Localisation::kMark + QStringLiteral("Sound. Loud and clear."));
    EXPECT_TRUE(first.value(QStringLiteral("text")).toString().startsWith(Localisation::kMark));
    EXPECT_EQ(first.value(QStringLiteral("icon")).toString(), QStringLiteral("speaker.wave.3.fill"));
    EXPECT_TRUE(model.slide(-1).isEmpty());
    EXPECT_TRUE(model.slide(model.count()).isEmpty());
    Localisation::setMarking(false);
}

TEST_F(Carousel, APictureNamedForTheLanguageWinsAndAnUnreadableOneCountsAsNone)
{
    QDir(slidesFolder()).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(slidesFolder()));
    const auto picture = [](const QString& name, Qt::GlobalColor colour) {
        QImage img(40, 20, QImage::Format_RGB32);
        img.fill(colour);
        ASSERT_TRUE(img.save(slidesFolder() + QLatin1Char('/') + name, "PNG"));
    };
    picture(QStringLiteral("sound.png"), Qt::red);
    picture(QStringLiteral("sound.de.png"), Qt::blue);
    picture(QStringLiteral("awake.png"), Qt::green);
    // Unreadable: PNG's signature and then nothing sound; a folder.
    kit::writeFile(slidesFolder() + QStringLiteral("/awake.de.png"), QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(64, 'x'));
    kit::writeFile(slidesFolder() + QStringLiteral("/install.png"), "not a picture");
    QDir().mkpath(slidesFolder() + QStringLiteral("/freeze.png"));
    // The German table, so that German is the language in use.
    const QString tables = root() + QStringLiteral("/Test.app/Contents/Resources/de.lproj");
    QDir().mkpath(tables);
    QFile::remove(tables + QStringLiteral("/Localizable.strings"));
    ASSERT_TRUE(QFile::copy(kit::bundleDir() + QStringLiteral("/Contents/Resources/de.lproj/Localizable.strings"),
                            tables + QStringLiteral("/Localizable.strings")));

    const struct {
        const char* language;
        const char* id;
        const char* picture;   // nullptr: none, the icon tile shows
    } cases[] = {
        {"en", "sound", "sound.png"},     {"de", "sound", "sound.de.png"},
        {"en", "awake", "awake.png"},     {"de", "awake", "awake.png"},
        {"en", "install", nullptr},       {"de", "install", nullptr},
        {"en", "freeze", nullptr},        {"en", "memory", nullptr},
    };
    for (const auto& c : cases) {
        Localisation::load(QLatin1String(c.language));
        ASSERT_EQ(Localisation::language(), QLatin1String(c.language));
        const Benefit b{QLatin1String(c.id), QStringLiteral("command"), QStringLiteral("T"), QStringLiteral("X")};
        const std::optional<QString> shot = b.screenshot();
        if (c.picture) {
            ASSERT_TRUE(shot.has_value()) << c.language << " " << c.id;
            EXPECT_EQ(*shot, slidesFolder() + QLatin1Char('/') + QLatin1String(c.picture));
        } else {
            EXPECT_FALSE(shot.has_value()) << c.language << " " << c.id << " " << shot.value_or(QString()).toStdString();
        }
        // The views get the picture as a file address, or nothing.
        BenefitsModel model({b}, 6s);
        const QString address = model.slide(0).value(QStringLiteral("picture")).toString();
        EXPECT_EQ(address, c.picture ? QUrl::fromLocalFile(*shot).toString() : QString());
    }

    // A picture mended later is seen at the next look.
    Localisation::load(QStringLiteral("en"));
    const Benefit install{QStringLiteral("install"), QStringLiteral("command"), QStringLiteral("T"), QStringLiteral("X")};
    EXPECT_FALSE(install.screenshot().has_value());
    QFile::remove(slidesFolder() + QStringLiteral("/install.png"));
    picture(QStringLiteral("install.png"), Qt::yellow);
    EXPECT_TRUE(install.screenshot().has_value());
}

TEST_F(Carousel, StepsWrapBothWaysStayInRangeAndOnlyStepsFade)
{
    BenefitsModel model(slides(7), 6s);
    EXPECT_EQ(model.index(), 0);
    const struct {
        int start;
        int step;
        int expected;
    } cases[] = {
        {0, -1, 6}, {6, 1, 0}, {3, 2, 5}, {0, 7, 0}, {2, -9, 0}, {0, INT_MAX, INT_MAX % 7}, {6, INT_MIN, (6 + INT_MIN % 7 + 7) % 7},
    };
    for (const auto& c : cases) {
        model.setIndex(c.start);
        EXPECT_FALSE(model.animated());
        model.go(c.step);
        EXPECT_EQ(model.index(), c.expected) << c.start << " " << c.step;
        EXPECT_TRUE(model.animated());
    }
    // A value set directly is brought into range and shows at once.
    for (const auto& [set, expected] : std::initializer_list<std::pair<int, int>>{{-1, 6}, {-30, 5}, {15, 1}, {INT_MIN, (INT_MIN % 7 + 7) % 7}}) {
        model.setIndex(set);
        EXPECT_EQ(model.index(), expected) << set;
        EXPECT_FALSE(model.animated());
    }
    // The index changes after the fade's switch, so a view reads both right.
    QList<QString> order;
    QObject::connect(&model, &BenefitsModel::animatedChanged, [&] { order << QStringLiteral("animated"); });
    QObject::connect(&model, &BenefitsModel::indexChanged, [&] { order << QStringLiteral("index"); });
    model.jump(1);
    EXPECT_EQ(order, (QList<QString>{QStringLiteral("animated"), QStringLiteral("index")}));
    model.stop();

    // Without slides nothing moves, nothing divides by zero, no timer is set.
    FakeClock clock;
    Clock::install(&clock);
    BenefitsModel empty({}, 6s);
    empty.go(1);
    empty.go(-1);
    empty.jump(1);
    empty.setIndex(4);
    empty.start();
    EXPECT_EQ(empty.index(), 0);
    EXPECT_FALSE(empty.running());
    EXPECT_EQ(clock.pending(), 0);
    EXPECT_TRUE(empty.slide(0).isEmpty());
}

TEST_F(Carousel, OneTimerStepsEveryIntervalAndAChevronRestartsIt)
{
    FakeClock clock;
    Clock::install(&clock);
    BenefitsModel model(slides(7), 6s);
    model.start();
    model.start();   // never a second timer
    EXPECT_TRUE(model.running());
    EXPECT_EQ(clock.pending(), 1);
    clock.advance(6s);
    EXPECT_EQ(model.index(), 1);
    EXPECT_TRUE(model.animated());
    clock.advance(6s);
    EXPECT_EQ(model.index(), 2);

    // A chevron 3 s into the interval: the next step comes 6 s after it, not
    // at the old timer's tick 3 s later.
    clock.advance(3s);
    model.jump(-1);
    EXPECT_EQ(model.index(), 1);
    EXPECT_EQ(clock.pending(), 1);
    clock.advance(5900ms);
    EXPECT_EQ(model.index(), 1);
    clock.advance(100ms);
    EXPECT_EQ(model.index(), 2);

    // Hidden and shown again (stop, start, start): one timer.
    model.stop();
    EXPECT_FALSE(model.running());
    EXPECT_EQ(clock.pending(), 0);
    clock.advance(60s);
    EXPECT_EQ(model.index(), 2);   // no rotation while off screen
    model.start();
    model.start();
    EXPECT_EQ(clock.pending(), 1);
    clock.advance(6s);
    EXPECT_EQ(model.index(), 3);

    // Wrap-around by the timer; a model gone takes its timer with it.
    model.setIndex(6);
    clock.advance(6s);
    EXPECT_EQ(model.index(), 0);
    {
        BenefitsModel shortLived(slides(2), 6s);
        shortLived.start();
        EXPECT_EQ(clock.pending(), 2);
    }
    clock.advance(6s);
    EXPECT_EQ(clock.pending(), 1);
}
