/*
 * Feeds hand-built bytes to the WebSocket frame reader, and checks one encoded client frame and
 * the HTTP upgrade exchange that comes before any frames. A helper builds each server frame from
 * its first byte and payload; the tests join such frames into one stream, feed it whole or a byte
 * at a time, and compare the items that come out. The reader keeps state between feeds, so each
 * test or table case makes its own. The handshake tests use plain text heads and need no
 * connection.
 */
#include "core/events/upgrade_handshake.h"
#include "core/events/websocket_frames.h"

#include <gtest/gtest.h>

using core::events::FrameError;
using core::events::FrameItem;
using core::events::FrameReader;

namespace {

// A server frame (never masked), with the length in the form given.
QByteArray frame(std::uint8_t first, const QByteArray &payload, int lengthForm = 0)
{
    QByteArray out;
    out.append(char(first));
    const auto size = std::uint64_t(payload.size());
    // With lengthForm 0 the shortest form is used; 16 and 64 force a longer one even where it is
    // not allowed. For a 5-byte payload, 0 gives the byte 5, 16 gives 126, 0, 5, and 64 gives 127,
    // seven zero bytes and 5.
    if (lengthForm == 0 && size < 126) {
        out.append(char(size));
    } else if (lengthForm <= 16 && size <= 0xFFFF) {
        out.append(char(126));
        out.append(char(size >> 8));
        out.append(char(size & 0xFF));
    } else {
        out.append(char(127));
        // Eight length bytes, highest first, as the protocol sends them in network order.
        for (int shift = 56; shift >= 0; shift -= 8)
            out.append(char((size >> shift) & 0xFF));
    }
    return out + payload;
}

// One byte per call puts a call boundary inside every header and payload, so the reader must carry
// a half-read frame from one feed to the next. The items are joined in the order they came out.
std::vector<FrameItem> feedByteByByte(FrameReader &reader, const QByteArray &bytes)
{
    std::vector<FrameItem> all;
    for (const char c : bytes) {
        auto items = reader.feed(&c, 1);
        all.insert(all.end(), items.begin(), items.end());
    }
    return all;
}

// Drops everything but text, so a test that also cares about pings must look at the items
// themselves.
std::vector<QByteArray> texts(const std::vector<FrameItem> &items)
{
    std::vector<QByteArray> out;
    for (const auto &item : items) {
        if (item.kind == FrameItem::Kind::Text)
            out.push_back(item.payload);
    }
    return out;
}

} // namespace

TEST(FrameReader, JoinsFragmentsAndPassesControlFramesBetweenThem)
{
    FrameReader reader(100);
    // The low four bits of the first byte are the opcode and the top bit marks the last fragment:
    // 0x01 opens a text, 0x00 continues it, 0x80 ends it. The ping (0x89) sits inside that
    // message.
    const QByteArray stream = frame(0x01, "hel") + frame(0x89, "p") + frame(0x00, "lo ")
        + frame(0x80, "world") + frame(0x81, "next");
    const auto items = feedByteByByte(reader, stream);
    ASSERT_EQ(items.size(), 3u);
    // The ping comes out first although the text began before it, because the text is complete
    // only at the 0x80 frame.
    EXPECT_EQ(items[0].kind, FrameItem::Kind::Ping);
    EXPECT_EQ(items[0].payload, "p");
    EXPECT_EQ(texts(items), (std::vector<QByteArray> {"hello world", "next"}));
}

TEST(FrameReader, SkipsBinaryAndOversizeMessagesWithoutKeepingThem)
{
    // With a limit of 10, the fragments "123456" and "78901" add up to 11 and are both dropped.
    // "after" then shows that the reader is still in step with the stream.
    FrameReader reader(10);
    const QByteArray stream = frame(0x82, "binary") + frame(0x81, QByteArray(10, 'a'))
        + frame(0x81, QByteArray(11, 'b'))
        // Fragments whose sum passes the limit: the whole message goes.
        + frame(0x01, "123456") + frame(0x80, "78901")
        + frame(0x81, "after")
        // The limit counts characters: ten two-byte letters fill it, eleven pass it; a letter
        // outside the basic plane counts two.
        + frame(0x81, QString(10, QChar(0x0436)).toUtf8())
        + frame(0x81, QString(11, QChar(0x0436)).toUtf8())
        + frame(0x81, (QString(8, u'a') + QString::fromUcs4(U"\U0001F600")).toUtf8())
        + frame(0x81, (QString(9, u'a') + QString::fromUcs4(U"\U0001F600")).toUtf8());
    const auto items = reader.feed(stream.constData(), std::size_t(stream.size()));
    // Ten two-byte letters are 20 bytes and still pass, so the limit cannot be counting bytes.
    // Eight letters and the emoji make 8 + 2 = 10 and pass; nine make 11 and are dropped.
    EXPECT_EQ(texts(items),
        (std::vector<QByteArray> {QByteArray(10, 'a'), "after", QString(10, QChar(0x0436)).toUtf8(),
            (QString(8, u'a') + QString::fromUcs4(U"\U0001F600")).toUtf8()}));
}

TEST(FrameReader, AnnouncedHugeLengthIsSkippedAsItArrives)
{
    FrameReader reader(100'000);
    // An empty payload in the 64-bit form gives just the ten header bytes, with the length in
    // bytes 2 to 9.
    QByteArray head = frame(0x81, QByteArray(), 64);
    // 4 GiB announced: skipping must not allocate it.
    head[2] = 0;
    // Byte 5 is the fourth length byte, worth 1 << 32, which makes the announced length 4 GiB.
    head[5] = 1;
    auto items = reader.feed(head.constData(), std::size_t(head.size()));
    EXPECT_TRUE(items.empty());
    // The 8 MiB fed here lies well inside the announced payload, so no call may yield an item.
    const QByteArray chunk(1 << 20, 'x');
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(reader.feed(chunk.constData(), std::size_t(chunk.size())).empty());
}

TEST(FrameReader, RefusesBrokenFraming)
{
    // Byte strings with zeros inside are given an explicit size, since the literal would otherwise
    // end at the first zero. The 126-byte ping has a correctly encoded length; it breaks only the
    // 125-byte limit on control frames.
    const struct
    {
        const char *why;
        QByteArray bytes;
    } cases[] = {
        {"masked server frame", QByteArray("\x81\x81\x01\x02\x03\x04\x61", 7)},
        {"reserved bit", frame(0xC1, "x")},
        {"unknown opcode", frame(0x83, "x")},
        {"unknown control opcode", frame(0x8B, "")},
        {"fragmented ping", frame(0x09, "")},
        {"long ping", frame(0x89, QByteArray(126, 'p'))},
        {"continuation first", frame(0x80, "x")},
        {"text inside a fragmented text", frame(0x01, "a") + frame(0x81, "b")},
        {"16-bit length below 126", frame(0x81, "short", 16)},
        {"64-bit length that fits 16 bits", frame(0x81, "short", 64)},
        {"64-bit length with its top bit", QByteArray("\x81\x7F\x80\0\0\0\0\0\0\0", 10)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // A fresh reader for each case, so that a message left open by one cannot cause the throw
        // expected of the next.
        FrameReader reader(100'000);
        EXPECT_THROW(reader.feed(c.bytes.constData(), std::size_t(c.bytes.size())), FrameError);
    }
}

TEST(FrameWriter, MasksClientFramesWithTheGivenKey)
{
    // 81 is a final text frame, 85 is the mask bit with length 5, then comes the key. Each letter
    // is XORed with the key in turn: 'H' 0x48 ^ 0x37 = 0x7f, and the fifth letter starts the key
    // again.
    const auto bytes = core::events::encodeClientFrame(
        core::events::Opcode::Text, "Hello", std::array<std::uint8_t, 4> {0x37, 0xfa, 0x21, 0x3d});
    // The masked "Hello" of RFC 6455, section 5.7.
    EXPECT_EQ(bytes.toHex(), "818537fa213d7f9f4d5158");
}

TEST(UpgradeHandshake, AcceptsOnlyAProperSwitch)
{
    // The sample key and accept value of RFC 6455, section 1.3.
    const QByteArray key = "dGhlIHNhbXBsZSBub25jZQ==";
    const QByteArray good = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
    ASSERT_EQ(core::events::expectedAccept(key), good);
    // Each refused head with status 101 has one thing wrong. Two accept headers are refused even
    // though both values are right, and the proper case mixes letter case and lists two Connection
    // tokens.
    const struct
    {
        const char *why;
        QByteArray head;
        bool accepted;
    } cases[] = {
        {"proper",
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: keep-alive, "
            "Upgrade\r\nSec-WebSocket-Accept: "
                + good + "\r\n\r\n",
            true},
        {"wrong accept",
            "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: AAAA\r\n\r\n",
            false},
        {"two accepts",
            "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: "
                + good + "\r\nSec-WebSocket-Accept: " + good + "\r\n\r\n",
            false},
        {"no upgrade token",
            "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: keep-alive\r\n"
            "Sec-WebSocket-Accept: "
                + good + "\r\n\r\n",
            false},
        {"other upgrade",
            "HTTP/1.1 101 OK\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: "
                + good + "\r\n\r\n",
            false},
        {"redirect", "HTTP/1.1 302 Found\r\nLocation: https://elsewhere/\r\n\r\n", false},
        {"unauthorised", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // Frames may follow the head in the same read. The second part of the result is where the
        // head ends, so the bytes after it can go to a frame reader.
        const auto parsed = core::events::parseResponseHead(c.head + "frame bytes");
        // Redirects and refusals parse as well; the status is judged only by acceptsUpgrade.
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->second, c.head.size());
        EXPECT_EQ(core::events::acceptsUpgrade(parsed->first, good), c.accepted);
    }
}

TEST(UpgradeHandshake, RefusesAnEndlessHeadAndASecretThatWouldSplitIt)
{
    // A head without its blank line is merely unfinished and gives an empty result; one that has
    // grown to some 20,000 bytes without ending throws.
    EXPECT_FALSE(core::events::parseResponseHead("HTTP/1.1 101 OK\r\nX: y\r\n"));
    EXPECT_THROW(core::events::parseResponseHead("HTTP/1.1 101 OK\r\nX: " + QByteArray(20000, 'y')),
        std::runtime_error);
    // A line break in the secret would end the authorization header and start another, so the
    // request is never built.
    EXPECT_THROW(core::events::upgradeRequest(
                     QUrl("https://127.0.0.1:8443/api/v1/events"), "s\r\nX-Evil: 1", "key"),
        std::invalid_argument);
    const auto request = core::events::upgradeRequest(
        QUrl("https://127.0.0.1:8443/api/v1/events"), "secret", "a2V5");
    EXPECT_EQ(request,
        "GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1:8443\r\nauthorization: Bearer secret\r\n"
        "connection: Upgrade\r\nupgrade: websocket\r\nSec-WebSocket-Key: a2V5\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n");
}
