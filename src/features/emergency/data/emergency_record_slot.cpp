/*
 * Guards one sealed keychain entry for an account and device, and puts every use of it in order.
 * An operation goes through serial(), which checks validity, enters the account's barrier and
 * hands over to runQueued(); that waits for the entry's earlier operation, checks again, derives
 * the key and runs the body. read() and write() neither queue nor seal, so they belong inside such
 * a body, together with seal() and open(). Once closed, a slot stays closed, and check() then
 * throws through the owner's fail callback.
 */
#include "features/emergency/data/emergency_record_slot.h"

#include "core/crypto/sealing.h"
#include "core/encoding/base64.h"
#include "core/session/completion.h"
#include "core/session/pin_operation_barrier.h"
#include "core/storage/key_value_store.h"
#include "features/emergency/domain/emergency_bytes.h"
#include "features/emergency/domain/emergency_failure.h"
#include "features/emergency/domain/emergency_id.h"

#include <map>
#include <sodium.h>

namespace emergency {
namespace {

// The completion of the operation queued last on each entry, shared by all store objects.
std::map<std::string, std::shared_ptr<core::session::Completion>> &entryQueues()
{
    static std::map<std::string, std::shared_ptr<core::session::Completion>> queues;
    return queues;
}

// Turns the throwing id check into a yes or no, so that a malformed id ends in check() with the
// owner's failure like the other conditions.
bool validId(const std::string &id)
{
    try {
        validateEmergencyId(id);
        return true;
    } catch (const EmergencyFormatError &) {
        return false;
    }
}

} // namespace

EmergencyRecordSlot::EmergencyRecordSlot(std::shared_ptr<core::KeyValueStore> keychain,
    core::session::PinOperationBarrier &barrier, core::session::PinEnvelopeIdentity identity,
    std::string prefix, std::string contextLabel, LocalKey localKey, Validity validity, Fail fail)
    : m_keychain(std::move(keychain))
    , m_barrier(barrier)
    , m_identity(std::move(identity))
    , m_entryName(entryName(prefix, m_identity.accountId, m_identity.deviceId))
    , m_context(contextLabel + "|" + m_identity.accountId + "|" + m_identity.deviceId)
    , m_localKey(std::move(localKey))
    , m_validity(std::move(validity))
    , m_fail(std::move(fail))
    , m_generation(barrier.generation(m_identity.accountId))
{ }

EmergencyRecordSlot::~EmergencyRecordSlot()
{
    if (m_release)
        m_release();
}

std::string EmergencyRecordSlot::entryName(
    const std::string &prefix, const std::string &accountId, const std::string &deviceId)
{
    return prefix + accountId + "." + deviceId;
}

void EmergencyRecordSlot::own(std::function<void()> close)
{
    // Kept as well as registered, because check() and a cancelled operation must close the whole
    // owner, not just this slot.
    m_onClose = close;
    m_release = m_barrier.own(m_identity.accountId, [close]() -> QCoro::Task<void> {
        close();
        co_return;
    });
}

void EmergencyRecordSlot::close()
{
    if (m_closed)
        return;
    // Set before the release runs, so a close() that comes back in through the callback returns at
    // once.
    m_closed = true;
    if (auto release = std::exchange(m_release, nullptr))
        release();
}

void EmergencyRecordSlot::check()
{
    // A closed slot does not ask for the local key at all; the empty span then stands in for it.
    const auto key = m_closed ? std::span<const std::uint8_t>() : m_localKey();
    const bool valid = !m_closed && m_validity() && key.size() == 32 && !allZero(key)
        && m_barrier.generation(m_identity.accountId) == m_generation
        && validId(m_identity.accountId) && validId(m_identity.deviceId);
    if (!valid) {
        if (m_onClose)
            m_onClose();
        else
            close();
        m_fail();
    }
}

QCoro::Task<void> EmergencyRecordSlot::serial(Body body)
{
    check();
    const core::session::PinOperationBarrier::Cancel cancel = [this] {
        if (m_onClose)
            m_onClose();
        else
            close();
    };
    // Plain lambdas around member coroutines: the closures of coroutine lambdas do not live as
    // long as their frames here.
    const core::session::PinOperationBarrier::Body operation
        = [this, body] { return runQueued(body); };
    return m_barrier.run(m_identity.accountId, operation, cancel);
}

QCoro::Task<void> EmergencyRecordSlot::runQueued(Body body)
{
    auto &queues = entryQueues();
    const auto name = m_entryName;
    // Each operation waits for the one queued just before it. With A, B and C queued on one entry,
    // B awaits A's completion and C awaits B's, while the map holds only C's.
    const auto previous = queues[name];
    const auto mine = std::make_shared<core::session::Completion>();
    queues[name] = mine;
    const auto finish = [name, mine] {
        mine->fire();
        auto &all = entryQueues();
        // Only the last in line removes the entry: when A finishes while B waits, the map already
        // holds B's completion and must keep it for whoever comes next.
        if (const auto it = all.find(name); it != all.end() && it->second == mine)
            all.erase(it);
    };
    std::exception_ptr failure;
    try {
        if (previous)
            co_await *previous;
        // The wait may have been long, so the session can have ended or the account's generation
        // moved on since serial() checked.
        check();
        const core::SecretBytes localKey(m_localKey());
        const auto key = core::sealing::derive(localKey.view(), m_context + "|key");
        check();
        co_await body(key);
    } catch (...) {
        // Held back rather than rethrown here, so that finish() also runs after a failure;
        // otherwise the operations queued behind would wait forever.
        failure = std::current_exception();
    }
    finish();
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<std::optional<std::string>> EmergencyRecordSlot::read()
{
    auto value = co_await m_keychain->read(m_entryName);
    check();
    co_return value;
}

QCoro::Task<void> EmergencyRecordSlot::write(std::string text)
{
    co_await m_keychain->write(m_entryName, text);
    check();
}

std::string EmergencyRecordSlot::seal(
    const core::SecretBytes &key, std::span<const std::uint8_t> plaintext) const
{
    return core::base64::encode(core::sealing::seal(key.view(), plaintext, m_context));
}

std::optional<core::SecretBytes> EmergencyRecordSlot::open(const core::SecretBytes &key,
    const std::string &text, std::size_t minBytes, std::size_t maxBytes) const
{
    auto sealed = core::base64::decode(text);
    // The limits count decoded bytes, not Base64 characters.
    if (!sealed || sealed->size() < minBytes || sealed->size() > maxBytes)
        return std::nullopt;
    return core::sealing::open(key.view(), *sealed, m_context);
}

} // namespace emergency
