/*
 * Reads QR codes and decodes pictures in a child process, so that a picture which stalls or breaks
 * the decoder costs that process and not the program. A QrReader starts its child at the first
 * request, talks to it over one socket pair and keeps it for later requests. Each request sends a
 * header and the picture and receives an answer head and its payload, all on one clock. A transfer
 * that ends late or broken stops the child, because the stream no longer stands at the start of a
 * request. For the views, decodePictureLater() queues jobs for a single worker thread, which posts
 * the answers to the application's event loop.
 */
#include "qr_reader.h"

#include "qr_reader_wire.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QPointer>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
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
    // The pixel count grows with the square of the side, hence the root: four times the limit
    // gives a scale of 0.5. The max() calls below keep a very thin side from being rounded down to
    // zero.
    const double scale = std::sqrt(double(kMaxQrReadPixels) / double(pixels));
    QImage smaller = grey.scaled(std::max(1, int(grey.width() * scale)),
        std::max(1, int(grey.height() * scale)), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // The full-size copy is wiped because only the smaller one is used from here. fill() detaches
    // first, so a caller's picture that shares these pixels is left as it was.
    grey.fill(0);
    return smaller;
}

// late means that the time ran out while waiting; broken means that the other end closed or a call
// failed.
enum class Io { done, late, broken };

// One whole transfer on a non-blocking call, waiting for the socket only while time is left.
template <typename Step>
Io whole(
    int socket, short ready, std::size_t size, const QElapsedTimer &clock, int limitMs, Step step)
{
    std::size_t moved = 0;
    // A size of zero is done without any call, which is how an answer without payload passes.
    while (moved < size) {
        const ssize_t n = step(moved);
        if (n > 0) {
            moved += std::size_t(n);
            continue;
        }
        // Zero bytes means the other end has closed. The errors let through only say that nothing
        // could be moved right now.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return Io::broken;
        if (errno == EINTR)
            continue;
        // The clock belongs to the whole exchange, not to this transfer: with a limit of 3000 ms
        // and 2900 gone, the wait is at most 100 ms. It is looked at only when the socket would
        // block, so data that keeps flowing is not cut off.
        const qint64 left = limitMs - clock.elapsed();
        if (left <= 0)
            return Io::late;
        pollfd wait {socket, ready, 0};
        // A hang-up also ends the wait; the next step() then reports it as a closed or failed
        // transfer.
        const int polled = ::poll(&wait, 1, int(left));
        if (polled == 0)
            return Io::late;
        if (polled < 0 && errno != EINTR)
            return Io::broken;
    }
    return Io::done;
}

// MSG_NOSIGNAL turns writing to a reader that has died into an error, reported as broken, where
// SIGPIPE would by default end the program.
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

// The path is fixed and encoded here, so setProgram() affects only readers constructed after it.
QrReader::QrReader()
    : m_program(QFile::encodeName(program()))
{ }

QrReader::~QrReader()
{
    stop();
}

QString QrReader::program()
{
    // An override wins over everything else, without a check that the file exists.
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

// Zero stands for no limit: becomeReader() then leaves RLIMIT_DATA alone. That is the case in
// builds with the sanitizers named here.
std::int64_t readerDataLimit()
{
#if defined(__SANITIZE_ADDRESS__)
    return 0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)                            \
    || __has_feature(thread_sanitizer)
    return 0;
#else
    return kReaderDataBytes;
#endif
#else
    return kReaderDataBytes;
#endif
}

namespace {

// Lives on the stack of start() and is used by the child in the same memory. The pointers hold
// because start() stays suspended until the child has exited or become the reader, and for the
// same reason error is readable there without any pipe.
struct Launch
{
    const char *program = nullptr;
    char **arguments = nullptr;
    char **environment = nullptr;
    int socket = -1;
    rlim_t dataLimit = 0;
    // Set by the child when it could not become the reader.
    int error = 0;
};

// The child between its birth and the reader's start: it shares the program's memory (nothing is
// copied), holds every signal, and makes only system calls. The limits hold before the reader
// runs any code of its own. Not instrumented: the checkers' bookkeeping for this stack would
// land in the program's memory.
__attribute__((no_sanitize_address)) int becomeReader(void *argument)
{
    auto *launch = static_cast<Launch *>(argument);
    // No core file, so a crash of the reader does not leave a picture on disk.
    const rlimit noCore {0, 0};
    // The soft and the hard limit are equal, so an unprivileged reader cannot raise its own limit.
    const rlimit data {launch->dataLimit, launch->dataLimit};
    // The order matters: the socket is first copied to standard input and output, then everything
    // above standard error is closed, the original socket included. The flags of 0 leave
    // close-on-exec off on the copies, so they survive execve while the program's other
    // descriptors do not reach the reader.
    if (::syscall(SYS_prlimit64, 0, RLIMIT_CORE, &noCore, nullptr) != 0
        || (launch->dataLimit > 0 && ::syscall(SYS_prlimit64, 0, RLIMIT_DATA, &data, nullptr) != 0)
        || ::syscall(SYS_dup3, launch->socket, STDIN_FILENO, 0) < 0
        || ::syscall(SYS_dup3, launch->socket, STDOUT_FILENO, 0) < 0
        || ::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, 0) != 0) {
        // start() recognises a failure by a nonzero error, so there is a fallback in case errno is
        // zero.
        launch->error = errno ? errno : EINVAL;
        ::syscall(SYS_exit, 127);
    }
    ::syscall(SYS_execve, launch->program, launch->arguments, launch->environment);
    // Reached only if execve failed, since on success it does not return.
    launch->error = errno ? errno : ENOEXEC;
    ::syscall(SYS_exit, 127);
    return 127;
}

} // namespace

// Creates the socket pair and the child. m_child and m_socket are set together and only on
// success; each failing path closes both ends and leaves the members as they were.
bool QrReader::start()
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return false;
    char *arguments[] = {m_program.data(), nullptr};
    // The reader gets an empty environment, so none of the program's variables reach it.
    char *environment[] = {nullptr};
    Launch launch;
    launch.program = m_program.constData();
    launch.arguments = arguments;
    launch.environment = environment;
    launch.socket = pair[1];
    launch.dataLimit = rlim_t(readerDataLimit());
    // The child's own stack; the program's thread waits until the child has left or become the
    // reader, as the system's own spawning does.
    constexpr std::size_t kStack = 64 * 1024;
    void *stack = ::mmap(
        nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) {
        ::close(pair[0]);
        ::close(pair[1]);
        return false;
    }
    sigset_t all;
    // With every signal held, no handler of the program can run in the child and change the shared
    // memory. SIGKILL cannot be held, so stop() still works on a reader that inherits this mask.
    sigfillset(&all);
    sigset_t before;
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    // The stack grows downwards, so the child gets its upper end. CLONE_VFORK suspends this thread
    // until the child has exited or called execve successfully; only then is launch.error final
    // and the stack free to be unmapped. SIGCHLD makes the child one that plain waitpid() can
    // collect.
    const pid_t child = ::clone(becomeReader, static_cast<char *>(stack) + kStack,
        CLONE_VM | CLONE_VFORK | SIGCHLD, &launch);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::munmap(stack, kStack);
    ::close(pair[1]);
    if (child > 0 && launch.error != 0) {
        // A child that exited without becoming the reader must still be collected, or it stays a
        // zombie.
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) { }
    }
    if (child <= 0 || launch.error != 0) {
        ::close(pair[0]);
        return false;
    }
    m_child = child;
    m_socket = pair[0];
    return true;
}

// May be called repeatedly and without a child. Both members go back to -1, which makes the next
// exchange() start a new reader.
void QrReader::stop()
{
    if (m_socket >= 0)
        ::close(m_socket);
    m_socket = -1;
    if (m_child <= 0)
        return;
    // Killing a reader that already left is harmless: it stays ours until waited for.
    ::kill(m_child, SIGKILL);
    // The wait collects the child and is repeated if a signal interrupts it.
    while (::waitpid(m_child, nullptr, 0) < 0 && errno == EINTR) { }
    m_child = -1;
}

// Runs one request; each step is taken only if the one before it was done. The clock starts before
// start(), so launching the reader counts against the limit too. On false the child is gone and
// late tells a timeout from a breakdown; a reader that could not be started is not late. On true
// the child is kept for the next request.
template <typename SendPicture, typename TakeAnswer>
bool QrReader::exchange(const QrReaderHeader &header, int limitMs, SendPicture sendPicture,
    TakeAnswer takeAnswer, bool &late)
{
    late = false;
    QElapsedTimer clock;
    clock.start();
    if (m_child <= 0 && !start())
        return false;
    Io io = sendAll(m_socket, &header, sizeof header, clock, limitMs);
    if (io == Io::done)
        io = sendPicture(clock);
    QrReaderAnswer head;
    if (io == Io::done)
        io = receiveAll(m_socket, &head, sizeof head, clock, limitMs);
    if (io == Io::done)
        io = takeAnswer(head, clock);
    if (io != Io::done) {
        stop();
        late = io == Io::late;
        return false;
    }
    return true;
}

template <typename SendPicture>
QrReading QrReader::readText(const QrReaderHeader &header, int limitMs, SendPicture sendPicture)
{
    QByteArray answer;
    QrReaderResult result = QrReaderResult::read;
    bool late = false;
    const bool answered = exchange(
        header, limitMs, sendPicture,
        [&](const QrReaderAnswer &head, const QElapsedTimer &clock) {
            result = head.result;
            // The length comes from the reader, so it is bounded before memory is set aside for
            // it. A result other than read must not carry bytes; otherwise the stream is taken as
            // broken.
            if (head.length > kMaxQrAnswerBytes
                || (head.result != QrReaderResult::read && head.length != 0))
                return Io::broken;
            answer = QByteArray(qsizetype(head.length), '\0');
            return receiveAll(m_socket, answer.data(), std::size_t(answer.size()), clock, limitMs);
        },
        late);
    if (!answered) {
        answer.fill('\0');
        return {late ? QrReading::Outcome::tooSlow : QrReading::Outcome::failed, {}};
    }
    switch (result) {
    case QrReaderResult::read:
        break;
    case QrReaderResult::unreadable:
        return {QrReading::Outcome::unreadable, {}};
    case QrReaderResult::tooLarge:
        return {QrReading::Outcome::tooLarge, {}};
    // No valid answer to a request for text, so the child is not kept.
    default:
        stop();
        return {QrReading::Outcome::failed, {}};
    }
    // Read without text means that the picture holds no code; the default outcome is none.
    if (answer.isEmpty())
        return {};
    QrReading reading {QrReading::Outcome::found, QString::fromUtf8(answer)};
    // Wipes the raw bytes; the text now lives only in the returned reading.
    answer.fill('\0');
    return reading;
}

// The sending step for encoded pictures. It wipes the bytes once the send has ended, whether or
// not that succeeded. The lambda refers to the caller's array, which must therefore outlive the
// exchange.
auto QrReader::sendingBytes(QByteArray &bytes, int limitMs)
{
    return [this, &bytes, limitMs](const QElapsedTimer &clock) {
        const Io io
            = sendAll(m_socket, bytes.constData(), std::size_t(bytes.size()), clock, limitMs);
        bytes.fill('\0');
        return io;
    };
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
    // A negative limit becomes 0, as -1 would otherwise turn into 4294967295 in the unsigned
    // field.
    header.limitMs = std::uint32_t(std::max(0, limitMs));
    auto reading = readText(header, limitMs, [&](const QElapsedTimer &clock) {
        Io io = Io::done;
        // Sent line by line because QImage pads its lines to four bytes: a width of 10 occupies
        // 12, and only 10 are sent.
        for (int y = 0; y < grey.height() && io == Io::done; ++y)
            io = sendAll(
                m_socket, grey.constScanLine(y), std::size_t(grey.width()), clock, limitMs);
        // The code may carry a secret: its pixels go as soon as the reader has its copy.
        grey.fill(0);
        return io;
    });
    // Covers an exchange that ended before the pixels were sent, for instance because the reader
    // did not start.
    grey.fill(0);
    return reading;
}

QrReading QrReader::readEncoded(QByteArray bytes, int limitMs)
{
    if (bytes.isEmpty())
        return {QrReading::Outcome::unreadable, {}};
    // Refused here, without starting a reader or sending a byte.
    if (bytes.size() > qsizetype(kMaxQrPictureBytes)) {
        bytes.fill('\0');
        return {QrReading::Outcome::tooLarge, {}};
    }
    QrReaderHeader header;
    header.kind = QrPictureKind::encoded;
    header.bytes = std::uint32_t(bytes.size());
    header.limitMs = std::uint32_t(std::max(0, limitMs));
    auto reading = readText(header, limitMs, sendingBytes(bytes, limitMs));
    // Needed when the exchange failed before the sending step, which does the wiping otherwise.
    bytes.fill('\0');
    return reading;
}

DecodedPicture QrReader::decodeFitted(QByteArray bytes, int side, int limitMs)
{
    using Outcome = DecodedPicture::Outcome;
    if (bytes.isEmpty())
        return {Outcome::unreadable, {}};
    // A side outside 1 to kMaxFittedSide is reported as tooLarge too, whatever the size of the
    // picture.
    if (bytes.size() > qsizetype(kMaxQrPictureBytes) || side < 1 || side > int(kMaxFittedSide)) {
        bytes.fill('\0');
        return {Outcome::tooLarge, {}};
    }
    QrReaderHeader header;
    header.kind = QrPictureKind::fitted;
    header.bytes = std::uint32_t(bytes.size());
    header.side = std::uint32_t(side);
    header.limitMs = std::uint32_t(std::max(0, limitMs));
    QImage pixels;
    QrReaderResult result = QrReaderResult::read;
    bool late = false;
    const bool answered = exchange(
        header, limitMs, sendingBytes(bytes, limitMs),
        [&](const QrReaderAnswer &head, const QElapsedTimer &clock) {
            result = head.result;
            if (head.result != QrReaderResult::read)
                return head.length == 0 ? Io::done : Io::broken;
            const qint64 width = head.width;
            const qint64 height = head.height;
            // Both sides are bounded by the requested side before they are multiplied, and the
            // length must match four bytes a pixel exactly: 100 by 50 needs 20000.
            if (width < 1 || height < 1 || std::max(width, height) > side
                || qint64(head.length) != width * height * 4)
                return Io::broken;
            pixels = QImage(int(width), int(height), QImage::Format_RGBA8888);
            // The image is null if its memory could not be allocated.
            if (pixels.isNull())
                return Io::broken;
            Io io = Io::done;
            for (int y = 0; y < pixels.height() && io == Io::done; ++y)
                io = receiveAll(
                    m_socket, pixels.scanLine(y), std::size_t(width) * 4, clock, limitMs);
            return io;
        },
        late);
    bytes.fill('\0');
    if (!answered) {
        // The transfer may have stopped halfway, leaving part of the picture here.
        if (!pixels.isNull())
            pixels.fill(0);
        return {late ? Outcome::tooSlow : Outcome::failed, {}};
    }
    switch (result) {
    case QrReaderResult::read:
        return {Outcome::decoded, std::move(pixels)};
    case QrReaderResult::unreadable:
        return {Outcome::unreadable, {}};
    case QrReaderResult::undecodable:
        return {Outcome::undecodable, {}};
    case QrReaderResult::tooLarge:
        return {Outcome::tooLarge, {}};
    }
    // Reached only by a value outside the enum, which a number from the socket can be; the child
    // is stopped as in readText().
    stop();
    return {Outcome::failed, {}};
}

// Starts a reader for this one picture and stops it on return; the calling thread waits meanwhile.
DecodedPicture decodePictureWithin(QByteArray bytes, int side, int limitMs)
{
    QrReader reader;
    return reader.decodeFitted(std::move(bytes), side, limitMs);
}

PictureDecoding &PictureDecoding::operator=(PictureDecoding &&other) noexcept
{
    // Without this check, assigning a handle to itself would cancel its own job. Otherwise the job
    // held so far is cancelled before the other one is taken over.
    if (this != &other) {
        cancel();
        m_over = std::move(other.m_over);
    }
    return *this;
}

// Sets the flag shared with the job and returns at once. A picture already being decoded is
// finished, but its answer is dropped at delivery.
void PictureDecoding::cancel()
{
    if (m_over)
        m_over->store(true);
    m_over.reset();
}

namespace {

// over is true once the job has been cancelled or delivered. context turns null when its object is
// destroyed, and done is then not called.
struct DecodingJob
{
    QByteArray bytes;
    int side = 0;
    int limitMs = 0;
    std::shared_ptr<std::atomic<bool>> over;
    QPointer<QObject> context;
    std::function<void(DecodedPicture)> done;
};

// The one thread that decodes pictures for the views, through one reader process it keeps while
// pictures come and stops once idle.
class DecodingQueue
{
public:
    // Never destroyed: its thread may be inside a picture when the program ends.
    static DecodingQueue &instance()
    {
        static auto *queue = new DecodingQueue;
        return *queue;
    }

    void add(DecodingJob job)
    {
        std::lock_guard lock(m_mutex);
        // The worker starts with the first job. It needs this same mutex to look at the queue, so
        // it cannot miss the job pushed below.
        if (!m_started) {
            std::thread([this] { run(); }).detach();
            m_started = true;
        }
        m_jobs.push_back(std::move(job));
        m_wake.notify_one();
    }

private:
    static constexpr auto kIdle = std::chrono::seconds(10);
    // Pictures found too slow or too large lately: a hostile one shown in many places, or again
    // and again, costs the time limit once, not each time.
    static constexpr std::size_t kRefusedKept = 256;

    DecodingJob next(std::unique_ptr<QrReader> &reader)
    {
        std::unique_lock lock(m_mutex);
        if (!m_wake.wait_for(lock, kIdle, [this] { return !m_jobs.empty(); })) {
            // The lock is released while the reader stops, because that waits for the process to
            // end and would hold up add(). A job added in between is found by the condition of the
            // second wait, which has no time limit.
            lock.unlock();
            reader.reset();
            lock.lock();
            m_wake.wait(lock, [this] { return !m_jobs.empty(); });
        }
        DecodingJob job = std::move(m_jobs.front());
        m_jobs.pop_front();
        return job;
    }

    void run()
    {
        std::unique_ptr<QrReader> reader;
        for (;;) {
            auto job = next(reader);
            auto answer = std::make_shared<DecodedPicture>();
            // A job cancelled while it waited costs no decoding.
            if (job.over->load()) {
                job.bytes.fill('\0');
            } else {
                // Only this number is remembered, not the picture. The side is mixed in so that a
                // picture refused at one size is still tried at another.
                const std::size_t key = qHash(job.bytes, m_seed) ^ std::size_t(job.side);
                if (std::find(m_refused.begin(), m_refused.end(), key) != m_refused.end()) {
                    job.bytes.fill('\0');
                    // A remembered picture is reported as tooSlow, even if it was first refused as
                    // tooLarge.
                    answer->outcome = DecodedPicture::Outcome::tooSlow;
                } else {
                    if (!reader)
                        reader = std::make_unique<QrReader>();
                    *answer = reader->decodeFitted(std::move(job.bytes), job.side, job.limitMs);
                    if (answer->outcome == DecodedPicture::Outcome::tooSlow
                        || answer->outcome == DecodedPicture::Outcome::tooLarge) {
                        // A failed outcome is not remembered, so such a picture is tried again.
                        // The 257th entry pushes out the oldest.
                        m_refused.push_back(key);
                        if (m_refused.size() > kRefusedKept)
                            m_refused.pop_front();
                    }
                }
            }
            auto *application = QCoreApplication::instance();
            if (!application)
                continue;
            // The answer and the caller's function end on the interface's thread.
            auto delivery = std::make_shared<DecodingJob>(std::move(job));
            QMetaObject::invokeMethod(
                application,
                [delivery, answer] {
                    // Marks the job as delivered and learns in the same step whether it had been
                    // cancelled. context is checked here, in the event loop, right before the
                    // call.
                    const bool over = delivery->over->exchange(true);
                    // Moved out so that the function and what it captured end here, even if the
                    // worker still holds delivery.
                    auto done = std::move(delivery->done);
                    if (!over && delivery->context && done)
                        done(std::move(*answer));
                    else if (!answer->pixels.isNull())
                        answer->pixels.fill(0);
                },
                Qt::QueuedConnection);
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<DecodingJob> m_jobs;
    bool m_started = false;
    // Worker only.
    std::deque<std::size_t> m_refused;
    const std::size_t m_seed = std::size_t(QHashSeed::globalSeed());
};

} // namespace

// Returns at once with a handle that shares the over flag with the job. done is called from the
// application's event loop, and not at all if the job is cancelled or context is null or destroyed
// by then, so a caller must not count on being called.
PictureDecoding decodePictureLater(QByteArray bytes, int side, int limitMs, QObject *context,
    std::function<void(DecodedPicture)> done)
{
    PictureDecoding decoding;
    decoding.m_over = std::make_shared<std::atomic<bool>>(false);
    DecodingJob job;
    job.bytes = std::move(bytes);
    job.side = side;
    job.limitMs = limitMs;
    job.over = decoding.m_over;
    job.context = context;
    job.done = std::move(done);
    DecodingQueue::instance().add(std::move(job));
    return decoding;
}

} // namespace presentation
