/*
 * Builds a fake Wine runtime folder out of copies of one program and small PE images, and reads
 * back what those copies and their prefixes hold. FakeRuntime::create() lays out the files and
 * writes the manifest last; tests then steer the copies through the script file and read their
 * calls from the record file, both in bin. FakeRegistry stands apart: it parses a prefix's
 * registry files once, in its constructor, so changes made afterwards need a new object.
 */
#include "tests/kit/FakeRuntime.h"
#include "tests/kit/FrameworkPackage.h"
#include "tests/kit/Kit.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

namespace kit {

QString fakeWinePath()
{
    return buildDir() + QStringLiteral("/tests/kit/fakewine/fakewine");
}

QByteArray peImage(quint16 machine)
{
    // Zero-filled, so bytes 61 to 63 stay 0 and the four-byte little-endian offset at 60 reads as
    // 64.
    QByteArray image(128, '\0');
    image[0] = 'M';
    image[1] = 'Z';
    image[60] = 64;  // PE header at 64
    // The length is given because the literal holds NUL bytes, at which a plain conversion would
    // stop.
    image.replace(64, 4, QByteArray("PE\0\0", 4));
    // The machine follows the four signature bytes, low byte first: 0x8664 puts 0x64 at 68 and
    // 0x86 at 69.
    image[68] = char(machine & 0xFF);
    image[69] = char(machine >> 8);
    return image;
}

quint16 nativePeMachine()
{
    return FrameworkPackage::peMachine(FrameworkPackage::nativeArchitecture());
}

QList<FakeWineCall> readFakeWineRecord(const QString& path)
{
    QList<FakeWineCall> calls;
    for (const QJsonObject& o : readJsonLines(path)) {
        FakeWineCall call;
        call.program = o.value(QStringLiteral("program")).toString();
        const QJsonArray argv = o.value(QStringLiteral("argv")).toArray();
        for (qsizetype i = 1; i < argv.size(); ++i)
            call.args << argv[i].toString();
        call.cwd = o.value(QStringLiteral("cwd")).toString();
        const QJsonObject env = o.value(QStringLiteral("env")).toObject();
        for (auto it = env.begin(); it != env.end(); ++it)
            call.env.insert(it.key(), it.value().toString());
        call.pid = o.value(QStringLiteral("pid")).toInteger();
        calls << call;
    }
    return calls;
}

FakeRegistry::FakeRegistry(const QString& prefix)
{
    // Wine's files: keys relative to the file's root with their backslashes
    // doubled, a time after the closing bracket; values in registry-file
    // syntax, their names quoted with \\ and \" escaped.
    static const std::pair<const char*, const char*> files[] = {
        {"system.reg", "HKEY_LOCAL_MACHINE\\"}, {"user.reg", "HKEY_CURRENT_USER\\"}, {"userdef.reg", "HKEY_USERS\\.Default\\"}};
    // The key starts empty for each file, so values before its first section header are dropped by
    // the check below.
    for (const auto& [file, root] : files) {
        QString key;
        const QString text = QString::fromUtf8(readFile(prefix + QLatin1Char('/') + QLatin1String(file)));
        for (const QString& line : text.split(QLatin1Char('\n'))) {
            if (line.startsWith(QLatin1Char('['))) {
                // The last bracket is taken because a key name may hold brackets itself. In
                // user.reg, [Software\\Wine] 1700000000 becomes HKEY_CURRENT_USER\Software\Wine.
                key = QLatin1String(root) + line.mid(1, line.lastIndexOf(QLatin1Char(']')) - 1).replace(QStringLiteral("\\\\"), QStringLiteral("\\"));
                continue;
            }
            QString name;
            // Index 1 is already right for a default value: in @="text" the equals sign follows
            // the @ directly. For a quoted name the loop moves it on to the closing quote, and the
            // step after it to the equals sign.
            qsizetype at = 1;
            if (line.startsWith(QLatin1Char('"'))) {
                for (; at < line.size() && line[at] != QLatin1Char('"'); ++at) {
                    if (line[at] == QLatin1Char('\\') && at + 1 < line.size())
                        ++at;
                    name += line[at];
                }
                ++at;
            } else if (!line.startsWith(QLatin1Char('@'))) {
                continue;
            }
            if (key.isEmpty() || at >= line.size() || line[at] != QLatin1Char('='))
                continue;
            // A default value is stored under the name @. The data stays as written, quotes
            // included, and a later line of the same name replaces the earlier one.
            m_values.insert(folded(key + QLatin1Char('\\') + (name.isEmpty() ? QStringLiteral("@") : name)), line.mid(at + 1));
        }
    }
}

// Both the constructor and the lookups pass names through here, so the two sides always agree.
// HKEY_CLASSES_ROOT\.txt\@ becomes hkey_local_machine\software\classes\.txt\@.
QString FakeRegistry::folded(const QString& name)
{
    const QString root = QStringLiteral("HKEY_CLASSES_ROOT\\");
    if (name.startsWith(root, Qt::CaseInsensitive))
        return (QStringLiteral("HKEY_LOCAL_MACHINE\\Software\\Classes\\") + name.mid(root.size())).toLower();
    return name.toLower();
}

QString FakeRegistry::value(const QString& name, const QString& fallback) const
{
    return m_values.value(folded(name), fallback);
}

bool FakeRegistry::contains(const QString& name) const
{
    return m_values.contains(folded(name));
}

FakeRegistry fakeRegistry(const QString& prefix)
{
    return FakeRegistry(prefix);
}

FakeRuntime FakeRuntime::create(const QString& root, const Options& options)
{
    FakeRuntime r;
    // Set before defaultManifest() runs below, which reads it to decide on the graphics entries.
    r.m_graphics = options.graphics;
    r.root = root;
    r.bin = root + QStringLiteral("/bin");
    r.wine = r.bin + QStringLiteral("/wine");
    r.wineserver = r.bin + QStringLiteral("/wineserver");
    r.wineloader = r.bin + QStringLiteral("/wineloader");
    QDir().mkpath(r.bin);
    const QByteArray program = readFile(fakeWinePath());
    for (const QString& path : {r.wine, r.wineserver, r.wineloader})
        writeFile(path, program, true);
    // A symbolic link, which is made whether or not its target exists.
    QFile::link(QStringLiteral("/usr/bin/7zz"), r.bin + QStringLiteral("/7zz"));
    writeFile(root + QStringLiteral("/lib/wine/unix/winemac.drv.so"), program);
    writeFile(root + QStringLiteral("/lib/wine/windows/ntdll.dll"), peImage(nativePeMachine()));
    if (options.graphics) {
        // The extra bytes make this file differ from ntdll.dll, which otherwise has the same
        // image.
        writeFile(root + QStringLiteral("/lib/dxvk/d3d9.dll"), peImage(nativePeMachine()) + QByteArray("dxvk"));
        writeFile(root + QStringLiteral("/lib/libMoltenVK.so"), program);
    }
    r.writeManifest(r.defaultManifest());
    return r;
}

QJsonObject FakeRuntime::defaultManifest() const
{
    QJsonObject m{
        {QStringLiteral("schemaVersion"), 2},
        {QStringLiteral("dockProtocolVersion"), 5},
        {QStringLiteral("architecture"), FrameworkPackage::nativeArchitecture()},
        {QStringLiteral("minimumMacOSVersion"), QStringLiteral("13.0")},
        {QStringLiteral("wine"), QStringLiteral("bin/wine")},
        {QStringLiteral("wineLoader"), QStringLiteral("bin/wineloader")},
        {QStringLiteral("wineserver"), QStringLiteral("bin/wineserver")},
        {QStringLiteral("macDriver"), QStringLiteral("lib/wine/unix/winemac.drv.so")},
        {QStringLiteral("windowsRuntime"), QStringLiteral("lib/wine/windows/ntdll.dll")},
    };
    // These entries appear under the same condition as the files in create(), so the default
    // manifest names no graphics file that was not written.
    if (m_graphics) {
        m.insert(QStringLiteral("direct3D9"), QStringLiteral("lib/dxvk/d3d9.dll"));
        m.insert(QStringLiteral("vulkanLibrary"), QStringLiteral("lib/libMoltenVK.so"));
    }
    return m;
}

void FakeRuntime::writeManifest(const QJsonObject& manifest) const
{
    writeManifestText(QJsonDocument(manifest).toJson());
}

// Takes the bytes unchecked, so a test can also write a manifest that is not valid JSON.
void FakeRuntime::writeManifestText(const QByteArray& text) const
{
    writeFile(root + QStringLiteral("/runtime.json"), text);
}

void FakeRuntime::setScript(const QJsonObject& script) const
{
    writeFile(bin + QStringLiteral("/fakewine-script.json"), QJsonDocument(script).toJson());
}

QString FakeRuntime::recordPath() const
{
    return bin + QStringLiteral("/fakewine-record.jsonl");
}

QList<FakeWineCall> FakeRuntime::calls() const
{
    // Reads the file again each time, so the list includes calls recorded since the last look.
    return readFakeWineRecord(recordPath());
}

} // namespace kit
