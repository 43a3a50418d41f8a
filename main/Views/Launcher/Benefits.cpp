/*
 * Builds the carousel's slides, finds their pictures and turns them on a repeating timer. The list
 * is settled when shared() first makes the model, so a setting changed later does not alter it,
 * while slide() translates the texts and looks up the picture at each call. Steps from go(),
 * jump() and the timer, and direct sets through setIndex(), all end in moveTo(), which alone
 * writes the index and signals only real changes. Whether m_timer is set is the whole running
 * state, so a second start() or stop() does nothing.
 */
#include "Views/Launcher/Benefits.h"
#include "Render/RenderRun.h"

#include "Brand.h"
#include "Localisation.h"
#include "Paths.h"
#include "Settings.h"

#include <QDateTime>
#include <QFileInfo>
#include <QHash>
#include <QImageReader>
#include <QPointer>
#include <QUrl>

namespace {

// Owned here: made by the first shared() and deleted only by resetForTests(), after which
// references handed out earlier are no longer valid.
BenefitsModel* g_shared = nullptr;

// Titles and texts go through UTF-8 because some hold characters such as "⌘"; ids and icon names
// are plain ASCII, for which Latin-1 is enough.
Benefit slide(const char* id, const char* icon, const char* title, const char* text)
{
    return {QLatin1String(id), QLatin1String(icon), QString::fromUtf8(title), QString::fromUtf8(text)};
}

// Whether the file reads as an image, remembered per file, size and time of
// change (a slide's picture is looked up at every showing).
bool readableImage(const QString& path)
{
    const QFileInfo info(path);
    if (!info.isFile())
        return false;
    // The size and time under which the answer was found. If either differs from the file's
    // present values, the file is read again and the entry replaced.
    struct Seen {
        qint64 size;
        QDateTime modified;
        bool readable;
    };
    static QHash<QString, Seen> seen;
    const auto it = seen.constFind(path);
    if (it != seen.constEnd() && it->size == info.size() && it->modified == info.lastModified())
        return it->readable;
    QImageReader reader(path);
    // The format is judged by the file's content, so a picture saved under the wrong suffix still
    // counts.
    reader.setDecideFormatFromContent(true);
    // The picture is really decoded, not just recognised by its suffix; a failed read gives a null
    // image. Failures are remembered too, so a broken file is not decoded at every showing.
    const bool readable = !reader.read().isNull();
    seen.insert(path, {info.size(), info.lastModified(), readable});
    return readable;
}

} // namespace

std::vector<Benefit> Benefit::all()
{
    std::vector<Benefit> list{
        slide("sound", "speaker.wave.3.fill", "Sound. Loud and clear.",
              "Every click, every trigger, every draft pick, from the very first launch. And it stays that way after "
              "MTGO updates."),
        slide("install", "cursorarrow.click.2", "One click. That's the setup.",
              "One button. Nothing to set up. Just the game."),
        slide("updates", "arrow.triangle.2.circlepath", "Updates that take care of themselves.",
              "New MTGO version? It downloads and installs on its own. Your sound and settings stay exactly where you "
              "left them."),
        slide("freeze", "arrow.clockwise.circle.fill", "Freezes, handled.",
              "If MTGO stops responding, Corvelle notices and brings it back. Log in and you're back in your match."),
        slide("awake", "moon.zzz.fill", "Built for the long haul.",
              "Your Mac stays awake from round one to the finals. And when MTGO has been running long enough to slow "
              "down, we suggest a quick restart."),
        slide("shortcuts", "command", "Shortcuts that feel like home.",
              "Paste a decklist with ⌘V, copy with ⌘C. Your MTGO hotkeys work too."),
    };
    // This slide promises that the game's files are never changed, so it may appear only while the
    // setting forbids such changes.
    if (!Settings::shared().allowClientFileFixes())
        list.insert(list.begin() + 1, slide("safe", "checkmark.shield.fill", "Plays by MTGO's rules.",
                                            "We never change the game's files. MTGO runs exactly as Daybreak ships it."));
    list.push_back(slide("memory", "memorychip", "Ahead of the slowdown.",
                         "When your Mac runs low on memory, you see which apps are using it and close them in a click. "
                         "Before the game stutters."));
    // Position 3 is counted after "safe" may have gone in. With it the order begins sound, safe,
    // install, native; without it sound, install, updates, native. Moving this insertion above the
    // "safe" one would push "native" to fifth place.
    if (Paths::engine() == WineEngine::arm64)
        list.insert(list.begin() + 3, slide("native", "cpu.fill", "Made for Apple Silicon.",
                                            "Runs natively on your Mac's chip. Fast today. Ready for whatever Apple "
                                            "does next."));
    return list;
}

std::optional<QString> Benefit::screenshot() const
{
    const QString resources = Brand::resourcesPath();
    // An empty resources path would otherwise give "/slides/", a folder at the root of the disk.
    if (resources.isEmpty() || id.isEmpty())
        return std::nullopt;
    const QString folder = resources + QStringLiteral("/slides/");
    QString language = Localisation::language();
    if (language.isEmpty())
        language = QStringLiteral("en");
    // The localised picture is tried first: for "sound" in "de", "sound.de.png" and then
    // "sound.png".
    for (const QString& name : {id + QLatin1Char('.') + language + QStringLiteral(".png"), id + QStringLiteral(".png")}) {
        // A name that would leave the folder is no picture of ours.
        if (name.contains(QLatin1Char('/')))
            continue;
        if (readableImage(folder + name))
            return folder + name;
    }
    return std::nullopt;
}

BenefitsModel::BenefitsModel(std::vector<Benefit> items, std::chrono::milliseconds interval, QObject* parent)
    : QObject(parent), m_items(std::move(items)), m_interval(interval)
{
}

BenefitsModel::~BenefitsModel() = default;

BenefitsModel& BenefitsModel::shared()
{
    if (!g_shared)
        g_shared = new BenefitsModel(Benefit::all(), std::chrono::seconds(6));
    return *g_shared;
}

void BenefitsModel::resetForTests()
{
    delete g_shared;
    g_shared = nullptr;
}

void BenefitsModel::start()
{
    // A render draws the slide it set; nothing turns it meanwhile.
    if (m_timer || m_items.empty() || RenderRun::active())
        return;
    // The callback holds a guarded pointer, so a tick that arrives after the model is deleted does
    // nothing.
    QPointer<BenefitsModel> self(this);
    m_timer = Clock::get().every(m_interval, [self] {
        if (self)
            self->go(1);
    });
    Q_EMIT runningChanged();
}

void BenefitsModel::stop()
{
    if (!m_timer)
        return;
    m_timer->stop();
    // Released before the signal, because running() only looks at whether m_timer is set.
    m_timer.reset();
    Q_EMIT runningChanged();
}

// A remainder keeps the sign of its dividend, so size is added before the last one. With 7 slides
// at index 0, n = -1 gives -1 and then 6, the last slide; n = 15 reduces to 1.
void BenefitsModel::go(int n)
{
    const int size = count();
    if (size == 0)
        return;
    // In 64 bits and reduced first: no step, however large, overflows, and
    // the result is never negative.
    const long long next = ((static_cast<long long>(m_index) + n % size) % size + size) % size;
    moveTo(static_cast<int>(next), true);
}

// A rotation that was stopped is set going by this too, unless a render is active.
void BenefitsModel::jump(int n)
{
    if (m_items.empty())
        return;
    stop();
    go(n);
    start();
}

// Out-of-range values wrap: with 7 slides, -1 becomes 6 and 7 becomes 0. Without slides the
// division is avoided and the index is 0.
void BenefitsModel::setIndex(int index)
{
    const int size = count();
    moveTo(size == 0 ? 0 : ((index % size) + size) % size, false);
}

void BenefitsModel::moveTo(int index, bool animated)
{
    // The fade's switch first, so the views read it before the new index.
    if (m_animated != animated) {
        m_animated = animated;
        Q_EMIT animatedChanged();
    }
    // With a single slide every step lands here: the fade switch may have changed, but no index
    // signal follows.
    if (m_index == index)
        return;
    m_index = index;
    Q_EMIT indexChanged();
}

QVariantMap BenefitsModel::slide(int position) const
{
    if (position < 0 || position >= count())
        return {};
    const Benefit& b = m_items[static_cast<size_t>(position)];
    const std::optional<QString> picture = b.screenshot();
    return {{QStringLiteral("id"), b.id},
            {QStringLiteral("icon"), b.icon},
            {QStringLiteral("title"), L(b.title)},
            {QStringLiteral("text"), L(b.text)},
            {QStringLiteral("picture"), picture ? QUrl::fromLocalFile(*picture).toString() : QString()}};
}
