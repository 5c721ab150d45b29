#include "qr_reader.h"

#include "qr_reader_wire.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace presentation {

namespace {

QString &programOverride()
{
    static QString path;
    return path;
}

QImage greyWithin(const QImage &picture)
{
    QImage grey = picture.convertToFormat(QImage::Format_Grayscale8);
    const qint64 pixels = qint64(grey.width()) * grey.height();
    if (pixels <= kMaxQrReadPixels)
        return grey;
    const double scale = std::sqrt(double(kMaxQrReadPixels) / double(pixels));
    QImage smaller = grey.scaled(std::max(1, int(grey.width() * scale)),
        std::max(1, int(grey.height() * scale)), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    grey.fill(0);
    return smaller;
}

enum class Io { done, late, broken };

// One whole transfer on a non-blocking call, waiting for the socket only while time is left.
template <typename Step>
Io whole(
    int socket, short ready, std::size_t size, const QElapsedTimer &clock, int limitMs, Step step)
{
    std::size_t moved = 0;
    while (moved < size) {
        const ssize_t n = step(moved);
        if (n > 0) {
            moved += std::size_t(n);
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return Io::broken;
        if (errno == EINTR)
            continue;
        const qint64 left = limitMs - clock.elapsed();
        if (left <= 0)
            return Io::late;
        pollfd wait {socket, ready, 0};
        const int polled = ::poll(&wait, 1, int(left));
        if (polled == 0)
            return Io::late;
        if (polled < 0 && errno != EINTR)
            return Io::broken;
    }
    return Io::done;
}

Io sendAll(int socket, const void *data, std::size_t size, const QElapsedTimer &clock, int limitMs)
{
    const auto *bytes = static_cast<const char *>(data);
    return whole(socket, POLLOUT, size, clock, limitMs, [&](std::size_t from) {
        return ::send(socket, bytes + from, size - from, MSG_DONTWAIT | MSG_NOSIGNAL);
    });
}

Io receiveAll(int socket, void *data, std::size_t size, const QElapsedTimer &clock, int limitMs)
{
    auto *bytes = static_cast<char *>(data);
    return whole(socket, POLLIN, size, clock, limitMs,
        [&](std::size_t from) { return ::recv(socket, bytes + from, size - from, MSG_DONTWAIT); });
}

} // namespace

QrReader::QrReader()
    : m_program(QFile::encodeName(program()))
{ }

QrReader::~QrReader()
{
    stop();
}

QString QrReader::program()
{
    if (!programOverride().isEmpty())
        return programOverride();
    const QString beside
        = QCoreApplication::applicationDirPath() + QStringLiteral("/vesk_qr_reader");
#ifdef VESK_QR_READER_BUILT
    // A development build's tests and tools run from other folders than the program's.
    if (!QFileInfo::exists(beside))
        return QStringLiteral(VESK_QR_READER_BUILT);
#endif
    return beside;
}

void QrReader::setProgram(const QString &path)
{
    programOverride() = path;
}

bool QrReader::start()
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return false;
    // The reader gets its end as its input and output and nothing else of the program's.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pair[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pair[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t usual;
    sigemptyset(&usual);
    sigaddset(&usual, SIGALRM);
    sigaddset(&usual, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &usual);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char *arguments[] = {m_program.data(), nullptr};
    char *environment[] = {nullptr};
    pid_t child = -1;
    const int failed = ::posix_spawn(
        &child, m_program.constData(), &actions, &attributes, arguments, environment);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pair[1]);
    if (failed != 0) {
        ::close(pair[0]);
        return false;
    }
    m_child = child;
    m_socket = pair[0];
    return true;
}

void QrReader::stop()
{
    if (m_socket >= 0)
        ::close(m_socket);
    m_socket = -1;
    if (m_child <= 0)
        return;
    // Killing a reader that already left is harmless: it stays ours until waited for.
    ::kill(m_child, SIGKILL);
    while (::waitpid(m_child, nullptr, 0) < 0 && errno == EINTR) { }
    m_child = -1;
}

template <typename SendPicture>
QrReading QrReader::exchange(const QrReaderHeader &header, int limitMs, SendPicture sendPicture)
{
    QElapsedTimer clock;
    clock.start();
    if (m_child <= 0 && !start())
        return {QrReading::Outcome::failed, {}};
    Io io = sendAll(m_socket, &header, sizeof header, clock, limitMs);
    if (io == Io::done)
        io = sendPicture(clock);
    QrReaderAnswer head;
    if (io == Io::done)
        io = receiveAll(m_socket, &head, sizeof head, clock, limitMs);
    if (io == Io::done && head.length > kMaxQrAnswerBytes)
        io = Io::broken;
    QByteArray answer(io == Io::done ? qsizetype(head.length) : 0, '\0');
    if (io == Io::done)
        io = receiveAll(m_socket, answer.data(), std::size_t(answer.size()), clock, limitMs);
    if (io == Io::done && head.result != QrReaderResult::read && !answer.isEmpty())
        io = Io::broken;
    if (io != Io::done) {
        stop();
        answer.fill('\0');
        return {io == Io::late ? QrReading::Outcome::tooSlow : QrReading::Outcome::failed, {}};
    }
    switch (head.result) {
    case QrReaderResult::read:
        break;
    case QrReaderResult::unreadable:
        return {QrReading::Outcome::unreadable, {}};
    case QrReaderResult::tooLarge:
        return {QrReading::Outcome::tooLarge, {}};
    default:
        stop();
        return {QrReading::Outcome::failed, {}};
    }
    if (answer.isEmpty())
        return {};
    QrReading reading {QrReading::Outcome::found, QString::fromUtf8(answer)};
    answer.fill('\0');
    return reading;
}

QrReading QrReader::read(const QImage &picture, int limitMs)
{
    if (picture.isNull())
        return {};
    QImage grey = greyWithin(picture);
    QrReaderHeader header;
    header.kind = QrPictureKind::grey;
    header.width = std::uint32_t(grey.width());
    header.height = std::uint32_t(grey.height());
    header.limitMs = std::uint32_t(std::max(0, limitMs));
    auto reading = exchange(header, limitMs, [&](const QElapsedTimer &clock) {
        Io io = Io::done;
        for (int y = 0; y < grey.height() && io == Io::done; ++y)
            io = sendAll(
                m_socket, grey.constScanLine(y), std::size_t(grey.width()), clock, limitMs);
        // The code may carry a secret: its pixels go as soon as the reader has its copy.
        grey.fill(0);
        return io;
    });
    grey.fill(0);
    return reading;
}

QrReading QrReader::readEncoded(QByteArray bytes, int limitMs)
{
    if (bytes.isEmpty())
        return {QrReading::Outcome::unreadable, {}};
    if (bytes.size() > qsizetype(kMaxQrPictureBytes)) {
        bytes.fill('\0');
        return {QrReading::Outcome::tooLarge, {}};
    }
    QrReaderHeader header;
    header.kind = QrPictureKind::encoded;
    header.bytes = std::uint32_t(bytes.size());
    header.limitMs = std::uint32_t(std::max(0, limitMs));
    auto reading = exchange(header, limitMs, [&](const QElapsedTimer &clock) {
        const Io io
            = sendAll(m_socket, bytes.constData(), std::size_t(bytes.size()), clock, limitMs);
        bytes.fill('\0');
        return io;
    });
    bytes.fill('\0');
    return reading;
}

} // namespace presentation
