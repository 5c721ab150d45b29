#pragma once

// The chat engine of one account: the outbox and its drains, encryption and posting, consent
// and key bundles, and receiving. Every operation on one chat runs through that chat's serial
// queue; vault steps are the vault's sequential transactions.

#include "core/crypto/secret_bytes.h"
#include "core/time/utc_time.h"
#include "features/chats/application/chat_emergency_trust.h"
#include "features/chats/application/chat_photos.h"
#include "features/chats/application/safety_codes.h"
#include "features/chats/data/chat_history.h"
#include "features/chats/data/chat_state_sharing.h"
#include "features/chats/data/chat_vault.h"
#include "features/chats/data/chats_gateway.h"
#include "features/chats/data/serial_gate.h"
#include "features/chats/domain/call_history_record.h"
#include "features/chats/domain/chat_models.h"
#include "features/chats/domain/chat_view.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <set>
#include <string>
#include <vector>

namespace chats {

class CallHistoryGateway;
class ChatHistory;
class SignalChatStore;

// What calls seal and check their set-up with: the chat's own identity key pair (serialized;
// the caller wipes it), the peer's identity key and whether the safety code was verified.
struct ChatCallIdentity
{
    core::SecretBytes identity;
    std::vector<std::uint8_t> remote;
    bool verified = false;
};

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
    // A pull that every caller arriving while it runs shares.
    struct SharedRun;
    using Apply = std::function<bool(VaultTransaction &)>;
    // A message that failed this many pulls for a reason that cannot change is stored as
    // unreadable, so that one message never stops a chat for good.
    static constexpr int kUnreadableAfter = 3;
    static constexpr const char *kUnreadableText = "Не удалось прочитать сообщение.";
    // A pull of a chat's messages reads at most this many pages in one turn of the chat's queue,
    // and a receive or an inbox pull runs at most this many turns; the rest waits for the next.
    static constexpr int kPagesPerPass = 10;
    static constexpr int kMaxPasses = 10;
    // Sent and received messages a chat's view holds at first; scrolling back adds as many.
    static constexpr const char *kKeysLostText
        = "Ключи этого чата утеряны при сбросе истории, а собеседник хранит прежние. Продолжить "
          "эту переписку нельзя.";
    static constexpr std::size_t kViewPage = 100;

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
    // Publishes the accepted chats' key bundles, then starts prepareEmergencyContacts.
    QCoro::Task<void> publishAcceptedKeys();
    // Runs the callback App gives (the emergency runtime's refresh), unless disposed.
    QCoro::Task<void> prepareEmergencyContacts();
    void setPrepareContacts(std::function<QCoro::Task<void>()> prepare)
    {
        m_prepareContacts = std::move(prepare);
    }
    // The peers of the chats the server lists now.
    QCoro::Task<std::vector<std::string>> acceptedPeers();
    // After the contact was removed or the user blocked: the peer's call keys are forgotten
    // first, then the consent, and the chat's pending messages pause until a new consent.
    QCoro::Task<void> pausePeer(std::string peer);
    // The chat's identity for sealing and checking call set-up, through the chat's queue; a chat
    // without the peer's keys goes through consent and keys first.
    QCoro::Task<ChatCallIdentity> callIdentity(std::string peer);
    // Records that the user compared the safety code `scannable` shown for the chat; refused when
    // the keys no longer give that code.
    QCoro::Task<void> verify(
        std::string peer, std::string scannable, SafetyVerificationMethod method);
    static bool matchesScannedCode(const std::string &own, const std::string &scanned)
    {
        return chats::matchesScannedCode(own, scanned);
    }
    // Moves the chat's read boundary and tells the server when a peer message became read.
    QCoro::Task<void> markRead(std::string peer, std::int64_t sequence, bool share);
    // The open chat's refresh: consent, keys, receiving and the outbox.
    QCoro::Task<void> refresh(std::string peer);
    QCoro::Task<void> refreshReceipts(std::string peer);
    QCoro::Task<void> dispose();

    QCoro::Task<std::vector<LocalMessage>> messages(std::string peer);
    // The open chat after the other devices' changes were pulled and the window loaded.
    QCoro::Task<ChatView> view(std::string peer);
    // One line per chat for the chat list; stale expired lines are settled first.
    QCoro::Task<std::map<std::string, ChatPreview>> previews();
    QCoro::Task<std::string> draft(std::string peer);
    QCoro::Task<void> saveDraft(std::string peer, std::string text);
    QCoro::Task<void> setChatPrefs(
        std::string peer, std::optional<bool> muted, std::optional<bool> pinned);
    // The open chat as the vault holds it now, without the history road.
    QCoro::Task<ChatView> localView(std::string peer);
    // The open chat from what this device holds; none before the chat's window was loaded.
    QCoro::Task<std::optional<ChatView>> cachedView(std::string peer);
    // What `after` changed against `before`, two views of the chat read one after the other,
    // as the vault recorded it; whole when the window moved between them or the record does not
    // reach back to `before`.
    ViewChanges viewChanges(
        const std::string &peer, const ChatView &before, const ChatView &after) const;
    void onOutgoing(Listener listener) { m_outgoing.push_back(std::move(listener)); }
    // A message the peer wrote was stored: not a declaration, edit or reaction, which show no
    // new line.
    void onIncoming(Listener listener) { m_incoming.push_back(std::move(listener)); }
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

    // The account's shared history; without it the chat lives on this device only.
    void setHistory(std::shared_ptr<ChatHistory> history) { m_history = std::move(history); }
    // Expiry reads the time here, so tests can move it.
    void setClock(std::function<core::UtcTime()> clock) { m_clock = std::move(clock); }
    // The account's photos: a photo message's sealed photo is uploaded just before the message
    // is posted, and a photo no stored message refers to any more is let go. Without them photo
    // messages are posted as they are.
    void setPhotos(std::shared_ptr<ChatPhotoRuntime> photos) { m_photos = std::move(photos); }
    // Forgets the peer's call keys (awaited) when the chat stops trusting the peer.
    void setCallTrustRemoved(std::function<QCoro::Task<void>(std::string peer)> forget)
    {
        m_callTrustRemoved = std::move(forget);
    }
    // Emergency identity declarations of peers: checked when they arrive, kept as
    // "emergency-declaration:<peer>:<id>" records and handed to the trust store in order.
    // Without them a declaration is stored as a service record only.
    void setEmergencyDeclarations(ChatEmergencyDeclarations declarations)
    {
        m_emergency = std::move(declarations);
    }
    // Hands the peer's waiting declarations to the trust store, oldest first; runs after every
    // pull and inbox pass, and never fails.
    QCoro::Task<void> drainEmergencyDeclarations(std::string peer);
    // The photos that unsent messages refer to.
    QCoro::Task<std::vector<std::string>> pendingPhotoIds();
    // Run when the server no longer holds this device's history key generation.
    std::function<void()> onHistoryDestroyed;

    // Calls (chat_service_calls.cpp). Without a call history client the chats show no calls.
    void setCallHistory(std::shared_ptr<CallHistoryGateway> gateway);
    // Pages through the peer's whole call history and keeps it for the chat's view.
    QCoro::Task<void> refreshCalls(std::string peer);
    // Tells the server the calls up to `throughId` were seen; 0 sends nothing.
    QCoro::Task<void> markCallsRead(std::string peer, std::int64_t throughId);
    // The history id of a missed call still to be announced for the chat, or 0.
    QCoro::Task<std::int64_t> pendingCallNoticeId(std::string peer);
    // Beyond this many pages a peer's history is taken for a server that never ends it.
    static constexpr int kMaxCallPages = 250;

    // One older page into the chat's window; true while still older history exists.
    QCoro::Task<bool> loadOlder(std::string peer);
    // The page below what the view holds, read from its place in the chat's order (from the
    // server's history when this device holds nothing older), so that a page costs the same
    // at any depth; the views read after it hold it too.
    struct OlderPage
    {
        // Sent and received messages in display order.
        std::vector<LocalMessage> messages;
        bool hasOlder = false;
        // Served from this device, without asking the server.
        bool local = false;
    };
    QCoro::Task<OlderPage> loadOlderPage(std::string peer);
    // Pulls the deletion and state feeds and, with a peer, that chat's record changes.
    QCoro::Task<void> syncChanges(
        std::optional<std::string> peerId = std::nullopt, bool waitKey = true);
    QCoro::Task<void> syncDeletions();
    // Uploads every chat so that a new device finds the whole history; false on any failure.
    QCoro::Task<bool> prepareMultiDevice();
    // The same, started without waiting; a failure waits for the next start.
    void uploadPending();
    QCoro::Task<bool> isMessageRemoved(std::string peer, std::string id);
    using DeletionListener
        = std::function<void(const std::string &peer, const std::set<std::string> &ids)>;
    void onDeletions(DeletionListener listener) { m_deletions.push_back(std::move(listener)); }

    // Message controls.
    QCoro::Task<void> edit(std::string peer, std::string target, std::string text);
    QCoro::Task<void> react(std::string peer, std::string target, std::string emoji);
    QCoro::Task<void> setTimer(std::string peer, std::int64_t seconds);
    QCoro::Task<void> deleteForMe(std::string peer, std::string id);
    // Deletes the message and the account's own controls of it on the server, then here.
    QCoro::Task<void> deleteForEveryone(std::string peer, std::string id);
    // The account's own emergency declaration frame (made by App), sent as a control message;
    // a frame this chat already got under its current consent is not sent again.
    QCoro::Task<void> sendEmergencyDeclaration(std::string peer, Json frame);

    // The text rule; throws ChatFailure "Введите от 1 до 8000 символов.".
    static void checkText(const std::string &text);

private:
    using Operation = std::function<QCoro::Task<void>()>;

    struct UploadEntry
    {
        std::string key;
        Json raw;
        Json content;
        bool keep = false;
    };

    QCoro::Task<void> serial(std::string key, Operation operation);
    QCoro::Task<void> callIdentityInside(std::string peer, std::shared_ptr<ChatCallIdentity> out);
    QCoro::Task<void> withHistory(
        std::string peer, Operation operation, bool checkDeletions = false);
    QCoro::Task<void> withHistoryInside(std::string peer, Operation operation);
    core::UtcTime now() const { return m_clock ? m_clock() : core::UtcTime::now(); }

    // The history window.
    QCoro::Task<void> ensureLoaded(std::string peer);
    QCoro::Task<bool> catchUpHistory(std::string peer);
    QCoro::Task<std::int64_t> historyCursor(std::string peer);
    void storeChanges(VaultTransaction &tx, const std::string &peer, const HistoryRecordPage &page);
    void dropPublished(
        VaultTransaction &tx, const std::string &peer, const std::set<std::string> &ids);
    std::map<std::string, HistoryCopy> pageCopies(
        const std::string &peer, const HistoryRecordPage &page);
    void replaceWithFirstPage(VaultTransaction &tx, const std::string &peer,
        const HistoryRecordPage &page, std::map<std::string, HistoryCopy> copies);
    QCoro::Task<bool> loadOlderInside(std::string peer);
    QCoro::Task<void> loadToServerRead(ChatSummary summary);

    // The history sync.
    // Ends the waits on the shared pulls with "Хранилище закрывается." when the service goes.
    void closeSharedRuns();
    QCoro::Task<void> checkKey();
    QCoro::Task<void> runSyncChanges();
    QCoro::Task<void> runSyncDeletions();
    QCoro::Task<void> syncPeerHistory(std::string peer);
    void applySharedState(VaultTransaction &tx, const std::string &peer, const SharedChatState &s);
    void markShared(
        VaultTransaction &tx, const std::string &peer, std::int64_t revision, const Json &signal);
    // Replaces the chat's state with a shared one the guard let through.
    void takeSharedState(VaultTransaction &tx, const std::string &peer, const SharedChatState &s);
    QCoro::Task<void> loadSharedState(std::string peer, bool cached);

    // The record upload.
    QCoro::Task<void> upload(std::string peer);
    QCoro::Task<void> uploadQuietly(std::string peer);
    QCoro::Task<void> uploadEntry(
        std::string peer, UploadEntry entry, std::optional<std::int64_t> oldest);
    std::vector<UploadEntry> uploadable(VaultTransaction &tx, const std::string &peer);
    bool historyUploaded(VaultTransaction &tx, const std::string &peer);

    // Expiry and erasure.
    void startIncomingExpiry(VaultTransaction &tx, const std::string &peer,
        std::optional<std::int64_t> boundary = std::nullopt);
    void startOwnExpiry(VaultTransaction &tx, const std::string &peer);
    void purgeExpired(VaultTransaction &tx, const std::string &peer);
    void startExpiryAndPurge(VaultTransaction &tx, const std::string &peer);
    void storeReceipts(VaultTransaction &tx, const std::string &peer, const ChatSummary &summary);
    QCoro::Task<void> eraseDeleted(std::string peer, std::set<std::string> ids);
    // The record's removal from the shared history; a history failure is a ChatFailure.
    QCoro::Task<void> removeRecord(std::string id);

    ChatView readView(VaultTransaction &tx, const std::string &peer);
    // The view's messages with the peer's calls of the view's time range placed among them.
    void mergeCalls(const std::string &peer, ChatView &view) const;
    // Keeps one call preview per peer with call history; the unread call counts above zero.
    QCoro::Task<std::map<std::string, std::int64_t>> checkCalls();
    std::map<std::string, ChatPreview> readPreviews(VaultTransaction &tx);
    std::optional<MessageStatus> previewStatus(
        VaultTransaction &tx, const std::string &peer, const std::optional<std::string> &id);

    // Controls.
    bool applyControl(VaultTransaction &tx, const std::string &peer, const std::string &sender,
        const std::string &kind, const std::string &target, const std::string &text,
        std::optional<std::int64_t> sequence);
    bool applyReaction(VaultTransaction &tx, const std::string &peer, const std::string &reactor,
        const std::string &target, const std::string &emoji, std::optional<std::int64_t> sequence);
    void applyLoadedTargets(
        VaultTransaction &tx, const std::string &peer, const std::set<std::string> &ids);
    void applyAllControls(VaultTransaction &tx, const std::string &peer);
    // The view reaches down to the sequence (never up: scrolling back only adds).
    void lowerView(const std::string &peer, std::int64_t sequence)
    {
        const auto it = m_viewFloors.find(peer);
        if (it == m_viewFloors.end() || sequence < it->second)
            m_viewFloors[peer] = sequence;
    }
    // The lowest sequence the chat's view holds now, none while it holds no sent message.
    std::optional<std::int64_t> viewFloor(VaultTransaction &tx, const std::string &peer);
    void notifyOutgoing(const std::string &peer);
    void notifyIncoming(const std::string &peer);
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
    // `durable` false only where losing the local record of the share costs a retry: a
    // conflict on the next share reloads the state the server holds.
    QCoro::Task<void> saveState(
        std::string peer, Json state, Apply apply = {}, bool durable = true);
    QCoro::Task<void> loadState(std::string peer);
    QCoro::Task<void> flush(std::string peer, std::string consent);
    QCoro::Task<void> postChecked(OutgoingPost post, std::shared_ptr<std::int64_t> sequence);
    // A photo message's photo goes up first.
    QCoro::Task<void> uploadAndPost(
        OutgoingPost post, std::optional<Json> photo, std::shared_ptr<std::int64_t> sequence);
    // A removed or sent record's photo is let go on the next turn, after the transaction, when
    // no pending message of any chat names it.
    void photoGone(const Json &record);
    QCoro::Task<void> releasePhotosWhenIdle();
    Operation pauseOperation(std::string peer);
    Operation adoptOperation(std::string peer, std::string consentId);
    // One inbox pull of a chat: up to kMaxPasses passes, each its own turn in the chat's queue.
    QCoro::Task<void> pullPasses(ChatSummary summary, std::vector<ChatSummary> list);
    // `more` tells whether pages still wait after the pass.
    Operation pullOperation(std::string peer, ChatSummary summary, std::vector<ChatSummary> list,
        std::shared_ptr<bool> more);
    void recordSent(VaultTransaction &tx, const std::string &peer, const std::string &id,
        std::int64_t sequence);
    void takeSharedCopy(VaultTransaction &tx, const std::string &peer, const Json &control,
        const std::string &target);
    void touchPreview(VaultTransaction &tx, const std::string &peer);
    void touchPreviewAfterPage(VaultTransaction &tx, const std::string &peer, const WirePage &page);

    // Consent and keys.
    QCoro::Task<std::string> consent(
        std::string peer, std::optional<std::vector<ChatSummary>> knownList = std::nullopt);
    QCoro::Task<std::optional<ChatPublicKeys>> prepare(std::string peer, std::string consent);
    QCoro::Task<void> publish(std::string peer, std::string consent);
    bool published(VaultTransaction &tx, const std::string &peer);

    // Receiving.
    // At most kPagesPerPass pages; true when more wait.
    QCoro::Task<bool> receiveInside(std::string peer);
    QCoro::Task<void> drainDeclarations(std::string peer);
    QCoro::Task<std::optional<std::int64_t>> markReadLocally(
        std::string peer, std::int64_t sequence);
    // Stores one page; returns how many of the peer's messages it stored as new lines.
    std::int64_t storePage(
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
    // Where scrolling back took each chat's view: it holds every sent message from there up,
    // and at least the newest page.
    std::map<std::string, std::int64_t> m_viewFloors;
    std::set<std::string> m_rerun;
    std::map<std::string, std::string> m_consents;
    std::set<std::string> m_knownPeers;
    std::set<std::string> m_unverifiedInboxPeers;
    std::vector<Listener> m_outgoing;
    std::vector<Listener> m_incoming;
    std::function<std::chrono::milliseconds(int)> m_retryDelay;
    std::shared_ptr<ChatHistory> m_history;
    std::shared_ptr<ChatPhotoRuntime> m_photos;
    std::vector<std::string> m_photosGone; // checked once the transaction that dropped them ends
    std::function<core::UtcTime()> m_clock;
    std::function<QCoro::Task<void>(std::string peer)> m_callTrustRemoved;
    ChatEmergencyDeclarations m_emergency;
    std::function<QCoro::Task<void>()> m_prepareContacts;
    std::vector<DeletionListener> m_deletions;
    std::set<std::string> m_unsynced;
    std::set<std::string> m_staleStates; // chats whose state the feed refused, not yet told
    bool m_deletionsSynced = false;
    std::shared_ptr<SharedRun> m_keyCheck;
    std::shared_ptr<SharedRun> m_deletionSync;
    std::shared_ptr<SharedRun> m_changeSync;
    std::map<std::string, std::shared_ptr<SharedRun>> m_historySyncs;
    SafetyCodeCache m_safety;
    std::shared_ptr<CallHistoryGateway> m_callHistory;
    // Each peer's calls as the last refresh found them, one per call id, first seen first.
    std::map<std::string, std::vector<CallHistoryRecord>> m_calls;
    // How often each peer's calls were taken: a view with other calls changed as a whole.
    std::map<std::string, std::uint64_t> m_callTakes;
};

} // namespace chats
