/*
 * Prepares the parts of a support report: a private temporary workspace, a copy of a log folder
 * and a text about the launcher's state. makeWorkspace() settles the paths; copyLogs() opens both
 * folders and hands them to copyFolder(), which recurses and passes regular files to copyFile().
 * That walk works on folder descriptors rather than paths, and an entry it cannot take is counted
 * in CopyOutcome without ending the copy. saveCopy() then brings a finished file to its
 * destination, and discardArchive() removes the archive and its folder.
 */
#include "Engine/SupportReport.h"

#include "common/Files.h"
#include "platform/FileTree.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace supportreport {

namespace {

// Deeper folders than this are left out: every level holds a descriptor.
constexpr int kMaxDepth = 64;
constexpr size_t kBufferSize = 64 * 1024;

QString flag(bool on)
{
    return on ? QStringLiteral("true") : QStringLiteral("false");
}

// Copies length bytes of in from offset to out's position, through one
// buffer; stops early at the end of the file (a file that shrank).
bool copyRange(int in, off_t offset, off_t length, int out)
{
    std::vector<char> buffer(kBufferSize);
    off_t from = offset;
    off_t left = length;
    while (left > 0) {
        // pread() takes its own offset, so the file position of in does not matter. For a length
        // of 100,000 the first read asks for 65,536 bytes and, if that is filled, the second for
        // 34,464.
        const ssize_t n = ::pread(in, buffer.data(), std::min<size_t>(buffer.size(), static_cast<size_t>(left)), from);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        if (!common::writeAll(out, buffer.data(), n))
            return false;
        from += n;
        left -= n;
    }
    return true;
}

// One regular file, opened without following a link and without waiting on
// a pipe put in its place; false when it cannot be read or is no regular
// file after all.
bool copyFile(int srcDir, const char* name, int dstDir, std::optional<qint64> cap)
{
    const int in = ::openat(srcDir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (in < 0)
        return false;
    struct stat st {};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        return false;
    }
    // O_EXCL makes an existing name fail instead of being overwritten, and 0600 keeps the copy
    // readable by the owner alone.
    const int out = ::openat(dstDir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        ::close(in);
        return false;
    }
    const off_t size = st.st_size;
    bool ok = false;
    // With a cap of 5,000,000 a log of 12,000,000 bytes gives the header and then the bytes from
    // 7,000,000 on, possibly starting mid-line. A log of exactly the cap is copied whole.
    if (cap && size > *cap) {
        const QByteArray header = shortenedHeader(*cap);
        ok = common::writeAll(out, header) && copyRange(in, size - *cap, *cap, out);
    } else {
        // Holes stay holes: a sparse log of gigabytes takes its data's
        // room only. A log that shrank meanwhile is taken as it now ends.
        ok = platform::copyFileData(in, out, size);
        struct stat now {};
        // EIO counts as a shrunken log only when a second fstat() confirms the smaller size;
        // otherwise it stays a failure.
        if (!ok && errno == EIO && ::fstat(in, &now) == 0 && now.st_size < size)
            ok = ::ftruncate(out, now.st_size) == 0;
    }
    ::close(in);
    ::close(out);
    return ok;
}

void copyFolder(int srcDir, int dstDir, std::optional<qint64> cap, int depth, CopyOutcome& outcome)
{
    // closedir() also closes the descriptor given to fdopendir(). The duplicate keeps srcDir open,
    // which the caller owns and the calls below still need.
    const int listFd = ::dup(srcDir);
    DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!dir) {
        // A failed fdopendir() does not take the descriptor over, so it is closed here.
        if (listFd >= 0)
            ::close(listFd);
        ++outcome.leftOut;
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        struct stat st {};
        if (::fstatat(srcDir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ++outcome.leftOut;
            continue;
        }
        if (S_ISREG(st.st_mode)) {
            // The type found above is only a first sorting; the name may stand for something else
            // by now, so copyFile() tests the opened file again.
            if (!copyFile(srcDir, name, dstDir, cap))
                ++outcome.leftOut;
            continue;
        }
        // The top folder has depth 0 and the deepest one copied has depth 64. Each level holds
        // three descriptors (source, target and listing), at most 195 for the 65 levels.
        if (!S_ISDIR(st.st_mode) || depth >= kMaxDepth) {
            ++outcome.leftOut;   // a link, pipe, socket or device is never opened
            continue;
        }
        const int sub = ::openat(srcDir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int subOut = -1;
        // A target folder that already exists fails here, and the whole subfolder then counts as
        // one entry left out.
        if (sub >= 0 && ::mkdirat(dstDir, name, 0700) == 0)
            subOut = ::openat(dstDir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0 && subOut >= 0)
            copyFolder(sub, subOut, cap, depth + 1, outcome);
        else
            ++outcome.leftOut;
        if (sub >= 0)
            ::close(sub);
        if (subOut >= 0)
            ::close(subOut);
    }
    ::closedir(dir);
}

// Works in one pass, so the backslashes it adds are not escaped again: a"b becomes a\"b.
QString escaped(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '"': out += QStringLiteral("\\\""); break;
        case '\\': out += QStringLiteral("\\\\"); break;
        case '\n': out += QStringLiteral("\\n"); break;
        case '\r': out += QStringLiteral("\\r"); break;
        default: out += c;
        }
    }
    return out;
}

} // namespace

QByteArray shortenedHeader(qint64 cap)
{
    // Integer division by a decimal megabyte: 5,000,000 gives 5, and a fraction is dropped.
    return QStringLiteral("[… only the last %1 MB of this log …]\n").arg(cap / 1'000'000).toUtf8();
}

std::optional<Workspace> makeWorkspace(const QString& tempDir, const QString& folderName)
{
    QByteArray pattern = QFile::encodeName(tempDir + QLatin1Char('/') + folderName + QStringLiteral("-XXXXXX"));
    // mkdtemp() replaces the six X in place, so pattern holds the real path from here on. For the
    // name Report the folder is then Report-XXXXXX/Report, with Report.zip beside it.
    if (!::mkdtemp(pattern.data()))
        return std::nullopt;
    Workspace w;
    w.parent = QFile::decodeName(pattern);
    w.folderName = folderName;
    w.folder = w.parent + QLatin1Char('/') + folderName;
    w.archive = w.folder + QStringLiteral(".zip");
    if (::mkdir(QFile::encodeName(w.folder).constData(), 0700) != 0) {
        // rmdir() may change errno, and the caller should still find the reason why mkdir()
        // failed.
        const int saved = errno;
        ::rmdir(pattern.constData());
        errno = saved;
        return std::nullopt;
    }
    return w;
}

// rmdir() removes only an empty folder, so a workspace that still holds something else stays.
void discardArchive(const QString& archive)
{
    ::unlink(QFile::encodeName(archive).constData());
    ::rmdir(QFile::encodeName(QFileInfo(archive).path()).constData());
}

bool saveCopy(const QString& source, const QString& destination)
{
    const int in = ::open(QFile::encodeName(source).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0)
        return false;
    // The data goes to a staged file, and replace() is reached only after a complete copy; a
    // failed read or write leaves the destination as it was.
    common::StagedFile out(destination, 0600);
    bool ok = out.open();
    std::vector<char> buffer(kBufferSize * 16);
    while (ok) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = out.write(buffer.data(), n);
    }
    ::close(in);
    return ok && out.replace();
}

// copied tells that the target folder was made and opened, not that every entry arrived; leftOut
// counts those. A missing source or an existing target returns the untouched outcome.
CopyOutcome copyLogs(const QString& source, const QString& dest, std::optional<qint64> cap)
{
    CopyOutcome outcome;
    const int src = ::open(QFile::encodeName(source).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (src < 0)
        return outcome;
    const QByteArray destPath = QFile::encodeName(dest);
    int dst = -1;
    if (::mkdir(destPath.constData(), 0700) == 0)
        dst = ::open(destPath.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dst >= 0) {
        outcome.copied = true;
        copyFolder(src, dst, cap, 0, outcome);
        ::close(dst);
    }
    ::close(src);
    return outcome;
}

QString phaseText(const Phase& phase)
{
    if (!phase.is(Phase::Kind::failed))
        return phase.logName();
    // A failure reads failed("message"), with quotes and line breaks escaped so that it stays on
    // one line of the report.
    return phase.logName() + QStringLiteral("(\"") + escaped(phase.message()) + QStringLiteral("\")");
}

std::optional<QString> entryNames(const QString& folder)
{
    QDir dir(folder);
    // No value means a missing or unreadable folder, which systemText() shows as "-"; an empty
    // folder gives an empty string.
    if (!dir.exists() || !dir.isReadable())
        return std::nullopt;
    // QDir::System is needed for broken links and special files, which Qt otherwise leaves out.
    const QStringList names = dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    // UTF-8 byte order is code-point order (UTF-16 units are not, past the
    // surrogates).
    std::vector<std::pair<QByteArray, QString>> keyed;
    keyed.reserve(static_cast<size_t>(names.size()));
    for (const QString& n : names)
        keyed.emplace_back(n.toUtf8(), n);
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    QStringList sorted;
    for (const auto& [key, name] : keyed)
        sorted << name;
    return sorted.join(QStringLiteral(", "));
}

QString lastLine(const QString& output)
{
    const QStringList lines = output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Lines of spaces alone survive the split and are passed over here. The line found is returned
    // untrimmed: "a\nb \n  \n" gives "b " with its space.
    for (qsizetype i = lines.size() - 1; i >= 0; --i)
        if (!lines[i].trimmed().isEmpty())
            return lines[i];
    return {};
}

QString systemText(const SystemFacts& f)
{
    QString t;
    const auto line = [&t](const QString& s) { t += s + QLatin1Char('\n'); };
    line(f.name + QLatin1Char(' ') + f.version);
    line(QStringLiteral("macOS ") + f.operatingSystem);
    line(QStringLiteral("Mac: ") + f.hardware.join(QStringLiteral(", ")));
    line(QStringLiteral("engine=") + f.engine + QStringLiteral(" display=") + f.display + QStringLiteral(" render=")
         + f.render + QStringLiteral(" sound=") + flag(f.sound) + QStringLiteral(" autoConfirm=") + flag(f.autoConfirm)
         + QStringLiteral(" autoRestart=") + flag(f.autoRestart));
    line(QStringLiteral("rememberWindow=") + flag(f.rememberWindow) + QStringLiteral(" detailedLogs=")
         + flag(f.detailedLogs) + QStringLiteral(" saved window: ") + f.savedWindow.value_or(QStringLiteral("-")));
    line(QStringLiteral("screens:"));
    for (const QString& s : f.screens)
        line(QStringLiteral("  ") + s);
    line(QStringLiteral("phase=") + phaseText(f.phase) + QStringLiteral(" installed=") + flag(f.installed));
    line(QStringLiteral("free disk: ") + f.freeDisk);
    line(QStringLiteral("wine dirs: ") + f.supportEntries.value_or(QStringLiteral("-")));
    return t;
}

} // namespace supportreport
