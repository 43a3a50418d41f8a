#include "prefixprep/Run.h"
#include "common/Files.h"
#include "prefixprep/Errors.h"
#include "prefixprep/Files.h"
#include "prefixprep/FrameworkInstaller.h"
#include "prefixprep/WineRuntime.h"

#include <QCoreApplication>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace prefixprep {

void LineWriter::line(const QString& text)
{
    // The descriptor may be non-blocking (it is the reader's): a full pipe
    // is waited out, so that every line arrives whole. A reader that is
    // gone does not stop the run; its status still tells.
    const QByteArray bytes = text.toUtf8() + '\n';
    common::writeAll(m_fd, bytes);
}

QCoro::Task<int> runTool(QStringList arguments, LineWriter& output, const DownloadCatalogue& catalogue)
{
    try {
        const QString root = files::absoluteLocation(arguments.value(0));
        const QString prefix = files::absoluteLocation(arguments.value(1));
        const QString cache = files::absoluteLocation(arguments.value(2));
        const QString log = files::absoluteLocation(arguments.value(3));

        WineRuntime runtime = WineRuntime::load(root, prefix, WineRuntime::declaredOrigin(root, platform::currentEnvironment()));
        FrameworkInstaller installer(std::move(runtime), cache, log,
                                     [&output](const Progress& p) { output.line(QStringLiteral("PROGRESS ") + p.printed()); },
                                     catalogue);
        const QByteArray bootstrap = WineRuntime::startupRegistry(true);
        co_await installer.installIfNeeded(bootstrap);
    } catch (...) {
        output.line(QStringLiteral("ERROR ") + errorLine(std::current_exception()));
        co_return 1;
    }
    output.line(QStringLiteral("DONE"));
    co_return 0;
}

int toolMain(int argc, char** argv, const DownloadCatalogue& catalogue)
{
    if (argc != 5) {
        const ssize_t ignored = ::write(STDERR_FILENO, kUsage, sizeof kUsage - 1);
        (void)ignored;
        return 2;
    }
    // A reader that goes away must not kill the run half-way.
    std::signal(SIGPIPE, SIG_IGN);

    QCoreApplication app(argc, argv);
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);

    LineWriter output(STDOUT_FILENO);
    int status = 1;
    QTimer::singleShot(0, &app, [&] {
        QCoro::connect(runTool(arguments, output, catalogue), &app, [&](int result) {
            status = result;
            QCoreApplication::exit(result);
        });
    });
    app.exec();
    return status;
}

} // namespace prefixprep
