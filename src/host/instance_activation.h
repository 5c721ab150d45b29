#pragma once

// Single-instance hand-over: the copy that holds a profile's lock listens on a local socket
// named after the profile directory; a second start on the same profile asks it to come to the
// front and then ends.

#include <QObject>
#include <QString>
#include <chrono>

class QLocalServer;

namespace host {

// The socket's name: private to this user (in the runtime directory) and short enough for a
// socket address whatever the profile path.
QString activationSocketPath(const QString &profileDirectory);

class InstanceActivation : public QObject
{
    Q_OBJECT

public:
    // Only the lock holder may call this: it clears a socket left by a dead copy first.
    explicit InstanceActivation(const QString &profileDirectory, QObject *parent = nullptr);
    bool listening() const;

    // From a second copy: true when the running copy took the request.
    static bool requestActivation(const QString &profileDirectory, std::chrono::milliseconds limit);

signals:
    void activationRequested();

private:
    void accept();
    QLocalServer *m_server;
};

} // namespace host
