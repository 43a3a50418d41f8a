// Every step text a payload script can write into the status file has an
// entry in every localisation table the bundle ships.

#include "tests/kit/Kit.h"
#include "Localisation.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QRegularExpression>
#include <QSet>

namespace {

const QString kSource = QStringLiteral(CORVELLE_SOURCE_DIR);

// The texts of the scripts' progress calls: progress <percent> "<text>",
// the percent a number, a variable or an arithmetic expression.
QStringList scriptStepTexts()
{
    QStringList texts;
    const QDir payload(kSource + QStringLiteral("/resources/bundle/payload"));
    const QRegularExpression call(
        QStringLiteral(R"RE(\bprogress\s+(?:"[^"]*"|\$\(\([^)]*\)\)|\S+)\s+"([^"$`\\]+)")RE"));
    for (const QString& name : payload.entryList({QStringLiteral("*.sh")}, QDir::Files)) {
        const QString source = QString::fromUtf8(kit::readFile(payload.filePath(name)));
        for (auto it = call.globalMatch(source); it.hasNext();)
            texts << it.next().captured(1);
    }
    texts.removeDuplicates();
    texts.sort();
    return texts;
}

} // namespace

TEST(StepTexts, EveryStepTextHasAnEntryInEveryTable)
{
    const QStringList texts = scriptStepTexts();
    // The search sees the steps of every script.
    for (const char* known : {"Checking Wine...", "Downloading Wine...", "Unpacking Wine...", "Setting up Wine...",
                              "Downloading the audio fix...", "Downloading .NET Framework 4.8.1...",
                              "Preparing the Windows environment...", "Unpacking .NET Framework 4.8.1...",
                              "Installing .NET Framework 4.8.1...", "Downloading .NET Framework components...",
                              "Configuring .NET Framework 4.8.1...", "Optimizing .NET Framework...", "Finishing..."})
        EXPECT_TRUE(texts.contains(QLatin1String(known))) << known;

    const QDir bundle(kSource + QStringLiteral("/resources/bundle"));
    const QStringList tables = bundle.entryList({QStringLiteral("*.lproj")}, QDir::Dirs);
    ASSERT_FALSE(tables.isEmpty());
    for (const QString& table : tables) {
        const QHash<QString, QString> entries =
            Localisation::parseStrings(kit::readFile(bundle.filePath(table + QStringLiteral("/Localizable.strings"))));
        for (const QString& text : texts) {
            // The scripts print ASCII only; the key must be what they write.
            EXPECT_TRUE(QRegularExpression(QStringLiteral("^[ -~]+$")).match(text).hasMatch()) << text.toStdString();
            EXPECT_FALSE(entries.value(text).isEmpty()) << table.toStdString() << ": " << text.toStdString();
        }
    }
}
