#pragma once
// Protected mode: Wine runs under the sandbox profile on a session copy of
// the game folder. Only the switch `active` is kept in memory (under the
// launcher's one lock); everything else is read from the file system and
// the environment at each use, so a change of the prefix applies at once.

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <optional>
#include <sys/types.h>
#include <vector>

namespace Sandbox {

using Env = std::map<QString, QString>;

// True while Wine runs are to pass through the sandbox. Any thread.
bool active();
void setActive(bool on);
// Called, on the thread that changed it, after every change of active()
// (the views' bridge forwards it to the main thread). One observer.
void setActiveObserver(void (*observer)());

// The protected-mode profile: the file named by CORVELLE_SANDBOX_PROFILE when
// it exists, else "sandbox/wine.sb" in the bundle's resources when it
// exists, else none. The read-only variant ships beside it as
// "sandbox/wine-readonly.sb" and is chosen by naming it in
// CORVELLE_SANDBOX_PROFILE (CORVELLE_SANDBOX_READONLY only tells the
// self-test what to expect; the profile is told nothing).
std::optional<QString> profile();
// A profile exists, the sandbox-exec program is executable, and it can
// start a sandbox on this machine (asked once per program file).
bool available();
// Protected mode is requested (CORVELLE_PROTECTED, else the setting) and
// available.
bool wanted();

QString exchange();   // <support>/exchange
QString tmp();        // <support>/tmp
// The cache folder of sandboxed runs (CACHE): the launcher's own, never
// the user's whole cache folder, which other programs' caches share.
QString cache();      // <support>/cache
// The engine's runtime folder (RUNTIME): the ARM64 runtime on the arm64
// engine, <support>/wine on the x86_64 one.
QString runtimeFolder();
// The path with every symbolic link resolved; unchanged when it cannot be.
QString realPath(const QString& path);

// The Wine server directory of the current prefix; creates the user's Wine
// folder on the way.
QString sessionDir();
// A Wine session runs in the current prefix (its server socket exists).
bool sessionRunning();

struct Command {
    QString program;
    QStringList args;
};
// The command that runs exe with args inside the sandbox; none without a
// profile or when protected mode is not available.
std::optional<Command> command(const QString& exe, const QStringList& args);
// The complete environment of a sandboxed run, built from env.
Env environment(const Env& env);

// The process runs inside a sandbox of ours.
bool isSandboxed(pid_t pid);

// The real game folder while a session copy is in place: <prefix>-home.
QString home();
// A session copy is in place (home() is a directory, links not followed).
bool onCopy();

// ---- the session copy (SessionCopy.cpp) ----

// Puts the session copy of the game folder in place; false when it could
// not, and then nothing was changed.
bool enterCopy();
// Ends the session copy: the game's data files are carried back into the
// real folder, the copy is discarded and the real folder gets its name back.
// A copy holding a data file that could not be carried back is kept beside
// the prefix as <name>-kept-<seconds> instead (never swept away) and the
// user is told where. No result; failures are logged.
void leaveCopy();
// The same with the file work (the carry-back and the renames) on a worker
// thread, so that the calling thread's event loop goes on meanwhile;
// progress, called on the calling thread now and then, gets the number of
// data files looked at so far. One leave at a time: a second waits for the
// first and then finds the copy gone.
QCoro::Task<> leaveCopyInBackground(std::function<void(int looked)> progress = {});
// Deletes the discarded session copies (and copies a crash left half made)
// beside the prefix, in the background; returns at once.
void removeDiscarded();

struct CarryBackResult {
    int copied = 0;   // files taken over
    int failed = 0;   // data files that should have come back and could not
};
// Copies the game's own data files from the data area of the game folder
// from into that of to, making the data area's folders in to where they are
// missing. A data file that could not come back is counted and named in
// the log (the first 20, then one line with the rest's number): one that
// cannot be read, whose name is not UTF-8, that has a name outside from,
// or whose place in to is taken. progress, called from the working thread
// now and then, gets the number of data files looked at so far.
CarryBackResult carryBackFiles(const QString& from, const QString& to,
                               const std::function<void(int looked)>& progress = {});
// The same, counting only the files copied.
int carryBack(const QString& from, const QString& to);
// "--carryback-test": builds its fixture in folder, prints the seven check
// lines; true when all passed.
bool carryBackTest(const QString& folder);
// Kills what still runs of the session (processes of this user in the PID
// namespace of the prefix's sandbox session, whatever they run, and those
// whose program lies in a runtime folder, the prefix or the real folder);
// true when none is left. Sleeps up to 5 x 200 ms.
bool killStragglers();

// ---- the user folders and the registry copy (UserFolders.cpp) ----

struct DoorEntry {
    QString name;     // "Documents", "Downloads", "Music", "Pictures" or "Videos"
    QString target;   // where the link pointed
    bool operator==(const DoorEntry&) const = default;
};
// The entries of a folder-link list; a strict reading accepts only the
// user's standard folders as targets.
std::vector<DoorEntry> doorLines(const QString& text, bool strict);
// The Windows user folders point at the exchange folder.
bool doorsClosed();
// Points the Windows user folders at the exchange folder (closed) or back
// at their own places (open).
void setDoors(bool closed);
// The Windows user's folder: <prefix>/drive_c/users/<login>.
QString userDir();
// The folder-link list beside the (resolved) prefix: folders-<name>.
QString savedDoors();
// The saved registry copy beside the (resolved) prefix: registry-<name>.
QString savedRegistry();
// The prefix's registry files were set aside for a protected session and
// not yet put back.
bool registryKept();
// Copies the prefix's registry files into the saved registry copy (a copy
// already kept is never overwritten).
void keepRegistry();
// Puts the saved registry files back into the prefix and deletes the copy.
void trustRegistry();

// ---- the self-test (SelfTest.cpp) ----

// "--sandbox-selftest": a protected session on the test copy of the support
// folder that MTGO_SUPPORT names, with one printed line per check (for the
// read-only profile variant when CORVELLE_SANDBOX_READONLY is "1"); true
// when every check passed. Main thread.
QCoro::Task<bool> selfTest();
// Removes what self-tests that were cut short left outside the session
// copy: their canary files in the home folder, its Documents folder and the
// support folder, and their files in the real game folder. A file that a
// running self-test holds stays; links are never followed. One log line
// when anything was removed.
void sweepSelfTestLeftovers();
// A check's line of the self-tests: "ok  " or "FAIL", a blank, the text,
// and for a failed check with a detail " [" + its first 160 characters + "]".
QString checkLine(const QString& text, bool ok, const QString& detail = {});

} // namespace Sandbox
