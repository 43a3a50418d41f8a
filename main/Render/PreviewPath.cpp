/*
 * Draws a fixed sequence of pictures by walking a table of rows, where a row first changes the
 * program's state and then has one view captured. The changes add up: a row starts from whatever
 * the rows before it left in the settings, the helper preview, the engine phase, the battery
 * override and the sandbox flag. The run therefore checks that it may touch this copy's settings,
 * makes the folder, sets a known starting state and only then walks the rows in order.
 */
#include "Render/PreviewPath.h"

#include "Brand.h"
#include "Engine/Engine.h"
#include "Protected/Sandbox.h"
#include "RemoteBeta/RemoteHelper.h"
#include "RemoteBeta/StayAwake.h"
#include "Render/Previews.h"
#include "Settings.h"
#include "Text.h"
#include "Views/Remote/BetaCard.h"
#include "Views/ViewModels.h"

#include <QFileInfo>

namespace Previews {

namespace {

using K = PathChange::Kind;
using P = Phase::Kind;

PathChange set(K kind, bool on)
{
    return PathChange::set(kind, on);
}

// A helper change replaces all five values together, so a row has to repeat those it wants kept.
// The row for 7-playing-ipad-connected.png passes running and approved as true again just to turn
// the last value on.
PathChange helper(bool running, std::optional<QString> pair, bool needsAccess, bool approved, bool ipad)
{
    return PathChange::preview({running, std::move(pair), needsAccess, approved, ipad});
}

// Order matters, because a row lists only what differs from the row before.
// 5c-ready-always-on-battery.png sets nothing but the battery, and still has keepRemoteOn on
// because 5b switched it on. Moving, adding or removing a row can thus alter the pictures after
// it.
std::vector<PathRow> makeRows()
{
    const std::nullopt_t none = std::nullopt;
    return {
        {QStringLiteral("3-switch-off.png"), {}, Shot::launcher},
        {QStringLiteral("3a-before-the-request.png"), {}, Shot::screenAccessIntro},
        {QStringLiteral("4-needs-screen-access.png"),
         {set(K::protectedMode, true), helper(false, none, true, false, false)},
         Shot::launcher},
        {QStringLiteral("5-set-up.png"), {helper(true, QStringLiteral("123456"), false, false, false)}, Shot::launcher},
        {QStringLiteral("4a-starting-first-time.png"),
         {set(K::remoteApproved, false), helper(false, none, false, false, false)},
         Shot::launcher},
        {QStringLiteral("5a-ready.png"), {helper(true, none, false, true, false)}, Shot::launcher},
        {QStringLiteral("5b-ready-always.png"),
         {set(K::remoteModeChosen, true), set(K::keepRemoteOn, true), set(K::onBattery, false)},
         Shot::launcher},
        {QStringLiteral("5c-ready-always-on-battery.png"), {set(K::onBattery, true)}, Shot::launcher},
        {QStringLiteral("5d-access-taken-away-later.png"),
         {set(K::onBattery, false), set(K::keepRemoteOn, false), helper(false, none, true, false, false),
          set(K::remoteApproved, true)},
         Shot::launcher},
        {QStringLiteral("6-playing-ready.png"),
         {helper(true, none, false, true, false), set(K::sandboxActive, true), PathChange::toPhase(P::running)},
         Shot::launcher},
        {QStringLiteral("7-playing-ipad-connected.png"), {helper(true, none, false, true, true)}, Shot::launcher},
        {QStringLiteral("8-needs-restart.png"),
         {set(K::sandboxActive, false), helper(false, none, false, false, false)},
         Shot::launcher},
        {QStringLiteral("9-playing-started-without-remote.png"), {set(K::protectedMode, false)}, Shot::launcher},
        {QStringLiteral("9a-off-with-the-game-ask.png"),
         {PathChange::toPhase(P::ready), helper(false, none, false, true, false), set(K::remoteOffWithGame, true)},
         Shot::launcher},
        {QStringLiteral("9b-off-with-the-game.png"), {set(K::askedKeepRemoteOn, true)}, Shot::launcher},
        {QStringLiteral("10-settings-keep-off.png"), {}, Shot::settingsPanel},
        {QStringLiteral("10a-settings-keep-on.png"), {set(K::keepRemoteOn, true)}, Shot::settingsPanel},
    };
}

} // namespace

// The table is built on the first call and kept until the program ends, so callers may hold on to
// the reference.
const std::vector<PathRow>& pathRows()
{
    static const std::vector<PathRow> rows = makeRows();
    return rows;
}

QString sampleAccountEmail()
{
    return QStringLiteral("player@example.com");
}

// The prefix match is case-sensitive: local.test passes, while Local.test and local.a/b do not.
bool localIdentifier(const QString& identifier)
{
    if (!identifier.startsWith(QLatin1String("local.")))
        return false;
    // The settings store is a file named after the identifier: a name that
    // cannot be one file name would not key a store of this copy's own.
    for (const QChar c : identifier) {
        if (c == QLatin1Char('/') || c.category() == QChar::Other_Control)
            return false;
    }
    return true;
}

// Rendering overwrites settings, so the identifier alone is not enough: the store in use must also
// carry its name. For local.test the store's file has to be local.test.conf, in whatever folder it
// lies.
bool mayRenderPath()
{
    const QString identifier = Brand::bundleIdentifier();
    return localIdentifier(identifier) &&
           QFileInfo(userDefaults().fileName()).fileName() == identifier + QStringLiteral(".conf");
}

// This is the state the first row shows, as that row has no changes of its own; it must be set
// before any row is applied.
void preparePath()
{
    Settings& settings = Settings::shared();
    settings.setRemoteModeChosen(false);
    settings.setKeepRemoteOn(false);
    settings.setRemoteOffWithGame(false);
    settings.setAskedKeepRemoteOn(false);
    settings.setProtectedMode(false);
    // The road begins with a computer never approved, whatever an earlier
    // run of this copy left: the same pictures every time.
    RemoteHelper::shared().previewApprovedBefore(false);
    // The road is drawn as a build with the helper shows it.
    RemoteHelper::previewAvailable = true;
    Engine::shared().setPhase(Phase::Kind::ready);
    Engine::shared().setAccountEmail(sampleAccountEmail());
}

// Only the field that belongs to the kind is read: the phase, the helper values or the on flag. A
// kind without a case here would change nothing and give no message.
void apply(const PathChange& change)
{
    Settings& settings = Settings::shared();
    switch (change.kind) {
    case K::protectedMode: settings.setProtectedMode(change.on); break;
    case K::remoteModeChosen: settings.setRemoteModeChosen(change.on); break;
    case K::keepRemoteOn: settings.setKeepRemoteOn(change.on); break;
    case K::remoteOffWithGame: settings.setRemoteOffWithGame(change.on); break;
    case K::askedKeepRemoteOn: settings.setAskedKeepRemoteOn(change.on); break;
    case K::onBattery:
        StayAwake::previewOnBattery = change.on;
        // Nothing announces the override: the card reads it anew.
        BetaCard::shared().invalidate();
        break;
    // This is the record of an earlier approval, separate from the approved value in a helper
    // change: 5d-access-taken-away-later.png sets this one to true and the other to false.
    case K::remoteApproved: RemoteHelper::shared().previewApprovedBefore(change.on); break;
    case K::sandboxActive:
        Sandbox::setActive(change.on);
        BetaCard::shared().invalidate();   // the flag's own notice comes queued
        break;
    case K::phase: Engine::shared().setPhase(change.phase); break;
    case K::helper: {
        const HelperPreview& h = change.helper;
        RemoteHelper::shared().preview(h.running, h.pair, h.needsAccess, h.approved, h.ipad);
        break;
    }
    }
}

int renderPath(const QString& folder)
{
    // The check comes before the folder is made or any state is changed, so a refused run leaves
    // both as they were.
    if (!mayRenderPath()) {
        text::printLine(QStringLiteral("run from a copy with a local.* bundle id"));
        return 1;
    }
    if (!makeFolder(folder))
        return 1;
    preparePath();
    // The side button shows where protected mode can run; a launcher
    // window finds that out after its first frame, these pictures before.
    SandboxBridge::shared().checkAvailableNow();
    bool allWritten = true;
    for (const PathRow& row : pathRows()) {
        for (const PathChange& change : row.changes)
            apply(change);
        // A failed picture does not end the walk; the remaining rows are still drawn, and the
        // failure shows in the exit status of 1.
        if (!snapshot(row.shot, folder, row.file, row.active()))
            allWritten = false;
    }
    return finish(folder, allWritten);
}

} // namespace Previews
