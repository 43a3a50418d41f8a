/*
 * Brings a folder's top-level entries into a private copy, rewriting just those that differ. For
 * each name without a leading dot, source and copy are compared recursively without following
 * links; on a difference the old copy is removed whole and the entry copied afresh. Comparison and
 * copying share one permission rule, so a copy made with its bits cleared still counts as equal
 * next time. Errors don't stop the run: the result depends on whether the named executable stands
 * in the destination at the end.
 */
#include "RemoteBeta/HelperFolder.h"

#include "common/Files.h"

#include <QFile>
#include <QFileInfo>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace helperfolder {

namespace {

// Reads both files in step, 65536 bytes at a time. A short read ends the loop, and both streams
// must then be at their end, so a read error doesn't pass for equality. Files of exactly 65536
// bytes need a second round, which reads 0 bytes from each and sets both end flags.
bool sameContents(const fs::path& a, const fs::path& b)
{
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    if (!fa || !fb)
        return false;
    static constexpr std::streamsize kChunk = 1 << 16;
    std::unique_ptr<char[]> ba(new char[kChunk]), bb(new char[kChunk]);
    for (;;) {
        fa.read(ba.get(), kChunk);
        fb.read(bb.get(), kChunk);
        const std::streamsize na = fa.gcount(), nb = fb.gcount();
        if (na != nb || std::memcmp(ba.get(), bb.get(), static_cast<size_t>(na)) != 0)
            return false;
        if (na < kChunk)
            return fa.eof() && fb.eof();
    }
}

// The set is sorted, so two folders compare equal whatever order the disk lists them in. A read
// error shows only in ec and may leave the set partial.
std::set<fs::path> names(const fs::path& folder, std::error_code& ec)
{
    std::set<fs::path> out;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        out.insert(it->path().filename());
    return out;
}

// A copy is never writable by others, whatever the shipped entry allows
// or the umask: those bits are left out of the copy and of the comparison.
constexpr fs::perms kOthersWrite = fs::perms::group_write | fs::perms::others_write;

// For example, 0775 becomes 0755 and 0664 becomes 0644; the owner's bits stay as shipped.
fs::perms copyPerms(fs::perms shipped)
{
    return shipped & ~kOthersWrite & fs::perms::mask;
}

// The copy b has the mode the shipped entry a gives a copy.
bool samePerms(const fs::file_status& a, const fs::file_status& b)
{
    return copyPerms(a.permissions()) == (b.permissions() & fs::perms::mask);
}

bool samePath(const fs::path& a, const fs::path& b)
{
    std::error_code ea, eb;
    const fs::file_status sa = fs::symlink_status(a, ea), sb = fs::symlink_status(b, eb);
    if (ea || eb || sa.type() != sb.type())
        return false;
    switch (sa.type()) {
    case fs::file_type::symlink: {
        // The links' stored texts are compared, so a dangling link can still equal its copy.
        const fs::path ta = fs::read_symlink(a, ea), tb = fs::read_symlink(b, eb);
        return !ea && !eb && ta == tb;
    }
    case fs::file_type::regular:
        // Sizes are compared first, which spares reading files that must differ.
        if (!samePerms(sa, sb) || fs::file_size(a, ea) != fs::file_size(b, eb) || ea || eb)
            return false;
        return sameContents(a, b);
    case fs::file_type::directory: {
        if (!samePerms(sa, sb))
            return false;
        // One extra or missing name at any depth makes the whole top-level entry differ, so
        // mirror() replaces it entirely; extras survive only directly in the destination.
        const std::set<fs::path> na = names(a, ea), nb = names(b, eb);
        if (ea || eb || na != nb)
            return false;
        for (const fs::path& n : na)
            if (!samePath(a / n, b / n))
                return false;
        return true;
    }
    default:
        return false;   // nothing else is copied
    }
}

// Expects nothing at the destination: creating a link or a folder fails where something already
// stands, which is why mirror() removes the old entry first.
void copyPath(const fs::path& from, const fs::path& to)
{
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(from, ec);
    if (ec)
        return;
    switch (st.type()) {
    case fs::file_type::symlink:
        fs::copy_symlink(from, to, ec);
        break;
    case fs::file_type::regular:
        if (fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec))
            fs::permissions(to, copyPerms(st.permissions()), fs::perm_options::replace, ec);
        break;
    case fs::file_type::directory:
        // Owner-only until it has its mode: never open wider on the way.
        if (::mkdir(to.c_str(), 0700) != 0)
            return;
        for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec))
            copyPath(it->path(), to / it->path().filename());
        // The mode comes after the contents, since a folder shipped as 0555 could not be filled
        // once its own write bit was gone.
        fs::permissions(to, copyPerms(st.permissions()), fs::perm_options::replace, ec);
        break;
    default:
        break;
    }
}

} // namespace

bool same(const QString& a, const QString& b)
{
    return samePath(fs::path(QFile::encodeName(a).toStdString()), fs::path(QFile::encodeName(b).toStdString()));
}

std::optional<QString> mirror(const QString& fromText, const QString& toText, const QString& name)
{
    const fs::path from(QFile::encodeName(fromText).toStdString());
    const fs::path to(QFile::encodeName(toText).toStdString());
    std::error_code ec;
    // The helper runs from here: never a folder others may write to,
    // whatever the umask (one made so before is mended).
    common::makeFolders(toText, 0755);
    struct stat st {};
    // The status is taken without following a link, and the mode changes only on a folder this
    // user owns: 0775 becomes 0755.
    if (::lstat(to.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & (S_IWGRP | S_IWOTH)))
        ::chmod(to.c_str(), st.st_mode & 07777 & ~mode_t(S_IWGRP | S_IWOTH));
    for (const fs::path& entry : names(from, ec)) {
        if (entry.native().starts_with('.'))
            continue;
        if (samePath(from / entry, to / entry))
            continue;
        fs::remove_all(to / entry, ec);
        copyPath(from / entry, to / entry);
    }
    // Checked even when nothing was copied, so an earlier copy still serves if the source can't be
    // read.
    const QString helper = toText + QLatin1Char('/') + name;
    const QFileInfo info(helper);
    if (info.isFile() && info.isExecutable())
        return helper;
    return std::nullopt;
}

} // namespace helperfolder
