/*
 * Builds the list of lines a self-test run is expected to print, which a test compares with the
 * launcher's real output. A constant table holds the checks in printing order, each with the modes
 * it runs in and whether it depends on the link helper. passingLines walks that table once, drops
 * the entries of the other mode and turns the rest into lines. The comparison is of whole lists,
 * so a check's text, place and modes must all agree with what the program prints.
 */
#include "tests/protected/SelfTestLines.h"

namespace selftest {

namespace {

// Bit flags: both is 1 | 2, so an entry marked with it matches either mode. A further mode would
// need a bit of its own, such as 4, and both would not include it.
enum Modes { copyMode = 1, readOnlyMode = 2, both = 3 };

struct Check {
    const char* text;
    int modes;
    bool link = false;   // needs the link helper
};

// The order here is the order of the result, and entries of the two modes are interleaved, so
// moving one changes the expected output. Entries that leave out the last value get link = false.
const Check kChecks[] = {
    {"a copy of the game is made for the session", both},
    {"Documents points at the exchange folder", both},
    {"protected: a file in the home folder can't be read through Z:", both},
    {"protected: a file saved to Documents lands in the exchange folder", both},
    {"protected: the player's own game folder can't be read", both},
    {"protected: the player's own game folder can't be changed", both},
    {"protected: the support folder can't be read", both},
    {"protected: the support folder can't be changed", both},
    {"protected: the user's Documents can't be read", both},
    {"protected: the user's Documents can't be changed", both},
    {"protected: ~/.config can't be read", both},
    {"protected: ~/.config can't be changed", both},
    {"protected: ~/.local can't be read", both},
    {"protected: ~/.local can't be changed", both},
    {"protected: the Wine runtime can't be changed", both},
    {"protected: the launcher's tools folder can't be changed", both},
    {"protected: the home folder can't be changed", both},
    {"protected: no other folder of the home can be changed", both},
    {"protected: the Windows environment is writable", both},
    {"protected: settings import from C:\\mtgo-tools works", both},
    {"protected: a web link from the game reaches the app", both, true},
    {"protected: the app accepts that address", both, true},
    {"protected: other addresses are dropped inside the game", both, true},
    {"protected: the app drops everything that is not a plain web address", both, true},
    {"protected: addresses of this Mac and the home network are dropped", both, true},
    {"a links folder swapped for a link: the folder it points at is untouched", both, true},
    {"a links folder swapped for a link: a real folder is back", both, true},
    {"the usual link handler is back", both, true},
    {"protected: nothing can be added to Windows", readOnlyMode},
    {"protected: Corvelle's tools can't be replaced", readOnlyMode},
    {"protected: the MTGO client can't be changed", readOnlyMode},
    {"protected: nothing can be put into the start-up folder", readOnlyMode},
    {"protected: folders of the prefix can't be renamed away", readOnlyMode},
    {"protected: the game's own data is writable", readOnlyMode},
    {"protected: a Mac program can't be started from the game", both},
    {"protected session stopped", both},
    {"protected: Wine could save its registry", readOnlyMode},
    {"a copy of the registry is kept outside the prefix", readOnlyMode},
    {"after the session the player's own folder is back", copyMode},
    {"a program the session left in Windows is gone", copyMode},
    {"a tool the session changed is gone", copyMode},
    {"MTGO's login and settings files come back", copyMode},
    {"MTGO's window settings come back", copyMode},
    {"a program among MTGO's data does not come back", copyMode},
    {"a link among MTGO's data does not come back", copyMode},
    {"what the protected session put into the registry is gone", both},
    {"a planted list of folders: only known names, only the Mac's user folders", both},
    {"the list of folders is kept outside the prefix", both},
    {"normal: Documents is back where it was", both},
    {"normal: no leftover marker", both},
    {"normal (control): the same file is readable without the profile", both},
    {"normal (control): the support folder, Documents, ~/.config and ~/.local are open without the profile", both},
    {"normal (control): the runtime, the tools folder and the home's folders can be changed without the profile", both},
    {"normal session stopped", both},
};

} // namespace

QStringList passingLines(Mode mode, bool linkHelper)
{
    // Exactly one bit is set, so the test below works per mode: in copy mode an entry with both
    // gives 3 & 1 = 1 and stays, one with readOnlyMode gives 2 & 1 = 0 and is dropped.
    const int wanted = mode == Mode::copy ? copyMode : readOnlyMode;
    QStringList lines;
    bool failed = false;
    for (const Check& c : kChecks) {
        if (!(c.modes & wanted))
            continue;
        if (c.link && !linkHelper) {
            // Only the first link check adds the failure line, at its own place in the order; the
            // eight link entries thus shrink to one line.
            if (!failed)
                lines << QStringLiteral("FAIL link door helper built");
            failed = true;
            continue;
        }
        // Three spaces pad "ok" to the five characters of "FAIL ", so the texts line up.
        // QLatin1String reads one character per byte, so the table's texts must stay plain ASCII.
        lines << QStringLiteral("ok   ") + QLatin1String(c.text);
    }
    return lines;
}

} // namespace selftest
