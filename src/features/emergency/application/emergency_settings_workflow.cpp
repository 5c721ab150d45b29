/*
 * Runs each load, save and retry of the alert settings as one exclusive operation on the account's
 * barrier. An operation opens the two local stores, borrows the device's own key material and
 * hands it, with fresh crypto and trust helpers, to a body that talks to the server. Envelopes
 * that come back, fetched or echoed, pass through accept() before their instructions are shown.
 * The sealed change in m_pending outlives the operation that made it, so a retry can find it.
 * After most suspensions check() tests again that session and account still hold, since either may
 * change while a coroutine waits.
 */
#include "features/emergency/application/emergency_settings_workflow.h"

#include "core/session/pin_operation_barrier.h"
#include "core/storage/key_value_store.h"
#include "features/emergency/crypto/emergency_settings_crypto.h"
#include "features/emergency/data/emergency_private_store.h"
#include "features/emergency/data/emergency_settings_gateway.h"
#include "features/emergency/data/emergency_settings_observation_store.h"
#include "features/emergency/domain/emergency_bytes.h"
#include "features/emergency/domain/emergency_failure.h"
#include "features/emergency/domain/emergency_own_material.h"
#include "features/emergency/domain/emergency_settings_failure.h"
#include "features/emergency/trust/emergency_key_trust.h"
#include "features/pin/application/pin_session.h"

#include <limits>
#include <sodium.h>

// Every call is made before it is awaited: g++ 12 destroys the temporaries of an awaited
// expression twice when the call throws, and these calls throw on every refusal.

namespace emergency {
namespace {

// Adding one to this revision would overflow a signed integer, so callers rule it out before they
// compute a successor.
constexpr std::int64_t kMaxRevision = std::numeric_limits<std::int64_t>::max();

[[noreturn]] void unconfirmed(const char *detail)
{
    throw EmergencyFormatError("Не подтверждены настройки тревоги.", detail);
}

// Returns the failure instead of throwing it, so that the throw stays visible at the call site.
EmergencySettingsFailure changed()
{
    return EmergencySettingsFailure("Настройки изменились. Загрузите их и повторите изменение.",
        EmergencySettingsFailure::kRevisionConflict);
}

} // namespace

// The session must not be null, as the initialisers read it. Member order matters too: m_accountId
// is taken from m_session, and m_generation is looked up by m_accountId.
EmergencySettingsWorkflow::EmergencySettingsWorkflow(std::shared_ptr<core::KeyValueStore> keychain,
    core::session::PinOperationBarrier &barrier, std::shared_ptr<pin::PinSession> session,
    std::shared_ptr<EmergencySettingsGateway> settings,
    std::shared_ptr<EmergencySettingsCertificateResolver> certificates, Current current)
    : m_keychain(std::move(keychain))
    , m_barrier(barrier)
    , m_session(std::move(session))
    , m_settings(std::move(settings))
    , m_certificates(std::move(certificates))
    , m_current(std::move(current))
    , m_accountId(m_session->accountId())
    , m_generation(barrier.generation(m_accountId))
{
    // The callback holds a bare this, so the registration must not outlive the object. close()
    // calls the stored release, and the destructor goes through close().
    m_release = m_barrier.own(m_accountId, [this]() -> QCoro::Task<void> {
        close();
        co_return;
    });
}

EmergencySettingsWorkflow::~EmergencySettingsWorkflow()
{
    close();
}

// Tells whether work may go on: open, session valid with an identity of the same account, barrier
// generation unchanged since construction, and a usable local key.
bool EmergencySettingsWorkflow::current() const
{
    if (m_closed || !m_session->valid() || !m_session->identity()
        || m_session->identity()->accountId != m_session->accountId()
        || m_barrier.generation(m_accountId) != m_generation)
        return false;
    const auto &key = m_session->localKey();
    if (!key || !acceptableSecret(key->view()))
        return false;
    // A missing callback counts as current, while one that throws counts as stale, so an error in
    // it stops the work.
    try {
        return !m_current || m_current();
    } catch (...) {
        return false;
    }
}

// Staleness is final: the first failed check closes the workflow, which also drops a pending
// change, and later calls fail here as well.
void EmergencySettingsWorkflow::check()
{
    if (current())
        return;
    close();
    unconfirmed("stale");
}

void EmergencySettingsWorkflow::closeStores()
{
    // The member is emptied before the store is closed, so a nested or repeated call finds null
    // and does nothing.
    if (const auto store = std::exchange(m_private, nullptr))
        store->close();
    if (const auto store = std::exchange(m_observations, nullptr))
        store->close();
}

// Can be called repeatedly. The flag is set first, so a coroutine that resumes later fails its
// next check(). A pending change is forgotten and can no longer be retried through this object.
void EmergencySettingsWorkflow::close()
{
    m_closed = true;
    m_pending.reset();
    closeStores();
    if (auto release = std::exchange(m_release, nullptr))
        release();
}

// Common path of the public operations. The body writes its result through out, because the
// barrier's operation itself returns nothing.
QCoro::Task<EmergencySettingsView> EmergencySettingsWorkflow::run(Body body, Out out)
{
    check();
    if (m_busy)
        throw EmergencySettingsFailure("Операция с настройками уже выполняется.");
    // The flag is set before the first suspension, so a second call made while this one waits is
    // refused rather than queued.
    m_busy = true;
    // Keeps the workflow alive while the barrier runs, even if the caller lets go of it.
    const auto self = shared_from_this();
    const core::session::PinOperationBarrier::Body operation
        = [this, body] { return runFrame(body); };
    const core::session::PinOperationBarrier::Cancel cancel = [this] { close(); };
    std::exception_ptr failure;
    try {
        auto step = m_barrier.run(m_accountId, operation, cancel);
        co_await std::move(step);
    } catch (...) {
        // The exception is held back so that the stores are closed and the busy flag is cleared on
        // both paths. Otherwise one failed operation would block later ones.
        failure = std::current_exception();
    }
    closeStores();
    m_busy = false;
    if (failure)
        std::rethrow_exception(failure);
    EmergencySettingsView view = *out;
    co_return view;
}

QCoro::Task<void> EmergencySettingsWorkflow::runFrame(Body body)
{
    // The stores get a test that holds the workflow weakly. A strong pointer kept by a store that
    // the workflow owns would form a cycle, and once the workflow is gone the test simply answers
    // false.
    const std::weak_ptr<EmergencySettingsWorkflow> weak = weak_from_this();
    const Current test = [weak] {
        const auto self = weak.lock();
        return self && self->current();
    };
    auto step1 = EmergencyPrivateStore::open(m_keychain, m_barrier, m_session, test);
    m_private = co_await std::move(step1);
    check();
    auto step2 = EmergencySettingsObservationStore::open(m_keychain, m_barrier, m_session, test);
    m_observations = co_await std::move(step2);
    check();
    auto step3 = EmergencySettingsCrypto::create();
    auto crypto = co_await std::move(step3);
    auto step4 = EmergencyKeyTrust::create();
    auto trust = co_await std::move(step4);
    check();
    const std::function<QCoro::Task<void>(std::shared_ptr<EmergencyOwnMaterial>)> function
        = [body, crypto, trust](std::shared_ptr<EmergencyOwnMaterial> material) {
              return body(Frame {std::move(material), crypto, trust});
          };
    // A local copy keeps the store object alive during the wait, since close() may empty m_private
    // meanwhile.
    const auto store = m_private;
    co_await store->withMaterial(function);
    check();
}

// Decides whether an envelope from the server may be shown. The checks run from cheap to costly,
// and the observation is written last, after the envelope has opened.
QCoro::Task<EmergencySettingsView> EmergencySettingsWorkflow::accept(
    Frame frame, std::optional<EmergencySettingsEnvelope> envelope)
{
    check();
    const auto observations = m_observations;
    auto step1 = observations->read();
    const auto observed = co_await std::move(step1);
    check();
    const auto &material = *frame.material;
    const auto &root = material.declaration().rootPublicKey;
    // An observation made under another root cannot vouch for this account's history, so it ends
    // the operation instead of being replaced.
    if (observed && observed->root != root)
        unconfirmed("observed root");
    if (!envelope) {
        // Settings this device has seen cannot vanish from the server.
        if (observed)
            unconfirmed("vanished");
        co_return EmergencySettingsView {};
    }
    const auto &context = envelope->context;
    if (!envelope->withinBounds() || context.accountId() != material.accountId())
        unconfirmed("bounds");
    // With revision 5 observed, an envelope of revision 4 is refused, revision 5 passes if its
    // digest is the same, and revision 6 passes to the signature checks. Without an observation
    // the minimum is 0.
    const std::int64_t minimum = observed ? observed->revision : 0;
    const auto digest = envelope->digest();
    if (context.revision() < minimum
        || (observed && observed->revision == context.revision() && observed->digest != digest))
        unconfirmed("rolled back or swapped");

    std::optional<EmergencyDeviceKeyCertificate> certificate;
    // Settings signed by this device under its present serial need no lookup. An older serial of
    // the same device goes to the resolver like a foreign one.
    if (context.signerDeviceId() == material.deviceId()
        && context.signerSerial() == material.serial()) {
        certificate = material.certificate();
    } else {
        const auto resolver = m_certificates;
        auto step2 = resolver->resolve(context.signerDeviceId(), context.signerSerial());
        certificate = co_await std::move(step2);
        check();
    }
    if (!certificate || certificate->serial != context.signerSerial())
        unconfirmed("signer certificate");
    // Trust is built in steps: the own declaration yields the pinned root, the root verifies the
    // signer's certificate, and the key from that certificate opens the envelope.
    const auto pinned
        = frame.trust->acceptAuthenticatedDeclaration(material.declaration(), material.accountId());
    const auto verified
        = frame.trust->verifyDeviceCertificate(*certificate, context.signerDeviceId(), *pinned);
    const auto signerKey = verified->publicKey();
    auto instructions = frame.crypto->open(
        material.accountId(), material.settingsKey().view(), *envelope, minimum, signerKey);
    check();
    // Recording earlier would let an envelope that fails to open raise the minimum and lock out
    // the genuine settings.
    const EmergencySettingsObservation next {root, context.revision(), digest};
    auto step3 = observations->observe(next);
    co_await std::move(step3);
    check();
    co_return EmergencySettingsView {context.revision(), std::move(instructions)};
}

QCoro::Task<EmergencySettingsView> EmergencySettingsWorkflow::fetchAndAccept(Frame frame)
{
    const auto settings = m_settings;
    auto step = settings->get();
    auto envelope = co_await std::move(step);
    check();
    auto accepted = accept(std::move(frame), std::move(envelope));
    co_return co_await std::move(accepted);
}

QCoro::Task<EmergencySettingsView> EmergencySettingsWorkflow::storePending(Frame frame)
{
    // Works on a copy, because close() can reset m_pending while the request is under way.
    const auto pending = *m_pending;
    const auto settings = m_settings;
    // The server is told which revision the change replaces: a pending revision 6 is sent with 5
    // as expected.
    const auto expected = pending.context.revision() - 1;
    std::optional<EmergencySettingsEnvelope> stored;
    std::exception_ptr failure;
    try {
        auto step = settings->update(pending, expected);
        stored = co_await std::move(step);
    } catch (const EmergencySettingsFailure &e) {
        // The server refused this very change: re-sending it cannot succeed.
        if (e.refusal())
            m_pending.reset();
        // Failures other than a refusal leave m_pending in place, since the change may have been
        // stored although the answer was lost.
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        std::rethrow_exception(failure);
    check();
    // The answer must be the very envelope that was sent. If this or accept() throws, the change
    // is still pending and retryPending() can settle it.
    if (!stored->same(pending))
        unconfirmed("echo");
    auto accepted = accept(std::move(frame), std::move(stored));
    auto view = co_await std::move(accepted);
    m_pending.reset();
    co_return view;
}

QCoro::Task<EmergencySettingsView> EmergencySettingsWorkflow::load()
{
    const auto out = std::make_shared<EmergencySettingsView>();
    const Body body = [this, out](Frame frame) -> QCoro::Task<void> {
        // Captures of a coroutine lambda live in the lambda object, not in the coroutine. Passing
        // them as parameters copies them into the coroutine frame, where they survive suspension.
        return [](EmergencySettingsWorkflow *self, Frame f, Out o) -> QCoro::Task<void> {
            auto step = self->fetchAndAccept(std::move(f));
            *o = co_await std::move(step);
        }(this, std::move(frame), out);
    };
    auto step = run(body, out);
    co_return co_await std::move(step);
}

QCoro::Task<void> EmergencySettingsWorkflow::saveBody(Frame frame, std::int64_t expectedRevision,
    std::vector<EmergencyInstruction> instructions, Out out)
{
    // Sealing a second change would overwrite the first while its fate on the server is still
    // unknown.
    if (m_pending)
        throw EmergencySettingsFailure("Сначала подтвердите результат предыдущего сохранения.");
    if (expectedRevision < 0 || expectedRevision == kMaxRevision
        || instructions.size() > kMaxSettingsRecipients)
        unconfirmed("save arguments");
    // The current settings are fetched first, so a save based on an old view fails before anything
    // is sealed. If the screen edited revision 4 and the server holds 5, the caller gets a
    // revision conflict.
    auto step = fetchAndAccept(frame);
    const auto currentView = co_await std::move(step);
    if (currentView.revision != expectedRevision)
        throw changed();
    const auto &material = *frame.material;
    std::vector<EmergencyTarget> targets;
    targets.reserve(instructions.size());
    for (const auto &instruction : instructions)
        targets.push_back(instruction.target());
    const EmergencySettingsContext context(m_accountId, std::move(targets), expectedRevision + 1,
        material.deviceId(), material.serial());
    {
        // The seed copy and the secret key live in guarded memory and go with this block.
        const core::SecretBytes seed(material.deviceSeed().view());
        core::SecretBytes secret(crypto_sign_SECRETKEYBYTES);
        std::uint8_t publicKey[crypto_sign_PUBLICKEYBYTES];
        // The size is tested before the call, because libsodium reads a fixed number of seed
        // bytes. The same seed yields the same key pair.
        if (seed.size() != crypto_sign_SEEDBYTES
            || crypto_sign_seed_keypair(publicKey, secret.data(), seed.data()) != 0)
            unconfirmed("device seed");
        // The sealed change is kept before it is sent, so that a lost answer leaves something to
        // send again.
        m_pending
            = frame.crypto->seal(context, material.settingsKey().view(), instructions, secret);
    }
    if (!m_pending->withinBounds())
        unconfirmed("sealed bounds");
    check();
    auto stored = storePending(std::move(frame));
    *out = co_await std::move(stored);
}

QCoro::Task<EmergencySettingsView> EmergencySettingsWorkflow::save(
    std::int64_t expectedRevision, std::vector<EmergencyInstruction> instructions)
{
    const auto out = std::make_shared<EmergencySettingsView>();
    const Body body = [this, expectedRevision, instructions, out](Frame frame) {
        return saveBody(std::move(frame), expectedRevision, instructions, out);
    };
    auto step = run(body, out);
    co_return co_await std::move(step);
}

// Settles an unconfirmed save by looking at the server first: it arrived, it can still follow, or
// it was overtaken.
QCoro::Task<void> EmergencySettingsWorkflow::retryBody(Frame frame, Out out)
{
    if (!m_pending)
        throw EmergencySettingsFailure("Нет ожидающего сохранения.");
    const auto pending = *m_pending;
    const auto settings = m_settings;
    auto step1 = settings->get();
    auto onServer = co_await std::move(step1);
    check();
    const bool arrived = onServer && onServer->same(pending);
    // Even an envelope equal to the pending one is accepted in full, so that this device's
    // observation moves forward with it.
    auto step2 = accept(frame, std::move(onServer));
    const auto view = co_await std::move(step2);
    if (arrived) {
        m_pending.reset();
        *out = view;
        co_return;
    }
    // With revision 6 pending, a server at 5 gets the same envelope again, while a different
    // revision 6 or a later one ends the attempt. An account without settings counts as 0, which
    // lets a pending revision 1 go out.
    if (view.revision == kMaxRevision || pending.context.revision() != view.revision + 1) {
        // Another device changed the settings meanwhile.
        m_pending.reset();
        throw changed();
    }
    auto step3 = storePending(std::move(frame));
    *out = co_await std::move(step3);
}

QCoro::Task<EmergencySettingsView> EmergencySettingsWorkflow::retryPending()
{
    const auto out = std::make_shared<EmergencySettingsView>();
    const Body body = [this, out](Frame frame) { return retryBody(std::move(frame), out); };
    auto step = run(body, out);
    co_return co_await std::move(step);
}

// Runs up to two separate operations. Another device may store settings between them; save() then
// fetches a revision other than 0 and reports a conflict instead of overwriting.
QCoro::Task<EmergencySettingsView> EmergencySettingsWorkflow::ensureConfigured()
{
    const auto self = shared_from_this();
    auto first = m_pending ? retryPending() : load();
    auto view = co_await std::move(first);
    if (view.revision == 0) {
        auto saved = save(0, {});
        view = co_await std::move(saved);
    }
    co_return view;
}

} // namespace emergency
