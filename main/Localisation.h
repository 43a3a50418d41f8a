#pragma once
// The lookup every user-visible text passes through. The English text is the
// key and the fallback.

#include <QString>
#include <QVariant>

#include <initializer_list>

// The localised text for the key, or the key itself.
QString L(const QString& key);

// The localised format filled with the arguments. Supported conversions:
// "%@" (text), "%d" (whole number), "%.Nf" and "%N.Mf" (decimal), "%%".
// An argument of the wrong type or a missing one is filled in as its text
// form or left empty; never a crash. No locale-specific number formatting.
QString L(const QString& key, std::initializer_list<QVariant> args);

namespace Localisation {
// Fills a printf-style format without looking anything up.
QString format(const QString& format, const QList<QVariant>& args);
// Loads the table for a language code ("en", "de"...) from the bundle's
// resources; the launcher calls it once at start with the user's language.
void load(const QString& language);
} // namespace Localisation
