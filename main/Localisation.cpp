/*
 * Turns a text key into the text shown to the user and fills printf-style formats. One language's
 * table sits in a process-wide state behind a mutex, and the first lookup loads it unless load()
 * has picked a language before. A lookup takes a shared pointer to the table under the lock and
 * searches it after letting go, so a later load() can put another table in place without
 * disturbing it. A key the table lacks is returned as it is and noted in a list with a mutex of
 * its own. Formatting uses none of this state.
 */
#include "Localisation.h"

#include "Brand.h"

#include <atomic>
#include <QFile>
#include <QHash>
#include <QStringDecoder>

#include <charconv>
#include <cmath>
#include <string>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

namespace {

using Table = QHash<QString, QString>;

// The mutex guards all the other fields. The table is never null: English is an empty table, and a
// change of language swaps the pointer instead of editing a table that readers may still hold.
struct State {
    std::mutex mutex;
    bool loaded = false;
    QString language = QStringLiteral("en");
    std::shared_ptr<const Table> table = std::make_shared<Table>();
};

State& state()
{
    // Built on the first call, so a lookup made while another file's statics are being set up
    // finds it ready.
    static State s;
    return s;
}

// ---- the ".strings" table format -----------------------------------------
// "key" = "value"; with /* */ and // comments and the escapes \" \\ \n \t
// \r \0 and \Uxxxx. A file that breaks off keeps what came before.

class StringsParser {
public:
    explicit StringsParser(const QString& text) : s(text) {}

    // An entry is stored only once its semicolon has been read, so one that breaks off is dropped
    // whole and ends the reading. A key that comes twice keeps its last value.
    Table parse()
    {
        Table out;
        for (;;) {
            skipSpace();
            if (atEnd())
                break;
            QString key, value;
            if (!token(key))
                break;
            skipSpace();
            if (!atEnd() && s[i] == QLatin1Char(';')) {   // "key"; means key = key
                ++i;
                out.insert(key, key);
                continue;
            }
            if (atEnd() || s[i] != QLatin1Char('='))
                break;
            ++i;
            skipSpace();
            if (!token(value))
                break;
            skipSpace();
            if (atEnd() || s[i] != QLatin1Char(';'))
                break;
            ++i;
            out.insert(key, value);
        }
        return out;
    }

private:
    bool atEnd() const { return i >= s.size(); }

    void skipSpace()
    {
        while (!atEnd()) {
            if (s[i].isSpace()) {
                ++i;
            } else if (s.mid(i, 2) == QLatin1String("/*")) {
                const qsizetype end = s.indexOf(QLatin1String("*/"), i + 2);
                i = end < 0 ? s.size() : end + 2;
            } else if (s.mid(i, 2) == QLatin1String("//")) {
                const qsizetype end = s.indexOf(QLatin1Char('\n'), i);
                i = end < 0 ? s.size() : end + 1;
            } else {
                break;
            }
        }
    }

    // Reads a quoted string or a bare word at i and moves past it. False means a bare word of no
    // characters or a string without its closing quote; an empty string in quotes is valid.
    bool token(QString& out)
    {
        if (atEnd())
            return false;
        if (s[i] != QLatin1Char('"')) {
            // A bare word: letters, digits and a few marks.
            const qsizetype start = i;
            // The slash counts as part of a bare word, so "//" directly behind one does not start
            // a comment; comments are seen only where skipSpace() runs.
            while (!atEnd() && (s[i].isLetterOrNumber() || QStringLiteral("_.-:$/").contains(s[i])))
                ++i;
            out = s.mid(start, i - start);
            return !out.isEmpty();
        }
        ++i;
        while (!atEnd()) {
            const QChar c = s[i++];
            if (c == QLatin1Char('"'))
                return true;
            if (c != QLatin1Char('\\')) {
                out.append(c);
                continue;
            }
            if (atEnd())
                return false;
            const QChar e = s[i++];
            switch (e.unicode()) {
            case 'n': out.append(QLatin1Char('\n')); break;
            case 't': out.append(QLatin1Char('\t')); break;
            case 'r': out.append(QLatin1Char('\r')); break;
            case '0': out.append(QChar(0)); break;
            case 'U':
            case 'u': {
                bool ok = false;
                // Exactly four hex digits: "\U00e9" gives one UTF-16 unit, 0x00E9. Near the end of
                // the text mid() returns fewer characters, which the size test rejects. A
                // character beyond 16 bits takes two escapes, one for each surrogate.
                const uint code = s.mid(i, 4).toUInt(&ok, 16);
                if (!ok || s.mid(i, 4).size() != 4)
                    return false;
                out.append(QChar(static_cast<char16_t>(code)));
                i += 4;
                break;
            }
            default: out.append(e); break;   // \" \\ \' and anything else
            }
        }
        return false;
    }

    // Only a reference: the text must outlive the parser. A temporary is fine when parse() is
    // called in the same expression, as parseStrings() does.
    const QString& s;
    qsizetype i = 0;
};

QString decodeTable(const QByteArray& bytes)
{
    if (bytes.startsWith("\xFF\xFE"))
        return QStringDecoder(QStringDecoder::Utf16LE)(bytes.mid(2));
    if (bytes.startsWith("\xFE\xFF"))
        return QStringDecoder(QStringDecoder::Utf16BE)(bytes.mid(2));
    return QString::fromUtf8(bytes);
}

// The language may come from an environment variable and becomes part of a path, so a slash or a
// leading dot yields an empty path. Callers take that as "no table".
QString tablePath(const QString& language)
{
    const QString resources = Brand::resourcesPath();
    if (resources.isEmpty() || language.isEmpty() || language.contains(QLatin1Char('/'))
        || language.startsWith(QLatin1Char('.')))
        return {};
    return resources + QLatin1Char('/') + language + QStringLiteral(".lproj/Localizable.strings");
}

// Null means that no file could be opened, which is different from a table without entries.
// Reading stops at 8 MiB; of a longer file the entries completed before the cut remain.
std::shared_ptr<const Table> readTable(const QString& language)
{
    QFile f(tablePath(language));
    if (f.fileName().isEmpty() || !f.open(QIODevice::ReadOnly))
        return nullptr;
    const QString text = decodeTable(f.read(8 * 1024 * 1024));
    return std::make_shared<Table>(StringsParser(text).parse());
}

// "de_DE.UTF-8@euro" -> {"de-DE", "de"}; "C"/"POSIX" -> {"en"}.
QStringList candidatesOf(QString locale)
{
    // The encoding is cut before the modifier, and either may be absent: "de_DE@euro" also becomes
    // "de_DE".
    locale = locale.section(QLatin1Char('.'), 0, 0).section(QLatin1Char('@'), 0, 0).trimmed();
    if (locale.isEmpty())
        return {};
    if (locale == QLatin1String("C") || locale == QLatin1String("POSIX"))
        return {QStringLiteral("en")};
    locale.replace(QLatin1Char('_'), QLatin1Char('-'));
    QStringList out{locale};
    const QString primary = locale.section(QLatin1Char('-'), 0, 0).toLower();
    // "de" is its own primary part and is listed once; "DE" gives "DE" and then "de".
    if (primary != locale)
        out.append(primary);
    return out;
}

// The caller holds st.mutex. English is set first and replaced only when a table could be read, so
// a failed load leaves a valid state. As loaded is set either way, a missing file is not tried
// again at each lookup.
void loadLocked(State& st, const QString& language)
{
    st.loaded = true;
    st.language = QStringLiteral("en");
    st.table = std::make_shared<Table>();
    if (language == QLatin1String("en"))
        return;
    if (auto t = readTable(language)) {
        st.language = language;
        st.table = std::move(t);
    }
}

std::shared_ptr<const Table> currentTable()
{
    State& st = state();
    std::lock_guard lock(st.mutex);
    // Runs with the mutex held, so userLanguage() must not call anything that locks the state: the
    // mutex is not recursive. The returned pointer keeps the table alive after the unlock.
    if (!st.loaded)
        loadLocked(st, Localisation::userLanguage());
    return st.table;
}

// ---- the printf subset ---------------------------------------------------

QString pad(QString text, int width, bool left, QChar fill = QLatin1Char(' '))
{
    // The width is a minimum; longer text is never cut.
    if (width <= text.size())
        return text;
    const QString padding(width - text.size(), fill);
    if (left)
        return text + padding;
    // Zeros go between the sign and the digits: "-5" at width 4 becomes "-005".
    if (fill == QLatin1Char('0') && (text.startsWith(QLatin1Char('-')) || text.startsWith(QLatin1Char('+'))))
        return text.left(1) + padding + text.mid(1);
    return padding + text;
}

// Bool counts as whole, so true given for "%d" is written as 1.
bool isWhole(const QVariant& v)
{
    switch (v.metaType().id()) {
    case QMetaType::Int: case QMetaType::UInt: case QMetaType::Long: case QMetaType::ULong:
    case QMetaType::LongLong: case QMetaType::ULongLong: case QMetaType::Short: case QMetaType::UShort:
    case QMetaType::Bool:
        return true;
    default:
        return false;
    }
}

bool isDecimal(const QVariant& v)
{
    const int id = v.metaType().id();
    return id == QMetaType::Double || id == QMetaType::Float;
}

QString textOf(const QVariant& v)
{
    if (isDecimal(v)) {
        const double d = v.toDouble();
        if (std::isnan(d))
            return QStringLiteral("nan");
        if (std::isinf(d))
            return d < 0 ? QStringLiteral("-inf") : QStringLiteral("inf");
        // Fifteen significant digits hide binary rounding: 0.1 + 0.2 is written as 0.3.
        return QString::number(d, 'g', 15);
    }
    return v.toString();
}

QString wholeOf(const QVariant& v, bool hex = false, bool upper = false)
{
    if (!isWhole(v))
        return textOf(v);   // a text or a decimal given for %d: shown as it is
    QString out;
    const int id = v.metaType().id();
    // These types can hold values above the signed 64-bit maximum, which would turn negative on
    // the signed path. An unsigned short always fits there.
    if (id == QMetaType::ULongLong || id == QMetaType::ULong || id == QMetaType::UInt)
        out = QString::number(v.toULongLong(), hex ? 16 : 10);
    else
        out = QString::number(v.toLongLong(), hex ? 16 : 10);
    return upper ? out.toUpper() : out;
}

QString decimalOf(const QVariant& v, char conversion, int precision)
{
    bool ok = false;
    double d = 0;
    if (isDecimal(v) || isWhole(v)) {
        d = v.toDouble();
        ok = true;
    }
    if (!ok)
        return textOf(v);
    if (std::isnan(d))
        return QStringLiteral("nan");
    if (std::isinf(d))
        return d < 0 ? QStringLiteral("-inf") : QStringLiteral("inf");
    // As printf does it in the C locale: "3.5", never "3,5"; exact ties to
    // even, as printf rounds.
    const std::chars_format form = conversion == 'e' ? std::chars_format::scientific
        : conversion == 'g'                          ? std::chars_format::general
                                                     : std::chars_format::fixed;
    // Room for the longest fixed form: a sign, 309 digits before the point, the point and 1000
    // digits after it make 1311 characters. The 1000 is the cap format() puts on the precision;
    // raising it there needs a larger buffer here.
    std::string buf(std::size_t(1400), '\0');
    // A negative precision means none was written and gives printf's default of 6.
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), d, form, precision < 0 ? 6 : precision);
    if (r.ec != std::errc())
        return QString::number(d, 'g', 17);
    return QString::fromLatin1(buf.data(), r.ptr - buf.data());
}

} // namespace

namespace Localisation {

// Copies plain text and replaces each conversion, moving i through the format once. A literal
// percent sign has to be written "%%": "100% sure" would be read as "%s" with the space flag.
QString format(const QString& fmt, const QList<QVariant>& args)
{
    QString out;
    out.reserve(fmt.size() + 16);
    qsizetype next = 0;   // the next argument for a conversion without n$
    const qsizetype n = fmt.size();
    for (qsizetype i = 0; i < n;) {
        const QChar c = fmt[i];
        if (c != QLatin1Char('%')) {
            out.append(c);
            ++i;
            continue;
        }
        // Remembered so that a conversion which turns out to be broken or unknown can be copied
        // exactly as written.
        const qsizetype start = i++;
        if (i < n && fmt[i] == QLatin1Char('%')) {
            out.append(QLatin1Char('%'));
            ++i;
            continue;
        }
        // %[n$][flags][width][.precision][length]conversion
        auto readNumber = [&](int& value) {
            // The value stops at 1000, but the remaining digits are still consumed: "%5000d" gets
            // width 1000. This prevents integer overflow and bounds the padding.
            bool any = false;
            value = 0;
            while (i < n && fmt[i].isDigit()) {
                any = true;
                value = std::min(value * 10 + fmt[i].digitValue(), 1000);
                ++i;
            }
            return any;
        };
        int position = -1;
        {
            // Leading digits are a position only when "$" follows. Otherwise i goes back and they
            // are read again: in "%08.3f" the 0 is then seen as a flag and the 8 as the width.
            const qsizetype save = i;
            int num = 0;
            if (readNumber(num) && i < n && fmt[i] == QLatin1Char('$') && num > 0) {
                position = num - 1;
                ++i;
            } else {
                i = save;
            }
        }
        bool left = false, zero = false, plus = false, space = false;
        for (; i < n; ++i) {
            const QChar f = fmt[i];
            if (f == QLatin1Char('-')) left = true;
            else if (f == QLatin1Char('0')) zero = true;
            else if (f == QLatin1Char('+')) plus = true;
            else if (f == QLatin1Char(' ')) space = true;
            else if (f == QLatin1Char('#') || f == QLatin1Char('\'')) {}
            else break;
        }
        int width = 0;
        readNumber(width);
        // -1 means no precision was given; a dot without digits sets it to 0.
        int precision = -1;
        if (i < n && fmt[i] == QLatin1Char('.')) {
            ++i;
            readNumber(precision);
        }
        // Length letters are skipped because each QVariant knows its own type: "%ld" works like
        // "%d".
        while (i < n && QStringLiteral("hlqLzjt").contains(fmt[i]))
            ++i;
        if (i >= n) {
            out.append(fmt.mid(start));   // a broken conversion at the end stays as written
            break;
        }
        const char conv = static_cast<char>(fmt[i].toLatin1());
        ++i;
        // toLatin1() gives 0 for a character outside Latin-1, hence the test for 0. An unknown
        // conversion takes no argument, so the following ones keep theirs.
        if (!QByteArrayView("@sdiuxXfFeEgGc").contains(conv) || conv == 0) {
            out.append(fmt.mid(start, i - start));
            continue;
        }
        // A position does not move the running index: "%2$@ %@" with the arguments a and b gives
        // "b a".
        const qsizetype index = position >= 0 ? position : next++;
        const QVariant arg = index < args.size() ? args.at(index) : QVariant();
        QString text;
        bool numeric = false;
        switch (conv) {
        case '@': case 's':
            text = textOf(arg);
            if (precision >= 0)
                text.truncate(precision);
            break;
        case 'c':
            text = isWhole(arg) ? QString(QChar(static_cast<char16_t>(arg.toUInt()))) : textOf(arg).left(1);
            break;
        case 'd': case 'i': case 'u':
            text = arg.isValid() ? wholeOf(arg) : QString();
            // A text given for a number is shown but not treated as one: it gets no plus sign and
            // no zero fill.
            numeric = isWhole(arg);
            break;
        case 'x': case 'X':
            text = arg.isValid() ? wholeOf(arg, true, conv == 'X') : QString();
            numeric = isWhole(arg);
            break;
        default: {   // f F e E g G
            const char lower = static_cast<char>(QChar::toLower(static_cast<char16_t>(conv)));
            text = arg.isValid() ? decimalOf(arg, conv == 'F' ? 'f' : lower, precision) : QString();
            if (conv == 'E' || conv == 'G')
                text = text.toUpper();
            numeric = isWhole(arg) || isDecimal(arg);
            break;
        }
        }
        // The sign is added before padding so that it counts towards the width: 3.5 in "%+06.1f"
        // becomes "+3.5" and then "+003.5".
        if (numeric && !text.startsWith(QLatin1Char('-'))) {
            if (plus)
                text.prepend(QLatin1Char('+'));
            else if (space)
                text.prepend(QLatin1Char(' '));
        }
        out.append(pad(text, width, left, numeric && zero && !left ? QLatin1Char('0') : QLatin1Char(' ')));
    }
    return out;
}

// Candidates stand in order of preference, the full code before its primary part, so a "pt-BR"
// table wins over "pt".
QString userLanguage()
{
    QStringList candidates;
    for (const QString& part : qEnvironmentVariable("LANGUAGE").split(QLatin1Char(':'), Qt::SkipEmptyParts))
        candidates += candidatesOf(part);
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const QString v = qEnvironmentVariable(name);
        if (!v.isEmpty()) {
            candidates += candidatesOf(v);
            break;
        }
    }
    for (const QString& c : candidates) {
        // English needs no table and ends the search at once: "en:de" stays English, while "fr:de"
        // with only a German table gives "de".
        if (c == QLatin1String("en") || c.startsWith(QLatin1String("en-")))
            return QStringLiteral("en");
        if (QFile::exists(tablePath(c)))
            return c;
    }
    return QStringLiteral("en");
}

void load(const QString& language)
{
    State& st = state();
    std::lock_guard lock(st.mutex);
    loadLocked(st, language);
}

QString language()
{
    // Makes sure a table is loaded. Its lock is released on return, so taking the mutex again
    // below does not deadlock.
    currentTable();
    State& st = state();
    std::lock_guard lock(st.mutex);
    return st.language;
}

QHash<QString, QString> parseStrings(const QByteArray& data)
{
    return StringsParser(decodeTable(data)).parse();
}

} // namespace Localisation

namespace {
// 0 off, 1 marked, 2 marked and 40 % longer.
std::atomic<int> g_marking{0};

// Separate from the state's mutex and never held together with it; a lookup takes it only for a
// missing key.
std::mutex g_missingMutex;
QStringList g_missing;
} // namespace

QStringList Localisation::takeMissing()
{
    std::lock_guard lock(g_missingMutex);
    // Handing over and emptying happen under one lock, so a key missed at the same time lands in
    // this batch or in the next, not in neither.
    return std::exchange(g_missing, {});
}

void Localisation::setMarking(bool on, bool pseudo)
{
    g_marking.store(on ? (pseudo ? 2 : 1) : 0);
}

QString L(const QString& key)
{
    const auto table = currentTable();
    auto it = table->constFind(key);
    QString text = it != table->constEnd() ? *it : key;
    // An empty table stands for English, where a missing key is normal. The limit of 1000 keeps
    // the list and its linear search small.
    if (it == table->constEnd() && !table->isEmpty()) {
        std::lock_guard lock(g_missingMutex);
        if (g_missing.size() < 1000 && !g_missing.contains(key))
            g_missing.append(key);
    }
    if (const int marking = g_marking.load()) {
        text.prepend(Localisation::kMark);
        // The length already includes the mark: "Restart" is 8 characters with it, 3.2 rounds up,
        // and 4 dots follow.
        if (marking == 2)
            text.append(QString(static_cast<qsizetype>(std::ceil(text.size() * 0.4)), QChar(0x00B7)));
    }
    return text;
}

QString L(const QString& key, std::initializer_list<QVariant> args)
{
    // The format is marked and padded before it is filled, so the mark appears once and long
    // arguments do not lengthen the padding.
    return Localisation::format(L(key), QList<QVariant>(args));
}
