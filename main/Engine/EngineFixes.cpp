// Fixes to the game client's own files: the sound fix (the outside program
// AudioPatch.exe patches the client's SharedResources.dll, and the kept
// original is put back where the fix is not wanted), the client
// configuration switches, and the one-time move of the game's saved
// settings from the x86_64 engine's prefix into the arm64 one.

#include "Engine/Engine.h"

#include "Engine/ClientConfig.h"
#include "Engine/ClientStore.h"
#include "Engine/LaunchSequence.h"
#include "Paths.h"
#include "Settings.h"
#include "Text.h"
#include "common/Files.h"

#include <QDir>
#include <QFileInfo>
#include <QStringDecoder>
#include <QUuid>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace {

using clientstore::Item;
using clientstore::Kind;
using clientstore::Step;

const QByteArray kClientFolder = QByteArrayLiteral("mtgo..tion_");
const QByteArray kPatchMarker = QByteArrayLiteral("MacFixAudio");
const QString kMigrationMarker = QStringLiteral(".mtgo-userdata-migrated");
// A client configuration file is a few kilobytes.
constexpr qint64 kConfigCap = 16 * 1024 * 1024;

QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The regular files of the store with this name, in walk order; with
// clientOnly, only those in a client folder.
QStringList storeFiles(const char* name, bool clientOnly)
{
    QStringList files;
    clientstore::walk(Paths::apps20(), [&](const Item& item) {
        if (item.kind == Kind::file && item.nameIs(name) && (!clientOnly || item.pathContains(kClientFolder)))
            files << item.pathText();
        return Step::into;
    });
    return files;
}

QString folderName(const QString& file)
{
    return QFileInfo(QFileInfo(file).absolutePath()).fileName();
}

bool exists(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// The folder of the list with the latest content modification date; the
// first found on equal dates, a folder without a date counts as the
// distant past.
QString latestFolder(const QStringList& folders)
{
    QString best;
    QDateTime bestDate;   // invalid: the distant past
    for (const QString& folder : folders) {
        const QDateTime date = QFileInfo(folder).lastModified();
        const bool later = best.isEmpty() || (date.isValid() && (!bestDate.isValid() || date > bestDate));
        if (later) {
            best = folder;
            bestDate = date;
        }
    }
    return best;
}

// Copies an entry (a file, a link as a link, or a folder with everything in
// it) to a new name, keeping modification times; false on any failure.
bool copyEntry(const QString& from, const QString& to)
{
    const QByteArray src = QFile::encodeName(from);
    const QByteArray dst = QFile::encodeName(to);
    struct stat st {};
    if (::lstat(src.constData(), &st) != 0)
        return false;
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (S_ISLNK(st.st_mode)) {
        QByteArray target(static_cast<qsizetype>(st.st_size > 0 ? st.st_size + 1 : 4096), '\0');
        const ssize_t n = ::readlink(src.constData(), target.data(), static_cast<size_t>(target.size()));
        if (n < 0 || n >= target.size())
            return false;
        target.truncate(n);
        return ::symlink(target.constData(), dst.constData()) == 0;
    }
    if (S_ISDIR(st.st_mode)) {
        if (::mkdir(dst.constData(), st.st_mode & 07777) != 0)
            return false;
        bool ok = true;
        QDir dir(from);
        const QStringList names = dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        if (names.isEmpty() && !dir.isReadable())
            ok = false;
        for (const QString& name : names)
            ok = copyEntry(from + QLatin1Char('/') + name, to + QLatin1Char('/') + name) && ok;
        ::utimensat(AT_FDCWD, dst.constData(), times, AT_SYMLINK_NOFOLLOW);
        return ok;
    }
    if (!S_ISREG(st.st_mode))
        return false;
    const int in = ::open(src.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (in < 0)
        return false;
    const int out = ::open(dst.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777);
    bool ok = out >= 0;
    char buffer[64 * 1024];
    while (ok) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = common::writeAll(out, buffer, n);
    }
    ok = ok && ::fsync(out) == 0;
    if (out >= 0)
        ok = ::close(out) == 0 && ok;
    ::close(in);
    if (ok)
        ::utimensat(AT_FDCWD, dst.constData(), times, 0);
    return ok;
}

// Removes an entry and everything in it, links not followed.
void removeEntry(const QString& path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode))
        QDir(path).removeRecursively();
    else
        ::unlink(QFile::encodeName(path).constData());
}

// Puts a copy of the entry at the destination: copied beside it under a
// temporary name first, then swapped in, so a failed copy leaves the
// destination's entry as it was.
bool replaceWithCopy(const QString& from, const QString& to)
{
    const QString folder = QFileInfo(to).absolutePath();
    const QString tmp = folder + QStringLiteral("/.") + QFileInfo(to).fileName() + QStringLiteral(".migrating-") +
                        QUuid::createUuid().toString(QUuid::Id128);
    if (!copyEntry(from, tmp)) {
        removeEntry(tmp);
        return false;
    }
    const QByteArray tmpPath = QFile::encodeName(tmp);
    const QByteArray toPath = QFile::encodeName(to);
    if (::rename(tmpPath.constData(), toPath.constData()) == 0)
        return true;
    // A folder cannot be renamed over a non-empty folder (nor a file over a
    // folder): the old entry steps aside first and goes once the new one
    // is in place.
    const QString aside = tmp + QStringLiteral(".old");
    if (::rename(toPath.constData(), QFile::encodeName(aside).constData()) != 0) {
        removeEntry(tmp);
        return false;
    }
    if (::rename(tmpPath.constData(), toPath.constData()) != 0) {
        ::rename(QFile::encodeName(aside).constData(), toPath.constData());
        removeEntry(tmp);
        return false;
    }
    removeEntry(aside);
    return true;
}

} // namespace

QStringList Engine::clientDirs() const
{
    return storeFiles("SharedResources.dll", true);
}

QStringList Engine::needsAudioPatch() const
{
    QStringList unpatched;
    clientstore::walk(Paths::apps20(), [&](const Item& item) {
        if (item.kind != Kind::file || !item.nameIs("SharedResources.dll") || !item.pathContains(kClientFolder))
            return Step::into;
        const std::optional<bool> patched = clientstore::fileContains(item, kPatchMarker);
        if (patched && !*patched)
            unpatched << item.pathText();
        return Step::into;
    });
    return unpatched;
}

QString Engine::windowsPath(const QString& path)
{
    const QString drive = Paths::prefix() + QStringLiteral("/drive_c/");
    if (path.startsWith(drive)) {
        QString rest = path.mid(drive.size());
        return QStringLiteral("C:\\") + rest.replace(QLatin1Char('/'), QLatin1Char('\\'));
    }
    QString whole = path;
    return QStringLiteral("Z:") + whole.replace(QLatin1Char('/'), QLatin1Char('\\'));
}

const QSet<QString>& Engine::audioPatchTried() const
{
    return m_launch->audioPatchTried();
}

bool Engine::audioPatchInstalled()
{
    return QFileInfo::exists(Paths::bin() + QStringLiteral("/AudioPatch.exe"));
}

QCoro::Task<> Engine::patchAudio()
{
    QPointer<Engine> self(this);
    const QStringList files = needsAudioPatch();
    if (!audioPatchInstalled()) {
        qsizetype untried = 0;
        QSet<QString>& tried = m_launch->audioPatchTried();
        for (const QString& file : files) {
            if (!tried.contains(file)) {
                tried.insert(file);
                ++untried;
            }
        }
        if (untried > 0)
            Shell::log(QStringLiteral("audio patch: AudioPatch.exe is not installed; %1 sound %2 left unpatched")
                           .arg(untried)
                           .arg(untried == 1 ? QStringLiteral("library") : QStringLiteral("libraries")));
        co_return;
    }
    for (const QString& file : files) {
        if (!self)
            co_return;
        QSet<QString>& tried = self->m_launch->audioPatchTried();
        if (tried.contains(file))
            continue;
        tried.insert(file);   // before anything runs: one attempt per run
        const QStringList args{Paths::bin() + QStringLiteral("/AudioPatch.exe"), windowsPath(file)};
        const QString output = co_await Shell::wine(args);
        // One log line, whatever the program printed.
        Shell::log(QStringLiteral("audio patch ") + folderName(file) + QStringLiteral(": ") + text::oneLine(output));
    }
}

void Engine::restoreOriginalClient()
{
    for (const QString& original : storeFiles("SharedResources.dll.mtgo-orig", false)) {
        const QString target = QFileInfo(original).absolutePath() + QStringLiteral("/SharedResources.dll");
        // The rename replaces the patched library in one step: the client
        // is never left without one.
        if (::rename(QFile::encodeName(original).constData(), QFile::encodeName(target).constData()) != 0) {
            Shell::log(QStringLiteral("could not restore ") + target + QStringLiteral(": ") + errorText(errno));
            continue;
        }
        Shell::log(QStringLiteral("restored original SharedResources.dll in ") + folderName(target));
    }
}

void Engine::patchMTGOConfig()
{
    clientstore::walk(Paths::apps20(), [&](const Item& item) {
        if (item.kind != Kind::file || !item.nameIs("MTGO.exe.config"))
            return Step::into;
        const QString path = item.pathText();
        const std::optional<QByteArray> bytes = clientstore::readRegular(item, kConfigCap);
        if (!bytes) {
            Shell::log(QStringLiteral("client config: could not read ") + path + QStringLiteral("; left as it is"));
            return Step::into;
        }
        // Decoded only to learn whether the bytes are UTF-8 (the decoder
        // works when its result is taken).
        QStringDecoder strict(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
        const QString decoded = strict.decode(*bytes);
        if (strict.hasError()) {
            Shell::log(QStringLiteral("client config: ") + path + QStringLiteral(" is not UTF-8 text; left as it is"));
            return Step::into;
        }
        // The switches are ASCII: set in the bytes, everything else (a
        // byte-order mark too) stays exactly as it was.
        const std::optional<QByteArray> text = clientconfig::switched(*bytes);
        if (!text) {
            Shell::log(QStringLiteral("client config: ") + path + QStringLiteral(" could not be read as XML; left as it is"));
            return Step::into;
        }
        if (*text == *bytes)
            return Step::into;
        common::writeAtomically(path, *text);   // keeps the file's mode; a failure keeps the old text
        return Step::into;
    });
}

QStringList Engine::appFilesDirs(const QString& prefix)
{
    QStringList folders;
    clientstore::walk(Paths::apps20(prefix) + QStringLiteral("/Data"), [&](const Item& item) {
        if (item.kind == Kind::folder && item.nameIs("AppFiles") && item.pathContains(kClientFolder)) {
            folders << item.pathText();
            return Step::over;
        }
        return Step::into;
    });
    return folders;
}

bool Engine::userDataMigrationPending() const
{
    if (m_settings.engine() != WineEngine::arm64)
        return false;
    if (exists(Paths::prefix() + QLatin1Char('/') + kMigrationMarker))
        return false;
    if (appFilesDirs(Paths::support() + QStringLiteral("/prefix")).isEmpty())
        return false;
    return !appFilesDirs(Paths::prefix()).isEmpty();
}

void Engine::migrateUserData()
{
    const QString marker = Paths::prefix() + QLatin1Char('/') + kMigrationMarker;
    const QString source = latestFolder(appFilesDirs(Paths::support() + QStringLiteral("/prefix")));
    const QString destination = latestFolder(appFilesDirs(Paths::prefix()));
    if (source.isEmpty() || destination.isEmpty()) {
        common::writeAtomically(marker, {});   // nothing to move, ever
        return;
    }
    QDir dir(source);
    const QStringList names = dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    if (names.isEmpty() && !dir.isReadable()) {
        // The listing failed: tried again at the next launch.
        Shell::log(QStringLiteral("MTGO settings: ") + source + QStringLiteral(" could not be listed; trying again next time"));
        return;
    }
    int copied = 0;
    int failed = 0;
    for (const QString& name : names) {
        // The player's item takes the place of the destination's: what
        // stands there is what the arm64 engine's first start wrote (its
        // defaults), newer by date but not the player's.
        if (replaceWithCopy(source + QLatin1Char('/') + name, destination + QLatin1Char('/') + name))
            ++copied;
        else
            ++failed;
    }
    QString line = QStringLiteral("migrated ") + QString::number(copied) +
                   QStringLiteral(" MTGO settings item(s) from the x86_64 engine");
    if (failed > 0)
        line += QStringLiteral("; ") + QString::number(failed) + QStringLiteral(" could not be copied, trying again next time");
    Shell::log(line);
    // The move is done only when every item is in place.
    if (failed == 0)
        common::writeAtomically(marker, {});
}
