/*
 * Turns a progress value into the text of its output line: the name of its kind comes first, then
 * the payload in parentheses for the four kinds that carry one.
 */
#include "prefixprep/Progress.h"
#include "prefixprep/Errors.h"

namespace prefixprep {

namespace {

// The names are part of the printed output, so changing one changes what the reader of the lines
// sees. The empty text after the switch is for values outside the enumeration.
const char* caseName(Progress::Kind kind)
{
    switch (kind) {
    case Progress::Kind::transferring: return "transferring";
    case Progress::Kind::components: return "components";
    case Progress::Kind::assembly: return "assembly";
    case Progress::Kind::optimizationFailed: return "optimizationFailed";
    case Progress::Kind::preparing: return "preparing";
    case Progress::Kind::downloading: return "downloading";
    case Progress::Kind::unpacking: return "unpacking";
    case Progress::Kind::installing: return "installing";
    case Progress::Kind::configuring: return "configuring";
    case Progress::Kind::installed: return "installed";
    case Progress::Kind::optimizing: return "optimizing";
    case Progress::Kind::optimized: return "optimized";
    }
    return "";
}

} // namespace

// transferring(512, 2048) prints "transferring(512, 2048)", while installed prints its bare name.
QString Progress::printed() const
{
    QString text = QString::fromLatin1(caseName(m_kind));
    switch (m_kind) {
    case Kind::transferring:
    case Kind::components:
        text += QStringLiteral("(%1, %2)").arg(m_first).arg(m_second);
        break;
    case Kind::assembly:
    case Kind::optimizationFailed:
        text += QLatin1Char('(') + quotedLiteral(m_text) + QLatin1Char(')');
        break;
    default:
        break;
    }
    return text;
}

} // namespace prefixprep
