#pragma once
// The tool's run: load the runtime, prepare the prefix, and report on
// standard output, one line at a time ("PROGRESS ...", then "DONE" or
// "ERROR ..."). Everything runs as one coroutine on the main thread, so the
// lines keep the order in which things happened.

#include "prefixprep/Downloads.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>

namespace prefixprep {

// Writes whole lines to a descriptor, each followed by a line feed and
// written at once (nothing is buffered); on a non-blocking descriptor it
// waits until the reader has made room.
class LineWriter {
public:
    explicit LineWriter(int fd) : m_fd(fd) {}
    void line(const QString& text);

private:
    int m_fd;
};

inline constexpr char kUsage[] = "usage: prefixprep runtimeRoot prefix cache log\n";

// The run with the four arguments (runtimeRoot prefix cache log); returns
// the exit status (0 after "DONE", 1 after "ERROR ...").
QCoro::Task<int> runTool(QStringList arguments, LineWriter& output,
                         const DownloadCatalogue& catalogue = DownloadCatalogue::builtIn());

// The program's entry: usage check, application object, the run.
int toolMain(int argc, char** argv, const DownloadCatalogue& catalogue);

} // namespace prefixprep
