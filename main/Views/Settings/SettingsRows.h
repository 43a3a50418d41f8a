#pragma once
// The rules of the settings window's panels, as tables the views read: which
// rows of the preferences panel show (and in which order), the engine
// picker's state and notes, the rendering choices, the Help panel's Repair
// and the developer panel (shown when ".dev-tools" was in the support folder
// at start). The views keep no logic of their own: each control reads a
// value here or on Settings and calls one operation.

#include "Engine/Phase.h"
#include "Settings.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>

namespace settingsrows {

// What decides the preferences panel's rows.
struct Inputs {
    bool appleSilicon = false;
    WineEngine engine = WineEngine::rosetta;   // the engine in effect
};

// The row names shown, top to bottom: "display", "displayDetail", "engine",
// "renderPicker" or "renderFixed", "divider1", "playTime", the switches by
// their setting's name, "keepRemoteOn", "divider2", "allowClientFileFixes",
// "fixesNote", "applyNote".
QStringList rows(const Inputs& in);

// Under the engine picker: nothing, the restart hint while the game starts
// or runs, or the install note with its button while the engine is missing.
enum class EngineNote { none, restart, install };
EngineNote engineNote(const Phase& phase);
QString engineNoteName(EngineNote note);
// The picker cannot be changed while the engine installs, launches or runs.
bool enginePickerEnabled(const Phase& phase);
// The install note for the engine in effect.
QString installNoteText(WineEngine engine);
// The note under "Allow fixes that change MTGO's files".
QString fixesNoteText(WineEngine engine);
// The rendering picker's items: [{value, title}] in order, the recommended
// one's title followed by " (recommended)".
QVariantList renderItems();
// Repair is offered in the ready phase only.
bool repairEnabled(const Phase& phase);
// The developer panel's status line (not localised).
QString simulationStatus(int simulation);

} // namespace settingsrows

// The marker ".dev-tools" directly in the support folder, looked at once
// per run (its content is never read).
namespace DevToolsMarker {
bool enabled();
// Tests: the next enabled() looks again.
void resetForTests();
} // namespace DevToolsMarker

// "SettingsRows" for the views.
class SettingsRows : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList rows READ rows NOTIFY changed)
    Q_PROPERTY(bool enginePickerEnabled READ enginePickerEnabled NOTIFY changed)
    Q_PROPERTY(QString engineNote READ engineNote NOTIFY changed)
    Q_PROPERTY(QString installNote READ installNote NOTIFY changed)
    Q_PROPERTY(QString fixesNote READ fixesNote NOTIFY changed)
    Q_PROPERTY(QVariantList renderItems READ renderItems NOTIFY changed)
    Q_PROPERTY(QString renderFixedTitle READ renderFixedTitle NOTIFY changed)
    Q_PROPERTY(bool repairEnabled READ repairEnabled NOTIFY changed)
    Q_PROPERTY(bool devTools READ devTools CONSTANT)
    Q_PROPERTY(QString simulationStatus READ simulationStatus NOTIFY changed)
public:
    static SettingsRows& shared();
    // Tests: forget the instance (made again, on the models of the moment,
    // at the next shared()).
    static void resetForTests();

    QStringList rows() const;
    bool enginePickerEnabled() const;
    QString engineNote() const;
    QString installNote() const;
    QString fixesNote() const;
    QVariantList renderItems() const { return settingsrows::renderItems(); }
    QString renderFixedTitle() const;
    bool repairEnabled() const;
    bool devTools() const { return DevToolsMarker::enabled(); }
    QString simulationStatus() const;

    // Row 6: writes showPlayTime (which also marks the choice as made).
    Q_INVOKABLE void setPlayTime(bool on);
    // Row 18: records "remote_mode_chosen" from "settings", then sets
    // keepRemoteOn, then remoteModeChosen.
    Q_INVOKABLE void setKeepRemoteOn(bool on);
    // The engine picker: stores the choice; a new value refreshes the engine.
    Q_INVOKABLE void chooseEngine(const QString& raw);
    // "Install" under the picker: hides the settings window, brings the
    // launcher forward and installs when the engine needs an install.
    Q_INVOKABLE void installEngine();
    // "Repair": only in the ready phase; hides the settings window, brings
    // the launcher forward and starts the repair.
    Q_INVOKABLE void repair();
    // The developer buttons: "optional", "required" (then the launcher comes
    // forward) and "none".
    Q_INVOKABLE void simulate(const QString& which);

Q_SIGNALS:
    void changed();

private:
    SettingsRows();
};
