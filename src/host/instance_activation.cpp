/*
 * Carries the hand-over between two copies over a local socket whose path both derive from the
 * profile directory. The running copy accepts connections through its event loop, answers a
 * correct request line and emits a signal; the second copy uses blocking waits, as it needs no
 * event loop. Each connection carries one request and is then closed.
 */
#include "host/instance_activation.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QStandardPaths>

Q_LOGGING_CATEGORY(lcActivation, "host.activation")

namespace host {

namespace {

const QByteArray kActivate = "activate\n";
const QByteArray kAccepted = "ok\n";

} // namespace

QString activationSocketPath(const QString &profileDirectory)
{
    QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (runtime.isEmpty())
        runtime = QDir::tempPath();
    // Cleaning the path first gives "/a/b" and "/a/b/" the same socket. The 24 hex digits keep the
    // file name at 34 characters: 5 for "vesk-", 24, and 5 for ".sock".
    const QByteArray digest = QCryptographicHash::hash(
        QFile::encodeName(QDir::cleanPath(profileDirectory)), QCryptographicHash::Sha256);
    return QDir(runtime).filePath(
        QStringLiteral("vesk-") + QString::fromLatin1(digest.toHex().left(24)) + ".sock");
}

InstanceActivation::InstanceActivation(const QString &profileDirectory, QObject *parent)
    : QObject(parent)
    , m_server(new QLocalServer(this))
{
    const QString path = activationSocketPath(profileDirectory);
    QLocalServer::removeServer(path);
    // Access options take effect only when set before listen().
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (m_server->listen(path))
        qCInfo(lcActivation) << "listening for a second start";
    else
        qCWarning(lcActivation) << "cannot listen for a second start:" << m_server->errorString();
    connect(m_server, &QLocalServer::newConnection, this, &InstanceActivation::accept);
}

bool InstanceActivation::listening() const
{
    return m_server->isListening();
}

void InstanceActivation::accept()
{
    // One signal may stand for several waiting connections, so the queue is drained.
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // A line at most; anything longer or different is dropped with the connection.
            if (socket->bytesAvailable() < kActivate.size() && !socket->canReadLine())
                return;
            // Reached with a whole line or at least 9 bytes: "acti" waits for more, while "stop\n"
            // is read, does not match and is dropped.
            const QByteArray line = socket->readLine(kActivate.size() + 1);
            if (line == kActivate) {
                // The answer goes out before the signal, so the second copy does not wait for the
                // signal's receivers.
                socket->write(kAccepted);
                socket->flush();
                qCInfo(lcActivation) << "a second start handed over";
                emit activationRequested();
            }
            socket->disconnectFromServer();
        });
    }
}

bool InstanceActivation::requestActivation(
    const QString &profileDirectory, std::chrono::milliseconds limit)
{
    QLocalSocket socket;
    socket.connectToServer(activationSocketPath(profileDirectory));
    // The limit applies to each wait, not to their sum: with 2 seconds, connecting, writing and
    // reading may each take that long.
    const int ms = int(limit.count());
    if (!socket.waitForConnected(ms))
        return false;
    socket.write(kActivate);
    if (!socket.waitForBytesWritten(ms))
        return false;
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(ms))
            return false;
    }
    return socket.readLine(kAccepted.size() + 1) == kAccepted;
}

} // namespace host
