/*
 * Runs the changes an account makes to its emergency setup: PIN confirmation, key preparation,
 * loading and saving instructions, and listing contacts with their readiness. An operation wraps
 * its work in a body for frame, which admits one at a time, builds the engines on first use and
 * runs the body inside the account's barrier. The engines reach the server through adapters that
 * ask requestSession for a session at each call, so a new confirmation takes effect without
 * rebuilding them. After an await the code calls check again, because close or a session change
 * may have happened meanwhile.
 */
#include "features/emergency/application/emergency_settings_editor.h"

#include "core/session/pin_operation_barrier.h"
#include "core/session/pin_protocol_failure.h"
#include "features/contacts/data/contacts_gateway.h"
#include "features/emergency/application/emergency_engine_steps.h"
#include "features/emergency/application/emergency_own_setup.h"
#include "features/emergency/application/emergency_receiver_pool.h"
#include "features/emergency/data/emergency_account_store_gateway.h"
#include "features/emergency/data/emergency_keys_gateway.h"
#include "features/emergency/data/emergency_pre_keys_gateway.h"
#include "features/emergency/data/emergency_settings_gateway.h"
#include "features/emergency/data/emergency_trust_store.h"
#include "features/emergency/domain/emergency_failure.h"
#include "features/emergency/domain/emergency_settings_failure.h"
#include "features/history/crypto/history_key.h"
#include "features/pin/application/pin_session.h"

// Every call is made before it is awaited: g++ 12 destroys the temporaries of an awaited
// expression twice when the call throws, and these calls throw on every refusal.

namespace emergency {
namespace {

using core::session::PinProtocolFailure;
using Factory = std::function<std::shared_ptr<pin::PinSession>()>;

// One source for the cancellation error, so check, the engines' session supplier, frame and
// confirmBody report a closed editor or changed session with the same text.
EmergencySettingsFailure cancelled()
{
    return EmergencySettingsFailure("Настройка отменена. Повторите вход.");
}

// The adapters build a client for every call, so each request carries the session current at
// that moment: shortly after a confirmation, its fresh grant.
class EditorKeys final : public EmergencyKeysGateway
{
public:
    using Make = std::function<std::shared_ptr<EmergencyKeysGateway>()>;
    explicit EditorKeys(Make make)
        : m_make(std::move(make))
    { }
    QCoro::Task<std::optional<EmergencyIdentityDeclaration>> identity(
        std::string accountId) override
    {
        // Making the client runs requestSession, so a closed editor is refused here before a
        // request is built. The local pointer then keeps the client alive in the coroutine frame
        // until the awaited call ends.
        const auto client = m_make();
        auto step = client->identity(std::move(accountId));
        co_return co_await std::move(step);
    }
    QCoro::Task<EmergencyIdentityDeclaration> publishIdentity(
        EmergencyIdentityDeclaration declaration, std::int64_t expectedRecipientKeyVersion,
        std::int64_t expectedRootVersion) override
    {
        const auto client = m_make();
        auto step = client->publishIdentity(
            std::move(declaration), expectedRecipientKeyVersion, expectedRootVersion);
        co_return co_await std::move(step);
    }
    QCoro::Task<> publishDevice(EmergencyDeviceKeyCertificate certificate) override
    {
        const auto client = m_make();
        auto step = client->publishDevice(std::move(certificate));
        co_await std::move(step);
    }

private:
    Make m_make;
};

// Setup and pool each receive their own instance. That costs nothing in consistency, since the
// adapter holds no state beyond the factory.
class EditorStore final : public EmergencyAccountStoreGateway
{
public:
    using Make = std::function<std::shared_ptr<EmergencyAccountStoreGateway>()>;
    explicit EditorStore(Make make)
        : m_make(std::move(make))
    { }
    QCoro::Task<std::optional<EmergencyAccountStoreCopy>> get() override
    {
        const auto client = m_make();
        auto step = client->get();
        co_return co_await std::move(step);
    }
    // The expected version is passed on unchanged and nothing is retried here, so a version
    // conflict reaches the engine, which has to redo its own pass.
    QCoro::Task<EmergencyAccountStoreCopy> put(
        EmergencyAccountStoreCopy copy, std::int64_t expectedVersion) override
    {
        const auto client = m_make();
        auto step = client->put(std::move(copy), expectedVersion);
        co_return co_await std::move(step);
    }

private:
    Make m_make;
};

// Used in two places: the receiver pool publishes the account's own keys through it, and
// contactsBody reads the readiness of contacts.
class EditorPreKeys final : public EmergencyPreKeysGateway
{
public:
    using Make = std::function<std::shared_ptr<EmergencyPreKeysGateway>()>;
    explicit EditorPreKeys(Make make)
        : m_make(std::move(make))
    { }
    QCoro::Task<> publish(std::int64_t keyVersion, std::int64_t storeVersion,
        std::vector<EmergencyPublicPreKey> keys) override
    {
        const auto client = m_make();
        auto step = client->publish(keyVersion, storeVersion, std::move(keys));
        co_await std::move(step);
    }
    QCoro::Task<EmergencyPreKeyReadiness> readiness(std::string accountId) override
    {
        const auto client = m_make();
        auto step = client->readiness(std::move(accountId));
        co_return co_await std::move(step);
    }

private:
    Make m_make;
};

class EditorSettings final : public EmergencySettingsGateway
{
public:
    using Make = std::function<std::shared_ptr<EmergencySettingsGateway>()>;
    explicit EditorSettings(Make make)
        : m_make(std::move(make))
    { }
    QCoro::Task<std::optional<EmergencySettingsEnvelope>> get() override
    {
        const auto client = m_make();
        auto step = client->get();
        co_return co_await std::move(step);
    }
    // As with the account store, the revision check is left to the other side of the call and its
    // failure passes through to the workflow.
    QCoro::Task<EmergencySettingsEnvelope> update(
        EmergencySettingsEnvelope envelope, std::int64_t expectedRevision) override
    {
        const auto client = m_make();
        auto step = client->update(std::move(envelope), expectedRevision);
        co_return co_await std::move(step);
    }

private:
    Make m_make;
};

class EditorCertificates final : public EmergencySettingsCertificateResolver
{
public:
    using Make = std::function<std::shared_ptr<EmergencySettingsCertificateResolver>()>;
    explicit EditorCertificates(Make make)
        : m_make(std::move(make))
    { }
    QCoro::Task<std::optional<EmergencyDeviceKeyCertificate>> resolve(
        std::string deviceId, std::int64_t serial) override
    {
        const auto client = m_make();
        auto step = client->resolve(std::move(deviceId), serial);
        co_return co_await std::move(step);
    }

private:
    Make m_make;
};

// QString::size counts UTF-16 units, and only ASCII '0' to '9' pass, so digits of other scripts
// are refused. confirmBody depends on this when it turns the PIN into one byte per digit.
bool sixDigits(const QString &pin)
{
    if (pin.size() != 6)
        return false;
    for (const auto c : pin) {
        if (c < u'0' || c > u'9')
            return false;
    }
    return true;
}

} // namespace

// The initialisers read m_parts and m_accountId, not the moved-from parameter, so the header must
// declare m_parts, m_accountId and m_generation in that order. The generation is taken once and
// handed to every later currency test.
EmergencySettingsEditor::EmergencySettingsEditor(Parts parts)
    : m_parts(std::move(parts))
    , m_accountId(m_parts.session->accountId())
    , m_generation(m_parts.barrier->generation(m_accountId))
{
    if (!m_parts.clock)
        m_parts.clock = &core::UtcTime::now;
    // The callback holds a raw this. It stays valid because the destructor calls close, which runs
    // m_release before the members go away.
    m_release = m_parts.barrier->own(m_accountId, [this]() -> QCoro::Task<void> {
        close();
        co_return;
    });
}

EmergencySettingsEditor::~EmergencySettingsEditor()
{
    close();
}

// Compares key bytes without stopping at the first difference, so the running time does not tell
// where two keys of equal length diverge.
bool EmergencySettingsEditor::same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b)
{
    // Seeding with the XOR of the lengths makes unequal sizes differ even when the shared prefix
    // matches: 32 and 31 give 63, and the OR below can never clear those bits. Two empty spans
    // compare equal.
    std::size_t difference = a.size() ^ b.size();
    const auto shorter = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < shorter; ++i)
        difference |= static_cast<std::size_t>(a[i] ^ b[i]);
    return difference == 0;
}

// m_closed is tested first and nothing here sets it back to false, so a closed editor stays
// unusable even if the session itself is still good.
bool EmergencySettingsEditor::current() const
{
    return !m_closed
        && steps::engineCurrent(
            m_parts.current, *m_parts.session, *m_parts.historyKey, *m_parts.barrier, m_generation);
}

void EmergencySettingsEditor::check() const
{
    if (!current())
        throw cancelled();
}

// Prefers the session from the last confirmation for as long as it reports itself valid. The time
// limit in confirmationRequired plays no part here: once it runs out, changes are refused while
// loads may still use the confirmed session.
std::shared_ptr<pin::PinSession> EmergencySettingsEditor::requestSession() const
{
    check();
    if (m_confirmed && m_confirmed->valid())
        return m_confirmed;
    return m_parts.session;
}

// Clears both times along with the session, so neither an old confirmation nor an attempt in
// progress can count afterwards.
void EmergencySettingsEditor::forgetConfirmation()
{
    if (const auto confirmed = std::exchange(m_confirmed, nullptr))
        confirmed->dispose();
    m_confirmedAt.reset();
    m_startedAt.reset();
}

// Reached from the destructor, the barrier's callbacks and direct calls, so it must bear
// repetition and re-entry. Each owned object is taken out of its member before it is closed, which
// leaves a nested call nothing to close twice.
void EmergencySettingsEditor::close()
{
    if (m_closed && !m_release)
        return;
    // Set before anything is shut down, so code that wakes up during the teardown already fails
    // check.
    m_closed = true;
    if (m_parts.cancelUnlock)
        m_parts.cancelUnlock();
    forgetConfirmation();
    if (const auto setup = std::exchange(m_setup, nullptr))
        setup->close();
    if (const auto workflow = std::exchange(m_workflow, nullptr))
        workflow->close();
    if (const auto pool = std::exchange(m_pool, nullptr))
        pool->close();
    // Released last, after the engines are closed. An empty m_release together with m_closed marks
    // the teardown as complete.
    if (auto release = std::exchange(m_release, nullptr))
        release();
}

// False before the first frame has built the workflow, and again after close, so it says nothing
// about unsaved work in those states.
bool EmergencySettingsEditor::pending() const
{
    return m_workflow && m_workflow->pending();
}

// An editor that is no longer current answers true, so callers do not take it for ready. An
// unprotected session has no PIN to ask for and answers false without looking at the confirmation.
bool EmergencySettingsEditor::confirmationRequired() const
{
    if (!current())
        return true;
    if (m_parts.session->unprotected())
        return false;
    if (!m_confirmed || !m_confirmed->valid() || !m_confirmedAt)
        return true;
    const auto elapsed
        = m_parts.clock().microsecondsSinceEpoch() - m_confirmedAt->microsecondsSinceEpoch();
    // The limit itself is already too late: an elapsed time equal to kConfirmationSeconds needs a
    // new PIN. A negative value, after the clock was set back, also counts as expired instead of
    // extending the confirmation.
    return !(elapsed >= 0 && elapsed < kConfirmationSeconds * 1'000'000);
}

// The common path of the operations. Frames do not nest: a body that called frame again would meet
// m_busy and be refused, so bodies call the engines or other bodies directly.
QCoro::Task<void> EmergencySettingsEditor::frame(Body body)
{
    check();
    if (m_busy)
        throw EmergencySettingsFailure("Операция уже выполняется.");
    m_busy = true;
    // Holds the editor for the whole coroutine, because the bodies and the cancel callback below
    // capture a raw this across suspensions.
    const auto self = shared_from_this();
    // Engines are built here and not in the constructor, where weak_from_this is still empty. The
    // captures are weak because the editor owns the engines; a shared one would form a cycle and
    // keep the editor from ever being destroyed.
    if (!m_setup) {
        // The engines test the editor itself, so they stop with it.
        const std::weak_ptr<EmergencySettingsEditor> weak = weak_from_this();
        const Current test = [weak] {
            const auto editor = weak.lock();
            return editor && editor->current();
        };
        const auto session = [weak]() -> std::shared_ptr<pin::PinSession> {
            const auto editor = weak.lock();
            if (!editor)
                throw cancelled();
            return editor->requestSession();
        };
        // The lambdas below capture this by copy, so they carry the client factories themselves
        // and need the editor only to obtain a session.
        const auto &clients = m_parts.clients;
        const auto keys
            = std::make_shared<EditorKeys>([clients, session] { return clients.keys(session()); });
        const auto store = [clients, session] {
            return std::make_shared<EditorStore>(
                [clients, session] { return clients.store(session()); });
        };
        m_setup = std::make_shared<EmergencyOwnSetup>(m_parts.keychain, *m_parts.barrier,
            m_parts.session, m_parts.historyKey, keys, store(), test);
        m_workflow = std::make_shared<EmergencySettingsWorkflow>(m_parts.keychain, *m_parts.barrier,
            m_parts.session, std::make_shared<EditorSettings>([clients, session] {
                return clients.settings(session());
            }),
            std::make_shared<EditorCertificates>(
                [clients, session] { return clients.certificates(session()); }),
            test);
        m_pool = std::make_shared<EmergencyReceiverPool>(m_parts.keychain, *m_parts.barrier,
            m_parts.session, m_parts.historyKey, keys, store(),
            std::make_shared<EditorPreKeys>(
                [clients, session] { return clients.preKeys(session()); }),
            test);
    }
    const core::session::PinOperationBarrier::Cancel cancel = [this] { close(); };
    // The failure is kept instead of leaving at once, so that m_busy is cleared and the cause is
    // judged in one place for both outcomes.
    std::exception_ptr failure;
    try {
        auto step = m_parts.barrier->run(m_accountId, body, cancel);
        co_await std::move(step);
        // A body that succeeded while the session ended is still reported as cancelled, not as a
        // success.
        check();
    } catch (const EmergencySettingsFailure &e) {
        // A refused grant: the next change needs a new confirmation.
        if (e.authorityRequired())
            m_confirmedAt.reset();
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    // Cleared before the rethrow; otherwise one failed operation would make later ones answer that
    // an operation is already running.
    m_busy = false;
    // Whatever an engine reported on the way, a screen or session that moved on is the cause.
    if (failure && !current())
        throw cancelled();
    if (failure)
        std::rethrow_exception(failure);
}

// Unlocks with the PIN, compares the unlocked device key with that of the running session, and
// only then installs a second session for requests. An existing confirmation stays in place until
// the new one has passed that comparison.
QCoro::Task<void> EmergencySettingsEditor::confirmBody(QString pin)
{
    const auto &session = m_parts.session;
    if (session->unprotected())
        co_return;
    // An empty PIN means "reuse what is there" and passes only while the confirmation is fresh.
    // Otherwise it falls through to the digit check and is refused as invalid input. A non-empty
    // PIN always triggers a new unlock.
    if (pin.isEmpty() && !confirmationRequired())
        co_return;
    if (!sixDigits(pin))
        throw PinProtocolFailure("invalidInput", "Введите шесть цифр PIN.");
    // Kept from an earlier attempt if one is still pending, so the age counts from the first try.
    // If that try went offline at second 0 and a retry succeeds at second 20, the confirmation is
    // already 20 seconds old.
    if (!m_startedAt)
        m_startedAt = m_parts.clock();
    // The digits are ASCII by now, so Latin-1 and UTF-8 give the same six bytes.
    const auto utf8 = pin.toLatin1();
    core::SecretBytes pinBytes(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(utf8.data()),
            static_cast<std::size_t>(utf8.size())));
    const auto revision = session->identity()->revision;
    std::optional<pin::PinProtocolUnlock> unlock;
    std::exception_ptr failure;
    try {
        auto step = m_parts.unlock(std::move(pinBytes), revision);
        unlock.emplace(co_await std::move(step));
    } catch (const PinProtocolFailure &e) {
        // The service keeps its pending attempt for these two, so the start stays too.
        if (e.code() != "offline" && e.code() != "pendingConflict")
            m_startedAt.reset();
        failure = std::current_exception();
    } catch (...) {
        // An unknown failure ends the attempt, so the next one starts its own time.
        m_startedAt.reset();
        failure = std::current_exception();
    }
    if (failure)
        std::rethrow_exception(failure);
    // The unlock suspended, so the session may have ended meanwhile. The result is stored because
    // it also selects the error below, where cancellation takes precedence over a changed key.
    const bool stillCurrent = current();
    // The order matters: the null test on the session's key guards the comparison that
    // dereferences it.
    const bool sameKey = stillCurrent && unlock->current() && session->localKey()
        && same(unlock->localKey.view(), session->localKey()->view());
    if (!sameKey) {
        // Closing the grant is a courtesy to the server: a failure to reach it must not hide why
        // the unlock is refused, nor leave the unlock unwiped.
        if (m_parts.closeGrant) {
            try {
                auto close = m_parts.closeGrant(unlock->access.copy());
                co_await std::move(close);
            } catch (const std::exception &) { }
        }
        m_startedAt.reset();
        unlock->dispose();
        if (!stillCurrent)
            throw cancelled();
        throw PinProtocolFailure(
            "localProtectionMissing", "Ключ устройства изменился. Повторите вход.");
    }
    // The old confirmed session is disposed before its replacement exists, so two are never held
    // at once.
    if (const auto previous = std::exchange(m_confirmed, nullptr))
        previous->dispose();
    auto lease = m_parts.lease ? m_parts.lease(unlock->access) : nullptr;
    // Takes its own copy of the local key, which is why the unlock can be disposed below without
    // affecting the new session.
    m_confirmed = std::make_shared<pin::PinSession>(m_accountId, std::nullopt,
        unlock->localKey.copy(), std::move(lease), unlock->identity, false);
    // The start of the attempt, not its end, so time spent waiting for the server shortens the
    // confirmation instead of extending it.
    m_confirmedAt = m_startedAt;
    m_startedAt.reset();
    unlock->dispose();
}

QCoro::Task<void> EmergencySettingsEditor::confirmNormal(QString pin)
{
    // The lambda is no coroutine itself: it passes the PIN by value to confirmBody, whose frame
    // holds its own copy for as long as the unlock takes.
    const Body body = [this, pin] { return confirmBody(pin); };
    auto step = frame(body);
    co_await std::move(step);
}

// Sends the declaration to contacts one after another, skipping those that cannot be messaged or
// have no consent. The first failing send ends the loop and fails the caller, leaving later
// contacts without it until the next prepare.
QCoro::Task<void> EmergencySettingsEditor::publishDeclaration(
    EmergencyIdentityDeclaration declaration)
{
    const auto gateway = m_parts.contacts;
    auto step = gateway->list();
    const auto list = co_await std::move(step);
    check();
    for (const auto &contact : list) {
        if (!contact.canMessage || !contact.consentId)
            continue;
        // Sending suspends, so an editor closed during one send stops here before the next contact
        // is addressed.
        check();
        auto send = m_parts.sendDeclaration(contact.id.toStdString(), declaration);
        co_await std::move(send);
    }
    check();
}

// The order carries meaning. Setup yields the declaration, the pool then brings the server's stock
// to at least 32 pre-keys, and only after that do contacts get the declaration, so one who acts on
// it can find keys. The view is loaded last, once all of this has succeeded.
QCoro::Task<void> EmergencySettingsEditor::prepareBody(
    bool resolve, std::shared_ptr<EmergencySettingsView> out)
{
    // A local copy of the pointer, here and for the pool and workflow below: close empties the
    // members, and the engine must outlive its suspended call.
    const auto setup = m_setup;
    auto step1 = setup->prepare(resolve);
    const auto result = co_await std::move(step1);
    check();
    const auto pool = m_pool;
    auto step2 = pool->prepare();
    co_await std::move(step2);
    check();
    auto step3 = publishDeclaration(result.declaration);
    co_await std::move(step3);
    const auto workflow = m_workflow;
    auto step4 = workflow->load();
    *out = co_await std::move(step4);
}

QCoro::Task<EmergencySettingsView> EmergencySettingsEditor::prepare(bool resolvePreparedFirstRoot)
{
    // Body returns no value, so the view travels through a shared holder that the body's coroutine
    // and this one both own. It is read only if frame did not throw.
    const auto out = std::make_shared<EmergencySettingsView>();
    const Body body = [this, resolvePreparedFirstRoot, out] {
        return prepareBody(resolvePreparedFirstRoot, out);
    };
    auto step = frame(body);
    co_await std::move(step);
    EmergencySettingsView view = *out;
    co_return view;
}

// A shorter preparation than prepare: it neither refills pre-keys nor sends the declaration to
// contacts. Confirmation and setup run as two frames because frames cannot nest, so the barrier is
// left in between and the second frame checks the state afresh.
QCoro::Task<void> EmergencySettingsEditor::prepareForPanic(QString pin)
{
    auto step1 = confirmNormal(pin);
    co_await std::move(step1);
    const Body body = [this]() -> QCoro::Task<void> {
        // The inner lambda captures nothing and takes the editor as a parameter, since parameters
        // are copied into the coroutine frame. Captures would live in the lambda object, which may
        // be gone when the coroutine resumes.
        return [](EmergencySettingsEditor *self) -> QCoro::Task<void> {
            const auto setup = self->m_setup;
            auto prepared = setup->prepare(false);
            co_await std::move(prepared);
            self->check();
            const auto workflow = self->m_workflow;
            auto configured = workflow->ensureConfigured();
            co_await std::move(configured);
            self->check();
        }(this);
    };
    auto step2 = frame(body);
    co_await std::move(step2);
}

// Shared by load, save and retryPending. The confirmation is tested inside the barrier, just
// before the operation, so time spent waiting for another operation counts against it.
QCoro::Task<EmergencySettingsView> EmergencySettingsEditor::viewOp(
    std::function<QCoro::Task<EmergencySettingsView>()> op, bool needsConfirmation)
{
    const auto out = std::make_shared<EmergencySettingsView>();
    const Body body = [this, op, needsConfirmation, out]() -> QCoro::Task<void> {
        return
            [](EmergencySettingsEditor *self, std::function<QCoro::Task<EmergencySettingsView>()> o,
                bool confirm, std::shared_ptr<EmergencySettingsView> result) -> QCoro::Task<void> {
                if (confirm && self->confirmationRequired())
                    throw PinProtocolFailure(
                        "confirmationRequired", "Подтвердите изменения обычным PIN.");
                auto step = o();
                *result = co_await std::move(step);
            }(this, op, needsConfirmation, out);
    };
    auto step = frame(body);
    co_await std::move(step);
    EmergencySettingsView view = *out;
    co_return view;
}

QCoro::Task<EmergencySettingsView> EmergencySettingsEditor::load()
{
    // m_workflow is looked up when the operation runs, not here: before the first frame it is
    // still null.
    const std::function<QCoro::Task<EmergencySettingsView>()> op
        = [this] { return m_workflow->load(); };
    auto step = viewOp(op, false);
    co_return co_await std::move(step);
}

// The instructions are captured by value, so the caller's list need not survive the wait for the
// barrier. The expected revision goes to the workflow unchanged.
QCoro::Task<EmergencySettingsView> EmergencySettingsEditor::save(
    std::int64_t expectedRevision, std::vector<EmergencyInstruction> instructions)
{
    const std::function<QCoro::Task<EmergencySettingsView>()> op
        = [this, expectedRevision, instructions] {
              return m_workflow->save(expectedRevision, instructions);
          };
    auto step = viewOp(op, true);
    co_return co_await std::move(step);
}

// Finishing a pending change needs a fresh confirmation just as save does.
QCoro::Task<EmergencySettingsView> EmergencySettingsEditor::retryPending()
{
    const std::function<QCoro::Task<EmergencySettingsView>()> op
        = [this] { return m_workflow->retryPending(); };
    auto step = viewOp(op, true);
    co_return co_await std::move(step);
}

// Adds one entry per contact, in the gateway's order. A contact without consent or a published
// identity is Unavailable; one without a pinned identity, or whose published identity does not fit
// it, is WaitingForTrust. The rest are judged by their pre-keys.
QCoro::Task<void> EmergencySettingsEditor::contactsBody(
    std::shared_ptr<std::vector<EmergencyEditorContact>> out)
{
    const auto gateway = m_parts.contacts;
    auto step1 = gateway->list();
    const auto list = co_await std::move(step1);
    check();
    const std::weak_ptr<EmergencySettingsEditor> weak = weak_from_this();
    const EmergencyTrustStore::Current test = [weak] {
        const auto editor = weak.lock();
        return editor && editor->current();
    };
    auto step2
        = EmergencyTrustStore::open(m_parts.keychain, *m_parts.barrier, m_parts.session, test);
    const auto trust = co_await std::move(step2);
    // Errors of the loop are caught into a holder so that the trust store is closed before they
    // are rethrown.
    const auto failure = std::make_shared<std::exception_ptr>();
    auto step3 = core::caught(
        [](EmergencySettingsEditor *self, std::vector<contacts::Contact> contacts,
            std::shared_ptr<EmergencyTrustStore> store,
            std::shared_ptr<std::vector<EmergencyEditorContact>> result) -> QCoro::Task<void> {
            // These adapters serve only this listing. Their raw pointer is sound because frame
            // holds the editor until the body ends.
            EditorPreKeys preKeys(
                [self] { return self->m_parts.clients.preKeys(self->requestSession()); });
            EditorKeys identities(
                [self] { return self->m_parts.clients.keys(self->requestSession()); });
            for (const auto &c : contacts) {
                self->check();
                // Starts as Unavailable with no target, so a path that pushes the entry early
                // never offers the contact as a recipient.
                EmergencyEditorContact entry {c.id, c.nickname, c.displayName, c.canMessage,
                    c.consentId, c.avatarId, EmergencyRecipientReadiness::Unavailable,
                    std::nullopt};
                const auto id = c.id.toStdString();
                if (!c.canMessage || !c.consentId) {
                    result->push_back(entry);
                    continue;
                }
                auto pinnedStep = store->identity(id);
                const auto pinned = co_await std::move(pinnedStep);
                self->check();
                if (!pinned) {
                    entry.readiness = EmergencyRecipientReadiness::WaitingForTrust;
                    result->push_back(entry);
                    continue;
                }
                auto fetchedStep = identities.identity(id);
                const auto fetched = co_await std::move(fetchedStep);
                self->check();
                if (!fetched) {
                    result->push_back(entry);
                    continue;
                }
                // Caught separately, so that one contact's bad identity marks that contact alone
                // instead of ending the list.
                const auto verifyFailure = std::make_shared<std::exception_ptr>();
                auto verifyStep = core::caught(store->verifyDiscovery(id, *fetched), verifyFailure);
                co_await std::move(verifyStep);
                self->check();
                if (*verifyFailure) {
                    // Only a format error is a verdict on the contact. Others, such as a
                    // cancellation, say nothing about its identity and abort the listing.
                    if (!core::isA<EmergencyFormatError>(*verifyFailure))
                        std::rethrow_exception(*verifyFailure);
                    entry.readiness = EmergencyRecipientReadiness::WaitingForTrust;
                    result->push_back(entry);
                    continue;
                }
                // Built from the pinned key version, not the one just fetched, so the target names
                // the key this account has on record.
                const EmergencyTarget target(
                    id, c.consentId->toStdString(), pinned->declaration.recipientKeyVersion);
                auto readinessStep = preKeys.readiness(id);
                const auto readiness = co_await std::move(readinessStep);
                self->check();
                // The stock counts only for the pinned version. With version 3 pinned and 4
                // reported, the contact stays Unavailable without a target, however many keys
                // there are. At equal versions 0 keys give Depleted and 1 gives Confirmed, both
                // with a target.
                if (readiness.keyVersion == target.keyVersion()) {
                    entry.readiness = readiness.availableKeys < 1
                        ? EmergencyRecipientReadiness::Depleted
                        : EmergencyRecipientReadiness::Confirmed;
                    entry.target = target;
                }
                result->push_back(entry);
            }
        }(this, list, trust, out),
        failure);
    co_await std::move(step3);
    trust->close();
    if (*failure)
        std::rethrow_exception(*failure);
}

// If frame throws, a partly filled list is dropped along with the holder, so callers see either
// the complete list or the error.
QCoro::Task<std::vector<EmergencyEditorContact>> EmergencySettingsEditor::contacts()
{
    const auto out = std::make_shared<std::vector<EmergencyEditorContact>>();
    const Body body = [this, out] { return contactsBody(out); };
    auto step = frame(body);
    co_await std::move(step);
    std::vector<EmergencyEditorContact> list = *out;
    co_return list;
}

} // namespace emergency
