#pragma once
// The system symbols the views name, drawn with the Material Icons font:
// one table from each symbol name to the Material icon that stands for it
// (the icon's name and its codepoint, as the font's own list gives them).

#include <QObject>
#include <QString>

#include <span>

namespace Symbols {

struct Entry {
    const char* symbol;     // the symbol's name, "exclamationmark.triangle.fill"
    const char* material;   // the Material icon's name, "warning"
    char32_t codepoint;     // its codepoint in the Material Icons font
};

std::span<const Entry> table();

// The glyph of a symbol as text for the symbol font; empty for a name
// without a mapping, which is logged once per name.
QString glyph(const QString& symbol);

} // namespace Symbols

// Symbols.glyph(name) for the views.
class SymbolsBridge : public QObject {
    Q_OBJECT
public:
    static SymbolsBridge& shared();
    Q_INVOKABLE QString glyph(const QString& symbol) const { return Symbols::glyph(symbol); }

private:
    SymbolsBridge() = default;
};
