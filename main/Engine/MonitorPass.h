#pragma once
// A pass of the game monitor as the parts it calls see it: the monitor and
// the loop the pass belongs to. Every part of a pass asks live() after each
// of its suspensions and does nothing more when the answer is no: the
// monitor was stopped, replaced by a newer one or destroyed meanwhile.

#include <QPointer>

class GameMonitor;

struct MonitorPass {
    QPointer<GameMonitor> monitor;
    quint64 generation = 0;

    bool live() const;
};
