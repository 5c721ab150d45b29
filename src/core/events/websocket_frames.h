#pragma once

// The client end of the WebSocket framing: reads a server's frames as they arrive and writes
// the client's masked frames. It knows nothing of events or JSON.

#include <QByteArray>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace core::events {

// The server broke the framing rules; the connection cannot go on.
class FrameError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

struct FrameItem
{
    enum class Kind { Text, Ping, Pong, Close };
    Kind kind;
    QByteArray payload;
};

// Turns the byte stream into whole text messages and control frames. The limit counts
// characters (UTF-16 code units) of a text message. A binary message, and one whose UTF-8 bytes
// could not fit the limit (three per character), is skipped as its bytes arrive: it is never held
// in memory; a whole message over the limit in characters is dropped.
class FrameReader
{
public:
    explicit FrameReader(std::uint64_t maxMessageCharacters)
        : m_maxMessageCharacters(maxMessageCharacters)
        , m_maxMessageBytes(maxMessageCharacters * 3)
    { }

    // Throws FrameError on a violation; what came before it in `data` is still returned only
    // when no violation occurs, so a caller drops the connection without delivering a partial
    // batch.
    std::vector<FrameItem> feed(const char *data, std::size_t size);

private:
    void beginFrame();
    void finishFrame(std::vector<FrameItem> &items);

    std::uint64_t m_maxMessageCharacters;
    std::uint64_t m_maxMessageBytes;
    QByteArray m_header;
    bool m_inFrame = false;
    std::uint8_t m_opcode = 0;
    bool m_fin = false;
    std::uint64_t m_remaining = 0;
    QByteArray m_control;
    bool m_inMessage = false;
    bool m_messageIsText = false;
    bool m_messageDropped = false;
    std::uint64_t m_messageBytes = 0;
    QByteArray m_message;
};

enum class Opcode : std::uint8_t { Text = 0x1, Close = 0x8, Ping = 0x9, Pong = 0xA };

// One final client frame, masked with `mask` as every client frame must be.
QByteArray encodeClientFrame(
    Opcode opcode, const QByteArray &payload, const std::array<std::uint8_t, 4> &mask);

} // namespace core::events
