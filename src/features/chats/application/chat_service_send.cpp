// Encryption and posting, shared state, consent and key bundles.

#include "core/diagnostics/global_diagnostics.h"
#include "core/encoding/base64.h"
#include "core/id/uuid.h"
#include "core/time/utc_time.h"
#include "features/chats/application/chat_service.h"
#include "features/chats/application/chat_service_keys.h"
#include "features/chats/data/shared_state_guard.h"
#include "features/chats/data/signal_chat_store.h"
#include "features/chats/domain/chat_failure.h"
#include "features/chats/domain/message_controls.h"
#include "features/chats/domain/message_rules.h"

#include <QLoggingCategory>
#include <QTimer>
#include <sigproto/errors.h>
#include <sigproto/session.h>
#include <sodium.h>

// Encrypts what this account sends, posts it, and keeps the chat's Signal state in step with the
// account's other devices. A send runs in the chat's queue: consent is checked, keys are prepared,
// waiting messages are pulled, older sealed ones are posted, and only then is the new content
// sealed. saveState puts the advanced state on the server before one vault transaction stores it
// together with the sealed record, and flush posts from those stored records, so a failed post can
// be repeated from the vault. When another device saved the state first, the retry loops load that
// state and try again, three attempts at most. The consent operations further down decide which
// chats may send and publish this device's keys under the current consent.
Q_DECLARE_LOGGING_CATEGORY(lcChats)

namespace chats {

namespace {

const char *kNoKeys = "Ключи собеседника ещё не получены.";
// The serialized sizes of the chat's identity key pair and of the peer's identity key.
constexpr std::size_t kIdentitySize = 69;
constexpr std::size_t kRemoteSize = 33;
// Thrown once the message is stored and only the flush after it has failed, so the text can
// promise that nothing was lost.
const char *kWaiting = "Сообщение сохранено и ожидает отправки. Нажмите «Повторить».";

// Integer division drops the part below a millisecond: 1,700,000,000,123,456 microseconds become
// 1,700,000,000,123 milliseconds.
sigproto::Timestamp nowMillis()
{
    return {static_cast<std::uint64_t>(core::UtcTime::now().microsecondsSinceEpoch() / 1000)};
}

// A rolled-back trial run of an apply step.
struct TrialRollback
{
};

// Turns a library error into the text the user sees. Only a changed identity carries a code, the
// same "key_changed" that receiving uses, so both directions can be told apart from ordinary
// failures in one way. The failure is returned, not thrown, so that the caller can wipe its
// plaintext first.
ChatFailure signalFailure(const sigproto::Error &e)
{
    qCWarning(lcChats) << "encryption failed:" << sigproto::to_string(e.code());
    if (e.code() == sigproto::ErrorCode::UntrustedIdentity)
        return ChatFailure("Ключ собеседника изменился. Переписка заблокирована.", false, false,
            std::nullopt, "key_changed");
    if (e.code() == sigproto::ErrorCode::SignatureValidationFailed)
        return ChatFailure("Подпись открытых ключей не прошла проверку.");
    return ChatFailure("Не удалось зашифровать сообщение.");
}

} // namespace

// The operation captures its arguments by value because it may wait in the chat's queue behind
// other work; the service itself is held by self until the operation has ended.
QCoro::Task<void> ChatService::enqueue(std::string peer, Json content, Apply apply,
    std::optional<std::string> digest, std::optional<Json> queued)
{
    auto self = shared_from_this();
    // Named first: g++ 12 destroys a closure temporary of an awaited call twice.
    Operation operation = [=, this]() -> QCoro::Task<void> {
        co_await enqueueInside(peer, content, apply, digest, queued);
    };
    co_await withHistory(peer, std::move(operation));
}

// Must run inside the chat's queue, as enqueue arranges: it reads the state, advances the ratchet
// and saves it over several awaits, and other work on the same chat in between would seal from the
// same state twice.
QCoro::Task<void> ChatService::enqueueInside(std::string peer, Json content, Apply apply,
    std::optional<std::string> digest, std::optional<Json> queued)
{
    const auto current = co_await consent(peer);
    // A digest marks content that needs sealing once per consent. The marker is written in the
    // same transaction as the sealed record, so finding it means the record was stored too and
    // flushing is all that is left. Under a new consent the marker no longer matches and the
    // content is sealed again.
    if (digest) {
        std::optional<Json> publication;
        co_await m_vault->update([&](VaultTransaction &tx) {
            publication = tx.readLocal("emergency-publication:" + peer);
        });
        if (keys::text(publication, "consent") == current
            && keys::text(publication, "digest") == digest) {
            co_await flush(peer, current);
            co_return;
        }
    }
    // The outbox entry handed in may be out of date, since consent() above can just have paused
    // it. The stored record decides: one that is gone, paused or tied to another consent is not
    // sealed.
    if (queued) {
        std::optional<Json> record;
        const auto id = (*queued)["id"].get<std::string>();
        co_await m_vault->update([&](VaultTransaction &tx) {
            record = tx.readLocal(keys::message(peer, m_accountId, id));
        });
        if (!record || keys::flag(*record, "paused") || (*record)["consentId"] != current)
            throw ChatFailure("Отправка остановлена после изменения согласия на переписку.");
    }
    // Comes before receiveInside, which throws when the vault holds no chat state; prepare
    // creates, publishes and saves one where needed.
    const auto peerKeys = co_await prepare(peer, current);
    if (!peerKeys)
        throw ChatFailure(kNoKeys);
    co_await receiveInside(peer);
    // Messages sealed earlier are posted before the new one is sealed, so they leave in the order
    // they were encrypted.
    co_await flush(peer, current);
    // New content may not overtake messages the user still has to confirm. A queued message is
    // exempt, as its own record was found unpaused above.
    if (!queued) {
        bool hasPaused = false;
        co_await m_vault->update([&](VaultTransaction &tx) {
            for (const auto &message : tx.pendingMessages(peer))
                hasPaused = hasPaused || message.paused();
        });
        if (hasPaused)
            throw ChatFailure("Сначала подтвердите отправку сохранённых сообщений.");
    }

    // Each attempt starts from the state now in the vault and seals afresh. Ciphertext made from a
    // state that lost the race is dropped together with its store, so a ratchet step is not kept
    // unless the save went through. Conflicts on attempts 1 and 2 are retried; the third is
    // thrown.
    for (int attempt = 1;; ++attempt) {
        std::optional<Json> stateJson;
        co_await m_vault->update(
            [&](VaultTransaction &tx) { stateJson = tx.readLocal(keys::state(peer)); });
        if (!stateJson)
            throw ChatFailure(kNoKeys);
        SignalChatStore store(*stateJson);
        const sigproto::ProtocolAddress remote(peer, 1);
        const sigproto::ProtocolAddress local(m_accountId, 1);
        sigproto::SystemRng rng;
        // A queued message keeps its id and time, so the sealed record replaces the outbox entry
        // under the same key. Other content gets a new id on each attempt.
        const auto id
            = queued ? (*queued)["id"].get<std::string>() : core::Uuid::generate().toString();
        const auto time
            = queued ? (*queued)["time"].get<std::string>() : core::UtcTime::now().toIso8601();
        Json plaintext {{"version", 1}, {"id", id}, {"sender", m_accountId}, {"recipient", peer}};
        for (const auto &[key, value] : content.items())
            plaintext[key] = value;
        // Set after the content is copied in, so a "time" field inside the content cannot replace
        // the one chosen above.
        plaintext["time"] = time;
        std::string bytes = plaintext.dump();
        sigproto::CiphertextMessage sealed;
        try {
            // The peer's bundle is used only to open the first session. A chat that already has
            // one, for instance because the peer wrote first, goes on with it; processing the
            // bundle again would start a new session for each message.
            if (!store.containsSession())
                sigproto::process_prekey_bundle(SignalChatStore::bundle(*peerKeys), remote, local,
                    store, store, nowMillis(), rng);
            sealed = sigproto::encrypt(
                {reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size()}, remote, local,
                store, store, nowMillis(), rng);
        } catch (const sigproto::Error &e) {
            // The serialized text is wiped on each way out of the encryption step: here, in the
            // catch-all below, and after success.
            sodium_memzero(bytes.data(), bytes.size());
            throw signalFailure(e);
        } catch (...) {
            sodium_memzero(bytes.data(), bytes.size());
            throw;
        }
        sodium_memzero(bytes.data(), bytes.size());

        Json record = plaintext;
        // The outbox fields are carried over because the record is rebuilt from the plaintext.
        // Without "queued", flush would treat the message as a control and not record a failed
        // post against it.
        if (queued) {
            for (const char *key : {"queued", "queueOrder", "attempts"}) {
                if (queued->contains(key))
                    record[key] = (*queued)[key];
            }
        } else if (content.contains("kind")) {
            // Reactions and timers travel without a kind of their own; the record gets one here,
            // under the same names the receiving side gives them.
            record["kind"] = content["kind"];
        } else if (content.contains("react")) {
            record["kind"] = "react";
        } else if (content.contains("timer")) {
            record["kind"] = "timer";
        }
        // flush depends on these fields: it picks up pending records, skips those without
        // ciphertext and stops at one that is paused or bound to another consent. The ciphertext
        // is stored so that a retry posts the very same bytes, which storePage also compares when
        // the message comes back in a page.
        record["pending"] = true;
        record["consentId"] = current;
        record["paused"] = false;
        record["type"] = static_cast<int>(sealed.type);
        record["ciphertext"] = core::base64::encode(sealed.serialized);
        // saveState runs this step twice, first on a transaction it rolls back and then for real.
        // It and the apply inside it must therefore work only through the transaction they are
        // given, and give the same result when repeated.
        const auto storeStep
            = [this, peer, id, record, apply, digest, current](VaultTransaction &tx) {
                  if (apply && !apply(tx))
                      throw ChatFailure("Сообщение не найдено или уже удалено.");
                  tx.write(keys::message(peer, m_accountId, id), record);
                  if (digest)
                      tx.write("emergency-publication:" + peer,
                          Json {{"consent", current}, {"digest", *digest}});
                  touchPreview(tx, peer);
                  return true;
              };
        auto failure = std::make_shared<std::exception_ptr>();
        co_await keys::caught(saveState(peer, store.state(), storeStep), failure);
        if (!*failure)
            break;
        // Only a conflict is worth another attempt. The other device's state is loaded first, then
        // the messages after its cursor are pulled, so the next sealing starts from a current
        // state.
        if (!keys::isA<SharedStateConflict>(*failure) || attempt >= 3)
            std::rethrow_exception(*failure);
        co_await loadState(peer);
        co_await receiveInside(peer);
    }

    // The message is in the vault by now, so any failure here is reported as stored and waiting. A
    // blocking one keeps its own text, because pressing retry would not help; the rest get the
    // waiting text, with the message id where the failure carries one.
    auto flushFailure = std::make_shared<std::exception_ptr>();
    co_await keys::caught(flush(peer, current), flushFailure);
    if (*flushFailure) {
        try {
            std::rethrow_exception(*flushFailure);
        } catch (const ChatFailure &e) {
            if (e.blocking())
                throw ChatFailure(e.message(), true, true, e.messageId());
            throw ChatFailure(kWaiting, true, false, e.messageId());
        } catch (...) {
            throw ChatFailure(kWaiting, true, false);
        }
    }
}

// Saves in a fixed order: upload the chat's records, try out apply, put the state on the server,
// then commit locally. The vault changes last, so a conflict from the server leaves neither the
// new state nor apply's effects behind, and the caller can start over. durable is handed to the
// final transaction only.
QCoro::Task<void> ChatService::saveState(std::string peer, Json state, Apply apply, bool durable)
{
    // The records go up before the state, since that state's cursor tells other devices that
    // everything below it has been taken care of.
    co_await upload(peer);
    std::int64_t base = 0;
    std::optional<Json> timer;
    // The apply step runs once on a transaction that is rolled back: a failing apply stops the
    // save before anything is shared, and the timer is read as it will be.
    auto trial = std::make_shared<std::exception_ptr>();
    // Throwing is how the trial is undone. base and timer are captured by reference and so outlive
    // the rollback; the timer is read after apply because apply may be what changes it.
    co_await keys::caught(m_vault->update([&](VaultTransaction &tx) {
        base = keys::integer(tx.readLocal(keys::stateRevision(peer)), "revision");
        if (apply && !apply(tx))
            throw ChatFailure("Сообщение не найдено или уже удалено.");
        timer = tx.readLocal("timer:" + peer);
        throw TrialRollback {};
    }),
        trial);
    // TrialRollback is the expected end of the trial. Anything else came from apply or the vault,
    // and stops the save before the server has seen it.
    if (!keys::isA<TrialRollback>(*trial))
        std::rethrow_exception(*trial);
    std::int64_t revision = base;
    std::optional<Json> sealed;
    // Without a state gateway the save stays local: the revision remains at base and nothing is
    // remembered for the guard.
    if (m_states) {
        Json signal = state;
        // The unread count is left out of the shared copy only; the vault still receives it with
        // the full state below. With base 4, the sealed copy says revision 5, and put is told that
        // it builds on 4.
        signal.erase("unread");
        // The revision goes inside what is sealed, so that the server cannot hand this state
        // out later under another number.
        Json shared {{"version", 1}, {"revision", base + 1}, {"signal", signal}};
        if (timer)
            shared["timer"] = *timer;
        revision = co_await m_states->put(peer, shared, base);
        sealed = std::move(shared);
    }
    co_await m_vault->update(
        [&](VaultTransaction &tx) {
            if (apply && !apply(tx))
                throw ChatFailure("Сообщение не найдено или уже удалено.");
            // The revision, the state, apply's changes and the remembered copy are committed in
            // one transaction, so the vault cannot hold a state beside the revision of another.
            markShared(tx, peer, revision, state);
            // Most often just stored by the page that was received; kilobytes not written again.
            if (tx.readLocal(keys::state(peer)) != state)
                tx.write(keys::state(peer), state);
            if (sealed)
                stateguard::remember(tx, peer, *sealed);
        },
        durable);
}

// Called after a conflict. The callers' next attempt rereads the state from the vault instead of
// using what they held before.
QCoro::Task<void> ChatService::loadState(std::string peer)
{
    co_await loadSharedState(std::move(peer), false);
}

// Works through one snapshot of the pending messages, one post at a time, so the server numbers
// them in that order. It ends at the first failure; what was posted before it stays confirmed, and
// the rest is taken up by a later flush.
QCoro::Task<void> ChatService::flush(std::string peer, std::string consentId)
{
    std::vector<LocalMessage> pending;
    co_await m_vault->update([&](VaultTransaction &tx) { pending = tx.pendingMessages(peer); });
    for (const auto &message : pending) {
        const auto &record = message.map();
        // A message still waiting for its turn in the outbox is not sealed yet and takes its
        // place in the chain when it is. One sealed meanwhile (an edit, a reaction) goes now:
        // held back behind a long outbox it would reach the peer after chains it no longer
        // keeps, and could never be read.
        if (!record.contains("ciphertext") || !record["ciphertext"].is_string())
            continue;
        // A sealed message that may not go holds back everything after it, which keeps the order.
        // This is a quiet end, not a failure: the caller sees a normal return although messages
        // still wait.
        if (record.contains("sendError") || message.paused()
            || record.value("consentId", Json()) != consentId)
            co_return;
        const auto id = message.id();
        const auto photoId = message.photoId();
        std::optional<std::string> related;
        // An edit or deletion names its target at the top level, a reaction inside "react". A post
        // that carries a photo names the photo and leaves this out.
        if (record.contains("target") && record["target"].is_string())
            related = record["target"].get<std::string>();
        else if (record.contains("react") && record["react"].is_object()
            && record["react"].contains("target"))
            related = record["react"]["target"].get<std::string>();
        auto attempt = std::make_shared<std::exception_ptr>();
        auto sequence = std::make_shared<std::int64_t>(0);
        OutgoingPost post {peer, id, record["type"].get<std::int64_t>(),
            record["ciphertext"].get<std::string>(), consentId, photoId,
            photoId ? std::nullopt : related};
        std::optional<Json> photo;
        if (photoId)
            photo = record["photo"];
        co_await keys::caught(uploadAndPost(post, std::move(photo), sequence), attempt);
        if (*attempt) {
            const auto failure = *attempt;
            // Controls such as edits and reactions are not outbox entries: their failure goes up
            // unchanged and the record stays pending, so the next flush posts it again. For a
            // queued message the failure is recorded and announced first, then thrown with its id
            // so that the caller knows which one stopped.
            if (!keys::flag(record, "queued"))
                std::rethrow_exception(failure);
            bool blocking = false;
            std::string text = "Не удалось отправить сообщение.";
            try {
                std::rethrow_exception(failure);
            } catch (const ChatFailure &e) {
                blocking = e.blocking();
                text = e.message();
            } catch (...) { }
            co_await recordFailure(peer, id, failure);
            notifyOutgoing(peer);
            throw ChatFailure(text, false, blocking, id);
        }
        co_await m_vault->update(
            [&](VaultTransaction &tx) { recordSent(tx, peer, id, *sequence); });
        notifyOutgoing(peer);
    }
}

// Accepts a post only if the server's answer describes the same message. The body must match byte
// for byte, except that a purged answer has to be empty and not deleted. sequence is set after the
// checks, so a wrong answer leaves the record pending instead of confirmed under a false number.
QCoro::Task<void> ChatService::postChecked(
    OutgoingPost post, std::shared_ptr<std::int64_t> sequence)
{
    const auto echo = co_await m_chats->send(post);
    const bool sameBody = echo.purged ? (echo.ciphertext.empty() && !echo.deleted)
                                      : echo.ciphertext == post.ciphertext;
    if (echo.id != post.messageId || echo.sender != m_accountId || echo.type != post.type
        || echo.photoId != post.photoId || echo.sequence < 1 || !sameBody)
        throw ChatFailure("Сервер вернул другое подтверждение. Исходящее сообщение сохранено.");
    *sequence = echo.sequence;
}

// The photo reaches the server before the message that names it.
QCoro::Task<void> ChatService::uploadAndPost(
    OutgoingPost post, std::optional<Json> photo, std::shared_ptr<std::int64_t> sequence)
{
    // Held in a local pointer so that the photo runtime outlives the upload even if the service
    // lets go of it meanwhile.
    const auto photos = m_photos;
    if (photo && photos) {
        co_await photos->upload(std::move(*photo));
        // Locked while the photo went up: nothing more leaves under the closed session.
        if (m_disposed)
            throw ChatFailure("Приложение заблокировано.");
    }
    co_await postChecked(std::move(post), std::move(sequence));
}

// Looks through the stored messages of all chats, not just one. An id appears once for each
// pending message that names it; the caller removes the repeats.
QCoro::Task<std::vector<std::string>> ChatService::pendingPhotoIds()
{
    std::vector<std::string> ids;
    co_await m_vault->update([&](VaultTransaction &tx) {
        for (const auto &key : tx.keys("message:")) {
            const auto record = tx.readLocal(key);
            if (!record || !keys::flag(*record, "pending"))
                continue;
            if (const auto id = LocalMessage(*record).photoId())
                ids.push_back(*id);
        }
    });
    co_return ids;
}

// Only notes the photo and leaves the release for later, because recordSent calls it in the middle
// of a vault transaction. The first id of a burst starts the timer and later ones join the list:
// three photos gone in one transaction make one release run. The timer holds a weak pointer, so it
// does not keep a closed service alive.
void ChatService::photoGone(const Json &record)
{
    if (!m_photos || !record.is_object())
        return;
    const auto id = LocalMessage(record).photoId();
    if (!id)
        return;
    m_photosGone.push_back(*id);
    if (m_photosGone.size() > 1)
        return;
    QTimer::singleShot(0, [weak = weak_from_this()] {
        if (const auto self = weak.lock())
            core::detach(self->releasePhotosWhenIdle());
    });
}

// A photo is let go only once no message still being sent names it, in any chat: a forward
// may carry the photo of a message that is erased, expires or was just sent.
QCoro::Task<void> ChatService::releasePhotosWhenIdle()
{
    auto self = shared_from_this();
    // The list is emptied before the first await, so a photo that goes during the check finds it
    // empty and starts a timer of its own. Cleared afterwards, that photo would be lost.
    const auto ids = std::exchange(m_photosGone, {});
    const auto photos = m_photos;
    if (m_disposed || !photos)
        co_return;
    std::vector<std::string> pending;
    try {
        pending = co_await pendingPhotoIds();
    } catch (const std::exception &e) {
        qCWarning(lcChats) << "photo release put off:" << e.what();
        co_return; // the next start's reconciliation lets them go
    }
    const std::set<std::string> inUse(pending.begin(), pending.end());
    // Handed over at once, in one go: a message queued after the check retains its photo after
    // these releases, not before them.
    for (const auto &id : std::set<std::string>(ids.begin(), ids.end())) {
        // With photos a and b gone while a pending message still names b, only a is released; b
        // comes up again when that message is sent.
        if (inUse.count(id))
            continue;
        // The lambda captures nothing and takes its values as parameters, which live in the
        // coroutine's frame. Captures would die with the temporary lambda while the detached
        // release was still running.
        core::detach(
            [](std::shared_ptr<ChatPhotoRuntime> photos, std::string id) -> QCoro::Task<void> {
                try {
                    co_await photos->release(std::move(id));
                } catch (...) {
                    // The next start's reconciliation lets it go.
                }
            }(photos, id));
    }
}

// Reached from flush with the number in the server's answer, and from storePage when an own
// message comes back in a page. The second way confirms a message whose answer was lost after the
// server had taken it. Both can happen for one message, and repeating it writes the same values.
void ChatService::recordSent(
    VaultTransaction &tx, const std::string &peer, const std::string &id, std::int64_t sequence)
{
    const auto key = keys::message(peer, m_accountId, id);
    auto record = tx.readLocal(key);
    if (!record)
        throw std::logic_error("confirmed message is not stored");
    (*record)["pending"] = false;
    (*record)["sequence"] = sequence;
    record->erase("sendError");
    tx.write(key, *record);
    // Order matters: the target first goes back to its shared copy, then its controls are applied
    // by sequence. The other way round, the shared copy would wipe out the effects just applied.
    if (const auto target = controlTarget(*record)) {
        takeSharedCopy(tx, peer, *record, *target);
        applyLoadedTargets(tx, peer, {*target});
    }
    touchPreview(tx, peer);
    photoGone(*record); // sent: the cache may let the photo go once no other send needs it
}

// Once a control is confirmed its optimistic effect gives way to the target's shared copy; the
// confirmed controls then apply again in sequence order, so every device ends alike.
void ChatService::takeSharedCopy(
    VaultTransaction &tx, const std::string &peer, const Json &control, const std::string &target)
{
    // Without a copy in the history, or without the target stored locally, there is nothing to go
    // back to and the target stays as it is.
    const auto copy = m_vault->historyCopy(peer, target);
    if (!copy)
        return;
    const auto sender = keys::text(copy->content, "sender");
    if (!sender)
        return;
    const auto key = keys::message(peer, *sender, target);
    auto local = tx.readLocal(key);
    if (!local)
        return;
    const auto &shared = copy->content;
    const auto kind = keys::text(control, "kind");
    if (kind == "edit" || kind == "delete") {
        // A field the shared copy lacks is erased, not kept. If the text was "A" and an own edit
        // showed "B" early, the text returns to "A" and "edited" goes; the edit is then applied
        // again in its proper place.
        for (const char *field : {"text", "edited", "deleted", "preview", "editSequence"}) {
            if (shared.contains(field))
                (*local)[field] = shared[field];
            else
                local->erase(field);
        }
    } else {
        // Only this account's entry is replaced, because only its own reaction was shown early;
        // the peer's entries stay. An empty map is written only where the field existed, so a
        // message without reactions does not gain one.
        const auto own = [&](const char *field, const Json &theirs) {
            Json mine = local->contains(field) && (*local)[field].is_object() ? (*local)[field]
                                                                              : Json::object();
            if (theirs.contains(m_accountId))
                mine[m_accountId] = theirs[m_accountId];
            else
                mine.erase(m_accountId);
            if (!mine.empty() || local->contains(field))
                (*local)[field] = mine;
        };
        const auto reactions = shared.find("reactions");
        own("reactions",
            reactions != shared.end() && reactions->is_object() ? *reactions : Json::object());
        own("reactionSequences", reactionSequences(shared));
    }
    tx.write(key, *local);
}

void ChatService::touchPreview(VaultTransaction &tx, const std::string &peer)
{
    // While the window is closed the stored line stays as it is.
    if (m_history && !m_vault->hasHistory(peer))
        return;
    // Pending messages come last in the chat; without a visible one the newest visible sent
    // one is the line, found from the top of the chat's order.
    std::optional<LocalMessage> last;
    // Each visible message overwrites the one before, so the last visible pending message wins.
    for (auto &message : tx.pendingMessages(peer)) {
        if (message.visible())
            last = std::move(message);
    }
    std::optional<std::int64_t> below;
    // Goes down through the sent messages 16 at a time, as the newest may all be controls that
    // show nothing. The search ends at the first visible message, at an empty page, or at a page
    // whose front message has no sequence to continue from.
    while (!last) {
        auto page = tx.newestSent(peer, 16, below);
        if (page.empty())
            break;
        VaultTransaction::displayOrder(page);
        for (auto it = page.rbegin(); it != page.rend() && !last; ++it) {
            if (it->visible())
                last = *it;
        }
        below = page.front().sequence();
        if (!below)
            break;
    }
    // A chat with nothing visible gets this record of nulls, which replaces the line of a message
    // that has since gone. The fields match those touchPreviewAfterPage writes; otherwise the two
    // would keep rewriting each other's line.
    Json record {{"text", nullptr}, {"time", nullptr}, {"own", false}, {"pending", false},
        {"id", nullptr}, {"expiresAt", nullptr}, {"photo", false}};
    if (last) {
        record["text"] = last->text();
        record["time"] = last->time().toIso8601();
        record["own"] = last->sender() == m_accountId;
        record["pending"] = last->pending();
        record["id"] = last->id();
        // The home marks a photo, which the text alone cannot tell from a message.
        record["photo"] = last->photoId().has_value();
        if (last->map().contains("expiresAt"))
            record["expiresAt"] = last->map()["expiresAt"];
    }
    if (tx.readLocal("preview:" + peer) != record)
        tx.write("preview:" + peer, record);
}

// Returns the consent the server lists for this peer now and throws if the chat is not listed. A
// caller that already has the list passes it in and saves a request.
QCoro::Task<std::string> ChatService::consent(
    std::string peer, std::optional<std::vector<ChatSummary>> knownList)
{
    std::vector<ChatSummary> list;
    if (knownList)
        list = std::move(*knownList);
    else
        list = co_await m_chats->chats();
    std::optional<ChatSummary> summary;
    for (const auto &entry : list) {
        if (entry.peerId == peer) {
            summary = entry;
            break;
        }
    }
    if (summary) {
        co_await m_vault->update([&](VaultTransaction &tx) { storeReceipts(tx, peer, *summary); });
    }
    std::optional<std::string> current;
    if (summary)
        current = summary->consentId;
    // Runs before the check below, so that when the consent is gone the waiting messages are
    // paused even though this call then fails.
    co_await pausePending(peer, current);
    if (!current) {
        m_consents.erase(peer);
        throw ChatFailure(
            "Переписка недоступна. Требуется принятый запрос в контакты.", false, true);
    }
    // Kept in memory, where adoptOperation compares it with the inbox, and in the vault, where it
    // survives a restart.
    m_consents[peer] = *current;
    co_await m_vault->update([&](VaultTransaction &tx) {
        const Json consent {{"id", *current}};
        if (tx.readLocal("queue-consent:" + peer) != consent)
            tx.write("queue-consent:" + peer, consent);
    });
    co_return *current;
}

// Shares the state holding the key pair first, publishes the public half second, and marks the
// state as published last. Stopped in between, the chat still lacks the mark and the next call
// repeats the work with the same stored keys. In the other order, a peer could use keys this
// account failed to save.
QCoro::Task<void> ChatService::publish(std::string peer, std::string consentId)
{
    // The state saved here uploads the chat's records first, over the window's copies. A state
    // held here is kept current by the state feed; one gone stale meets a conflict when saved.
    co_await ensureLoaded(peer);
    co_await loadSharedState(peer, true);
    std::optional<ChatPublicKeys> bundle;
    bool everPublished = false;
    for (int attempt = 1;; ++attempt) {
        std::optional<Json> state;
        co_await m_vault->update(
            [&](VaultTransaction &tx) { state = tx.readLocal(keys::state(peer)); });
        // Checked again on each attempt, because the state loaded after a conflict may show that
        // another device already published under this consent.
        if (keys::text(state, "publishedConsentId") == consentId)
            co_return;
        // New keys are made only when the vault holds no state after loading; otherwise the
        // existing identity is published again.
        Json next = state ? *state : SignalChatStore::create().state();
        auto failure = std::make_shared<std::exception_ptr>();
        co_await keys::caught(saveState(peer, next), failure);
        if (!*failure) {
            bundle = ChatPublicKeys {next["public"]};
            everPublished = next.value("published", false);
            break;
        }
        if (!keys::isA<SharedStateConflict>(*failure) || attempt >= 3)
            std::rethrow_exception(*failure);
        co_await loadState(peer);
    }
    auto refused = std::make_shared<std::exception_ptr>();
    co_await keys::caught(m_chats->publish(peer, *bundle, consentId), refused);
    if (*refused) {
        // An identity never published meeting another one under this consent: this device's
        // keys for the chat are gone (a history reset), and the peer keeps the old pin.
        try {
            std::rethrow_exception(*refused);
        } catch (const ChatFailure &failure) {
            if (!everPublished && failure.code() == ChatsGateway::kKeyConflictCode)
                throw ChatFailure(kKeysLostText);
            throw;
        }
    }
    // On a conflict the two marks are set on the newly loaded state, so the other device's changes
    // are kept.
    for (int attempt = 1;; ++attempt) {
        std::optional<Json> state;
        co_await m_vault->update(
            [&](VaultTransaction &tx) { state = tx.readLocal(keys::state(peer)); });
        if (!state)
            throw std::logic_error("published chat state vanished");
        (*state)["published"] = true;
        (*state)["publishedConsentId"] = consentId;
        auto failure = std::make_shared<std::exception_ptr>();
        co_await keys::caught(saveState(peer, *state), failure);
        if (!*failure)
            co_return;
        if (!keys::isA<SharedStateConflict>(*failure) || attempt >= 3)
            std::rethrow_exception(*failure);
        co_await loadState(peer);
    }
}

// Tells whether the stored state can be left as it is, with nothing still to share. It looks at
// cursors, deletion markers and uploads, not at the state's own "published" field.
bool ChatService::published(VaultTransaction &tx, const std::string &peer)
{
    const auto state = tx.readLocal(keys::state(peer));
    if (!state || !state->contains("cursor"))
        return false;
    const auto revision = tx.readLocal(keys::stateRevision(peer));
    // A state at cursor 12 that was last shared at 10 has moved on and needs saving. The default
    // of -1 keeps a revision record without a cursor from matching a state at 0.
    if (!revision || keys::integer(revision, "cursor", -1) != keys::integer(state, "cursor"))
        return false;
    // storePage leaves these markers for deleted messages the history may still hold. They go with
    // the next upload, which a save brings about.
    if (!tx.keys("erase:" + peer + ":").empty())
        return false;
    // Records still to upload: the state is saved again, and its save uploads them first.
    return historyUploaded(tx, peer);
}

// Own keys are published before the peer's are asked for, so two sides that both wait for keys can
// each move on. An empty result means the peer has published none yet; callers turn that into a
// message of their own.
QCoro::Task<std::optional<ChatPublicKeys>> ChatService::prepare(
    std::string peer, std::string consentId)
{
    co_await publish(peer, consentId);
    const auto peerKeys = co_await m_chats->keys(peer);
    if (!peerKeys)
        co_return std::nullopt;
    for (int attempt = 1;; ++attempt) {
        std::optional<Json> state;
        bool alreadyShared = false;
        co_await m_vault->update([&](VaultTransaction &tx) {
            state = tx.readLocal(keys::state(peer));
            alreadyShared = published(tx, peer);
        });
        if (!state)
            throw std::logic_error("chat state missing after publication");
        // Read before pin, which works on the store, and compared with the store's value
        // afterwards: a difference means this call pinned the peer's key for the first time.
        const auto remote = keys::text(state, "remote");
        SignalChatStore store(*state);
        try {
            store.pin(*peerKeys);
        } catch (const sigproto::Error &) {
            throw ChatFailure("Подпись открытых ключей не прошла проверку.");
        }
        // With the key pinned before and nothing left to share, the save and its trip to the
        // server are skipped.
        if (alreadyShared && remote == keys::text(store.state(), "remote"))
            break;
        auto failure = std::make_shared<std::exception_ptr>();
        co_await keys::caught(saveState(peer, store.state()), failure);
        if (!*failure)
            break;
        if (!keys::isA<SharedStateConflict>(*failure) || attempt >= 3)
            std::rethrow_exception(*failure);
        co_await loadState(peer);
    }
    co_return peerKeys;
}

QCoro::Task<void> ChatService::publishAcceptedKeys()
{
    auto self = shared_from_this();
    const auto list = co_await m_chats->chats();
    std::set<std::string> accepted;
    for (const auto &entry : list)
        accepted.insert(entry.peerId);
    // Collected first, because pausing a peer erases its entry from m_consents, which must not
    // happen while the map is being walked.
    std::vector<std::string> gone;
    for (const auto &[peer, consentId] : m_consents) {
        if (!accepted.count(peer))
            gone.push_back(peer);
    }
    for (std::size_t i = 0; i < gone.size(); ++i)
        co_await serial(gone[i], pauseOperation(gone[i]));
    // One chat's failure does not keep the others from being adopted. The first is remembered and
    // thrown at the end, after every chat has had its turn.
    auto first = std::make_shared<std::exception_ptr>();
    for (std::size_t i = 0; i < list.size(); ++i) {
        auto failure = std::make_shared<std::exception_ptr>();
        co_await keys::caught(
            serial(list[i].peerId, adoptOperation(list[i].peerId, list[i].consentId)), failure);
        if (*failure && !*first)
            *first = *failure;
    }
    // Peers can alert this account only once its declaration reached the chats just published.
    core::detach([](std::shared_ptr<ChatService> service) -> QCoro::Task<void> {
        auto ignored = std::make_shared<std::exception_ptr>();
        co_await keys::caught(service->prepareEmergencyContacts(), ignored);
    }(self));
    if (*first)
        std::rethrow_exception(*first);
}

QCoro::Task<void> ChatService::prepareEmergencyContacts()
{
    auto self = shared_from_this();
    if (m_disposed || !m_prepareContacts)
        co_return;
    // Copied so that the callable lives until its coroutine ends, even if the member is replaced
    // meanwhile.
    const auto prepare = m_prepareContacts;
    co_await prepare();
}

QCoro::Task<std::vector<std::string>> ChatService::acceptedPeers()
{
    auto self = shared_from_this();
    const auto list = co_await m_chats->chats();
    std::vector<std::string> peers;
    peers.reserve(list.size());
    for (const auto &entry : list)
        peers.push_back(entry.peerId);
    co_return peers;
}

QCoro::Task<void> ChatService::pausePeer(std::string peer)
{
    auto self = shared_from_this();
    co_await serial(peer, pauseOperation(peer));
}

// Reads the identity in the chat's queue, so it does not see a state that another operation is
// halfway through replacing. The result passes through a shared object because an operation
// returns nothing.
QCoro::Task<ChatCallIdentity> ChatService::callIdentity(std::string peer)
{
    auto self = shared_from_this();
    const auto identity = std::make_shared<ChatCallIdentity>();
    const Operation operation
        = [this, peer, identity] { return callIdentityInside(peer, identity); };
    // Through caught: g++ 12 destroys the arguments of an awaited call that throws twice.
    auto failure = std::make_shared<std::exception_ptr>();
    co_await keys::caught(serial(peer, operation), failure);
    if (*failure)
        std::rethrow_exception(*failure);
    co_return std::move(*identity);
}

QCoro::Task<void> ChatService::callIdentityInside(
    std::string peer, std::shared_ptr<ChatCallIdentity> out)
{
    co_await loadSharedState(peer, true);
    std::optional<Json> state;
    co_await m_vault->update(
        [&](VaultTransaction &tx) { state = tx.readLocal(keys::state(peer)); });
    // A chat whose peer key is already pinned answers from its stored state. Only one without it
    // goes through consent and key preparation, after which the state is read again, since prepare
    // has saved a newer one.
    if (!state || !keys::text(state, "remote")) {
        const auto consentId = co_await consent(peer);
        const auto peerKeys = co_await prepare(peer, consentId);
        if (!peerKeys)
            throw ChatFailure("Ключи собеседника ещё не получены. Звонок станет доступен, когда "
                              "он запустит приложение.");
        co_await m_vault->update(
            [&](VaultTransaction &tx) { state = tx.readLocal(keys::state(peer)); });
    }
    const auto own = keys::text(state, "identity");
    const auto remote = keys::text(state, "remote");
    if (!own || !remote)
        throw core::FormatError("chat state lacks its identity keys");
    out->identity = core::base64::decodeSecret(*own, kIdentitySize, "chat identity");
    out->remote = core::base64::decodeExact(*remote, kRemoteSize, "peer identity");
    out->verified = keys::flag(*state, "verified");
}

// Only builds the operation; nothing happens until the caller puts it in the chat's queue.
ChatService::Operation ChatService::pauseOperation(std::string peer)
{
    return [this, peer]() -> QCoro::Task<void> {
        // Forgotten first: a call must not ring with keys of a contact no longer trusted.
        if (m_callTrustRemoved)
            co_await m_callTrustRemoved(peer);
        m_consents.erase(peer);
        co_await pausePending(peer, std::nullopt);
    };
}

// Takes over a consent from the inbox list. Memory and the stored state must both name it before
// the work is skipped, so after a restart, with m_consents empty, each chat goes through the full
// path once.
ChatService::Operation ChatService::adoptOperation(std::string peer, std::string consentId)
{
    return [this, peer, consentId]() -> QCoro::Task<void> {
        // Adopted by this service already and published under it: the inbox asks every minute
        // for every chat, so an unchanged chat costs one local read and no server round.
        if (const auto known = m_consents.find(peer);
            known != m_consents.end() && known->second == consentId) {
            bool published = false;
            co_await m_vault->update([&](VaultTransaction &tx) {
                published = keys::text(tx.readLocal(keys::state(peer)), "publishedConsentId")
                    == consentId;
            });
            if (published)
                co_return;
        }
        // Pausing comes first so that messages bound to an older consent are stopped before the
        // new one is recorded. If publish then fails, the stored state does not name this consent
        // and the next inbox pass tries again.
        co_await pausePending(peer, consentId);
        m_consents[peer] = consentId;
        co_await m_vault->update([&](VaultTransaction &tx) {
            tx.write("queue-consent:" + peer, Json {{"id", consentId}});
        });
        co_await publish(peer, consentId);
    };
}

} // namespace chats
