#pragma once
// The private copy of the helper's folder in the support folder. Blocking
// file work: run it off the main thread.

#include <QString>

#include <optional>

namespace helperfolder {

// Brings every entry of from whose name does not begin with "." into to
// (made when missing): an entry that differs from its copy (contents, kind,
// permission bits, a link's target; folders entry by entry) or has none is
// copied anew, links as links and with its permission bits; equal entries
// are left alone and extra entries in to are kept. Failures are skipped.
// Returns to/name when that is an executable file.
std::optional<QString> mirror(const QString& from, const QString& to, const QString& name);

// Whether two entries are equal as mirror() compares them.
bool same(const QString& a, const QString& b);

} // namespace helperfolder
