/*
 * Keeps an account's local key in a key-value store, sealed under a PIN-derived key or in plain
 * form, and limits how often a PIN may be tried. LocalPinStore writes and parses the record; its
 * unlock hands the decryption to LocalPinAttempts as a callback, which is counted in storage
 * before it runs. The record's salt ties the two together: a counter with another salt reads as
 * empty. Both classes read back what they write and fail if it differs. Attempts on one account
 * queue through a map shared by the whole process.
 */
#include "features/pin/legacy/local_pin_store.h"

#include "core/crypto/sealing.h"
#include "core/encoding/base64.h"
#include "core/session/completion.h"
#include "core/storage/key_value_store.h"
#include "features/pin/domain/pin_failure.h"
#include "features/pin/legacy/legacy_pin_crypto.h"

#include <QString>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <sodium.h>

namespace pin {

namespace {

constexpr const char *kDamagedRecord = "Локальная защита PIN повреждена.";
constexpr const char *kDamagedSecret = "Локальный секрет PIN повреждён.";
constexpr const char *kDamagedCounter = "Счётчик попыток локального PIN повреждён.";
// The 32-byte local key plus 40 bytes of nonce and tag.
constexpr std::size_t kSealedSize = 72;
constexpr qsizetype kCounterLimit = 512;

std::int64_t systemMillis()
{
    return core::UtcTime::now().microsecondsSinceEpoch() / 1000;
}

PinMillisClock orSystem(PinMillisClock clock)
{
    return clock ? std::move(clock) : PinMillisClock(systemMillis);
}

// The limits count UTF-16 units, as the stored text's readers elsewhere do.
bool longerThan(std::string_view text, qsizetype limit)
{
    // UTF-8 never needs fewer bytes than UTF-16 needs units, so a text within the limit in bytes
    // passes without a conversion.
    if (text.size() <= static_cast<std::size_t>(limit))
        return false;
    return QString::fromUtf8(text.data(), qsizetype(text.size())).size() > limit;
}

std::optional<std::int64_t> integerIn(
    const nlohmann::json &value, std::int64_t low, std::int64_t high)
{
    if (!value.is_number_integer())
        return std::nullopt;
    // The parser stores non-negative integers as unsigned. They are compared before the cast,
    // because 18446744073709551615 read as a signed number would turn into -1.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(high) || (low > 0 && number < std::uint64_t(low)))
            return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    const auto number = value.get<std::int64_t>();
    if (number < low || number > high)
        return std::nullopt;
    return number;
}

std::optional<Salt> saltOf(const nlohmann::json &value)
{
    if (!value.is_string())
        return std::nullopt;
    auto bytes = core::base64::decode(value.get<std::string>());
    if (!bytes || bytes->size() != PinCrypto::kSaltSize)
        return std::nullopt;
    return bytes;
}

// Sealing and opening must be given the same text for an account, so records already stored depend
// on this format.
std::string label(const std::string &accountId)
{
    return "vesk/local-pin/v1:" + accountId;
}

// sodium_memzero is used because a plain memset just before a string dies may be optimised away.
void wipe(std::string &text)
{
    sodium_memzero(text.data(), text.size());
}

// The last counted run of each account; the next one waits for it.
std::map<std::string, std::shared_ptr<core::session::Completion>> &pending()
{
    static std::map<std::string, std::shared_ptr<core::session::Completion>> runs;
    return runs;
}

// Needs a record with a salt; unlock checks that before it builds the callback. derive zeroes only
// the copy of the PIN it receives, so the shared text stays for the caller to wipe. A damaged
// sealed key cannot be told from a wrong PIN here: both end in the same failure.
QCoro::Task<core::SecretBytes> openSealed(
    std::shared_ptr<LocalPinRecord> record, std::shared_ptr<std::string> pin, std::string accountId)
{
    auto pinKey = co_await PinCrypto::derive(*pin, *record->salt);
    auto opened = core::sealing::open(pinKey.view(), record->data.view(), label(accountId));
    pinKey.clear();
    if (!opened)
        throw PinFailure("Неверный локальный PIN.");
    co_return std::move(*opened);
}

} // namespace

TextWipe::~TextWipe()
{
    wipe(m_text);
}

LocalPinStore::LocalPinStore(
    std::string accountId, std::shared_ptr<core::KeyValueStore> store, PinMillisClock clock)
    : m_accountId(std::move(accountId))
    , m_store(std::move(store))
    , m_clock(orSystem(std::move(clock)))
{ }

std::string LocalPinStore::storageKey(const std::string &accountId)
{
    return "zemaro.pin.local.v1." + accountId;
}

LocalPinRecord LocalPinStore::parse(std::string_view text)
{
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        throw PinFailure(kDamagedRecord);
    const auto field
        = [&json](const char *key) { return json.contains(key) ? json[key] : nlohmann::json(); };
    // A missing field reads as null and fails the same test as one of the wrong type.
    if (integerIn(field("version"), 1, 1) != 1 || !field("protected").is_boolean()
        || !field("data").is_string())
        throw PinFailure(kDamagedRecord);
    LocalPinRecord record;
    record.isProtected = field("protected").get<bool>();
    auto data = core::base64::decode(json["data"].get_ref<const std::string &>());
    // In the unprotected form this text is the local key itself in Base64, so it is zeroed before
    // the checks below can throw.
    if (json["data"].is_string())
        wipe(json["data"].get_ref<std::string &>());
    if (!data)
        throw PinFailure(kDamagedRecord);
    record.data = core::SecretBytes(*data);
    sodium_memzero(data->data(), data->size());
    // The flag and the length must agree: a protected record needs a salt and 72 bytes, an
    // unprotected one exactly 32. A plain key marked as protected is therefore refused and not
    // passed on to decryption.
    if (record.isProtected) {
        record.salt = saltOf(field("salt"));
        if (!record.salt || record.data.size() != kSealedSize)
            throw PinFailure(kDamagedRecord);
    } else if (record.data.size() != 32) {
        throw PinFailure(kDamagedRecord);
    }
    // An absent or null server salt means the PIN is bound to none; one that is present but
    // malformed makes the whole record damaged.
    const auto serverSalt = field("serverSalt");
    if (!serverSalt.is_null()) {
        record.serverSalt = saltOf(serverSalt);
        if (!record.serverSalt)
            throw PinFailure(kDamagedRecord);
    }
    return record;
}

QCoro::Task<std::optional<LocalPinRecord>> LocalPinStore::read() const
{
    auto text = co_await m_store->read(storageKey(m_accountId));
    if (!text)
        co_return std::nullopt;
    // Declared before parse runs, so the text is also zeroed when parse throws.
    const TextWipe wiping(*text);
    co_return parse(*text);
}

QCoro::Task<void> LocalPinStore::save(std::string text) const
{
    const TextWipe wiping(text);
    const auto name = storageKey(m_accountId);
    co_await m_store->write(name, text);
    // The write counts only when a read returns the identical text. The comparison is made before
    // the copy is wiped, as afterwards it would hold zeroes.
    auto back = co_await m_store->read(name);
    const bool same = back && *back == text;
    if (back)
        wipe(*back);
    if (!same)
        throw PinFailure("Не удалось сохранить локальную защиту PIN.");
}

QCoro::Task<void> LocalPinStore::protect(
    std::string pin, core::SecretBytes localKey, std::optional<Salt> serverSalt) const
{
    const TextWipe wiping(pin);
    if (localKey.size() != 32)
        throw PinFailure(kDamagedSecret);
    // Each call draws a new salt, even for the same PIN. This also restarts the attempt counter,
    // since LocalPinAttempts::read ignores a counter kept for another salt.
    const auto fresh = core::SecretBytes::random(PinCrypto::kSaltSize);
    const Salt salt(fresh.view().begin(), fresh.view().end());
    auto pinKey = co_await PinCrypto::derive(pin, salt);
    auto sealed = core::sealing::seal(pinKey.view(), localKey.view(), label(m_accountId));
    pinKey.clear();
    nlohmann::ordered_json json;
    json["version"] = 1;
    json["protected"] = true;
    json["salt"] = core::base64::encode(salt);
    json["serverSalt"] = serverSalt ? nlohmann::ordered_json(core::base64::encode(*serverSalt))
                                    : nlohmann::ordered_json();
    json["data"] = core::base64::encode(sealed);
    co_await save(json.dump());
}

QCoro::Task<core::SecretBytes> LocalPinStore::unlock(std::string pin, LocalPinRecord record) const
{
    const TextWipe wiping(pin);
    // Without protection there is nothing to check the PIN against: the key is returned whatever
    // was typed, and no attempt is counted.
    if (!record.isProtected)
        co_return record.data.copy();
    if (!record.salt)
        throw PinFailure(kDamagedRecord);
    // std::function needs a copyable callback, which shared pointers allow. openSealed takes its
    // own references, so the data lasts through its waits.
    auto sealed = std::make_shared<LocalPinRecord>(record.copy());
    auto typed = std::make_shared<std::string>(pin);
    const LocalPinAttempts attempts(m_accountId, m_store, m_clock);
    const LocalPinAttempts::Attempt attempt
        = [sealed, typed, accountId = m_accountId] { return openSealed(sealed, typed, accountId); };
    auto key = co_await attempts.run(*record.salt, attempt);
    wipe(*typed);
    co_return key;
}

QCoro::Task<void> LocalPinStore::remove(core::SecretBytes localKey) const
{
    if (localKey.size() != 32)
        throw PinFailure(kDamagedSecret);
    // Saved under the same storage key as the protected form, so it replaces the sealed key and
    // both salts.
    nlohmann::ordered_json json;
    json["version"] = 1;
    json["protected"] = false;
    json["data"] = core::base64::encode(localKey.view());
    localKey.clear();
    auto text = json.dump();
    wipe(json["data"].get_ref<std::string &>());
    co_await save(std::move(text));
}

QCoro::Task<std::optional<core::SecretBytes>> LocalPinStore::unprotectedKey() const
{
    auto record = co_await read();
    // None stands for two cases, no record and a protected one. A caller that answers none with a
    // new key must rule out the protected record first, or it would overwrite the sealed key.
    if (!record || record->isProtected)
        co_return std::nullopt;
    co_return std::move(record->data);
}

LocalPinAttempts::LocalPinAttempts(
    std::string accountId, std::shared_ptr<core::KeyValueStore> store, PinMillisClock clock)
    : m_accountId(std::move(accountId))
    , m_store(std::move(store))
    , m_clock(orSystem(std::move(clock)))
{ }

std::string LocalPinAttempts::storageKey(const std::string &accountId)
{
    return "zemaro.pin.attempts.v1." + accountId;
}

LocalPinAttempts::Counter LocalPinAttempts::parse(std::string_view text)
{
    if (longerThan(text, kCounterLimit))
        throw PinFailure(kDamagedCounter);
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object() || json.size() != 5)
        throw PinFailure(kDamagedCounter);
    const auto field
        = [&json](const char *key) { return json.contains(key) ? json[key] : nlohmann::json(); };
    // The end must stay a time the program can represent.
    constexpr std::int64_t kLatest = core::UtcTime::kMaxDaysFromEpoch * kDayMs;
    const auto version = integerIn(field("version"), 1, 1);
    // At most 9 can be stored, because the tenth attempt is written as 0 together with a lock.
    const auto attempts = integerIn(field("attempts"), 0, kAttemptsPerLock - 1);
    const auto level = integerIn(field("level"), 0, kMaxLevel);
    const auto until = field("lockedUntil");
    const auto lockedUntil = integerIn(until, 1, kLatest);
    if (!version || !field("salt").is_string() || !attempts || !level
        || !(until.is_null() || lockedUntil))
        throw PinFailure(kDamagedCounter);
    Counter counter;
    counter.salt = field("salt").get<std::string>();
    counter.attempts = int(*attempts);
    counter.level = int(*level);
    counter.lockedUntil = lockedUntil;
    return counter;
}

std::string LocalPinAttempts::write(const Counter &counter)
{
    nlohmann::ordered_json json;
    json["version"] = 1;
    json["salt"] = counter.salt;
    json["attempts"] = counter.attempts;
    json["level"] = counter.level;
    json["lockedUntil"] = counter.lockedUntil ? nlohmann::ordered_json(*counter.lockedUntil)
                                              : nlohmann::ordered_json();
    return json.dump();
}

QCoro::Task<LocalPinAttempts::Counter> LocalPinAttempts::read(const Salt &salt) const
{
    const auto base64 = core::base64::encode(salt);
    const auto text = co_await m_store->read(storageKey(m_accountId));
    if (!text)
        co_return Counter::empty(base64);
    auto counter = parse(*text);
    // A counter of an earlier local PIN does not carry over.
    if (counter.salt != base64)
        co_return Counter::empty(base64);
    co_return counter;
}

QCoro::Task<void> LocalPinAttempts::save(const Counter &counter) const
{
    const auto name = storageKey(m_accountId);
    const auto text = write(counter);
    co_await m_store->write(name, text);
    const auto back = co_await m_store->read(name);
    // A missing text also differs from what was written. runNow then stops before the attempt, so
    // no PIN is tried uncounted.
    if (back != text)
        throw PinFailure("Не удалось сохранить счётчик попыток PIN.");
}

// Queues behind the account's previous run, then does the work in runNow. The new entry is put in
// the map before the first wait, so a third call waits for the second and not for the first.
// Without these turns two runs could read the same counter and count as one attempt.
QCoro::Task<core::SecretBytes> LocalPinAttempts::run(Salt salt, Attempt attempt) const
{
    auto &runs = pending();
    const auto previous = runs[m_accountId];
    const auto mine = std::make_shared<core::session::Completion>();
    runs[m_accountId] = mine;
    const auto accountId = m_accountId;
    const auto finish = [accountId, mine] {
        auto &now = pending();
        const auto found = now.find(accountId);
        // A later run may have replaced the entry already; erasing that one would let the next
        // call skip the queue.
        if (found != now.end() && found->second == mine)
            now.erase(found);
        mine->fire();
    };
    if (previous)
        co_await *previous;
    try {
        auto key = co_await runNow(std::move(salt), std::move(attempt));
        finish();
        co_return key;
    } catch (...) {
        finish();
        throw;
    }
}

QCoro::Task<core::SecretBytes> LocalPinAttempts::runNow(Salt salt, Attempt attempt) const
{
    auto counter = co_await read(salt);
    const auto now = m_clock();
    if (counter.lockedUntil.value_or(0) > now)
        throw PinFailure("Слишком много попыток. Локальный PIN временно заблокирован.");
    // The attempt is counted as failed in advance, so ending the program during the derivation
    // does not give it back. With 9 stored at level 0, the tenth is saved as attempts 0, level 1
    // and a lock of one day. Later locks grow by a day each, up to seven days at level 6, where
    // the level stays.
    const int failures = counter.attempts + 1;
    if (failures == kAttemptsPerLock) {
        counter.attempts = 0;
        counter.lockedUntil = now + std::int64_t(counter.level + 1) * kDayMs;
        counter.level = std::min(counter.level + 1, kMaxLevel);
    } else {
        counter.attempts = failures;
        // An expired lock is cleared here, but the level is kept, so the next lock is longer.
        counter.lockedUntil.reset();
    }
    co_await save(counter);
    // Whatever this throws leaves the saved count in place, including a derivation that failed for
    // reasons other than the PIN.
    auto key = co_await attempt();
    try {
        // Success resets the level as well as the attempts, and lifts the lock that a correct
        // tenth try had just saved. If the reset cannot be stored, the key is withheld.
        co_await save(Counter::empty(counter.salt));
    } catch (...) {
        key.clear();
        throw;
    }
    co_return key;
}

QCoro::Task<std::optional<core::UtcTime>> LocalPinAttempts::lockedUntil(Salt salt) const
{
    const auto counter = co_await read(salt);
    if (!counter.lockedUntil)
        co_return std::nullopt;
    co_return core::UtcTime::fromMilliseconds(*counter.lockedUntil);
}

} // namespace pin
