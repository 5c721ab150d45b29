#pragma once

// The device side of the four-digit PIN: the per-account keychain record that holds the 32-byte
// local key sealed under the PIN (or, once the PIN was removed, in plain form), and the counter
// of failed local attempts with its growing lock-outs.

#include "core/crypto/secret_bytes.h"
#include "core/time/utc_time.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>
#include <string_view>
#include <vector>

namespace core {
class KeyValueStore;
}

namespace pin {

using Salt = std::vector<std::uint8_t>;

struct LocalPinRecord
{
    bool isProtected = false;
    // Protected: nonce | sealed key | tag (72 bytes); not protected: the local key (32 bytes).
    core::SecretBytes data;
    std::optional<Salt> salt;
    std::optional<Salt> serverSalt;

    LocalPinRecord copy() const { return {isProtected, data.copy(), salt, serverSalt}; }
};

// Zeroes a PIN text when it goes out of scope, on every path.
class TextWipe
{
public:
    explicit TextWipe(std::string &text)
        : m_text(text)
    { }
    ~TextWipe();
    TextWipe(const TextWipe &) = delete;
    TextWipe &operator=(const TextWipe &) = delete;

private:
    std::string &m_text;
};

// Milliseconds since 1970-01-01 UTC; the system clock unless a test gives its own.
using PinMillisClock = std::function<std::int64_t()>;

class LocalPinStore
{
public:
    LocalPinStore(std::string accountId, std::shared_ptr<core::KeyValueStore> store,
        PinMillisClock clock = {});

    // "zemaro.pin.local.v1.<account>"
    static std::string storageKey(const std::string &accountId);
    // The stored text as a record; PinFailure "Локальная защита PIN повреждена." for anything but
    // the two written forms.
    static LocalPinRecord parse(std::string_view text);

    QCoro::Task<std::optional<LocalPinRecord>> read() const;
    // Seals `localKey` under a key of `pin` and a fresh salt, bound to `serverSalt`.
    QCoro::Task<void> protect(
        std::string pin, core::SecretBytes localKey, std::optional<Salt> serverSalt) const;
    // The local key; a protected record counts the attempt against the local limit.
    QCoro::Task<core::SecretBytes> unlock(std::string pin, LocalPinRecord record) const;
    // Keeps `localKey` in the not-protected form: the device has no local PIN any more.
    QCoro::Task<void> remove(core::SecretBytes localKey) const;
    QCoro::Task<std::optional<core::SecretBytes>> unprotectedKey() const;

private:
    QCoro::Task<void> save(std::string text) const;

    std::string m_accountId;
    std::shared_ptr<core::KeyValueStore> m_store;
    PinMillisClock m_clock;
};

class LocalPinAttempts
{
public:
    static constexpr int kAttemptsPerLock = 10;
    static constexpr int kMaxLevel = 6;
    static constexpr std::int64_t kDayMs = 86'400'000;

    struct Counter
    {
        std::string salt; // Base64 of the record's salt
        int attempts = 0;
        int level = 0;
        std::optional<std::int64_t> lockedUntil;
        bool operator==(const Counter &) const = default;
        static Counter empty(std::string salt)
        {
            Counter counter;
            counter.salt = std::move(salt);
            return counter;
        }
    };
    using Attempt = std::function<QCoro::Task<core::SecretBytes>()>;

    LocalPinAttempts(std::string accountId, std::shared_ptr<core::KeyValueStore> store,
        PinMillisClock clock = {});

    // "zemaro.pin.attempts.v1.<account>"
    static std::string storageKey(const std::string &accountId);
    // PinFailure "Счётчик попыток локального PIN повреждён." for anything but the written form.
    static Counter parse(std::string_view text);
    static std::string write(const Counter &counter);

    // Counts the attempt, then runs it; a success clears the counter. Runs of one account take
    // turns.
    QCoro::Task<core::SecretBytes> run(Salt salt, Attempt attempt) const;
    // The stored lock-out end, even when it lies in the past.
    QCoro::Task<std::optional<core::UtcTime>> lockedUntil(Salt salt) const;

private:
    QCoro::Task<core::SecretBytes> runNow(Salt salt, Attempt attempt) const;
    QCoro::Task<Counter> read(const Salt &salt) const;
    QCoro::Task<void> save(const Counter &counter) const;

    std::string m_accountId;
    std::shared_ptr<core::KeyValueStore> m_store;
    PinMillisClock m_clock;
};

} // namespace pin
