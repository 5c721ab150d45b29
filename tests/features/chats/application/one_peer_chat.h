// One chat with one peer whose store is real, for tests of the engine against a server played
// in memory: the peer has a session with the account, and seals what it writes.
#pragma once

#include "../chat_test_support.h"
#include "core/id/uuid.h"
#include "core/time/utc_time.h"
#include "features/chats/application/chat_service.h"
#include "features/chats/data/signal_chat_store.h"

#include <sigproto/session.h>

namespace chats::test {

inline const std::string kOwn = "11111111-1111-4111-8111-111111111111";
inline const std::string kPeer = "22222222-2222-4222-8222-222222222222";
inline const std::string kConsent = "33333333-3333-4333-8333-333333333333";

// The key and read steps every scripted server answers alike; the chat list, posts and pages
// are each test's own.
class OnePeerGateway : public ChatsGateway
{
public:
    QCoro::Task<std::optional<ChatPublicKeys>> keys(std::string) override
    {
        auto copy = peerKeys;
        co_return copy;
    }
    QCoro::Task<void> publish(std::string, ChatPublicKeys keys, std::string) override
    {
        published = keys;
        co_return;
    }
    QCoro::Task<void> markRead(std::string, std::int64_t, bool) override { co_return; }
    QCoro::Task<void> deleteForEveryone(std::string, std::string) override { co_return; }

    std::optional<ChatPublicKeys> peerKeys;
    std::optional<ChatPublicKeys> published;
};

template <class Gateway, class Sharing> class OnePeerChatTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_vault = openVault(m_dir.filePath("own.sqlite").toStdString(), kOwn,
            std::make_shared<TestProtector>(), std::make_shared<core::MemoryKeyValueStore>());
        ASSERT_TRUE(m_vault);
        m_server->peerKeys = ChatPublicKeys {m_peer.state()["public"]};
        m_service = std::make_shared<ChatService>(kOwn, m_vault, m_server, m_sharing);
        if (m_history)
            m_service->setHistory(m_history);
        ASSERT_TRUE(settle(m_service->publishAcceptedKeys()).succeeded());
        m_peer.pin(*m_server->published);
        sigproto::SystemRng rng;
        sigproto::process_prekey_bundle(SignalChatStore::bundle(*m_server->published), own(),
            peer(), m_peer, m_peer, now(), rng);
    }
    void TearDown() override
    {
        settle(m_service->dispose());
        settle(m_vault->close());
    }
    static sigproto::ProtocolAddress own() { return sigproto::ProtocolAddress(kOwn, 1); }
    static sigproto::ProtocolAddress peer() { return sigproto::ProtocolAddress(kPeer, 1); }
    static sigproto::Timestamp now()
    {
        return {static_cast<std::uint64_t>(core::UtcTime::now().microsecondsSinceEpoch() / 1000)};
    }

    // A message the peer writes with this text (and these plaintext fields over the defaults),
    // under the server's number `sequence`.
    WireMessage sealed(const std::string &text, std::int64_t sequence, Json fields = {})
    {
        Json plain {{"version", 1}, {"id", core::Uuid::generate().toString()}, {"sender", kPeer},
            {"recipient", kOwn}, {"text", text}, {"time", core::UtcTime::now().toIso8601()}};
        if (fields.is_object())
            plain.update(fields);
        const auto bytes = plain.dump();
        sigproto::SystemRng rng;
        const auto out = sigproto::encrypt(
            {reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size()}, own(), peer(),
            m_peer, m_peer, now(), rng);
        return WireMessage {plain["id"].get<std::string>(), kPeer, sequence,
            static_cast<int>(out.type), core::base64::encode(out.serialized), false, false,
            std::nullopt};
    }

    std::vector<std::string> texts()
    {
        std::vector<std::string> out;
        const auto stored = settle(m_service->messages(kPeer));
        if (stored.succeeded()) {
            for (const auto &m : *stored.value)
                out.push_back(m.text());
        }
        return out;
    }

    QTemporaryDir m_dir;
    std::shared_ptr<ChatVault> m_vault;
    std::shared_ptr<Gateway> m_server = std::make_shared<Gateway>();
    std::shared_ptr<Sharing> m_sharing = std::make_shared<Sharing>();
    std::shared_ptr<ChatService> m_service;
    std::shared_ptr<ChatHistory> m_history; // the account's history, when a test gives one
    SignalChatStore m_peer = SignalChatStore::create();
};

} // namespace chats::test
