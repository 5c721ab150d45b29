// The relay road before any call relies on it: the stand-in server's ICE-server answer points at
// a real coturn, whose credentials allocate a relay address that carries datagrams both ways;
// expired or forged credentials are refused; and the relay fixture leaves no process behind.
#include "api/operations/calls_api.h"
#include "calls_fixture.h"
#include "turn_client.h"
#include "turn_relay.h"

#include <QUdpSocket>
#include <gtest/gtest.h>
#include <memory>
#include <signal.h>
#include <vector>

namespace {

using api::test::TestAccount;

class CallRelayTest : public api::test::CallsTest
{
protected:
    static TurnRelay &relay() { return TurnRelay::shared(); }

    // Two accounts that may call each other.
    std::pair<TestAccount, TestAccount> contacts()
    {
        const auto people = circle({"alice", "bob"});
        return {people[0], people[1]};
    }

    // The relay the server hands out for a call from `from` to `to`.
    api::IceServer iceServerFor(const TestAccount &from, const TestAccount &to)
    {
        // Each use takes a new call id and names the other account in the request, so no call has
        // to be started first.
        return iceServerFor(from, api::test::newUuid(), api::IceServersRequest {to.id});
    }

    api::IceServer iceServerFor(
        const TestAccount &who, const std::string &callId, const api::IceServersRequest &request)
    {
        api::CallsApi calls(client(), api::standardSerializers());
        const auto ice = answer(calls.getCallIceServers(callId, request, who.auth()));
        EXPECT_TRUE(ice.ok);
        // A helper that returns a value cannot use ASSERT, so it throws: GoogleTest reports that
        // as a failure, and the index below stays in range.
        if (ice.iceServers.size() != 1)
            throw std::runtime_error("expected exactly one relay");
        return ice.iceServers[0];
    }

    // Host and port of a "turn:host:port?transport=udp" URL.
    static TurnAddress addressOf(const std::string &url)
    {
        const QString text = QString::fromStdString(url);
        // For "turn:h:3478?transport=udp" the first cut leaves "h:3478?transport=udp" and the
        // second "h:3478", which then splits into host and port. The host must be a numeric IPv4
        // address: QHostAddress looks up no names, and the colons of IPv6 would break the split.
        const QString hostPort = text.section(':', 1).section('?', 0, 0);
        return {
            QHostAddress(hostPort.section(':', 0, 0)), quint16(hostPort.section(':', 1).toUInt())};
    }
};

TEST_F(CallRelayTest, CredentialsFromTheIceServerAnswerRelayDatagramsBothWays)
{
    relay().announceTo(server());
    const auto [alice, bob] = contacts();
    const auto ice = iceServerFor(alice, bob);
    ASSERT_EQ(ice.urls, std::vector<std::string> {relay().url().toStdString()});
    const auto relayAt = addressOf(ice.urls[0]);
    EXPECT_EQ(relayAt.port, relay().port());

    TurnClient turn(relayAt.host, relayAt.port);
    const auto relayed = turn.allocate(
        QString::fromStdString(ice.username), QString::fromStdString(ice.credential));
    ASSERT_TRUE(relayed) << turn.errorCode() << " " << turn.errorReason().toStdString();
    EXPECT_TRUE(turn.lastResponseAuthenticated()) << "the relay signed with the same key";
    EXPECT_EQ(relayed->host, QHostAddress(QHostAddress::LocalHost));

    QUdpSocket peer;
    ASSERT_TRUE(peer.bind(QHostAddress::LocalHost, 0));
    const TurnAddress peerAddress {QHostAddress(QHostAddress::LocalHost), peer.localPort()};
    // A TURN relay drops traffic to and from a peer without a permission, so this has to come
    // before the first send.
    ASSERT_TRUE(turn.createPermission(peerAddress)) << turn.errorCode();

    turn.send(peerAddress, "through the relay");
    ASSERT_TRUE(peer.waitForReadyRead(3000)) << "nothing arrived at the peer";
    // The buffer takes its size from the waiting datagram, because readDatagram discards whatever
    // does not fit.
    QByteArray got(int(peer.pendingDatagramSize()), '\0');
    QHostAddress from;
    quint16 fromPort = 0;
    peer.readDatagram(got.data(), got.size(), &from, &fromPort);
    EXPECT_EQ(got, "through the relay");
    // The conversion to plain IPv4 keeps an IPv4 address written in IPv6 form from comparing as
    // different.
    EXPECT_EQ((TurnAddress {QHostAddress(from.toIPv4Address()), fromPort}), *relayed)
        << "the datagram comes from the relayed address, not from the client";

    peer.writeDatagram("and back", relayed->host, relayed->port);
    const auto back = turn.receive(3000);
    ASSERT_TRUE(back) << "no Data indication";
    EXPECT_EQ(back->data, "and back");
    EXPECT_EQ(back->peer, peerAddress);

    // Permissions are per IP address: a sender from another loopback address is not let through.
    QUdpSocket stranger;
    ASSERT_TRUE(stranger.bind(QHostAddress("127.0.0.2"), 0));
    // The stranger sends before the peer. Had its datagram been let through, receive() would most
    // likely return "uninvited" first, so getting "second" shows the drop without waiting for a
    // timeout.
    stranger.writeDatagram("uninvited", relayed->host, relayed->port);
    peer.writeDatagram("second", relayed->host, relayed->port);
    const auto next = turn.receive(3000);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->data, "second");
    EXPECT_TRUE(turn.release()) << turn.errorCode();
}

// What a call does: both sides allocate with their own credentials and talk relay to relay.
TEST_F(CallRelayTest, BothSidesOfACallTalkRelayToRelay)
{
    relay().announceTo(server());
    const auto [alice, bob] = contacts();
    const auto callId = api::test::newUuid();
    // The caller asks before the call exists and therefore names the callee in its request.
    const auto callerIce = iceServerFor(alice, callId, api::IceServersRequest {bob.id});
    api::CallsApi calls(client(), api::standardSerializers());
    ASSERT_TRUE(answer(calls.startCall({callId, bob.id, "sealed-offer"}, alice.auth())).ok);
    // The callee sends an empty request, with only the call id to point at the call, so this comes
    // after startCall.
    const auto calleeIce = iceServerFor(bob, callId, api::IceServersRequest {});
    EXPECT_NE(callerIce.username, calleeIce.username) << "each side gets its own credentials";

    TurnClient caller(QHostAddress::LocalHost, relay().port());
    TurnClient callee(QHostAddress::LocalHost, relay().port());
    const auto callerRelayed = caller.allocate(
        QString::fromStdString(callerIce.username), QString::fromStdString(callerIce.credential));
    const auto calleeRelayed = callee.allocate(
        QString::fromStdString(calleeIce.username), QString::fromStdString(calleeIce.credential));
    ASSERT_TRUE(callerRelayed && calleeRelayed);
    EXPECT_NE(callerRelayed->port, calleeRelayed->port);
    // Each side permits the other's relayed address, not its client socket, because that is where
    // the datagrams will come from.
    ASSERT_TRUE(caller.createPermission(*calleeRelayed));
    ASSERT_TRUE(callee.createPermission(*callerRelayed));

    for (int i = 0; i < 3; ++i) {
        const QByteArray out = "caller " + QByteArray::number(i);
        // The datagram goes from the caller to its relayed address, on to the callee's relayed
        // address, and from there to the callee. The sender seen at the end is thus the caller's
        // relayed address.
        caller.send(*calleeRelayed, out);
        const auto in = callee.receive(3000);
        ASSERT_TRUE(in) << i;
        EXPECT_EQ(in->data, out);
        EXPECT_EQ(in->peer, *callerRelayed);
    }
    callee.send(*callerRelayed, "callee");
    const auto reply = caller.receive(3000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->data, "callee");
    EXPECT_EQ(reply->peer, *calleeRelayed);
    EXPECT_TRUE(caller.release());
    EXPECT_TRUE(callee.release());
}

TEST_F(CallRelayTest, ExpiredAndForgedCredentialsAreRefused)
{
    // The negative lifetime makes the server hand out a user name whose expiry is already a minute
    // past. These credentials must be fetched before the next announceTo() replaces the lifetime.
    relay().announceTo(server(), -60);
    const auto [alice, bob] = contacts();
    const auto expired = iceServerFor(alice, bob);
    relay().announceTo(server(), 600);
    const auto fresh = iceServerFor(alice, bob);
    const QString freshUser = QString::fromStdString(fresh.username);
    // The user name starts with its expiry time, followed by a colon and the rest. An expiry of
    // 1000 becomes 4600 in `later` with the rest unchanged, so only the credential can give the
    // change away.
    const qint64 expiry = freshUser.section(':', 0, 0).toLongLong();
    const QString later = QString::number(expiry + 3600) + ':' + freshUser.section(':', 1);

    // The forged rows each isolate one cause. The row without an expiry is signed with the relay's
    // real secret, so its refusal comes from the user name and not from a bad MAC.
    const struct
    {
        const char *why;
        QString username;
        QString credential;
        bool allocates;
    } cases[] = {
        {"fresh credentials", freshUser, QString::fromStdString(fresh.credential), true},
        {"credentials that expired a minute ago", QString::fromStdString(expired.username),
            QString::fromStdString(expired.credential), false},
        {"a later expiry under the old MAC", later, QString::fromStdString(fresh.credential),
            false},
        {"a MAC under another secret", freshUser,
            TurnRelay::credentialFor("not the relay's secret", freshUser), false},
        {"a user name without an expiry", QString::fromStdString(alice.id),
            TurnRelay::credentialFor(relay().secret(), QString::fromStdString(alice.id)), false},
    };
    // Every client keeps its socket to the end: a port the system hands out again would meet the
    // relay's record of the first allocation ("allocation mismatch") instead of the check.
    std::vector<std::unique_ptr<TurnClient>> clients;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        auto &turn = *clients.emplace_back(
            std::make_unique<TurnClient>(QHostAddress::LocalHost, relay().port()));
        const auto relayed = turn.allocate(c.username, c.credential);
        EXPECT_EQ(relayed.has_value(), c.allocates);
        // The code matters as much as the refusal: 401 means the credentials were rejected, while
        // an allocation mismatch would be 437 and prove nothing about them.
        if (c.allocates)
            EXPECT_TRUE(turn.release());
        else
            EXPECT_EQ(turn.errorCode(), 401) << turn.errorReason().toStdString();
    }
    // Recomputing the server's credential with credentialFor() shows that the helper uses the same
    // formula, so the forged rows above are not refused merely for being built differently.
    EXPECT_EQ(TurnRelay::credentialFor(relay().secret(), freshUser),
        QString::fromStdString(fresh.credential))
        << "the server and the relay share one secret";
}

TEST(TurnRelayFixture, StopsItsRelayAndLeavesNoProcess)
{
    // Both values are copied out because they are needed after the relay object is gone.
    qint64 pid = 0;
    quint16 port = 0;
    {
        TurnRelay relay;
        pid = relay.processId();
        port = relay.port();
        // Must hold before the pid is used below: kill() takes zero and negative numbers as
        // process groups, so the check would ask about something else.
        ASSERT_GT(pid, 0);
        TurnClient probe(QHostAddress::LocalHost, port);
        // Shows that the port does answer while the relay lives; otherwise the silence expected at
        // the end would mean nothing.
        EXPECT_TRUE(probe.bind(1000));
    }
    // Signal 0 sends nothing and only asks whether the process exists. A process that ended but
    // was not waited for still counts as existing, so the fixture must also reap it.
    EXPECT_NE(::kill(pid_t(pid), 0), 0) << "coturn " << pid << " outlived its fixture";
    TurnClient probe(QHostAddress::LocalHost, port);
    // With nothing there to answer, the probe can use up its whole limit, hence the shorter one
    // than above.
    EXPECT_FALSE(probe.bind(300)) << "something still answers on the relay's port";
}

} // namespace
