#pragma once
// A fake Wine runtime folder for tests: "runtime.json", the fake Wine
// program copied in as bin/wine, bin/wineserver and bin/wineloader (copies,
// so /proc/PID/exe names the runtime's own file), Debian's real 7zz linked
// in as bin/7zz, an ELF library standing for the Mac driver, and PE files
// of this machine's processor standing for the Windows-side library and,
// optionally, DXVK (with an ELF MoltenVK stand-in).
//
// The fake Wine records every call in bin/fakewine-record.jsonl and follows
// bin/fakewine-script.json (see tests/kit/fakewine/FakeWine.cpp).

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

namespace kit {

// The built fake Wine program.
QString fakeWinePath();

// A minimal PE image: "MZ", the PE offset at 60, "PE\0\0" and the machine.
QByteArray peImage(quint16 machine);
// The PE machine of this machine's processor (0x8664 or 0xAA64).
quint16 nativePeMachine();

struct FakeWineCall {
    QString program;        // the name it ran under (wine, wineserver, ...)
    QStringList args;       // without argv[0]
    QString cwd;
    QMap<QString, QString> env;
    qint64 pid = 0;
};

QList<FakeWineCall> readFakeWineRecord(const QString& path);

// The fake Wine's registry of a prefix, read from the prefix's registry
// files. Values are named "KEY\NAME" (the key with its full root name, "@"
// for the default value), compared without regard to case as the registry
// compares them, HKEY_CLASSES_ROOT standing for the machine's
// Software\Classes; the data is in registry-file syntax ("\"text\"", "dword:00000001",
// "hex(7):...").
class FakeRegistry {
public:
    explicit FakeRegistry(const QString& prefix);
    QString value(const QString& name, const QString& fallback = {}) const;
    bool contains(const QString& name) const;

private:
    static QString folded(const QString& name);
    QMap<QString, QString> m_values;   // folded name -> data
};
FakeRegistry fakeRegistry(const QString& prefix);

class FakeRuntime {
public:
    struct Options {
        bool graphics = false;  // DXVK and MoltenVK stand-ins
    };

    // Builds the folder at root (created when missing) and writes the
    // default manifest.
    static FakeRuntime create(const QString& root, const Options& options);
    static FakeRuntime create(const QString& root) { return create(root, Options{}); }

    QString root;
    QString bin;
    QString wine;
    QString wineserver;
    QString wineloader;

    // A manifest naming every file of the folder, schema 2, protocol 5, this
    // machine's architecture.
    QJsonObject defaultManifest() const;
    void writeManifest(const QJsonObject& manifest) const;
    void writeManifestText(const QByteArray& text) const;

    // The fake Wine's script and record.
    void setScript(const QJsonObject& script) const;
    QString recordPath() const;
    QList<FakeWineCall> calls() const;

private:
    bool m_graphics = false;
};

} // namespace kit
