#pragma once
// The support tests' world on top of the launcher's component-test fixture:
// a temporary folder of the test's own (TMPDIR) so that what a report leaves
// there can be seen, Debian's zip standing in the tools folder, a df
// stand-in with a fixed answer, logs to report, the loopback web service
// behind the test bundle's "MTGOServiceURL", and reading archives back with
// unzip.

#include "tests/app/AppFixture.h"
#include "tests/kit/HttpTestServer.h"
#include "tests/kit/ScopedEnv.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace supporttest {

// df's answer in the tests: its last line goes into "system.txt".
inline constexpr const char* kDfLastLine = "/dev/vda1        98G   41G   52G  45% /";

class SupportTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The test's temporary folder (TMPDIR while the test runs).
    QString temp() const { return m_temp; }
    // Every entry left in the temporary folder, relative, sorted.
    QStringList leftInTemp() const;
    QString logs() const;
    // A file in the logs folder (folders made on the way).
    void writeLog(const QString& relative, const QByteArray& data) const;
    // Debian's zip in the tools folder, or none.
    void useZip(bool on) const;
    // Points the test bundle's key at the value (none removes it).
    void setInfo(const QString& key, const std::optional<QString>& value);
    // The web service: a loopback server behind "MTGOServiceURL".
    kit::HttpTestServer& service();

    // The archive's entry names (unzip -Z1), in the archive's order.
    static QStringList entries(const QString& archive);
    // The archive unpacked into a new folder under temp-free test space;
    // returns that folder.
    QString unpack(const QString& archive);
    // One member's bytes (unzip -p).
    static QByteArray member(const QString& archive, const QString& name);
    // The events queued for upload.
    static QList<QJsonObject> queuedEvents();

private:
    QString m_temp;
    QString m_plist;
    QByteArray m_plainPlist;
    int m_unpacked = 0;
    std::unique_ptr<kit::ScopedEnv> m_tmpdir;
    std::unique_ptr<kit::HttpTestServer> m_service;
};

// Bytes that do not compress: a zip of them is as large as they are.
QByteArray noise(qsizetype size, quint32 seed = 12345);
// Bytes whose position can be read off them: byte i is "0123456789"[i % 10],
// with a line feed every 100 bytes.
QByteArray numbered(qsizetype size);

} // namespace supporttest
