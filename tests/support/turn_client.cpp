// STUN framing (20-byte header with the magic cookie, 4-byte aligned attributes), XOR-mapped
// addresses and MESSAGE-INTEGRITY with the long-term key, as much of TURN over UDP as the relay
// tests need.
#include "turn_client.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QUdpSocket>
#include <QtEndian>
#include <map>

namespace {

// Marks a datagram as STUN and also serves as the mask for addresses: its upper 16 bits for ports,
// all 32 for IPv4 hosts.
constexpr quint32 kMagicCookie = 0x2112A442;
// Two bytes of type, two of length, four of cookie and twelve of transaction id.
constexpr int kHeaderSize = 20;
// Each request is sent once and waited for once; a datagram lost on the way shows up as "no
// answer".
constexpr int kAnswerMs = 2000;

// Methods; a request's class bits are 0, success 0x100, error 0x110, indication 0x010.
constexpr quint16 kBinding = 0x001;
constexpr quint16 kAllocate = 0x003;
constexpr quint16 kRefresh = 0x004;
constexpr quint16 kSend = 0x006;
constexpr quint16 kData = 0x007;
constexpr quint16 kCreatePermission = 0x008;
constexpr quint16 kSuccess = 0x100;
constexpr quint16 kError = 0x110;
constexpr quint16 kIndication = 0x010;

constexpr quint16 kUsername = 0x0006;
constexpr quint16 kMessageIntegrity = 0x0008;
constexpr quint16 kErrorCode = 0x0009;
constexpr quint16 kLifetime = 0x000D;
constexpr quint16 kXorPeerAddress = 0x0012;
constexpr quint16 kDataAttribute = 0x0013;
constexpr quint16 kRealm = 0x0014;
constexpr quint16 kNonce = 0x0015;
constexpr quint16 kXorRelayedAddress = 0x0016;
constexpr quint16 kRequestedTransport = 0x0019;

constexpr quint8 kUdp = 17;

// STUN numbers are big-endian, so the high byte goes first.
void putU16(QByteArray &out, quint16 v)
{
    out.append(char(v >> 8)).append(char(v & 0xff));
}

void putU32(QByteArray &out, quint32 v)
{
    putU16(out, quint16(v >> 16));
    putU16(out, quint16(v & 0xffff));
}

// Reads without a bounds check; callers make sure that two bytes exist at this offset.
quint16 u16(const QByteArray &in, int at)
{
    return qFromBigEndian<quint16>(in.constData() + at);
}

quint32 u32(const QByteArray &in, int at)
{
    return qFromBigEndian<quint32>(in.constData() + at);
}

// The length field holds the unpadded size. A 5-byte value is written with length 5 and three zero
// bytes, 12 bytes in all. Padding goes by the size of the whole buffer, so `out` must be 4-byte
// aligned on entry.
void putAttribute(QByteArray &out, quint16 type, const QByteArray &value)
{
    putU16(out, type);
    putU16(out, quint16(value.size()));
    out.append(value);
    while (out.size() % 4 != 0)
        out.append('\0');
}

QByteArray xorAddress(const TurnAddress &a)
{
    QByteArray v;
    v.append('\0').append(char(0x01)); // IPv4
    putU16(v, quint16(a.port ^ (kMagicCookie >> 16)));
    putU32(v, a.host.toIPv4Address() ^ kMagicCookie);
    return v;
}

// XOR undoes itself, so the same masks restore the address. Any size other than 8 or a family
// other than IPv4 is refused, which also keeps the reads below in bounds.
std::optional<TurnAddress> readXorAddress(const QByteArray &v)
{
    if (v.size() != 8 || v[1] != char(0x01))
        return std::nullopt;
    return TurnAddress {
        QHostAddress(u32(v, 4) ^ kMagicCookie), quint16(u16(v, 2) ^ (kMagicCookie >> 16))};
}

// A fresh id for each message lets awaitResponse() tell the answer to this request from a late one
// to an earlier request.
QByteArray newTransactionId()
{
    QByteArray id(12, '\0');
    for (auto &b : id)
        b = char(QRandomGenerator::global()->bounded(256));
    return id;
}

QByteArray hmacSha1(const QByteArray &key, const QByteArray &data)
{
    // Qt takes the data first and the key second, the reverse of this helper's order.
    return QMessageAuthenticationCode::hash(data, key, QCryptographicHash::Sha1);
}

} // namespace

// A received message split into its attributes. The raw bytes are kept because the integrity check
// has to hash them exactly as they arrived.
struct TurnClient::Message
{
    quint16 type = 0;
    QByteArray transactionId;
    std::multimap<quint16, QByteArray> attributes;
    QByteArray raw;
    int integrityAt = -1; // offset of MESSAGE-INTEGRITY in raw

    std::optional<QByteArray> get(quint16 attribute) const
    {
        const auto it = attributes.find(attribute);
        return it == attributes.end() ? std::nullopt : std::optional(it->second);
    }

    static std::optional<Message> parse(const QByteArray &raw)
    {
        // The size test must come first, as it guards the reads after it. The two top bits of a
        // STUN message are zero.
        if (raw.size() < kHeaderSize || (raw[0] & 0xc0) != 0 || u32(raw, 4) != kMagicCookie)
            return std::nullopt;
        const int length = u16(raw, 2);
        // The stated length must match the datagram exactly, so truncated messages and trailing
        // bytes are both refused.
        if (length % 4 != 0 || kHeaderSize + length != raw.size())
            return std::nullopt;
        Message m;
        m.type = u16(raw, 0);
        m.transactionId = raw.mid(8, 12);
        m.raw = raw;
        for (int at = kHeaderSize; at + 4 <= raw.size();) {
            const quint16 type = u16(raw, at);
            const int size = u16(raw, at + 2);
            // An attribute that claims to run past the end rejects the whole message, not just
            // that attribute.
            if (at + 4 + size > raw.size())
                return std::nullopt;
            if (type == kMessageIntegrity)
                m.integrityAt = at;
            m.attributes.emplace(type, raw.mid(at + 4, size));
            // Steps over the padding too: a size of 5 rounds up to 8, so the next attribute starts
            // 12 bytes further on.
            at += 4 + ((size + 3) & ~3);
        }
        return m;
    }
};

TurnClient::TurnClient(QHostAddress server, quint16 port)
    : m_socket(std::make_unique<QUdpSocket>())
    , m_server(std::move(server))
    , m_port(port)
{
    // Port 0 lets the system pick a free one. The same socket must serve all requests, because a
    // TURN server ties an allocation to the client's address and port.
    m_socket->bind(QHostAddress::LocalHost, 0);
}

TurnClient::~TurnClient() = default;

// A plain STUN round trip without credentials; success is type 0x101. It bypasses noteResult(), so
// the recorded error and authentication state stay untouched.
bool TurnClient::bind(int timeoutMs)
{
    const QByteArray id = newTransactionId();
    QByteArray request;
    putU16(request, kBinding);
    putU16(request, 0);
    putU32(request, kMagicCookie);
    request.append(id);
    m_socket->writeDatagram(request, m_server, m_port);
    const auto answer = awaitResponse(id, timeoutMs);
    return answer && answer->type == (kBinding | kSuccess);
}

std::optional<TurnAddress> TurnClient::allocate(const QString &username, const QString &password)
{
    QByteArray transport;
    // The value is four bytes: the IP protocol number for UDP, then three reserved zero bytes.
    transport.append(char(kUdp)).append(3, '\0');
    QByteArray attributes;
    putAttribute(attributes, kRequestedTransport, transport);

    // The first answer is 401 with the realm and a nonce; the key needs the realm.
    auto first = transact(kAllocate, attributes, false);
    if (!first || first->type != (kAllocate | kError) || !first->get(kRealm)
        || !first->get(kNonce)) {
        // Without both realm and nonce there is nothing to sign with, so the exchange ends here
        // and the credentials of an earlier allocation stay in place.
        noteResult(first);
        return std::nullopt;
    }
    m_username = username;
    m_realm = *first->get(kRealm);
    m_nonce = *first->get(kNonce);
    // The long-term key is the MD5 of "username:realm:password". It is kept with the realm and
    // nonce for createPermission() and release(), so those need a completed challenge first.
    m_key = QCryptographicHash::hash(
        username.toUtf8() + ':' + m_realm + ':' + password.toUtf8(), QCryptographicHash::Md5);

    const auto answer = transact(kAllocate, attributes, true);
    if (!noteResult(answer))
        return std::nullopt;
    // A success answer without a readable IPv4 relay address still gives nullopt, although
    // noteResult() has recorded no error.
    const auto relayed = answer->get(kXorRelayedAddress);
    return relayed ? readXorAddress(*relayed) : std::nullopt;
}

// Needs the credentials left by allocate(). The relay drops traffic between the allocation and a
// peer that has no permission.
bool TurnClient::createPermission(const TurnAddress &peer)
{
    QByteArray attributes;
    putAttribute(attributes, kXorPeerAddress, xorAddress(peer));
    return noteResult(transact(kCreatePermission, attributes, true));
}

// An indication gets no answer and carries no credentials, so data that the relay discards goes
// unnoticed here; only the receiving side can show that it arrived.
void TurnClient::send(const TurnAddress &peer, const QByteArray &data)
{
    QByteArray attributes;
    putAttribute(attributes, kXorPeerAddress, xorAddress(peer));
    putAttribute(attributes, kDataAttribute, data);
    QByteArray message;
    putU16(message, kSend | kIndication);
    putU16(message, quint16(attributes.size()));
    putU32(message, kMagicCookie);
    message.append(newTransactionId()).append(attributes);
    m_socket->writeDatagram(message, m_server, m_port);
}

std::optional<TurnDatagram> TurnClient::receive(int timeoutMs)
{
    // Datagrams that came in while another request was waiting for its answer are already queued,
    // and they are handed out first, in order of arrival.
    if (m_pending.empty())
        awaitResponse({}, timeoutMs); // collects indications until one comes or time is up
    // Checked again because the wait can end without a queued datagram, either by timeout or on a
    // Data indication that lacks a readable peer or data.
    if (m_pending.empty())
        return std::nullopt;
    TurnDatagram next = std::move(m_pending.front());
    m_pending.pop_front();
    return next;
}

bool TurnClient::release()
{
    QByteArray attributes;
    // A Refresh with a lifetime of zero tells the relay to delete the allocation.
    putAttribute(attributes, kLifetime, QByteArray(4, '\0'));
    return noteResult(transact(kRefresh, attributes, true));
}

std::optional<TurnClient::Message> TurnClient::transact(
    quint16 method, QByteArray attributes, bool withCredentials)
{
    const QByteArray id = newTransactionId();
    // These go in before the length is computed, since the integrity value has to cover them.
    if (withCredentials) {
        putAttribute(attributes, kUsername, m_username.toUtf8());
        putAttribute(attributes, kRealm, m_realm);
        putAttribute(attributes, kNonce, m_nonce);
    }
    QByteArray message;
    putU16(message, method);
    // With integrity, the length covers the MESSAGE-INTEGRITY attribute (24 bytes) as well.
    putU16(message, quint16(attributes.size() + (withCredentials ? 24 : 0)));
    putU32(message, kMagicCookie);
    message.append(id).append(attributes);
    // The HMAC is computed before putAttribute() appends to the message, so it covers everything
    // up to its own attribute. With 60 bytes of attributes the header already says 84: 60 plus a
    // 4-byte attribute header and a 20-byte SHA-1 value.
    if (withCredentials)
        putAttribute(message, kMessageIntegrity, hmacSha1(m_key, message));
    m_socket->writeDatagram(message, m_server, m_port);
    return awaitResponse(id, kAnswerMs);
}

// Reads datagrams until the answer to `transactionId` comes (an empty id waits for a Data
// indication instead), keeping indications that arrive meanwhile.
std::optional<TurnClient::Message> TurnClient::awaitResponse(
    const QByteArray &transactionId, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (true) {
        // Drains what has already arrived before looking at the deadline, so an answer that is
        // waiting in the socket is found even when time has run out.
        while (m_socket->hasPendingDatagrams()) {
            QByteArray raw(int(m_socket->pendingDatagramSize()), '\0');
            QHostAddress from;
            quint16 fromPort = 0;
            m_socket->readDatagram(raw.data(), raw.size(), &from, &fromPort);
            if (fromPort != m_port)
                continue;
            auto message = Message::parse(raw);
            if (!message)
                continue;
            // Relayed data can arrive at any moment, also between a request and its answer, so it
            // is queued for receive() instead of being lost.
            if (message->type == (kData | kIndication)) {
                const auto peer = message->get(kXorPeerAddress);
                const auto data = message->get(kDataAttribute);
                if (peer && data && readXorAddress(*peer))
                    m_pending.push_back({*readXorAddress(*peer), *data});
                if (transactionId.isEmpty())
                    return message;
                continue;
            }
            // Responses with another id, such as a late answer to a request that timed out, are
            // dropped.
            if (!transactionId.isEmpty() && message->transactionId == transactionId)
                return message;
        }
        if (deadline.hasExpired())
            return std::nullopt;
        m_socket->waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
    }
}

// Records the outcome of a request; true for a success response.
bool TurnClient::noteResult(const std::optional<Message> &answer)
{
    // Cleared first, so that a missing answer, an error or an unsigned success cannot keep the
    // verdict of an earlier request.
    m_authenticated = false;
    if (!answer) {
        m_errorCode = -1;
        m_errorReason = QStringLiteral("no answer");
        return false;
    }
    // The mask isolates the class bits: 0x113, an Allocate error, gives 0x110, while the success
    // 0x103 gives 0x100.
    if ((answer->type & 0x110) == kError) {
        const auto error = answer->get(kErrorCode);
        // The code is split into a hundreds digit in byte 2 and the rest in byte 3, so 4 and 1
        // make 401. The reason text starts at byte 4; a value too short for a code gives -1.
        m_errorCode
            = error && error->size() >= 4 ? (error->at(2) & 0x7) * 100 + quint8(error->at(3)) : -1;
        m_errorReason = error ? QString::fromUtf8(error->mid(4)) : QString();
        return false;
    }
    m_errorCode = 0;
    m_errorReason.clear();
    if (answer->integrityAt >= 0 && !m_key.isEmpty()) {
        QByteArray signedPart = answer->raw.left(answer->integrityAt);
        // The sender hashed a header whose length ended with MESSAGE-INTEGRITY, so that length is
        // restored before hashing. With the attribute at offset 60 it is 60 + 24 - 20 = 64,
        // whatever follows it.
        const quint16 length = quint16(answer->integrityAt + 24 - kHeaderSize);
        signedPart[2] = char(length >> 8);
        signedPart[3] = char(length & 0xff);
        // A mismatch only leaves m_authenticated false; the request still counts as successful, so
        // the two results have to be looked at separately.
        m_authenticated = hmacSha1(m_key, signedPart) == answer->get(kMessageIntegrity);
    }
    return true;
}
