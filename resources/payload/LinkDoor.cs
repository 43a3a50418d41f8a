// LinkDoor: the web-link catcher of protected sessions.
//
// Windows starts it as the open command of http and https addresses:
//     "C:\mtgo-tools\LinkDoor.exe" "<address>"
// It drops the address, as plain ASCII text with no line end, into a new file
// whose name ends in ".url" in the folder "links" beside this program
// (C:\mtgo-tools\links); the launcher's link relay reads, filters and deletes
// those files. File names begin with the UTC time in 100 ns ticks, 19 digits,
// so they sort in arrival order. The file is written under a ".tmp" name first
// and then renamed, so the relay never sees a half-written link.
//
// Addresses that are not worth handing on are dropped without writing
// anything: anything but one argument; an empty text or one longer than 2000
// characters; blanks, control characters, non-ASCII characters, backticks or
// double quotes; a scheme other than http or https (so also file:); a user
// name (with or without a password) before the host.
//
// Exit status: 0 the link was dropped into the folder, 1 the address was
// refused, 2 the folder is missing or the file could not be written.
//
// Built by the prefix's .NET 4 compiler as one file with no options beyond
// /out, so: C# 5 and mscorlib only. It calls no Windows API, so it runs the
// same under any CLR.

using System;
using System.Globalization;
using System.IO;
using System.Text;

namespace LinkDoorTool
{
    public static class Address
    {
        public const int MaxLength = 2000;

        // Whether the text may be handed to the relay.
        public static bool Acceptable(string text)
        {
            if (string.IsNullOrEmpty(text) || text.Length > MaxLength)
                return false;
            foreach (char c in text) {
                if (c <= ' ' || c > '~' || c == '`' || c == '"')
                    return false;
            }
            int colon = text.IndexOf(':');
            if (colon <= 0)
                return false;
            string scheme = text.Substring(0, colon);
            if (!string.Equals(scheme, "http", StringComparison.OrdinalIgnoreCase)
                && !string.Equals(scheme, "https", StringComparison.OrdinalIgnoreCase))
                return false;
            // The authority runs from after the slashes (or backslashes, which
            // browsers read as slashes) to the path, query or fragment.
            int start = colon + 1;
            while (start < text.Length && (text[start] == '/' || text[start] == '\\'))
                start++;
            int end = start;
            while (end < text.Length && text[end] != '/' && text[end] != '\\' && text[end] != '?' && text[end] != '#')
                end++;
            return text.IndexOf('@', start, end - start) < 0;
        }
    }

    public static class Drop
    {
        // The links folder beside this program.
        public static string Folder()
        {
            return Path.Combine(AppDomain.CurrentDomain.BaseDirectory, "links");
        }

        // A fresh name: arrival time first, then a random part so that two
        // links of the same instant never meet.
        public static string NewName()
        {
            return DateTime.UtcNow.Ticks.ToString("D19", CultureInfo.InvariantCulture) + "-"
                + Guid.NewGuid().ToString("N") + ".url";
        }

        // Writes the address as a new link file in folder; false when the
        // folder is missing or a step fails (nothing is left behind then).
        public static bool Write(string folder, string address)
        {
            if (!Directory.Exists(folder))
                return false;
            byte[] bytes = Encoding.ASCII.GetBytes(address);
            for (int attempt = 0; attempt < 3; attempt++) {
                string name = NewName();
                string target = Path.Combine(folder, name);
                string staging = Path.Combine(folder, name.Substring(0, name.Length - 4) + ".tmp");
                bool created = false;
                try {
                    using (FileStream f = new FileStream(staging, FileMode.CreateNew, FileAccess.Write, FileShare.None)) {
                        created = true;
                        f.Write(bytes, 0, bytes.Length);
                        f.Flush(true);
                    }
                    if (!File.Exists(target)) {
                        File.Move(staging, target);
                        return true;
                    }
                } catch (IOException) {
                } catch (UnauthorizedAccessException) {
                }
                // Only a staging file of this run is removed.
                if (created) {
                    try {
                        File.Delete(staging);
                    } catch (Exception) {
                    }
                }
            }
            return false;
        }
    }

    public static class Program
    {
        public static int Main(string[] args)
        {
            try {
                if (args.Length != 1 || !Address.Acceptable(args[0])) {
                    Say("LinkDoor: dropped (not a plain web address)");
                    return 1;
                }
                if (!Drop.Write(Drop.Folder(), args[0])) {
                    Say("LinkDoor: the links folder is missing or not writable");
                    return 2;
                }
                return 0;
            } catch (Exception e) {
                Say("LinkDoor: " + e.GetType().Name);
                return 2;
            }
        }

        // The address itself is never printed: it may carry personal data.
        static void Say(string line)
        {
            try {
                Console.Error.WriteLine(line);
            } catch (Exception) {
            }
        }
    }
}
