#pragma once
// The link relay of protected runs, and the owner of the files beside the
// prefix that outside programs read: the game-phase file and the device
// flag file.
//
// Inside the protected prefix the web-link handler is LinkDoor.exe, which
// drops each address it is asked to open as a ".url" file into
// C:\mtgo-tools\links. The relay polls that folder every 0.3 seconds,
// deletes every link file, and opens in the browser only plain web
// addresses of public hosts, at most five in ten seconds, and none while a
// Remote Play device is connected. An entry it cannot delete (a folder of
// that name, a folder the session made read-only) is handled once.

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUrl>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

class RepeatingTimer;

class LinkDoor : public QObject {
    Q_OBJECT
public:
    static LinkDoor& shared();
    // Tests: a new relay (stopped, its history and dry switch read anew).
    static void resetForTests();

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
    // The plain-web-address filter: the address, or none when the text is
    // refused.
    static std::optional<QUrl> accepts(const QString& text);

    // Prepares and empties the links folder and starts polling.
    void start();
    void stop();
    // One poll.
    void tick();
    bool running() const;
    // A Remote Play device was seen less than 10 seconds ago.
    bool ipadConnected() const;

private:
    LinkDoor();
    ~LinkDoor() override;
    // The links folder, opened without following a link anywhere below the
    // prefix; with create, "mtgo-tools" and "links" are made (and a
    // non-folder in their place replaced). -1 on failure.
    static int openDir(bool create);
    static std::vector<std::string> names(int folderFd);

    // An entry of the links folder as it was seen: the same name, file and
    // kind, and for a file the same modification time and size.
    struct Seen {
        std::string name;
        dev_t device = 0;
        ino_t inode = 0;
        mode_t kind = 0;
        qint64 modifiedNs = 0;
        qint64 size = 0;
        bool operator==(const Seen&) const = default;
    };
    static std::optional<Seen> seen(int folderFd, const std::string& name);
    // Entries that could not be removed (a folder of that name, a links
    // folder the session made read-only): each is handled once and then
    // passed over while it stays as it was.
    std::vector<Seen> m_stuck;

    std::unique_ptr<RepeatingTimer> m_timer;
    QDateTime m_lastIPad;              // invalid: never
    std::deque<QDateTime> m_opened;    // links let through, oldest first
    const bool m_dry;
};
