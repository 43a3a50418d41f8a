#pragma once
// Small text helpers: reading a small file that another program writes, and
// cutting a text to a number of characters as a person counts them.

#include <QByteArray>
#include <QString>

#include <optional>

namespace text {

// The file's bytes when it is a regular file of at most cap bytes, opened
// without following a symbolic link in its last component; none otherwise
// (missing, unreadable, a link, a folder or pipe, larger than cap).
std::optional<QByteArray> readSmallFile(const QString& path, qint64 cap);
// The same for the file name in the folder open at folderFd.
std::optional<QByteArray> readSmallFileAt(int folderFd, const QByteArray& name, qint64 cap);
// The same, decoded as strict UTF-8; none when the bytes are not UTF-8.
std::optional<QString> readUtf8File(const QString& path, qint64 cap);
std::optional<QString> readUtf8FileAt(int folderFd, const QByteArray& name, qint64 cap);
// The bytes as strict UTF-8; none when they are not UTF-8.
std::optional<QString> decodeUtf8(const QByteArray& bytes);

// The first n user-perceived characters (grapheme clusters) of the text.
QString firstCharacters(const QString& text, int n);

// Writes one line (and a line feed) to standard output and flushes it: the
// command-line modes' output.
void printLine(const QString& line);

// A program's output as one log line: its lines trimmed (a Windows
// program's CR goes), empty ones dropped, joined with "; ".
QString oneLine(const QString& output);

} // namespace text
