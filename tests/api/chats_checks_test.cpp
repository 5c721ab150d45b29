// Whole-answer checks of the chat area: a chat list or a message page is accepted only when every
// part of it passes, and refused with the check's text otherwise.
#include "api/model/chats_checks.h"
#include "record_io.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>

using namespace api;
using namespace api::test;

namespace {

// Both ids are lower case because the checks refuse upper-case ids. In message pages they are the
// two permitted senders; in summaries kOwn only serves as a well-formed consent id.
const std::string kPeer = "4f1c2d3e-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
const std::string kOwn = "9e8d7c6b-5a4f-4e3d-9c2b-1a0f9e8d7c6b";
const std::string kTime = "2024-02-29T21:00:00.000Z";

// A live message of type 2 with four bytes of ciphertext. The id ends in 10 + sequence % 90, which
// always has two digits and so completes a UUID: sequence 11 ends in 21. Ids repeat after 90
// messages, so a page of 100 holds duplicates.
EncryptedMessage message(std::int64_t sequence, const std::string &sender = kPeer)
{
    return {"0b7e3f5e-2d6c-4f1a-9a35-3c1d2e4f5a" + std::to_string(10 + sequence % 90), sender,
        sequence, 2, "AQIDBA==", core::UtcTime::parse(kTime), false, false, std::nullopt};
}

// Messages after + 1 ... after + count, ending the page.
MessagesResponse page(std::int64_t after, int count, bool hasMore = false)
{
    // The cursor equals the last sequence, as the check demands. page(10, 3) holds 11, 12 and 13
    // from peer, own and peer, with cursor 13, so both permitted senders occur.
    MessagesResponse p {{}, after + count, hasMore};
    for (int i = 1; i <= count; ++i)
        p.messages.push_back(message(after + i, i % 2 ? kPeer : kOwn));
    return p;
}

// One change to a page that is otherwise valid, so the expected code can be traced to that change.
struct PageCase
{
    std::string why;
    std::function<void(MessagesResponse &)> spoil; // applied to page(10, 3)
    std::string code; // empty: accepted
};

TEST(ChatsChecks, AMessagePageIsRefusedWholeWhenAnyPartFails)
{
    // Two inputs need care. 32772 is the next multiple of four after 32768, so that ciphertext is
    // well-formed base64 and fails on length alone. "AQ==" and "AR==" both decode to the byte 1,
    // but R leaves a non-zero bit in the part the padding discards, and only the exact encoding is
    // accepted.
    const PageCase cases[] = {
        {"consecutive from after + 1", [](auto &) {}, ""},
        {"a gap", [](auto &p) { p.messages[1].sequence = 13; }, "sequenceBroken"},
        {"a repeat", [](auto &p) { p.messages[1].sequence = 11; }, "sequenceBroken"},
        {"not starting at after + 1",
            [](auto &p) {
                // Moves the whole page to 12, 13 and 14 with cursor 14. It stays consecutive and
                // its cursor fits, so only the start after 10 is wrong.
                for (auto &m : p.messages)
                    ++m.sequence;
                ++p.nextCursor;
            },
            "sequenceBroken"},
        {"a sender outside the chat",
            [](auto &p) { p.messages[0].senderId = "1b7e3f5e-2d6c-4f1a-9a35-3c1d2e4f5a6b"; },
            "sequenceBroken"},
        {"an upper-case id",
            [](auto &p) { p.messages[2].messageId = "0B7E3F5E-2D6C-4F1A-9A35-3C1D2E4F5A6B"; },
            "sequenceBroken"},
        {"the nil id",
            [](auto &p) { p.messages[2].messageId = "00000000-0000-0000-0000-000000000000"; },
            "sequenceBroken"},
        {"type 1", [](auto &p) { p.messages[0].messageType = 1; }, "sequenceBroken"},
        {"type 3", [](auto &p) { p.messages[0].messageType = 3; }, ""},
        {"a ciphertext of 32768 units",
            [](auto &p) { p.messages[0].ciphertext.assign(32768, 'A'); }, ""},
        {"a ciphertext of 32772 units",
            [](auto &p) { p.messages[0].ciphertext.assign(32772, 'A'); }, "sequenceBroken"},
        {"one byte of ciphertext", [](auto &p) { p.messages[0].ciphertext = "AQ=="; }, ""},
        {"stray padding bits", [](auto &p) { p.messages[0].ciphertext = "AR=="; },
            "sequenceBroken"},
        {"a live message without ciphertext", [](auto &p) { p.messages[0].ciphertext.clear(); },
            "sequenceBroken"},
        {"a deleted message with data", [](auto &p) { p.messages[1].deleted = true; },
            "deletedHasData"},
        {"a deleted message without data",
            [](auto &p) {
                // The flag and the empty ciphertext belong together: either one alone is refused
                // by the neighbouring cases.
                p.messages[1].deleted = true;
                p.messages[1].ciphertext.clear();
            },
            ""},
        {"a purged message with data", [](auto &p) { p.messages[1].purged = true; },
            "purgedHasData"},
        {"a purged message that is deleted too",
            [](auto &p) {
                // Without ciphertext a deleted message would pass, so it is the combination with
                // purged that is refused here, under the purged code.
                p.messages[1].purged = true;
                p.messages[1].deleted = true;
                p.messages[1].ciphertext.clear();
            },
            "purgedHasData"},
        {"nextCursor short of the last", [](auto &p) { p.nextCursor = 12; }, "syncCursor"},
        {"nextCursor past the last", [](auto &p) { p.nextCursor = 14; }, "syncCursor"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // Each case gets a fresh page, since the spoiling function changes it in place.
        auto p = page(10, 3);
        c.spoil(p);
        try {
            // Comparing addresses shows that the check returns the very page it was given, not a
            // copy. If a page that should be refused gets this far, the next line fails because
            // its code isn't empty.
            EXPECT_EQ(&checkMessagesPage(p, kPeer, kOwn, 10), &p);
            EXPECT_EQ(c.code, "") << "accepted";
        } catch (const ChatAnswerRefused &e) {
            EXPECT_EQ(e.code(), c.code);
            EXPECT_FALSE(e.message().empty());
        }
    }
}

TEST(ChatsChecks, PageSizeAndEmptyPages)
{
    // 100 messages is the largest page accepted; 101 is refused below.
    EXPECT_NO_THROW(checkMessagesPage(page(0, 100, true), kPeer, kOwn, 0));
    // An empty page must leave the cursor where it was and claim nothing more. In the last case
    // the single message has sequence INT64_MAX, built from INT64_MAX - 1 to avoid overflow in the
    // test; nothing can follow a cursor of INT64_MAX, so the page is refused.
    const struct
    {
        std::string why;
        MessagesResponse page;
        std::int64_t after;
    } refused[] = {
        {"101 messages", page(0, 101), 0},
        {"an empty page that claims more", {{}, 5, true}, 5},
        {"an empty page that moves the cursor", {{}, 6, false}, 5},
        {"a page at the end of the sequence numbers", page(INT64_MAX - 1, 1), INT64_MAX},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(r.why);
        EXPECT_THROW(checkMessagesPage(r.page, kPeer, kOwn, r.after), ChatAnswerRefused);
    }
    // The accepted counterpart of the two empty pages above: same cursor, nothing more.
    EXPECT_NO_THROW(checkMessagesPage({{}, 5, false}, kPeer, kOwn, 5));
    try {
        checkMessagesPage(page(0, 101), kPeer, kOwn, 0);
    } catch (const ChatAnswerRefused &e) {
        EXPECT_EQ(e.message(), "Неверный ответ синхронизации.");
    }
}

ChatSummary summary()
{
    // By position: last sequence 9, last incoming 8, read 5, unread 3, delivered to the peer 9 and
    // read by the peer 4. All marks lie within 0 to 9, and both times are absent.
    return {kPeer, 9, kOwn, 8, 5, 3, 9, 4, std::nullopt, std::nullopt, false};
}

TEST(ChatsChecks, AChatListIsRefusedWholeWhenAnySummaryFails)
{
    const struct
    {
        std::string why;
        std::function<void(ChatSummary &)> spoil;
        bool accepted;
    } cases[] = {
        {"valid", [](auto &) {}, true},
        {"every mark at lastSequence",
            [](auto &s) {
                // Each mark may equal lastSequence. Nine unread together with everything read also
                // passes, so the marks are held against the last sequence and not against each
                // other.
                s.lastIncomingSequence = s.readSequence = s.unreadCount = s.peerDeliveredSequence
                    = s.peerReadSequence = 9;
            },
            true},
        {"an empty chat",
            [](auto &s) {
                s.lastSequence = s.lastIncomingSequence = s.readSequence = s.unreadCount
                    = s.peerDeliveredSequence = s.peerReadSequence = 0;
            },
            true},
        {"negative lastSequence", [](auto &s) { s.lastSequence = -1; }, false},
        {"lastIncomingSequence past the last", [](auto &s) { s.lastIncomingSequence = 10; }, false},
        {"readSequence past the last", [](auto &s) { s.readSequence = 10; }, false},
        {"negative unreadCount", [](auto &s) { s.unreadCount = -1; }, false},
        {"peerDeliveredSequence past the last", [](auto &s) { s.peerDeliveredSequence = 10; },
            false},
        {"peerReadSequence past the last", [](auto &s) { s.peerReadSequence = 10; }, false},
        {"a peer id in upper case",
            [](auto &s) { s.peerId = "4F1C2D3E-5A6B-4C7D-8E9F-0A1B2C3D4E5F"; }, false},
        {"a consent id that is no UUID", [](auto &s) { s.consentId = "consent"; }, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // The second summary is spoiled while the first stays valid, so a check that stopped after
        // one entry, or dropped bad ones, would be caught.
        ChatListResponse list {{summary(), summary()}, true};
        c.spoil(list.chats[1]);
        if (c.accepted) {
            EXPECT_EQ(checkChatList(list), list.chats);
        } else {
            EXPECT_THROW(checkChatList(list), ChatAnswerRefused);
        }
    }
    // An answer with an empty body yields no record, and that must not pass for an empty list.
    EXPECT_THROW(checkChatList(std::nullopt), ChatAnswerRefused) << "no body";
    EXPECT_THROW(checkChatList(ChatListResponse {{summary()}, false}), ChatAnswerRefused);
    // 500 summaries is the upper limit. They are all identical, so repeated peers are not a reason
    // for refusal.
    ChatListResponse full {std::vector<ChatSummary>(500, summary()), true};
    EXPECT_EQ(checkChatList(full).size(), 500u);
    full.chats.push_back(summary());
    try {
        checkChatList(full);
        // Without this line a list accepted by mistake would leave the try block silently and the
        // test would pass.
        ADD_FAILURE() << "501 summaries accepted";
    } catch (const ChatAnswerRefused &e) {
        EXPECT_EQ(e.message(), "Не удалось проверить список чатов.");
    }
}

TEST(ChatsChecks, TextLengthsCountUtf16Units)
{
    EXPECT_EQ(utf16Length(""), 0u);
    EXPECT_EQ(utf16Length("abc"), 3u);
    // Four Cyrillic letters take eight bytes in UTF-8 but four UTF-16 units, so a byte count would
    // fail here. The next text is four bytes and one character, which UTF-16 writes as a surrogate
    // pair: two units.
    EXPECT_EQ(utf16Length("Ёлка"), 4u);
    EXPECT_EQ(utf16Length("\xF0\x9F\x98\x80"), 2u) << "a character outside the basic plane";
}

} // namespace
