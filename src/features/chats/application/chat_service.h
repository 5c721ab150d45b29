#pragma once

// The chat engine of one account: the outbox and its drains, encryption and posting, consent
// and key bundles, and receiving. Every operation on one chat runs through that chat's serial
// queue; vault steps are the vault's sequential transactions.

#include "features/chats/data/chat_state_sharing.h"
#include "features/chats/data/chat_vault.h"
#include "features/chats/data/chats_gateway.h"
#include "features/chats/data/serial_gate.h"
#include "features/chats/domain/chat_models.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <set>
#include <string>

namespace chats {

class SignalChatStore;

struct QueueOptions
{
    std::optional<std::string> replyTo;
    std::optional<std::string> forwardedFrom;
    std::optional<LinkPreview> preview;
    std::optional<Json> photo; // the photo descriptor's JSON
};

class ChatService : public std::enable_shared_from_this<ChatService>
{
public:
    using Listener = std::function<void(const std::string &peer)>;
    using Apply = std::function<bool(VaultTransaction &)>;
    // A message that failed this many pulls for a reason that cannot change is stored as
    // unreadable, so that one message never stops a chat for good.
    static constexpr int kUnreadableAfter = 3;
    static constexpr const char *kUnreadableText = "Не удалось прочитать сообщение.";

    ChatService(std::string accountId, std::shared_ptr<ChatVault> vault,
        std::shared_ptr<ChatsGateway> chats, std::shared_ptr<ChatStateSharing> states);

    // Stores one ordinary message in the outbox and starts the chat's drain; the id.
    QCoro::Task<std::string> queueSend(
        std::string peer, std::string text, QueueOptions options = {});
    void startPending();
    QCoro::Task<void> retryPending(std::string peer, std::string id);
    QCoro::Task<void> resumePending(std::string peer);
    // Pulls one chat through consent and keys (the open chat's refresh, narrowly).
    QCoro::Task<void> receive(std::string peer);
    // The inbox pass: unread counts of every chat with new messages.
    QCoro::Task<std::map<std::string, std::int64_t>> checkInbox(bool sendReadReceipts);
    QCoro::Task<void> publishAcceptedKeys();
    // Moves the chat's read boundary and tells the server (the read step, narrowly).
    QCoro::Task<void> markRead(std::string peer, std::int64_t sequence, bool share);
    QCoro::Task<void> dispose();

    QCoro::Task<std::vector<LocalMessage>> messages(std::string peer);
    void onOutgoing(Listener listener) { m_outgoing.push_back(std::move(listener)); }
    bool draining(const std::string &peer) const { return m_running.count(peer) > 0; }
    bool idle() const { return m_running.empty(); }
    bool disposed() const { return m_disposed; }
    const std::set<std::string> &knownPeers() const { return m_knownPeers; }
    const std::set<std::string> &unverifiedInboxPeers() const { return m_unverifiedInboxPeers; }
    const std::string &accountId() const { return m_accountId; }
    std::shared_ptr<ChatVault> vault() const { return m_vault; }
    // Tests shorten the pauses between automatic tries.
    void setRetryDelay(std::function<std::chrono::milliseconds(int)> delay)
    {
        m_retryDelay = std::move(delay);
    }

    // The text rule; throws ChatFailure "Введите от 1 до 8000 символов.".
    static void checkText(const std::string &text);

private:
    using Operation = std::function<QCoro::Task<void>()>;

    QCoro::Task<void> serial(std::string key, Operation operation);
    QCoro::Task<void> withHistory(std::string peer, Operation operation);
    void notifyOutgoing(const std::string &peer);
    void startPeer(const std::string &peer);
    QCoro::Task<void> runDrain(std::string peer);
    QCoro::Task<void> drainPeer(std::string peer);
    QCoro::Task<int> recordFailure(std::string peer, std::string id, std::exception_ptr failure);
    QCoro::Task<void> pausePending(std::string peer, std::optional<std::string> currentConsent);

    // Sending.
    QCoro::Task<void> enqueue(std::string peer, Json content, Apply apply,
        std::optional<std::string> digest, std::optional<Json> queued);
    QCoro::Task<void> enqueueInside(std::string peer, Json content, Apply apply,
        std::optional<std::string> digest, std::optional<Json> queued);
    QCoro::Task<void> saveState(std::string peer, Json state, Apply apply = {});
    QCoro::Task<void> loadState(std::string peer);
    QCoro::Task<void> flush(std::string peer, std::string consent);
    QCoro::Task<void> postChecked(OutgoingPost post, std::shared_ptr<std::int64_t> sequence);
    Operation pauseOperation(std::string peer);
    Operation adoptOperation(std::string peer, std::string consentId);
    Operation pullOperation(std::string peer, ChatSummary summary, std::vector<ChatSummary> list);
    void recordSent(VaultTransaction &tx, const std::string &peer, const std::string &id,
        std::int64_t sequence);
    void touchPreview(VaultTransaction &tx, const std::string &peer);
    void touchPreviewAfterPage(VaultTransaction &tx, const std::string &peer, const WirePage &page);

    // Consent and keys.
    QCoro::Task<std::string> consent(
        std::string peer, std::optional<std::vector<ChatSummary>> knownList = std::nullopt);
    QCoro::Task<std::optional<ChatPublicKeys>> prepare(std::string peer, std::string consent);
    QCoro::Task<void> publish(std::string peer, std::string consent);
    bool published(VaultTransaction &tx, const std::string &peer);

    // Receiving.
    QCoro::Task<void> receiveInside(std::string peer);
    // Stores one page; returns whether it held messages.
    void storePage(
        VaultTransaction &tx, const std::string &peer, const WirePage &page, std::int64_t cursor);
    void storePeerMessage(VaultTransaction &tx, SignalChatStore &store, const std::string &peer,
        const WireMessage &m, const std::optional<Json> &local, std::int64_t &stored);
    void storeUnreadable(
        VaultTransaction &tx, const std::string &peer, const WireMessage &m, std::int64_t &stored);
    // The chat's unread count; readMark is set when the local read boundary is ahead of the
    // server's and covers a loaded message of the peer.
    std::int64_t inboxStep(
        VaultTransaction &tx, const ChatSummary &summary, std::optional<std::int64_t> &readMark);

    std::string m_accountId;
    std::shared_ptr<ChatVault> m_vault;
    std::shared_ptr<ChatsGateway> m_chats;
    std::shared_ptr<ChatStateSharing> m_states;
    bool m_disposed = false;
    std::map<std::string, std::unique_ptr<SerialGate>> m_serial;
    std::set<std::string> m_running;
    std::set<std::string> m_rerun;
    std::map<std::string, std::string> m_consents;
    std::set<std::string> m_knownPeers;
    std::set<std::string> m_unverifiedInboxPeers;
    std::vector<Listener> m_outgoing;
    std::function<std::chrono::milliseconds(int)> m_retryDelay;
};

} // namespace chats
