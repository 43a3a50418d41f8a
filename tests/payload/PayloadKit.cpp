#include "tests/payload/PayloadKit.h"

#include "tests/kit/BundleCopy.h"
#include "tests/kit/FakeRuntime.h"
#include "tests/kit/FrameworkPackage.h"
#include "tests/kit/HttpTestServer.h"
#include "tests/kit/Stragglers.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <cctype>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace payloadtest {

QString sha256Hex(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

QString stubsDir()
{
    return QStringLiteral(PAYLOAD_TEST_STUBS);
}

// The value holds single backslashes, with the hive name written out in full.
const QByteArray kClickOnceKey =
    "HKEY_CURRENT_USER\\Software\\Classes\\Software\\Microsoft\\Windows\\CurrentVersion\\Deployment\\SideBySide\\2.0";

// The digest comes from the bytes argument, not from the file at path, so a caller can pin a
// digest that differs from the file. The name AUDIOPATCH gives the keys AUDIOPATCH_SOURCE and
// AUDIOPATCH_SHA256.
QMap<QString, QString> pinned(const QString& name, const QString& path, const QByteArray& bytes)
{
    return {{name + QStringLiteral("_SOURCE"), path}, {name + QStringLiteral("_SHA256"), sha256Hex(bytes)}};
}

// Looks up the real user id in the password database, so USER or LOGNAME in the environment has no
// effect. Empty when the id has no entry.
QString loginName()
{
    const passwd* pw = ::getpwuid(::getuid());
    return pw ? QString::fromLocal8Bit(pw->pw_name) : QString();
}

namespace {

// Copies only the files directly inside the source folder, hidden ones included; subfolders are
// not entered. Stops at the first failure and leaves the files copied so far.
bool copyTree(const QString& from, const QString& to)
{
    QDir().mkpath(to);
    QDirIterator it(from, QDir::Files | QDir::Hidden);
    while (it.hasNext()) {
        const QString f = it.next();
        const QString target = to + QLatin1Char('/') + QFileInfo(f).fileName();
        // QFile::copy refuses to overwrite an existing file, so an older copy has to go first.
        QFile::remove(target);
        if (!QFile::copy(f, target))
            return false;
    }
    return true;
}

} // namespace

PayloadBundle::PayloadBundle()
{
    const QString built = kit::bundleDir() + QStringLiteral("/Contents/Resources/payload");
    QDir().mkpath(bundle() + QStringLiteral("/Contents/MacOS"));
    // The checks short-circuit: without a valid temporary folder and a built install.sh nothing is
    // copied. The remaining setup runs either way, so m_ok is what tells whether the bundle is
    // usable.
    m_ok = m_dir.isValid() && QFileInfo(built + QStringLiteral("/install.sh")).isFile() && copyTree(built, payload())
           && QFile::copy(stubsDir() + QStringLiteral("/stub-prefixprep"), prefixprep());
    QDir().mkpath(tmp());
    QDir().mkpath(root() + QStringLiteral("/home"));
    // These two writes come after the copy so that they take the place of any settings and digest
    // brought over from the built payload.
    writeSources({});
    writeArm64Digest({});
}

PayloadBundle::~PayloadBundle()
{
    // Members are destroyed after this body, so processes still using the root are ended while
    // m_dir exists.
    if (m_dir.isValid())
        kit::endProcessesUsing(root());
}

// Writes one KEY=value line per entry, in key order, with no quoting or escaping. An entry missing
// from the map is missing from the new text, so callers pass the full set each time.
void PayloadBundle::writeSources(const QMap<QString, QString>& sources) const
{
    QByteArray text = "# test settings\n";
    for (auto it = sources.begin(); it != sources.end(); ++it)
        text += it.key().toUtf8() + '=' + it.value().toUtf8() + '\n';
    kit::writeFile(payload() + QStringLiteral("/sources.conf"), text);
}

void PayloadBundle::writeArm64Digest(const QByteArray& text) const
{
    kit::writeFile(payload() + QStringLiteral("/wine-arm64.sha256"), text);
}

// Leaves WINE_ARM64_SOURCE as the only setting; a test that needs more must call writeSources
// afterwards with this entry included. The digest goes to its own file, not to sources.conf.
QString PayloadBundle::pinArm64Runtime(const QString& archive, const QByteArray& bytes) const
{
    const QString digest = sha256Hex(bytes);
    writeArm64Digest(digest.toLatin1() + '\n');
    writeSources({{QStringLiteral("WINE_ARM64_SOURCE"), archive}});
    return digest;
}

// Creates the file in the root but does not touch sources.conf. The returned entries take effect
// once the caller passes them to writeSources.
QMap<QString, QString> PayloadBundle::audioPatch(const QByteArray& bytes) const
{
    const QString path = root() + QStringLiteral("/AudioPatch.exe");
    kit::writeFile(path, bytes);
    return pinned(QStringLiteral("AUDIOPATCH"), path, bytes);
}

// Both program names get a copy of the same stub, and older files of those names are replaced.
void PayloadBundle::installFakeWine(const QString& binDir) const
{
    QDir().mkpath(binDir);
    for (const char* name : {"wine", "wineserver"}) {
        const QString target = binDir + QLatin1Char('/') + QLatin1String(name);
        QFile::remove(target);
        QFile::copy(stubsDir() + QStringLiteral("/fake-wine"), target);
    }
}

// Entries are named relative to top through -C, so the archive does not contain the top folder
// itself. Names starting with a dot directly in top are not listed and stay out. Returns the
// archive's bytes, ready for a digest, or nothing when tar fails.
QByteArray packFolder(const QString& top, const QString& path)
{
    const QStringList entries = QDir(top).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    const kit::RunResult r = kit::run(QStringLiteral("tar"),
                                      QStringList{QStringLiteral("-czf"), path, QStringLiteral("-C"), top} + entries);
    if (r.exitCode != 0)
        return {};
    return kit::readFile(path);
}

namespace {

// A new folder in the bundle's root for the contents of an archive.
QString archiveSource(const QString& root)
{
    // The counter lasts for the whole process, giving archive-src-1, then archive-src-2, so
    // archives made from one bundle never mix their contents. Only the path is formed here; the
    // callers fill the folder.
    static int serial = 0;
    return root + QStringLiteral("/archive-src-") + QString::number(++serial);
}

} // namespace

// Both binPath and the keys of extra are relative to the archive's top. The extra files are
// written after the stubs, so one with the same path lands on top of the stub.
QByteArray PayloadBundle::makeRuntimeArchive(const QString& path, const QString& binPath,
                                             const QMap<QString, QByteArray>& extra) const
{
    const QString top = archiveSource(root());
    installFakeWine(top + QLatin1Char('/') + binPath);
    for (auto it = extra.begin(); it != extra.end(); ++it)
        kit::writeFile(top + QLatin1Char('/') + it.key(), it.value());
    return packFolder(top, path);
}

// The folders inside match the ones scriptEnv expects for arm64 below wine-arm64 in the support
// folder.
QByteArray PayloadBundle::makeArm64Runtime(const QString& path) const
{
    const QString top = archiveSource(root());
    kit::FakeRuntime::create(top + QStringLiteral("/MTGO.app/Contents/Resources"), {.graphics = true});
    return packFolder(top, path);
}

// Starts from the common fake runtime and reshapes it, ending in the path scriptEnv uses for the
// other engine below the wine folder. Returns empty bytes if a library cannot be moved or packing
// fails.
QByteArray PayloadBundle::makeX86_64Runtime(const QString& path) const
{
    const QString top = archiveSource(root());
    const QString runtime = top + QStringLiteral("/Wine Staging.app/Contents/Resources/wine");
    const kit::FakeRuntime rt = kit::FakeRuntime::create(runtime);
    // Wine's own layout: one program for wine and its loader, the libraries
    // in per-architecture folders, no manifest.
    QFile::remove(runtime + QStringLiteral("/runtime.json"));
    QFile::remove(rt.wineloader);
    // QFile::rename does not create missing folders, so both targets must exist before the moves.
    QDir().mkpath(runtime + QStringLiteral("/lib/wine/x86_64-unix"));
    QDir().mkpath(runtime + QStringLiteral("/lib/wine/x86_64-windows"));
    if (!QFile::rename(runtime + QStringLiteral("/lib/wine/unix/winemac.drv.so"),
                       runtime + QStringLiteral("/lib/wine/x86_64-unix/winemac.drv.so")) ||
        !QFile::rename(runtime + QStringLiteral("/lib/wine/windows/ntdll.dll"),
                       runtime + QStringLiteral("/lib/wine/x86_64-windows/ntdll.dll")))
        return {};
    return packFolder(top, path);
}

// Puts the stub checkpoints.sh in place of the payload's own. If the copy fails, the payload is
// left with none.
bool PayloadBundle::useCheckpoints() const
{
    const QString target = payload() + QStringLiteral("/checkpoints.sh");
    QFile::remove(target);
    return QFile::copy(stubsDir() + QStringLiteral("/checkpoints.sh"), target);
}

bool PayloadBundle::useTool(const QString& tool) const
{
    QFile::remove(prefixprep());
    return QFileInfo(tool).isExecutable() && QFile::copy(tool, prefixprep());
}

// Clears every WINE variable, then points the temp folder and the two stub records into this
// bundle. Callers that need WINE or WINESERVER must set them after this call, as scriptEnv does.
QProcessEnvironment PayloadBundle::scriptWorld(QProcessEnvironment env) const
{
    // keys() returns a separate list, so removing entries does not disturb the loop.
    for (const QString& key : env.keys()) {
        if (key.startsWith(QLatin1String("WINE")) || key == QLatin1String("CURL_CA_BUNDLE"))
            env.remove(key);
    }
    env.insert(QStringLiteral("TMPDIR"), tmp());
    env.insert(QStringLiteral("FAKEWINE_RECORD"), wineRecord());
    env.insert(QStringLiteral("STUB_RECORD"), prefixprepRecord());
    return env;
}

// Drops the host's MTGO_ variables and moves HOME into the root, so a developer's own setup does
// not change a test's outcome.
QProcessEnvironment PayloadBundle::baseEnv() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString& key : env.keys()) {
        if (key.startsWith(QLatin1String("MTGO_")))
            env.remove(key);
    }
    env.insert(QStringLiteral("HOME"), root() + QStringLiteral("/home"));
    return scriptWorld(env);
}

// Same as upgradeEnv plus the two switches that hold back the launch and the app.
QProcessEnvironment PayloadBundle::installEnv() const
{
    QProcessEnvironment env = upgradeEnv();
    env.insert(QStringLiteral("MTGO_NO_LAUNCH"), QStringLiteral("1"));
    env.insert(QStringLiteral("MTGO_NO_APP"), QStringLiteral("1"));
    return env;
}

QProcessEnvironment PayloadBundle::upgradeEnv() const
{
    QProcessEnvironment env = baseEnv();
    env.insert(QStringLiteral("MTGO_SUPPORT"), support());
    return env;
}

// Any engine name other than arm64 gets the x86-64 paths. For arm64 the prefix is prefix-arm64 and
// MTGO_ENGINE and MTGO_WINE_LIBS are set too; otherwise those two stay absent, since baseEnv has
// cleared them.
QProcessEnvironment PayloadBundle::scriptEnv(const QString& engine) const
{
    QProcessEnvironment env = baseEnv();
    const bool arm = engine == QLatin1String("arm64");
    const QString wineBin = arm ? support() + QStringLiteral("/wine-arm64/MTGO.app/Contents/Resources/bin")
                                : support() + QStringLiteral("/wine/Wine Staging.app/Contents/Resources/wine/bin");
    env.insert(QStringLiteral("MTGO_SUPPORT"), support());
    env.insert(QStringLiteral("MTGO_PREFIX"), support() + (arm ? QStringLiteral("/prefix-arm64") : QStringLiteral("/prefix")));
    env.insert(QStringLiteral("MTGO_WINEBIN"), wineBin);
    env.insert(QStringLiteral("WINE"), wineBin + QStringLiteral("/wine"));
    env.insert(QStringLiteral("WINESERVER"), wineBin + QStringLiteral("/wineserver"));
    if (arm) {
        env.insert(QStringLiteral("MTGO_ENGINE"), QStringLiteral("arm64"));
        env.insert(QStringLiteral("MTGO_WINE_LIBS"), support() + QStringLiteral("/wine-arm64/MTGO.app/Contents/Resources/lib"));
    }
    return env;
}

// The script is named relative to the payload folder and handed to bash as an argument, so it
// needs no executable bit.
kit::RunResult PayloadBundle::run(const QString& script, const QProcessEnvironment& env, int timeoutMs) const
{
    return kit::run(QStringLiteral("/bin/bash"), {payload() + QLatin1Char('/') + script}, env, timeoutMs, root());
}

// Collects, in log order, the text after the first status marker of each line; lines without one
// are skipped.
QStringList PayloadBundle::statusHistory() const
{
    QStringList out;
    const QByteArray log = kit::readFile(support() + QStringLiteral("/logs/install.log"));
    for (const QByteArray& line : log.split('\n')) {
        const int at = line.indexOf(": status: ");
        // The marker is 10 characters long: in "x: status: ready" it starts at 1, so the text from
        // 11 on is "ready".
        if (at >= 0)
            out << QString::fromUtf8(line.mid(at + 10));
    }
    return out;
}

QString PayloadBundle::status() const
{
    return QString::fromUtf8(kit::readFile(support() + QStringLiteral("/status"))).trimmed();
}

// Reports dot-named entries at any depth of the support folder unless they are on the allowed
// list, plus what remains in the temp folder under any name. A script that tidies up after itself
// yields an empty list. A new permanent dot file must be added to the list.
QStringList PayloadBundle::leftovers() const
{
    static const QStringList allowed{QStringLiteral(".install.lock"), QStringLiteral(".version"),
                                     QStringLiteral(".mtgo-arm64-ready"), QStringLiteral(".mtgo-dotnet48"),
                                     QStringLiteral(".mtgo-config-version"),
                                     QStringLiteral(".mtgo-framework.sha256"), QStringLiteral(".mtgo-native-images.sha256")};
    QStringList out;
    // Without the Hidden flag the iterator would pass over the very names looked for; System
    // brings in broken links.
    QDirIterator it(support(), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString name = it.fileName();
        if (name.startsWith(QLatin1Char('.')) && !allowed.contains(name))
            out << path;
    }
    for (const QString& name : QDir(tmp()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
        out << tmp() + QLatin1Char('/') + name;
    return out;
}

// Only forms the path; useTool is where the file is checked for being executable.
QString prefixprepTestBuild()
{
    return kit::buildDir() + QStringLiteral("/tests/prefixprep/prefixprep_testbuild");
}

namespace {

const kit::FrameworkPackage& sharedPackage()
{
    // The package is built once, on first use, and shared by the whole process. The folder is
    // declared first so that it is destroyed last and outlives the package built in it.
    static QTemporaryDir folder;
    static const kit::FrameworkPackage built = kit::FrameworkPackage::build(folder.path(), {});
    return built;
}

} // namespace

// Each object has its own server and catalogue file, while the package behind them is shared. The
// server has to exist before the catalogue, which is written from it.
FrameworkDownloads::FrameworkDownloads(const QString& folder)
    : m_server(std::make_unique<kit::HttpTestServer>())
    , m_catalogue(folder + QStringLiteral("/catalogue.json"))
{
    sharedPackage().serve(*m_server);
    sharedPackage().writeCatalogue(m_catalogue, *m_server);
}

// Destroying the unique_ptr needs the complete HttpTestServer type, which is included here.
FrameworkDownloads::~FrameworkDownloads() = default;

const kit::FrameworkPackage& FrameworkDownloads::package() const
{
    return sharedPackage();
}

void FrameworkDownloads::addTo(QProcessEnvironment& env) const
{
    env.insert(QStringLiteral("PREFIXPREP_TEST_CATALOGUE"), m_catalogue);
}

// Asks the install check program about a support folder, with HOME and the settings folder
// pointing at a fresh temporary one. True needs both exit code 0 and the answer "installed" with
// the engine's name.
bool installedFor(const QString& support, const QString& engine, const QString& bundle)
{
    const bool arm = engine == QLatin1String("arm64");
    QTemporaryDir world;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString& key : env.keys()) {
        if (key.startsWith(QLatin1String("CORVELLE_")) || key.startsWith(QLatin1String("MTGO_")))
            env.remove(key);
    }
    // An empty settings store: the engine is the host's default.
    env.insert(QStringLiteral("MTGO_SUPPORT"), support);
    env.insert(QStringLiteral("HOME"), world.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), world.path());
    env.insert(QStringLiteral("CORVELLE_HOST_ARCH"), arm ? QStringLiteral("arm64") : QStringLiteral("x86_64"));
    // With no bundle given, the path names an app that does not exist in the temporary folder.
    env.insert(QStringLiteral("CORVELLE_BUNDLE"), bundle.isEmpty() ? world.path() + QStringLiteral("/Corvelle.app") : bundle);
    const kit::RunResult r = kit::run(QStringLiteral(PAYLOAD_INSTALLCHECK), {}, env, 30000);
    const QByteArray answer = r.out.trimmed();
    // Any other output, such as an answer for a different engine, fails the test here instead of
    // passing as "not installed". The check is not fatal, so the function still returns.
    EXPECT_TRUE(answer == "installed " + engine.toUtf8() || answer == "not installed " + engine.toUtf8())
        << r.out.constData() << r.err.constData();
    return r.exitCode == 0 && answer == "installed " + engine.toUtf8();
}

// Swaps the x86-64 archive and its digest for a folder, in its own copy of the map. The new
// sources.conf stays in place for later runs.
kit::RunResult PayloadBundle::installWithSystemWine(const QString& folder, QMap<QString, QString> sources) const
{
    sources.remove(QStringLiteral("WINE_X86_64_SOURCE"));
    sources.remove(QStringLiteral("WINE_X86_64_SHA256"));
    sources.insert(QStringLiteral("WINE_X86_64_SYSTEM"), folder);
    writeSources(sources);
    return run(QStringLiteral("install.sh"), installEnv());
}

// Returns the program's path, or an empty string on failure. Works once per bundle, because
// neither the copies nor the links replace existing files.
QString PayloadBundle::makeLaunchable() const
{
    const QString built = kit::bundleDir() + QStringLiteral("/Contents");
    const QString contents = bundle() + QStringLiteral("/Contents");
    if (!QFile::copy(built + QStringLiteral("/MacOS/Corvelle"), contents + QStringLiteral("/MacOS/Corvelle")) ||
        !QFile::copy(built + QStringLiteral("/Info.plist"), contents + QStringLiteral("/Info.plist")))
        return {};
    // A copy takes over the source's permissions, which may be read-only; this lets a test edit
    // it.
    QFile::setPermissions(contents + QStringLiteral("/Info.plist"), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QDir resources(built + QStringLiteral("/Resources"));
    for (const QString& name : resources.entryList(QDir::AllEntries | QDir::NoDotAndDotDot)) {
        // The payload is not linked, as the bundle has its own copy that tests alter.
        if (name != QLatin1String("payload") &&
            !QFile::link(resources.filePath(name), contents + QStringLiteral("/Resources/") + name))
            return {};
    }
    return contents + QStringLiteral("/MacOS/Corvelle");
}

QProcessEnvironment PayloadBundle::launcherEnv(const QString& toolsDir) const
{
    return scriptWorld(kit::launcherEnv(root(), toolsDir));
}

// Returns without waiting, and the caller keeps the process. Environment and input must be set
// before start to count. The null device gives a script that reads input an end of file instead of
// a wait.
void startScript(QProcess& process, const QString& path, const QProcessEnvironment& env)
{
    process.setProcessEnvironment(env);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(QStringLiteral("/bin/bash"), {path});
}

// After the time limit it returns whatever was read last, so callers must check the size.
QList<qint64> waitForPids(const QString& file, int count)
{
    QList<qint64> pids;
    kit::waitUntil(
        [&] {
            // Each poll reads the whole file again; without clearing, two lines read twice would
            // count as four.
            pids.clear();
            for (const QByteArray& line : kit::readFile(file).split('\n')) {
                if (!line.isEmpty())
                    pids << line.toLongLong();
            }
            return pids.size() >= count;
        },
        kSafetyNetMs);
    return pids;
}

// A zombie counts as ended: it has exited and only waits for its parent to collect it.
bool processEnded(qint64 pid)
{
    const QByteArray stat = kit::readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.isEmpty())
        return true;
    // The program name stands in parentheses and may itself contain one, so the last is searched
    // for. In "42 (sh) Z 1" it is at 6 and the state letter at 8.
    const qsizetype close = stat.lastIndexOf(')');
    return close > 0 && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

// Maps each relative path to a value that two snapshots can be compared by: folders end in a slash
// with no content, links hold their target, and files hold their bytes plus a mark when
// executable.
QMap<QString, QByteArray> snapshot(const QString& root)
{
    QMap<QString, QByteArray> out;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        // Skips the root and its slash, so root must not end in one: "/t/a/b/c" under "/t/a" gives
        // "b/c".
        const QString rel = path.mid(root.size() + 1);
        // Links are tested first, because isDir follows them and would record a linked folder as a
        // real one.
        if (info.isSymLink())
            out.insert(rel, "-> " + QFile::encodeName(info.symLinkTarget()));
        else if (info.isDir())
            out.insert(rel + QLatin1Char('/'), {});
        else
            out.insert(rel, kit::readFile(path) + (info.isExecutable() ? " (x)" : ""));
    }
    return out;
}

// lstat does not follow links, so a dangling link counts as existing.
bool entryExists(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// GoogleTest allows only letters, digits and underscores in parameter names. Different texts can
// end up equal: "a-b" and "a_b" both give "a_b".
std::string testName(std::string text)
{
    for (char& ch : text) {
        // isalnum is undefined for negative values, which a plain char can hold.
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    }
    return text;
}

bool isAscii(const QByteArray& bytes)
{
    for (char c : bytes) {
        // Where char is signed, a byte such as 0xC3 is negative and would pass the comparison
        // without the cast.
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

QByteArray lastLine(const QByteArray& out)
{
    // Trimming first drops the final newline, which would otherwise make the last piece empty.
    const QList<QByteArray> lines = out.trimmed().split('\n');
    return lines.isEmpty() ? QByteArray() : lines.last().trimmed();
}

} // namespace payloadtest
