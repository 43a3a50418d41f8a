#pragma once
// A copy of the bundle's payload folder in a temporary folder, with the
// build settings a test needs, a stand-in prefixprep at its bundle place,
// fixture archives and a support folder; runs the real scripts with bash.

#include "tests/kit/Kit.h"
#include "tests/kit/Printers.h"

#include <QList>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <string>

namespace kit {
class HttpTestServer;
struct FrameworkPackage;
} // namespace kit

namespace payloadtest {

// How long a payload test waits for an event at most: a safety net as long
// as the longest ctest time-out of the payload tests, so that only a hang
// ends the wait; on a loaded machine a run of a script can take minutes.
constexpr int kSafetyNetMs = 900000;

QString sha256Hex(const QByteArray& data);
QString stubsDir();
// The ClickOnce store's registration key, which repair.sh removes.
extern const QByteArray kClickOnceKey;
// The build settings of an outside file: <name>_SOURCE = path and
// <name>_SHA256 = the digest of bytes.
QMap<QString, QString> pinned(const QString& name, const QString& path, const QByteArray& bytes);
// The user's login name, as the layout uses it for the ClickOnce store.
QString loginName();

class PayloadBundle {
public:
    PayloadBundle();
    // Ends what the scripts and launchers of the test left running in the
    // folder (a script the launcher started goes on after it quits) before
    // the folder goes.
    ~PayloadBundle();
    PayloadBundle(const PayloadBundle&) = delete;
    PayloadBundle& operator=(const PayloadBundle&) = delete;

    bool ok() const { return m_ok; }
    QString root() const { return m_dir.path(); }
    QString bundle() const { return root() + QStringLiteral("/Corvelle.app"); }
    QString payload() const { return bundle() + QStringLiteral("/Contents/Resources/payload"); }
    QString prefixprep() const { return bundle() + QStringLiteral("/Contents/MacOS/prefixprep"); }
    QString fileops() const { return payload() + QStringLiteral("/fileops"); }
    QString support() const { return root() + QStringLiteral("/support"); }
    QString tmp() const { return root() + QStringLiteral("/tmp"); }
    // What the stand-ins record.
    QString wineRecord() const { return root() + QStringLiteral("/wine.record"); }
    QString prefixprepRecord() const { return root() + QStringLiteral("/prefixprep.record"); }

    // Replaces sources.conf with these key=value lines.
    void writeSources(const QMap<QString, QString>& sources) const;
    void writeArm64Digest(const QByteArray& text) const;
    // Makes the archive (with these bytes) the ARM64 runtime of this build:
    // its digest in wine-arm64.sha256, its path as the only source. Returns
    // the digest.
    QString pinArm64Runtime(const QString& archive, const QByteArray& bytes) const;
    // Writes AudioPatch.exe with these bytes into the root; returns its
    // pinned source settings.
    QMap<QString, QString> audioPatch(const QByteArray& bytes) const;

    // A folder with the fake Wine programs ("wine", "wineserver") in bin/
    // under top/<binPath>, plus extra files (relative path -> bytes), packed
    // as a .tar.gz archive at path. Returns the archive's bytes.
    QByteArray makeRuntimeArchive(const QString& path, const QString& binPath,
                                  const QMap<QString, QByteArray>& extra = {}) const;
    // Puts the fake Wine programs into a folder.
    void installFakeWine(const QString& binDir) const;

    // Runtimes the real prefixprep accepts (kit::FakeRuntime: the kit's fake
    // Wine, real 7zz), packed as .tar.gz archives at path; return the
    // archive's bytes. The ARM64 runtime as install-arm64.sh unpacks it, with
    // its runtime.json (for this machine's processor: the tool accepts no
    // other); the x86_64 runtime in the usual Wine layout without a manifest,
    // as install.sh finds it and writes one.
    QByteArray makeArm64Runtime(const QString& path) const;
    QByteArray makeX86_64Runtime(const QString& path) const;

    // Places the test checkpoints (stubs/checkpoints.sh) beside the scripts:
    // runs then record the checkpoints they pass and can be stopped at one
    // (see that file for its environment).
    bool useCheckpoints() const;

    // Puts a built prefixprep (the shipped tool or its test build) where the
    // scripts look for it, in place of the stand-in.
    bool useTool(const QString& tool) const;

    // The environment every run starts from: the system's without MTGO_* and
    // WINE* variables, plus a private HOME and TMPDIR and the stand-ins'
    // record files.
    QProcessEnvironment baseEnv() const;
    // The installation's environment (MTGO_NO_LAUNCH, MTGO_NO_APP,
    // MTGO_SUPPORT) and the runtime upgrade's (MTGO_SUPPORT only).
    QProcessEnvironment installEnv() const;
    QProcessEnvironment upgradeEnv() const;
    // The launcher's script environment for an engine ("arm64", "rosetta").
    QProcessEnvironment scriptEnv(const QString& engine) const;

    kit::RunResult run(const QString& script, const QProcessEnvironment& env, int timeoutMs = kSafetyNetMs) const;
    // Runs install.sh with the system's Wine programs in folder for the x86_64
    // runtime (and no runtime archive), the other sources as given.
    kit::RunResult installWithSystemWine(const QString& folder, QMap<QString, QString> sources) const;

    // Makes the bundle a launcher bundle: the build's Corvelle and
    // Info.plist copied in, the build's other resources linked beside this
    // payload folder. Returns the launcher's path; empty on failure.
    QString makeLaunchable() const;
    // The environment of a launcher run on this support folder (see
    // kit::launcherEnv), with this bundle's TMPDIR and record files.
    QProcessEnvironment launcherEnv(const QString& toolsDir) const;

    // The status lines the script wrote, in order, from install.log.
    QStringList statusHistory() const;
    QString status() const;
    // Entries a run must not leave behind: temporary and staging entries
    // (names beginning with a dot, other than the markers, ".version" and the
    // installation lock, which stays)
    // anywhere in the support folder, and anything in TMPDIR.
    QStringList leftovers() const;

private:
    // The environment without the caller's WINE* and CURL_CA_BUNDLE, with
    // this bundle's TMPDIR and the stand-ins' record files.
    QProcessEnvironment scriptWorld(QProcessEnvironment env) const;

    QTemporaryDir m_dir;
    bool m_ok = false;
};

// Packs the entries of folder top as a .tar.gz archive at path; returns the
// archive's bytes (empty on failure).
QByteArray packFolder(const QString& top, const QString& path);

// The test build of prefixprep: the real tool, with its downloads going where
// $PREFIXPREP_TEST_CATALOGUE says.
QString prefixprepTestBuild();

// The .NET Framework fixture package (built once per program, for this
// machine's processor) and its shim libraries served from a loopback
// server, with the test build's download catalogue pointing there.
class FrameworkDownloads {
public:
    // The catalogue is written into folder.
    explicit FrameworkDownloads(const QString& folder);
    ~FrameworkDownloads();

    const kit::FrameworkPackage& package() const;
    kit::HttpTestServer& server() const { return *m_server; }
    QString catalogue() const { return m_catalogue; }
    // Points a test build run in env at this server.
    void addTo(QProcessEnvironment& env) const;

private:
    std::unique_ptr<kit::HttpTestServer> m_server;
    QString m_catalogue;
};

// Whether the launcher's own installation check (Engine::isInstalled) accepts
// the support folder for the engine ("arm64" or "rosetta"); asked of a small
// program built on the launcher's code, since the launcher fixes its support
// folder once per process. The launcher's bundle is the given one (its
// payload's build settings say whether the build ships the sound fix's
// tool), or none.
bool installedFor(const QString& support, const QString& engine, const QString& bundle = {});

// Starts a payload script with bash in the background.
void startScript(QProcess& process, const QString& path, const QProcessEnvironment& env);
// Waits (up to the safety net) until a stand-in has written count process
// ids, one a line, into file; returns what was read.
QList<qint64> waitForPids(const QString& file, int count);
// The process is gone, or only a zombie is left of it.
bool processEnded(qint64 pid);

// Everything below a folder, links not followed: relative path -> the bytes
// of a file (" (x)" added when it is executable), "-> target" of a link, and
// folders as "<path>/" with no content.
QMap<QString, QByteArray> snapshot(const QString& root);
// Something (of any kind, a dangling link too) is at the path.
bool entryExists(const QString& path);

// A test name made of a text: every character but letters and digits
// becomes "_".
std::string testName(std::string text);

// Output of a script is ASCII only.
bool isAscii(const QByteArray& bytes);
// The last non-empty line of an output.
QByteArray lastLine(const QByteArray& out);

} // namespace payloadtest
