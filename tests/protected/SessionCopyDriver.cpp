// A small program that runs the session copy's operations with the
// launcher's own code, so that a test can kill it at a step (with
// CORVELLE_TEST_PAUSE) or run it on a file system made for the case:
//   sessioncopy_driver enter          prints "entered" or "not entered"
//   sessioncopy_driver leave          leaves the copy; prints "left"
//   sessioncopy_driver clone FROM TO  prints the outcome's counts
//   sessioncopy_driver manifest PATH  prints the tree's manifest (TreeKit)
// The support folder and home come from the environment (MTGO_SUPPORT, HOME).

#include "Protected/Sandbox.h"
#include "platform/FileTree.h"
#include "tests/protected/TreeKit.h"

#include "Paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>
#include <QFile>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const QString command = args.value(0);
    if (command == QLatin1String("enter")) {
        std::puts(Sandbox::enterCopy() ? "entered" : "not entered");
        return 0;
    }
    if (command == QLatin1String("leave")) {
        Sandbox::leaveCopy();
        // The sweep runs in the background of this process: it ends first.
        const QDir beside = QFileInfo(Paths::prefix()).absoluteDir();
        const QRegularExpression swept(QStringLiteral("^") + QRegularExpression::escape(QFileInfo(Paths::prefix()).fileName()) +
                                       QStringLiteral("-(discard|copying)-[0-9]+$"));
        while (!beside.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).filter(swept).isEmpty())
            QThread::msleep(10);
        std::puts("left");
        return 0;
    }
    if (command == QLatin1String("clone") && args.size() == 3) {
        const platform::CloneOutcome o = platform::cloneFolder(args[1], args[2]);
        std::printf("error=%d entries=%lld shared=%lld copied=%lld skipped=%lld\n", o.error,
                    static_cast<long long>(o.entries), static_cast<long long>(o.shared),
                    static_cast<long long>(o.copied), static_cast<long long>(o.skipped));
        return o.error == 0 ? 0 : 1;
    }
    if (command == QLatin1String("manifest") && args.size() == 2) {
        for (const QString& line : treekit::manifest(args[1]))
            std::puts(line.toUtf8().constData());
        return 0;
    }
    std::fprintf(stderr, "usage: sessioncopy_driver enter|leave|clone FROM TO|manifest PATH\n");
    return 2;
}
