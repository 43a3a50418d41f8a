/*
 * Turns symbol names into one-character strings for the icon font. The constant table is the
 * single source: table() exposes it as it stands, and glyph() searches a hash built from it on
 * first use. Names that miss are remembered, so repeated lookups do not flood the log.
 * SymbolsBridge passes the same lookup to QML.
 */
#include "Views/Style/Symbols.h"

#include "Shell/Log.h"

#include <QHash>
#include <QSet>

namespace Symbols {
namespace {

// A name and its ".fill" form always stand for two different icons.
constexpr Entry kTable[] = {
    {"arrow.clockwise", "refresh", 0xe5d5},
    {"arrow.clockwise.circle.fill", "replay_circle_filled", 0xe9d8},
    {"arrow.down.circle", "arrow_circle_down", 0xf181},
    {"arrow.down.circle.fill", "download_for_offline", 0xf000},
    {"arrow.triangle.2.circlepath", "sync", 0xe627},
    {"battery.25percent", "battery_2_bar", 0xebe0},
    {"bubble.left.and.bubble.right.fill", "forum", 0xe0bf},
    {"chart.bar.fill", "bar_chart", 0xe26b},
    {"checkmark.circle", "check_circle_outline", 0xe92d},
    {"checkmark.circle.fill", "check_circle", 0xe86c},
    {"checkmark.seal.fill", "verified", 0xef76},
    {"checkmark.shield.fill", "verified_user", 0xe8e8},
    {"chevron.down", "expand_more", 0xe5cf},
    {"chevron.left", "chevron_left", 0xe5cb},
    {"chevron.right", "chevron_right", 0xe5cc},
    {"chevron.up", "expand_less", 0xe5ce},
    {"circle", "radio_button_unchecked", 0xe836},
    {"command", "keyboard_command_key", 0xeae7},
    {"cpu", "memory", 0xe322},
    {"cpu.fill", "developer_board", 0xe30d},
    {"cursorarrow.click.2", "ads_click", 0xe762},
    {"exclamationmark.triangle", "warning_amber", 0xf083},
    {"exclamationmark.triangle.fill", "warning", 0xe002},
    {"gearshape", "settings", 0xe8b8},
    {"globe", "public", 0xe80b},
    {"hammer.fill", "build", 0xe869},
    {"hand.tap", "touch_app", 0xe913},
    {"heart", "favorite_border", 0xe87e},
    {"heart.fill", "favorite", 0xe87d},
    {"info.circle", "info_outline", 0xe88f},
    {"info.circle.fill", "info", 0xe88e},
    {"internaldrive", "storage", 0xe1db},
    {"ipad.landscape", "tablet", 0xe32f},
    {"largecircle.fill.circle", "radio_button_checked", 0xe837},
    {"lock.shield.fill", "security", 0xe32a},
    {"memorychip", "memory", 0xe322},
    {"moon.zzz.fill", "bedtime", 0xef44},
    {"photo.fill", "photo", 0xe410},
    {"play.fill", "play_arrow", 0xe037},
    {"speaker.wave.3.fill", "volume_up", 0xe050},
    {"star", "star_border", 0xe83a},
    {"star.bubble.fill", "reviews", 0xf054},
    {"star.fill", "star", 0xe838},
    {"video.fill", "videocam", 0xe04b},
    {"wifi", "wifi", 0xe63e},
    {"xmark", "close", 0xe5cd},
    {"xmark.circle.fill", "cancel", 0xe5c9},
};

const QHash<QString, char32_t>& byName()
{
    static const QHash<QString, char32_t> map = [] {
        // Keys are symbol names, so a second row with the same name would replace the first.
        // Different names may share an icon, as "cpu" and "memorychip" do.
        QHash<QString, char32_t> m;
        for (const Entry& e : kTable)
            m.insert(QLatin1String(e.symbol), e.codepoint);
        return m;
    }();
    return map;
}

} // namespace

std::span<const Entry> table()
{
    // The array is static, so the span stays valid for the life of the program.
    return kTable;
}

QString glyph(const QString& symbol)
{
    // An empty name counts as no icon wanted and is not logged.
    if (symbol.isEmpty())
        return QString();
    const auto it = byName().constFind(symbol);
    // Converts the single code point the iterator refers to: "xmark" gives a string holding just
    // U+E5CD.
    if (it != byName().constEnd())
        return QString::fromUcs4(&*it, 1);
    // Holds the full names, while the log line shows at most 80 characters of each.
    static QSet<QString> told;
    if (!told.contains(symbol)) {
        told.insert(symbol);
        Shell::log(QStringLiteral("symbols: no icon for \"%1\"").arg(symbol.left(80)));
    }
    return QString();
}

} // namespace Symbols

SymbolsBridge& SymbolsBridge::shared()
{
    // Created on first use and never deleted, so references to it hold until the process ends.
    static SymbolsBridge* bridge = new SymbolsBridge();
    return *bridge;
}
