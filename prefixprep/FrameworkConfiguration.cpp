#include "prefixprep/FrameworkConfiguration.h"
#include "prefixprep/Errors.h"
#include "prefixprep/Files.h"

#include <QDomDocument>
#include <QDomElement>

#include <optional>

namespace prefixprep {

namespace {

constexpr qint64 kConfigLimit = 16 << 20;

// The first direct child element with the name and an attribute; with a
// value, the attribute must hold exactly that text.
QDomElement firstChildWith(const QDomElement& parent, const QString& name, const QString& attribute,
                           const std::optional<QString>& value = std::nullopt)
{
    for (QDomElement e = parent.firstChildElement(name); !e.isNull(); e = e.nextSiblingElement(name))
        if (e.hasAttribute(attribute) && (!value || e.attribute(attribute) == *value))
            return e;
    return {};
}

} // namespace

void FrameworkConfiguration::enableNativeSHA256() const
{
    const QString path = m_directory + QStringLiteral("/Config/machine.config");
    const QByteArray data = files::read(path, kConfigLimit);

    // QDomDocument never loads external entities.
    QDomDocument document;
    QString errorMessage;
    int line = 0, column = 0;
    if (!document.setContent(data, false, &errorMessage, &line, &column))
        throw SystemError::xmlParse(path, errorMessage, line, column);

    QDomElement root = document.documentElement();
    if (root.isNull() || root.tagName() != QLatin1String("configuration"))
        throw ApplicationError(QStringLiteral("The .NET Framework configuration is invalid."));

    bool changed = false;
    auto setAttribute = [&](QDomElement& element, const QString& name, const QString& value) {
        if (element.hasAttribute(name) && element.attribute(name) == value)
            return;
        element.setAttribute(name, value);
        changed = true;
    };

    QDomElement parent = root;
    for (const char* name : {"mscorlib", "cryptographySettings", "cryptoNameMapping", "cryptoClasses"}) {
        QDomElement child = parent.firstChildElement(QString::fromLatin1(name));  // direct children only
        if (child.isNull()) {
            child = document.createElement(QString::fromLatin1(name));
            parent.appendChild(child);
            changed = true;
        }
        parent = child;
    }
    QDomElement cryptoClasses = parent;
    QDomElement cryptoNameMapping = cryptoClasses.parentNode().toElement();

    const QString friendlyName = QStringLiteral("MTGOSHA256");
    QDomElement cryptoClass = firstChildWith(cryptoClasses, QStringLiteral("cryptoClass"), friendlyName);
    if (cryptoClass.isNull()) {
        cryptoClass = document.createElement(QStringLiteral("cryptoClass"));
        cryptoClasses.appendChild(cryptoClass);
        changed = true;
    }
    setAttribute(cryptoClass, friendlyName, classValue);

    for (const char* name : {"SHA256", "System.Security.Cryptography.SHA256"}) {
        const QString entryName = QString::fromLatin1(name);
        QDomElement entry = firstChildWith(cryptoNameMapping, QStringLiteral("nameEntry"), QStringLiteral("name"), entryName);
        if (entry.isNull()) {
            entry = document.createElement(QStringLiteral("nameEntry"));
            cryptoNameMapping.appendChild(entry);
            changed = true;
        }
        setAttribute(entry, QStringLiteral("name"), entryName);
        setAttribute(entry, QStringLiteral("class"), friendlyName);
    }

    if (changed)
        files::writeAtomically(path, document.toByteArray(4));
}

} // namespace prefixprep
