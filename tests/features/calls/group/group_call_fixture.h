/*
 * Runs several group call controllers side by side and records what they ask of their
 * surroundings. SetUp gives every side an account and an identity, then assemble overrides the
 * providers of its container with doubles that write into that GroupSide. A test drives a side
 * through its controller, poll, pass, lock and unlock, and reads the outcome from session,
 * message, ringing or the recorded lists. The doubles hold references to their side, so the sides
 * must stay where the fixture put them.
 */
#pragma once

// Up to four accounts that are all mutual contacts on the stand-in server, each
// with its own group call controller in a container of its own: the real group
// gateway and call crypto, scripted group media, recorded tones, a host double
// for the call activity and a manual clock per side, so that 45 seconds of
// ringing pass at once.

#include "../controller/manual_call_clock.h"
#include "api/operations/sfu_calls_api.h"
#include "api/serializer_registry.h"
#include "calls_fixture.h"
#include "core/diagnostics/client_diagnostics.h"
#include "core/id/uuid.h"
#include "core/network/http_client_provider.h"
#include "core/state/container.h"
#include "core/storage/key_value_store_provider.h"
#include "core/storage/memory_key_value_store.h"
#include "fake_group_media.h"
#include "features/accounts/application/account_providers.h"
#include "features/calls/controller/call_providers.h"
#include "features/calls/device/call_sounds.h"
#include "features/calls/device/channel_sound_player.h"
#include "features/calls/group/group_call_alert.h"
#include "features/calls/group/group_calls_gateway.h"
#include "features/calls/group/sfu_group_call_controller.h"
#include "features/calls/sfu/sfu_providers.h"
#include "features/pin/application/pin_providers.h"
#include "host_double.h"
#include "settle.h"

#include <QJsonArray>
#include <QTemporaryDir>
#include <sigproto/keys.h>
#include <sigproto/rng.h>

namespace calls::test {

// What the host was asked to play: "loop <tone>", "play <tone>", "stop".
class GroupTones final : public ChannelSoundPlayer
{
public:
    GroupTones()
        : ChannelSoundPlayer(nullptr)
    { }
    QCoro::Task<void> play(QString asset, bool loop) override
    {
        // Folder and ending are cut off: a path ending in /incoming.wav played in a loop is heard
        // as "loop incoming". The second cut is at the first dot, so a name with two dots keeps
        // only its first piece.
        heard.push_back(
            (loop ? "loop " : "play ") + asset.section('/', -1).section('.', 0, 0).toStdString());
        co_return;
    }
    QCoro::Task<void> stopLoop() override
    {
        heard.push_back("stop");
        co_return;
    }
    std::vector<std::string> heard;
};

// The media unit as far as this issue goes: the real capability check can be
// overridden, and the session is prepared by the stand-in server when it can,
// else by this double.
class TestSfuGateway final : public SfuCallsGateway
{
public:
    explicit TestSfuGateway(std::shared_ptr<SfuCallsGateway> inner)
        : m_inner(std::move(inner))
    { }
    QCoro::Task<SfuAvailability> capabilities(
        std::vector<std::string> peerIds, bool supported = true) override
    {
        // Noted before the answer is chosen, so a question this double answers itself is counted
        // as well. The list is copied here because it is moved into the inner gateway below.
        asked.push_back(peerIds);
        // The value false is an answer too and reports the unit as unavailable; an empty optional
        // lets the inner gateway decide.
        if (available)
            co_return SfuAvailability {*available};
        co_return co_await m_inner->capabilities(std::move(peerIds), supported);
    }
    QCoro::Task<SfuTicket> prepare(std::string groupId, std::string mediaNonce) override
    {
        // The noting must come before lower, otherwise the spelling that was sent would be lost.
        prepared.push_back(mediaNonce);
        groups.push_back(groupId);
        groupId = lower(groupId);
        // The local ticket carries no keys and names the room after the lowered id: a group sent
        // as 0B7C... gets vesk-0b7c... unless room is set. This switch covers prepare alone; keys
        // and ready go to the inner gateway whatever it says.
        if (localTicket)
            co_return SfuTicket {.url = "wss://sfu.test",
                .token = "t",
                .room = room.value_or("vesk-" + groupId),
                .keys = {}};
        co_return co_await m_inner->prepare(std::move(groupId), std::move(mediaNonce));
    }
    QCoro::Task<std::optional<SfuTicket>> keys(
        std::string groupId, std::int64_t epoch, std::vector<SfuOutgoingKey> keys) override
    {
        groups.push_back(groupId);
        groupId = lower(groupId);
        for (auto &key : keys)
            key.peerId = lower(key.peerId);
        auto ticket = co_await m_inner->keys(std::move(groupId), epoch, std::move(keys));
        // Runs on a ticket that came back and changes its keys in place, so the caller gets the
        // changed ones.
        if (ticket && rewriteKeys)
            rewriteKeys(ticket->keys);
        co_return ticket;
    }
    QCoro::Task<std::optional<SfuTicket>> ready(std::string groupId, std::int64_t epoch) override
    {
        groups.push_back(groupId);
        return m_inner->ready(lower(groupId), epoch);
    }
    QCoro::Task<std::optional<GroupRoomInfo>> personal(std::string callId, bool video) override
    {
        return m_inner->personal(std::move(callId), video);
    }

    std::optional<bool> available = true;
    bool localTicket = true; // this double's ticket, not the server's
    std::optional<std::string> room; // the room of that ticket, when not the group's own
    // Changes the keys the media unit hands over, as a server of another make could write them.
    std::function<void(std::vector<SfuIncomingKey> &)> rewriteKeys;
    std::vector<std::vector<std::string>> asked;
    std::vector<std::string> prepared;
    // The group ids named by prepare, keys and ready, as sent; the stand-in server, which writes
    // ids in lower case, is handed them so.
    std::vector<std::string> groups;

private:
    static std::string lower(const std::string &id)
    {
        // A text that is not a valid id goes through unchanged, so the server gets to judge it.
        return core::canonicalUuidText(id).value_or(id);
    }

    std::shared_ptr<SfuCallsGateway> m_inner;
};

// The serialized pair stays with its side, while the serialized public half is what the other
// sides get as the key of this account.
struct GroupKeyPair
{
    sigproto::SecretBytes pair;
    std::vector<std::uint8_t> publicKey;
};

inline GroupKeyPair newGroupIdentity()
{
    sigproto::SystemRng rng;
    const auto identity = sigproto::IdentityKeyPair::generate(rng);
    return {identity.serialize(), identity.public_key().serialize()};
}

// One device of one account.
struct GroupSide
{
    testing_support::HostDouble host;
    api::test::TestAccount account;
    GroupKeyPair identity;
    std::shared_ptr<GroupTones> tones = std::make_shared<GroupTones>();
    // Built from tones, which must stay declared above it: member initializers run in the order of
    // declaration.
    std::shared_ptr<CallSounds> sounds = std::make_shared<CallSounds>(tones, [] {});
    std::shared_ptr<ManualCallClock> clock = std::make_shared<ManualCallClock>();
    std::shared_ptr<TestSfuGateway> sfu;
    // Grows by one with each media unit the factory makes. Ownership is shared with the call, so a
    // test can still read a unit after the call let it go.
    std::vector<std::shared_ptr<FakeGroupMedia>> media;
    std::vector<std::string> deviceRequests;
    std::vector<std::string> dismissed;
    QTemporaryDir diagnosticsFolder;
    // The anonymous reports this side sent.
    std::vector<nlohmann::ordered_json> reports;
    // Last: its holders still reach the members above when it closes.
    core::state::Container c;

    // Asked of the container at every use and not kept, so the helpers below act on the controller
    // the provider holds at that moment.
    std::shared_ptr<SfuGroupCallController> controller()
    {
        return c.read(sfuGroupCallControllerProvider);
    }
    std::optional<GroupCallSession> session() { return controller()->session(); }
    std::optional<CallPhase> phase()
    {
        const auto s = session();
        return s ? std::optional(s->phase) : std::nullopt;
    }
    // Empty both without a session and in a session that has no message; phase tells the two
    // apart.
    std::optional<std::string> message()
    {
        const auto s = session();
        return s ? s->message : std::nullopt;
    }
    std::optional<std::string> ringing() { return c.read(groupCallAlertProvider)->ringing(); }
    void unlock()
    {
        c.read(pin::pinSessionProvider)->unlock(account.id, std::nullopt, std::nullopt);
    }
    void lock() { c.read(pin::pinSessionProvider)->lock(); }
    void poll() { settle(controller()->check()); }
    // Moves this side's clock on in poll steps, each poll answered before the
    // next one is due.
    void pass(std::chrono::seconds by)
    {
        // The last advance is cut to what is left, while left itself drops by a whole step and may
        // go below zero, hence the test for > 0. If the step were 2 seconds, pass(5 s) would
        // advance 2, 2 and 1 and leave -1.
        for (auto left = by; left.count() > 0; left -= SfuGroupCallController::kPollEvery) {
            clock->advance(
                std::min<std::chrono::seconds>(left, SfuGroupCallController::kPollEvery));
            spinUntil([this] { return !controller()->polling(); });
        }
    }
};

class GroupCallTest : public api::test::CallsTest
{
protected:
    void SetUp() override
    {
        CallsTest::SetUp();
        // Names and sides run in the same order and are matched by index. A fifth side needs a
        // fifth name here, or accounts[i] reads past the end.
        const auto accounts = circle({"alice", "bob", "carol", "dave"});
        for (std::size_t i = 0; i < sides.size(); ++i) {
            sides[i]->account = accounts[i];
            sides[i]->identity = newGroupIdentity();
        }
        for (auto *side : sides)
            assemble(*side);
    }

    // Compares ids as text, so an id in upper case is not found. When the identity source asks,
    // the throw comes out where that source is awaited.
    const GroupKeyPair &identityOf(const std::string &accountId) const
    {
        for (const auto *side : sides) {
            if (side->account.id == accountId)
                return side->identity;
        }
        throw std::runtime_error("no such side");
    }

    // Installs the doubles first and unlocks last: unlock is the first read of the container here,
    // so whatever it builds already sees the overrides. The account must be set before, since its
    // id and secret go into the stored account and the gateway.
    void assemble(GroupSide &side)
    {
        auto &c = side.c;
        c.overrideWithValue(core::httpClientProvider, client());
        c.overrideWithValue<core::KeyValueStore>(
            core::secureKeyValueStoreProvider, std::make_shared<core::MemoryKeyValueStore>());
        accounts::StoredAccount stored {side.account.id, side.account.nickname, std::nullopt,
            accounts::DeviceSecret::fromText(side.account.secret), accounts::AccountPhase::Active,
            core::UtcTime::now()};
        c.overrideWithValue(
            accounts::activeAccountProvider, std::make_shared<accounts::StoredAccount>(stored));
        c.overrideWithValue<CallClock>(callClockProvider, side.clock);
        c.overrideWithValue<CallSounds>(callSoundsProvider, side.sounds);
        c.overrideWithValue(core::hostMessengerProvider, side.host.appEnd());
        // Every device request succeeds at once; the method name is kept and the arguments are
        // dropped.
        side.host.handle(QStringLiteral("zemaro/call_device"),
            [&side](const QString &method, const QVariant &, core::ChannelReplyCallback reply) {
                side.deviceRequests.push_back(method.toStdString());
                reply(core::ChannelReply::success());
            });
        c.overrideWithValue(dismissIncomingCallProvider,
            std::make_shared<DismissIncomingCall>(
                [&side](std::optional<std::string> id) -> QCoro::Task<void> {
                    side.dismissed.push_back(id.value_or(""));
                    co_return;
                }));
        c.overrideWithValue(callIdentityProvider,
            std::make_shared<CallIdentitySource>(
                [this, &side](std::string peerId) -> QCoro::Task<CallIdentity> {
                    // A new SecretBytes is made from a view for each request, so the side keeps
                    // its own pair for the next one.
                    co_return CallIdentity {core::SecretBytes(side.identity.pair.view()),
                        identityOf(peerId).publicKey, true};
                }));
        c.overrideWithValue(callPeerNameProvider,
            std::make_shared<CallPeerNameSource>(
                [this](std::string peerId) -> QCoro::Task<std::string> {
                    for (const auto *other : sides) {
                        if (other->account.id == peerId)
                            co_return other->account.nickname;
                    }
                    co_return "Собеседник";
                }));
        core::ClientDiagnosticsOptions diagnostics;
        // The state file lies in the side's own folder, so the sides do not share report state.
        diagnostics.statePath = side.diagnosticsFolder.path() + QStringLiteral("/diagnostics.json");
        diagnostics.metadata = [] {
            return core::DiagnosticMetadata {
                QStringLiteral("1.2.3"), QStringLiteral("45"), QStringLiteral("linux")};
        };
        diagnostics.senders.anonymous = [&side](nlohmann::ordered_json body) -> QCoro::Task<bool> {
            side.reports.push_back(std::move(body));
            co_return true;
        };
        // Device reports join the same list as the anonymous ones, so a test reading reports sees
        // both kinds in the order they were sent.
        diagnostics.senders.device
            = [&side](nlohmann::ordered_json body, std::string) -> QCoro::Task<bool> {
            side.reports.push_back(std::move(body));
            co_return true;
        };
        diagnostics.senders.bind
            = [](nlohmann::ordered_json, std::string) -> QCoro::Task<bool> { co_return true; };
        c.overrideWithValue(core::clientDiagnosticsProvider,
            std::make_shared<core::ClientDiagnostics>(std::move(diagnostics)));
        c.overrideWithValue(sfuSupportProvider,
            std::make_shared<SfuSupport>([]() -> QCoro::Task<bool> { co_return true; }));
        // Two classes named SfuCallsApi are nested: the one in api takes the client and
        // serializers, the outer one adds the device secret and is the gateway that TestSfuGateway
        // wraps. side.sfu keeps the pointer, so its fields can be changed after assembly.
        side.sfu = std::make_shared<TestSfuGateway>(std::make_shared<SfuCallsApi>(
            std::make_shared<api::SfuCallsApi>(client(), api::standardSerializers()),
            accounts::DeviceSecret::fromText(side.account.secret)));
        c.overrideWithValue<SfuCallsGateway>(sfuCallsGatewayProvider, side.sfu);
        c.overrideWithValue(groupCallMediaFactoryProvider,
            std::make_shared<GroupCallMediaFactory>(
                [&side](bool video) -> QCoro::Task<std::shared_ptr<GroupCallMedia>> {
                    auto media = std::make_shared<FakeGroupMedia>(video);
                    side.media.push_back(media);
                    co_return media;
                }));
        side.unlock();
    }

    std::vector<std::string> ids(std::initializer_list<GroupSide *> list)
    {
        std::vector<std::string> out;
        for (const auto *side : list)
            out.push_back(side->account.id);
        return out;
    }

    // The status of `who` in the group as `asker` sees it on the server, "" when
    // absent.
    std::string statusOf(GroupSide &asker, const std::string &groupId, const std::string &who)
    {
        const auto gateway = asker.c.read(groupCallsGatewayProvider);
        const auto room = settle(gateway->state(groupId));
        // A failed request also gives empty text, so an empty result alone does not prove that the
        // member is absent.
        if (!room.succeeded())
            return "";
        for (const auto &member : room.value->members) {
            if (member.accountId == who)
                return member.status;
        }
        return "";
    }

    GroupSide alice;
    GroupSide bob;
    GroupSide carol;
    GroupSide dave;
    std::array<GroupSide *, 4> sides {&alice, &bob, &carol, &dave};
};

} // namespace calls::test
