#pragma once
// The low-memory watch while the game runs, and the memory measurements the
// rest of the launcher reads (the daily settings event, "--memory-report").

#include <QObject>
#include <QString>
#include <QVariantList>

#include <optional>
#include <sys/types.h>
#include <utility>
#include <vector>

class MemoryWatch : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool lowMemory READ lowMemory NOTIFY lowMemoryChanged)
    Q_PROPERTY(bool detailsExpanded READ detailsExpanded WRITE setDetailsExpanded NOTIFY detailsExpandedChanged)
public:
    enum class Level { normal = 0, warning = 1, critical = 2 };
    Q_ENUM(Level)

    // One application and the memory it and its helper processes use.
    struct AppUsage {
        pid_t id = 0;
        QString name;
        double gb = 0;
    };

    static MemoryWatch& shared();

    // One step of the low-memory watch, called from the game monitor.
    void check(bool gameRunning);
    // Takes the low-memory banner down and empties the list of applications.
    void clear();

    bool lowMemory() const { return m_lowMemory; }
    const std::vector<AppUsage>& heavyAppList() const { return m_heavyApps; }
    bool detailsExpanded() const { return m_detailsExpanded; }
    void setDetailsExpanded(bool v);

    // The level's text form: its case name.
    static QString text(Level level);

    // The machine's memory in GB (2^30 bytes): (total, available). Zeros
    // when the figures cannot be read.
    static std::pair<double, double> memoryGB();
    // The system's memory-pressure level; normal when it cannot be read.
    static Level pressure();
    // The pressure level from the platform's raw value (1 normal, 2 warning,
    // 4 critical; others: below 3 normal, else critical).
    static Level levelFromRaw(std::optional<int> raw);
    // The running applications that use at least minimumGB, largest first,
    // at most limit of them.
    static std::vector<AppUsage> heavyApps(double minimumGB = 0.3, int limit = 5);

Q_SIGNALS:
    void lowMemoryChanged();
    void heavyAppsChanged();
    void detailsExpandedChanged();

private:
    MemoryWatch() = default;

    bool m_lowMemory = false;
    std::vector<AppUsage> m_heavyApps;
    bool m_detailsExpanded = false;
    // The highest level notified during the current game.
    std::optional<Level> m_notifiedLevel;
    double m_notifiedShortfall = 0;
};
