// Starts coturn with a configuration of our own for the run: loopback only, UDP only, no CLI,
// no TLS, time-limited credentials under a fresh secret, its database, log and pid file in a
// temporary directory. Ports are found free just before the start; a start that loses the
// race is retried on new ports.
#include "turn_relay.h"

#include "stand_in_server.h"
#include "turn_client.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QMessageAuthenticationCode>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QUdpSocket>
#include <stdexcept>

namespace {

// Applied separately to launching the process and to waiting for its first Binding answer, in each
// attempt.
constexpr int kReadyMs = 10000;
constexpr int kStopMs = 3000;
constexpr int kAttempts = 3;
// Size of the relay port block. start() picks one of 22000 / 32 = 687 blocks, so the highest base
// is 10000 + 686 * 32 = 31952 and the highest port 31983.
constexpr int kRelayPorts = 32;

QString turnserverProgram()
{
    // A configured path wins over the search in PATH and is not checked here, so a wrong one shows
    // up only when start() fails to launch it.
    const QString configured = qEnvironmentVariable("VESK_TURNSERVER");
    if (!configured.isEmpty())
        return configured;
    return QStandardPaths::findExecutable(QStringLiteral("turnserver"));
}

quint16 freeUdpPort()
{
    // Binding to port 0 lets the system choose. The socket closes on return, so the port is merely
    // likely to be still free when coturn binds it.
    QUdpSocket probe;
    if (!probe.bind(QHostAddress::LocalHost, 0))
        return 0;
    return probe.localPort();
}

std::unique_ptr<TurnRelay> &sharedSlot()
{
    static std::unique_ptr<TurnRelay> instance;
    return instance;
}

void stopShared()
{
    // Emptying the slot runs the destructor, which ends the child while the application object is
    // being torn down rather than later, during static destruction.
    sharedSlot().reset();
}

} // namespace

TurnRelay::TurnRelay()
{
    if (!m_dir.isValid())
        throw std::runtime_error("turn relay: no temporary directory");
    if (turnserverProgram().isEmpty())
        throw std::runtime_error("turn relay: turnserver is not installed (scripts/install-deps)");
    QByteArray raw(32, '\0');
    for (auto &b : raw)
        b = char(QRandomGenerator::system()->bounded(256));
    // The 64 hex digits themselves are the shared secret, not the 32 raw bytes. They fit on one
    // configuration line, and all attempts use the same secret.
    m_secret = raw.toHex();
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (start())
            return;
        // A constructor that throws never reaches its destructor, so each failed attempt has to
        // end its own child here.
        stop();
    }
    throw std::runtime_error(
        ("turn relay: coturn did not answer; its log:\n" + log()).toStdString());
}

TurnRelay::~TurnRelay()
{
    stop();
}

bool TurnRelay::available()
{
    return !turnserverProgram().isEmpty();
}

TurnRelay &TurnRelay::shared()
{
    auto &slot = sharedSlot();
    // If the constructor throws, the slot stays empty and no routine is registered, so the next
    // call tries again.
    if (!slot) {
        slot = std::make_unique<TurnRelay>();
        qAddPostRoutine(stopShared);
    }
    return *slot;
}

QString TurnRelay::url() const
{
    return QStringLiteral("turn:127.0.0.1:%1?transport=udp").arg(m_port);
}

qint64 TurnRelay::processId() const
{
    return m_process ? m_process->processId() : 0;
}

bool TurnRelay::running() const
{
    return m_process && m_process->state() == QProcess::Running;
}

QString TurnRelay::credentialFor(const QByteArray &secret, const QString &username)
{
    // The MAC covers the whole user name, expiry prefix included, so changing the expiry
    // invalidates the password.
    return QString::fromLatin1(
        QMessageAuthenticationCode::hash(username.toUtf8(), secret, QCryptographicHash::Sha1)
            .toBase64());
}

QJsonObject TurnRelay::description(int ttlSeconds) const
{
    return {{"urls", QJsonArray {url()}}, {"secret", QString::fromLatin1(m_secret)},
        {"ttlSeconds", ttlSeconds}};
}

void TurnRelay::announceTo(StandInServer &server, int ttlSeconds) const
{
    server.control("POST", "/calls/relay", description(ttlSeconds));
}

QString TurnRelay::log(qsizetype last) const
{
    QFile file(m_dir.filePath("turn.log"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Cuts by bytes, before decoding; a shorter log is returned whole.
    return QString::fromUtf8(file.readAll().right(last));
}

bool TurnRelay::start()
{
    // Chosen anew on every attempt, as is the relay block, so a retry does not run into the same
    // conflict.
    m_port = freeUdpPort();
    // Below the kernel's ephemeral range, so that the relay seldom meets a port in use.
    const int relayBase
        = 10000 + int(QRandomGenerator::global()->bounded(22000 / kRelayPorts)) * kRelayPorts;
    const QString dir = m_dir.path();
    const QStringList lines = {
        "listening-ip=127.0.0.1",
        "relay-ip=127.0.0.1",
        QStringLiteral("listening-port=%1").arg(m_port),
        QStringLiteral("min-port=%1").arg(relayBase),
        QStringLiteral("max-port=%1").arg(relayBase + kRelayPorts - 1),
        "relay-threads=1",
        "use-auth-secret",
        "static-auth-secret=" + QString::fromLatin1(m_secret),
        "realm=" + realm(),
        "fingerprint",
        "no-tcp",
        "no-tls",
        "no-dtls",
        "no-tcp-relay",
        "no-cli",
        "no-multicast-peers",
        // Both ends of a test are on this machine; a deployed relay would refuse such peers.
        "allow-loopback-peers",
        "no-software-attribute",
        "userdb=" + dir + "/turndb",
        "log-file=" + dir + "/turn.log",
        "simple-log",
        // Session lines (new, refreshed, closed) show what each client allocated and released.
        "verbose",
        "pidfile=" + dir + "/turn.pid",
    };
    QFile config(m_dir.filePath("turnserver.conf"));
    if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    config.write(lines.join('\n').toUtf8() + '\n');
    // Closing flushes the buffered text, which must be on disk before coturn reads the file.
    config.close();

    m_process = std::make_unique<QProcess>();
    m_process->setProgram(turnserverProgram());
    m_process->setArguments({"-c", config.fileName()});
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    // Output goes to a file, so nobody has to drain a pipe while the tests run.
    m_process->setStandardOutputFile(m_dir.filePath("turn.out"));
    m_process->start();
    if (!m_process->waitForStarted(kReadyMs))
        return false;

    // A started process may not be listening yet; only an answered Binding request counts as
    // ready. Short waits let the loop recheck the process and the deadline.
    TurnClient probe(QHostAddress::LocalHost, m_port);
    const QDeadlineTimer deadline(kReadyMs);
    while (!deadline.hasExpired()) {
        if (!running())
            return false;
        if (probe.bind(100))
            return true;
    }
    return false;
}

void TurnRelay::stop()
{
    // Covers a process never created, one that failed to launch and one already ended, so repeated
    // calls do nothing.
    if (!m_process || m_process->state() == QProcess::NotRunning)
        return;
    m_process->terminate();
    if (m_process->waitForFinished(kStopMs))
        return;
    m_process->kill();
    m_process->waitForFinished(kStopMs);
}
