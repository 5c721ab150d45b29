/*
 * Keeps one account in a key-value store, with its activation and the log-out marker as separate
 * records beside it. load prefers the current record, lays the activation over it, and falls back
 * to migrating the legacy record. save never rewrites an existing account record; an activation
 * goes under its own key. Writes are read back and compared, and removals in clear and
 * finishLogout are checked too, with a mismatch thrown as FormatError. A log-out spans two calls:
 * beginLogout leaves the marker, and finishLogout removes it after the account data.
 */
#include "features/accounts/data/secure_account_store.h"

#include "core/failure/failure.h"
#include "core/time/utc_time.h"
#include "features/accounts/domain/account_format.h"
#include "features/accounts/domain/account_id.h"

namespace accounts {

namespace {

using core::FormatError;

// A marker is the bare account id for a full log-out, or this prefix and the id for a local one.
constexpr std::string_view kLocalPrefix = "local:";

// The error names the record but leaves out its text, since an account record contains the device
// secret.
nlohmann::json decode(const std::string &text, const char *what)
{
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error &) {
        throw FormatError(std::string(what) + " is not JSON");
    }
}

// The identifier named by a log-out marker, validated.
std::string markerAccountId(const std::string &marker)
{
    std::string_view id = marker;
    if (id.starts_with(kLocalPrefix))
        id.remove_prefix(kLocalPrefix.size());
    if (!isValidAccountId(id))
        throw FormatError(format::kLogoutMarkerDamaged);
    return std::string(id);
}

// The activation record's creation time when it names `accountId`; none when it is malformed
// or names another account (it is then left alone).
std::optional<core::UtcTime> activationTime(const std::string &text, const std::string &accountId)
{
    // With exceptions off, a syntax error yields a discarded value. That is not an object, so the
    // next test covers it as well.
    const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!json.is_object())
        return std::nullopt;
    const auto id = json.find("accountId");
    const auto created = json.find("createdAt");
    if (id == json.end() || !id->is_string() || *id != accountId || created == json.end()
        || !created->is_string())
        return std::nullopt;
    try {
        return core::UtcTime::parse(created->get<std::string>());
    } catch (const core::TimeFormatError &) {
        return std::nullopt;
    }
}

// createdAt is dereferenced without a check, so the account must have one; save tests this before
// calling.
std::string activationText(const StoredAccount &account)
{
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["accountId"] = account.id;
    json["createdAt"] = account.createdAt->toIso8601();
    return json.dump();
}

} // namespace

SecureAccountStore::SecureAccountStore(
    std::shared_ptr<core::KeyValueStore> current, std::shared_ptr<core::KeyValueStore> legacy)
    : m_current(std::move(current))
    , m_legacy(std::move(legacy))
{ }

QCoro::Task<std::optional<StoredAccount>> SecureAccountStore::load()
{
    if (const auto text = co_await m_current->read(kAccountKey)) {
        StoredAccount account = StoredAccount::fromJson(decode(*text, "account record"));
        // A migration may have stopped between writing the new record and removing the old one, so
        // the leftover is removed on every load that finds a current record.
        co_await m_legacy->remove(kLegacyKey);
        StoredAccount applied = co_await applyActivation(std::move(account));
        co_return applied;
    }
    const auto legacy = co_await m_legacy->read(kLegacyKey);
    if (!legacy)
        co_return std::nullopt;
    StoredAccount account = StoredAccount::fromJson(decode(*legacy, "legacy account record"));
    // The current store is empty here, so save takes its first-write path. The legacy record goes
    // only after the new text has been compared, so a failure before that leaves it for the next
    // load.
    co_await save(account);
    const auto migrated = co_await m_current->read(kAccountKey);
    if (migrated != account.toJsonText())
        throw FormatError(format::kMigrationUnverified);
    co_await m_legacy->remove(kLegacyKey);
    co_return account;
}

// The stored record stays pending even after activation. The creation time is added to the loaded
// copy each time, and an activation record that does not fit leaves the account pending instead of
// failing the load.
QCoro::Task<StoredAccount> SecureAccountStore::applyActivation(StoredAccount account)
{
    if (account.isActive())
        co_return account;
    const auto text = co_await m_current->read(kActivationKey);
    if (!text)
        co_return account;
    if (const auto createdAt = activationTime(*text, account.id))
        co_return account.activate(*createdAt);
    co_return account;
}

QCoro::Task<void> SecureAccountStore::save(StoredAccount account)
{
    const auto storedText = co_await m_current->read(kAccountKey);
    if (!storedText) {
        const std::string text = account.toJsonText();
        co_await m_current->write(kAccountKey, text);
        const auto written = co_await m_current->read(kAccountKey);
        // A missing record compares unequal to the text, so a write that left nothing behind fails
        // here too.
        if (written != text)
            throw FormatError(format::kAccountUnverified);
        co_return;
    }
    const StoredAccount stored = StoredAccount::fromJson(decode(*storedText, "account record"));
    // The id alone is not enough: the secret and both names must match as well. createdAt is left
    // out because it is what an activation changes.
    if (stored.id != account.id || !(stored.deviceSecret == account.deviceSecret)
        || stored.nickname != account.nickname || stored.displayName != account.displayName)
        throw FormatError(format::kAccountReplaced);
    // Saving the same account while it is still pending writes nothing and succeeds, so a repeated
    // save does no harm.
    if (account.isActive() && !stored.isActive() && account.createdAt) {
        // Read back like every other write that matters: a lost activation would leave the
        // account pending and send the next start through registration again.
        const std::string text = activationText(account);
        co_await m_current->write(kActivationKey, text);
        const auto written = co_await m_current->read(kActivationKey);
        if (written != text)
            throw FormatError(format::kActivationUnverified);
    }
}

// For the id X the marker is "X", or "local:X" when `local` is set. An earlier marker is
// overwritten.
QCoro::Task<void> SecureAccountStore::beginLogout(std::string accountId, bool local)
{
    if (!isValidAccountId(accountId))
        throw FormatError(format::kBadLogoutAccount);
    const std::string marker = local ? std::string(kLocalPrefix) + accountId : accountId;
    co_await m_current->write(kLogoutKey, marker);
    const auto written = co_await m_current->read(kLogoutKey);
    if (written != marker)
        throw FormatError(format::kLogoutUnverified);
}

QCoro::Task<std::optional<std::string>> SecureAccountStore::readMarker()
{
    co_return co_await m_current->read(kLogoutKey);
}

QCoro::Task<std::optional<std::string>> SecureAccountStore::pendingLogoutAccountId()
{
    const auto marker = co_await readMarker();
    if (!marker)
        co_return std::nullopt;
    co_return markerAccountId(*marker);
}

QCoro::Task<bool> SecureAccountStore::pendingLocalLogout()
{
    const auto marker = co_await readMarker();
    if (!marker)
        co_return false;
    // Called only for its check: a damaged marker throws here instead of being answered with true
    // or false.
    markerAccountId(*marker);
    co_return marker->starts_with(kLocalPrefix);
}

// The legacy record goes first. If it outlived the current one after an interruption, the next
// load would migrate it and bring the account back.
QCoro::Task<void> SecureAccountStore::clear()
{
    co_await m_legacy->remove(kLegacyKey);
    co_await m_current->remove(kActivationKey);
    co_await m_current->remove(kAccountKey);
    // Each result in its own variable: a co_await inside a larger expression trips g++ 12.
    const auto legacyLeft = co_await m_legacy->read(kLegacyKey);
    const auto activationLeft = co_await m_current->read(kActivationKey);
    const auto accountLeft = co_await m_current->read(kAccountKey);
    if (legacyLeft || activationLeft || accountLeft)
        throw FormatError(format::kAccountSurvived);
}

QCoro::Task<void> SecureAccountStore::finishLogout()
{
    // If clear throws, the marker stays, so pendingLogoutAccountId still names the account and the
    // log-out can be taken up again.
    co_await clear();
    co_await m_current->remove(kLogoutKey);
    const auto markerLeft = co_await m_current->read(kLogoutKey);
    if (markerLeft)
        throw FormatError(format::kLogoutSurvived);
}

} // namespace accounts
