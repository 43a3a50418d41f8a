// HangWatch's count of unresponsive seconds and the text of "health.txt".

using System;
using HangWatchTool;

static class ToolChecks
{
    public static void Run(string scratch)
    {
        // (unresponsive, tick in ms, seconds reported)
        object[][] run = {
            new object[] { false, 0, 0 },
            new object[] { true, 1000, 0 },
            new object[] { true, 3999, 2 },
            new object[] { true, 31000, 30 },
            new object[] { false, 32000, 0 },
            new object[] { true, 33000, 0 },
            new object[] { true, 34500, 1 },
        };
        HangClock clock = new HangClock();
        foreach (object[] step in run)
            Checks.Equal("at " + step[1] + " ms, " + ((bool)step[0] ? "no answer" : "answered"),
                         (int)step[2], clock.Observe((bool)step[0], (int)step[1]));

        HangClock wrapping = new HangClock();
        wrapping.Observe(true, int.MaxValue - 500);
        Checks.Equal("the tick count may wrap", 45, wrapping.Observe(true, unchecked(int.MaxValue - 500 + 45000)));
        HangClock backwards = new HangClock();
        backwards.Observe(true, 5000);
        Checks.Equal("a tick before the start counts as none", 0, backwards.Observe(true, 4000));

        Checks.Equal("health.txt while answering", "hung 0", Health.Text(0));
        Checks.Equal("health.txt after 45 s", "hung 45", Health.Text(45));
        Checks.Equal("health.txt after 12345 s", "hung 12345", Health.Text(12345));
        Checks.Equal("never a negative count", "hung 0", Health.Text(-3));

        Checks.AtomicWriter(TextFile.WriteAtomically, scratch);
    }
}
