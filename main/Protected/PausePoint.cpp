#include "Protected/PausePoint.h"

#ifdef CORVELLE_TEST_SWITCHES
#include "platform/TestSwitches.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace Sandbox {

void pausePoint(const char* name)
{
#ifdef CORVELLE_TEST_SWITCHES
    const QString spec = platform::switches::value(platform::switches::testPause);
    const qsizetype colon = spec.indexOf(QLatin1Char(':'));
    if (colon <= 0 || spec.left(colon) != QLatin1String(name))
        return;
    const QByteArray folder = QFile::encodeName(spec.mid(colon + 1));
    // Both are FIFOs the test made: each open waits for the other side.
    int fd = ::open((folder + "/reached").constData(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    const QByteArray line = QByteArray(name) + '\n';
    while (::write(fd, line.constData(), static_cast<size_t>(line.size())) < 0 && errno == EINTR) {
    }
    ::close(fd);
    fd = ::open((folder + "/go").constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char buf[64];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EINTR))
            break;
    }
    ::close(fd);
#else
    (void)name;
#endif
}

} // namespace Sandbox
