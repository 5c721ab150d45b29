// Receiving: pages after the cursor, decryption, validation, storing, and the inbox pass.

#include "core/encoding/base64.h"
#include "core/encoding/bounded_json.h"
#include "core/time/utc_time.h"
#include "features/chats/application/chat_service.h"
#include "features/chats/application/chat_service_keys.h"
#include "features/chats/application/sync_bounds.h"
#include "features/chats/data/signal_chat_store.h"
#include "features/chats/domain/chat_failure.h"
#include "features/chats/domain/message_controls.h"
#include "features/chats/domain/message_rules.h"

#include <QLoggingCategory>
#include <algorithm>
#include <map>
#include <sigproto/errors.h>
#include <sigproto/messages.h>
#include <sigproto/session.h>

Q_DECLARE_LOGGING_CATEGORY(lcChats)

namespace chats {

namespace {

constexpr std::size_t kMaxPage = 100;
constexpr std::size_t kMaxCiphertextUnits = 32768;
constexpr int kMaxConflicts = 3;
const char *const kConflictsText = "Состояние чата не удалось сохранить. Получение остановлено.";

const char *const kInvalidDeclarationText = "Неверная аварийная декларация.";
// A server could fill a chat with declarations; one drain hands over at most this many.
constexpr std::size_t kMaxDeclarationsPerDrain = 256;

// A peer's declaration waiting for the trust store; with an empty id, the prefix of them all.
std::string declarationKey(const std::string &peer, const std::string &id)
{
    return "emergency-declaration:" + peer + ":" + id;
}

std::string unreadableKey(const std::string &peer, const std::string &id)
{
    return "unreadable:" + peer + ":" + id;
}

Json placeIn(const sigproto::SignalMessage &message)
{
    return Json {{"key", core::base64::encode(message.sender_ratchet_key().serialize())},
        {"counter", message.counter()}};
}

// Where the peer put the message: its sending chain and its counter there. The server numbers
// messages as they reach it; the counter is the order the peer wrote them in.
Json sendingPlace(int type, const std::vector<std::uint8_t> &raw)
{
    if (type == static_cast<int>(sigproto::CiphertextMessageType::PreKey)) {
        const auto outer = sigproto::PreKeySignalMessage::deserialize(raw);
        return placeIn(outer.message());
    }
    return placeIn(sigproto::SignalMessage::deserialize(raw));
}

// The peer's sending chains kept with the step each began at; an older chain no longer decrypts.
constexpr std::size_t kKeptChains = 16;

// A chain of the peer can only begin after the peer read a ratchet key of ours that answered its
// chain before, so chains are first seen here in the order the peer began them, whatever order
// the server numbers their messages in: the sequence a chain was first seen at is its step. Kept
// in the chat's state, which the account's devices share.
Json withStep(Json &state, Json place, std::int64_t sequence)
{
    auto &steps = state["chainSteps"];
    if (!steps.is_array())
        steps = Json::array();
    for (const auto &entry : steps) {
        if (entry.is_array() && entry.size() == 2 && entry[0] == place["key"]
            && entry[1].is_number_integer()) {
            place["step"] = entry[1];
            return place;
        }
    }
    place["step"] = sequence;
    steps.push_back(Json::array({place["key"], sequence}));
    if (steps.size() > kKeptChains)
        steps.erase(steps.begin());
    return place;
}

// Decrypted plaintext bytes wiped on every path.
struct PlainBuffer
{
    sigproto::SecretBytes bytes;
};

} // namespace

QCoro::Task<void> ChatService::receive(std::string peer)
{
    auto self = shared_from_this();
    // Pass by pass, each in the chat's queue on its own so that the chat's other work gets in
    // between; what waits after the last pass is left to the next receive.
    for (int pass = 0; pass < kMaxPasses && !m_disposed; ++pass) {
        auto more = std::make_shared<bool>(false);
        Operation operation = [this, peer, more]() -> QCoro::Task<void> {
            const auto current = co_await consent(peer);
            const auto keys = co_await prepare(peer, current);
            if (!keys)
                throw ChatFailure("Ключи собеседника ещё не получены. Они появятся, когда он "
                                  "запустит приложение после принятия запроса.");
            *more = co_await receiveInside(peer);
            co_await flush(peer, current);
        };
        co_await withHistory(peer, std::move(operation), true);
        if (!*more)
            break;
    }
    co_await drainEmergencyDeclarations(peer);
}

QCoro::Task<bool> ChatService::receiveInside(std::string peer)
{
    // Each conflict reloads the state and pulls again; a server that conflicts for ever must not
    // keep the chat's queue, nor one that says more follow for ever: a pass reads a bounded
    // number of pages and says whether more wait.
    int conflicts = 0;
    for (int pages = 0; !m_disposed; ++pages) {
        if (pages >= kPagesPerPass)
            co_return true;
        std::int64_t cursor = 0;
        std::int64_t confirmed = 0;
        co_await m_vault->update([&](VaultTransaction &tx) {
            const auto state = tx.readLocal(keys::state(peer));
            if (!state || !state->contains("cursor") || !(*state)["cursor"].is_number_integer())
                throw std::logic_error("chat state without a cursor");
            cursor = (*state)["cursor"].get<std::int64_t>();
            confirmed = keys::integer(tx.readLocal(keys::stateRevision(peer)), "cursor");
        });
        const auto page = co_await m_chats->sync(peer, cursor, confirmed);
        if (page.messages.size() > kMaxPage
            || (page.messages.empty() && (page.hasMore || page.nextCursor != cursor)))
            throw ChatFailure("Неверный ответ синхронизации.");
        auto failure = std::make_shared<std::exception_ptr>();
        std::int64_t arrived = 0;
        co_await keys::caught(m_vault->update([&](VaultTransaction &tx) {
            arrived = storePage(tx, peer, page, cursor);
        }),
            failure);
        if (*failure) {
            std::optional<std::string> permanentId;
            try {
                std::rethrow_exception(*failure);
            } catch (const PermanentMessageFailure &e) {
                permanentId = e.messageId();
            } catch (...) { }
            if (permanentId) {
                // Counted in its own transaction: the page's was rolled back.
                co_await m_vault->update([&](VaultTransaction &tx) {
                    const auto key = unreadableKey(peer, *permanentId);
                    tx.write(
                        key, Json {{"attempts", keys::integer(tx.readLocal(key), "attempts") + 1}});
                });
                qCWarning(lcChats) << "a message could not be read; the chat waits for a retry";
            }
            std::rethrow_exception(*failure);
        }
        if (page.messages.empty())
            co_return false;
        if (arrived > 0)
            notifyIncoming(peer);
        std::set<std::string> deleted;
        for (const auto &m : page.messages) {
            if (m.deleted && !m.purged)
                deleted.insert(m.id);
        }
        // Only what the page found held here left a marker; the rest was never here.
        if (!deleted.empty()) {
            co_await m_vault->update([&](VaultTransaction &tx) {
                for (auto it = deleted.begin(); it != deleted.end();)
                    it = tx.readLocal("deleted:" + peer + ":" + *it) ? std::next(it)
                                                                     : deleted.erase(it);
            });
        }
        // Their edits and reactions go with them.
        if (!deleted.empty())
            co_await eraseDeleted(peer, std::move(deleted));
        std::optional<Json> state;
        co_await m_vault->update(
            [&](VaultTransaction &tx) { state = tx.readLocal(keys::state(peer)); });
        auto shared = std::make_shared<std::exception_ptr>();
        // The page itself was stored durably; the share's own record is not worth a second
        // wait for the disk.
        co_await keys::caught(saveState(peer, *state, {}, false), shared);
        if (*shared && !keys::isA<SharedStateConflict>(*shared))
            std::rethrow_exception(*shared);
        if (*shared && ++conflicts >= kMaxConflicts) {
            qCWarning(lcChats) << "the shared state conflicted" << conflicts << "times in a pull";
            throw ChatFailure(kConflictsText);
        }
        if (*shared) {
            co_await loadState(peer);
            continue;
        }
        if (!page.hasMore)
            co_return false;
    }
    co_return false;
}

std::int64_t ChatService::storePage(
    VaultTransaction &tx, const std::string &peer, const WirePage &page, std::int64_t cursor)
{
    auto stateJson = tx.readLocal(keys::state(peer));
    if (!stateJson)
        throw std::logic_error("chat state missing while receiving");
    const auto held = *stateJson;
    if (!stateJson->contains("readSequence"))
        (*stateJson)["readSequence"] = readBoundary(stateJson);
    SignalChatStore store(std::move(*stateJson));
    std::int64_t previous = cursor;
    std::int64_t stored = 0;
    for (const auto &m : page.messages) {
        if (m.sequence != previous + 1 || !validUuidText(m.id)
            || (m.sender != peer && m.sender != m_accountId) || (m.type != 2 && m.type != 3)
            || utf16Units(m.ciphertext) > kMaxCiphertextUnits)
            throw ChatFailure("Нарушена последовательность сообщений.");
        previous = m.sequence;
        const auto key = keys::message(peer, m.sender, m.id);
        const auto local = tx.readLocal(key);
        if (!m.deleted && local) {
            const auto localPhoto = LocalMessage(*local).photoId();
            if (localPhoto != m.photoId)
                throw ChatFailure("Изменилась привязка фотографии сообщения.");
        }
        if (m.purged) {
            if (!m.ciphertext.empty() || m.deleted)
                throw ChatFailure("Очищенное сообщение содержит данные.");
            if (m.sender == m_accountId && local && local->contains("ciphertext")
                && !(*local)["ciphertext"].is_null())
                recordSent(tx, peer, m.id, m.sequence);
            continue;
        }
        if (m.deleted) {
            if (!m.ciphertext.empty())
                throw ChatFailure("Удалённое сообщение содержит данные.");
            if (syncbounds::heldMessage(tx, peer, m_accountId, m.id)) {
                tx.write("deleted:" + peer + ":" + m.id, Json::object());
                tx.deleteLocal(key);
            } else if (m_history) {
                // Never held here, but the account's history may hold it below the window:
                // the upload before this page's state is shared removes it there, and the
                // history's deletions then mark it on every device. Until then this marker hides
                // it; it lives only until that upload, so a server cannot pile them up.
                tx.write("erase:" + peer + ":" + m.id, Json::object());
            }
            continue;
        }
        if (tx.readLocal("deleted:" + peer + ":" + m.id))
            continue;
        if (!local && tx.readLocal("expired:" + key))
            continue;
        if (m.sender == m_accountId) {
            if (!local)
                continue;
            if (local->contains("ciphertext") && !(*local)["ciphertext"].is_null()) {
                if ((*local)["ciphertext"] != m.ciphertext
                    || keys::integer(local, "type") != m.type)
                    throw ChatFailure("Обнаружена подмена повторного сообщения.");
                recordSent(tx, peer, m.id, m.sequence);
            } else if (keys::integer(local, "sequence") != m.sequence) {
                throw ChatFailure("Обнаружена подмена повторного сообщения.");
            }
            continue;
        }
        // A peer's message stored already (here or in the history window) comes again only as
        // a replay: the same entry is passed over, another one under its id refused, as for own
        // messages. It would never decrypt again and must not end up unreadable.
        if (const auto held = local ? local : tx.read(key)) {
            if (keys::integer(held, "sequence") != m.sequence
                || (held->contains("ciphertext") && (*held)["ciphertext"] != m.ciphertext))
                throw ChatFailure("Обнаружена подмена повторного сообщения.");
            continue;
        }
        if (keys::integer(tx.readLocal(unreadableKey(peer, m.id)), "attempts")
            >= kUnreadableAfter) {
            storeUnreadable(tx, peer, m, stored);
            continue;
        }
        storePeerMessage(tx, store, peer, m, local, stored);
    }
    if (previous != page.nextCursor)
        throw ChatFailure("Неверный курсор синхронизации.");
    auto &state = store.state();
    state["cursor"] = previous;
    state["unread"] = keys::integer(state, "unread") + stored;
    // An empty page changes nothing: the state's kilobytes are not written again.
    if (state != held)
        tx.write(keys::state(peer), state);
    if (!page.messages.empty())
        touchPreviewAfterPage(tx, peer, page);
    return stored;
}

void ChatService::touchPreviewAfterPage(
    VaultTransaction &tx, const std::string &peer, const WirePage &page)
{
    // The newest visible message of the page is the chat's last one unless an own message still
    // waits to be sent; only those are looked at, not the whole chat, so a page costs what it
    // holds.
    std::optional<LocalMessage> newest;
    for (auto it = page.messages.rbegin(); it != page.messages.rend() && !newest; ++it) {
        const auto stored = tx.read(keys::message(peer, it->sender, it->id));
        if (stored && LocalMessage(*stored).visible())
            newest = LocalMessage(*stored);
    }
    if (!tx.pendingMessages(peer).empty()) {
        touchPreview(tx, peer);
        return;
    }
    if (!newest)
        return;
    ChatPreview preview;
    preview.text = newest->text();
    preview.time = newest->time();
    preview.own = newest->sender() == m_accountId;
    preview.pending = false;
    auto json = preview.toJson();
    json["id"] = newest->id();
    json["photo"] = newest->photoId().has_value();
    // The line in the form the chat's full pass writes, so that pass finds nothing to change.
    const auto expires = newest->map().find("expiresAt");
    json["expiresAt"] = expires == newest->map().end() ? Json() : *expires;
    if (tx.readLocal("preview:" + peer) != json)
        tx.write("preview:" + peer, json);
}

void ChatService::storePeerMessage(VaultTransaction &tx, SignalChatStore &store,
    const std::string &peer, const WireMessage &m, const std::optional<Json> &local,
    std::int64_t &stored)
{
    const auto raw = core::base64::decode(m.ciphertext);
    if (!raw)
        throw PermanentMessageFailure("Не удалось расшифровать сообщение.", "format", m.id);
    const sigproto::ProtocolAddress remote(peer, 1);
    const sigproto::ProtocolAddress own(m_accountId, 1);
    sigproto::SystemRng rng;
    PlainBuffer plain;
    // Only the state map's copy changes, and only when decryption succeeds; a failure leaves it
    // as it was for the retry.
    SignalChatStore trial(store.state());
    try {
        plain.bytes = sigproto::decrypt(
            sigproto::CiphertextMessage {
                static_cast<sigproto::CiphertextMessageType>(m.type), *raw},
            remote, own, sigproto::PreKeyStores {trial, trial, trial, trial, trial}, rng);
    } catch (const sigproto::Error &e) {
        qCWarning(lcChats) << "decryption failed:" << sigproto::to_string(e.code());
        if (e.code() == sigproto::ErrorCode::UntrustedIdentity)
            throw ChatFailure("Ключ собеседника изменился. Переписка заблокирована.", false, false,
                std::nullopt, "key_changed");
        throw PermanentMessageFailure("Не удалось расшифровать сообщение.", "decrypt", m.id);
    }
    Json plaintext;
    try {
        plaintext
            = core::parseBoundedJson<Json>(plain.bytes.view().begin(), plain.bytes.view().end());
    } catch (const Json::exception &) {
        throw PermanentMessageFailure("Не удалось расшифровать сообщение.", "format", m.id);
    }
    if (!validPlaintext(plaintext, m.id, peer, m_accountId))
        throw PermanentMessageFailure("Содержимое сообщения не прошло проверку.", "invalid", m.id);
    std::optional<std::string> photoId;
    if (plaintext.contains("photo") && plaintext["photo"].is_object())
        photoId = plaintext["photo"].value("id", std::string());
    if (photoId != m.photoId)
        throw PermanentMessageFailure(
            "Привязка фотографии не совпадает с сообщением.", "photo_binding", m.id);
    store.state() = std::move(trial.state());

    // A declaration is kept apart for the trust store; a frame that breaks its rules stops the
    // page like any other content that fails its check.
    if (plaintext.value("kind", Json()) == "emergency-identity" && m_emergency.valid) {
        if (!m_emergency.valid(plaintext, peer))
            throw PermanentMessageFailure(kInvalidDeclarationText, "declaration", m.id);
        tx.write(declarationKey(peer, m.id),
            Json {{"kind", plaintext["kind"]}, {"text", plaintext.value("text", Json())},
                {"emergencyIdentity", plaintext.value("emergencyIdentity", Json())},
                {"sequence", m.sequence}});
    }
    Json clean = plaintext;
    for (const char *key : {"edited", "deleted", "hidden", "reactions", "editSequence",
             "reactionSequences", "expiresAt", "chain"})
        clean.erase(key);
    if (local) {
        if (keys::text(local, "id") != m.id || keys::text(local, "sender") != peer
            || keys::text(local, "recipient") != m_accountId
            || keys::integer(local, "sequence") != m.sequence)
            throw ChatFailure("История сообщения не совпадает с шифротекстом.");
        return;
    }
    std::optional<std::string> kind;
    if (plaintext.contains("kind") && plaintext["kind"].is_string())
        kind = plaintext["kind"].get<std::string>();
    else if (plaintext.contains("react"))
        kind = "react";
    else if (plaintext.contains("timer"))
        kind = "timer";
    if ((kind == "react" && !plaintext["react"].is_object())
        || (kind == "timer" && !plaintext["timer"].is_object()) || kind == "call")
        kind = "unsupported";
    Json record = std::move(clean);
    if (kind)
        record["kind"] = *kind;
    // Set here, never taken from what the peer wrote.
    record["chain"] = withStep(store.state(), sendingPlace(m.type, *raw), m.sequence);
    record["pending"] = false;
    record["sequence"] = m.sequence;
    record["type"] = m.type;
    record["ciphertext"] = m.ciphertext;
    tx.write(keys::message(peer, peer, m.id), record);
    if (!kind)
        ++stored;
    else if (*kind == "timer")
        tx.write("timer:" + peer, Json {{"ttl", plaintext["timer"]["ttl"]}});
    else if (*kind == "edit" || *kind == "delete")
        applyControl(tx, peer, peer, *kind, keys::text(record, "target").value_or(""),
            keys::text(record, "text").value_or(""), m.sequence);
    else if (*kind == "react" && record["react"].contains("emoji")
        && record["react"]["emoji"].is_string())
        applyReaction(tx, peer, peer, controlTarget(record).value_or(""),
            record["react"]["emoji"].get<std::string>(), m.sequence);
    // A control that arrived before its target takes effect now; the target's controls are
    // applied again in order so that it shows their net result.
    const auto target = controlTarget(record);
    applyLoadedTargets(tx, peer, {target ? *target : m.id});
}

void ChatService::storeUnreadable(
    VaultTransaction &tx, const std::string &peer, const WireMessage &m, std::int64_t &stored)
{
    // A stored message stays what it is; only the count of failed pulls goes.
    if (tx.read(keys::message(peer, peer, m.id))) {
        tx.deleteLocal(unreadableKey(peer, m.id));
        return;
    }
    Json record {{"version", 1}, {"id", m.id}, {"sender", peer}, {"recipient", m_accountId},
        {"text", kUnreadableText}, {"time", core::UtcTime::now().toIso8601()}, {"unreadable", true},
        {"pending", false}, {"sequence", m.sequence}, {"type", m.type},
        {"ciphertext", m.ciphertext}};
    tx.write(keys::message(peer, peer, m.id), record);
    tx.deleteLocal(unreadableKey(peer, m.id));
    ++stored;
}

QCoro::Task<void> ChatService::markRead(std::string peer, std::int64_t sequence, bool share)
{
    auto self = shared_from_this();
    const auto boundary = co_await markReadLocally(peer, sequence);
    if (!boundary || *boundary <= 0)
        co_return;
    // Best effort: the inbox pass sends the mark again while the server lags behind.
    auto ignored = std::make_shared<std::exception_ptr>();
    co_await keys::caught(m_chats->markRead(peer, *boundary, share), ignored);
}

QCoro::Task<std::optional<std::int64_t>> ChatService::markReadLocally(
    std::string peer, std::int64_t sequence)
{
    auto result = std::make_shared<std::optional<std::int64_t>>();
    Operation operation = [this, peer, sequence, result]() -> QCoro::Task<void> {
        for (int attempt = 1;; ++attempt) {
            std::optional<Json> state;
            std::int64_t boundary = 0;
            bool newlyRead = false;
            co_await m_vault->update([&](VaultTransaction &tx) {
                state = tx.readLocal(keys::state(peer));
                if (!state)
                    return;
                boundary = std::min(keys::integer(state, "cursor"), sequence);
                const auto previous = keys::integer(state, "readSequence");
                if (boundary < previous) {
                    state.reset();
                    return;
                }
                // From the vault's entries of the peer's messages: nothing is read.
                const auto unread = tx.shownFromPeerAbove(peer, boundary);
                newlyRead = tx.anyFromPeerBetween(peer, previous, boundary);
                (*state)["readSequence"] = boundary;
                (*state)["unread"] = unread;
            });
            if (!state) {
                *result = std::nullopt;
                co_return;
            }
            // The expiry of what is now read starts with the state that says it was read.
            Apply expiry = [this, peer, boundary](VaultTransaction &tx) {
                startIncomingExpiry(tx, peer, boundary);
                return true;
            };
            auto conflict = std::make_shared<std::exception_ptr>();
            co_await keys::caught(saveState(peer, *state, expiry), conflict);
            if (!*conflict) {
                *result = newlyRead ? std::optional<std::int64_t>(boundary) : std::nullopt;
                co_return;
            }
            if (attempt >= 3 || !keys::isA<SharedStateConflict>(*conflict))
                std::rethrow_exception(*conflict);
            co_await loadState(peer);
        }
    };
    co_await withHistory(peer, std::move(operation));
    co_return *result;
}

QCoro::Task<void> ChatService::refresh(std::string peer)
{
    auto self = shared_from_this();
    co_await refreshCalls(peer);
    co_await receive(std::move(peer));
}

QCoro::Task<void> ChatService::refreshReceipts(std::string peer)
{
    auto self = shared_from_this();
    const auto list = co_await m_chats->chats();
    for (const auto &summary : list) {
        if (summary.peerId != peer)
            continue;
        co_await m_vault->update([&](VaultTransaction &tx) { storeReceipts(tx, peer, summary); });
        break;
    }
}

QCoro::Task<void> ChatService::drainEmergencyDeclarations(std::string peer)
{
    auto self = shared_from_this();
    auto failure = std::make_shared<std::exception_ptr>();
    co_await keys::caught(drainDeclarations(peer), failure);
    if (*failure)
        qCInfo(lcChats) << "declarations wait for the next drain";
}

// Ends at the first failure other than a refusal; what is left waits in its order.
QCoro::Task<void> ChatService::drainDeclarations(std::string peer)
{
    if (m_disposed || !m_emergency.trust)
        co_return;
    const auto trust = co_await m_emergency.trust();
    if (!trust || m_disposed)
        co_return;
    std::vector<std::pair<std::int64_t, std::string>> waiting;
    std::map<std::string, Json> frames;
    // Named: g++ 12 destroys a closure made inside a co_await expression twice when it throws.
    const ChatVault::SyncBody collect = [&](VaultTransaction &tx) {
        for (const auto &key : tx.keys(declarationKey(peer, ""))) {
            auto value = tx.readLocal(key);
            if (!value || !value->is_object())
                continue;
            waiting.emplace_back(keys::integer(value, "sequence"), key);
            value->erase("sequence");
            frames[key] = std::move(*value);
        }
    };
    auto collecting = m_vault->update(collect);
    co_await std::move(collecting);
    std::sort(waiting.begin(), waiting.end());
    if (waiting.size() > kMaxDeclarationsPerDrain)
        waiting.resize(kMaxDeclarationsPerDrain);
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        if (m_disposed)
            co_return;
        const auto key = waiting[i].second;
        const auto frame = frames[key];
        const auto sender = peer;
        // Made before it is awaited: g++ 12 destroys an awaited call's arguments twice when it
        // throws.
        auto accepting = trust->accept(frame, sender);
        const bool accepted = co_await std::move(accepting);
        if (m_disposed)
            co_return;
        if (accepted && m_emergency.changed) {
            try {
                m_emergency.changed();
            } catch (...) { }
        }
        // Accepted or refused for good, it is handled.
        const ChatVault::SyncBody handled = [&key](VaultTransaction &tx) { tx.deleteLocal(key); };
        auto deleting = m_vault->update(handled);
        co_await std::move(deleting);
    }
}

} // namespace chats
