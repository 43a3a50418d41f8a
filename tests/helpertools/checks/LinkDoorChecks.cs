// LinkDoor's address rules (the file drop itself is run as a program by the
// test that compiles this).

using System;
using LinkDoorTool;

static class ToolChecks
{
    public static void Run(string scratch)
    {
        string longPath = "https://www.example.com/" + new string('a', 2000 - 24);
        string[] accepted = {
            "https://www.example.com/store?id=1&x=1#top",
            "http://example.com",
            "HTTPS://Example.COM/Path",
            "https://example.com:8443/a",
            "https:\\\\example.com\\a",
            "https://example.com/a@b",
            "https://example.com/?mail=a@b.example",
            longPath,
        };
        foreach (string a in accepted)
            Checks.That("accepts " + Short(a), Address.Acceptable(a));
        Checks.Equal("the longest accepted address is 2000 characters", 2000, longPath.Length);

        string[] refused = {
            null,
            "",
            longPath + "b",
            "https://user:secret@www.example.com/",
            "https://user@www.example.com/",
            "https:user:secret@www.example.com/",
            "https:\\\\user:secret@www.example.com/",
            "http://www.example.com/a`b",
            "file:///etc/passwd",
            "FILE:///etc/passwd",
            "javascript:alert(1)",
            "ftp://ftp.example.com/pub",
            "www.example.com/path",
            ":https://www.example.com",
            "https://www.example.com/a b",
            "https://www.example.com/a\nhttps://evil.example.com/",
            "https://www.example.com/a\r",
            "https://www.example.com/a\t",
            "https://www.example.com/\u00e4",
            "https://www.exa\"mple.com/",
            "http://-a Calculator",
        };
        foreach (string r in refused)
            Checks.That("refuses " + Short(r), !Address.Acceptable(r));

        string name = Drop.NewName();
        Checks.Equal("a link name is 19 digits, a dash, 32 hex digits and .url", 19 + 1 + 32 + 4, name.Length);
        Checks.That("and ends in .url", name.EndsWith(".url", StringComparison.Ordinal));
    }

    static string Short(string text)
    {
        if (text == null)
            return "null";
        string shown = text.Length > 60 ? text.Substring(0, 60) + "... (" + text.Length + " characters)" : text;
        return "\"" + shown.Replace("\n", "\\n").Replace("\r", "\\r").Replace("\t", "\\t") + "\"";
    }
}
