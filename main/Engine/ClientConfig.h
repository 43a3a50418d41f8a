#pragma once
// The client configuration switches, set in the bytes of an MTGO.exe.config.

#include <QByteArray>

#include <optional>

namespace clientconfig {

// The text with the switches applied to the value attributes of the
// elements whose key attribute is the switch's key, written exactly as the
// client writes it (key="K" value="V": double quotes, one blank between);
// every other byte stays. Comments, character data, processing
// instructions, the document type with its internal subset, element text
// and other attributes are never touched. None when the markup cannot be
// followed to its end (a comment, tag or declaration left open, a tag that
// is not one, a declaration other than a comment, character data or the
// document type).
std::optional<QByteArray> switched(const QByteArray& text);

} // namespace clientconfig
