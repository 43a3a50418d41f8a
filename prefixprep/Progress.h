#pragma once
// The progress values the framework installer reports; each becomes one
// "PROGRESS " line (printed()).

#include <QString>

namespace prefixprep {

class Progress {
public:
    enum class Kind {
        transferring,       // bytes received so far, bytes expected (0: not known)
        components,         // component manifests applied so far, their number
        assembly,           // an assembly that native-image compilation names
        optimizationFailed, // the failure text of native-image compilation
        preparing,
        downloading,
        unpacking,
        installing,
        configuring,
        installed,
        optimizing,
        optimized,
    };

    static Progress transferring(qint64 written, qint64 expected) { return {Kind::transferring, written, expected, {}}; }
    static Progress components(qint64 done, qint64 total) { return {Kind::components, done, total, {}}; }
    static Progress assembly(const QString& name) { return {Kind::assembly, 0, 0, name}; }
    static Progress optimizationFailed(const QString& text) { return {Kind::optimizationFailed, 0, 0, text}; }
    static Progress of(Kind kind) { return {kind, 0, 0, {}}; }

    Kind kind() const { return m_kind; }
    qint64 first() const { return m_first; }
    qint64 second() const { return m_second; }
    const QString& text() const { return m_text; }

    // The case name, then "(a, b)" or "(\"text\")" for a case with a payload.
    QString printed() const;

    bool operator==(const Progress& other) const = default;

private:
    Progress(Kind kind, qint64 first, qint64 second, QString text)
        : m_kind(kind), m_first(first), m_second(second), m_text(std::move(text)) {}

    Kind m_kind;
    qint64 m_first;
    qint64 m_second;
    QString m_text;
};

} // namespace prefixprep
