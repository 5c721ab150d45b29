#include "features/chats/application/chat_service.h"

#include "core/id/uuid.h"
#include "core/time/utc_time.h"
#include "features/chats/application/chat_service_keys.h"
#include "features/chats/domain/chat_failure.h"
#include "features/chats/domain/message_rules.h"

#include <QLoggingCategory>
#include <algorithm>
#include <qcoro/qcorotimer.h>

Q_LOGGING_CATEGORY(lcChats, "app.chats")

namespace chats {

namespace {

bool blockingFailure(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const ChatFailure &e) {
        return e.blocking();
    } catch (...) {
        return false;
    }
}

} // namespace

ChatService::ChatService(std::string accountId, std::shared_ptr<ChatVault> vault,
    std::shared_ptr<ChatsGateway> chats, std::shared_ptr<ChatStateSharing> states)
    : m_accountId(std::move(accountId))
    , m_vault(std::move(vault))
    , m_chats(std::move(chats))
    , m_states(std::move(states))
    , m_retryDelay([](int attempts) {
        return std::chrono::milliseconds(std::clamp(attempts, 1, 10) * 1000);
    })
    , m_safety(m_accountId)
{ }

void ChatService::checkText(const std::string &text)
{
    if (!textRuleHolds(text))
        throw ChatFailure("Введите от 1 до 8000 символов.");
}

QCoro::Task<void> ChatService::serial(std::string key, Operation operation)
{
    auto self = shared_from_this();
    // Every chat's work runs here: none for a peer that cannot be one.
    requirePeerId(key);
    auto &slot = m_serial[key];
    if (!slot)
        slot = std::make_unique<SerialGate>();
    SerialGate &gate = *slot;
    co_await gate.acquire();
    auto failure = std::make_shared<std::exception_ptr>();
    {
        SerialHold hold(gate);
        co_await keys::caught(operation(), failure);
        if (*failure && blockingFailure(*failure)) {
            m_consents.erase(key);
            auto pauseFailure = std::make_shared<std::exception_ptr>();
            co_await keys::caught(pausePending(key, std::nullopt), pauseFailure);
            if (*pauseFailure)
                qCWarning(lcChats) << "pausing after a blocking failure failed";
        }
    }
    if (*failure)
        std::rethrow_exception(*failure);
}

void ChatService::notifyOutgoing(const std::string &peer)
{
    if (m_disposed)
        return;
    for (const auto &listener : m_outgoing)
        listener(peer);
}

void ChatService::notifyIncoming(const std::string &peer)
{
    if (m_disposed)
        return;
    for (const auto &listener : m_incoming)
        listener(peer);
}

QCoro::Task<std::string> ChatService::queueSend(
    std::string peer, std::string text, QueueOptions options)
{
    auto self = shared_from_this();
    requirePeerId(peer);
    std::string listText = text;
    if (options.photo) {
        if (isBlank(text))
            listText = kPhotoPlaceholder;
        text = MessageRules::photoText(text);
    }
    checkText(text);
    Json extras {{"version", 1}, {"text", text}};
    if (options.photo)
        extras["photo"] = *options.photo;
    if (!validExtras(extras))
        throw ChatFailure("Фотография не прошла проверку.");

    const auto id = core::Uuid::generate().toString();
    const auto time = core::UtcTime::now();
    co_await m_vault->update([&](VaultTransaction &tx) {
        const auto orderKey = "outbox-order:" + peer;
        const auto order = keys::integer(tx.readLocal(orderKey), "value") + 1;
        tx.write(orderKey, Json {{"value", order}});
        const auto ttl = keys::integer(tx.readLocal("timer:" + peer), "ttl");
        Json consent = nullptr;
        if (const auto cached = m_consents.find(peer); cached != m_consents.end())
            consent = cached->second;
        else if (const auto stored = keys::text(tx.readLocal("queue-consent:" + peer), "id"))
            consent = *stored;

        Json record {{"version", 1}, {"id", id}, {"sender", m_accountId}, {"recipient", peer},
            {"text", text}, {"time", time.toIso8601()}};
        if (options.photo)
            record["photo"] = *options.photo;
        if (options.replyTo)
            record["replyTo"] = *options.replyTo;
        if (options.forwardedFrom) {
            // Cut whole characters only: half a surrogate pair would make the text unreadable.
            record["forwarded"]
                = cutUtf16(*options.forwardedFrom, MessageRules::kMaxForwardedUnits);
        }
        if (options.preview && text.find(options.preview->url) != std::string::npos)
            record["preview"] = options.preview->toJson();
        if (ttl > 0)
            record["ttl"] = ttl;
        // What receivers will check of the plaintext is checked before anything is stored.
        if (!validPlaintext(record, id, m_accountId, peer))
            throw ChatFailure(options.photo ? "Фотография не прошла проверку."
                                            : "Сообщение не прошло проверку. Проверьте пересылку "
                                              "и предпросмотр ссылки.");
        record["pending"] = true;
        record["queued"] = true;
        record["consentId"] = consent;
        record["paused"] = false;
        record["queueOrder"] = order;
        record["attempts"] = 0;
        tx.write(keys::message(peer, m_accountId, id), record);

        const auto draftKey = "draft:" + peer;
        const auto draft = keys::text(tx.readLocal(draftKey), "text");
        if (!draft || draft->empty() || *draft == text)
            tx.write(draftKey, Json {{"text", ""}});
        ChatPreview preview;
        preview.text = listText;
        preview.time = time;
        preview.own = true;
        preview.pending = true;
        auto previewJson = preview.toJson();
        previewJson["id"] = id;
        previewJson["photo"] = options.photo.has_value();
        tx.write("preview:" + peer, previewJson);
    });
    notifyOutgoing(peer);
    // Kept in the cache until its message is confirmed; a failure here is mended by the
    // reconciliation with the pending photos at the next start.
    if (const auto photos = m_photos; photos && options.photo) {
        try {
            co_await photos->retain(options.photo->at("id").get<std::string>());
        } catch (const std::exception &e) {
            qCWarning(lcChats) << "photo not retained:" << e.what();
        }
    }
    startPending();
    co_return id;
}

void ChatService::startPending()
{
    if (m_disposed)
        return;
    auto self = shared_from_this();
    [](std::shared_ptr<ChatService> service) -> QCoro::Task<void> {
        std::set<std::string> peers;
        try {
            co_await service->m_vault->update([&](VaultTransaction &tx) {
                for (const auto &key : tx.keys("message:")) {
                    const auto record = tx.readLocal(key);
                    if (record && keys::flag(*record, "queued") && keys::flag(*record, "pending")) {
                        const auto start = key.find(':') + 1;
                        peers.insert(key.substr(start, key.find(':', start) - start));
                    }
                }
            });
        } catch (const std::exception &e) {
            qCWarning(lcChats) << "outbox scan failed:" << e.what();
            co_return;
        }
        for (const auto &peer : peers)
            service->startPeer(peer);
    }(self);
}

void ChatService::startPeer(const std::string &peer)
{
    if (m_disposed)
        return;
    if (!m_running.insert(peer).second) {
        m_rerun.insert(peer);
        return;
    }
    runDrain(peer);
}

QCoro::Task<void> ChatService::runDrain(std::string peer)
{
    auto self = shared_from_this();
    auto failure = std::make_shared<std::exception_ptr>();
    co_await keys::caught(drainPeer(peer), failure);
    if (*failure)
        qCWarning(lcChats) << "a drain ended on a failure";
    m_running.erase(peer);
    if (m_rerun.erase(peer))
        startPeer(peer);
}

QCoro::Task<void> ChatService::drainPeer(std::string peer)
{
    while (!m_disposed) {
        std::optional<Json> head;
        co_await m_vault->update([&](VaultTransaction &tx) {
            std::optional<LocalMessage> first;
            for (auto &message : tx.pendingMessages(peer)) {
                if (!message.pending() || !keys::flag(message.map(), "queued"))
                    continue;
                const auto order = keys::integer(message.map(), "queueOrder");
                if (!first || order < keys::integer(first->map(), "queueOrder"))
                    first = message;
            }
            if (first)
                head = first->map();
        });
        if (!head)
            co_return;
        const LocalMessage message(*head);
        if (head->contains("sendError") || message.paused())
            co_return;
        auto attempt = std::make_shared<std::exception_ptr>();
        {
            if (!head->contains("ciphertext") || (*head)["ciphertext"].is_null()) {
                Json content {{"text", (*head)["text"]}};
                for (const char *key : {"replyTo", "forwarded"}) {
                    if (head->contains(key))
                        content[key] = (*head)[key];
                }
                if (const auto preview = message.preview())
                    content["preview"] = preview->toJson();
                if (head->contains("photo") && validPhotoDescriptor((*head)["photo"]))
                    content["photo"] = (*head)["photo"];
                if (head->contains("ttl"))
                    content["ttl"] = (*head)["ttl"];
                co_await keys::caught(enqueue(peer, content, {}, std::nullopt, *head), attempt);
            } else {
                co_await keys::caught(receive(peer), attempt);
            }
        }
        if (*attempt) {
            const auto failure = *attempt;
            if (m_disposed)
                co_return;
            int attempts = 0;
            bool blocking = false;
            std::optional<std::string> countedOn;
            try {
                std::rethrow_exception(failure);
            } catch (const ChatFailure &e) {
                blocking = e.blocking();
                countedOn = e.messageId();
            } catch (...) { }
            if (countedOn) {
                co_await m_vault->update([&](VaultTransaction &tx) {
                    attempts = static_cast<int>(keys::integer(
                        tx.readLocal(keys::message(peer, m_accountId, *countedOn)), "attempts"));
                });
            } else {
                attempts = co_await recordFailure(peer, message.id(), failure);
            }
            notifyOutgoing(peer);
            if (attempts == 0 || attempts >= 10 || blocking)
                co_return;
            // Waits in slices so that a disposed service ends its drain at once.
            const auto until = std::chrono::steady_clock::now() + m_retryDelay(attempts);
            while (!m_disposed && std::chrono::steady_clock::now() < until)
                co_await QCoro::sleepFor(std::chrono::milliseconds(50));
            continue;
        }
        notifyOutgoing(peer);
    }
}

QCoro::Task<int> ChatService::recordFailure(
    std::string peer, std::string id, std::exception_ptr failure)
{
    int attempts = 0;
    std::string text = "Не удалось отправить сообщение.";
    try {
        std::rethrow_exception(failure);
    } catch (const ChatFailure &e) {
        text = e.message();
    } catch (...) { }
    co_await m_vault->update([&](VaultTransaction &tx) {
        const auto key = keys::message(peer, m_accountId, id);
        auto record = tx.readLocal(key);
        if (!record || !keys::flag(*record, "pending"))
            return;
        attempts = static_cast<int>(keys::integer(record, "attempts")) + 1;
        (*record)["attempts"] = attempts;
        if (attempts >= 10)
            (*record)["sendError"] = text;
        tx.write(key, *record);
    });
    co_return attempts;
}

QCoro::Task<void> ChatService::retryPending(std::string peer, std::string id)
{
    auto self = shared_from_this();
    co_await m_vault->update([&](VaultTransaction &tx) {
        const auto key = keys::message(peer, m_accountId, id);
        auto record = tx.readLocal(key);
        if (!record || !keys::flag(*record, "pending"))
            return;
        (*record)["attempts"] = 0;
        record->erase("sendError");
        tx.write(key, *record);
    });
    notifyOutgoing(peer);
    startPeer(peer);
}

QCoro::Task<void> ChatService::resumePending(std::string peer)
{
    auto self = shared_from_this();
    auto failure = std::make_shared<std::exception_ptr>();
    Operation resume = [this, peer]() -> QCoro::Task<void> {
        const auto current = co_await consent(peer);
        const auto keys = co_await prepare(peer, current);
        if (!keys)
            throw ChatFailure("Ключи собеседника ещё не получены.");
        co_await receiveInside(peer);
        co_await m_vault->update([&](VaultTransaction &tx) {
            for (const auto &message : tx.pendingMessages(peer)) {
                auto record = message.map();
                record["consentId"] = current;
                record["paused"] = false;
                record["attempts"] = 0;
                record.erase("sendError");
                tx.write(keys::message(peer, m_accountId, message.id()), record);
            }
        });
        co_await flush(peer, current);
    };
    co_await keys::caught(withHistory(peer, std::move(resume)), failure);
    startPeer(peer);
    if (*failure)
        std::rethrow_exception(*failure);
}

QCoro::Task<void> ChatService::pausePending(std::string peer, std::optional<std::string> current)
{
    co_await m_vault->update([&](VaultTransaction &tx) {
        const auto stored = keys::text(tx.readLocal("queue-consent:" + peer), "id");
        for (const auto &message : tx.pendingMessages(peer)) {
            auto record = message.map();
            const bool hasConsent = record.contains("consentId") && record["consentId"].is_string();
            if (current && !stored && keys::flag(record, "queued") && !record.contains("ciphertext")
                && !hasConsent && !keys::flag(record, "paused")) {
                record["consentId"] = *current;
            } else if (current && hasConsent && record["consentId"] == *current) {
                continue;
            } else {
                record["paused"] = true;
            }
            tx.write(keys::message(peer, m_accountId, message.id()), record);
        }
    });
}

QCoro::Task<std::vector<LocalMessage>> ChatService::messages(std::string peer)
{
    std::vector<LocalMessage> result;
    co_await m_vault->update([&](VaultTransaction &tx) { result = tx.messages(peer); });
    co_return result;
}

QCoro::Task<void> ChatService::dispose()
{
    m_disposed = true;
    m_outgoing.clear();
    m_incoming.clear();
    closeSharedRuns();
    co_return;
}

} // namespace chats
