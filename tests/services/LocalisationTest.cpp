/*
 * Checks how texts are formatted, how .strings tables are parsed, how the language is chosen, and
 * whether the shipped tables are complete. The first tests feed Localisation literal input and
 * need no bundle. The fixture tests load tables from the bundle's resources and look texts up
 * through L, where the English text is itself the key and the result when no translation exists.
 * The last two read the real tables, and the launcher's sources, so a new text or a changed
 * placeholder fails here until the tables follow.
 */
#include "tests/services/ServicesFixture.h"

#include "Brand.h"
#include "tests/kit/Kit.h"
#include "Localisation.h"

#include <QDir>
#include <QDirIterator>
#include <QMap>
#include <QLocale>
#include <QRegularExpression>

#include <climits>
#include <cmath>

using namespace services;

TEST(LocalisationFormat, FillsTheTypedSubset)
{
    struct Case {
        QString format;
        QList<QVariant> args;
        QString out;
    };
    const double nan = std::nan("");
    // Arguments are converted to fit where they can: 16 under %.1f gives "16.0". Where they can't,
    // their plain text is put in, so "seven" under %d stays "seven". A missing argument or a
    // position past the end gives nothing, an unknown or unfinished conversion is copied as it
    // stands, and a precision is cut to 1000 digits, which keeps a bad table from asking for a
    // huge string.
    const Case cases[] = {
        {"%@ and %@", {"a", "b"}, "a and b"},
        {"Downloading MTGO… %d%%", {42}, "Downloading MTGO… 42%"},
        {"%.1f", {3.14159}, "3.1"},
        {"%.1f", {2.25}, "2.2"},   // as printf: binary 2.25 is exact, ties to even
        {"%6.2f GB  %@", {1.5, "Browser"}, "  1.50 GB  Browser"},
        {"%6.2f", {123456.789}, "123456.79"},
        {"%.1f GB", {16}, "16.0 GB"},   // a whole number where a decimal goes
        {"%d apps", {qint64(LLONG_MAX)}, "9223372036854775807 apps"},
        {"%5d|%-5d|%05d", {42, 42, -42}, "   42|42   |-0042"},
        {"%+d %+.1f", {7, 0.25}, "+7 +0.2"},
        {"%2$@ before %1$@", {"a", "b"}, "b before a"},
        {"%x %X", {255, 255}, "ff FF"},
        {"%s", {"text"}, "text"},
        {"100%%", {}, "100%"},
        // Wrong or missing arguments: never a crash, never garbage.
        {"%d", {"seven"}, "seven"},
        {"%d", {2.5}, "2.5"},
        {"%.1f", {"many"}, "many"},
        {"%@ and %@", {"one"}, "one and "},
        {"%d%%", {}, "%"},
        {"%.1f", {nan}, "nan"},
        {"%d", {nan}, "nan"},
        {"%.1f", {INFINITY}, "inf"},
        {"%9$@", {"a"}, ""},
        {"%@", {QVariant()}, ""},
        {"50%", {1}, "50%"},
        {"%q%", {1}, "%q%"},
        {"%.999999999f", {1.0}, "1." + QString(1000, QLatin1Char('0'))},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Localisation::format(c.format, c.args), c.out) << c.format.toStdString();
}

TEST(LocalisationFormat, IgnoresTheUsersNumberFormat)
{
    // A default-constructed QLocale copies the current default. The default belongs to the whole
    // process and must be put back for the tests that follow; EXPECT doesn't leave the function
    // early, so that line is reached after a failure too.
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    // German number rules would give "3,5" here and "1.234.567" below.
    EXPECT_EQ(Localisation::format(QStringLiteral("%.1f"), {3.5}), QStringLiteral("3.5"));
    EXPECT_EQ(Localisation::format(QStringLiteral("%d"), {1234567}), QStringLiteral("1234567"));
    QLocale::setDefault(before);
}

TEST(StringsTable, ReadsTheAppleFormat)
{
    // Backslashes are doubled for C++, so the table itself holds \" and \n as two characters each.
    // The opening quote in the broken entry has no partner on its line: the string runs on to the
    // quote before after, and the word that follows stands where a semicolon is due.
    const QByteArray table = "/* A comment with \"quotes\" = \"no\"; */\n"
                             "// a line comment\n"
                             "\"Settings…\" = \"Einstellungen …\";\n"
                             "\"Say \\\"hi\\\"\" = \"Sag \\\"hallo\\\"\\nzweite Zeile\\\\\";\n"
                             "\"tab\"=\"a\\tb\";  \"unicode\" = \"\\U00e9\";\n"
                             "bare_key = \"bare\";\n"
                             "\"self\";\n"
                             "\"broken\" = \"no end;\n"
                             "\"after\" = \"lost\";\n";
    const auto t = Localisation::parseStrings(table);
    EXPECT_EQ(t.value(QStringLiteral("Settings…")), QStringLiteral("Einstellungen …"));
    EXPECT_EQ(t.value(QStringLiteral("Say \"hi\"")), QStringLiteral("Sag \"hallo\"\nzweite Zeile\\"));
    EXPECT_EQ(t.value(QStringLiteral("tab")), QStringLiteral("a\tb"));
    EXPECT_EQ(t.value(QStringLiteral("unicode")), QStringLiteral("é"));
    EXPECT_EQ(t.value(QStringLiteral("bare_key")), QStringLiteral("bare"));
    // An entry without a value stands for itself.
    EXPECT_EQ(t.value(QStringLiteral("self")), QStringLiteral("self"));
    // A broken entry ends the table; what came before stays.
    EXPECT_FALSE(t.contains(QStringLiteral("broken")));
    EXPECT_FALSE(t.contains(QStringLiteral("after")));
    // Settings, Say, tab, unicode, bare_key and self make six; the quoted words inside the comment
    // add no entry.
    EXPECT_EQ(t.size(), 6);

    // UTF-16 with a byte-order mark, as older tables are saved.
    QByteArray utf16("\xFF\xFE", 2);
    const QString text = QStringLiteral("\"Play\" = \"Spielen\";");
    // Two bytes per code unit: the 19 characters add 38 bytes after the mark. utf16() uses the
    // machine's own byte order, which has to be the little-endian one that FF FE announces.
    utf16.append(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
    EXPECT_EQ(Localisation::parseStrings(utf16).value(QStringLiteral("Play")), QStringLiteral("Spielen"));
    // The length is passed because the data starts with a zero byte, at which a plain C string
    // would end.
    EXPECT_TRUE(Localisation::parseStrings(QByteArray("\x00\x01\x02garbage", 10)).isEmpty());
}

using LocalisationTest = ServicesTest;

TEST_F(LocalisationTest, LooksUpTheUsersLanguageWithEnglishAsFallback)
{
    EXPECT_EQ(L(QStringLiteral("Settings…")), QStringLiteral("Settings…"));   // English: no table
    Localisation::load(QStringLiteral("de"));
    EXPECT_EQ(Localisation::language(), QStringLiteral("de"));
    EXPECT_EQ(L(QStringLiteral("Settings…")), QStringLiteral("Einstellungen …"));
    // A key absent from the table comes back unchanged, so a missing translation shows English and
    // not an empty label.
    EXPECT_EQ(L(QStringLiteral("A text nobody translated")), QStringLiteral("A text nobody translated"));
    // The table's text is looked up by the unfilled format and filled afterwards, so the
    // translation may put its own space before the percent sign.
    EXPECT_EQ(L(QStringLiteral("Downloading MTGO… %d%%"), {7}), QStringLiteral("MTGO wird geladen … 7 %"));
    EXPECT_EQ(L(QStringLiteral("Could not start: %@"), {QStringLiteral("x")}), QStringLiteral("Start nicht möglich: x"));
    // Loading a language without a table drops the German one again; the lookup below would
    // otherwise still answer in German.
    Localisation::load(QStringLiteral("fr"));   // no table
    EXPECT_EQ(Localisation::language(), QStringLiteral("en"));
    EXPECT_EQ(L(QStringLiteral("Settings…")), QStringLiteral("Settings…"));
    Localisation::load(QStringLiteral("../de"));   // never outside the bundle's tables
    EXPECT_EQ(Localisation::language(), QStringLiteral("en"));
}

TEST_F(LocalisationTest, PicksTheLanguageFromTheEnvironment)
{
    struct Case {
        const char* language;
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        const char* expected;
    };
    // LANGUAGE is a list tried in order, and an entry without a table is skipped: "fr:de" gives
    // "de". After it LC_ALL beats LC_MESSAGES, which beats LANG, so LC_ALL=C gives English
    // although both others say German. Region, encoding and modifier are cut off:
    // "de_CH.ISO-8859-1@euro" becomes "de". With nothing usable the answer is "en".
    const Case cases[] = {
        {nullptr, nullptr, nullptr, "de_DE.UTF-8", "de"},
        {nullptr, nullptr, "de_AT", "en_US.UTF-8", "de"},
        {nullptr, "C", "de_DE", "de_DE", "en"},
        {"fr:de", nullptr, nullptr, "en_US.UTF-8", "de"},
        {"en:de", nullptr, nullptr, "de_DE.UTF-8", "en"},
        {"fr_FR", nullptr, nullptr, "es_ES.UTF-8", "en"},
        {nullptr, nullptr, nullptr, "de_CH.ISO-8859-1@euro", "de"},
        {nullptr, nullptr, nullptr, "POSIX", "en"},
        {nullptr, nullptr, nullptr, nullptr, "en"},
        {"../../etc", nullptr, nullptr, nullptr, "en"},
    };
    // A null pointer means that the variable is removed, which is not the same as setting it to an
    // empty text.
    auto opt = [](const char* v) { return v ? std::optional<QByteArray>(v) : std::nullopt; };
    for (const Case& c : cases) {
        // The guards live for one round of the loop, so no case sees the variables of the one
        // before. All four are set each time, which also shuts out the environment the tests were
        // started in.
        ScopedEnv a("LANGUAGE", opt(c.language));
        ScopedEnv b("LC_ALL", opt(c.lcAll));
        ScopedEnv m("LC_MESSAGES", opt(c.lcMessages));
        ScopedEnv d("LANG", opt(c.lang));
        EXPECT_EQ(Localisation::userLanguage(), QLatin1String(c.expected))
            << (c.language ? c.language : "-") << " " << (c.lang ? c.lang : "-");
    }
}

TEST_F(LocalisationTest, EveryShippedTableIsWholeAndKeepsItsPlaceholders)
{
    // Each translation holds the same conversions as its English key, so
    // that filling it in can never take a wrong argument.
    const QRegularExpression conv(QStringLiteral("%(?:[0-9]+\\$)?[-+ 0#]*[0-9]*(?:\\.[0-9]+)?[hlqLzjt]*([@sdiuxXfFeEgGc%])"));
    // Keeps just the final letter of each conversion and sorts the letters, so a translation may
    // reorder arguments with %2$@ or change a width. "Downloading MTGO… %d%%" gives "%" and "d",
    // and its translation must give the same two.
    auto conversions = [&](const QString& s) {
        QStringList out;
        for (auto it = conv.globalMatch(s); it.hasNext();)
            out.append(it.next().captured(1));
        out.sort();
        return out;
    };
    const QDir resources(Brand::resourcesPath());
    const QStringList tables = resources.entryList({QStringLiteral("*.lproj")}, QDir::Dirs);
    // With no tables found, the loop below would pass without having checked anything.
    ASSERT_FALSE(tables.isEmpty());
    for (const QString& dir : tables) {
        const QByteArray data = kit::readFile(resources.filePath(dir + QStringLiteral("/Localizable.strings")));
        // A key written twice takes one place in the table but is counted twice in the data, so
        // the comparison below fails on duplicates as well as on entries lost to a syntax error.
        const auto table = Localisation::parseStrings(data);
        // Every entry was read: as many as there are lines holding " = ".
        EXPECT_EQ(table.size(), data.count("\" = \"")) << dir.toStdString();
        for (auto it = table.constBegin(); it != table.constEnd(); ++it) {
            EXPECT_FALSE(it.value().isEmpty()) << it.key().toStdString();
            EXPECT_EQ(conversions(it.key()), conversions(it.value())) << dir.toStdString() << ": " << it.key().toStdString();
        }
    }
}

// Every text the launcher can show through L, read out of the sources: the
// literals the views pass to L.t and L.f, and the literals the models and
// services pass to L() (pieces of one literal joined, as the compiler joins
// them). The German table holds each of them.
TEST_F(LocalisationTest, TheGermanTableHoldsEveryTextTheSourcesPassToL)
{
    const QString sources = QStringLiteral(CORVELLE_SOURCE_DIR "/main");
    const auto unescape = [](QString s) {
        s.replace(QStringLiteral("\\n"), QStringLiteral("\n"));
        s.replace(QStringLiteral("\\\""), QStringLiteral("\""));
        s.replace(QStringLiteral("\\\\"), QStringLiteral("\\"));
        return s;
    };
    // A backslash is consumed together with the character after it, so an escaped quote doesn't
    // end the literal. The raw string needs its own delimiter because the pattern contains a
    // parenthesis followed by a quote.
    const QRegularExpression literal(QStringLiteral(R"re("((?:[^"\\]|\\.)*)")re"));
    // Puts the pieces together first and resolves the escapes afterwards: "Could not " "start: %@"
    // becomes the one key "Could not start: %@".
    const auto joined = [&](const QString& pieces) {
        QString out;
        for (auto m = literal.globalMatch(pieces); m.hasNext();)
            out += m.next().captured(1);
        return unescape(out);
    };
    // Finds L( followed by a QStringLiteral made of one or more adjacent literals. The lookbehind
    // rejects longer names that end in L and qualified calls such as a::L(. A key passed in a
    // variable is not found.
    const QRegularExpression cppCall(QStringLiteral(R"re((?<![\w:.])L\(\s*QStringLiteral\(((?:\s*"(?:[^"\\]|\\.)*")+)\s*\))re"));
    // In QML the pieces are joined by plus signs. A comma or closing parenthesis must follow the
    // last literal, so L.t("Hello " + name) is not matched and half a text is not taken for a key.
    const QRegularExpression qmlCall(QStringLiteral(R"re((?<![\w.])L\.[tf]\(\s*((?:"(?:[^"\\]|\\.)*"\s*\+?\s*)+)[,)])re"));
    QMap<QString, QString> keys;   // key -> first file
    QDirIterator files(sources, {QStringLiteral("*.cpp"), QStringLiteral("*.h"), QStringLiteral("*.qml")}, QDir::Files,
                       QDirIterator::Subdirectories);
    int fileCount = 0;
    while (files.hasNext()) {
        const QString path = files.next();
        ++fileCount;
        const QString source = QString::fromUtf8(kit::readFile(path));
        const QRegularExpression& call = path.endsWith(QStringLiteral(".qml")) ? qmlCall : cppCall;
        for (auto m = call.globalMatch(source); m.hasNext();) {
            const QString key = joined(m.next().captured(1));
            // Keeps the first file for each key, to name a place to look in the failure message.
            if (!key.isEmpty() && !keys.contains(key))
                keys.insert(key, QDir(sources).relativeFilePath(path));
        }
    }
    // Together with the count of keys below, this guards against a wrong source path or a pattern
    // that no longer matches: with few or no keys nothing would be missing and the test would
    // pass.
    ASSERT_GT(fileCount, 50);
    // The updater's failure texts are among them: a model's texts, not a view's.
    EXPECT_TRUE(keys.contains(QStringLiteral("The download failed. Try again later.")));
    EXPECT_GT(keys.size(), 200);

    const auto de = Localisation::parseStrings(kit::readFile(Brand::resourcesPath() + QStringLiteral("/de.lproj/Localizable.strings")));
    ASSERT_FALSE(de.isEmpty());
    // Gathers the missing texts first, so that one run names them all.
    QStringList missing;
    for (auto it = keys.constBegin(); it != keys.constEnd(); ++it)
        if (!de.contains(it.key()))
            missing << it.value() + QStringLiteral(": ") + it.key();
    EXPECT_TRUE(missing.isEmpty()) << missing.size() << " texts missing from the German table:\n"
                                   << missing.join(QLatin1Char('\n')).toStdString();
}
