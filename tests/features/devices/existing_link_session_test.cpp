// The existing device's side of a link as the program runs it, against the stand-in server: the
// source checks against the server's protection, the approval with its PIN copies and the local
// PIN flag the new device reads, and a PIN session replaced while an approval waits.

#include "api/operations/devices_api.h"
#include "core/network/http_client_provider.h"
#include "core/session/pin_operation_barrier.h"
#include "core/state/container.h"
#include "core/storage/key_value_store_provider.h"
#include "core/storage/memory_key_value_store.h"
#include "device_link_fixture.h"
#include "features/accounts/application/account_providers.h"
#include "features/devices/application/devices_providers.h"
#include "features/devices/presentation/existing_link_session.h"
#include "features/history/application/history_providers.h"
#include "features/history/data/history_api.h"
#include "features/pin/application/pin_protocol_lease.h"
#include "features/pin/application/pin_providers.h"
#include "features/pin/application/pin_session.h"
#include "features/pin/application/pin_session_controller.h"
#include "features/pin/data/pin_protocol_api.h"

#include <QTimer>

using namespace devices;
using namespace devices::test;

namespace {

// The tests compare a refusal with these texts as a whole, so they must change together with the
// messages the link session gives.
const char kProtectionChanged[] = "Состояние защиты изменилось. Повторите вход.";
const char kUnlockSource[] = "Разблокируйте исходное устройство и повторите подключение.";

// Wires a container the way the link session needs it, with the fixture's server behind it. A test
// first chooses the protection on the server and the local session, then obtains a port and plays
// the new device through join() and opened().
class ExistingLinkSessionTest : public DeviceLinkTest
{
protected:
    void SetUp() override
    {
        // The base must be set up first: the client, owner and account used below come from it.
        DeviceLinkTest::SetUp();
        shareHistory();
        const auto devices = answer(
            api::DevicesApi(client(), api::standardSerializers()).listDevices(owner.auth()))
                                 .devices;
        for (const auto &d : devices) {
            if (d.current)
                deviceId = d.id;
        }
        // The id goes into both the server's protection record and the session's envelope
        // identity, so an empty one would make later results meaningless.
        ASSERT_FALSE(deviceId.empty());
        container.overrideWithValue(core::httpClientProvider, client());
        container.overrideWithValue<core::KeyValueStore>(
            core::secureKeyValueStoreProvider, std::make_shared<core::MemoryKeyValueStore>());
        container.overrideWithValue(core::session::pinOperationBarrierProvider,
            std::make_shared<core::session::PinOperationBarrier>());
        container.overrideWithValue(
            accounts::activeAccountProvider, std::make_shared<accounts::StoredAccount>(*account));
        // Chat preparation reports success at once, which keeps it from delaying or refusing a
        // link in these tests.
        container.overrideWithValue(deviceLinkChatPreparationProvider,
            std::make_shared<DeviceLinkChatPreparation>(
                []() -> QCoro::Task<bool> { co_return true; }));
        // The holder is shared with the test, which decides when the history key becomes
        // available. Until it is settled, an approval that needs the key waits.
        container.overrideWith(
            history::historyKeyProvider, [this](core::state::Ref &) { return keyHolder; });
        // firstSession is read when the provider is built, not when this override is registered. A
        // test that changes it after that must invalidate the provider, or the earlier session
        // stays in use. Each build also replaces sessions, so the test holds the controller that
        // the container uses.
        container.overrideWith(pin::pinSessionProvider, [this](core::state::Ref &ref) {
            sessions = std::make_shared<pin::PinSessionController>(firstSession);
            sessions->setPublisher(
                [c = &ref.container()] { c->notifyChanged(pin::pinSessionProvider); });
            return sessions;
        });
    }

    void TearDown() override
    {
        // The lease is null when a test has made unprotected sessions alone.
        if (lease)
            lease->close();
    }

    // What the server holds of this device's protection.
    void serverProtection(bool configured, std::int64_t revision = 1)
    {
        // The revision defaults to 1 here and in session(), so a test that gives neither gets two
        // sides that agree.
        server().control("POST", "/pin/device-state",
            QJsonObject {{"accountId", QString::fromStdString(owner.id)},
                {"deviceId", QString::fromStdString(deviceId)}, {"configured", configured},
                {"revision", qint64(revision)}});
    }

    // This device's PIN session: unprotected, or protected with a lease on a grant.
    std::shared_ptr<pin::PinSession> session(bool unprotected, std::int64_t revision = 1)
    {
        if (!unprotected) {
            // The grant is copied because the fixture's own is compared with the request header
            // later. Its expiry is 3,600,000,000 microseconds ahead, which is one hour, far longer
            // than a test takes.
            lease = pin::PinProtocolLease::make(
                std::make_shared<pin::PinProtocolApi>(client(), owner.secret),
                {grant.copy(),
                    core::UtcTime::fromMicroseconds(
                        core::UtcTime::now().microsecondsSinceEpoch() + 3'600'000'000LL)},
                [] {});
        }
        // An unprotected session gets nullptr explicitly, because lease may still hold the one
        // made by an earlier call in the same test.
        return std::make_shared<pin::PinSession>(owner.id, std::nullopt,
            core::SecretBytes::random(32), unprotected ? nullptr : lease,
            pin::PinEnvelopeIdentity {owner.id, deviceId, revision, "credential"}, unprotected);
    }

    // The new device joins the shown code and, once approved, opens what it was sent.
    struct Joiner
    {
        std::shared_ptr<DeviceLinkKeyPair> keys = freshKeys();
        DeviceLinkQr qr;
        std::string pollSecret;
    };
    Joiner join(const ExistingLinkStart &started)
    {
        // The keys aren't named here, so their default initializer runs and each joiner has a
        // fresh pair.
        Joiner joiner {.qr = DeviceLinkQr::parse(started.qrText), .pollSecret = {}};
        joiner.pollSecret = ok(service->join(joiner.qr, joiner.keys, "Ноутбук")).pollSecret;
        return joiner;
    }
    nlohmann::json opened(const Joiner &joiner)
    {
        const auto status
            = ok(service->poll(joiner.qr.linkId, LinkCredential::poll(joiner.pollSecret)));
        EXPECT_EQ(status.state, "approved");
        // A missing payload becomes an empty string, so the failure shows up in open() and not as
        // an access to an empty optional.
        return crypto->open(status.id, *joiner.keys, joiner.qr.publicKey, joiner.qr.secret,
            status.payload.value_or(""));
    }

    core::state::Container container;
    std::string deviceId;
    // Chosen once per test, so the header of an approval can be compared with the same bytes.
    core::SecretBytes grant = core::SecretBytes::random(32);
    std::shared_ptr<pin::PinProtocolLease> lease;
    std::shared_ptr<pin::PinSession> firstSession;
    // Null until pinSessionProvider is first read; a test may use it after port.start() has
    // succeeded.
    std::shared_ptr<pin::PinSessionController> sessions;
    std::shared_ptr<history::HistoryKeyHolder> keyHolder
        = std::make_shared<history::HistoryKeyHolder>();
};

// Covers both kinds of mismatch and an outdated session. The server stays at revision 1, so a
// session of revision 0 is refused although both sides have a PIN.
TEST_F(ExistingLinkSessionTest, StartsOnlyWhenTheSessionMatchesTheServersProtection)
{
    const struct
    {
        const char *why;
        bool serverPin;
        bool unprotected;
        std::int64_t sessionRevision;
        // "(succeeded)" is what refusal() yields when the task doesn't fail. Its opening bracket
        // also tells the link count below which cases should have created a link.
        const char *refusal;
    } cases[] = {
        {"unprotected here, a PIN on the server", true, true, 1, kProtectionChanged},
        {"a PIN here, none on the server", false, false, 1, kProtectionChanged},
        {"a session of an older revision", true, false, 0, kProtectionChanged},
        {"unprotected on both sides", false, true, 1, "(succeeded)"},
        {"a PIN on both sides", true, false, 1, "(succeeded)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        serverProtection(c.serverPin);
        // The session must be in place before the invalidation, since the rebuilt provider picks
        // it up from this field.
        firstSession = session(c.unprotected, c.sessionRevision);
        container.invalidate(pin::pinSessionProvider);
        // The log grows over all cases, so the number of links is taken as a difference: 1 after a
        // successful start, 0 after a refusal.
        const auto links = server().log("POST", "/api/v1/links").size();
        ExistingLinkPort port = existingLinkPort(container);
        EXPECT_EQ(refusal(port.start()), c.refusal);
        // A refused start leaves no link behind.
        EXPECT_EQ(server().log("POST", "/api/v1/links").size() - links, *c.refusal == '(' ? 1 : 0);
        port.release();
    }
}

// The new device sets a PIN of its own exactly when this one has one; the grant goes with the
// approval only when the session holds a lease.
TEST_F(ExistingLinkSessionTest, TheApprovalTellsTheNewDeviceWhetherItNeedsAPinOfItsOwn)
{
    // With the key settled beforehand, the approvals in this test have no reason to wait for it.
    keyHolder->settle(history::HistoryKeyHolder::State(historyKey));
    for (const bool protectedHere : {true, false}) {
        SCOPED_TRACE(protectedHere ? "a PIN here" : "unprotected");
        serverProtection(protectedHere);
        firstSession = session(!protectedHere);
        container.invalidate(pin::pinSessionProvider);
        ExistingLinkPort port = existingLinkPort(container);
        const auto started = ok(port.start());
        const auto joiner = join(started);
        const auto joined = ok(port.poll(started.status.id));
        ASSERT_TRUE(joined.newPublicKey);
        ok(port.approve(joined, *joined.newPublicKey));

        // The fallback is the opposite of the expected value, so a missing flag fails in both
        // rounds: with a PIN here it would read as false where true is expected.
        EXPECT_EQ(opened(joiner).value("localPinRequired", !protectedHere), protectedHere);
        // The second round finds the first one's approval in the log as well, hence the last
        // entry.
        const auto headers = server()
                                 .log("POST", "/api/v1/links/{linkId}/approve")
                                 .last()
                                 .toObject()
                                 .value("headers")
                                 .toObject();
        // An absent header reads as an empty string, which is the expected value for the
        // unprotected round.
        EXPECT_EQ(headers.value("x-pin-grant").toString().toStdString(),
            protectedHere ? core::base64::encode(grant.view()) : std::string());
        port.release();
    }
}

// Locked and unlocked again while the approval waits for the history key: the new session is
// not the one the link started with, so nothing is sent.
TEST_F(ExistingLinkSessionTest, ASessionLockedAndUnlockedDuringTheApprovalEndsIt)
{
    // Both sides are unprotected and agree, so the start succeeds and the later refusal must come
    // from the replaced session.
    serverProtection(false);
    firstSession = session(true);
    ExistingLinkPort port = existingLinkPort(container);
    const auto started = ok(port.start());
    join(started);
    const auto joined = ok(port.poll(started.status.id));
    ASSERT_TRUE(joined.newPublicKey);

    // The history key isn't settled yet, so the approval is held back at that point with the
    // original session already noted.
    auto approving = port.approve(joined, *joined.newPublicKey);
    // The timer fires while refusal() below runs the event loop. The key is settled last on
    // purpose: releasing the approval before the lock and unlock would let it finish under the
    // original session. The new session belongs to the same owner and is unprotected too, so
    // matching the account alone wouldn't reveal the change.
    QTimer::singleShot(200, [this] {
        sessions->lock();
        sessions->unlock(owner.id, std::nullopt, core::SecretBytes::random(32));
        keyHolder->settle(history::HistoryKeyHolder::State(historyKey));
    });
    EXPECT_EQ(refusal(std::move(approving)), kUnlockSource);
    // The refusal text alone wouldn't show that the payload stayed here; the empty log proves that
    // no approval reached the server.
    EXPECT_TRUE(server().log("POST", "/api/v1/links/{linkId}/approve").isEmpty());
    port.release();
}

} // namespace
