/*
 * Table-driven tests of the rules a call's session description goes through: one pass rewrites it,
 * a second either accepts it or throws a CallFailure, and a query tells whether it holds video.
 * Each row feeds the same raw text to these separately, so a rewrite never hides what the check
 * would refuse. Descriptions are written with bare line feeds for reading, and a helper turns the
 * expected output into the CR LF form. The later tests cover a repeated rewrite and the length
 * bounds, ending with long lines that first pass through the media unit's JSON parser.
 */
#include "features/calls/domain/call_failure.h"
#include "features/calls/group/sfu_signal.h"
#include "features/calls/sdp/call_sdp.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace calls {
namespace {

// Puts a CR before every LF and copies the rest, so "v=0\n" becomes "v=0\r\n". Pass it text with
// bare line feeds only: an ending that already has its CR would come out with two.
std::string crlf(std::string text)
{
    std::string out;
    for (const char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// The audio section of the worked example, with host, reflexive and relay
// candidates.
const std::string kWorkedExample
    = "v=0\n"
      "o=- 1 2 IN IP4 127.0.0.1\n"
      "s=-\n"
      "t=0 0\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126\n"
      "a=fingerprint:sha-256 AB:CD\n"
      "a=setup:actpass\n"
      "a=rtpmap:111 opus/48000/2\n"
      "a=rtcp-fb:111 transport-cc\n"
      "a=fmtp:111 minptime=10;useinbandfec=1\n"
      "a=rtpmap:63 red/48000/2\n"
      "a=fmtp:63 111/111\n"
      "a=rtpmap:9 G722/8000\n"
      "a=rtpmap:0 PCMU/8000\n"
      "a=rtpmap:8 PCMA/8000\n"
      "a=rtpmap:13 CN/8000\n"
      "a=rtpmap:110 telephone-event/48000\n"
      "a=rtpmap:126 telephone-event/8000\n"
      "a=rtcp-fb:* nack\n"
      "a=candidate:1 1 udp 2122260223 192.168.1.5 50000 typ host\n"
      "a=candidate:2 1 udp 1686052607 203.0.113.7 50001 typ srflx raddr "
      "192.168.1.5 rport 50000\n"
      "a=candidate:3 1 udp 41885439 198.51.100.9 3478 typ relay raddr "
      "203.0.113.7 rport 50001\n";

// What hardening with relay-only on leaves of the example. The payload list "111 63 9 0 8 13 110
// 126" shrinks to "111 110 126", and the rtpmap and fmtp lines of the dropped numbers go with it,
// while the wildcard rtcp-fb line stays. The host and reflexive candidates vanish, and the relay
// one keeps its own address but has its related address and port zeroed.
const std::string kWorkedExampleHardened
    = crlf("v=0\n"
           "o=- 1 2 IN IP4 127.0.0.1\n"
           "s=-\n"
           "t=0 0\n"
           "m=audio 9 UDP/TLS/RTP/SAVPF 111 110 126\n"
           "a=fingerprint:sha-256 AB:CD\n"
           "a=setup:actpass\n"
           "a=rtpmap:111 opus/48000/2\n"
           "a=rtcp-fb:111 transport-cc\n"
           "a=fmtp:111 minptime=10;useinbandfec=1;cbr=1;usedtx=0;maxaveragebitrate=32000\n"
           "a=rtpmap:110 telephone-event/48000\n"
           "a=rtpmap:126 telephone-event/8000\n"
           "a=rtcp-fb:* nack\n"
           "a=candidate:3 1 udp 41885439 198.51.100.9 3478 typ relay raddr 0.0.0.0 rport 0\n");

// The order matters, as the output is compared as text: this is how the settings are appended when
// Opus has no format line. A key already present keeps its place instead, which is why
// useinbandfec comes before cbr in the hardened example.
const std::string kFixedOpus = "cbr=1;usedtx=0;maxaveragebitrate=32000;useinbandfec=1";

TEST(CallSdp, HardensCheckAndSpotVideoAsTheRulesSay)
{
    // One description with what each of the three calls must make of it. The refusal is the exact
    // message text, so a row also pins which rule refused, not just that one did.
    struct Case
    {
        const char *why;
        std::string sdp;
        bool relayOnly;
        std::string hardened; // empty: not compared
        std::optional<std::string> refusal; // nullopt: check passes
        bool video = false;
    };
    // Ends with a line feed, so rows can append further lines directly. It has no format line, so
    // hardening adds one after the rtpmap, ahead of whatever a row appends.
    const std::string audioOnly = "v=0\nm=audio 9 RTP 111\na=fingerprint:sha-256 AA\n"
                                  "a=rtpmap:111 opus/48000/2\n";
    // Several rows break more than one rule or sit at the edge of one, and so fix the order of the
    // rules. A description with no sections has neither audio nor a section to carry a
    // fingerprint, and must be refused for the fingerprint.
    const Case cases[] = {
        {"the worked example: its host candidate is refused before hardening", kWorkedExample, true,
            kWorkedExampleHardened, "Собеседник предложил прямое соединение."},
        {"line feeds only and empty lines: every line ends in CR LF, empty ones vanish",
            "v=0\n\nm=audio 9 RTP 111\n\na=fingerprint:sha-256 AA\na=rtpmap:111 opus/48000/2\n\n",
            false,
            crlf("v=0\nm=audio 9 RTP 111\na=fingerprint:sha-256 AA\na=rtpmap:111 opus/48000/2\n"
                 "a=fmtp:111 "
                + kFixedOpus + "\n"),
            std::nullopt},
        {"Opus without a format line gets one right after its rtpmap", audioOnly, true,
            crlf(audioOnly + "a=fmtp:111 " + kFixedOpus + "\n"), std::nullopt},
        {"an existing format line is rewritten, keys keep their place, no second line",
            "m=audio 9 RTP 111\na=fingerprint:sha-256 AA\na=rtpmap:111 opus/48000/2\n"
            "a=fmtp:111 useinbandfec=0;stereo=1\n",
            true,
            crlf("m=audio 9 RTP 111\na=fingerprint:sha-256 AA\na=rtpmap:111 opus/48000/2\n"
                 "a=fmtp:111 useinbandfec=1;stereo=1;cbr=1;usedtx=0;maxaveragebitrate=32000\n"),
            std::nullopt},
        {"codec names in capitals count as Opus",
            "m=audio 9 RTP 96 0\na=fingerprint:sha-256 AA\na=rtpmap:96 OPUS/48000/2\n"
            "a=rtpmap:0 PCMU/8000\n",
            true,
            crlf("m=audio 9 RTP 96\na=fingerprint:sha-256 AA\na=rtpmap:96 OPUS/48000/2\n"
                 "a=fmtp:96 "
                + kFixedOpus + "\n"),
            std::nullopt},
        {"relay-only off keeps every candidate and accepts host candidates",
            audioOnly + "a=candidate:1 1 udp 1 10.0.0.2 5000 typ host\n", false,
            crlf(audioOnly + "a=fmtp:111 " + kFixedOpus
                + "\na=candidate:1 1 udp 1 10.0.0.2 5000 typ host\n"),
            std::nullopt},
        {"relay-only on refuses a host candidate",
            audioOnly + "a=candidate:1 1 udp 1 10.0.0.2 5000 typ host\n", true, "",
            "Собеседник предложил прямое соединение."},
        {"a port-0 section needs no fingerprint; video payloads are never filtered",
            "v=0\nm=audio 9 RTP 111\na=fingerprint:sha-256 AA\na=rtpmap:111 opus/48000/2\n"
            "a=fmtp:111 "
                + kFixedOpus
                + "\nm=video 0 RTP 0 96\na=rtpmap:0 VP8/90000\na=rtpmap:96 H264/90000\n",
            true,
            crlf("v=0\nm=audio 9 RTP 111\na=fingerprint:sha-256 AA\na=rtpmap:111 opus/48000/2\n"
                 "a=fmtp:111 "
                + kFixedOpus
                + "\nm=video 0 RTP 0 96\na=rtpmap:0 VP8/90000\na=rtpmap:96 H264/90000\n"),
            std::nullopt, true},
        {"an active video section without a fingerprint is refused",
            audioOnly + "m=video 9 RTP 96\na=rtpmap:96 VP8/90000\n", true, "",
            "В параметрах звонка нет отпечатка шифрования.", true},
        {"a session-level fingerprint covers every section",
            "v=0\na=fingerprint:sha-256 AA\nm=audio 9 RTP 111\na=rtpmap:111 opus/48000/2\n"
            "m=video 9 RTP 96\na=rtpmap:96 VP8/90000\n",
            true, "", std::nullopt, true},
        {"no sections fails the fingerprint rule, not the audio rule",
            "v=0\na=fingerprint:sha-256 AA\n", true, crlf("v=0\na=fingerprint:sha-256 AA\n"),
            "В параметрах звонка нет отпечатка шифрования."},
        {"no audio section", "v=0\nm=video 9 RTP 96\na=fingerprint:sha-256 AA\n", true, "",
            "В параметрах звонка нет звука.", true},
        {"no Opus in audio (Opus only in video does not count)",
            "m=audio 9 RTP 0\na=fingerprint:sha-256 AA\na=rtpmap:0 PCMU/8000\n"
            "m=video 9 RTP 111\na=fingerprint:sha-256 AA\na=rtpmap:111 opus/48000/2\n",
            false, "", "Собеседник не поддерживает кодек звонка.", true},
        {"'m=video' without the blank is no video", audioOnly + "m=videox 0 RTP 1\n", false, "",
            std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // Hardening runs outside any try block, so a throw here fails the test: rows with an
        // expected text must harden even when the check refuses them, as the worked example does.
        if (!c.hardened.empty()) {
            EXPECT_EQ(CallSdp::harden(c.sdp, c.relayOnly), c.hardened);
        }
        // Stays empty when the check passes, so one comparison below covers both a missing refusal
        // and an unexpected one.
        std::optional<std::string> refusal;
        try {
            CallSdp::check(c.sdp, c.relayOnly);
        } catch (const CallFailure &failure) {
            refusal = failure.message();
        }
        EXPECT_EQ(refusal, c.refusal);
        // Asked of the raw text, refused or not. A video section with port 0 still counts as
        // video.
        EXPECT_EQ(CallSdp::hasVideo(c.sdp), c.video);
    }
}

// The second pass meets its own output: CR LF endings must not gain another CR, and the Opus
// settings must not be added again. The check passes here with relay-only on, though it refuses
// the raw example, because the host candidate is gone.
TEST(CallSdp, HardeningTwiceChangesNothingMore)
{
    const auto once = CallSdp::harden(kWorkedExample, true);
    EXPECT_EQ(CallSdp::harden(once, true), once);
    EXPECT_NO_THROW(CallSdp::check(once, true));
}

// What a hostile peer or media unit can send: one line long enough to have overflowed the stack
// of a backtracking matcher, or a description past the bounds. All are refused before parsing.
TEST(CallSdp, OverlongDescriptionsAreRefusedByBothRulesAndFromTheMediaUnit)
{
    const std::string oversized = "Параметры звонка повреждены.";
    const std::string audio = "v=0\nm=audio 9 RTP 111\na=fingerprint:sha-256 AA\n"
                              "a=rtpmap:111 opus/48000/2\n";
    // Builds a valid description of exactly the given size. Each filler line is 64 characters, and
    // the loop stops with at most 128 to go, so no line gets long and only the total can cause a
    // refusal. The last line fills the rest: its 5 fixed characters are "a=x:" and the line feed.
    // The size must be at least 5 more than the 73 characters of the audio part, since the
    // subtraction is unsigned.
    const auto padded = [&](std::size_t size) {
        std::string sdp = audio;
        while (sdp.size() + 128 < size)
            sdp += "a=x-pad:" + std::string(55, 'p') + "\n";
        return sdp + "a=x:" + std::string(size - sdp.size() - 5, 'q') + "\n";
    };
    struct Case
    {
        const char *why;
        std::string sdp;
        bool refused;
    };
    // The bounds are tested from both sides. "a=x:" plus kMaxLine - 4 letters is exactly kMaxLine;
    // the same line ended with CR LF is one over, because the CR counts towards the line and the
    // LF does not.
    const Case cases[] = {
        {"an rtpmap with a 30,000-letter codec name",
            audio + "a=rtpmap:96 " + std::string(30000, 'a') + "/8000\n", true},
        {"an fmtp of 200,000 digits", audio + "a=fmtp:" + std::string(200000, '7') + "\n", true},
        {"a relay candidate with a 200,000-character related address",
            audio + "a=candidate:3 1 udp 41885439 198.51.100.9 3478 typ relay raddr "
                + std::string(200000, '1') + " rport 50001\n",
            true},
        {"a line at the bound", audio + "a=x:" + std::string(CallSdp::kMaxLine - 4, 'z'), false},
        {"a line one past the bound, CR included",
            audio + "a=x:" + std::string(CallSdp::kMaxLine - 4, 'z') + "\r\n", true},
        {"a description at the bound", padded(CallSdp::kMaxSize), false},
        {"a description one past the bound", padded(CallSdp::kMaxSize + 1), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // No row has a host candidate, so the relay setting must make no difference to the
        // outcome.
        for (const bool relayOnly : {true, false}) {
            std::optional<std::string> checked;
            try {
                CallSdp::check(c.sdp, relayOnly);
            } catch (const CallFailure &failure) {
                checked = failure.message();
            }
            // Hardening has its own try block, so it is still exercised after the check has
            // thrown. Its result is dropped, as only the refusal matters here.
            std::optional<std::string> hardened;
            try {
                CallSdp::harden(c.sdp, relayOnly);
            } catch (const CallFailure &failure) {
                hardened = failure.message();
            }
            // Compares the message too: a long line refused for another reason, such as a missing
            // codec, would fail.
            EXPECT_EQ(checked, c.refused ? std::optional(oversized) : std::nullopt);
            EXPECT_EQ(hardened, c.refused ? std::optional(oversized) : std::nullopt);
        }
    }

    // The media unit may send a description of up to 131,072 characters: its longest line
    // reaches the rules as one of the subscribe offer's lines.
    for (const auto &line :
        {"a=rtpmap:96 " + std::string(120000, 'a') + "/8000", "a=fmtp:" + std::string(130000, '7'),
            "a=candidate:3 1 udp 1 198.51.100.9 3478 typ relay raddr " + std::string(130000, '1')
                + " rport 1"}) {
        // The longest of the three comes to about 130,100 characters, so the cut takes nothing
        // off; it keeps the text within the limit should a line be made longer.
        const auto sdp = (audio + line + "\n").substr(0, 131072);
        const QJsonObject offer {{"type", "subscribeOffer"}, {"sdp", QString::fromStdString(sdp)},
            {"tracks", QJsonArray {}}};
        // Going through the parser shows that it lets such a line pass and that the refusal comes
        // from the two rules below.
        const auto message = parseSfuMessage(QJsonDocument(offer).toJson(QJsonDocument::Compact));
        // Must stop the test here, since the next lines dereference the result.
        ASSERT_TRUE(message);
        ASSERT_EQ(message->kind, SfuUnitMessage::Kind::SubscribeOffer);
        EXPECT_THROW(CallSdp::harden(message->sdp, true), CallFailure);
        EXPECT_THROW(CallSdp::check(message->sdp, true), CallFailure);
    }
}

} // namespace
} // namespace calls
