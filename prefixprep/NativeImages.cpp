// Native images of PresentationFramework and what it depends on, compiled
// once per installer digest by the framework's own ngen.exe under Wine. A
// failed compilation does not fail the preparation: the game then compiles
// just in time.
#include "prefixprep/Errors.h"
#include "prefixprep/Files.h"
#include "prefixprep/FrameworkInstaller.h"
#include "prefixprep/NativeProcess.h"

#include <algorithm>

namespace prefixprep {

namespace {

// Moves both ends inward past the given characters. A text made up only of them comes back empty,
// because both loops stop where begin meets end.
QString trimmedOf(const QString& text, const QString& characters)
{
    qsizetype begin = 0, end = text.size();
    while (begin < end && characters.contains(text[begin]))
        ++begin;
    while (end > begin && characters.contains(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

} // namespace

// The name is cut free from the outside in: worker prefix, wording, details, folder, extension.
// "12>Compiling assembly C:\x\Foo.dll (CLR v4)" loses "12>", then the wording, then " (CLR v4)",
// and ends as "Foo". A line with neither wording yields nothing, so other generator output causes
// no report.
std::optional<QString> FrameworkInstaller::assemblyName(const QString& line)
{
    QString text = line.trimmed();
    // A parallel build prefixes its lines with the worker's number and ">".
    if (!text.isEmpty() && text.front().isNumber()) {
        const qsizetype gt = text.indexOf(QLatin1Char('>'));
        // Everything before the ">" must be digits; a line that merely starts with a number is
        // left as it is.
        if (gt >= 0 && std::all_of(text.cbegin(), text.cbegin() + gt, [](QChar c) { return c.isNumber(); }))
            text = trimmedOf(text.mid(gt + 1), QStringLiteral(" \t"));
    }
    static const QString compiling = QStringLiteral("Compiling assembly ");
    static const QString installed = QStringLiteral("Installed native image for assembly ");
    if (text.startsWith(compiling))
        text.remove(0, compiling.size());
    else if (text.startsWith(installed))
        text.remove(0, installed.size());
    else
        return std::nullopt;

    if (const qsizetype comma = text.indexOf(QLatin1Char(',')); comma >= 0)
        text.truncate(comma);
    if (const qsizetype clr = text.indexOf(QStringLiteral(" (CLR")); clr >= 0)
        text.truncate(clr);
    text.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // Trimming follows the cuts because they can separate a pair of quotes: "Foo, Version=4" in
    // quotes has become an opening quote and Foo by now.
    text = files::lastComponent(trimmedOf(text, QStringLiteral(" \"")));
    if (text.toLower().endsWith(QStringLiteral(".dll")))
        text.chop(4);
    return text;
}

QCoro::Task<> FrameworkInstaller::prepareNativeImagesIfNeeded()
{
    if (markerHoldsDigest(nativeImagesMarker()))
        co_return;

    report(Progress::Kind::optimizing);
    const QString framework = m_runtime.windowsFrameworkDirectory();
    const QStringList arguments{framework + QStringLiteral("\\ngen.exe"), QStringLiteral("install"),
                                framework + QStringLiteral("\\WPF\\PresentationFramework.dll"), QStringLiteral("/nologo")};
    const std::optional<platform::Environment> environment = m_runtime.environment();
    const NativeProcess::LineCallback onLine = [this](const QString& line) {
        if (const auto name = assemblyName(line))
            m_progress(Progress::assembly(*name));
    };
    // A handler cannot co_await, so the failure is only noted here and reported once the waiting
    // below is done.
    bool failed = false;
    try {
        co_await NativeProcess::run(m_runtime.wine(), arguments, environment, m_log, onLine);
    } catch (...) {
        // chopped(1) drops the text's full stop, so that the colon and the cause can follow.
        diagnostic(optimizationFailedText.chopped(1) + QStringLiteral(": ") + errorDescription(std::current_exception()));
        failed = true;
    }

    // Written after a failure too, so the same digest does not lead to another attempt on the next
    // run.
    files::writeAtomically(nativeImagesMarker(), m_catalogue.package.sha256.toUtf8());
    const QString wait = QStringLiteral("-w");
    // With -w, wineserver returns only when the prefix's server has ended, so the graphics step
    // starts after the generator's Wine session is over.
    co_await wineserver(wait);
    co_await m_runtime.prepareGraphics();
    if (failed)
        m_progress(Progress::optimizationFailed(optimizationFailedText));
    else
        report(Progress::Kind::optimized);
}

} // namespace prefixprep
