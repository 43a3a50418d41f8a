// WinPlace: puts the game window back where it was last time and keeps
// record of its place and size.
//
//     "C:\mtgo-tools\WinPlace.exe"         (no arguments; any are ignored)
//
// The record is the file "window-px.txt" beside this program, one line
// without a line end, in screen pixels:
//     X,Y WxH          for example "120,80 1600x900"
//     X,Y WxH max      the same, for a maximised window (X,Y WxH is then the
//                      place it had before it was maximised, when known)
// (invariant culture; X and Y may be negative on a screen left of or above
// the main one).
//
// Once a second the tool looks for the game's main window: the largest
// visible, unowned, non-tool top-level window of the game's process (MTGO.exe)
// that is at least 320 by 240 pixels. Each time a new main window appears it
// is given the recorded place: moved and sized to it, fitted into the screen
// it overlaps most (never moved when the record lies on no screen at all),
// and maximised when the record says so. Afterwards the window's place is
// recorded whenever it has changed and stayed the same for two checks in a
// row (so a drag in progress is not written); a minimised window is not
// recorded. The file is replaced atomically.
//
// The tool ends (exit status 0) when the game's process has been gone for 5
// checks in a row, or when the game has not shown a main window within 300
// seconds of the start. A second copy exits at once (status 3); an internal
// failure gives status 1.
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

namespace WinPlaceTool
{
    public struct Area
    {
        public int Left, Top, Right, Bottom;

        public Area(int left, int top, int right, int bottom)
        {
            Left = left;
            Top = top;
            Right = right;
            Bottom = bottom;
        }

        public long Width { get { return (long)Right - Left; } }
        public long Height { get { return (long)Bottom - Top; } }
    }

    // A window's recorded place.
    public sealed class Place
    {
        public const int Limit = 100000;

        public int X, Y, Width, Height;
        public bool Maximized;

        public Place(int x, int y, int width, int height, bool maximized)
        {
            X = x;
            Y = y;
            Width = width;
            Height = height;
            Maximized = maximized;
        }

        public string Text()
        {
            CultureInfo c = CultureInfo.InvariantCulture;
            return X.ToString(c) + "," + Y.ToString(c) + " " + Width.ToString(c) + "x" + Height.ToString(c)
                + (Maximized ? " max" : "");
        }

        // The place in a record's text, or null when the text is not one.
        public static Place Parse(string text)
        {
            if (text == null)
                return null;
            string[] parts = text.Trim().Split(' ');
            if (parts.Length < 2 || parts.Length > 3 || (parts.Length == 3 && parts[2] != "max"))
                return null;
            string[] at = parts[0].Split(',');
            string[] size = parts[1].Split('x');
            if (at.Length != 2 || size.Length != 2)
                return null;
            int x, y, w, h;
            if (!Number(at[0], true, out x) || !Number(at[1], true, out y)
                || !Number(size[0], false, out w) || !Number(size[1], false, out h))
                return null;
            if (w < 1 || h < 1)
                return null;
            return new Place(x, y, w, h, parts.Length == 3);
        }

        static bool Number(string text, bool signed, out int value)
        {
            NumberStyles style = signed ? NumberStyles.AllowLeadingSign : NumberStyles.None;
            if (!int.TryParse(text, style, CultureInfo.InvariantCulture, out value))
                return false;
            return value >= -Limit && value <= Limit;
        }

        // The place moved and shrunk into the work area it overlaps most, or
        // null when it overlaps none.
        public static Place Fit(Place p, IList<Area> areas)
        {
            if (p == null || areas == null)
                return null;
            long bestOverlap = 0;
            Area best = new Area();
            foreach (Area a in areas) {
                long w = Math.Min((long)p.X + p.Width, a.Right) - Math.Max((long)p.X, a.Left);
                long h = Math.Min((long)p.Y + p.Height, a.Bottom) - Math.Max((long)p.Y, a.Top);
                if (w > 0 && h > 0 && w * h > bestOverlap) {
                    bestOverlap = w * h;
                    best = a;
                }
            }
            if (bestOverlap == 0)
                return null;
            int width = (int)Math.Min(p.Width, best.Width);
            int height = (int)Math.Min(p.Height, best.Height);
            int x = (int)Math.Max(best.Left, Math.Min((long)p.X, best.Right - width));
            int y = (int)Math.Max(best.Top, Math.Min((long)p.Y, best.Bottom - height));
            return new Place(x, y, width, height, p.Maximized);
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

        // The file's text, or null when it cannot be read (or is larger than
        // a record can be).
        public static string Read(string path)
        {
            try {
                FileInfo info = new FileInfo(path);
                if (!info.Exists || info.Length > 256)
                    return null;
                return File.ReadAllText(path, new UTF8Encoding(false));
            } catch (Exception) {
                return null;
            }
        }
    }

    static class Native
    {
        public delegate bool WindowProc(IntPtr hwnd, IntPtr lParam);
        public delegate bool MonitorProc(IntPtr monitor, IntPtr dc, IntPtr rect, IntPtr lParam);

        [StructLayout(LayoutKind.Sequential)]
        public struct Rect
        {
            public int Left, Top, Right, Bottom;
        }

        [StructLayout(LayoutKind.Sequential)]
        public struct MonitorInfo
        {
            public uint cbSize;
            public Rect rcMonitor;
            public Rect rcWork;
            public uint dwFlags;
        }

        [DllImport("user32.dll")]
        public static extern bool EnumWindows(WindowProc proc, IntPtr lParam);
        [DllImport("user32.dll")]
        public static extern uint GetWindowThreadProcessId(IntPtr hwnd, out uint pid);
        [DllImport("user32.dll")]
        public static extern bool IsWindowVisible(IntPtr hwnd);
        [DllImport("user32.dll")]
        public static extern bool IsWindow(IntPtr hwnd);
        [DllImport("user32.dll")]
        public static extern bool IsIconic(IntPtr hwnd);
        [DllImport("user32.dll")]
        public static extern bool IsZoomed(IntPtr hwnd);
        [DllImport("user32.dll")]
        public static extern IntPtr GetWindow(IntPtr hwnd, uint cmd);
        [DllImport("user32.dll")]
        public static extern int GetWindowLongW(IntPtr hwnd, int index);
        [DllImport("user32.dll")]
        public static extern bool GetWindowRect(IntPtr hwnd, out Rect rect);
        [DllImport("user32.dll")]
        public static extern bool SetWindowPos(IntPtr hwnd, IntPtr after, int x, int y, int cx, int cy, uint flags);
        [DllImport("user32.dll")]
        public static extern bool ShowWindow(IntPtr hwnd, int cmd);
        [DllImport("user32.dll")]
        public static extern bool EnumDisplayMonitors(IntPtr dc, IntPtr clip, MonitorProc proc, IntPtr lParam);
        [DllImport("user32.dll")]
        public static extern bool GetMonitorInfoW(IntPtr monitor, ref MonitorInfo info);
        [DllImport("user32.dll")]
        public static extern bool SetProcessDPIAware();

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

        [DllImport("kernel32.dll")]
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
        public const uint GwOwner = 4;
        public const int GwlExStyle = -20;
        public const int WsExToolWindow = 0x80;
        public const uint SwpNoZOrder = 0x4;
        public const uint SwpNoActivate = 0x10;
        public const uint SwpNoOwnerZOrder = 0x200;
        public const int SwRestore = 9;
        public const int SwMaximize = 3;

        public static uint FindProcess(string exe)
        {
            IntPtr snap = CreateToolhelp32Snapshot(SnapProcess, 0);
            if (snap == IntPtr.Zero || snap == new IntPtr(-1))
                return 0;
            try {
                ProcessEntry e = new ProcessEntry();
                e.dwSize = (uint)Marshal.SizeOf(typeof(ProcessEntry));
                bool more = Process32FirstW(snap, ref e);
                while (more) {
                    if (string.Equals(BaseName(e.szExeFile), exe, StringComparison.OrdinalIgnoreCase))
                        return e.th32ProcessID;
                    more = Process32NextW(snap, ref e);
                }
            } finally {
                CloseHandle(snap);
            }
            return 0;
        }

        // The largest visible, unowned, non-tool window of the process that
        // is at least minWidth by minHeight; IntPtr.Zero when there is none.
        public static IntPtr MainWindowOf(uint pid, int minWidth, int minHeight)
        {
            IntPtr found = IntPtr.Zero;
            long foundArea = 0;
            WindowProc look = delegate(IntPtr hwnd, IntPtr unused) {
                uint owner;
                GetWindowThreadProcessId(hwnd, out owner);
                if (owner != pid || !IsWindowVisible(hwnd) || GetWindow(hwnd, GwOwner) != IntPtr.Zero
                    || (GetWindowLongW(hwnd, GwlExStyle) & WsExToolWindow) != 0)
                    return true;
                Rect r;
                if (!GetWindowRect(hwnd, out r))
                    return true;
                long w = (long)r.Right - r.Left, h = (long)r.Bottom - r.Top;
                if (IsIconic(hwnd) || (w >= minWidth && h >= minHeight)) {
                    long area = IsIconic(hwnd) ? 1 : w * h;
                    if (area > foundArea) {
                        found = hwnd;
                        foundArea = area;
                    }
                }
                return true;
            };
            EnumWindows(look, IntPtr.Zero);
            GC.KeepAlive(look);
            return found;
        }

        public static List<Area> WorkAreas()
        {
            List<Area> list = new List<Area>();
            MonitorProc add = delegate(IntPtr monitor, IntPtr dc, IntPtr rect, IntPtr unused) {
                MonitorInfo info = new MonitorInfo();
                info.cbSize = (uint)Marshal.SizeOf(typeof(MonitorInfo));
                if (GetMonitorInfoW(monitor, ref info))
                    list.Add(new Area(info.rcWork.Left, info.rcWork.Top, info.rcWork.Right, info.rcWork.Bottom));
                return true;
            };
            EnumDisplayMonitors(IntPtr.Zero, IntPtr.Zero, add, IntPtr.Zero);
            GC.KeepAlive(add);
            return list;
        }
    }

    public static class Program
    {
        const string Game = "MTGO.exe";
        const int PeriodMs = 1000;
        const int GoneChecks = 5;
        const int AppearMs = 300000;
        const int MinWidth = 320;
        const int MinHeight = 240;

        public static int Main(string[] args)
        {
            try {
                bool first;
                using (Mutex single = new Mutex(true, "Local\\CorvelleWinPlace", out first)) {
                    if (!first)
                        return 3;
                    return Run();
                }
            } catch (Exception e) {
                Say("WinPlace stopped: " + e.GetType().Name);
                return 1;
            }
        }

        static int Run()
        {
            try {
                // Screen pixels, not the coordinates of a scaled desktop.
                Native.SetProcessDPIAware();
            } catch (Exception) {
            }
            string recordFile = Path.Combine(AppDomain.CurrentDomain.BaseDirectory, "window-px.txt");
            string recorded = TextFile.Read(recordFile);
            Place record = Place.Parse(recorded);
            IntPtr current = IntPtr.Zero;
            string previous = null;
            Place normal = null;
            int start = Environment.TickCount;
            bool seen = false;
            int gone = 0;

            while (true) {
                Thread.Sleep(PeriodMs);
                uint pid = Native.FindProcess(Game);
                IntPtr window = pid == 0 ? IntPtr.Zero : Native.MainWindowOf(pid, MinWidth, MinHeight);
                if (pid == 0 && seen) {
                    if (++gone >= GoneChecks)
                        return 0;
                    continue;
                }
                gone = 0;
                if (window == IntPtr.Zero) {
                    if (!seen && unchecked(Environment.TickCount - start) >= AppearMs)
                        return 0;
                    continue;
                }
                seen = true;
                if (window != current) {
                    // A new main window: it gets the recorded place.
                    current = window;
                    previous = null;
                    normal = null;
                    if (!Native.IsIconic(window) && record != null)
                        Restore(window, record);
                    continue;
                }
                Place now = Sample(window, ref normal);
                if (now == null) {
                    previous = null;
                    continue;
                }
                string text = now.Text();
                if (text == previous && text != recorded && TextFile.WriteAtomically(recordFile, text)) {
                    recorded = text;
                    record = now;
                }
                previous = text;
            }
        }

        // The window's place now, or null while it is minimised or gone.
        // normal keeps the last place the window had while neither minimised
        // nor maximised, the place a maximised window is recorded with.
        static Place Sample(IntPtr window, ref Place normal)
        {
            if (!Native.IsWindow(window) || Native.IsIconic(window))
                return null;
            Native.Rect r;
            if (!Native.GetWindowRect(window, out r))
                return null;
            Place here = new Place(r.Left, r.Top, r.Right - r.Left, r.Bottom - r.Top, false);
            if (!Native.IsZoomed(window)) {
                normal = here;
                return here;
            }
            Place basis = normal ?? here;
            return new Place(basis.X, basis.Y, basis.Width, basis.Height, true);
        }

        static void Restore(IntPtr window, Place record)
        {
            Place fitted = Place.Fit(record, Native.WorkAreas());
            if (fitted == null) {
                Say("WinPlace: the recorded place " + record.Text() + " lies on no screen, left as it is");
                return;
            }
            if (Native.IsZoomed(window))
                Native.ShowWindow(window, Native.SwRestore);
            Native.SetWindowPos(window, IntPtr.Zero, fitted.X, fitted.Y, fitted.Width, fitted.Height,
                                Native.SwpNoZOrder | Native.SwpNoActivate | Native.SwpNoOwnerZOrder);
            if (fitted.Maximized)
                Native.ShowWindow(window, Native.SwMaximize);
            Say("WinPlace: window put at " + fitted.Text());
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
