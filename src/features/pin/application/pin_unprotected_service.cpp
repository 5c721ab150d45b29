/*
 * Lets a device work without a PIN by keeping its 32-byte local key in the key-value store, tied
 * to the revision the server reports. The store class writes a new key to a staged entry first and
 * promotes it to the main entry later, so an interrupted change can be picked up again. The
 * service sends opening and enrolment through run(), which takes the account's barrier first and
 * the transition lock inside it. Enrolment ends in the same openLocked() that a plain open uses.
 * cancel() raises the epoch, and the bodies compare it after their waits to stop with "cancelled".
 */
#include "features/pin/application/pin_unprotected_service.h"

#include "core/encoding/base64.h"
#include "core/session/pin_operation_barrier.h"
#include "core/session/pin_protocol_failure.h"
#include "core/storage/key_value_store.h"
#include "features/history/domain/history_failure.h"
#include "features/pin/application/pin_transition_lock.h"
#include "features/pin/data/pin_configuration_api.h"
#include "features/pin/data/pin_local_index.h"
#include "features/pin/data/pin_protocol_api.h"
#include "features/pin/data/pin_transition_store.h"
#include "features/pin/domain/pin_bytes.h"
#include "features/pin/domain/pin_identity.h"

#include <QString>
#include <nlohmann/json.hpp>

namespace pin {

using core::session::PinProtocolFailure;

namespace {

// Covers local records that are absent, malformed or of the wrong identity. openLocked() catches
// this type from the store's read and then tries the transition record.
PinProtocolFailure incomplete()
{
    return PinProtocolFailure(
        "recoveryIncomplete", "Ключ устройства без PIN не найден или повреждён.");
}

// Used when the server's state, the device id or the caller's arguments do not fit the requested
// step, and also when a run is already in progress.
PinProtocolFailure notUnprotected()
{
    return PinProtocolFailure(
        "migrationRequired", "Не удалось подтвердить режим устройства без PIN.");
}

PinProtocolFailure cancelled()
{
    return PinProtocolFailure("cancelled", "Операция отменена.");
}

} // namespace

PinUnprotectedStore::PinUnprotectedStore(
    std::shared_ptr<core::KeyValueStore> store, std::string accountId, std::string deviceId)
    : m_store(std::move(store))
    , m_accountId(std::move(accountId))
    , m_deviceId(std::move(deviceId))
{ }

// Account "a" and device "d" give an entry ending in ".a.d", and its staged twin ends in
// ".a.d.staged". Each device of an account thus has its own pair.
std::string PinUnprotectedStore::name() const
{
    return "zemaro.pin.unprotected.v1." + m_accountId + "." + m_deviceId;
}

std::string PinUnprotectedStore::stagedName() const
{
    return name() + ".staged";
}

// readEntry() accepts exactly these seven fields, so a field added or renamed here must change
// there too. The identity's credentialId is stored under "historyBinding".
std::string PinUnprotectedStore::text(
    const PinEnvelopeIdentity &identity, const core::SecretBytes &key)
{
    nlohmann::ordered_json json;
    json["version"] = 1;
    json["mode"] = "unprotected";
    json["accountId"] = identity.accountId;
    json["deviceId"] = identity.deviceId;
    json["revision"] = identity.revision;
    json["historyBinding"] = identity.credentialId;
    json["localKey"] = core::base64::encode(key.view());
    return json.dump();
}

// An absent entry gives nullopt, while one that exists but does not fit throws. Callers rely on
// the difference: only absence lets them go on to the other entry.
QCoro::Task<std::optional<PinUnprotectedRecord>> PinUnprotectedStore::readEntry(
    std::string entry) const
{
    const auto text = co_await m_store->read(entry);
    if (!text)
        co_return std::nullopt;
    // The limit counts UTF-16 units, because the text is measured as a QString, and it applies
    // before any parsing.
    if (QString::fromStdString(*text).size() > 2048)
        throw incomplete();
    // With exceptions turned off, bad JSON comes back as a discarded value. The size test also
    // refuses an object with extra fields, even when the seven known ones are right.
    const auto json = nlohmann::json::parse(*text, nullptr, false);
    if (json.is_discarded() || !json.is_object() || json.size() != 7)
        throw incomplete();
    const auto field = [&json](const char *key) -> const nlohmann::json & {
        const auto found = json.find(key);
        if (found == json.end())
            throw incomplete();
        return *found;
    };
    const auto &version = field("version");
    const auto &mode = field("mode");
    const auto &account = field("accountId");
    const auto &device = field("deviceId");
    const auto &revision = field("revision");
    const auto &binding = field("historyBinding");
    const auto &key = field("localKey");
    // The account and device inside the text must equal those of this store, so an entry copied
    // under another name is refused. Type tests stand before each get, which would otherwise throw
    // a JSON error instead of incomplete().
    if (!version.is_number_integer() || version.get<std::int64_t>() != 1 || !mode.is_string()
        || mode.get<std::string>() != "unprotected" || !account.is_string()
        || account.get<std::string>() != m_accountId || !device.is_string()
        || device.get<std::string>() != m_deviceId || !revision.is_number_integer()
        || !binding.is_string() || !key.is_string())
        throw incomplete();
    PinEnvelopeIdentity identity;
    try {
        // Whatever makeIdentity() throws for an unacceptable revision or binding becomes the one
        // failure that callers expect from a bad record.
        identity = makeIdentity(
            m_accountId, m_deviceId, revision.get<std::int64_t>(), binding.get<std::string>());
    } catch (...) {
        throw incomplete();
    }
    const auto keyText = key.get<std::string>();
    auto decoded = core::base64::decode(keyText);
    if (!decoded || decoded->size() != 32 || pinProofWiped(*decoded)) {
        if (decoded)
            std::fill(decoded->begin(), decoded->end(), 0);
        throw incomplete();
    }
    // The record takes the key bytes before the decoded buffer is zeroed, so these two steps
    // cannot be swapped.
    PinUnprotectedRecord record {std::move(identity), core::SecretBytes(*decoded)};
    std::fill(decoded->begin(), decoded->end(), 0);
    co_return record;
}

// Finds the record for exactly this revision. For revision 5, a main entry at 5 is returned; a
// main entry at 4, or none, leads to the staged entry, which must be at 5; a main entry at 6 fails
// at once. A malformed main entry throws before the staged one is looked at.
QCoro::Task<PinUnprotectedRecord> PinUnprotectedStore::read(std::int64_t revision) const
{
    auto main = co_await readEntry(name());
    if (main && main->identity.revision == revision)
        co_return std::move(*main);
    if (main) {
        // The revision is read after dispose(), so dispose() has to leave the identity intact.
        main->dispose();
        if (main->identity.revision > revision)
            throw incomplete();
    }
    auto staged = co_await readEntry(stagedName());
    if (staged && staged->identity.revision == revision)
        co_return std::move(*staged);
    if (staged)
        staged->dispose();
    throw incomplete();
}

// Writes the key to the staged entry only, replacing what was there, and leaves the main entry
// usable until promote(). The identity must belong to this store's account and device.
QCoro::Task<void> PinUnprotectedStore::stage(
    PinEnvelopeIdentity identity, core::SecretBytes localKey) const
{
    if (identity.accountId != m_accountId || identity.deviceId != m_deviceId
        || localKey.size() != 32 || pinProofWiped(localKey))
        throw incomplete();
    // The clean-up index learns of the scope before anything of it is written.
    PinLocalIndex index(m_accountId, m_store);
    co_await index.remember(identity);
    const std::string written = text(identity, localKey);
    localKey.clear();
    co_await m_store->write(stagedName(), written);
    // The text is read back and compared, so a write that did not take effect is noticed before
    // the caller goes on to the server.
    const auto back = co_await m_store->read(stagedName());
    if (back != written)
        throw incomplete();
}

// Moves the staged record to the main entry and can be repeated after a stop at any step. If the
// main entry already holds the identity, the copy is skipped and only the leftover staged entry is
// removed.
QCoro::Task<void> PinUnprotectedStore::promote(PinEnvelopeIdentity identity) const
{
    auto record = co_await read(identity.revision);
    // The revision alone matched so far; the whole identity, including the credential, must match
    // as well.
    const bool same = record.identity == identity;
    record.dispose();
    if (!same)
        throw incomplete();
    auto main = co_await readEntry(name());
    const bool mainHolds = main && main->identity == identity;
    if (main)
        main->dispose();
    if (!mainHolds) {
        // read() found this identity and the main entry does not hold it, so the staged entry is
        // the source. Its text is copied unchanged.
        const auto staged = co_await m_store->read(stagedName());
        if (!staged)
            throw incomplete();
        co_await m_store->write(name(), *staged);
        const auto back = co_await m_store->read(name());
        if (back != staged)
            throw incomplete();
    }
    // Removed only after the main entry is confirmed, so one full copy exists throughout. A staged
    // entry for another identity is left alone.
    auto staged = co_await readEntry(stagedName());
    const bool stagedHolds = staged && staged->identity == identity;
    if (staged)
        staged->dispose();
    if (stagedHolds) {
        co_await m_store->remove(stagedName());
        const auto left = co_await m_store->read(stagedName());
        if (left)
            throw incomplete();
    }
}

struct PinUnprotectedService::Parts
{
    std::shared_ptr<core::HttpClient> client;
    std::string deviceSecret;
    std::string accountId;
    std::string deviceId;
    std::shared_ptr<core::KeyValueStore> store;
    std::shared_ptr<core::session::PinOperationBarrier> barrier;
    PinHistoryOpener openHistory;
    std::shared_ptr<PinProtocolApi> protocol;
    std::shared_ptr<PinConfigurationApi> configuration;
};

// Instances must be owned by a shared_ptr, because run() and the bodies call shared_from_this() to
// stay alive across waits. The two API objects take copies of the client and ids before these are
// moved into the parts.
std::shared_ptr<PinUnprotectedService> PinUnprotectedService::make(
    std::shared_ptr<core::HttpClient> client, std::string deviceSecret, std::string accountId,
    std::string deviceId, std::shared_ptr<core::KeyValueStore> store,
    std::shared_ptr<core::session::PinOperationBarrier> barrier, PinHistoryOpener openHistory)
{
    auto parts = std::make_shared<Parts>();
    parts->protocol = std::make_shared<PinProtocolApi>(client, deviceSecret);
    parts->configuration
        = std::make_shared<PinConfigurationApi>(client, deviceSecret, accountId, deviceId);
    parts->client = std::move(client);
    parts->deviceSecret = std::move(deviceSecret);
    parts->accountId = std::move(accountId);
    parts->deviceId = std::move(deviceId);
    parts->store = std::move(store);
    parts->barrier = std::move(barrier);
    parts->openHistory = std::move(openHistory);
    return std::shared_ptr<PinUnprotectedService>(new PinUnprotectedService(std::move(parts)));
}

PinUnprotectedService::PinUnprotectedService(std::shared_ptr<Parts> parts)
    : m_parts(std::move(parts))
{ }

PinUnprotectedService::~PinUnprotectedService()
{
    cancel();
}

// Has to follow a wait before shared state is used: cancel() may have run meanwhile and zeroed the
// keys or dropped the ticket.
void PinUnprotectedService::check(std::uint64_t epoch) const
{
    if (epoch != m_epoch)
        throw cancelled();
}

// Ends the current work and everything handed out from it. The epoch goes up first, and its shared
// copy makes earlier accesses stop being current, even after the service is gone. Secrets are
// cleared but stay in the set, since the coroutine that added one also erases it.
void PinUnprotectedService::cancel()
{
    *m_epochs = ++m_epoch;
    for (const auto &secret : m_secrets)
        secret->clear();
    if (m_release) {
        // Moved out before the call, so a cancel() re-entered from release() does not call it a
        // second time.
        const auto release = std::move(m_release);
        m_release = nullptr;
        release();
    }
    m_ticketForQr.reset();
    if (m_ticket) {
        m_ticket->dispose();
        m_ticket.reset();
    }
    m_staged = false;
}

namespace {

// One state change of the device at a time; the body runs while the lock is held.
QCoro::Task<PinUnprotectedAccess> underTransitionLock(std::string accountId, std::string deviceId,
    std::function<QCoro::Task<PinUnprotectedAccess>(std::uint64_t epoch)> body, std::uint64_t epoch,
    PinTransitionToken token)
{
    // The token supplied by the lock is dropped here, so a body must not ask for the same lock
    // again: it would queue behind itself.
    const std::function<QCoro::Task<PinUnprotectedAccess>(PinTransitionToken)> locked
        = [body, epoch](PinTransitionToken) { return body(epoch); };
    auto access = co_await PinTransitionLock::run<PinUnprotectedAccess>(
        std::move(accountId), std::move(deviceId), std::move(token), locked);
    co_return access;
}

} // namespace

// Runs a body under the barrier and the lock and turns late errors into a cancellation. Only one
// run is allowed at a time, because the ticket, the staged flag and the epoch are shared; a second
// call is refused rather than queued.
QCoro::Task<PinUnprotectedAccess> PinUnprotectedService::run(
    std::function<QCoro::Task<PinUnprotectedAccess>(std::uint64_t epoch)> body,
    PinTransitionToken held)
{
    if (m_running)
        throw notUnprotected();
    const auto self = shared_from_this();
    m_running = true;
    // The ownership taken here outlasts a run and ends in cancel(), so later runs reuse it. The
    // callback holds a weak pointer and does not keep the service alive.
    if (!m_release) {
        const std::weak_ptr<PinUnprotectedService> weak = self;
        m_release = m_parts->barrier->own(m_parts->accountId, [weak]() -> QCoro::Task<void> {
            if (const auto alive = weak.lock())
                alive->cancel();
            co_return;
        });
    }
    // Taken before the barrier and the lock are waited for, so a cancel() during that wait already
    // makes the body's first check fail.
    const std::uint64_t epoch = m_epoch;
    std::optional<PinUnprotectedAccess> result;
    std::exception_ptr failure;
    try {
        const std::weak_ptr<PinUnprotectedService> weak = self;
        const std::string accountId = m_parts->accountId;
        const std::string deviceId = m_parts->deviceId;
        const std::function<QCoro::Task<PinUnprotectedAccess>()> action
            = [body, epoch, accountId, deviceId, held] {
                  return underTransitionLock(accountId, deviceId, body, epoch, held);
              };
        const core::session::PinOperationBarrier::Cancel cancelRun = [weak] {
            if (const auto alive = weak.lock())
                alive->cancel();
        };
        auto access
            = co_await m_parts->barrier->run<PinUnprotectedAccess>(accountId, action, cancelRun);
        result.emplace(std::move(access));
    } catch (...) {
        failure = std::current_exception();
    }
    m_running = false;
    if (failure) {
        // After a cancel, a cleared key or a dropped ticket can surface as some unrelated error;
        // the caller sees "cancelled" instead.
        if (epoch != m_epoch)
            throw cancelled();
        std::rethrow_exception(failure);
    }
    co_return std::move(*result);
}

QCoro::Task<PinUnprotectedAccess> PinUnprotectedService::open(PinTransitionToken held)
{
    const auto self = shared_from_this();
    // Read before queueing: if the account's generation changes while this call waits, the
    // resulting access is not current.
    const std::uint64_t generation = m_parts->barrier->generation(m_parts->accountId);
    const std::function<QCoro::Task<PinUnprotectedAccess>(std::uint64_t)> body
        = [self, generation](std::uint64_t epoch) { return self->openLocked(epoch, generation); };
    auto access = co_await run(body, std::move(held));
    co_return access;
}

// Matches the server's state with a local key, proves the key on the history, then tidies the
// records. It expects the lock to be held, and both open() and enrollLocked() end here.
QCoro::Task<PinUnprotectedAccess> PinUnprotectedService::openLocked(
    std::uint64_t epoch, std::uint64_t generation)
{
    const auto self = shared_from_this();
    const auto status = co_await m_parts->protocol->status();
    check(epoch);
    if (status.migrationRequired || status.configured)
        throw notUnprotected();
    const auto device = co_await m_parts->protocol->currentDevice();
    check(epoch);
    if (device != m_parts->deviceId)
        throw notUnprotected();
    const PinUnprotectedStore local(m_parts->store, m_parts->accountId, m_parts->deviceId);
    std::optional<PinUnprotectedRecord> found;
    std::exception_ptr missing;
    // The failure is kept, not thrown, because a transition record may still supply the key. If
    // there is none, this first failure is what the caller gets.
    try {
        auto read = co_await local.read(status.revision);
        found.emplace(std::move(read));
    } catch (const PinProtocolFailure &) {
        missing = std::current_exception();
    }
    check(epoch);
    bool restored = false;
    if (!found) {
        // A removal whose last local step did not happen: the local key waits in the transition
        // record, sealed under the server's removal key.
        const PinTransitionStore transition(m_parts->store, m_parts->accountId, m_parts->deviceId);
        const auto entry = co_await m_parts->store->read(transition.name());
        check(epoch);
        if (!entry)
            std::rethrow_exception(missing);
        auto recovery = co_await m_parts->configuration->recoverUnprotected(status.revision);
        check(epoch);
        std::exception_ptr openFailure;
        try {
            // Opening uses up a copy of the removal key, so the original is cleared below on
            // success and failure alike.
            auto removalKey = recovery.second.copy();
            auto opened = co_await transition.open(recovery.first, std::move(removalKey));
            found.emplace(PinUnprotectedRecord {recovery.first, std::move(opened)});
        } catch (...) {
            openFailure = std::current_exception();
        }
        recovery.second.clear();
        if (openFailure)
            std::rethrow_exception(openFailure);
        check(epoch);
        restored = true;
    }
    PinUnprotectedRecord record = std::move(*found);
    // Registered in m_secrets so that cancel() can zero the key while a call is waiting. The
    // record's own copy goes now; its identity is still used below.
    const auto key = std::make_shared<core::SecretBytes>(record.localKey.copy());
    record.dispose();
    m_secrets.insert(key);
    std::exception_ptr failure;
    std::optional<PinUnprotectedAccess> access;
    try {
        check(epoch);
        // Proves that the history key opens under this record before the device is let in.
        std::exception_ptr destroyed;
        if (m_parts->openHistory) {
            PinProtocolAccess noGrant;
            auto keyCopy = key->copy();
            try {
                co_await m_parts->openHistory(
                    record.identity, std::move(keyCopy), std::move(noGrant));
            } catch (const history::HistoryFailure &failure) {
                // Only a destroyed history is tolerated, and only for the decision below; another
                // history failure ends the opening before any record is changed.
                if (!failure.destroyed())
                    throw;
                destroyed = std::current_exception();
            }
            check(epoch);
        }
        // A history destroyed on the server does not lock out a device whose own record is in
        // place: it opens as it is, without touching its records.
        bool keepAsItIs = false;
        if (destroyed) {
            const auto main = co_await m_parts->store->read(local.name());
            check(epoch);
            // A key just restored, or one found only in the staged entry, does not count as being
            // in place, so the failure stands.
            if (restored || !main)
                std::rethrow_exception(destroyed);
            keepAsItIs = true;
        }
        if (!keepAsItIs) {
            // promote() looks in the store, and a restored key is not there yet, so it has to be
            // staged first. A key that local.read() found needs no staging.
            if (restored) {
                auto staged = key->copy();
                co_await local.stage(record.identity, std::move(staged));
                check(epoch);
            }
            co_await local.promote(record.identity);
            check(epoch);
            // The legacy PIN's records go with the move: a mode-1 wrap opens without any PIN.
            const auto &account = m_parts->accountId;
            // These names carry no device id, so they are shared by the account. Each removal is
            // confirmed by reading the name again, and a value that remains stops the opening.
            for (const auto &name :
                {"zemaro.pin.local.v1." + account, "zemaro.pin.attempts.v1." + account,
                    "zemaro.history.wrapped.v1." + account, "zemaro.history.wrapped.v2." + account,
                    "zemaro.history.wrapped.v3." + account}) {
                co_await m_parts->store->remove(name);
                check(epoch);
                const auto left = co_await m_parts->store->read(name);
                check(epoch);
                if (left)
                    throw notUnprotected();
            }
            PinLocalIndex index(m_parts->accountId, m_parts->store);
            // Comes after promote(), when the main entry is known to hold the identity being kept.
            co_await index.pruneOlder(record.identity);
            check(epoch);
        }
        // The service's cancel (also its destruction) and a clean-up of the account end it.
        const auto epochs = m_epochs;
        const auto barrier = m_parts->barrier;
        const std::string accountId = m_parts->accountId;
        access.emplace(PinUnprotectedAccess {
            record.identity, key->copy(), [epochs, epoch, generation, barrier, accountId] {
                return *epochs == epoch && barrier->generation(accountId) == generation;
            }});
    } catch (...) {
        failure = std::current_exception();
    }
    // The access has its own copy by now, so the working key is cleared on both paths.
    key->clear();
    m_secrets.erase(key);
    if (failure)
        std::rethrow_exception(failure);
    co_return std::move(*access);
}

// For a device with no earlier configuration, hence revision 0. The empty check passed on is what
// makes enrollLocked() treat the run as a QR one.
QCoro::Task<PinUnprotectedAccess> PinUnprotectedService::enrollNew(
    core::SecretBytes localKey, std::shared_ptr<PinHistoryBinding> history, std::int64_t revision)
{
    if (revision != 0)
        throw notUnprotected();
    auto access = co_await enroll(std::move(localKey), std::move(history), {});
    co_return access;
}

QCoro::Task<PinUnprotectedAccess> PinUnprotectedService::migrate(core::SecretBytes localKey,
    std::shared_ptr<PinHistoryBinding> history, LegacyCheck legacyConfigured)
{
    // An empty callback would be taken for the QR flow, so it is refused here.
    if (!legacyConfigured)
        throw notUnprotected();
    auto access
        = co_await enroll(std::move(localKey), std::move(history), std::move(legacyConfigured));
    co_return access;
}

// Checks the key and that the history belongs to this account, then shares the key between
// m_secrets and the body, so a cancel can clear it in the middle of a run.
QCoro::Task<PinUnprotectedAccess> PinUnprotectedService::enroll(core::SecretBytes localKey,
    std::shared_ptr<PinHistoryBinding> history, LegacyCheck legacyConfigured)
{
    const auto self = shared_from_this();
    if (localKey.size() != 32 || pinProofWiped(localKey) || !history
        || history->accountId != m_parts->accountId)
        throw notUnprotected();
    const auto key = std::make_shared<core::SecretBytes>(std::move(localKey));
    m_secrets.insert(key);
    const std::uint64_t generation = m_parts->barrier->generation(m_parts->accountId);
    std::exception_ptr failure;
    std::optional<PinUnprotectedAccess> access;
    try {
        const std::function<QCoro::Task<PinUnprotectedAccess>(std::uint64_t)> body
            = [self, generation, key, history, legacyConfigured](std::uint64_t epoch) {
                  return self->enrollLocked(epoch, generation, key, history, legacyConfigured);
              };
        auto opened = co_await run(body);
        access.emplace(std::move(opened));
    } catch (...) {
        failure = std::current_exception();
    }
    key->clear();
    m_secrets.erase(key);
    if (failure)
        std::rethrow_exception(failure);
    co_return std::move(*access);
}

// Prepares a ticket, stores the key and the history wrap, tells the server, then opens. The ticket
// and m_staged outlive a failed call, so a retry continues where it stopped: once staged, it goes
// straight to the server step.
QCoro::Task<PinUnprotectedAccess> PinUnprotectedService::enrollLocked(std::uint64_t epoch,
    std::uint64_t generation, std::shared_ptr<core::SecretBytes> localKey,
    std::shared_ptr<PinHistoryBinding> history, LegacyCheck legacyConfigured)
{
    const auto self = shared_from_this();
    const bool qr = !legacyConfigured;
    // A device linked by QR never had a PIN configuration; a legacy device still has to migrate
    // and must have no legacy PIN left.
    const auto freshStatus
        = [self, epoch, qr, legacyConfigured]() -> QCoro::Task<PinProtocolStatus> {
        const auto status = co_await self->m_parts->protocol->status();
        self->check(epoch);
        const auto device = co_await self->m_parts->protocol->currentDevice();
        self->check(epoch);
        // QR needs an untouched server state at revision 0, which makes the ticket's revision 1.
        // The legacy flow needs migrationRequired and accepts whatever revision is reported.
        const bool fits = qr
            ? !status.migrationRequired && !status.configured && status.revision == 0
            : status.migrationRequired;
        if (!fits || device != self->m_parts->deviceId)
            throw notUnprotected();
        if (!qr) {
            const bool configured = co_await legacyConfigured();
            self->check(epoch);
            if (configured)
                throw notUnprotected();
        }
        co_return status;
    };
    // A ticket left from one flow cannot be continued by the other, since their status conditions
    // differ.
    if (m_ticket && m_ticketForQr != qr)
        throw notUnprotected();
    // An expired ticket is replaced only while nothing is staged. Afterwards it is kept, because
    // the stored records already carry its identity.
    if (m_ticket && !m_staged && !(core::UtcTime::now() < m_ticket->expiresAt)) {
        m_ticket->dispose();
        m_ticket.reset();
        m_ticketForQr.reset();
    }
    if (!m_ticket) {
        const auto status = co_await freshStatus();
        PinAuthority none;
        auto ticket = co_await m_parts->configuration->prepare(
            status.revision, "setup", "unprotected", std::move(none));
        // This ticket is not in m_ticket yet, so cancel() could not dispose it and it is done by
        // hand.
        if (epoch != m_epoch) {
            ticket.dispose();
            throw cancelled();
        }
        m_ticket.emplace(std::move(ticket));
        m_ticketForQr = qr;
    }
    // A copy, because cancel() may reset m_ticket during the waits that follow.
    const PinEnvelopeIdentity identity = m_ticket->identity;
    const PinUnprotectedStore local(m_parts->store, m_parts->accountId, m_parts->deviceId);
    if (!m_staged) {
        // The state is asked for again, as a kept ticket may be old. With the server at revision 4
        // the ticket must be for 5; otherwise another change came between.
        const auto status = co_await freshStatus();
        if (identity.revision != status.revision + 1)
            throw notUnprotected();
        auto staged = localKey->copy();
        // The key is stored before the server switches, so the device already has it when the new
        // revision takes effect.
        co_await local.stage(identity, std::move(staged));
        check(epoch);
        // Wraps the open history key for the new identity and reads it back.
        auto wrapped = localKey->copy();
        co_await history->wrapForRevision(m_parts->store, identity, std::move(wrapped),
            pinHistoryWrapFailures(
                "migrationRequired", notUnprotected().message(), notUnprotected().message()));
        check(epoch);
        // The local writes took time, so expiry is tested again. m_staged is still false here, and
        // the next attempt starts with a new ticket.
        if (!(core::UtcTime::now() < m_ticket->expiresAt))
            throw PinProtocolFailure(
                "registrationUnavailable", "Время подготовки истекло. Повторите настройку.");
        m_staged = true;
    }
    PinAuthority none;
    // Passes the revision being replaced: an identity at 5 sends 4.
    co_await m_parts->configuration->remove(*m_ticket, identity.revision - 1, std::move(none));
    check(epoch);
    // open() would be refused because this run is still active, so the locked body is called
    // directly. It finds the staged key at the new revision and promotes it.
    auto access = co_await openLocked(epoch, generation);
    co_return access;
}

} // namespace pin
