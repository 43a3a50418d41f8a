// A small program that runs the session copy's operations with the
// launcher's own code, so that a test can kill it at a step (with
// CORVELLE_TEST_PAUSE) or run it on a file system made for the case:
//   sessioncopy_driver enter          prints "entered" or "not entered"
//   sessioncopy_driver leave          leaves the copy; prints "left"
//   sessioncopy_driver clone FROM TO  prints the outcome's counts
// The support folder and home come from the environment (MTGO_SUPPORT, HOME).

#include "Protected/Sandbox.h"
#include "platform/FileTree.h"

#include <QCoreApplication>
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
    std::fprintf(stderr, "usage: sessioncopy_driver enter|leave|clone FROM TO\n");
    return 2;
}
