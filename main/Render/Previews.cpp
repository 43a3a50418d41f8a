/*
 * Puts the shared models into one made-up state after another and draws the matching view into a
 * picture file after each. render() makes the marketing and window pictures, renderReview() those
 * of the review prompt; both make the folder first and hand the collected result to finish(). The
 * models carry state from one picture to the next, so moving a step can change the pictures after
 * it. installLogTail() supplies real log lines for the installing picture, through the bounded
 * read in readEnd().
 */
#include "Render/Previews.h"

#include "common/Files.h"

#include "Brand.h"
#include "Engine/Engine.h"
#include "Localisation.h"
#include "Paths.h"
#include "Render/PreviewDraw.h"
#include "Settings.h"
#include "Text.h"
#include "Updates/ReviewPrompt.h"
#include "Views/Launcher/Benefits.h"
#include "Views/ViewModels.h"
#include "Watchers/MemoryWatch.h"

#include <QDir>
#include <QFile>
#include <QStringDecoder>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Previews {

namespace {

const QString kInstallingStep = QStringLiteral("Installing .NET Framework 4.8.1 (a minute or two)");
const QString kDownloadingStep = QStringLiteral("Downloading MTGO… %d%%");
const QString kFreezeNotice =
    QStringLiteral("MTGO stopped responding, so we restarted it. Log in again to keep playing.");
const QString kTailMarker = QStringLiteral("Installing .NET Framework 4.8.1");
constexpr int kTailLines = 6;

// The last window bytes of the file (all of it when smaller) and the one
// before them, not through a link; none when it cannot be opened or read as
// a regular file. cut: the file is larger than the window.
std::optional<QByteArray> readEnd(const QString& path, qint64 window, bool& cut)
{
    cut = false;
    // O_NONBLOCK keeps a pipe at this path from blocking the open until a writer comes. The file
    // type is checked afterwards with fstat() on the open descriptor, so the check and the read
    // concern the same file.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::optional<QByteArray> out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // One byte before the window too: a window that starts right after
        // a line feed starts with a whole line.
        const qint64 from = st.st_size > window ? st.st_size - window - 1 : 0;
        // With a window of 100, a file of 250 bytes is read from 149, which gives 101 bytes; a
        // file of exactly 100 is read from 0 and is not cut.
        if (const std::optional<QByteArray> data = common::readAt(fd, from, st.st_size - from)) {
            cut = st.st_size > window;
            out = data;
        }
    }
    ::close(fd);
    return out;
}

// Sets all four values on each call, so no screen inherits them from the one before. Client
// progress is given only for launching, where 0.43 must agree with the 43 in the step text.
void setInstallPictureState(Engine& engine, Phase::Kind phase)
{
    engine.setPhase(phase);
    engine.setProgress(0.45);
    engine.setClientProgress(phase == Phase::Kind::launching ? std::optional<double>(0.43) : std::nullopt);
    engine.setStepText(phase == Phase::Kind::installing ? L(kInstallingStep) : L(kDownloadingStep, {43}));
}

} // namespace

std::optional<QStringList> installLogTail(const QString& path)
{
    bool cut = false;
    const std::optional<QByteArray> bytes = readEnd(path, kInstallLogWindow, cut);
    if (!bytes)
        return std::nullopt;
    QByteArray data = *bytes;
    // A window that starts inside the file starts inside a line, maybe
    // inside a character: that first piece is not a line of the log.
    if (cut) {
        const qsizetype feed = data.indexOf('\n');
        // If the extra byte before the window is a line feed, feed is 0 and the whole window
        // stays. With no line feed at all the data becomes empty, which ends below as no tail.
        data = feed < 0 ? QByteArray() : data.mid(feed + 1);
    }
    // Decoded only after the cut, since strict decoding would reject data that begins in the
    // middle of a character.
    const std::optional<QString> text = text::decodeUtf8(data);
    if (!text)
        return std::nullopt;
    QStringList kept;
    for (const QString& piece : text->split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        bool blank = true;
        for (const QChar c : piece)
            blank = blank && (c == QLatin1Char(' ') || c == QLatin1Char('\t'));
        if (!blank)
            kept << piece;
    }
    for (qsizetype i = kept.size() - 1; i >= 0; --i) {
        if (kept[i].contains(kTailMarker)) {
            const qsizetype from = std::max<qsizetype>(0, i - (kTailLines - 1));
            return kept.mid(from, i - from + 1);
        }
    }
    return std::nullopt;
}

void setMarketing(bool on)
{
    if (marketing == on)
        return;
    marketing = on;
    PreviewsBridge::shared().announce();
}

int render(const QString& folder)
{
    setMarketing(true);
    makeFolder(folder);
    bool all = true;
    Engine& engine = Engine::shared();
    Settings& settings = Settings::shared();

    // The carousel's slides, as the shared model holds them now.
    BenefitsModel& benefits = BenefitsModel::shared();
    for (int i = 0; i < benefits.count(); ++i) {
        benefits.setIndex(i);
        const QString id = benefits.items()[static_cast<size_t>(i)].id;
        // save() stands to the left of && so that it runs even after an earlier picture failed;
        // with the operands swapped, one failure would skip all the pictures after it.
        all = save(Shot::carouselSlide, folder, QString::asprintf("slide-%02d-", i + 1) + id + QStringLiteral(".png")) && all;
    }
    benefits.setIndex(0);

    // The phase screens.
    const struct {
        const char* name;
        Phase::Kind phase;
    } screens[] = {
        {"screen-ready", Phase::Kind::ready},
        {"screen-install", Phase::Kind::needsInstall},
        {"screen-installing", Phase::Kind::installing},
        {"screen-launching", Phase::Kind::launching},
    };
    for (const auto& s : screens) {
        setInstallPictureState(engine, s.phase);
        all = save(Shot::launcher, folder, QLatin1String(s.name) + QStringLiteral(".png")) && all;
    }

    // The window pictures, with what the last screen left.
    engine.setPhase(Phase::Kind::ready);
    all = snapshot(Shot::launcher, folder, QStringLiteral("app-ready.png")) && all;
    engine.setPhase(Phase::Kind::running);
    all = snapshot(Shot::launcher, folder, QStringLiteral("app-running.png")) && all;

    // Without a usable log the engine's log tail stays as it was, and the picture is drawn all the
    // same.
    if (const auto tail = installLogTail(QDir(Paths::logs()).filePath(QStringLiteral("install.log"))))
        engine.setLogTail(*tail);
    engine.setPhase(Phase::Kind::installing);
    engine.setProgress(0.62);
    engine.setStepText(L(kInstallingStep));
    all = snapshot(Shot::launcher, folder, QStringLiteral("app-installing.png")) && all;

    engine.setPhase(Phase::Kind::launching);
    engine.setClientProgress(0.71);
    engine.setStepText(L(kDownloadingStep, {71}));
    all = snapshot(Shot::launcher, folder, QStringLiteral("app-updating.png")) && all;

    engine.setClientProgress(std::nullopt);
    engine.setPhase(Phase::Kind::running);
    engine.setNotice(L(kFreezeNotice));
    all = snapshot(Shot::launcher, folder, QStringLiteral("app-freeze.png")) && all;

    // The notice belongs to the freeze picture; left set, it would carry over into the launcher
    // pictures further down.
    engine.setNotice(std::nullopt);
    engine.setPhase(Phase::Kind::ready);

    // The setter writes to the settings store as well as to memory, so the value in force is kept
    // here and put back after each of the two settings pictures.
    const bool showAdvanced = settings.showAdvanced();
    settings.setShowAdvanced(true);
    all = snapshot(Shot::settingsPanel, folder, QStringLiteral("part-settings.png")) && all;
    settings.setShowAdvanced(showAdvanced);

    all = snapshot(Shot::notificationMock,
                   {{QStringLiteral("title"), Brand::name()}, {QStringLiteral("text"), L(kFreezeNotice)}}, folder,
                   QStringLiteral("part-freeze.png")) &&
          all;

    MemoryWatch& memory = MemoryWatch::shared();
    memory.simulateForPreview();
    memory.setDetailsExpanded(true);
    all = snapshot(Shot::lowMemoryBanner, folder, QStringLiteral("part-lowmemory.png")) && all;
    // Only the details are folded here: the simulated shortage stays for the launcher picture
    // below, and clear() ends it before the settings picture.
    memory.setDetailsExpanded(false);

    engine.setPhase(Phase::Kind::running);
    all = snapshot(Shot::launcher, folder, QStringLiteral("app-lowmemory.png")) && all;
    memory.clear();

    settings.setShowAdvanced(true);
    engine.setPhase(Phase::Kind::ready);
    all = snapshot(Shot::launcher, folder, QStringLiteral("app-settings.png"), true) && all;
    settings.setShowAdvanced(showAdvanced);

    return finish(folder, all);
}

int renderReview(const QString& folder)
{
    makeFolder(folder);
    bool all = true;
    ReviewPrompt& review = ReviewPrompt::shared();
    const QVariantMap noCaret{{QStringLiteral("takesFocus"), false}};
    const auto picture = [&](const char* name) {
        all = snapshot(Shot::reviewPrompt, noCaret, folder, QLatin1String(name)) && all;
    };
    review.preview(ReviewPrompt::Step::ask, 4);
    picture("review-ask.png");
    review.preview(ReviewPrompt::Step::happy, 5);
    picture("review-happy.png");
    review.preview(ReviewPrompt::Step::unhappy, 2);
    picture("review-unhappy.png");
    review.setReviewText(QStringLiteral("Sound sometimes drops in long matches. Otherwise it works well."));
    review.setReviewName(QStringLiteral("Alex"));
    review.setReviewPublish(true);
    picture("review-unhappy-filled.png");
    // From here only the sending state changes, so the text, name and publish choice set above are
    // not reset until both remaining pictures are drawn.
    review.setSending({ReviewPrompt::Sending::Kind::failed,
                       L(QStringLiteral("No connection to the server. Check the internet and try again."))});
    picture("review-unhappy-failed.png");
    review.setSending({ReviewPrompt::Sending::Kind::sent, QString()});
    picture("review-sent.png");

    review.setSending({});
    review.setReviewText(QString());
    review.setReviewName(QString());
    review.setReviewPublish(false);
    return finish(folder, all);
}

} // namespace Previews
