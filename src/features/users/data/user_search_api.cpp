/*
 * Sends a search with the account's bearer secret and turns the answer into a UserSearchPage, or
 * throws UserSearchFailure with a text for the user. HTTP failures are translated by fromHttp(). A
 * decoded record is checked first as a whole, then for a refusal, then entry by entry, and the
 * page is returned only once the last entry has passed. The provider ties the active account's
 * secret to the shared HTTP client.
 */
#include "features/users/data/user_search_api.h"

#include "api/operations/accounts_api.h"
#include "api/serializer_registry.h"
#include "core/id/uuid.h"
#include "core/network/http_client_provider.h"
#include "core/network/http_types.h"
#include "core/state/container.h"
#include "features/accounts/application/account_providers.h"
#include "features/accounts/domain/nickname_rules.h"

#include <set>

namespace users {

namespace {

const char *const kRule
    = "Введите 2–31 символ ника, начиная с латинской буквы. Разделители . - и _ не могут идти "
      "подряд.";
const char *const kUnverified = "Не удалось проверить ответ сервера. Повторите поиск.";

UserSearchFailure fromHttp(const core::HttpFailure &failure)
{
    const auto &response = failure.response();
    // A failure without a response counts as status 0, which matches none of the codes below and
    // so ends in the connection message.
    const int status = response ? response->status : 0;
    if (status == 401)
        return UserSearchFailure("Сервер не подтвердил аккаунт. Данные на устройстве сохранены.");
    if (status == 429)
        return UserSearchFailure("Слишком много запросов. Подождите минуту и повторите поиск.");
    if (status == 400)
        return UserSearchFailure(kRule);
    return UserSearchFailure(
        "Не удалось выполнить поиск. Проверьте соединение и повторите попытку.");
}

std::optional<QString> textOf(const std::optional<std::string> &value)
{
    // An absent value stays absent and does not become an empty string, so search() can skip the
    // id check for a user without an avatar.
    return value ? std::optional(QString::fromStdString(*value)) : std::nullopt;
}

} // namespace

UserSearchApi::UserSearchApi(std::shared_ptr<api::AccountsApi> api, accounts::DeviceSecret secret)
    : m_api(std::move(api))
    , m_secret(std::move(secret))
{ }

bool UserSearchApi::validId(const QString &text)
{
    return core::isValidUuidText(text.toStdString());
}

QCoro::Task<UserSearchPage> UserSearchApi::search(QString query)
{
    api::CallOptions options;
    options.headers.set("Authorization", QByteArray::fromStdString(m_secret.bearer()));
    std::optional<api::Response<api::SearchUsersResponse>> answer;
    // Only HttpFailure is translated here. Other exceptions pass to the caller, where
    // UserSearchController replaces the text of a std::exception with its general message.
    try {
        auto response = co_await m_api->searchUsers(query.toStdString(), std::move(options));
        answer = std::move(response);
    } catch (const core::HttpFailure &failure) {
        throw fromHttp(failure);
    }
    if (!answer->record)
        throw UserSearchFailure(kUnverified);
    const api::SearchUsersResponse &record = *answer->record;
    // An answer that claims success and carries errors contradicts itself, and more than 20 users
    // breaks the page's limit; both are refused before any entry is read.
    if ((record.ok && record.errors)
        || record.users.size() > std::size_t(UserSearchRules::kMaxResults))
        throw UserSearchFailure(kUnverified);
    if (!record.ok) {
        // Both the errors object and its invalidQuery flag may be absent; either absence leads to
        // the general refusal.
        if (record.errors && record.errors->invalidQuery.value_or(false))
            throw UserSearchFailure(kRule);
        throw UserSearchFailure("Поиск отклонён. Повторите попытку.");
    }

    UserSearchPage page;
    page.hasMore = record.hasMore;
    std::set<QString> seen;
    for (const auto &item : record.users) {
        const QString id = QString::fromStdString(item.id);
        const QString nickname = QString::fromStdString(item.nickname);
        const auto avatarId = textOf(item.avatarId);
        // The prefix test relies on `query` being in lower case already: for "an", the nickname
        // "Anna" passes and "Hanna" refuses the answer. The insert comes last and both records the
        // id and detects a repeat, as `second` is false for an id already seen.
        if (!validId(id) || nickname.size() > UserSearchRules::kMaxTypedLength
            || !accounts::NicknameRules::validPrefix(nickname.trimmed())
            || !nickname.toLower().startsWith(query) || (avatarId && !validId(*avatarId))
            || !seen.insert(id).second)
            throw UserSearchFailure(kUnverified);
        page.users.push_back({id, nickname, textOf(item.displayName), avatarId,
            QString::fromStdString(item.relationshipStatus.value_or("none"))});
    }
    co_return page;
}

const core::state::Provider<UserSearchGateway> userSearchGatewayProvider {
    "userSearchGateway", [](core::state::Ref &ref) -> std::shared_ptr<UserSearchGateway> {
        const auto account = ref.watch(accounts::activeAccountProvider);
        const auto client = ref.watch(core::httpClientProvider);
        // Thrown while the provider is being read, before any request exists.
        if (!account || !account->isActive())
            throw UserSearchFailure("Сначала завершите регистрацию.");
        return std::make_shared<UserSearchApi>(
            std::make_shared<api::AccountsApi>(client, api::standardSerializers()),
            account->deviceSecret);
    }};

} // namespace users
