#pragma once
// The fonts the launcher ships in its bundle (Resources/fonts, copied from
// Debian's packages at build time): Inter as the system font, DejaVu Sans
// for digits that keep their width, DejaVu Sans Mono for logs and the
// Material Icons font for symbols. And the look of the controls: the Fusion
// style with a dark palette.

#include <QFont>
#include <QList>
#include <QPalette>
#include <QString>
#include <QStringList>

#include <functional>

class QQuickWindow;

namespace Fonts {

struct Families {
    QString system;    // "Inter", else the platform's general font
    QString digits;    // "DejaVu Sans", else the system family
    QString mono;      // "DejaVu Sans Mono", else the platform's fixed font
    QString symbols;   // "Material Icons", else empty (no symbols drawn)
};

// Starts reading the font configuration, with the bundle's fonts in it, on
// a thread of its own; families(), loadPart() or load() takes it over. Once,
// at the start, before anything draws text: the system's copies of the
// bundle's families are left out of it. That thread reads the environment:
// nothing may change it until the configuration is taken over.
void prepare();
// Then, once the application object is made, fills the font database from
// that configuration on a thread of its own (see loadPart()); `filled` runs
// on the main thread once it is done. False when there is nothing to fill
// (prepare() was not called): `filled` never runs.
bool prepareDatabase(std::function<void()> filled = {});
// Waits for those threads, should no window have taken their work over;
// before the application object goes.
void waitForPreparation();

// The files of the bundle's fonts folder, in load order.
QStringList files();

// Loads every font of the folder into the application's font database. A
// file that is missing or unreadable gives one launcher-log line and its
// family falls back; never fails. Needs the GUI application object.
Families load(const QString& folder);

// The families in use: loads <resources>/fonts on the first call (what
// loadPart() has not loaded yet).
const Families& families();

// Loads <resources>/fonts a part at a time, so that the main thread stays
// free for other work in between: each call takes the font configuration
// over once its thread has read it, or adds one font file.
enum class LoadPart {
    waiting,   // the configuration is still being read: call again later
    more,      // a part was loaded: call again
    done,      // families() is ready
};
LoadPart loadPart();

// Makes the font engines of these fonts (the first use of a font finds
// and opens its file and prepares its shaping) so that a view drawn next
// finds them ready.
void prepareEngines(const QList<QFont>& fonts);

// The dark palette of the launcher's windows and controls.
QPalette darkPalette();
// Gives a Qt Quick window the dark palette: its controls take their colours
// from the window, whose own default here is the platform's (light) one,
// not the application's.
void applyPalette(QQuickWindow* window);

// Fusion for Qt Quick Controls, the dark palette and the system
// font as the application's font. Once, after the application object is made
// and before the first window: Views::engine() calls it when the first
// window's engine is made.
void applyStyle();

// Loads the fonts of another folder and uses their families from now on
// (tests: the build's bundle).
void useFolder(const QString& folder);
// Tests: forget the families so the next families() loads again.
void resetForTests();

} // namespace Fonts
