#pragma once
// The lookup every user-visible text passes through. The English text is the
// key and the fallback.

#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <initializer_list>

// The localised text for the key, or the key itself.
QString L(const QString& key);

// The localised format filled with the arguments. Supported conversions:
// "%@" and "%s" (text), "%d"/"%i"/"%u"/"%x" (whole number), "%f"/"%e"/"%g"
// with flags, width and precision ("%.1f", "%6.2f"), "%c", "%%", and the
// position form "%2$@" for tables that reorder the arguments. An argument
// of the wrong type is filled in as its text form, a missing one is left
// empty; never a crash. No locale-specific number formatting.
QString L(const QString& key, std::initializer_list<QVariant> args);

namespace Localisation {
// Fills a printf-style format without looking anything up.
QString format(const QString& format, const QList<QVariant>& args);
// Loads the table for a language code ("en", "de", "pt-BR"...) from the
// bundle's "<code>.lproj/Localizable.strings"; English (no table) when there
// is none. Without a call, the first lookup loads userLanguage().
void load(const QString& language);
// The user's language from LANGUAGE, then the first set of LC_ALL,
// LC_MESSAGES and LANG, among the languages the bundle has a table for;
// "en" when none matches.
QString userLanguage();
// The language of the table in use ("en" without a table).
QString language();
// Tests: every lookup's result (L in C++ and L.t/L.f in the views) begins
// with kMark, so a text on screen without it did not pass through L. With
// pseudo on, every result is also made 40 % longer (padding after the text)
// to find texts that are cut or overflow. Off by default.
inline const QString kMark = QStringLiteral("\u27E6");
void setMarking(bool on, bool pseudo = false);
// Tests: the keys looked up in a language whose table lacks them since the
// last call (each once), so a picture of every state in German shows which
// text the table misses, wherever it came from. Empty in English.
QStringList takeMissing();
// Reads a ".strings" table (UTF-8, or UTF-16 with a byte-order mark).
QHash<QString, QString> parseStrings(const QByteArray& data);
} // namespace Localisation
