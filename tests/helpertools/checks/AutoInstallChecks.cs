// AutoInstall's argument, its reading of the installer's windows and the
// text of "progress.txt".

using System;
using AutoInstallTool;

static class ToolChecks
{
    public static void Run(string scratch)
    {
        object[][] seconds = {
            new object[] { new string[0], 900 },
            new object[] { new[] { "900" }, 900 },
            new object[] { new[] { "60" }, 60 },
            new object[] { new[] { " 120 " }, 120 },
            new object[] { new[] { "86400" }, 86400 },
            new object[] { new[] { "86401" }, 900 },
            new object[] { new[] { "0" }, 900 },
            new object[] { new[] { "-5" }, 900 },
            new object[] { new[] { "+60" }, 900 },
            new object[] { new[] { "1e3" }, 900 },
            new object[] { new[] { "12.5" }, 900 },
            new object[] { new[] { "abc" }, 900 },
            new object[] { new[] { "99999999999999" }, 900 },
            new object[] { new string[] { null }, 900 },
        };
        foreach (object[] c in seconds) {
            string[] args = (string[])c[0];
            Checks.Equal("seconds of [" + string.Join("|", args) + "]", (int)c[1], Options.Seconds(args));
        }
        Checks.Equal("seconds without arguments", 900, Options.Seconds(null));

        string[][] buttons = {
            new string[] { "Application Install - Security Warning", "Install" },
            new string[] { "Application Run - Security Warning", "Run" },
            new string[] { "Update Available", "OK" },
            new string[] { "(42%) Installing Magic: The Gathering Online", null },
            new string[] { "Launching Application", null },
            new string[] { "Cannot Start Application", null },
            new string[] { "", null },
            new string[] { null, null },
        };
        foreach (string[] c in buttons)
            Checks.Equal("button for \"" + c[0] + "\"", c[1], Dialogs.ButtonFor(c[0]));

        Checks.That("\"&Install\" is the Install button", Dialogs.IsButton("&Install", "Install"));
        Checks.That("\"&Don't Install\" is not", !Dialogs.IsButton("&Don't Install", "Install"));
        Checks.That("\"&Run\" is the Run button", Dialogs.IsButton("&Run", "Run"));
        Checks.That("\"&Don't Run\" is not", !Dialogs.IsButton("&Don't Run", "Run"));
        Checks.That("\"&OK\" is the OK button", Dialogs.IsButton("&OK", "OK"));
        Checks.That("\"&Skip\" is not", !Dialogs.IsButton("&Skip", "OK"));
        Checks.That("a button without text is none", !Dialogs.IsButton(null, "OK"));
        Checks.That("\"Cannot Start Application\" is an error", Dialogs.IsError("Cannot Start Application"));
        Checks.That("a security warning is not", !Dialogs.IsError("Application Install - Security Warning"));
        Checks.Equal("titles are printed as plain ASCII", "Caf? ?", Dialogs.Printable("Caf\u00e9 \n"));
        Checks.Equal("and at most 120 characters", 120, Dialogs.Printable(new string('x', 500)).Length);

        object[][] titles = {
            new object[] { "(42%) Installing Magic: The Gathering Online", 42.0 },
            new object[] { "  (7.5%) Updating Magic: The Gathering Online", 7.5 },
            new object[] { "(100%) Installing", 100.0 },
            new object[] { "(0%) Installing", 0.0 },
            new object[] { "Installing Magic: The Gathering Online", double.NaN },
            new object[] { "(%) Installing", double.NaN },
            new object[] { "(-5%) Installing", double.NaN },
            new object[] { "(1e3%) Installing", double.NaN },
            new object[] { "(abc%) Installing", double.NaN },
            new object[] { "(123456789%) Installing", double.NaN },
            new object[] { "", double.NaN },
            new object[] { null, double.NaN },
        };
        foreach (object[] c in titles)
            Checks.Equal("percent of \"" + c[0] + "\"", (double)c[1], Progress.FromTitle((string)c[0]));

        Checks.Equal("bar 0..100 at 42", 42.0, Progress.FromBar(0, 100, 42));
        Checks.Equal("bar 0..1000 at 427", 42.7, Progress.FromBar(0, 1000, 427));
        Checks.Equal("bar 10..110 at 60", 50.0, Progress.FromBar(10, 110, 60));
        Checks.Equal("bar with an empty range", double.NaN, Progress.FromBar(0, 0, 0));
        Checks.That("bar with the widest range does not overflow",
                    Math.Abs(Progress.FromBar(int.MinValue, int.MaxValue, 0) - 50.0) < 0.001);

        object[][] texts = {
            new object[] { 42.7, "42.7" },
            new object[] { 42.66, "42.7" },
            new object[] { 0.04, "0" },
            new object[] { 0.0, "0" },
            new object[] { 100.0, "100" },
            new object[] { 99.96, "100" },
            new object[] { 150.0, "100" },
            new object[] { -5.0, "0" },
            new object[] { double.PositiveInfinity, "100" },
            new object[] { double.NegativeInfinity, "0" },
            new object[] { double.NaN, null },
        };
        foreach (object[] c in texts)
            Checks.Equal("progress.txt for " + ((double)c[0]).ToString("R", System.Globalization.CultureInfo.InvariantCulture),
                         (string)c[1], Progress.Text((double)c[0]));

        Checks.AtomicWriter(TextFile.WriteAtomically, scratch);
    }
}
