/*
 * Runs enableNativeSHA256 on a machine.config in a temporary directory and checks what is on disk
 * afterwards. A test writes exact bytes, makes the call through a helper that turns an exception
 * into a line of text, then looks at the file as a parsed document or as raw bytes. Raw comparison
 * covers the cases where nothing may change: a refused file, and a second pass over a file that
 * already has the mapping. Parsed lookups cover the cases where the mapping is added. The file on
 * disk links these steps, so each write must come before the run it is meant for.
 */
#include "tests/kit/Printers.h"
#include "prefixprep/Errors.h"
#include "prefixprep/FrameworkConfiguration.h"
#include "tests/kit/Kit.h"

#include <QDir>
#include <QDomDocument>
#include <QStringDecoder>
#include <QStringEncoder>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string_view>

using namespace prefixprep;

namespace {

// GoogleTest builds a new fixture for each test, so tests never see each other's files. Cases
// looped over inside one test do share the single file, and each write replaces the one before.
class FrameworkConfigurationTest : public ::testing::Test {
protected:
    QString config() const { return dir.filePath(QStringLiteral("Config/machine.config")); }
    void write(const QByteArray& xml) { kit::writeFile(config(), xml); }
    // An empty string means success, and anything else is the text of the exception. Each call
    // builds a new FrameworkConfiguration, so a second run in the same test learns about the first
    // only from the disk.
    QString run()
    {
        try {
            FrameworkConfiguration(dir.path()).enableNativeSHA256();
            return QString();
        } catch (...) {
            return errorLine(std::current_exception());
        }
    }
    // Parses the file afresh on every call, so the result reflects the latest run. If parsing
    // fails the element is null, and lookups chained on it give null elements or empty lists
    // instead of crashing.
    QDomElement root()
    {
        QDomDocument d;
        d.setContent(kit::readFile(config()));
        return d.documentElement();
    }
    // configuration/mscorlib/cryptographySettings/cryptoNameMapping
    QDomElement nameMapping()
    {
        return root().firstChildElement(QStringLiteral("mscorlib"))
            .firstChildElement(QStringLiteral("cryptographySettings"))
            .firstChildElement(QStringLiteral("cryptoNameMapping"));
    }
    // Returns direct children only, in document order, which lets the tests address entries by
    // index. A null parent gives an empty list.
    static QList<QDomElement> children(const QDomElement& e, const QString& name)
    {
        QList<QDomElement> out;
        for (QDomElement c = e.firstChildElement(name); !c.isNull(); c = c.nextSiblingElement(name))
            out << c;
        return out;
    }
    QList<QDomElement> nameEntries() { return children(nameMapping(), QStringLiteral("nameEntry")); }
    // The file holds exactly one cryptoClass, with the class value.
    void expectTheOneClass()
    {
        const auto classes = children(nameMapping().firstChildElement(QStringLiteral("cryptoClasses")), QStringLiteral("cryptoClass"));
        // A fatal assertion leaves only this helper; the calling test carries on. It is fatal here
        // because the next line indexes the first element.
        ASSERT_EQ(classes.size(), 1);
        EXPECT_EQ(classes[0].attribute(QStringLiteral("MTGOSHA256")), FrameworkConfiguration::classValue);
    }
    QTemporaryDir dir;
};

} // namespace

TEST_F(FrameworkConfigurationTest, StockFileGetsTheMappingOnceAndIsNotRewrittenAgain)
{
    // No mscorlib element exists yet, so the whole path down to cryptoNameMapping has to be
    // created. The comment and configSections are there to show that existing content survives.
    write("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!-- stock -->\n<configuration>\n  <configSections/>\n</configuration>\n");
    EXPECT_EQ(run(), QString());
    expectTheOneClass();
    const auto entries = nameEntries();
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries[0].attribute(QStringLiteral("name")), QStringLiteral("SHA256"));
    EXPECT_EQ(entries[1].attribute(QStringLiteral("name")), QStringLiteral("System.Security.Cryptography.SHA256"));
    for (const auto& e : entries)
        EXPECT_EQ(e.attribute(QStringLiteral("class")), QStringLiteral("MTGOSHA256"));
    EXPECT_FALSE(root().firstChildElement(QStringLiteral("configSections")).isNull());
    EXPECT_TRUE(kit::readFile(config()).contains("<!-- stock -->"));

    const QByteArray first = kit::readFile(config());
    struct stat before, after;
    ::stat(QFile::encodeName(config()).constData(), &before);
    EXPECT_EQ(run(), QString());
    ::stat(QFile::encodeName(config()).constData(), &after);
    EXPECT_EQ(kit::readFile(config()), first);
    // Equal bytes alone would not reveal a rewrite with the same content. A new file moved over
    // the old one has another inode, so equal numbers show that the path still names the same
    // file.
    EXPECT_EQ(before.st_ino, after.st_ino) << "an unchanged file is not rewritten";
}

TEST_F(FrameworkConfigurationTest, ExistingElementsAreReusedAndCorrected)
{
    // Each part of this input sets up one check: a class with an outdated value, an entry with no
    // name, an entry with the wrong class, and a second mscorlib that must stay empty.
    write("<configuration><mscorlib><cryptographySettings><cryptoNameMapping>"
          "<cryptoClasses><cryptoClass MTGOSHA256=\"Old\"/></cryptoClasses>"
          "<nameEntry class=\"MTGOSHA256\"/>"
          "<nameEntry name=\"SHA256\" class=\"Other\"/>"
          "</cryptoNameMapping></cryptographySettings></mscorlib><mscorlib id=\"second\"/></configuration>");
    EXPECT_EQ(run(), QString());
    expectTheOneClass();
    const auto entries = nameEntries();
    // Two entries were there and one is added: the SHA256 entry is corrected in place, and only
    // the System.Security.Cryptography.SHA256 entry is new.
    ASSERT_EQ(entries.size(), 3);
    EXPECT_FALSE(entries[0].hasAttribute(QStringLiteral("name")));  // never reused
    EXPECT_EQ(entries[1].attribute(QStringLiteral("class")), QStringLiteral("MTGOSHA256"));
    EXPECT_EQ(entries[2].attribute(QStringLiteral("name")), QStringLiteral("System.Security.Cryptography.SHA256"));
    const auto mscorlibs = children(root(), QStringLiteral("mscorlib"));
    ASSERT_EQ(mscorlibs.size(), 2);
    // The mapping goes into the first mscorlib only, so the second gains no children.
    EXPECT_FALSE(mscorlibs[1].hasChildNodes());
}

TEST_F(FrameworkConfigurationTest, InvalidFilesAreRefusedAndLeftAsTheyAre)
{
    // The flag separates two kinds of refusal. Well-formed XML whose root is not exactly
    // configuration, in that letter case, gives an ApplicationError; text that cannot be decoded
    // or parsed, an empty file included, gives a parse error.
    const struct {
        QByteArray xml;
        bool applicationError;
    } cases[] = {
        {"<Configuration/>", true},
        {"<other><configuration/></other>", true},
        {"<configuration>", false},
        {"", false},
        // Bytes the file's encoding cannot hold: never read as U+FFFD and
        // written back changed.
        {"<?xml version='1.0' encoding='utf-8'?><configuration><x>caf\xe9</x></configuration>", false},
        {"<?xml version='1.0' encoding='us-ascii'?><configuration><x>caf\xe9</x></configuration>", false},
        {"<?xml version='1.0' encoding='utf-7'?><configuration><x>a~b</x></configuration>", false},
    };
    for (const auto& c : cases) {
        write(c.xml);
        const QString error = run();
        if (c.applicationError)
            EXPECT_EQ(error, QStringLiteral("ApplicationError(message: \"The .NET Framework configuration is invalid.\")"));
        else
            EXPECT_TRUE(error.startsWith(QStringLiteral("Could not parse "))) << error.toStdString();
        EXPECT_EQ(kit::readFile(config()), c.xml);
    }
    // The last case left its file in place, so it is removed to reach the third outcome, a file
    // that cannot be opened.
    QFile::remove(config());
    EXPECT_TRUE(run().startsWith(QStringLiteral("Could not open ")));
}

// A sequence cut short at the very end of the file (the last UTF-8 sequence,
// half a UTF-16 unit) or half of a surrogate pair is as much an encoding
// error as the same bytes mid-file: the file is left as it is, where a
// reader that kept the cut bytes for more input would drop them.
TEST_F(FrameworkConfigurationTest, AnIncompleteSequenceAnywhereIsAnEncodingError)
{
    // Writes a little-endian byte order mark, then each unit low byte first: 0xD83D becomes 3D D8.
    // Working unit by unit lets a lone surrogate through unchanged, which the cases below depend
    // on.
    auto utf16 = [](std::u16string_view text) {
        QByteArray out("\xFF\xFE");
        for (const char16_t unit : text) {
            out += char(unit & 0xFF);
            out += char(unit >> 8);
        }
        return out;
    };
    // Complete and valid by itself, so in the two cases that append to it the extra bytes are the
    // sole cause of the error.
    const QByteArray document = utf16(u"<configuration><!-- x --></configuration>\n");
    const struct {
        const char* name;
        QByteArray xml;
    } cases[] = {
        {"UTF-8 cut at the end", QByteArray("<configuration/>\n\xC3")},
        {"UTF-8 cut in the last of three bytes", QByteArray("<configuration/>\n\xE6\x97")},
        {"UTF-8 cut mid-file", QByteArray("<configuration>\xC3</configuration>\n")},
        {"UTF-16 of odd length", document + QByteArray("\n", 1)},
        {"UTF-16 ending in a high surrogate", document + QByteArray("\x3D\xD8", 2)},
        {"UTF-16 with a lone high surrogate in a comment", utf16(u"<configuration><!-- \xD83D --></configuration>\n")},
        {"UTF-16 with a lone low surrogate in a comment", utf16(u"<configuration><!-- \xDE00 --></configuration>\n")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.xml);
        const QString error = run();
        EXPECT_TRUE(error.startsWith(QStringLiteral("Could not parse "))) << error.toStdString();
        EXPECT_EQ(kit::readFile(config()), c.xml);
    }

    // A whole pair, and a last line without a line feed, are read.
    for (const QByteArray& xml : {utf16(u"<configuration><!-- \xD83D\xDE00 --></configuration>\n"),
                                  QByteArray("<configuration><!-- \xF0\x9F\x98\x80 --></configuration>")}) {
        write(xml);
        EXPECT_EQ(run(), QString());
        // Different bytes show that the file was accepted and the mapping written, not merely that
        // no error was raised.
        EXPECT_NE(kit::readFile(config()), xml);
        EXPECT_TRUE(QDomDocument().setContent(kit::readFile(config())));
    }
}

TEST_F(FrameworkConfigurationTest, ExternalEntitiesAreNeverLoaded)
{
    // The target really exists and is readable, so if the entity were resolved its text would have
    // something to bring into the document.
    const QString secret = dir.filePath(QStringLiteral("secret.txt"));
    kit::writeFile(secret, "SECRET-CONTENT");
    write(QStringLiteral("<?xml version=\"1.0\"?>\n<!DOCTYPE configuration [<!ENTITY x SYSTEM \"file://%1\">]>\n"
                         "<configuration><appSettings>&x;</appSettings></configuration>").arg(secret).toUtf8());
    // The file is read and rewritten with the mapping, so its new text shows
    // whether the entity was loaded.
    EXPECT_EQ(run(), QString());
    expectTheOneClass();
    EXPECT_FALSE(kit::readFile(config()).contains("SECRET-CONTENT"));
}

TEST_F(FrameworkConfigurationTest, TheFileKeepsTheEncodingItWasWrittenIn)
{
    const QString cafe = QStringLiteral("caf\u00e9");
    // The mark is part of the result, so the expected heads built with this lambda also check that
    // the rewritten file keeps its mark and byte order.
    auto utf16 = [](const QString& text, bool littleEndian) {
        QStringEncoder encoder(littleEndian ? QStringConverter::Utf16LE : QStringConverter::Utf16BE, QStringConverter::Flag::WriteBom);
        return QByteArray(encoder.encode(text));
    };
    const QString document = QStringLiteral("<configuration><appSettings><add key=\"%1\" value=\"\u65e5\"/></appSettings></configuration>\n");
    // (The reader hands the declaration over with its own quotation marks.)
    const struct {
        // The windows-1252 case includes byte 0x80, which is the euro sign there but a control
        // character in ISO-8859-1, so mixing up the two encodings would change the text.
        const char* what;
        QByteArray file;
        QByteArray head;        // how the rewritten file begins
        const char* encoding;   // what it is read back in
    } cases[] = {
        {"ISO-8859-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<configuration><appSettings><add key=\"caf\xe9\"/></appSettings></configuration>\n",
         "<?xml version='1.0' encoding='ISO-8859-1'?>", "ISO-8859-1"},
        {"windows-1252", "<?xml version='1.0' encoding='windows-1252'?><configuration><x>caf\xe9 \x80</x></configuration>",
         "<?xml version='1.0' encoding='windows-1252'?>", "windows-1252"},
        {"UTF-16 little-endian with a mark", utf16(QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-16\"?>\n") + document.arg(cafe), true),
         utf16(QStringLiteral("<?xml version='1.0' encoding='utf-16'?>"), true), "UTF-16"},
        {"UTF-16 big-endian with a mark", utf16(QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n") + document.arg(cafe), false),
         utf16(QStringLiteral("<?xml version='1.0' encoding='UTF-16'?>"), false), "UTF-16"},
        {"UTF-8 with a mark", "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\n" + document.arg(cafe).toUtf8(),
         "\xEF\xBB\xBF<?xml version='1.0' encoding='utf-8'?>", "UTF-8"},
        {"UTF-8 without a declaration", document.arg(cafe).toUtf8(), "<configuration>", "UTF-8"},
        // A character the declared encoding cannot hold (a reference in the
        // file) sends the document back in UTF-8, declared so.
        {"ISO-8859-1 holding more than Latin-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" standalone=\"yes\"?>\n<configuration><x>caf\xe9 &#x65e5;</x></configuration>",
         "<?xml version='1.0' encoding='UTF-8' standalone='yes'?>", "UTF-8"},
        {"us-ascii holding only ASCII", "<?xml version='1.0' encoding='us-ascii'?><configuration><x>caf&#xe9;</x></configuration>",
         "<?xml version='1.0' encoding='UTF-8'?>", "UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write(c.file);
        QDomDocument before;
        // Parsed from the original bytes, as the reference for the text comparison after the run.
        ASSERT_TRUE(before.setContent(c.file));
        ASSERT_EQ(run(), QString());
        const QByteArray after = kit::readFile(config());
        EXPECT_TRUE(after.startsWith(c.head)) << after.left(80).toHex(' ').toStdString();
        // Decoding with the expected encoding checks the bytes themselves and not just the
        // declaration: a file declared ISO-8859-1 but written in UTF-8 would show two characters
        // in place of the accented one.
        EXPECT_TRUE(QStringDecoder(c.encoding).decode(after).operator QString().contains(cafe));
        // Every reader sees the text the file held, with the mapping added.
        QDomDocument again;
        ASSERT_TRUE(again.setContent(after));
        const QDomElement first = again.documentElement().firstChildElement();
        // Joining text and key serves both document shapes: an x element has text and no child,
        // while appSettings has a child with a key and no text. It also requires the original
        // first element to stay first, since an mscorlib placed before it would yield an empty
        // string.
        EXPECT_EQ(first.text() + first.firstChildElement().attribute(QStringLiteral("key")),
                  before.documentElement().firstChildElement().text() + before.documentElement().firstChildElement().firstChildElement().attribute(QStringLiteral("key")));
        expectTheOneClass();
        // And the tool reads its own file again without writing it.
        EXPECT_EQ(run(), QString());
        EXPECT_EQ(kit::readFile(config()), after);
    }
}

TEST_F(FrameworkConfigurationTest, ADocumentThatWouldNotReadBackIsLeftAsItIs)
{
    // The reader takes this processing instruction; written out again it
    // would be one that no reader (this one included) takes.
    const QByteArray xml("<?xml version=\"1.0\"?>\n<configuration><?x\x1e?></configuration>\n");
    write(xml);
    const QString error = run();
    EXPECT_TRUE(error.startsWith(QStringLiteral("ApplicationError(message: \"The changed .NET Framework configuration would not read back ("))) << error.toStdString();
    // The message must name the file by its full path and end by saying it was left alone; the
    // comparison of bytes below checks that this is true.
    EXPECT_TRUE(error.endsWith(QStringLiteral("; %1 was left as it is.\")").arg(config()))) << error.toStdString();
    EXPECT_EQ(kit::readFile(config()), xml);
    // Hidden entries are listed too, so a temporary or backup file left beside machine.config
    // after the refusal would fail the test.
    EXPECT_EQ(QDir(dir.filePath(QStringLiteral("Config"))).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("machine.config")});
}
