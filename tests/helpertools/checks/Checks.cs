// A small runner for the helper tools' own parts that run anywhere (argument
// reading, texts of their files, the file writer): each tool's checks live in
// a file of their own, compiled with this one against that tool's program.
//     mono ToolChecks.exe SCRATCH_FOLDER
// prints one line per check and exits 0 only when every check held.

using System;
using System.Collections.Generic;
using System.Globalization;
using System.IO;
using System.Threading;

static class Checks
{
    static int passed;
    static int failed;

    public static void That(string what, bool ok)
    {
        if (ok)
            passed++;
        else
            failed++;
        Console.WriteLine((ok ? "ok   " : "FAIL ") + what);
    }

    public static void Equal<T>(string what, T want, T got)
    {
        bool ok = EqualityComparer<T>.Default.Equals(want, got);
        That(what + (ok ? "" : " (want " + Show(want) + ", got " + Show(got) + ")"), ok);
    }

    static string Show(object value)
    {
        if (value == null)
            return "null";
        if (value is double)
            return ((double)value).ToString("R", CultureInfo.InvariantCulture);
        return "\"" + value + "\"";
    }

    // The bytes of a file, or null when it cannot be read.
    public static byte[] Bytes(string path)
    {
        try {
            return File.ReadAllBytes(path);
        } catch (Exception) {
            return null;
        }
    }

    public static string Ascii(byte[] bytes)
    {
        return bytes == null ? null : System.Text.Encoding.ASCII.GetString(bytes);
    }

    // The names in a folder, sorted.
    public static string Names(string folder)
    {
        List<string> names = new List<string>();
        foreach (string entry in Directory.GetFileSystemEntries(folder))
            names.Add(Path.GetFileName(entry));
        names.Sort(StringComparer.Ordinal);
        return string.Join(" ", names.ToArray());
    }

    // An atomic text writer of one of the tools, against the rules every
    // reader of those files relies on.
    public static void AtomicWriter(Func<string, string, bool> write, string scratch)
    {
        string folder = Path.Combine(scratch, "writer");
        Directory.CreateDirectory(folder);
        string file = Path.Combine(folder, "status.txt");
        That("writes a new file", write(file, "42.7"));
        Equal("the text alone, no byte-order mark, no line end", "42.7", Ascii(Bytes(file)));
        That("replaces an existing file", write(file, "hung 5"));
        Equal("with the new text", "hung 5", Ascii(Bytes(file)));
        Equal("and leaves no staging file", "status.txt", Names(folder));
        string missing = Path.Combine(folder, "gone", "status.txt");
        That("fails in a missing folder", !write(missing, "x"));
        Equal("without making anything", "status.txt", Names(folder));
    }

    public static int Main(string[] args)
    {
        if (args.Length != 1) {
            Console.WriteLine("usage: ToolChecks.exe SCRATCH_FOLDER");
            return 2;
        }
        // The files' numbers must not follow the user's locale.
        Thread.CurrentThread.CurrentCulture = new CultureInfo("de-DE");
        ToolChecks.Run(args[0]);
        Console.WriteLine(passed + " passed, " + failed + " failed");
        return failed == 0 && passed > 0 ? 0 : 1;
    }
}
