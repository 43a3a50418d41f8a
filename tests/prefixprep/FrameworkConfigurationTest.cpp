#include "tests/kit/Printers.h"
#include "prefixprep/Errors.h"
#include "prefixprep/FrameworkConfiguration.h"
#include "tests/kit/Kit.h"

#include <QDomDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace prefixprep;

namespace {

class FrameworkConfigurationTest : public ::testing::Test {
protected:
    QString config() const { return dir.filePath(QStringLiteral("Config/machine.config")); }
    void write(const QByteArray& xml) { kit::writeFile(config(), xml); }
    QString run()
    {
        try {
            FrameworkConfiguration(dir.path()).enableNativeSHA256();
            return QString();
        } catch (...) {
            return errorLine(std::current_exception());
        }
    }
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
        ASSERT_EQ(classes.size(), 1);
        EXPECT_EQ(classes[0].attribute(QStringLiteral("MTGOSHA256")), FrameworkConfiguration::classValue);
    }
    QTemporaryDir dir;
};

} // namespace

TEST_F(FrameworkConfigurationTest, StockFileGetsTheMappingOnceAndIsNotRewrittenAgain)
{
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
    EXPECT_EQ(before.st_ino, after.st_ino) << "an unchanged file is not rewritten";
}

TEST_F(FrameworkConfigurationTest, ExistingElementsAreReusedAndCorrected)
{
    write("<configuration><mscorlib><cryptographySettings><cryptoNameMapping>"
          "<cryptoClasses><cryptoClass MTGOSHA256=\"Old\"/></cryptoClasses>"
          "<nameEntry class=\"MTGOSHA256\"/>"
          "<nameEntry name=\"SHA256\" class=\"Other\"/>"
          "</cryptoNameMapping></cryptographySettings></mscorlib><mscorlib id=\"second\"/></configuration>");
    EXPECT_EQ(run(), QString());
    expectTheOneClass();
    const auto entries = nameEntries();
    ASSERT_EQ(entries.size(), 3);
    EXPECT_FALSE(entries[0].hasAttribute(QStringLiteral("name")));  // never reused
    EXPECT_EQ(entries[1].attribute(QStringLiteral("class")), QStringLiteral("MTGOSHA256"));
    EXPECT_EQ(entries[2].attribute(QStringLiteral("name")), QStringLiteral("System.Security.Cryptography.SHA256"));
    const auto mscorlibs = children(root(), QStringLiteral("mscorlib"));
    ASSERT_EQ(mscorlibs.size(), 2);
    EXPECT_FALSE(mscorlibs[1].hasChildNodes());
}

TEST_F(FrameworkConfigurationTest, InvalidFilesAreRefusedAndLeftAsTheyAre)
{
    const struct {
        QByteArray xml;
        bool applicationError;
    } cases[] = {
        {"<Configuration/>", true},
        {"<other><configuration/></other>", true},
        {"<configuration>", false},
        {"", false},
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
    QFile::remove(config());
    EXPECT_TRUE(run().startsWith(QStringLiteral("Could not open ")));
}

TEST_F(FrameworkConfigurationTest, ExternalEntitiesAreNeverLoaded)
{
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
