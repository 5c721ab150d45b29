/*
 * Fetches and removes contacts over the HTTP API and turns its answers into the app's own types
 * and failures. Both calls put the device secret into the Authorization header, map an HttpFailure
 * through fromHttp() and then check the record, since an answer that arrived may still lack one or
 * not be ok. list() also passes its entries through contactOf() before returning them. The
 * provider ties the gateway to the active account and the shared client.
 */
#include "features/contacts/data/contacts_api.h"

#include "api/operations/contacts_api.h"
#include "api/serializer_registry.h"
#include "core/id/uuid.h"
#include "core/network/http_client_provider.h"
#include "core/network/http_types.h"
#include "core/state/container.h"
#include "features/accounts/application/account_providers.h"
#include "features/accounts/domain/nickname_rules.h"

namespace contacts {

namespace {

const char *const kUnreadable = "Не удалось прочитать контакты.";

ContactFailure fromHttp(const core::HttpFailure &failure)
{
    const auto &response = failure.response();
    // Status 0 stands for no response at all. It ends in the connection message, as does any
    // status other than 401 and 429, for example 503.
    const int status = response ? response->status : 0;
    if (status == 401)
        return ContactFailure("Сервер не подтвердил аккаунт.");
    if (status == 429)
        return ContactFailure("Слишком много запросов. Подождите минуту.");
    return ContactFailure("Не удалось обновить контакты. Проверьте соединение.");
}

std::optional<QString> textOf(const std::optional<std::string> &value)
{
    return value ? std::optional(QString::fromStdString(*value)) : std::nullopt;
}

// Every rule of an entry.
std::optional<Contact> contactOf(const api::ContactItem &item)
{
    Contact contact {QString::fromStdString(item.id), QString::fromStdString(item.nickname),
        textOf(item.displayName), item.canMessage, textOf(item.consentId), textOf(item.avatarId),
        item.addedAt};
    // The nickname is checked in its converted form, which is why the contact is built before the
    // checks.
    if (!core::isValidUuidText(item.id) || !accounts::NicknameRules::validStored(contact.nickname))
        return std::nullopt;
    // A missing avatar is fine; one that is present must be a valid UUID.
    if (item.avatarId && !core::isValidUuidText(*item.avatarId))
        return std::nullopt;
    // This keeps the rule that canMessage implies a consent id. With canMessage false, the consent
    // id is neither required nor checked.
    if (item.canMessage && !(item.consentId && core::isValidUuidText(*item.consentId)))
        return std::nullopt;
    return contact;
}

} // namespace

ContactsApi::ContactsApi(std::shared_ptr<api::ContactsApi> api, accounts::DeviceSecret secret)
    : m_api(std::move(api))
    , m_secret(std::move(secret))
{ }

QCoro::Task<std::vector<Contact>> ContactsApi::list()
{
    api::CallOptions options;
    options.headers.set("Authorization", QByteArray::fromStdString(m_secret.bearer()));
    std::optional<api::Response<api::ContactsResponse>> answer;
    try {
        auto response = co_await m_api->listContacts(std::move(options));
        answer = std::move(response);
    } catch (const core::HttpFailure &failure) {
        throw fromHttp(failure);
    }
    // The record is tested before it is read. An empty list passes, 1000 entries pass and 1001 are
    // refused.
    if (!answer->record || !answer->record->ok
        || answer->record->contacts.size() > ContactsGateway::kMaxContacts)
        throw ContactFailure(kUnreadable);
    std::vector<Contact> contacts;
    contacts.reserve(answer->record->contacts.size());
    for (const auto &item : answer->record->contacts) {
        auto contact = contactOf(item);
        if (!contact)
            throw ContactFailure(kUnreadable);
        contacts.push_back(std::move(*contact));
    }
    co_return contacts;
}

QCoro::Task<void> ContactsApi::remove(QString userId)
{
    api::CallOptions options;
    options.headers.set("Authorization", QByteArray::fromStdString(m_secret.bearer()));
    std::optional<api::Response<api::RemoveContactResponse>> answer;
    try {
        auto response = co_await m_api->removeContact(userId.toStdString(), std::move(options));
        answer = std::move(response);
    } catch (const core::HttpFailure &failure) {
        throw fromHttp(failure);
    }
    // Returning normally means the server confirmed the removal; callers take the absence of an
    // exception as success.
    if (!answer->record || !answer->record->ok)
        throw ContactFailure("Не удалось подтвердить удаление контакта.");
}

const core::state::Provider<ContactsGateway> contactsGatewayProvider {"contactsGateway",
    [](core::state::Ref &ref) -> std::shared_ptr<ContactsGateway> {
        const auto account = ref.watch(accounts::activeAccountProvider);
        const auto client = ref.watch(core::httpClientProvider);
        if (!account || !account->isActive())
            throw ContactFailure("Сначала завершите регистрацию.");
        // The gateway holds its own copy of the secret, so a changed account needs a new gateway,
        // which the watch above brings about.
        return std::make_shared<ContactsApi>(
            std::make_shared<api::ContactsApi>(client, api::standardSerializers()),
            account->deviceSecret);
    },
    /*keepAlive=*/true};

} // namespace contacts
