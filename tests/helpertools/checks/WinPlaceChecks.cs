// WinPlace's record "window-px.txt" and how a recorded place is fitted onto
// the screens.

using System;
using System.Collections.Generic;
using WinPlaceTool;

static class ToolChecks
{
    public static void Run(string scratch)
    {
        Checks.Equal("a window's record", "120,80 1600x900", new Place(120, 80, 1600, 900, false).Text());
        Checks.Equal("a maximised window's record", "120,80 1600x900 max", new Place(120, 80, 1600, 900, true).Text());
        Checks.Equal("left of the main screen", "-1920,-40 1280x800", new Place(-1920, -40, 1280, 800, false).Text());

        string[] good = { "120,80 1600x900", "120,80 1600x900 max", "-1920,-40 1280x800", "0,0 1x1" };
        foreach (string text in good) {
            Place p = Place.Parse(text);
            Checks.Equal("\"" + text + "\" reads back", text, p == null ? null : p.Text());
        }
        Place trimmed = Place.Parse(" 10,20 300x400\r\n");
        Checks.Equal("blanks and line ends around a record are ignored", "10,20 300x400", trimmed == null ? null : trimmed.Text());

        string[] bad = {
            null, "", "120,80", "120,80 1600x900 min", "120,80 1600x900 max extra", "a,b cxd", "120,80 0x900",
            "120,80 1600x-900", "1,2,3 4x5", "120 ,80 1600x900", "200000,0 10x10", "0,0 10x200000",
            "1.5,2 3x4", "120,80  1600x900", "\u0661,2 3x4",
        };
        foreach (string text in bad)
            Checks.That("\"" + text + "\" is no record", Place.Parse(text) == null);

        List<Area> one = new List<Area> { new Area(0, 25, 1440, 875) };
        List<Area> two = new List<Area> { new Area(0, 25, 1440, 875), new Area(1440, 0, 3360, 1080) };
        object[][] fits = {
            new object[] { "inside the screen", new Place(100, 100, 800, 600, false), one, "100,100 800x600" },
            new object[] { "partly off the right edge", new Place(1000, 100, 800, 600, false), one, "640,100 800x600" },
            new object[] { "above the work area", new Place(100, 0, 800, 600, false), one, "100,25 800x600" },
            new object[] { "larger than the screen", new Place(-50, -50, 3000, 2000, false), one, "0,25 1440x850" },
            new object[] { "mostly on the second screen", new Place(1400, 100, 800, 600, false), two, "1440,100 800x600" },
            new object[] { "maximised", new Place(100, 100, 800, 600, true), one, "100,100 800x600 max" },
            new object[] { "on no screen", new Place(5000, 5000, 800, 600, false), two, null },
            new object[] { "touching a screen's edge only", new Place(1440, 100, 800, 600, false), one, null },
            new object[] { "with no screens", new Place(100, 100, 800, 600, false), new List<Area>(), null },
            new object[] { "at the far limits", new Place(-100000, -100000, 100000, 100000, false), one, null },
        };
        foreach (object[] c in fits) {
            Place fitted = Place.Fit((Place)c[1], (List<Area>)c[2]);
            Checks.Equal("fitted, " + c[0], (string)c[3], fitted == null ? null : fitted.Text());
        }
        Checks.That("nothing to fit", Place.Fit(null, one) == null);

        Checks.AtomicWriter(TextFile.WriteAtomically, scratch);
    }
}
