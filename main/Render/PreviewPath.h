#pragma once
// The Remote Play path pictures: the road of a first Remote Play session,
// from the switch turned on to the settings, one picture per step. The
// steps are a table: each row's changes to the shared models are made in
// the order listed, kept for the rows after it, and then the row's view is
// drawn into its file.
//
// The changes are written for good into the settings store of the copy
// that runs them, so the set is drawn only by a copy whose bundle
// identifier begins with "local." and whose store is its own.

#include "Engine/Phase.h"
#include "Render/PreviewDraw.h"

#include <QString>

#include <optional>
#include <vector>

namespace Previews {

// The five values of RemoteHelper::preview, in its order.
struct HelperPreview {
    bool running = false;
    std::optional<QString> pair;
    bool needsAccess = false;
    bool approved = false;
    bool ipad = false;
    bool operator==(const HelperPreview&) const = default;
};

// One change to the shared models.
struct PathChange {
    enum class Kind {
        protectedMode,       // Settings
        remoteModeChosen,
        keepRemoteOn,
        remoteOffWithGame,
        askedKeepRemoteOn,
        onBattery,           // StayAwake::previewOnBattery
        remoteApproved,      // the "remoteApproved" user setting
        sandboxActive,       // Sandbox::setActive
        phase,               // Engine.phase
        helper,              // RemoteHelper::preview
    };
    Kind kind = Kind::protectedMode;
    bool on = false;                        // the value of a switch
    Phase::Kind phase = Phase::Kind::ready;
    HelperPreview helper;

    static PathChange set(Kind kind, bool on) { return {kind, on, Phase::Kind::ready, {}}; }
    static PathChange toPhase(Phase::Kind phase) { return {Kind::phase, false, phase, {}}; }
    static PathChange preview(HelperPreview helper) { return {Kind::helper, false, Phase::Kind::ready, std::move(helper)}; }
    bool operator==(const PathChange&) const = default;
};

struct PathRow {
    QString file;                      // the picture's file name
    std::vector<PathChange> changes;   // made in this order before the picture
    Shot shot = Shot::launcher;        // the view drawn
    // Drawn in an active window (the launcher and the settings panel).
    bool active() const { return shot == Shot::launcher || shot == Shot::settingsPanel; }
};

// The rows, in the order they are drawn.
const std::vector<PathRow>& pathRows();

// The address the account shows in the pictures (a reserved example
// domain).
QString sampleAccountEmail();

// Whether a copy with this bundle identifier may draw the set: it begins
// with "local." (case-sensitive) and it can name a settings store file of
// its own (no "/" and no control character in it).
bool localIdentifier(const QString& identifier);
// The running copy's identifier passes localIdentifier() and the settings
// store in force is the one keyed by it.
bool mayRenderPath();

// The state before the first row: the Remote Play settings off, the
// computer never approved, the engine ready, the sample account address.
void preparePath();
// Makes one change to the shared models.
void apply(const PathChange& change);

} // namespace Previews
