// HangWatch: reports how long the game's windows have not responded.
//
//     "C:\mtgo-tools\HangWatch.exe"        (no arguments; any are ignored)
//
// About once a second it sends every visible top-level window of the game's
// process (MTGO.exe; at most 4 of them) an empty message and waits up to 2
// seconds for the answer. When the game shows windows and none of them
// answers, the windows are unresponsive; the time counts from the start of
// the first check of such an unbroken run. The report is the file
// "health.txt" beside this program: "hung " followed by the whole seconds in
// decimal ("hung 0" while the windows answer or the game shows none), UTF-8
// without a byte-order mark and without a line end. It is replaced
// atomically whenever its text changes and written again when someone
// deleted it (the launcher deletes it after acting on a report).
//
// The tool ends (exit status 0) when the game's process has been gone for 5
// checks in a row, or when the game has not appeared within 120 seconds of
// the start. A second copy exits at once (status 3); an internal failure
// gives status 1.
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

namespace HangWatchTool
{
    // How long the windows have been unresponsive, from a series of checks.
    public sealed class HangClock
    {
        bool hung;
        int since;

        // One check that started at nowMs (a millisecond tick count, which may
        // wrap); returns the whole seconds of the current unresponsive run, 0
        // when the windows answered.
        public int Observe(bool unresponsive, int nowMs)
        {
            if (!unresponsive) {
                hung = false;
                return 0;
            }
            if (!hung) {
                hung = true;
                since = nowMs;
                return 0;
            }
            int elapsed = unchecked(nowMs - since);
            return elapsed <= 0 ? 0 : elapsed / 1000;
        }
    }

    public static class Health
    {
        public static string Text(int seconds)
        {
            return "hung " + Math.Max(0, seconds).ToString(CultureInfo.InvariantCulture);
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
        public static extern uint GetWindowThreadProcessId(IntPtr hwnd, out uint pid);
        [DllImport("user32.dll")]
        public static extern bool IsWindowVisible(IntPtr hwnd);
        [DllImport("user32.dll")]
        public static extern bool IsWindow(IntPtr hwnd);
        [DllImport("user32.dll", EntryPoint = "SendMessageTimeoutW")]
        public static extern IntPtr SendMessageTimeout(IntPtr hwnd, uint msg, IntPtr wParam, IntPtr lParam,
                                                       uint flags, uint timeout, out IntPtr result);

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
        public const uint WmNull = 0x0000;
        public const uint SmtoAbortIfHung = 0x2;

        // The process id of the first process with that executable name, or 0.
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

        public static List<IntPtr> VisibleWindowsOf(uint pid)
        {
            List<IntPtr> list = new List<IntPtr>();
            WindowProc add = delegate(IntPtr hwnd, IntPtr unused) {
                uint owner;
                GetWindowThreadProcessId(hwnd, out owner);
                if (owner == pid && IsWindowVisible(hwnd))
                    list.Add(hwnd);
                return true;
            };
            EnumWindows(add, IntPtr.Zero);
            GC.KeepAlive(add);
            return list;
        }
    }

    public static class Program
    {
        const string Game = "MTGO.exe";
        const int PeriodMs = 1000;
        const uint AnswerMs = 2000;
        const int WindowsChecked = 4;
        const int GoneChecks = 5;
        const int AppearMs = 120000;

        public static int Main(string[] args)
        {
            try {
                bool first;
                using (Mutex single = new Mutex(true, "Local\\CorvelleHangWatch", out first)) {
                    if (!first)
                        return 3;
                    return Run();
                }
            } catch (Exception e) {
                try {
                    Console.Error.WriteLine("HangWatch stopped: " + e.GetType().Name);
                } catch (Exception) {
                }
                return 1;
            }
        }

        static int Run()
        {
            string report = Path.Combine(AppDomain.CurrentDomain.BaseDirectory, "health.txt");
            HangClock clock = new HangClock();
            string written = null;
            int start = Environment.TickCount;
            bool seen = false;
            int gone = 0;

            while (true) {
                int now = Environment.TickCount;
                uint pid = Native.FindProcess(Game);
                if (pid == 0) {
                    if (seen ? ++gone >= GoneChecks : unchecked(now - start) >= AppearMs)
                        return 0;
                    Thread.Sleep(PeriodMs);
                    continue;
                }
                seen = true;
                gone = 0;
                string text = Health.Text(clock.Observe(Unresponsive(pid), now));
                if ((text != written || !File.Exists(report)) && TextFile.WriteAtomically(report, text))
                    written = text;
                Thread.Sleep(PeriodMs);
            }
        }

        // True when the game shows windows and none of them answers.
        static bool Unresponsive(uint pid)
        {
            List<IntPtr> windows = Native.VisibleWindowsOf(pid);
            int asked = 0;
            foreach (IntPtr hwnd in windows) {
                if (asked == WindowsChecked)
                    break;
                IntPtr result;
                if (Native.SendMessageTimeout(hwnd, Native.WmNull, IntPtr.Zero, IntPtr.Zero, Native.SmtoAbortIfHung, AnswerMs, out result) != IntPtr.Zero)
                    return false;
                // A window that went away in the meantime says nothing.
                if (Native.IsWindow(hwnd))
                    asked++;
            }
            return asked > 0;
        }
    }
}
