#include "features/chats/data/chats_api.h"

#include "api/operations/chats_api.h"
#include "api/serializer_registry.h"
#include "core/network/http_types.h"
#include "features/chats/domain/chat_failure.h"
#include "features/chats/domain/message_rules.h"

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcChats)

namespace chats {

namespace {

const char *kContactRequired = "Переписка недоступна. Требуется принятый запрос в контакты.";

bool flag(const std::optional<bool> &value)
{
    return value.value_or(false);
}

template <class T> const T &body(const api::Response<T> &response)
{
    static const T empty {};
    return response.record ? *response.record : empty;
}

template <class E> bool noErrors(const std::optional<E> &errors)
{
    return !errors || *errors == E {};
}

api::CallOptions auth(const std::string &secret)
{
    api::CallOptions options;
    options.headers.set("Authorization", QByteArray("Bearer ") + QByteArray::fromStdString(secret));
    return options;
}

WireMessage toWire(const api::EncryptedMessage &m)
{
    return WireMessage {m.messageId, m.senderId, m.sequence, m.messageType, m.ciphertext,
        m.deleted.value_or(false), m.purged.value_or(false), m.photoId};
}

const char *kNoConnection
    = "Нет связи с сервером. Исходящие сообщения сохранены; нажмите «Повторить».";

// The screen gets one sentence per refused status; what actually happened (the status, a
// time-out, a certificate the client would not trust) goes to the log.
void logTransport(const core::HttpFailure &e)
{
    qCWarning(lcChats).nospace() << "chat request failed: " << e.requestDescription() << " "
                                 << e.code().c_str() << " status "
                                 << (e.response() ? e.response()->status : 0) << ": "
                                 << e.cause().c_str();
}

ChatFailure transportFailure(const core::HttpFailure &e)
{
    logTransport(e);
    switch (e.response() ? e.response()->status : 0) {
    case 401:
        return ChatFailure("Сервер не подтвердил аккаунт.");
    case 403:
        return ChatFailure("Нет доступа к операции.");
    case 400:
        return ChatFailure("Сервер отклонил формат запроса.");
    case 429:
        return ChatFailure("Слишком много запросов. Подождите минуту.");
    default:
        return ChatFailure(kNoConnection);
    }
}

// An unreadable body without its answer's status reads like no answer at all.
ChatFailure unreadableAnswer(const core::FormatError &e)
{
    qCWarning(lcChats) << "chat answer unreadable:" << e.what();
    return ChatFailure(kNoConnection);
}

[[noreturn]] void rethrowTransport()
{
    try {
        throw;
    } catch (const core::HttpFailure &e) {
        throw transportFailure(e);
    } catch (const core::FormatError &e) {
        throw unreadableAnswer(e);
    }
}

} // namespace

ChatsApi::ChatsApi(std::shared_ptr<core::HttpClient> client, std::string deviceSecret)
    : m_api(std::make_unique<api::ChatsApi>(std::move(client), api::standardSerializers()))
    , m_deviceSecret(std::move(deviceSecret))
{ }

ChatsApi::~ChatsApi() = default;

QCoro::Task<std::optional<ChatPublicKeys>> ChatsApi::keys(std::string peer)
{
    api::Response<api::GetChatKeysResponse> response;
    try {
        response = co_await m_api->getChatKeys(peer, auth(m_deviceSecret));
    } catch (...) {
        rethrowTransport();
    }
    const auto &r = body(response);
    const bool ok = response.record && r.ok;
    if (ok && noErrors(r.errors)) {
        if (!r.keys)
            throw ChatFailure("Ответ сервера не содержит ключей.");
        const auto &k = *r.keys;
        co_return ChatPublicKeys {Json {{"registrationId", k.registrationId},
            {"identityKey", k.identityKey}, {"preKey", k.preKey}, {"signedPreKey", k.signedPreKey},
            {"signedPreKeySignature", k.signedPreKeySignature}, {"kyberPreKey", k.kyberPreKey},
            {"kyberPreKeySignature", k.kyberPreKeySignature}}};
    }
    if (!ok && !r.keys && r.errors) {
        if (flag(r.errors->mutualContactsRequired))
            throw ChatFailure(kContactRequired, false, true);
        if (flag(r.errors->keysRequired))
            co_return std::nullopt;
    }
    if (!ok && !r.keys)
        throw ChatFailure("Сервер отклонил получение ключей.");
    throw ChatFailure("Не удалось проверить ответ сервера.");
}

QCoro::Task<void> ChatsApi::publish(std::string peer, ChatPublicKeys keys, std::string consent)
{
    const auto &m = keys.map;
    api::PublishChatKeysRequest request {consent,
        api::ChatKeyBundle {m.value("registrationId", std::int64_t {0}),
            m.value("identityKey", std::string()), m.value("preKey", std::string()),
            m.value("signedPreKey", std::string()), m.value("signedPreKeySignature", std::string()),
            m.value("kyberPreKey", std::string()), m.value("kyberPreKeySignature", std::string())}};
    api::Response<api::PublishKeysResponse> response;
    try {
        response = co_await m_api->publishChatKeys(peer, request, auth(m_deviceSecret));
    } catch (...) {
        rethrowTransport();
    }
    const auto &r = body(response);
    if (response.record && r.ok && noErrors(r.errors))
        co_return;
    // An answer without a body is a refusal that names no reason.
    if (!response.record || !r.ok) {
        const auto e = r.errors.value_or(api::PublishKeysErrors {});
        if (flag(e.consentChanged))
            throw ChatFailure("Согласие на переписку изменилось. Обновите контакт.", false, true);
        if (flag(e.contactRequired))
            throw ChatFailure("Переписка доступна после принятия запроса в контакты.", false, true);
        if (flag(e.invalidKeys))
            throw ChatFailure("Сервер отклонил пакет ключей.");
        if (flag(e.keyConflict))
            throw ChatFailure("Ключи чата уже опубликованы. Сохранённые ключи не изменены.", false,
                false, std::nullopt, kKeyConflictCode);
        throw ChatFailure("Сервер отклонил публикацию ключей.");
    }
    throw ChatFailure("Не удалось проверить ответ сервера.");
}

QCoro::Task<std::vector<ChatSummary>> ChatsApi::chats()
{
    api::Response<api::ChatListResponse> response;
    try {
        response = co_await m_api->listChats(auth(m_deviceSecret));
    } catch (...) {
        rethrowTransport();
    }
    const auto refuse = [] { return ChatFailure("Не удалось проверить список чатов."); };
    if (!response.record || !response.record->ok)
        throw refuse();
    const auto &list = response.record->chats;
    if (list.size() > kMaxChats)
        throw refuse();
    for (const auto &s : list) {
        const auto within = [&](std::int64_t v) { return v >= 0 && v <= s.lastSequence; };
        if (!validUuidText(s.peerId) || !validUuidText(s.consentId) || s.lastSequence < 0
            || !within(s.lastIncomingSequence) || !within(s.readSequence) || !within(s.unreadCount)
            || !within(s.peerDeliveredSequence) || !within(s.peerReadSequence))
            throw refuse();
    }
    co_return list;
}

QCoro::Task<WireMessage> ChatsApi::send(OutgoingPost post)
{
    api::SendMessageRequest request {post.messageId, post.type, post.ciphertext, post.consentId,
        post.relatedMessageId, post.photoId};
    api::Response<api::SendMessageResponse> response;
    try {
        response = co_await m_api->sendChatMessage(post.peer, request, auth(m_deviceSecret));
    } catch (...) {
        rethrowTransport();
    }
    const auto &r = body(response);
    if (response.record && r.ok && noErrors(r.errors)) {
        if (!r.message)
            throw ChatFailure("Ответ сервера не содержит подтверждения сообщения.");
        co_return toWire(*r.message);
    }
    if (!response.record || !r.ok) {
        const auto e = r.errors.value_or(api::SendMessageErrors {});
        if (flag(e.consentChanged))
            throw ChatFailure(
                "Согласие на переписку изменилось. Отправка остановлена.", false, true);
        if (flag(e.mutualContactsRequired))
            throw ChatFailure(kContactRequired, false, true);
        if (flag(e.invalidMessage))
            throw ChatFailure("Сервер отклонил зашифрованный пакет.");
        if (flag(e.keysRequired))
            throw ChatFailure("Ключи собеседника ещё не получены. Они появятся, когда он запустит "
                              "приложение.");
        if (flag(e.messageConflict))
            throw ChatFailure(
                "Идентификатор сообщения уже использован. Исходящее сообщение сохранено.");
        throw ChatFailure("Сервер отклонил сообщение. Исходящее сообщение сохранено.");
    }
    throw ChatFailure("Не удалось проверить ответ сервера.");
}

QCoro::Task<WirePage> ChatsApi::sync(
    std::string peer, std::int64_t after, std::optional<std::int64_t> confirmed)
{
    api::Response<api::SyncMessagesResponse> response;
    try {
        response = co_await m_api->syncChatMessages(peer, after, confirmed, auth(m_deviceSecret));
    } catch (...) {
        rethrowTransport();
    }
    const auto &r = body(response);
    if (response.record && r.ok && noErrors(r.errors)) {
        if (!r.page)
            throw ChatFailure("Ответ сервера не содержит страницы сообщений.");
        WirePage page {{}, r.page->nextCursor, r.page->hasMore};
        for (const auto &m : r.page->messages)
            page.messages.push_back(toWire(m));
        co_return page;
    }
    if (!response.record || !r.ok) {
        const auto e = r.errors.value_or(api::SyncMessagesErrors {});
        if (flag(e.mutualContactsRequired))
            throw ChatFailure(kContactRequired, false, true);
        if (flag(e.invalidCursor))
            throw ChatFailure("Сервер отклонил курсор сообщений. История сохранена.");
        throw ChatFailure("Сервер отклонил синхронизацию. История сохранена.");
    }
    throw ChatFailure("Не удалось проверить ответ сервера.");
}

QCoro::Task<void> ChatsApi::deleteForEveryone(std::string peer, std::string id)
{
    api::Response<api::DeleteMessageResponse> response;
    try {
        response = co_await m_api->deleteChatMessage(peer, id, auth(m_deviceSecret));
    } catch (const core::HttpFailure &e) {
        if (!e.response()) {
            logTransport(e);
            throw ChatFailure("Нет связи с сервером. Удалить у всех можно только при подключении.");
        }
        throw transportFailure(e);
    } catch (const core::FormatError &e) {
        throw unreadableAnswer(e);
    }
    if (response.record && response.record->errors && flag(response.record->errors->notFound))
        co_return;
    if (response.record && response.record->ok && !response.record->errors)
        co_return;
    throw ChatFailure("Не удалось удалить сообщение у обоих.");
}

QCoro::Task<void> ChatsApi::markRead(std::string peer, std::int64_t sequence, bool share)
{
    api::Response<api::ReadMessagesResponse> response;
    try {
        response = co_await m_api->readChatMessages(
            peer, api::ReadMessagesRequest {sequence, share}, auth(m_deviceSecret));
    } catch (...) {
        rethrowTransport();
    }
    if (response.record && response.record->ok)
        co_return;
    if (response.record && response.record->errors
        && flag(response.record->errors->mutualContactsRequired))
        throw ChatFailure(kContactRequired);
    throw ChatFailure("Сервер отклонил отметку прочтения.");
}

} // namespace chats
