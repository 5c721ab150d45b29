/*
 * Builds two call sides and moves them through a call by way of the test server. SetUp signs up
 * both accounts, crosses their public keys and assembles each side, and the container overrides
 * must be in place before the controller is first read. After that ring(), answer() and
 * connectBoth() take a call from start to active, in that order, while server events flow through
 * each side's connection into its controller. Tests judge the outcome by the session, the recorded
 * tones and device requests, the fake media and the server's request log.
 */
#pragma once

// Two accounts that may call each other on the stand-in server, each with its own call
// controller in a container of its own: the real gateway and crypto, a live event connection
// feeding the controller, scripted media, recorded tones and one shared manual clock.

#include "api/operations/calls_api.h"
#include "api/serializer_registry.h"
#include "calls_fixture.h"
#include "core/diagnostics/global_diagnostics.h"
#include "core/events/event_connection.h"
#include "core/network/http_client_provider.h"
#include "core/state/container.h"
#include "core/storage/key_value_store_provider.h"
#include "core/storage/memory_key_value_store.h"
#include "fake_call_media.h"
#include "features/accounts/application/account_providers.h"
#include "features/calls/controller/call_controller.h"
#include "features/calls/controller/call_controller_steps.h"
#include "features/calls/controller/call_latch.h"
#include "features/calls/controller/call_providers.h"
#include "features/calls/device/call_sounds.h"
#include "features/calls/device/channel_sound_player.h"
#include "features/calls/gateway/calls_api.h"
#include "features/pin/application/pin_providers.h"
#include "host_double.h"
#include "manual_call_clock.h"

#include <QJsonArray>
#include <sigproto/keys.h>
#include <sigproto/rng.h>

namespace calls::test {

// What the host was asked to play: "loop <asset>", "play <asset>", "stop".
class RecordingPlayer final : public ChannelSoundPlayer
{
public:
    // The base class gets the messenger, but both overrides only record, so no tone request
    // reaches the host.
    explicit RecordingPlayer(std::shared_ptr<core::HostMessenger> messenger)
        : ChannelSoundPlayer(std::move(messenger))
    { }
    QCoro::Task<void> play(QString asset, bool loop) override
    {
        // Keeps the last path part up to its first dot: "sounds/mic_off.wav" played once is
        // recorded as "play mic_off".
        heard.push_back(
            (loop ? "loop " : "play ") + asset.section('/', -1).section('.', 0, 0).toStdString());
        co_return;
    }
    QCoro::Task<void> stopLoop() override
    {
        heard.push_back("stop");
        co_return;
    }
    // Searches for an exact match in everything heard since the side was made, so a tone from an
    // earlier step counts too.
    bool played(const std::string &what) const
    {
        return std::find(heard.begin(), heard.end(), what) != heard.end();
    }
    std::vector<std::string> heard;
};

// The real gateway, but the answer to a start request waits for `startAnswer` once one is set:
// the server has taken the call and told the callee, and the caller has not heard back yet.
class HeldStartGateway final : public CallsGateway
{
public:
    explicit HeldStartGateway(std::shared_ptr<CallsGateway> inner)
        : m_inner(std::move(inner))
    { }
    QCoro::Task<StartCallOutcome> start(
        std::string callId, std::string peerId, std::string offer) override
    {
        // The inner request completes first, so by the time the latch holds the caller back the
        // server already has the call.
        const auto outcome = co_await m_inner->start(callId, peerId, offer);
        // The local copy keeps the latch alive across the wait, even if the test resets
        // `startAnswer` meanwhile. Without a latch the outcome goes straight back and `startTaken`
        // stays false.
        if (const auto held = startAnswer) {
            startTaken = true;
            co_await held->wait();
        }
        co_return outcome;
    }
    QCoro::Task<IceServersResult> iceServers(
        std::string callId, std::optional<std::string> peerId) override
    {
        return m_inner->iceServers(std::move(callId), std::move(peerId));
    }
    QCoro::Task<std::optional<IncomingCallInfo>> incoming() override
    {
        // The order matters: the call is rewritten, then the hook runs, and hiding comes last. The
        // hook therefore also runs for hidden answers, and a count it changes already applies to
        // this one.
        auto pending = co_await m_inner->incoming();
        if (pending && rewriteIncoming)
            rewriteIncoming(*pending);
        if (onIncoming)
            onIncoming();
        // An answer uses up one count whether or not a call was pending: with 2 set, the next two
        // checks report nothing and the third shows the real answer.
        if (hiddenIncoming > 0) {
            --hiddenIncoming;
            pending.reset();
        }
        co_return pending;
    }
    QCoro::Task<AcceptCallOutcome> accept(std::string callId, std::string answer) override
    {
        return m_inner->accept(std::move(callId), std::move(answer));
    }
    QCoro::Task<bool> frame(std::string callId, std::string data) override
    {
        return m_inner->frame(std::move(callId), std::move(data));
    }
    QCoro::Task<void> end(std::string callId, std::string reason) override
    {
        return m_inner->end(std::move(callId), std::move(reason));
    }

    std::shared_ptr<CallLatch> startAnswer;
    bool startTaken = false;
    // Runs as each incoming check gets its answer; the next `hiddenIncoming` answers say that
    // nothing is pending.
    std::function<void()> onIncoming;
    int hiddenIncoming = 0;
    // Changes a pending call as another server might write it.
    std::function<void(IncomingCallInfo &)> rewriteIncoming;

private:
    std::shared_ptr<CallsGateway> m_inner;
};

// The serialized pair stays with its side as secret bytes, while the public half is also handed to
// the other side as its `peerPublic`.
struct KeyPair
{
    sigproto::SecretBytes pair;
    std::vector<std::uint8_t> publicKey;
};

inline KeyPair newIdentity()
{
    sigproto::SystemRng rng;
    const auto identity = sigproto::IdentityKeyPair::generate(rng);
    return {identity.serialize(), identity.public_key().serialize()};
}

// One device of one account.
struct CallSide
{
    // Before the container: the controller's clean-up still talks to the host when it goes.
    testing_support::HostDouble host;
    api::test::TestAccount account;
    KeyPair identity;
    // The other side's public key, filled in by SetUp and read each time the controller asks for
    // the call identity.
    std::vector<std::uint8_t> peerPublic;
    core::state::Container c;
    std::shared_ptr<RecordingPlayer> player = std::make_shared<RecordingPlayer>(host.appEnd());
    std::shared_ptr<CallSounds> sounds = std::make_shared<CallSounds>(player, [] {});
    // The call ids the host was told of, by method.
    std::vector<std::string> deviceRequests;
    // Made per side, so a test advances the clock of the side whose timers it means to run.
    std::shared_ptr<ManualCallClock> clock = std::make_shared<ManualCallClock>();
    // One entry for each run of the media factory, oldest first; it stays empty until a call gets
    // that far.
    std::vector<std::shared_ptr<FakeCallMedia>> media;
    // Declared after the container and so destroyed before it, because the event callback reads
    // the controller out of the container.
    std::unique_ptr<core::EventConnection> events;
    std::vector<std::string> eventTypes;
    // Read when a media object is made, so a change affects later ones only.
    std::string offerSdp = "v=0 offer m=audio";
    std::shared_ptr<HeldStartGateway> gateway;
    // When set, this side's events go here instead of to its controller: the test plays it.
    std::function<void(const core::Event &)> onEvent;

    std::shared_ptr<CallController> controller() { return c.read(callControllerProvider); }
    std::optional<CallSession> session() { return controller()->session(); }
    // Empty when there is no session, so comparing it with a phase is then simply false instead of
    // reading a missing session.
    std::optional<CallPhase> phase()
    {
        const auto s = session();
        return s ? std::optional(s->phase) : std::nullopt;
    }
    // Valid only once the factory has made media for this side, since back() on an empty vector is
    // undefined.
    FakeCallMedia &lastMedia() { return *media.back(); }
    void unlock()
    {
        c.read(pin::pinSessionProvider)->unlock(account.id, std::nullopt, std::nullopt);
    }
    void lock() { c.read(pin::pinSessionProvider)->lock(); }
};

class CallControllerTest : public api::test::CallsTest
{
protected:
    void SetUp() override
    {
        CallsTest::SetUp();
        alice.account = signUp("alice");
        bob.account = signUp("bob");
        befriend(alice.account, bob.account);
        // The media factory below expects a non-empty server list, so the relays are set up before
        // any call can start.
        server().control("POST", "/calls/relay",
            QJsonObject {{"urls", QJsonArray {"turn:127.0.0.1:3478"}}, {"secret", "relay-secret"},
                {"ttlSeconds", 600}});
        alice.identity = newIdentity();
        bob.identity = newIdentity();
        // The keys are crossed: what one side holds as the peer's key must be the public half of
        // the other's identity.
        alice.peerPublic = bob.identity.publicKey;
        bob.peerPublic = alice.identity.publicKey;
        // The name is the one this side sees for its peer, so Alice's side is given Bob's and the
        // other way round.
        assemble(alice, "Боб");
        assemble(bob, "Алиса");
    }
    void TearDown() override
    {
        // The connections stop while both sides still exist, because their callbacks hold
        // references to them. The pointer is null if SetUp ended before this side was assembled.
        for (auto *side : {&alice, &bob}) {
            if (side->events)
                side->events->stop();
        }
    }

    // Fills one side's container, creates its controller and goes live. Passing `unlocked` as
    // false leaves out the PIN unlock. The lambdas keep a reference to `side`, which must outlive
    // the container's use of them.
    void assemble(CallSide &side, std::string peerName, bool unlocked = true)
    {
        auto &c = side.c;
        c.overrideWithValue(core::httpClientProvider, client());
        // Each side gets a store of its own, so keys and records saved by one are not seen by the
        // other.
        c.overrideWithValue<core::KeyValueStore>(
            core::secureKeyValueStoreProvider, std::make_shared<core::MemoryKeyValueStore>());
        accounts::StoredAccount stored {side.account.id, side.account.nickname, std::nullopt,
            accounts::DeviceSecret::fromText(side.account.secret), accounts::AccountPhase::Active,
            core::UtcTime::now()};
        c.overrideWithValue(
            accounts::activeAccountProvider, std::make_shared<accounts::StoredAccount>(stored));
        c.overrideWithValue<CallClock>(callClockProvider, side.clock);
        // The account's own secret goes into the real gateway, and the wrapper is kept in
        // `side.gateway` so that tests can hold, hide or rewrite answers.
        side.gateway = std::make_shared<HeldStartGateway>(std::make_shared<CallsApi>(
            std::make_shared<api::CallsApi>(client(), api::standardSerializers()),
            accounts::DeviceSecret::fromText(side.account.secret)));
        c.overrideWithValue<CallsGateway>(callsGatewayProvider, side.gateway);
        c.overrideWithValue<CallSounds>(callSoundsProvider, side.sounds);
        c.overrideWithValue(core::hostMessengerProvider, side.host.appEnd());
        side.host.handle(QStringLiteral("zemaro/call_device"),
            [&side](const QString &method, const QVariant &, core::ChannelReplyCallback reply) {
                // Only the method name is kept, such as "start" or "stop", and success is answered
                // at once. A test that needs the host to be slow installs its own handler.
                side.deviceRequests.push_back(method.toStdString());
                reply(core::ChannelReply::success());
            });
        c.overrideWithValue(callIdentityProvider,
            std::make_shared<CallIdentitySource>(
                [&side](std::string peerId) -> QCoro::Task<CallIdentity> {
                    (void)peerId;
                    // Builds new secret bytes from a view for each request, so the side keeps its
                    // own pair for the next one. The peer id is ignored, as a side has just one
                    // peer.
                    co_return CallIdentity {
                        core::SecretBytes(side.identity.pair.view()), side.peerPublic, true};
                }));
        c.overrideWithValue(callPeerNameProvider,
            std::make_shared<CallPeerNameSource>(
                [peerName](std::string peerId) -> QCoro::Task<std::string> {
                    (void)peerId;
                    co_return peerName;
                }));
        c.overrideWithValue(callMediaFactoryProvider,
            std::make_shared<CallMediaFactory>(
                [&side](std::vector<IceServerConfig> servers,
                    bool relayOnly) -> QCoro::Task<std::shared_ptr<CallMedia>> {
                    // Checked whenever media is made, so a call that allowed direct connections or
                    // had no servers fails whichever test started it. ASSERT macros cannot be used
                    // here, as they need a function returning void.
                    EXPECT_TRUE(relayOnly);
                    EXPECT_FALSE(servers.empty());
                    auto media = std::make_shared<FakeCallMedia>(side.offerSdp);
                    side.media.push_back(media);
                    co_return media;
                }));
        if (unlocked)
            side.unlock();
        auto options = core::EventConnectionOptions {};
        options.tls = server().sslConfiguration();
        side.events = std::make_unique<core::EventConnection>(
            server().origin().toString(QUrl::StripTrailingSlash), side.account.secret,
            [&side](const core::Event &event) {
                const auto type = event.value("type", std::string());
                // Recorded before the controller is given the event, and its handling runs
                // detached. A type found here means that the event arrived, not that the
                // controller has finished with it.
                side.eventTypes.push_back(type);
                if (side.onEvent)
                    side.onEvent(event);
                // As the chat inbox routes them.
                else if (type == "ready" || type.rfind("call.", 0) == 0)
                    core::detach(side.controller()->handleEvent(event));
            },
            options);
        // Reading the provider creates the controller, which has to happen after the overrides and
        // before events can arrive.
        side.controller();
        side.events->start();
        // Without this wait an event pushed right after SetUp could go out before the side is
        // listening.
        ASSERT_TRUE(server().waitForEventClients(QString::fromStdString(side.account.id)));
    }

    // The end requests the server saw for a call, with their reasons, once `expected` of them
    // came (notices go out detached) or the wait is over.
    std::vector<std::string> endReasons(const std::string &callId, std::size_t expected = 1)
    {
        // A timeout is not an error here: the list comes back as it stands, so a missing or
        // surplus notice shows up in the caller's comparison.
        spinUntil([&] { return endReasonsNow(callId).size() >= expected; },
            std::chrono::milliseconds(expected ? 5000 : 300));
        return endReasonsNow(callId);
    }
    std::vector<std::string> endReasonsNow(const std::string &callId)
    {
        std::vector<std::string> reasons;
        // The log is selected by route and so covers every call on the server, which is why
        // entries are narrowed down by the call id in their path.
        for (const auto &entry : server().log("POST", "/api/v1/calls/{callId}/end")) {
            const auto object = entry.toObject();
            if (object["path"].toString().contains(QString::fromStdString(callId)))
                reasons.push_back(object["body"].toObject()["reason"].toString().toStdString());
        }
        return reasons;
    }

    // Alice calls Bob and Bob's controller rings.
    std::string ring(bool video = false)
    {
        settle(alice.controller()->start(bob.account.id, "Боб", video));
        EXPECT_EQ(alice.phase(), CallPhase::ringing);
        EXPECT_TRUE(spinUntil([&] { return bob.phase() == CallPhase::incoming; }));
        // The empty id keeps a failed start from reading a missing session; the expectations above
        // have already reported it.
        return alice.session() ? alice.session()->callId : std::string();
    }
    // ... and Bob accepts; both sides are connecting until their media connect.
    void answer()
    {
        // Needs a preceding ring(), as Bob can only accept a call that his controller has taken
        // up.
        settle(bob.controller()->accept());
        EXPECT_TRUE(spinUntil([&] { return alice.phase() == CallPhase::connecting; }));
    }
    void connectBoth()
    {
        // Both sides must have media by now, so this comes after answer().
        alice.lastMedia().connect(MediaConnection::connected);
        bob.lastMedia().connect(MediaConnection::connected);
    }

    // The test framework builds a new fixture for each test, so accounts, clocks and recordings do
    // not carry over.
    CallSide alice;
    CallSide bob;
};

} // namespace calls::test
