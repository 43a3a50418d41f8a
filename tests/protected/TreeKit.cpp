/*
 * Builds folder trees on disk and turns a tree into sorted text lines, so that two trees can be
 * compared as two string lists. manifest() starts the recursive walk(), which adds one line per
 * entry and gets file hashes from digest() and extended attributes from attributes().
 * makeGameFolder() puts its tree together from put() and direct system calls, while both
 * deep-chain functions reach the bottom through descend(). OwnFileRights stands apart: its
 * constructor lowers the calling thread's capabilities and its destructor restores them.
 */
#include "tests/protected/TreeKit.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace treekit {

namespace {

// Spaces are escaped because they separate the fields of a manifest line, and backslashes so that
// an escape cannot be confused with a name spelled like one: "a b" gives a\x20b, a single
// backslash gives \x5C.
QString printable(const QByteArray& bytes)
{
    QString out;
    for (unsigned char c : bytes)
        out += c < 0x21 || c >= 0x7F || c == '\\' ? QString::asprintf("\\x%02X", c) : QString(QLatin1Char(char(c)));
    return out;
}

QString attributes(const QByteArray& path)
{
    char names[4096];
    // Fills names with NUL-terminated strings one after the other, which is why the loop advances
    // by strlen + 1. With 0 (no attributes) or -1 (failure) the loop never starts and the result
    // is empty.
    const ssize_t n = ::llistxattr(path.constData(), names, sizeof names);
    QStringList out;
    for (const char* name = names; n > 0 && name < names + n; name += std::strlen(name) + 1) {
        if (std::strncmp(name, "user.", 5) != 0)
            continue;
        char value[4096];
        const ssize_t size = ::lgetxattr(path.constData(), name, value, sizeof value);
        out << QString::fromLatin1(name) + QLatin1Char('=') + printable(QByteArray(value, static_cast<int>(std::max<ssize_t>(size, 0))));
    }
    // The order in which a file system lists attributes is not fixed, so equal sets are brought
    // into one order.
    out.sort();
    return out.join(QLatin1Char(','));
}

QString digest(const QByteArray& path)
{
    QCryptographicHash hash(QCryptographicHash::Sha1);
    // walk() calls this after seeing a regular file. Should the entry change in between,
    // O_NOFOLLOW refuses a link and O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
    const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return QStringLiteral("unreadable");
    char buf[1 << 16];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        hash.addData(QByteArrayView(buf, n));
    ::close(fd);
    return QString::fromLatin1(hash.result().toHex());
}

// rel is the path below root, empty for root itself, which is listed as ".". An entry that cannot
// be examined adds no line, so a missing root gives an empty manifest.
void walk(const QByteArray& root, const QByteArray& rel, bool folderTimes, QStringList& out)
{
    const QByteArray path = rel.isEmpty() ? root : root + '/' + rel;
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0)
        return;
    QString kind;
    QString content;
    const bool folder = S_ISDIR(st.st_mode);
    if (folder) {
        kind = QStringLiteral("dir");
    } else if (S_ISREG(st.st_mode)) {
        kind = QStringLiteral("file");
        content = digest(path);
    } else if (S_ISLNK(st.st_mode)) {
        kind = QStringLiteral("link");
        char target[4096];
        const ssize_t n = ::readlink(path.constData(), target, sizeof target);
        content = printable(QByteArray(target, static_cast<int>(std::max<ssize_t>(n, 0))));
    } else if (S_ISFIFO(st.st_mode)) {
        kind = QStringLiteral("fifo");
    } else {
        kind = QStringLiteral("other");
    }
    // Fits 64 bits: 1000000000 s and 987654321 ns give 1000000000987654321.
    const qint64 mtime = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    // The mode is masked to its permission bits and padded to four octal digits, as in 0751. A
    // folder's size is written as 0 because it depends on the file system and not on what the
    // folder holds.
    out << QStringLiteral("%1 %2 %3 %4:%5 %6 %7 %8 %9")
               .arg(rel.isEmpty() ? QStringLiteral(".") : printable(rel), kind)
               .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'))
               .arg(st.st_uid)
               .arg(st.st_gid)
               .arg(folder && !folderTimes ? QStringLiteral("-") : QString::number(mtime))
               .arg(folder || S_ISLNK(st.st_mode) ? qint64(0) : qint64(st.st_size))
               .arg(content, S_ISLNK(st.st_mode) ? QString() : attributes(path));
    if (!folder)
        return;
    DIR* d = ::opendir(path.constData());
    if (!d)
        return;
    // The names are collected and the folder closed before going deeper, so the number of open
    // descriptors does not grow with the depth of the tree.
    std::vector<QByteArray> names;
    while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    ::closedir(d);
    for (const QByteArray& name : names)
        walk(root, rel.isEmpty() ? name : rel + '/' + name, folderTimes, out);
}

} // namespace

QStringList manifest(const QString& root, bool folderTimes)
{
    QStringList out;
    walk(QFile::encodeName(root), {}, folderTimes, out);
    out.sort();
    return out;
}

QString dataArea(const QString& login)
{
    return QStringLiteral("drive_c/users/") + login + QStringLiteral("/AppData/Local/Apps/2.0/Data");
}

namespace {
// 200 bytes stay below the usual limit of 255 for one name, yet 21 levels already need 21 * 201 =
// 4221 bytes, more than Linux's 4096 for a path.
const QByteArray kLongName(200, 'd');

// The folder depth levels below base, made on the way when make; -1 when a
// step failed.
int descend(const QString& base, int depth, bool make)
{
    if (make)
        QDir().mkpath(base);
    int folder = ::open(QFile::encodeName(base).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < depth && folder >= 0; ++i) {
        // An existing folder also counts as a failure, so a chain can be made only once below the
        // same base.
        if (make && ::mkdirat(folder, kLongName.constData(), 0755) != 0) {
            ::close(folder);
            return -1;
        }
        // Opening relative to the parent's descriptor hands the kernel one name at a time, which
        // is how the chain gets past the path limit. A failed open leaves -1 in folder, which ends
        // the loop and is returned.
        const int next = ::openat(folder, kLongName.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(folder);
        folder = next;
    }
    return folder;
}
} // namespace

bool makeDeepChain(const QString& base, int depth, const QByteArray& leaf, const QByteArray& data)
{
    const int folder = descend(base, depth, true);
    if (folder < 0)
        return false;
    const int fd = ::openat(folder, leaf.constData(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    ::close(folder);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, data.constData(), static_cast<size_t>(data.size())) == data.size();
    // close() stands first so that the descriptor is released even after a failed or short write.
    return (::close(fd) == 0) && ok;
}

std::optional<QByteArray> readDeepChain(const QString& base, int depth, const QByteArray& leaf)
{
    const int folder = descend(base, depth, false);
    if (folder < 0)
        return std::nullopt;
    const int fd = ::openat(folder, leaf.constData(), O_RDONLY | O_CLOEXEC);
    ::close(folder);
    if (fd < 0)
        return std::nullopt;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n < 0)
        return std::nullopt;
    return QByteArray(buf, static_cast<int>(n));
}

namespace {
// The capability sets of the calling thread (the system call, not the C
// library's wrapper: that one would change every thread of the process).
bool capabilities(__user_cap_data_struct (&data)[2], bool set)
{
    // Version 3 splits each capability set over two 32-bit words, hence the array of two; pid 0
    // means the calling thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(set ? SYS_capset : SYS_capget, &header, data) == 0;
}
} // namespace

OwnFileRights::OwnFileRights()
{
    __user_cap_data_struct data[2]{};
    if (::geteuid() != 0 || !capabilities(data, false))
        return;
    m_effective[0] = data[0].effective;
    m_effective[1] = data[1].effective;
    // These capabilities have the numbers 1, 2 and 3, so the bits 0x0E of the first word are
    // cleared. The permitted set keeps them, which is what lets the destructor raise them again.
    data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
    m_active = capabilities(data, true);
}

OwnFileRights::~OwnFileRights()
{
    __user_cap_data_struct data[2]{};
    if (!m_active || !capabilities(data, false))
        return;
    // The sets are read afresh and only the effective words replaced. They belong to a thread, so
    // the object has to be destroyed on the thread that created it.
    data[0].effective = m_effective[0];
    data[1].effective = m_effective[1];
    capabilities(data, true);
}

bool put(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // Written and closed: a full disk may only tell at the close.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(data) != data.size() || !f.flush())
        return false;
    f.close();
    return f.error() == QFileDevice::NoError;
}

bool makeGameFolder(const QString& root, const QString& login, const QString& decoy)
{
    const auto at = [&root](const QString& rel) { return root + QLatin1Char('/') + rel; };
    const QByteArray r = QFile::encodeName(root);
    bool ok = put(at(QStringLiteral("system.reg")), "WINE REGISTRY Version 2\n;; system\n");
    // The step stands left of "&& ok" so that it runs even after an earlier failure; the other way
    // round it would be skipped.
    ok = put(at(QStringLiteral("user.reg")), "WINE REGISTRY Version 2\n;; user\n") && ok;
    ok = put(at(QStringLiteral("userdef.reg")), "WINE REGISTRY Version 2\n") && ok;
    QByteArray program("MZ");
    for (int i = 0; i < 20000; ++i)
        program += char(i * 7);
    ok = put(at(QStringLiteral("drive_c/windows/system32/kernel32.dll")), program) && ok;
    const QString data = at(dataArea(login) + QStringLiteral("/a1/b2/mtgo..tion_0000/Data"));
    ok = put(data + QStringLiteral("/AppFiles/ACC/user_settings"), "<settings login='old'/>") && ok;
    ok = put(data + QStringLiteral("/AppFiles/ACC/deck.xml"), "<deck/>") && ok;
    ok = put(data + QStringLiteral("/3.4.0.1/user.config"), "<cfg/>") && ok;
    // The player's settings were written long before the session starts.
    const timespec written[2] = {{1500000000, 0}, {1500000000, 0}};
    // Set after put(), since writing the file would renew its modification time.
    ok = ::utimensat(AT_FDCWD, QFile::encodeName(data + QStringLiteral("/AppFiles/ACC/user_settings")).constData(), written, 0) == 0 && ok;
    const QString users = at(QStringLiteral("drive_c/users/") + login);
    ok = QFile::link(QStringLiteral("/nonexistent/Documents"), users + QStringLiteral("/Documents")) && ok;
    ok = QFile::link(QStringLiteral("../../x/Music"), users + QStringLiteral("/Music")) && ok;
    ok = QDir().mkpath(at(QStringLiteral("dosdevices"))) && ok;
    ok = QFile::link(QStringLiteral("../drive_c"), at(QStringLiteral("dosdevices/c:"))) && ok;
    ok = QFile::link(decoy, at(QStringLiteral("dosdevices/z:"))) && ok;
    ok = ::mkfifo((r + "/drive_c/pipe").constData(), 0640) == 0 && ok;
    ok = put(at(QStringLiteral("drive_c/tagged.txt")), "tagged") && ok;
    // A file system without user attributes has none to keep.
    ok = (::setxattr((r + "/drive_c/tagged.txt").constData(), "user.DOSATTRIB", "0x22", 4, 0) == 0 || errno == ENOTSUP) && ok;
    // Access time first, then modification time. The nanoseconds show up a copy that keeps whole
    // seconds only.
    const timespec old[2] = {{1000000000, 123456789}, {1000000000, 987654321}};
    ok = ::utimensat(AT_FDCWD, (r + "/drive_c/tagged.txt").constData(), old, AT_SYMLINK_NOFOLLOW) == 0 && ok;
    ok = put(at(QStringLiteral("drive_c/tool.sh")), "#!/bin/sh\n") && ok;
    // chmod() sets the mode exactly, whereas the mode given when creating a file is cut by the
    // umask.
    ok = ::chmod((r + "/drive_c/tool.sh").constData(), 0751) == 0 && ok;
    ok = ::chmod((r + "/drive_c/windows").constData(), 0750) == 0 && ok;
    // 64 MiB of hole and one byte.
    const int fd = ::open((r + "/drive_c/sparse.bin").constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    // Writing at offset 67108864 gives a size of 67108865 with hardly any disk space used.
    ok = fd >= 0 && ::pwrite(fd, "x", 1, 64LL * 1024 * 1024) == 1 && ok;
    if (fd >= 0)
        ok = ::close(fd) == 0 && ok;
    return ok;
}

} // namespace treekit
