/*
 * Supplies fonts by combining the size and weight of a text style with the family names that Fonts
 * holds. font() looks up the style and hands its numbers to systemFont(), where out-of-range
 * values are corrected.
 */
#include "Views/Style/Theme.h"

#include "Views/Style/Fonts.h"

Theme& Theme::shared()
{
    // Never deleted, so it outlives every static object that might still use it at exit.
    static Theme* theme = new Theme();
    return *theme;
}

Theme::Style Theme::style(TextStyle style)
{
    switch (style) {
    case TextStyle::largeTitle: return {26, QFont::Normal};
    case TextStyle::title: return {22, QFont::Normal};
    case TextStyle::title2: return {17, QFont::Normal};
    case TextStyle::title3: return {15, QFont::Normal};
    case TextStyle::headline: return {13, QFont::Bold};
    case TextStyle::body: return {13, QFont::Normal};
    case TextStyle::callout: return {12, QFont::Normal};
    case TextStyle::subheadline: return {11, QFont::Normal};
    case TextStyle::footnote: return {10, QFont::Normal};
    case TextStyle::caption: return {10, QFont::Normal};
    case TextStyle::caption2: return {10, QFont::Normal};
    }
    // Reached only by a value outside the enumeration, which gets the body style.
    return {13, QFont::Normal};
}

QFont Theme::font(TextStyle s)
{
    const Style st = style(s);
    return systemFont(st.pixelSize, st.weight);
}

QFont Theme::systemFont(int pixelSize, int weight)
{
    QFont f(fontFamily());
    // QFont needs a positive pixel size; 0 becomes 13, and below a weight of 950 becomes 900.
    f.setPixelSize(pixelSize > 0 ? pixelSize : 13);
    f.setWeight(static_cast<QFont::Weight>(qBound(100, weight, 900)));
    return f;
}

QString Theme::fontFamily()
{
    return Fonts::families().system;
}

QString Theme::digitsFamily()
{
    return Fonts::families().digits;
}

QString Theme::monoFamily()
{
    return Fonts::families().mono;
}

QString Theme::symbolFamily()
{
    return Fonts::families().symbols;
}
