/*
 * Turns the server's contact-request answers into checked domain values. An operation starts a
 * typed API call with the account's bearer header; Private::call awaits it, maps HTTP failures,
 * serializes the record to ordered JSON and checks the envelope. Small readers then take that JSON
 * apart, and a field that breaks a rule ends the operation with one common ContactFailure. The API
 * clients and account data sit in a shared Private object that the coroutines copy before
 * awaiting. Only the existence check skips the envelope path.
 */
#include "features/contact_requests/data/contact_requests_api.h"

#include "api/operations/accounts_api.h"
#include "api/operations/contacts_api.h"
#include "api/serializer_registry.h"
#include "core/id/uuid.h"
#include "core/network/http_client_provider.h"
#include "core/network/http_types.h"
#include "core/state/container.h"
#include "features/accounts/application/account_providers.h"
#include "features/accounts/domain/nickname_rules.h"
#include "features/contacts/domain/contact.h"

#include <QString>
#include <set>

namespace contact_requests {

using contacts::ContactFailure;
using Json = nlohmann::ordered_json;

namespace {

const char *const kMalformed = "Не удалось проверить ответ сервера.";
constexpr int kMaxDisplayName = 64;

// [[noreturn]] lets callers dereference an optional or iterator right after the check that calls
// this.
[[noreturn]] void malformed()
{
    throw ContactFailure(kMalformed);
}

// Non-strings and unparsable text both give none, so the caller decides: readRequest refuses the
// answer, while an unreadable retry time is just dropped and does not replace the failure being
// built.
std::optional<core::UtcTime> timeOf(const Json &value)
{
    if (!value.is_string())
        return std::nullopt;
    try {
        return core::UtcTime::parse(value.get_ref<const std::string &>());
    } catch (...) {
        return std::nullopt;
    }
}

// "retry-after": whole seconds from now, else a date-time.
std::optional<core::UtcTime> retryAfter(const core::HttpFailure &failure)
{
    const auto &response = failure.response();
    if (!response)
        return std::nullopt;
    const auto header = response->headers.get("retry-after");
    if (!header)
        return std::nullopt;
    const QString text = QString::fromLatin1(*header).trimmed();
    // whole is false unless the entire text is a number: "120" gives a time two minutes from now,
    // while a date falls through to timeOf.
    bool whole = false;
    const qint64 seconds = text.toLongLong(&whole);
    // toLongLong accepts a leading plus sign, so "+5" is excluded by hand.
    if (whole && seconds >= 0 && !text.startsWith(u'+'))
        return core::UtcTime::fromMicroseconds(
            core::UtcTime::now().microsecondsSinceEpoch() + seconds * 1'000'000);
    return timeOf(Json(text.toStdString()));
}

// The failure carries no server code, so get and key, which turn certain codes into none, rethrow
// it. Status 0 stands for a failure without a response and keeps the general message.
ContactFailure fromHttp(const core::HttpFailure &failure)
{
    const auto &response = failure.response();
    const int status = response ? response->status : 0;
    std::string message = "Не удалось связаться с сервером. Сохранённую попытку можно повторить.";
    if (status == 401)
        message = "Сервер не подтвердил аккаунт.";
    else if (status == 429)
        message = "Слишком много запросов. Повторите позже.";
    return ContactFailure(std::move(message), std::nullopt, retryAfter(failure));
}

// The envelope of every answer but `exists`, read in the record's JSON form.
void checkEnvelope(const Json &body)
{
    if (!body.is_object())
        malformed();
    const auto ok = body.find("ok");
    if (ok == body.end() || !ok->is_boolean())
        malformed();
    const auto errors = body.find("errors");
    const bool hasErrors = errors != body.end() && !errors->is_null();
    if (ok->get<bool>() && !hasErrors)
        return;
    // Both members must agree: ok with errors, or a refusal without them, is malformed.
    if (ok->get<bool>() || !hasErrors || !errors->is_object())
        malformed();
    std::optional<std::string> code;
    // ordered_json keeps member order, so {"invalidUser": false, "retryLater": true,
    // "limitReached": true} gives retryLater. Flags that are not booleans are passed over.
    for (const auto &[name, flag] : errors->items()) {
        if (flag.is_boolean() && flag.get<bool>()) {
            code = name;
            break;
        }
    }
    if (!code)
        malformed();
    std::optional<core::UtcTime> retryAt;
    // A retryAt beside errors wins even when it is null or unreadable; the inner one is read only
    // if the outer member is absent.
    if (const auto at = body.find("retryAt"); at != body.end())
        retryAt = timeOf(*at);
    else if (const auto inner = errors->find("retryAt"); inner != errors->end())
        retryAt = timeOf(*inner);
    throw ContactFailure(ContactRequestsApi::errorMessage(*code), code, retryAt);
}

// An absent member and a null one are both none; another type refuses the answer instead of being
// converted.
std::optional<std::string> textOf(const Json &object, const char *name)
{
    const auto found = object.find(name);
    if (found == object.end() || found->is_null())
        return std::nullopt;
    if (!found->is_string())
        malformed();
    return found->get<std::string>();
}

std::string requiredText(const Json &object, const char *name)
{
    auto text = textOf(object, name);
    if (!text)
        malformed();
    return std::move(*text);
}

// QString::size counts UTF-16 units, so a character outside the basic plane uses two of the 64: 32
// such emoji fit, 33 do not.
bool validDisplayName(const std::optional<std::string> &name)
{
    return !name || QString::fromStdString(*name).size() <= kMaxDisplayName;
}

RequestPeer readPeer(const Json &entry)
{
    if (!entry.is_object())
        malformed();
    RequestPeer peer {requiredText(entry, "id"), requiredText(entry, "nickname"),
        textOf(entry, "displayName"), textOf(entry, "avatarId")};
    if (!core::isValidUuidText(peer.id)
        || !accounts::NicknameRules::validStored(QString::fromStdString(peer.nickname))
        || !validDisplayName(peer.displayName)
        || (peer.avatarId && !core::isValidUuidText(*peer.avatarId)))
        malformed();
    return peer;
}

// Checks the shape only, so the greeting and keys are still unverified JSON when they reach the
// caller.
std::optional<Json> objectOf(const Json &entry, const char *name)
{
    const auto found = entry.find(name);
    if (found == entry.end() || found->is_null())
        return std::nullopt;
    if (!found->is_object())
        malformed();
    return *found;
}

// The identifiers are checked first, because the peer is worked out from them: this account must
// be exactly one of the two sides. Callers pass null when the answer has no request member, and
// the object check refuses it.
ContactRequest readRequest(const Json &entry, const std::string &accountId)
{
    if (!entry.is_object())
        malformed();
    ContactRequest request;
    request.id = requiredText(entry, "id");
    request.senderId = requiredText(entry, "senderId");
    request.recipientId = requiredText(entry, "recipientId");
    if (!core::isValidUuidText(request.id) || !core::isValidUuidText(request.senderId)
        || !core::isValidUuidText(request.recipientId) || request.senderId == request.recipientId
        || (accountId != request.senderId && accountId != request.recipientId))
        malformed();
    const auto status = statusFromText(requiredText(entry, "status"));
    // value gives null for a missing member and timeOf turns null into none, so missing and
    // unreadable times fail in one check. Equal creation and expiry times are refused too.
    const auto createdAt = timeOf(entry.value("createdAt", Json()));
    const auto expiresAt = timeOf(entry.value("expiresAt", Json()));
    if (!status || !createdAt || !expiresAt || !(*expiresAt > *createdAt))
        malformed();
    request.status = *status;
    request.createdAt = *createdAt;
    request.expiresAt = *expiresAt;
    // The entry's name fields describe the other party.
    Json peer = entry;
    // The entry's own id is the request's, so the copy gets the other side's id before readPeer
    // sees it: for account A with sender A and recipient B it becomes B.
    peer["id"] = accountId == request.senderId ? request.recipientId : request.senderId;
    request.peer = readPeer(peer);
    request.consentId = textOf(entry, "consentId");
    if (request.consentId && !core::isValidUuidText(*request.consentId))
        malformed();
    request.greeting = objectOf(entry, "greeting");
    request.senderKey = objectOf(entry, "senderKey");
    request.recipientKey = objectOf(entry, "recipientKey");
    return request;
}

// True needs a non-empty cursor, since the caller would otherwise have nothing to continue from;
// false with a cursor is refused instead of silently ending the list.
std::optional<std::string> readCursor(const Json &body)
{
    const auto hasMore = body.find("hasMore");
    if (hasMore == body.end() || !hasMore->is_boolean())
        malformed();
    const auto cursor = body.find("nextCursor");
    const bool hasCursor = cursor != body.end() && !cursor->is_null();
    if (!hasMore->get<bool>()) {
        if (hasCursor)
            malformed();
        return std::nullopt;
    }
    if (!hasCursor || !cursor->is_string() || cursor->get_ref<const std::string &>().empty())
        malformed();
    return cursor->get<std::string>();
}

// Returns a reference into body, so body must outlive the loop over it. A long page is refused,
// not cut: 50 entries pass, 51 do not.
const Json &listOf(const Json &body, const char *name)
{
    const auto found = body.find(name);
    if (found == body.end() || !found->is_array() || found->size() > ContactRequestsApi::kMaxPage)
        malformed();
    return *found;
}

} // namespace

// Held by shared_ptr, so that a coroutine with its own copy can finish after the
// ContactRequestsApi object is gone.
struct ContactRequestsApi::Private
{
    std::shared_ptr<api::ContactsApi> contacts;
    std::shared_ptr<api::AccountsApi> accounts;
    std::string accountId;
    accounts::DeviceSecret secret;

    api::CallOptions options() const
    {
        api::CallOptions options;
        options.headers.set("Authorization", QByteArray::fromStdString(secret.bearer()));
        return options;
    }

    // Runs one operation: HTTP failures become ContactFailure; the answer is the record's JSON
    // form after the envelope check.
    template <class R> static QCoro::Task<Json> call(QCoro::Task<api::Response<R>> running)
    {
        // Assigned inside the try block and used after it; only the await is guarded, so failures
        // from the checks below pass through untouched.
        std::optional<api::Response<R>> answer;
        try {
            auto response = co_await std::move(running);
            answer = std::move(response);
        } catch (const core::HttpFailure &failure) {
            throw fromHttp(failure);
        }
        if (!answer->record)
            malformed();
        Json body = api::standardSerializers().serialize(*answer->record);
        checkEnvelope(body);
        co_return body;
    }
};

// The match is exact and case-sensitive, so "Pending" or an unknown status gives none, and
// readRequest then refuses the entry.
std::optional<ContactRequestStatus> statusFromText(std::string_view text)
{
    using S = ContactRequestStatus;
    for (const auto &[name, status] :
        {std::pair {"pending", S::pending}, std::pair {"accepted", S::accepted},
            std::pair {"rejected", S::rejected}, std::pair {"cancelled", S::cancelled},
            std::pair {"expired", S::expired}, std::pair {"closed", S::closed}}) {
        if (text == name)
            return status;
    }
    return std::nullopt;
}

// Several codes share a text, so decisions rest on the code, not the message: get treats
// requestUnavailable as none but not userNotFound, although both read the same.
std::string ContactRequestsApi::errorMessage(const std::string &code)
{
    if (code == "invalidUser")
        return "Выберите другого пользователя.";
    if (code == "requestUnavailable" || code == "userNotFound")
        return "Запрос или пользователь больше недоступен.";
    if (code == "requestConflict" || code == "attemptConflict")
        return "Сохранённая попытка отличается от серверной. Новая заявка не отправлена.";
    if (code == "limitReached" || code == "contactsLimitReached")
        return "Достигнут лимит контактов или запросов.";
    if (code == "retryLater")
        return "Повторный запрос пока недоступен.";
    if (code == "alreadyContact")
        return "Вы уже в контактах. Обновите список контактов.";
    if (code == "staleKey" || code == "keyStale")
        return "Ключ приветствия изменился. Повторите отправку.";
    if (code == "keyConflict")
        return "Служебный ключ отличается от сохранённого. Данные не изменены.";
    if (code == "keyRequired" || code == "keyUnavailable")
        return "Собеседник ещё не опубликовал ключ для приветствия.";
    if (code == "invalidState" || code == "requestClosed")
        return "Запрос уже завершён. Обновите список.";
    if (code == "invalidGreeting")
        return "Не удалось проверить зашифрованное приветствие.";
    return "Сервер отклонил операцию. Обновите список и повторите попытку.";
}

ContactRequestsApi::ContactRequestsApi(std::shared_ptr<api::ContactsApi> contacts,
    std::shared_ptr<api::AccountsApi> accounts, std::string accountId,
    accounts::DeviceSecret secret)
    : d(std::make_shared<Private>(
        Private {std::move(contacts), std::move(accounts), std::move(accountId), secret}))
{ }

QCoro::Task<RequestPage<ContactRequest>> ContactRequestsApi::requests(
    std::optional<std::string> cursor, bool incoming)
{
    // Copied before the first suspension, so the clients, secret and account id stay alive while
    // the call is awaited.
    const auto self = d;
    auto running = incoming ? self->contacts->listIncomingContactRequests(cursor, self->options())
                            : self->contacts->listOutgoingContactRequests(cursor, self->options());
    const Json body = co_await Private::call(std::move(running));
    RequestPage<ContactRequest> page;
    std::set<std::string> seen;
    for (const auto &entry : listOf(body, "requests")) {
        ContactRequest request = readRequest(entry, self->accountId);
        // The entry must fit the list's direction: this account is the recipient in the incoming
        // list and the sender in the outgoing one. The reference is used before request is moved.
        const std::string &own = incoming ? request.recipientId : request.senderId;
        // insert reports false for an id already seen; the set lives for one page, so it finds
        // repeats within that page.
        if (request.status != ContactRequestStatus::pending || own != self->accountId
            || !seen.insert(request.id).second)
            malformed();
        page.items.push_back(std::move(request));
    }
    page.nextCursor = readCursor(body);
    co_return page;
}

QCoro::Task<RequestPage<RequestPeer>> ContactRequestsApi::blocked(std::optional<std::string> cursor)
{
    const auto self = d;
    const Json body
        = co_await Private::call(self->contacts->listBlockedUsers(cursor, self->options()));
    RequestPage<RequestPeer> page;
    std::set<std::string> seen;
    for (const auto &entry : listOf(body, "users")) {
        RequestPeer peer = readPeer(entry);
        if (!seen.insert(peer.id).second)
            malformed();
        page.items.push_back(std::move(peer));
    }
    page.nextCursor = readCursor(body);
    co_return page;
}

QCoro::Task<ContactRequest> ContactRequestsApi::decide(std::string requestId, RequestAction action)
{
    const auto self = d;
    // An action other than accept and reject is sent as a cancellation, so a new RequestAction
    // value would need its own branch.
    auto running = action == RequestAction::accept
        ? self->contacts->acceptContactRequest(requestId, self->options())
        : action == RequestAction::reject
        ? self->contacts->rejectContactRequest(requestId, self->options())
        : self->contacts->cancelContactRequest(requestId, self->options());
    const Json body = co_await Private::call(std::move(running));
    ContactRequest request = readRequest(body.value("request", Json()), self->accountId);
    if (request.id != requestId)
        malformed();
    co_return request;
}

QCoro::Task<void> ContactRequestsApi::block(std::string userId, bool block)
{
    const auto self = d;
    auto running = block ? self->contacts->blockUser(userId, self->options())
                         : self->contacts->unblockUser(userId, self->options());
    // The body is dropped, but the await still matters: call throws when the envelope holds a
    // refusal.
    co_await Private::call(std::move(running));
}

QCoro::Task<ContactRequest> ContactRequestsApi::send(RequestSendAttempt attempt)
{
    const auto self = d;
    api::SendContactRequestRequest body {attempt.recipientId, std::nullopt};
    // An attempt stored without a greeting is sent without one. EncryptedGreeting is filled by
    // position, so the five values must follow its declaration order.
    if (attempt.greeting) {
        const auto &g = *attempt.greeting;
        body.greeting = api::EncryptedGreeting {
            g.protocolVersion, g.senderKeyId, g.recipientKeyId, g.nonce, g.ciphertext};
    }
    const Json answer = co_await Private::call(
        self->contacts->sendContactRequest(attempt.requestId, body, self->options()));
    ContactRequest request = readRequest(answer.value("request", Json()), self->accountId);
    // peer is the side that is not this account, so the comparison works whichever of the two is
    // named as sender.
    if (request.peer.id != attempt.recipientId)
        malformed();
    co_return request;
}

QCoro::Task<std::optional<ContactRequest>> ContactRequestsApi::get(std::string requestId)
{
    const auto self = d;
    std::optional<Json> body;
    try {
        auto answer
            = co_await Private::call(self->contacts->getContactRequest(requestId, self->options()));
        body = std::move(answer);
    } catch (const ContactFailure &failure) {
        // Only this code means that the request is gone. Other refusals, and HTTP failures with no
        // code, go on to the caller so they are not mistaken for a missing request.
        if (failure.serverCode() != "requestUnavailable")
            throw;
    }
    if (!body)
        co_return std::nullopt;
    ContactRequest request = readRequest(body->value("request", Json()), self->accountId);
    if (request.id != requestId)
        malformed();
    co_return request;
}

QCoro::Task<bool> ContactRequestsApi::exists(std::string requestId)
{
    const auto self = d;
    // No envelope here: HTTP failures reach the caller unchanged.
    const auto answer
        = co_await self->contacts->getContactRequestStatus(requestId, self->options());
    if (!answer.record || !answer.record->ok)
        malformed();
    co_return answer.record->exists;
}

QCoro::Task<std::optional<RequestPublicKey>> ContactRequestsApi::key(std::string userId)
{
    const auto self = d;
    std::optional<Json> body;
    try {
        auto answer
            = co_await Private::call(self->accounts->getProfileRequestKey(userId, self->options()));
        body = std::move(answer);
    } catch (const ContactFailure &failure) {
        // Both codes mean that the user has no key to offer. An ok answer without a key is
        // different: it is refused below, not returned as none.
        if (failure.serverCode() != "keyUnavailable" && failure.serverCode() != "keyRequired")
            throw;
    }
    if (!body)
        co_return std::nullopt;
    const auto key = body->find("key");
    if (key == body->end() || key->is_null())
        malformed();
    try {
        co_return RequestPublicKey::fromJson(*key);
    } catch (const core::FormatError &) {
        malformed();
    }
}

QCoro::Task<void> ContactRequestsApi::publishKey(RequestKeyPublication publication)
{
    const auto self = d;
    api::PublishProfileRequestKeyRequest body;
    body.keyId = publication.key.keyId;
    body.publicKey = publication.key.publicKey;
    body.protocolVersion = publication.key.protocolVersion;
    // Passed on as the key store prepared it: none for a first key, otherwise the id that was
    // current at that time.
    body.expectedCurrentKeyId = publication.expectedCurrentKeyId;
    const Json answer
        = co_await Private::call(self->accounts->publishProfileRequestKey(body, self->options()));
    const auto key = answer.find("key");
    if (key == answer.end() || key->is_null())
        malformed();
    try {
        // The server has to echo the published key, so a normal return means that it confirmed
        // this very key.
        if (!(RequestPublicKey::fromJson(*key) == publication.key))
            malformed();
    } catch (const core::FormatError &) {
        malformed();
    }
}

QCoro::Task<void> ContactRequestsApi::revokeKey(std::string keyId)
{
    const auto self = d;
    co_await Private::call(self->accounts->revokeProfileRequestKey(keyId, self->options()));
}

const core::state::Provider<ContactRequestsGateway> contactRequestsGatewayProvider {
    "contactRequestsGateway", [](core::state::Ref &ref) -> std::shared_ptr<ContactRequestsGateway> {
        // Both values are watched before the account check, so the dependency on them is
        // registered even when the build fails.
        const auto account = ref.watch(accounts::activeAccountProvider);
        const auto client = ref.watch(core::httpClientProvider);
        if (!account || !account->isActive())
            throw ContactFailure("Сначала завершите регистрацию.");
        return std::make_shared<ContactRequestsApi>(
            std::make_shared<api::ContactsApi>(client, api::standardSerializers()),
            std::make_shared<api::AccountsApi>(client, api::standardSerializers()), account->id,
            account->deviceSecret);
    }};

} // namespace contact_requests
