#pragma once
// The link relay of protected runs, and the owner of the files beside the
// prefix that outside programs read: the game-phase file and the device
// flag file. The relay's polling and address filter are not built yet: it
// opens nothing and refuses every address until they are.

#include <QObject>
#include <QString>
#include <QUrl>

#include <optional>

class LinkDoor : public QObject {
    Q_OBJECT
public:
    static LinkDoor& shared();

    // Locations, worked out from the prefix at each call.
    static QString dir();        // <prefix>/drive_c/mtgo-tools/links
    static QString marker();     // <prefix>/.corvelle-linkdoor
    static QString ipadFlag();   // beside the resolved prefix: ipad-connected
    static QString phaseFile();  // beside the resolved prefix: game-phase

    // Writes the phase name into the game-phase file from a queued
    // main-thread call; returns at once. A failed write is ignored.
    static void notePhase(const QString& name);
    // The web-link association for the prefix: the body of a version 5.00
    // registry file without its header line, CR LF line ends.
    static QString registry(bool on);
    // The plain-web-address filter.
    static std::optional<QUrl> accepts(const QString& text);

    void start();
    void stop();
    void tick();
    bool running() const { return m_running; }

private:
    LinkDoor() = default;
    bool m_running = false;
};
