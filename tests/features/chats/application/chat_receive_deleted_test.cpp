// A message the peer deleted for everyone while it lay below this device's window: the account's
// history still held a copy, and scrolling back must not bring it back.
#include "features/chats/application/chat_service_keys.h"
#include "features/chats/domain/chat_failure.h"
#include "one_peer_chat.h"
#include "recording_photos.h"
#include "scripted_history.h"

#include <algorithm>
#include <cstdio>

using namespace chats;
using namespace chats::test;

namespace {

class StreamGateway final : public OnePeerGateway
{
public:
    QCoro::Task<std::vector<ChatSummary>> chats() override
    {
        ChatSummary summary;
        summary.peerId = kPeer;
        summary.consentId = kConsent;
        summary.lastSequence = 1;
        std::vector<ChatSummary> list {summary};
        co_return list;
    }
    QCoro::Task<WireMessage> send(OutgoingPost) override { throw std::runtime_error("no posts"); }
    QCoro::Task<WirePage> sync(
        std::string, std::int64_t after, std::optional<std::int64_t>) override
    {
        WirePage page;
        page.nextCursor = after;
        if (next) {
            page = *next;
            next.reset();
        }
        co_return page;
    }
    std::optional<WirePage> next;
};

std::string uuid(int n)
{
    char text[37];
    std::snprintf(text, sizeof text, "bbbbbbbb-bbbb-4bbb-8bbb-%012d", n);
    return text;
}

// The account's history on an honest server: records by creation, two to a page, and a record
// removed is never handed out again.
class AccountHistory
{
public:
    explicit AccountHistory(ScriptedHistory &history, int count)
        : m_history(history)
    {
        for (int n = 1; n <= count; ++n) {
            Json content {{"version", 1}, {"id", uuid(n)}, {"sender", kPeer}, {"recipient", kOwn},
                {"text", "сообщение " + std::to_string(n)}, {"time", "2026-01-01T00:00:00.000Z"},
                {"sequence", n}};
            m_records[n] = HistoryRecordEntry {uuid(n), 1, n, n, content};
        }
        history.pageOf = [this](std::int64_t before) { return page(before); };
    }

    void givePhoto(int n, const Json &photo) { m_records.at(n).content["photo"] = photo; }

    HistoryRecordPage page(std::int64_t before) const
    {
        HistoryRecordPage out;
        out.cursor = before;
        out.latestSequence = static_cast<std::int64_t>(m_records.size());
        for (auto it = m_records.rbegin(); it != m_records.rend(); ++it) {
            if (before != 0 && it->first >= before)
                continue;
            if (std::count(m_history.removed.begin(), m_history.removed.end(), it->second.id))
                continue;
            if (out.entries.size() == 2) {
                out.hasMore = true;
                break;
            }
            out.entries.push_back(it->second);
            out.cursor = it->first;
        }
        return out;
    }

private:
    ScriptedHistory &m_history;
    std::map<std::int64_t, HistoryRecordEntry> m_records;
};

class ChatReceiveDeletedTest : public OnePeerChatTest<StreamGateway, MemoryChatStateSharing>
{
protected:
    ChatReceiveDeletedTest() { m_history = m_scripted; }

    // The account's history holds five messages of the peer and this device the newest two;
    // the peer deletes the first for everyone; this device scrolls back to the chat's start.
    std::vector<std::string> deleteBelowTheWindowAndScrollBack()
    {
        std::vector<std::string> shown;
        const auto view = settle(m_service->view(kPeer));
        if (view.succeeded()) {
            for (const auto &m : view.value->messages)
                shown.push_back(m.text());
        }
        EXPECT_EQ(shown, (std::vector<std::string> {"сообщение 4", "сообщение 5"}));

        const WireMessage deleted {uuid(1), kPeer, 1, 2, "", true, false, std::nullopt};
        m_server->next = WirePage {{deleted}, 1, false};
        settle(m_service->receive(kPeer));

        for (int page = 0; page < 5; ++page) {
            const auto older = settle(m_service->loadOlderPage(kPeer));
            EXPECT_TRUE(older.succeeded());
            if (!older.succeeded() || (!older.value->hasOlder && older.value->messages.empty()))
                break;
        }
        return texts();
    }

    std::shared_ptr<ScriptedHistory> m_scripted = std::make_shared<ScriptedHistory>();
    AccountHistory m_account {*m_scripted, 5};
};

// The peer's photo message is on this device only as the history's copy, no local record.
class ChatErasePhotoTest : public OnePeerChatTest<StreamGateway, MemoryChatStateSharing>
{
protected:
    ChatErasePhotoTest()
    {
        m_history = m_scripted;
        m_account.givePhoto(1,
            Json {{"v", 1}, {"id", kPhotoId}, {"key", std::string(43, 'A') + "="}, {"width", 640},
                {"height", 480}, {"byteLength", 2048}});
    }

    static constexpr const char *kPhotoId = "6f1e2d3c-4b5a-4968-a7b6-c5d4e3f2a1b0";
    std::shared_ptr<ScriptedHistory> m_scripted = std::make_shared<ScriptedHistory>();
    AccountHistory m_account {*m_scripted, 1};
    std::shared_ptr<RecordingPhotos> m_photos = std::make_shared<RecordingPhotos>();
};

const std::vector<std::string> kKept {"сообщение 2", "сообщение 3", "сообщение 4", "сообщение 5"};

} // namespace

TEST_F(ChatReceiveDeletedTest, AMessageDeletedForEveryoneBelowTheWindowNeverComesBack)
{
    EXPECT_EQ(deleteBelowTheWindowAndScrollBack(), kKept);
    // Gone from the account's history too, so no other device of it scrolls back to it.
    EXPECT_EQ(m_scripted->removed, (std::vector<std::string> {uuid(1)}));
}

TEST_F(ChatReceiveDeletedTest, WhileTheHistoryCannotRemoveItTheDeviceStillHidesIt)
{
    m_scripted->removalsFail = true;
    EXPECT_EQ(deleteBelowTheWindowAndScrollBack(), kKept);
    EXPECT_TRUE(m_scripted->removed.empty());
    // The removal is tried again with the chat's next upload.
    m_scripted->removalsFail = false;
    settle(m_service->view(kPeer));
    m_server->next = WirePage {{}, 1, false};
    settle(m_service->receive(kPeer));
    EXPECT_EQ(m_scripted->removed, (std::vector<std::string> {uuid(1)}));
    EXPECT_EQ(texts(), kKept);
}

TEST_F(ChatErasePhotoTest, ErasingAMessageKnownOnlyFromTheHistoryLetsItsPhotoGo)
{
    const std::string photoId = kPhotoId;
    m_service->setPhotos(m_photos);
    const auto view = settle(m_service->view(kPeer));
    ASSERT_TRUE(view.succeeded());
    ASSERT_EQ(view.value->messages.size(), 1u);
    ASSERT_EQ(view.value->messages.front().photoId(), photoId);
    bool local = true;
    settle(m_vault->update([&](VaultTransaction &tx) {
        local = tx.readLocal(keys::message(kPeer, kPeer, uuid(1))).has_value();
    }));
    ASSERT_FALSE(local) << "known only from the history";

    const WireMessage deleted {uuid(1), kPeer, 1, 2, "", true, false, std::nullopt};
    m_server->next = WirePage {{deleted}, 1, false};
    settle(m_service->receive(kPeer));
    EXPECT_TRUE(texts().empty());
    EXPECT_TRUE(spinUntil([&] {
        return std::count(m_photos->calls.begin(), m_photos->calls.end(), "release:" + photoId)
            == 1;
    }));
}
