#pragma once
// The pieces of a support report: its private working folder in the
// temporary folder, the copy of the logs (with the cap that keeps each log's
// end), the text of "system.txt" and the archive's clean-up. The engine puts
// them together (EngineRepair.cpp).
//
// Everything the report reads from the logs folder was written by other
// programs too (Wine, the game, the install scripts): the copy opens only
// folders and regular files, never through a link, never waiting on a pipe,
// and takes a file up to the size it had when it was opened.

#include "Engine/Phase.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace supportreport {

// The cap the support sender puts on each log.
inline constexpr qint64 kSenderCap = 3'000'000;
// "window-px.txt" is a line; anything larger is not it.
inline constexpr qint64 kWindowFileCap = 64 * 1024;

// "[… only the last N MB of this log …]" and a line feed, N the cap in
// whole millions of bytes.
QByteArray shortenedHeader(qint64 cap);

// A report's places: a private folder (mkdtemp, 0700) in the temporary
// folder that holds the report folder and, once packed, the archive.
struct Workspace {
    QString parent;
    QString folderName;   // <brand>-report-yyyyMMdd-HHmmss
    QString folder;       // parent/folderName
    QString archive;      // parent/folderName.zip
};
// Makes the private folder and the empty report folder in it; none (errno
// set) when either cannot be made.
std::optional<Workspace> makeWorkspace(const QString& tempDir, const QString& folderName);
// Removes an archive made by a report and the private folder that held it
// (only when that is then empty).
void discardArchive(const QString& archive);

// Puts a copy of the file at destination: written under a staging name in
// the destination's folder and then given the name, replacing a file (or a
// link, which is not followed) that stands there. Blocking.
bool saveCopy(const QString& source, const QString& destination);

// What the copy of the logs left out.
struct CopyOutcome {
    bool copied = false;   // the logs folder itself could be read
    int leftOut = 0;       // links, pipes, sockets, devices, unreadable entries
};
// Copies the folder tree at source into a new folder dest: folders and
// regular files only. With a cap, a file larger than the cap becomes the
// header line followed by its last cap bytes, read from there only.
// Blocking; meant for a worker thread.
CopyOutcome copyLogs(const QString& source, const QString& dest, std::optional<qint64> cap);

// A phase as the report writes it: the case name, and for a failure the
// message in parentheses and double quotes, with quotes, backslashes and
// line breaks escaped: failed("a \"b\"\n").
QString phaseText(const Phase& phase);
// The names of a folder's entries (hidden ones too) in code-point order,
// joined with ", "; none when the folder cannot be listed.
std::optional<QString> entryNames(const QString& folder);

// Everything "system.txt" says, gathered by the engine.
struct SystemFacts {
    QString name;
    QString version;
    QString operatingSystem;
    QStringList hardware;
    QString engine;
    QString display;
    QString render;
    bool sound = false;
    bool autoConfirm = false;
    bool autoRestart = false;
    bool rememberWindow = false;
    bool detailedLogs = false;
    std::optional<QString> savedWindow;
    QStringList screens;
    Phase phase;
    bool installed = false;
    QString freeDisk;
    std::optional<QString> supportEntries;
};
// The text of "system.txt", every line ended by a line feed.
QString systemText(const SystemFacts& facts);
// The last non-empty line of df's output; empty when there is none.
QString lastLine(const QString& output);

} // namespace supportreport
