#pragma once
// The low-memory watch while the game runs, and the memory measurements the
// rest of the launcher reads (the daily settings event, "--memory-report").

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QCoroTask>

#include <optional>
#include <sys/types.h>
#include <utility>
#include <vector>

class MemoryWatch : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool lowMemory READ lowMemory NOTIFY lowMemoryChanged)
    Q_PROPERTY(QVariantList heavyApps READ heavyAppsForViews NOTIFY heavyAppsChanged)
    Q_PROPERTY(QVariantMap numbers READ numbersForViews NOTIFY numbersChanged)
    Q_PROPERTY(bool detailsExpanded READ detailsExpanded WRITE setDetailsExpanded NOTIFY detailsExpandedChanged)
public:
    enum class Level { normal = 0, warning = 1, critical = 2 };
    Q_ENUM(Level)

    // The seconds after a notice before a grown shortfall is told again.
    static constexpr double notifyInterval = 1200;

    // One application and the memory it and its helper processes use.
    struct AppUsage {
        pid_t id = 0;
        QString name;
        QString icon;   // an icon name; empty: the view's generic one
        double gb = 0;
        pid_t app = 0;  // the process asked to quit
    };

    // One measurement, in GB of 2^30 bytes.
    struct Numbers {
        double total = 0;
        double available = 0;
        double game = 0;
        double swapped = 0;
        double compressed = 0;

        // The memory missing: what went to disk once that is 0.1 GB or
        // more, else what was compressed.
        double shortfall() const { return swapped >= 0.1 ? swapped : compressed; }
        bool onDisk() const { return swapped >= 0.1; }
        bool operator==(const Numbers&) const = default;
    };

    static MemoryWatch& shared();

    // One step of the low-memory watch, called from the game monitor.
    void check(bool gameRunning);
    // Takes the low-memory banner down and empties the list of applications.
    void clear();
    // Asks the application to quit and looks again 2 seconds later.
    void quit(const AppUsage& app);
    // The views' form: the application of heavyApps with this id; nothing
    // when none has it.
    Q_INVOKABLE void quit(int id);
    // Sample data for the screenshot renderer.
    void simulateForPreview();
    // The screenshot renderer and the views' tests: these numbers and
    // applications, with the banner up or down.
    void preview(const Numbers& numbers, std::vector<AppUsage> apps, bool lowMemory);

    bool lowMemory() const { return m_lowMemory; }
    const std::vector<AppUsage>& heavyAppList() const { return m_heavyApps; }
    const Numbers& numbers() const { return m_numbers; }
    bool detailsExpanded() const { return m_detailsExpanded; }
    void setDetailsExpanded(bool v);

    // The level's text form: its case name.
    static QString text(Level level);
    // A GB amount with one decimal, in the user's number format.
    Q_INVOKABLE static QString gb(double value);
    // The applications as the log line lists them: ["name 1.2 GB", ...].
    static QString listText(const std::vector<AppUsage>& apps);

    // The machine's memory in GB (2^30 bytes): (total, available). Zeros
    // when the figures cannot be read.
    static std::pair<double, double> memoryGB();
    // The system's memory-pressure level; normal when it cannot be read.
    static Level pressure();
    // The pressure level from the platform's raw value (1 normal, 2 warning,
    // 4 critical; others: below 3 normal, else critical).
    static Level levelFromRaw(std::optional<int> raw);
    // The memory of the game: every process whose program lies in the
    // support folder (the Wine runtimes and everything they run).
    static double gameGB();
    static Numbers measure();
    // The running applications that use at least minimumGB, largest first,
    // at most limit of them.
    static std::vector<AppUsage> heavyApps(double minimumGB = 0.3, int limit = 5);

    // Tests: back to the state of a new watcher.
    static void resetForTests();

Q_SIGNALS:
    void lowMemoryChanged();
    void heavyAppsChanged();
    void numbersChanged();
    void detailsExpandedChanged();

private:
    MemoryWatch() = default;
    void setLowMemory(bool on);
    void setHeavyApps(std::vector<AppUsage> apps);
    void setNumbers(const Numbers& n);
    void notify(Level level);
    QCoro::Task<> recheckAfterQuit();
    QVariantList heavyAppsForViews() const;
    QVariantMap numbersForViews() const;

    bool m_lowMemory = false;
    std::vector<AppUsage> m_heavyApps;
    Numbers m_numbers;
    bool m_detailsExpanded = false;
    std::optional<QDateTime> m_lastNotified;
    // The highest level notified during the current game.
    std::optional<Level> m_notifiedLevel;
    double m_notifiedShortfall = 0;
};
