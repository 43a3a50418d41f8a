/*
 * Gives each support test a clean, known surrounding and undoes it afterwards. SetUp runs the
 * launcher fixture's fresh start first, then lays its own folders and tools over it and keeps the
 * plist's bytes; TearDown writes those bytes back. setInfo and service change that plist in
 * between, and each change is followed by a Brand reset so that the next read sees it. The archive
 * readers call unzip by its full path, so they do not depend on the tools folder that useZip
 * alters.
 */
#include "tests/support/SupportFixture.h"

#include "Analytics.h"
#include "Brand.h"
#include "Clock.h"
#include "Engine/Engine.h"
#include "Updates/SupportSender.h"
#include "tests/kit/BundleCopy.h"
#include "tests/kit/Kit.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

namespace supporttest {

using apptest::root;
using apptest::support;

void SupportTest::SetUp()
{
    apptest::freshStart();
    SupportSender::resetForTests();
    m_temp = root() + QStringLiteral("/tmp");
    QDir(m_temp).removeRecursively();
    QDir().mkpath(m_temp);
    m_tmpdir = std::make_unique<kit::ScopedEnv>("TMPDIR", QFile::encodeName(m_temp));
    m_plist = root() + QStringLiteral("/Test.app/Contents/Info.plist");
    // Must be read before any setInfo, because TearDown restores exactly these bytes.
    m_plainPlist = kit::readFile(m_plist);
    useZip(true);
    apptest::tools().add(QStringLiteral("df"));
    apptest::tools().script(QStringLiteral("df"),
                            QStringLiteral("out Filesystem      Size  Used Avail Use% Mounted on\nout ") +
                                QLatin1String(kDfLastLine) + QLatin1Char('\n'));
    // TearDown leaves this folder alone, so it is emptied here, before the next test looks into
    // it.
    QDir(root() + QStringLiteral("/home")).removeRecursively();
    QDir().mkpath(root() + QStringLiteral("/home"));
}

void SupportTest::TearDown()
{
    Clock::install(nullptr);
    // The models go first: nothing of theirs may still run on the server.
    SupportSender::resetForTests();
    Engine::resetForTests();
    m_service.reset();
    kit::writeFile(m_plist, m_plainPlist);
    Brand::resetForTests();
    // TMPDIR goes back to its former value before the folder it names is deleted.
    m_tmpdir.reset();
    QDir(m_temp).removeRecursively();
}

QStringList SupportTest::leftInTemp() const
{
    QStringList out;
    QDirIterator it(m_temp, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(m_temp).relativeFilePath(it.next());
    // The iterator promises no order; sorting makes the list comparable.
    out.sort();
    return out;
}

QString SupportTest::logs() const
{
    return support() + QStringLiteral("/logs");
}

void SupportTest::writeLog(const QString& relative, const QByteArray& data) const
{
    kit::writeFile(logs() + QLatin1Char('/') + relative, data);
}

void SupportTest::useZip(bool on) const
{
    const QString link = apptest::tools().path() + QStringLiteral("/zip");
    // QFile::link does not replace an existing file, so the old link goes first and repeated calls
    // work.
    QFile::remove(link);
    if (on)
        QFile::link(QStringLiteral("/usr/bin/zip"), link);
}

// An empty string keeps the key with an empty value; nullopt takes the key out.
void SupportTest::setInfo(const QString& key, const std::optional<QString>& value)
{
    if (value) {
        kit::setInfoString(m_plist, key, *value);
    } else {
        QByteArray plist = kit::readFile(m_plist);
        const QByteArray entry = "<key>" + key.toUtf8() + "</key>";
        const qsizetype at = plist.indexOf(entry);
        if (at >= 0) {
            // The cut runs to the next "</string>", 9 characters long, so the key must have a
            // string value. With the key at 100 and the end tag at 140, 49 bytes go.
            const qsizetype end = plist.indexOf("</string>", at);
            plist.remove(at, end + 9 - at);
            kit::writeFile(m_plist, plist);
        }
    }
    Brand::resetForTests();
}

kit::HttpTestServer& SupportTest::service()
{
    // Started on first use only; later calls return the same server with its routes.
    if (!m_service) {
        m_service = std::make_unique<kit::HttpTestServer>();
        setInfo(QStringLiteral("MTGOServiceURL"), m_service->url());
    }
    return *m_service;
}

QStringList SupportTest::entries(const QString& archive)
{
    const kit::RunResult r = kit::run(QStringLiteral("/usr/bin/unzip"), {QStringLiteral("-Z1"), archive});
    return QString::fromUtf8(r.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QString SupportTest::unpack(const QString& archive)
{
    // The counter gives unpacked-1, unpacked-2 and so on within a test and starts over in the
    // next, hence the removal.
    const QString into = root() + QStringLiteral("/unpacked-%1").arg(++m_unpacked);
    QDir(into).removeRecursively();
    QDir().mkpath(into);
    kit::run(QStringLiteral("/usr/bin/unzip"), {QStringLiteral("-q"), archive, QStringLiteral("-d"), into});
    return into;
}

QByteArray SupportTest::member(const QString& archive, const QString& name)
{
    return kit::run(QStringLiteral("/usr/bin/unzip"), {QStringLiteral("-p"), archive, name}).out;
}

QList<QJsonObject> SupportTest::queuedEvents()
{
    return kit::queuedEvents(support());
}

QByteArray noise(qsizetype size, quint32 seed)
{
    QByteArray out(size, '\0');
    quint32 x = seed;
    for (char& c : out) {
        // Unsigned arithmetic wraps at 32 bits, and the top byte is taken because the low bits
        // repeat quickly. Seed 0 gives x = 1013904223 and a first byte of 60. Equal seeds give
        // equal bytes.
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

QByteArray numbered(qsizetype size)
{
    QByteArray out(size, '\0');
    // Byte 99 is a line feed in place of '9', byte 100 is '0' again and byte 123 is '3'. A size of
    // 250 ends without a line feed.
    for (qsizetype i = 0; i < size; ++i)
        out[i] = (i % 100 == 99) ? '\n' : static_cast<char>('0' + i % 10);
    return out;
}

} // namespace supporttest
