#pragma once
// The install screen's carousel: the slides (which ones, in which order, on
// this host and with these settings), their pictures in the bundle's
// "slides" folder, and the one shared rotation with its timer.
//
// A slide's title and text are kept as their English keys; the views get
// them through L when they read a slide, so a change of language or the
// tests' marking shows at once.

#include "Clock.h"

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

struct Benefit {
    QString id;      // the key, its identity and the stem of its picture's name
    QString icon;    // a system symbol's name
    QString title;   // English; localised when shown
    QString text;    // English; localised when shown

    // The slides for the engine in use and the client-file setting as they
    // are now: the base list, "safe" second unless the client's files may be
    // changed, "memory" last, "native" fourth on the arm64 engine.
    static std::vector<Benefit> all();

    // The slide's picture in the bundle's "slides" folder: "<id>.<language>.png"
    // for the language in use, else "<id>.png"; only a file that reads as an
    // image counts. Nothing when neither does.
    std::optional<QString> screenshot() const;

    bool operator==(const Benefit&) const = default;
};

class BenefitsModel : public QObject {
    Q_OBJECT
    // The current slide, always in 0..count-1 (0 without slides). Set
    // directly it shows at once; changed by go/jump/the timer it cross-fades.
    Q_PROPERTY(int index READ index WRITE setIndex NOTIFY indexChanged)
    Q_PROPERTY(int count READ count CONSTANT)
    // Whether the last change of index came from a step (go, jump or the
    // timer) and so fades from one slide to the next.
    Q_PROPERTY(bool animated READ animated NOTIFY animatedChanged)
    // The automatic rotation's timer is set.
    Q_PROPERTY(bool running READ running NOTIFY runningChanged)
    Q_PROPERTY(int fadeMs READ fadeMs CONSTANT)
public:
    static constexpr int kFadeMs = 350;

    BenefitsModel(std::vector<Benefit> items, std::chrono::milliseconds interval, QObject* parent = nullptr);
    ~BenefitsModel() override;

    // The launcher's one rotation: the slides as they were at its first use,
    // a step every 6 seconds.
    static BenefitsModel& shared();
    // Tests: the next shared() builds the model anew.
    static void resetForTests();

    // Sets the repeating timer unless one is set (and unless there is
    // nothing to rotate); each tick steps by +1.
    Q_INVOKABLE void start();
    Q_INVOKABLE void stop();
    // Steps by n with wrap-around both ways; nothing without slides.
    Q_INVOKABLE void go(int n);
    // The user's step: the timer starts over, so the next automatic step
    // comes a full interval after this one.
    Q_INVOKABLE void jump(int n);
    // A slide for the views: id, icon, title and text (through L) and
    // picture (a file address, empty for none). Empty for a position out of
    // range.
    Q_INVOKABLE QVariantMap slide(int position) const;

    const std::vector<Benefit>& items() const { return m_items; }
    std::chrono::milliseconds interval() const { return m_interval; }
    int index() const { return m_index; }
    void setIndex(int index);
    int count() const { return static_cast<int>(m_items.size()); }
    bool animated() const { return m_animated; }
    bool running() const { return m_timer != nullptr; }
    int fadeMs() const { return kFadeMs; }

Q_SIGNALS:
    void indexChanged();
    void animatedChanged();
    void runningChanged();

private:
    void moveTo(int index, bool animated);

    std::vector<Benefit> m_items;
    std::chrono::milliseconds m_interval;
    int m_index = 0;
    bool m_animated = false;
    std::unique_ptr<RepeatingTimer> m_timer;
};
