#pragma once

// The HTTP side of opening the event socket: the upgrade request this client sends and the
// rules an answer must meet before its connection is used as a WebSocket.

#include <QByteArray>
#include <QUrl>
#include <optional>
#include <utility>
#include <vector>

namespace core::events {

struct ResponseHead
{
    int status = 0;
    std::vector<std::pair<QByteArray, QByteArray>> headers; // names lower-case, in order
};

// The upgrade request for `target` (an https address), authorised with the device secret.
QByteArray upgradeRequest(
    const QUrl &target, const QByteArray &deviceSecret, const QByteArray &key);

// Base64 of SHA-1 of the key and the fixed WebSocket GUID.
QByteArray expectedAccept(const QByteArray &key);

// The head once `buffer` holds all of it, with the number of bytes it took; nullopt while more
// is needed. Throws std::runtime_error for a head that is malformed or larger than any
// acceptable answer.
std::optional<std::pair<ResponseHead, qsizetype>> parseResponseHead(const QByteArray &buffer);

// 101, the exact accept value, "upgrade: websocket" and an "upgrade" token in "connection".
bool acceptsUpgrade(const ResponseHead &head, const QByteArray &expectedAcceptValue);

} // namespace core::events
