/*
 * Writes the HTTP request that asks for a WebSocket and judges the answer. The key sent by
 * upgradeRequest() also goes through expectedAccept(), whose result acceptsUpgrade() compares with
 * the server's header. parseResponseHead() works on a growing buffer and is called again until the
 * head is complete; malformed or oversized heads throw.
 */
#include "core/events/upgrade_handshake.h"

#include <QCryptographicHash>
#include <stdexcept>

namespace core::events {

namespace {

constexpr qsizetype kMaxHeadBytes = 16 * 1024;
// The fixed text that the WebSocket standard appends to the key before hashing; client and server
// must use the same one.
constexpr char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

bool safeHeaderValue(const QByteArray &value)
{
    for (const char c : value) {
        if (c == '\r' || c == '\n' || c == '\0')
            return false;
    }
    return true;
}

} // namespace

QByteArray upgradeRequest(const QUrl &target, const QByteArray &deviceSecret, const QByteArray &key)
{
    // A secret that could split the head would let it write headers of its own.
    if (!safeHeaderValue(deviceSecret))
        throw std::invalid_argument("device secret is not a header value");
    QByteArray host = target.host(QUrl::FullyEncoded).toUtf8();
    // QUrl returns an IPv6 host without brackets, but the Host header needs them: "::1" becomes
    // "[::1]".
    if (host.contains(':'))
        host = '[' + host + ']';
    const int port = target.port(443);
    if (port != 443)
        host += ':' + QByteArray::number(port);
    QByteArray request = "GET " + target.path(QUrl::FullyEncoded).toUtf8() + " HTTP/1.1\r\n";
    request += "Host: " + host + "\r\n";
    request += "authorization: Bearer " + deviceSecret + "\r\n";
    request += "connection: Upgrade\r\n";
    request += "upgrade: websocket\r\n";
    request += "Sec-WebSocket-Key: " + key + "\r\n";
    request += "Sec-WebSocket-Version: 13\r\n\r\n";
    return request;
}

QByteArray expectedAccept(const QByteArray &key)
{
    return QCryptographicHash::hash(key + kGuid, QCryptographicHash::Sha1).toBase64();
}

std::optional<std::pair<ResponseHead, qsizetype>> parseResponseHead(const QByteArray &buffer)
{
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    // No blank line yet means more bytes are needed, not an error, until the buffer passes 16,384
    // bytes.
    if (end < 0) {
        if (buffer.size() > kMaxHeadBytes)
            throw std::runtime_error("response head too large");
        return std::nullopt;
    }
    if (end > kMaxHeadBytes)
        throw std::runtime_error("response head too large");
    const QList<QByteArray> lines = buffer.left(end).split('\n');
    ResponseHead head;
    const QByteArray statusLine = lines.front().trimmed();
    const QList<QByteArray> parts = statusLine.split(' ');
    if (parts.size() < 2 || !parts[0].startsWith("HTTP/1.") || parts[1].size() != 3)
        throw std::runtime_error("malformed status line");
    bool ok = false;
    head.status = parts[1].toInt(&ok);
    if (!ok)
        throw std::runtime_error("malformed status code");
    for (qsizetype i = 1; i < lines.size(); ++i) {
        // Splitting at the line feed leaves a carriage return on each line but the last, whose own
        // was cut off with the blank line.
        const QByteArray line = lines[i].endsWith('\r') ? lines[i].chopped(1) : lines[i];
        const qsizetype colon = line.indexOf(':');
        // Refuses a missing colon (-1) and an empty name (0). Only the first colon divides, so
        // values may contain more.
        if (colon <= 0)
            throw std::runtime_error("malformed header line");
        // Names are stored in lower case, which acceptsUpgrade() relies on when it compares them.
        head.headers.emplace_back(
            line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }
    // The offset of the first byte after the blank line: with the terminator at 120 it is 124,
    // where frames may already begin.
    return std::make_pair(std::move(head), end + 4);
}

bool acceptsUpgrade(const ResponseHead &head, const QByteArray &expectedAcceptValue)
{
    if (head.status != 101)
        return false;
    // A repeated accept or upgrade header counts as a wrong one.
    int accepts = 0;
    int upgrades = 0;
    bool accept = false;
    bool upgrade = false;
    bool connection = false;
    for (const auto &[name, value] : head.headers) {
        if (name == "sec-websocket-accept")
            accept = ++accepts == 1 && value == expectedAcceptValue;
        else if (name == "upgrade")
            upgrade = ++upgrades == 1 && value.toLower() == "websocket";
        else if (name == "connection") {
            // This header is a list, so "keep-alive, Upgrade" counts, and repeated headers add to
            // each other.
            for (const QByteArray &token : value.toLower().split(','))
                connection = connection || token.trimmed() == "upgrade";
        }
    }
    return accept && upgrade && connection;
}

} // namespace core::events
