// AutoInstall: confirms the ClickOnce installer's dialogs while the game is
// installed, updated and started, and reports the download progress.
//
//     "C:\mtgo-tools\AutoInstall.exe" "900"
//
// The argument is the longest time to watch, in whole seconds (1 to 86400;
// a missing or unreadable argument means 900). Every 0.4 seconds the tool
// looks at the visible windows of the ClickOnce processes (dfsvc.exe and
// rundll32.exe; no other program's windows are ever touched):
// - a security warning ("... - Security Warning") gets its "Install" or "Run"
//   button pressed, an "Update Available" dialog its "OK" button; a button is
//   pressed only while it is enabled, at most 3 times per dialog, at least 2
//   seconds apart;
// - the download progress is read from the progress bar of the installer's
//   window (a marquee bar does not count), or else from the "(42%)" at the
//   start of its title, and written to "progress.txt" beside this program
//   as a decimal number of percent limited to 0..100 (invariant culture, at
//   most one decimal, no line end), replaced atomically and only when it
//   changed;
// - an error dialog of ClickOnce is reported once in the output, never
//   answered.
// The tool ends when the game's process (MTGO.exe) runs (exit status 0), when
// no ClickOnce process and no game has run for 120 seconds (1), or when its
// time is up (1). It prints a few short lines, which the launcher logs.
//
// Built by the prefix's .NET 4 compiler as one file with no options beyond
// /out, so: C# 5, mscorlib only and Windows calls through P/Invoke.

using System;
using System.Collections.Generic;
using System.Globalization;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;

namespace AutoInstallTool
{
    public static class Options
    {
        public const int DefaultSeconds = 900;

        public static int Seconds(string[] args)
        {
            int value;
            if (args == null || args.Length < 1 || args[0] == null)
                return DefaultSeconds;
            if (!int.TryParse(args[0].Trim(), NumberStyles.None, CultureInfo.InvariantCulture, out value))
                return DefaultSeconds;
            return value < 1 || value > 86400 ? DefaultSeconds : value;
        }
    }

    // What the tool does with a ClickOnce window, judged by its title.
    public static class Dialogs
    {
        // The button to press in a window of that title, or null.
        public static string ButtonFor(string title)
        {
            if (title == null)
                return null;
            string t = title.Trim();
            if (t.EndsWith("Install - Security Warning", StringComparison.OrdinalIgnoreCase))
                return "Install";
            if (t.EndsWith("Run - Security Warning", StringComparison.OrdinalIgnoreCase))
                return "Run";
            if (string.Equals(t, "Update Available", StringComparison.OrdinalIgnoreCase))
                return "OK";
            return null;
        }

        // Whether a button's text ("&Install") names the wanted button; the
        // neighbours ("&Don't Install") never match.
        public static bool IsButton(string text, string wanted)
        {
            if (text == null || wanted == null)
                return false;
            return string.Equals(text.Replace("&", "").Trim(), wanted, StringComparison.OrdinalIgnoreCase);
        }

        public static bool IsError(string title)
        {
            if (title == null)
                return false;
            string t = title.Trim();
            return t.StartsWith("Cannot Start", StringComparison.OrdinalIgnoreCase)
                || t.StartsWith("Application cannot be", StringComparison.OrdinalIgnoreCase)
                || t.IndexOf("Error", StringComparison.OrdinalIgnoreCase) >= 0;
        }

        // A title fit for one output line: printable ASCII, at most 120
        // characters.
        public static string Printable(string title)
        {
            StringBuilder b = new StringBuilder();
            foreach (char c in title ?? "") {
                if (b.Length >= 120)
                    break;
                b.Append(c >= ' ' && c <= '~' ? c : '?');
            }
            return b.ToString();
        }
    }

    public static class Progress
    {
        // Percent from a title that begins with "(42%)"; NaN when it does not.
        public static double FromTitle(string title)
        {
            if (title == null)
                return double.NaN;
            string t = title.TrimStart();
            int close = t.IndexOf("%)", StringComparison.Ordinal);
            if (!t.StartsWith("(", StringComparison.Ordinal) || close < 2 || close > 8)
                return double.NaN;
            double value;
            if (!double.TryParse(t.Substring(1, close - 1), NumberStyles.AllowDecimalPoint, CultureInfo.InvariantCulture, out value))
                return double.NaN;
            return value;
        }

        // Percent from a progress bar's range and position; NaN for an empty
        // range.
        public static double FromBar(int low, int high, int position)
        {
            if (high <= low)
                return double.NaN;
            return 100.0 * ((double)position - low) / ((double)high - low);
        }

        // The text of "progress.txt" for a percent: limited to 0..100, at
        // most one decimal; null for a value that is not a number.
        public static string Text(double percent)
        {
            if (double.IsNaN(percent))
                return null;
            double p = Math.Max(0.0, Math.Min(100.0, percent));
            return Math.Round(p, 1).ToString("0.#", CultureInfo.InvariantCulture);
        }
    }

    public static class TextFile
    {
        // Replaces path with text (UTF-8, no byte-order mark) through a
        // staging file beside it, so a reader sees the old or the new text,
        // never a part. False when a step fails; the staging file is removed.
        public static bool WriteAtomically(string path, string text)
        {
            string staging = path + ".tmp";
            try {
                File.WriteAllText(staging, text, new UTF8Encoding(false));
                if (File.Exists(path))
                    File.Replace(staging, path, null, true);
                else
                    File.Move(staging, path);
                return true;
            } catch (Exception) {
                try {
                    File.Delete(staging);
                } catch (Exception) {
                }
                return false;
            }
        }
    }

    static class Native
    {
        public delegate bool WindowProc(IntPtr hwnd, IntPtr lParam);

        [DllImport("user32.dll")]
        public static extern bool EnumWindows(WindowProc proc, IntPtr lParam);
        [DllImport("user32.dll")]
        public static extern bool EnumChildWindows(IntPtr parent, WindowProc proc, IntPtr lParam);
        [DllImport("user32.dll")]
        public static extern uint GetWindowThreadProcessId(IntPtr hwnd, out uint pid);
        [DllImport("user32.dll")]
        public static extern bool IsWindowVisible(IntPtr hwnd);
        [DllImport("user32.dll")]
        public static extern bool IsWindowEnabled(IntPtr hwnd);
        [DllImport("user32.dll")]
        public static extern bool IsWindow(IntPtr hwnd);
        [DllImport("user32.dll", CharSet = CharSet.Unicode)]
        public static extern int GetClassNameW(IntPtr hwnd, StringBuilder name, int size);
        [DllImport("user32.dll", CharSet = CharSet.Unicode)]
        public static extern int GetWindowTextW(IntPtr hwnd, StringBuilder text, int size);
        [DllImport("user32.dll", CharSet = CharSet.Unicode, EntryPoint = "SendMessageTimeoutW")]
        public static extern IntPtr SendMessageTimeoutText(IntPtr hwnd, uint msg, IntPtr wParam, StringBuilder lParam,
                                                           uint flags, uint timeout, out IntPtr result);
        [DllImport("user32.dll", EntryPoint = "SendMessageTimeoutW")]
        public static extern IntPtr SendMessageTimeout(IntPtr hwnd, uint msg, IntPtr wParam, IntPtr lParam,
                                                       uint flags, uint timeout, out IntPtr result);
        [DllImport("user32.dll")]
        public static extern bool PostMessageW(IntPtr hwnd, uint msg, IntPtr wParam, IntPtr lParam);
        [DllImport("user32.dll")]
        public static extern bool SetForegroundWindow(IntPtr hwnd);
        [DllImport("user32.dll")]
        public static extern int GetWindowLongW(IntPtr hwnd, int index);

        [StructLayout(LayoutKind.Sequential, CharSet = CharSet.Unicode)]
        public struct ProcessEntry
        {
            public uint dwSize;
            public uint cntUsage;
            public uint th32ProcessID;
            public IntPtr th32DefaultHeapID;
            public uint th32ModuleID;
            public uint cntThreads;
            public uint th32ParentProcessID;
            public int pcPriClassBase;
            public uint dwFlags;
            [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 260)]
            public string szExeFile;
        }

        [DllImport("kernel32.dll", SetLastError = true)]
        public static extern IntPtr CreateToolhelp32Snapshot(uint flags, uint pid);
        [DllImport("kernel32.dll", CharSet = CharSet.Unicode)]
        public static extern bool Process32FirstW(IntPtr snapshot, ref ProcessEntry entry);
        [DllImport("kernel32.dll", CharSet = CharSet.Unicode)]
        public static extern bool Process32NextW(IntPtr snapshot, ref ProcessEntry entry);
        [DllImport("kernel32.dll")]
        public static extern bool CloseHandle(IntPtr handle);

        // The file name in a path (the text after the last separator); never
        // throws, whatever the text holds.
        public static string BaseName(string path)
        {
            if (path == null)
                return "";
            int cut = Math.Max(path.LastIndexOf('\\'), path.LastIndexOf('/'));
            return path.Substring(cut + 1);
        }

        public const uint SnapProcess = 0x2;
        public const uint WmGetText = 0x000D;
        public const uint BmClick = 0x00F5;
        public const uint PbmGetRange = 0x0407;
        public const uint PbmGetPos = 0x0408;
        public const uint SmtoAbortIfHung = 0x2;
        public const int GwlStyle = -16;
        public const int PbsMarquee = 0x08;

        // Process id and executable name of every running process.
        public static List<KeyValuePair<uint, string>> Processes()
        {
            List<KeyValuePair<uint, string>> list = new List<KeyValuePair<uint, string>>();
            IntPtr snap = CreateToolhelp32Snapshot(SnapProcess, 0);
            if (snap == IntPtr.Zero || snap == new IntPtr(-1))
                return list;
            try {
                ProcessEntry e = new ProcessEntry();
                e.dwSize = (uint)Marshal.SizeOf(typeof(ProcessEntry));
                bool more = Process32FirstW(snap, ref e);
                while (more) {
                    list.Add(new KeyValuePair<uint, string>(e.th32ProcessID, e.szExeFile ?? ""));
                    more = Process32NextW(snap, ref e);
                }
            } finally {
                CloseHandle(snap);
            }
            return list;
        }

        public static List<IntPtr> TopWindows()
        {
            List<IntPtr> list = new List<IntPtr>();
            WindowProc add = delegate(IntPtr hwnd, IntPtr unused) { list.Add(hwnd); return true; };
            EnumWindows(add, IntPtr.Zero);
            GC.KeepAlive(add);
            return list;
        }

        public static List<IntPtr> Children(IntPtr parent)
        {
            List<IntPtr> list = new List<IntPtr>();
            WindowProc add = delegate(IntPtr hwnd, IntPtr unused) { list.Add(hwnd); return true; };
            EnumChildWindows(parent, add, IntPtr.Zero);
            GC.KeepAlive(add);
            return list;
        }

        public static string ClassName(IntPtr hwnd)
        {
            StringBuilder b = new StringBuilder(256);
            return GetClassNameW(hwnd, b, b.Capacity) > 0 ? b.ToString() : "";
        }

        public static string Title(IntPtr hwnd)
        {
            StringBuilder b = new StringBuilder(512);
            return GetWindowTextW(hwnd, b, b.Capacity) > 0 ? b.ToString() : "";
        }

        // The text of a control of another process (WM_GETTEXT is carried
        // across processes by the system; GetWindowText is not for controls).
        public static string ControlText(IntPtr hwnd)
        {
            StringBuilder b = new StringBuilder(512);
            IntPtr result;
            if (SendMessageTimeoutText(hwnd, WmGetText, new IntPtr(b.Capacity), b, SmtoAbortIfHung, 1000, out result) == IntPtr.Zero)
                return "";
            return b.ToString();
        }

        public static bool Ask(IntPtr hwnd, uint msg, IntPtr wParam, out int value)
        {
            IntPtr result;
            value = 0;
            if (SendMessageTimeout(hwnd, msg, wParam, IntPtr.Zero, SmtoAbortIfHung, 1000, out result) == IntPtr.Zero)
                return false;
            value = unchecked((int)result.ToInt64());
            return true;
        }
    }

    public static class Program
    {
        const int PollMs = 400;
        const int GoneLimitMs = 120000;
        const int ClickGapMs = 2000;
        const int ClicksPerDialog = 3;

        public static int Main(string[] args)
        {
            try {
                return Run(Options.Seconds(args));
            } catch (Exception e) {
                Say("AutoInstall stopped: " + e.GetType().Name);
                return 1;
            }
        }

        static int Run(int seconds)
        {
            string progressFile = Path.Combine(AppDomain.CurrentDomain.BaseDirectory, "progress.txt");
            Dictionary<IntPtr, int> clicks = new Dictionary<IntPtr, int>();
            Dictionary<IntPtr, int> lastClick = new Dictionary<IntPtr, int>();
            Dictionary<IntPtr, bool> reported = new Dictionary<IntPtr, bool>();
            string written = null;
            int start = Environment.TickCount;
            int lastClickOnce = start;
            Say("AutoInstall: watching the installer for up to " + seconds.ToString(CultureInfo.InvariantCulture) + " s");

            while (true) {
                int now = Environment.TickCount;
                int elapsed = unchecked(now - start);
                Dictionary<uint, bool> clickOnce = new Dictionary<uint, bool>();
                bool game = false;
                foreach (KeyValuePair<uint, string> p in Native.Processes()) {
                    string name = Native.BaseName(p.Value);
                    if (string.Equals(name, "MTGO.exe", StringComparison.OrdinalIgnoreCase))
                        game = true;
                    else if (string.Equals(name, "dfsvc.exe", StringComparison.OrdinalIgnoreCase)
                             || string.Equals(name, "rundll32.exe", StringComparison.OrdinalIgnoreCase))
                        clickOnce[p.Key] = true;
                }
                if (game) {
                    Say("AutoInstall: MTGO started after " + Whole(elapsed) + " s");
                    return 0;
                }
                if (clickOnce.Count > 0)
                    lastClickOnce = now;
                else if (unchecked(now - lastClickOnce) >= GoneLimitMs) {
                    Say("AutoInstall: the installer is not running, stopping after " + Whole(elapsed) + " s");
                    return 1;
                }
                if (elapsed >= seconds * 1000) {
                    Say("AutoInstall: MTGO did not start within " + seconds.ToString(CultureInfo.InvariantCulture) + " s");
                    return 1;
                }

                foreach (IntPtr hwnd in Native.TopWindows()) {
                    uint pid;
                    Native.GetWindowThreadProcessId(hwnd, out pid);
                    if (!clickOnce.ContainsKey(pid) || !Native.IsWindowVisible(hwnd))
                        continue;
                    string title = Native.Title(hwnd);
                    string button = Dialogs.ButtonFor(title);
                    if (button != null) {
                        Confirm(hwnd, title, button, now, clicks, lastClick);
                        continue;
                    }
                    if (Dialogs.IsError(title)) {
                        if (!reported.ContainsKey(hwnd)) {
                            reported[hwnd] = true;
                            Say("AutoInstall: the installer reports \"" + Dialogs.Printable(title) + "\"");
                        }
                        continue;
                    }
                    string text = Progress.Text(ReadProgress(hwnd, title));
                    if (text != null && text != written && TextFile.WriteAtomically(progressFile, text))
                        written = text;
                }
                Thread.Sleep(PollMs);
            }
        }

        static void Confirm(IntPtr dialog, string title, string wanted, int now,
                            Dictionary<IntPtr, int> clicks, Dictionary<IntPtr, int> lastClick)
        {
            int count;
            clicks.TryGetValue(dialog, out count);
            int last;
            if (count >= ClicksPerDialog || (lastClick.TryGetValue(dialog, out last) && unchecked(now - last) < ClickGapMs))
                return;
            foreach (IntPtr child in Native.Children(dialog)) {
                if (Native.ClassName(child).IndexOf("BUTTON", StringComparison.OrdinalIgnoreCase) < 0)
                    continue;
                if (!Dialogs.IsButton(Native.ControlText(child), wanted))
                    continue;
                if (!Native.IsWindowVisible(child) || !Native.IsWindowEnabled(child))
                    return;
                Native.SetForegroundWindow(dialog);
                if (Native.PostMessageW(child, Native.BmClick, IntPtr.Zero, IntPtr.Zero)) {
                    clicks[dialog] = count + 1;
                    lastClick[dialog] = now;
                    if (count == 0)
                        Say("AutoInstall: confirmed \"" + Dialogs.Printable(title) + "\" (" + wanted + ")");
                }
                return;
            }
        }

        // The installer's progress in percent, or NaN when the window shows
        // none.
        static double ReadProgress(IntPtr hwnd, string title)
        {
            foreach (IntPtr child in Native.Children(hwnd)) {
                if (Native.ClassName(child).IndexOf("msctls_progress32", StringComparison.OrdinalIgnoreCase) < 0)
                    continue;
                // A marquee bar only says "busy", not how far.
                if (!Native.IsWindowVisible(child) || (Native.GetWindowLongW(child, Native.GwlStyle) & Native.PbsMarquee) != 0)
                    continue;
                int low, high, position;
                if (Native.Ask(child, Native.PbmGetRange, new IntPtr(1), out low)
                    && Native.Ask(child, Native.PbmGetRange, IntPtr.Zero, out high)
                    && Native.Ask(child, Native.PbmGetPos, IntPtr.Zero, out position)) {
                    double p = Progress.FromBar(low, high, position);
                    if (!double.IsNaN(p))
                        return p;
                }
            }
            return Progress.FromTitle(title);
        }

        static string Whole(int ms)
        {
            return (ms / 1000).ToString(CultureInfo.InvariantCulture);
        }

        static void Say(string line)
        {
            try {
                Console.Out.WriteLine(line);
            } catch (Exception) {
            }
        }
    }
}
