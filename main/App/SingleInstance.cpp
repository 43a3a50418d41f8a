#include "App/SingleInstance.h"

#include "Paths.h"
#include "Protected/Sandbox.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

#include <unistd.h>

namespace SingleInstance {

namespace {

const QByteArray kReopen = QByteArrayLiteral("reopen\n");
constexpr int kConnectMs = 1000;
constexpr int kAnswerMs = 3000;

} // namespace

QString socketPath()
{
    QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (dir.isEmpty() || !QFileInfo(dir).isDir())
        dir = QDir::tempPath();
    const QByteArray key = QCryptographicHash::hash(Sandbox::realPath(Paths::support()).toUtf8(),
                                                    QCryptographicHash::Sha256)
                               .toHex()
                               .left(16);
    return dir + QStringLiteral("/corvelle-%1-%2.sock").arg(::getuid()).arg(QString::fromLatin1(key));
}

bool handOver()
{
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    // Refused or missing: nobody listens. A connection is taken by the
    // system even while the other launcher is busy, so once connected a
    // launcher does run, whether or not it answers in time.
    if (!socket.waitForConnected(kConnectMs))
        return false;
    socket.write(kReopen);
    socket.waitForBytesWritten(kConnectMs);
    socket.waitForReadyRead(kAnswerMs);
    return true;
}

bool listen(QObject* parent, std::function<void()> onReopen)
{
    auto* server = new QLocalServer(parent);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    const QString path = socketPath();
    if (!server->listen(path)) {
        // A socket left by a launcher that ended without tidying up: nobody
        // answered handOver(), so it is stale.
        QLocalServer::removeServer(path);
        if (!server->listen(path)) {
            delete server;
            return false;
        }
    }
    QObject::connect(server, &QLocalServer::newConnection, server, [server, onReopen] {
        while (QLocalSocket* client = server->nextPendingConnection()) {
            QObject::connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
            QObject::connect(client, &QLocalSocket::readyRead, client, [client, onReopen] {
                // Only the one request is understood; anything else is dropped.
                if (client->bytesAvailable() > kReopen.size() * 4) {
                    client->abort();
                    return;
                }
                if (!client->canReadLine())
                    return;
                const QByteArray line = client->readLine();
                if (line == kReopen) {
                    client->write("ok\n");
                    client->flush();
                    onReopen();
                }
                client->disconnectFromServer();
            });
        }
    });
    return true;
}

} // namespace SingleInstance
