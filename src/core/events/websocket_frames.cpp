/*
 * Cuts a server's byte stream into frames, joins the frames into messages, and builds the masked
 * frames for the other direction. feed() gathers a header byte by byte, beginFrame() checks it and
 * sets how many payload bytes remain, and finishFrame() closes the frame once that count reaches
 * zero. Progress is kept in the reader's fields, so a frame may be split between calls at any
 * byte. Control frames have their own buffer because they may arrive between the fragments of a
 * message.
 */
#include "core/events/websocket_frames.h"

namespace core::events {

namespace {

// UTF-16 code units of UTF-8 text: one per sequence, two for a four-byte one. Text that is not
// UTF-8 is refused later, when it is read as JSON.
std::uint64_t utf16Length(const QByteArray &utf8)
{
    std::uint64_t units = 0;
    for (const char c : utf8) {
        const auto byte = static_cast<std::uint8_t>(c);
        // Bytes of the form 10xxxxxx continue a sequence and add nothing: C3 A9 counts one unit,
        // F0 9F 98 80 counts two.
        if ((byte & 0xC0) != 0x80)
            ++units;
        if (byte >= 0xF0)
            ++units;
    }
    return units;
}

constexpr std::uint8_t kContinuation = 0x0;
constexpr std::uint8_t kText = 0x1;
constexpr std::uint8_t kBinary = 0x2;
constexpr std::uint64_t kMaxControlPayload = 125;

bool isControl(std::uint8_t opcode)
{
    return opcode >= 0x8;
}

std::size_t headerLength(std::uint8_t secondByte)
{
    const std::uint8_t length = secondByte & 0x7F;
    // A second byte of 5 needs 2 header bytes, 126 needs 4 and 127 needs 10. No mask key is
    // counted, since beginFrame() refuses masked frames.
    return 2 + (length == 126 ? 2 : length == 127 ? 8 : 0);
}

} // namespace

std::vector<FrameItem> FrameReader::feed(const char *data, std::size_t size)
{
    std::vector<FrameItem> items;
    std::size_t offset = 0;
    while (offset < size) {
        if (!m_inFrame) {
            m_header.append(data[offset++]);
            if (m_header.size() < 2
                || static_cast<std::size_t>(m_header.size())
                    < headerLength(static_cast<std::uint8_t>(m_header[1])))
                continue;
            beginFrame();
            // An empty frame has no payload to wait for; left open, it would be reported only when
            // later bytes arrived.
            if (m_remaining == 0)
                finishFrame(items);
            continue;
        }
        const std::size_t take
            = static_cast<std::size_t>(std::min<std::uint64_t>(m_remaining, size - offset));
        if (isControl(m_opcode))
            m_control.append(data + offset, static_cast<qsizetype>(take));
        else if (!m_messageDropped)
            m_message.append(data + offset, static_cast<qsizetype>(take));
        offset += take;
        m_remaining -= take;
        if (m_remaining == 0)
            finishFrame(items);
    }
    return items;
}

void FrameReader::beginFrame()
{
    const auto first = static_cast<std::uint8_t>(m_header[0]);
    const auto second = static_cast<std::uint8_t>(m_header[1]);
    m_fin = (first & 0x80) != 0;
    m_opcode = first & 0x0F;
    if ((first & 0x70) != 0)
        throw FrameError("reserved bits set without an extension");
    if ((second & 0x80) != 0)
        throw FrameError("masked frame from the server");

    std::uint64_t length = second & 0x7F;
    if (length == 126) {
        length = (std::uint64_t(std::uint8_t(m_header[2])) << 8) | std::uint8_t(m_header[3]);
        // Five bytes announced as 126, 0, 5 are refused here.
        if (length < 126)
            throw FrameError("length not in its shortest form");
    } else if (length == 127) {
        length = 0;
        for (int i = 2; i < 10; ++i)
            length = (length << 8) | std::uint8_t(m_header[i]);
        if (length >> 63)
            throw FrameError("length out of range");
        if (length <= 0xFFFF)
            throw FrameError("length not in its shortest form");
    }
    m_header.clear();

    if (isControl(m_opcode)) {
        if (m_opcode > 0xA)
            throw FrameError("unknown control opcode");
        if (!m_fin || length > kMaxControlPayload)
            throw FrameError("fragmented or oversize control frame");
        m_control.clear();
    } else if (m_opcode == kContinuation) {
        if (!m_inMessage)
            throw FrameError("continuation without a message");
    } else if (m_opcode == kText || m_opcode == kBinary) {
        if (m_inMessage)
            throw FrameError("new message inside a fragmented one");
        m_inMessage = true;
        m_messageIsText = m_opcode == kText;
        // A binary message still counts as open, so its continuations are accepted while feed()
        // skips their bytes.
        m_messageDropped = !m_messageIsText;
        m_messageBytes = 0;
        m_message.clear();
    } else {
        throw FrameError("unknown data opcode");
    }

    // With a limit of 300 bytes, a fragment of 200 is kept, and a following one of 150 exceeds the
    // 100 left and drops the message. Testing the total first keeps the subtraction from wrapping.
    if (!isControl(m_opcode)) {
        // Decided from the announced length, before any payload byte is kept.
        if (m_messageBytes > m_maxMessageBytes || length > m_maxMessageBytes - m_messageBytes) {
            m_messageDropped = true;
            m_message = QByteArray();
            // One above the limit makes the test above true for every later fragment, so a dropped
            // message stays dropped.
            m_messageBytes = m_maxMessageBytes + 1;
        } else {
            m_messageBytes += length;
        }
    }
    m_remaining = length;
    m_inFrame = true;
}

void FrameReader::finishFrame(std::vector<FrameItem> &items)
{
    m_inFrame = false;
    switch (m_opcode) {
    case 0x8:
        items.push_back({FrameItem::Kind::Close, m_control});
        return;
    case 0x9:
        items.push_back({FrameItem::Kind::Ping, m_control});
        return;
    case 0xA:
        items.push_back({FrameItem::Kind::Pong, m_control});
        return;
    default:
        break;
    }
    // The message stays open, with its text so far, for the next continuation.
    if (!m_fin)
        return;
    // The byte limit allows three bytes per character, so the exact count is needed here: with a
    // limit of 100 characters, 250 ASCII letters pass the 300-byte test but are dropped without an
    // error.
    if (m_messageIsText && !m_messageDropped && utf16Length(m_message) <= m_maxMessageCharacters)
        items.push_back({FrameItem::Kind::Text, m_message});
    m_inMessage = false;
    m_message = QByteArray();
}

QByteArray encodeClientFrame(
    Opcode opcode, const QByteArray &payload, const std::array<std::uint8_t, 4> &mask)
{
    QByteArray frame;
    frame.append(char(0x80 | static_cast<std::uint8_t>(opcode)));
    const auto size = static_cast<std::uint64_t>(payload.size());
    if (size < 126) {
        // The top bit announces the mask. A payload of 300 bytes takes the next branch and writes
        // its length as 126, 1, 44.
        frame.append(char(0x80 | size));
    } else if (size <= 0xFFFF) {
        frame.append(char(0x80 | 126));
        frame.append(char(size >> 8));
        frame.append(char(size & 0xFF));
    } else {
        frame.append(char(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.append(char((size >> shift) & 0xFF));
    }
    for (const auto byte : mask)
        frame.append(char(byte));
    for (qsizetype i = 0; i < payload.size(); ++i)
        frame.append(char(std::uint8_t(payload[i]) ^ mask[std::size_t(i) % 4]));
    return frame;
}

} // namespace core::events
