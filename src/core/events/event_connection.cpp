/*
 * Keeps one WebSocket over TLS open and hands accepted JSON frames to the owner's callback.
 * connect() builds an Attempt and its socket; onReadable() first collects the HTTP answer, then
 * passes frames through handleItems() to handleText(). Failures meet in end(), which drops the
 * attempt, reports "disconnected" and sets a retry timer that calls connect() again. The single
 * live attempt is owned by current, and generation tells which start() it belongs to. The callback
 * may stop, restart or destroy the connection, so steps that follow it check before going on.
 */
#include "core/events/event_connection.h"

#include "core/encoding/bounded_json.h"
#include "core/events/upgrade_handshake.h"
#include "core/events/websocket_frames.h"

#include <QLoggingCategory>
#include <QSslSocket>
#include <algorithm>
#include <sodium.h>

Q_LOGGING_CATEGORY(lcEvents, "app.events")

namespace core {

namespace {

using events::FrameItem;

// State of one try to connect, created by connect() and destroyed when discard() returns. The
// lambdas of its socket and timers hold a plain pointer to it, so none of them may run after that.
// A timer id of 0 means there is nothing to cancel.
struct Attempt
{
    std::uint64_t generation = 0;
    std::unique_ptr<QSslSocket> socket;
    bool open = false;
    QByteArray head;
    QByteArray expectedAccept;
    events::FrameReader reader {EventConnection::kMaxFrameCharacters};
    EventTimers::Id connectTimer = 0;
    EventTimers::Id upgradeTimer = 0;
    EventTimers::Id pingTimer = 0;
    EventTimers::Id pongTimer = 0;
};

void systemRandom(std::span<std::uint8_t> out)
{
    randombytes_buf(out.data(), out.size());
}

} // namespace

struct EventConnection::Private
{
    QString origin;
    std::string secret;
    EventCallback callback;
    std::optional<QSslConfiguration> tls;
    std::shared_ptr<EventTimers> timers;
    RandomFill random;

    // Raised by start() and stop(). A retry keeps the number, since it continues the same run.
    std::uint64_t generation = 0;
    int failures = 0;
    bool started = false;
    EventTimers::Id retryTimer = 0;
    std::unique_ptr<Attempt> current;
    // Lets a step that called out (the callback may destroy the connection) see that it went.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);

    bool isCurrent(std::uint64_t attemptGeneration) const
    {
        return started && generation == attemptGeneration;
    }

    std::uint32_t jitter()
    {
        // Rejection keeps 0..999 uniform.
        constexpr std::uint32_t kLimit = 4'294'967'000u;
        // 2^32 is 4,294,967,296, so the top 296 values are drawn again; otherwise the remainders 0
        // to 295 would come up slightly more often.
        for (;;) {
            std::uint8_t bytes[4];
            random(bytes);
            const std::uint32_t value = std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8
                | std::uint32_t(bytes[2]) << 16 | std::uint32_t(bytes[3]) << 24;
            if (value < kLimit)
                return value % 1000;
        }
    }

    // The WebSocket protocol requires clients to mask each frame with a fresh, unpredictable key,
    // so send() draws one per frame.
    std::array<std::uint8_t, 4> mask()
    {
        std::array<std::uint8_t, 4> bytes {};
        random(bytes);
        return bytes;
    }

    void connect(std::uint64_t attemptGeneration);
    void onReadable(Attempt &attempt);
    void onUpgraded(Attempt &attempt);
    void handleItems(Attempt &attempt, const std::vector<FrameItem> &items);
    void handleText(Attempt &attempt, const QByteArray &text);
    void send(Attempt &attempt, events::Opcode opcode, const QByteArray &payload);
    void schedulePing(Attempt &attempt);
    void end(Attempt &attempt, const char *why);
    void discard(std::unique_ptr<Attempt> attempt);
};

EventConnection::EventConnection(QString apiOrigin, std::string deviceSecret,
    EventCallback callback, EventConnectionOptions options)
    : d(std::make_unique<Private>())
{
    d->origin = std::move(apiOrigin);
    d->secret = std::move(deviceSecret);
    d->callback = std::move(callback);
    d->tls = std::move(options.tls);
    d->timers = options.timers ? std::move(options.timers) : makeQtEventTimers();
    d->random = options.random ? std::move(options.random) : RandomFill(systemRandom);
}

EventConnection::~EventConnection()
{
    // Must come first: it cancels the timers and detaches the socket, whose lambdas point into
    // Private.
    stop();
    *d->alive = false;
    sodium_memzero(d->secret.data(), d->secret.size());
}

void EventConnection::start()
{
    if (d->started)
        return;
    d->started = true;
    d->connect(++d->generation);
}

void EventConnection::stop()
{
    d->started = false;
    // An end() still waiting for the callback to return holds the old number, so it sets no retry
    // even if the callback has called start() again.
    ++d->generation;
    if (d->retryTimer) {
        d->timers->cancel(d->retryTimer);
        d->retryTimer = 0;
    }
    // The move empties current before the socket is aborted, so nothing can take this attempt for
    // the live one.
    if (d->current)
        d->discard(std::move(d->current));
}

bool EventConnection::isStarted() const
{
    return d->started;
}

int EventConnection::failureCount() const
{
    return d->failures;
}

std::chrono::milliseconds EventConnection::backoffDelay(int failures, std::uint32_t jitterMs)
{
    const int exponent = std::clamp(failures, 0, 6);
    // 3 failures with a jitter of 250 give 8250 ms; from 6 failures on, the 64 seconds are cut to
    // 60.
    const int seconds = std::min(1 << exponent, 60);
    return std::chrono::milliseconds(seconds * 1000 + jitterMs % 1000);
}

void EventConnection::Private::connect(std::uint64_t attemptGeneration)
{
    auto attempt = std::make_unique<Attempt>();
    attempt->generation = attemptGeneration;
    attempt->socket = std::make_unique<QSslSocket>();
    if (tls)
        attempt->socket->setSslConfiguration(*tls);
    Attempt *raw = attempt.get();
    // Stored before anything can fail, because end() ignores an attempt that is not current.
    current = std::move(attempt);

    QUrl target(origin);
    target.setPath(QStringLiteral("/api/v1/events"));
    target.setQuery(QString());
    target.setFragment(QString());
    if (target.scheme() != QLatin1String("https") || target.host().isEmpty()) {
        // Ends on the next turn, like any refused attempt, so start() returns first.
        raw->connectTimer = timers->start(EventTimers::Purpose::Connect,
            std::chrono::milliseconds(0), [this, raw] { end(*raw, "origin is not https"); });
        return;
    }

    std::uint8_t keyBytes[16];
    random(keyBytes);
    const QByteArray key
        = QByteArray(reinterpret_cast<const char *>(keyBytes), sizeof keyBytes).toBase64();
    // Worked out now and kept, so that onReadable() can check that the server answered this very
    // key.
    raw->expectedAccept = events::expectedAccept(key);
    QByteArray request;
    try {
        request = events::upgradeRequest(target, QByteArray::fromStdString(secret), key);
    } catch (const std::exception &) {
        raw->connectTimer = timers->start(EventTimers::Purpose::Connect,
            std::chrono::milliseconds(0), [this, raw] { end(*raw, "unusable device secret"); });
        return;
    }

    QSslSocket *socket = raw->socket.get();
    // The request carries the device secret, so it is written only once the TLS handshake is
    // complete. The connect timer covers everything up to that point.
    QObject::connect(socket, &QSslSocket::encrypted, socket, [this, raw, request] {
        timers->cancel(raw->connectTimer);
        raw->connectTimer = 0;
        raw->socket->write(request);
    });
    QObject::connect(socket, &QSslSocket::readyRead, socket, [this, raw] { onReadable(*raw); });
    QObject::connect(
        socket, &QSslSocket::disconnected, socket, [this, raw] { end(*raw, "closed"); });
    QObject::connect(socket, &QSslSocket::errorOccurred, socket,
        [this, raw](QAbstractSocket::SocketError) { end(*raw, "socket error"); });
    raw->connectTimer = timers->start(EventTimers::Purpose::Connect,
        EventConnection::kConnectTimeout, [this, raw] { end(*raw, "connect timed out"); });
    // Starts together with the connect timer, so its 15 seconds span both connecting and waiting
    // for the answer.
    raw->upgradeTimer = timers->start(EventTimers::Purpose::Upgrade,
        EventConnection::kUpgradeTimeout, [this, raw] { end(*raw, "upgrade timed out"); });
    socket->connectToHostEncrypted(target.host(), quint16(target.port(443)));
}

void EventConnection::Private::onReadable(Attempt &attempt)
{
    if (!attempt.open) {
        // The answer may arrive in pieces, so the head grows over several calls until
        // parseResponseHead() finds its end.
        attempt.head += attempt.socket->readAll();
        std::optional<std::pair<events::ResponseHead, qsizetype>> parsed;
        try {
            parsed = events::parseResponseHead(attempt.head);
        } catch (const std::exception &) {
            end(attempt, "malformed upgrade answer");
            return;
        }
        if (!parsed)
            return;
        if (!events::acceptsUpgrade(parsed->first, attempt.expectedAccept)) {
            qCInfo(lcEvents) << "event connection rejected, status" << parsed->first.status;
            end(attempt, "rejected");
            return;
        }
        // The server may send its first frames right behind the head; these bytes have already
        // left the socket and would be lost if not fed to the reader below.
        const QByteArray rest = attempt.head.mid(parsed->second);
        attempt.head = QByteArray();
        onUpgraded(attempt);
        // onUpgraded() may have discarded the attempt, so its address is compared before it is
        // used again.
        if (current.get() != &attempt || rest.isEmpty())
            return;
        try {
            handleItems(attempt, attempt.reader.feed(rest.constData(), std::size_t(rest.size())));
        } catch (const events::FrameError &error) {
            end(attempt, error.what());
        }
        return;
    }
    const QByteArray bytes = attempt.socket->readAll();
    try {
        handleItems(attempt, attempt.reader.feed(bytes.constData(), std::size_t(bytes.size())));
    } catch (const events::FrameError &error) {
        end(attempt, error.what());
    }
}

void EventConnection::Private::onUpgraded(Attempt &attempt)
{
    timers->cancel(attempt.connectTimer);
    timers->cancel(attempt.upgradeTimer);
    attempt.connectTimer = attempt.upgradeTimer = 0;
    if (!isCurrent(attempt.generation)) {
        // Uses discard() instead of end(): an outdated attempt goes without a "disconnected" event
        // and without a retry.
        discard(std::move(current));
        return;
    }
    attempt.open = true;
    schedulePing(attempt);
}

void EventConnection::Private::handleItems(Attempt &attempt, const std::vector<FrameItem> &items)
{
    const auto stillAlive = alive;
    for (const FrameItem &item : items) {
        // The order of these tests matters. The local copy of alive outlives Private, so it is
        // read before any member, and attempt may already be destroyed, so its address is compared
        // before its generation is read.
        if (!*stillAlive || current.get() != &attempt || !isCurrent(attempt.generation))
            return;
        switch (item.kind) {
        case FrameItem::Kind::Text:
            handleText(attempt, item.payload);
            break;
        case FrameItem::Kind::Ping:
            send(attempt, events::Opcode::Pong, item.payload);
            break;
        case FrameItem::Kind::Pong:
            // A pong that nobody waits for changes nothing; scheduling here regardless would leave
            // two ping timers running.
            if (attempt.pongTimer) {
                timers->cancel(attempt.pongTimer);
                attempt.pongTimer = 0;
                schedulePing(attempt);
            }
            break;
        case FrameItem::Kind::Close:
            // The first two bytes of a close payload are the status code, so the reply repeats the
            // code without the reason text. An empty payload stays empty.
            send(attempt, events::Opcode::Close, item.payload.left(2));
            end(attempt, "closed by the server");
            return;
        }
    }
}

void EventConnection::Private::handleText(Attempt &attempt, const QByteArray &text)
{
    Event event;
    try {
        // Text that is not JSON ends the connection, whereas JSON that is no object or lacks
        // version 1 is skipped below and the connection stays open.
        event = core::parseBoundedJson<Event>(text.constBegin(), text.constEnd());
    } catch (const Event::exception &) {
        end(attempt, "frame is not JSON");
        return;
    }
    if (!event.is_object())
        return;
    const auto version = event.find("version");
    if (version == event.end() || !version->is_number() || *version != 1)
        return;
    const auto type = event.find("type");
    // Only "ready" resets the back-off, not the upgrade itself, so a server that accepts and then
    // closes at once still meets growing delays.
    if (type != event.end() && type->is_string() && type->get_ref<const std::string &>() == "ready")
        failures = 0;
    const auto stillAlive = alive;
    try {
        callback(event);
    } catch (...) {
        // The handler may have stopped or destroyed the connection before throwing; then there is
        // nothing left to end.
        if (*stillAlive && current.get() == &attempt)
            end(attempt, "event handler failed");
    }
}

void EventConnection::Private::send(
    Attempt &attempt, events::Opcode opcode, const QByteArray &payload)
{
    attempt.socket->write(events::encodeClientFrame(opcode, payload, mask()));
}

void EventConnection::Private::schedulePing(Attempt &attempt)
{
    // Only a pong sets the next ping, so at most one is outstanding. A silent server is dropped
    // about 40 seconds after the upgrade or the last pong: 20 until the ping and 20 for its
    // answer. Other frames do not extend this.
    attempt.pingTimer = timers->start(
        EventTimers::Purpose::Ping, EventConnection::kPingInterval, [this, raw = &attempt] {
            raw->pingTimer = 0;
            send(*raw, events::Opcode::Ping, QByteArray());
            raw->pongTimer = timers->start(
                EventTimers::Purpose::PongDeadline, EventConnection::kPingInterval, [this, raw] {
                    raw->pongTimer = 0;
                    end(*raw, "no pong");
                });
        });
}

void EventConnection::Private::end(Attempt &attempt, const char *why)
{
    if (current.get() != &attempt)
        return; // already ended
    qCInfo(lcEvents) << "event connection ended:" << why;
    // Copied because the attempt is destroyed by the discard() that follows.
    const std::uint64_t attemptGeneration = attempt.generation;
    discard(std::move(current));
    if (!isCurrent(attemptGeneration))
        return;
    const auto stillAlive = alive;
    try {
        callback(Event {{"version", 1}, {"type", "disconnected"}});
    } catch (...) {
        // The owner's failure changes nothing: the connection is already gone.
    }
    // During the callback the owner may have destroyed, stopped or restarted the connection. A
    // retry is set only if the same run goes on with no attempt and no retry pending.
    if (!*stillAlive || !isCurrent(attemptGeneration) || current || retryTimer)
        return;
    // The delay uses the count before this failure: the first loss waits 1 second plus jitter, the
    // second 2, the third 4.
    const int n = failures++;
    retryTimer = timers->start(
        EventTimers::Purpose::Retry, backoffDelay(n, jitter()), [this, attemptGeneration] {
            // Cleared first, since end() sets no new retry while this id is non-zero.
            retryTimer = 0;
            if (isCurrent(attemptGeneration) && !current)
                connect(attemptGeneration);
        });
}

void EventConnection::Private::discard(std::unique_ptr<Attempt> attempt)
{
    for (const auto id :
        {attempt->connectTimer, attempt->upgradeTimer, attempt->pingTimer, attempt->pongTimer}) {
        if (id)
            timers->cancel(id);
    }
    QSslSocket *socket = attempt->socket.release();
    // Detached before abort(), which can emit disconnected and would otherwise call back into
    // end() with this attempt.
    QObject::disconnect(socket, nullptr, nullptr, nullptr);
    socket->abort();
    // Possibly inside one of its own signals.
    socket->deleteLater();
}

} // namespace core
