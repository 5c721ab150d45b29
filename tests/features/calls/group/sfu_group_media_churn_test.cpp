// One member's group media on the stand-in unit while forty members pass through the call: one
// stays throughout, the others come two at a time and go again, each with its microphone and
// camera. Every newcomer's tracks are subscribed and decoded, everyone who left is no longer
// subscribed, drawn or decoded, and the subscribe side keeps a bounded set of connections though
// the unit never gives an m-line twice. Tickets are the stand-in server's, for one group call
// whose roster grows by invitation. Skipped when the unit's program is not built.
#if __has_include("sfu_unit.h")

#include "features/calls/group/sfu_group_media.h"
#include "features/calls/media/media_sources.h"
#include "settle.h"
#include "sfu_unit.h"
#include "stand_in_server.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QUuid>
#include <gtest/gtest.h>
#include <iostream>

namespace calls::test {
namespace {

using namespace std::chrono_literals;

QString newId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

struct Member
{
    QString accountId;
    QString secret;
    std::uint8_t fill = 0; // its sender key: 32 bytes of this
    std::shared_ptr<SfuGroupMedia> media;

    std::string identity() const { return accountId.toStdString(); }
};

// The call on the server: the host and its invitees, each a contact of the host.
class ServerCall
{
public:
    explicit ServerCall(StandInServer &server)
        : m_server(server)
    { }

    Member account(std::uint8_t fill)
    {
        Member m;
        m.accountId = newId();
        m.secret = QString::fromLatin1(
            (QUuid::createUuid().toRfc4122() + QUuid::createUuid().toRfc4122()).toBase64());
        m.fill = fill;
        SfuUnit::api(m_server, "POST", "/api/v1/users", {},
            QJsonObject {{"accountId", m.accountId}, {"nickname", "m" + m.accountId.left(8)},
                {"deviceSecret", m.secret}, {"deviceName", "Mac"}, {"platform", "macos"}});
        if (m_host.accountId.isEmpty()) {
            m_host = m; // the first account hosts
        } else {
            const auto request = newId();
            SfuUnit::api(m_server, "PUT", "/api/v1/contact-requests/" + request, m_host.secret,
                QJsonObject {{"userId", m.accountId}});
            SfuUnit::api(
                m_server, "POST", "/api/v1/contact-requests/" + request + "/accept", m.secret);
        }
        return m;
    }

    void create(const Member &first)
    {
        m_groupId = newId();
        SfuUnit::api(m_server, "POST", "/api/v1/calls/groups", m_host.secret,
            QJsonObject {{"groupId", m_groupId},
                {"invitations",
                    QJsonArray {QJsonObject {{"accountId", first.accountId}, {"offer", "inv"}}}}});
        m_present = {first.accountId};
        SfuUnit::api(m_server, "POST", path("/join"), first.secret);
    }

    // The host adds a member, which joins at once.
    void invite(const Member &m)
    {
        QJsonArray envelopes;
        for (const auto &id : m_present)
            envelopes.append(QJsonObject {{"accountId", id}, {"offer", "add"}});
        envelopes.append(QJsonObject {{"accountId", m.accountId}, {"offer", "add"}});
        SfuUnit::api(m_server, "POST", path("/invite"), m_host.secret,
            QJsonObject {{"updateId", newId()}, {"expectedRevision", m_revision},
                {"peerId", m.accountId}, {"envelopes", envelopes}});
        ++m_revision;
        SfuUnit::api(m_server, "POST", path("/join"), m.secret);
        m_present.push_back(m.accountId);
    }

    void leave(const Member &m)
    {
        SfuUnit::api(m_server, "POST", path("/leave"), m.secret);
        m_present.removeAll(m.accountId);
    }

    // What a joined device holds when it opens the unit's socket.
    SfuTicket ticket(const Member &m)
    {
        const auto session
            = SfuUnit::api(m_server, "POST", "/api/v1/calls/sfu/" + m_groupId + "/prepare",
                m.secret, QJsonObject {{"nonce", newId()}})
                  .value("session")
                  .toObject();
        SfuTicket ticket;
        ticket.url = session.value("url").toString().toStdString();
        ticket.token = session.value("token").toString().toStdString();
        ticket.room = session.value("room").toString().toStdString();
        return ticket;
    }

private:
    QString path(const char *tail) const
    {
        return "/api/v1/calls/groups/" + m_groupId + QLatin1String(tail);
    }

    StandInServer &m_server;
    Member m_host;
    QString m_groupId;
    QStringList m_present; // but the host
    int m_revision = 0;
};

std::map<std::string, core::SecretBytes> keysOf(const std::vector<const Member *> &members)
{
    std::map<std::string, core::SecretBytes> map;
    for (const auto *m : members)
        map.emplace(m->identity(), core::SecretBytes(std::vector<std::uint8_t>(32, m->fill)));
    return map;
}

// Every member present gets the map of the new epoch, again until each runs encrypted, as the
// controllers' polls would hand it; those keyed before play on among themselves meanwhile.
bool keyed(const std::vector<const Member *> &present, std::int64_t epoch)
{
    std::set<std::string> staying;
    for (const auto *m : present) {
        if (m->media->encrypted())
            staying.insert(m->identity());
    }
    for (const auto *m : present) {
        if (staying.contains(m->identity()))
            m->media->bridgeEpoch(staying);
    }
    for (const auto *m : present)
        settle(m->media->configureKeys(keysOf(present), epoch), 15s);
    return spinUntil(
        [&] {
            bool all = true;
            for (const auto *m : present) {
                if (!m->media->encrypted())
                    settle(m->media->configureKeys(keysOf(present), epoch), 15s);
                all = all && m->media->encrypted();
            }
            return all;
        },
        20s);
}

std::pair<long long, long long> framesFrom(const SfuGroupMedia &at, const Member &from)
{
    const auto frames = at.decodedFrames();
    const auto it = frames.find(from.identity());
    return it == frames.end() ? std::pair<long long, long long> {0, 0} : it->second;
}

TEST(SfuGroupMediaChurn, FortyMembersComeAndGoAndTheSubscriberFollowsThemAll)
{
    if (!SfuUnit::available())
        GTEST_SKIP() << "the stand-in unit is not built";
    MediaSources::setForTests(MediaSources {true, {"127.0.0.1"}});
    auto &server = StandInServer::shared();
    server.reset();
    SfuUnit unit(server);
    ServerCall call(server);

    const auto open = [&](Member &m, bool video) {
        auto opened = settle(SfuGroupMedia::open(video, {}, {}), 10s);
        if (!opened.succeeded())
            return false;
        m.media = *opened.value;
        return settle(m.media->initialize(call.ticket(m), m.identity()), 15s).succeeded();
    };
    // The subscriber whose side is watched, and one member who stays the whole call.
    Member host = call.account(1);
    Member stayer = call.account(2);
    call.create(stayer);
    ASSERT_TRUE(open(host, false));
    ASSERT_TRUE(open(stayer, true));
    std::int64_t epoch = 0;
    ASSERT_TRUE(keyed({&host, &stayer}, epoch));

    // 2 + 19 * 2 = 40 members over the call. The sanitized build walks four rounds for memory
    // faults: forty members there set their keys past the epoch bridge, and its timing is not
    // judged.
    constexpr int kRounds = 19;
    const int rounds = qEnvironmentVariableIntValue("VESK_TEST_SLOWDOWN") <= 1 ? kRounds : 4;
    std::vector<Member> gone;
    QElapsedTimer clock;
    clock.start();
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        std::vector<Member> newcomers;
        for (int i = 0; i < 2; ++i) {
            newcomers.push_back(call.account(std::uint8_t(3 + 2 * round + i)));
            call.invite(newcomers.back());
            ASSERT_TRUE(open(newcomers.back(), true));
        }
        std::vector<const Member *> present {&host, &stayer, &newcomers[0], &newcomers[1]};
        ASSERT_TRUE(keyed(present, ++epoch));
        // Each newcomer is heard and seen here, and so is the one who stays.
        const auto before = framesFrom(*host.media, stayer);
        ASSERT_TRUE(spinUntil(
            [&] {
                for (const auto &m : newcomers) {
                    const auto frames = framesFrom(*host.media, m);
                    if (frames.first < 10 || frames.second < 3
                        || !host.media->remoteVideo(m.identity()))
                        return false;
                }
                return framesFrom(*host.media, stayer).first > before.first + 10;
            },
            20s))
            << host.media->subscribedTracks().size() << " tracks subscribed, "
            << host.media->refreshes() << " refreshes";
        EXPECT_EQ(host.media->subscribedTracks().size(), 6u) << "two tracks of each other member";

        // They go: the room and the next epoch no longer have them.
        for (auto &m : newcomers) {
            ASSERT_TRUE(settle(m.media->close(), 10s).succeeded());
            call.leave(m);
        }
        present = {&host, &stayer};
        ASSERT_TRUE(keyed(present, ++epoch));
        EXPECT_TRUE(spinUntil([&] { return host.media->subscribedTracks().size() == 2u; }, 10s))
            << "only the stayer's tracks";
        for (auto &m : newcomers) {
            EXPECT_EQ(host.media->remoteVideo(m.identity()), nullptr);
            m.media.reset();
            gone.push_back(std::move(m));
        }
    }
    const auto elapsed = clock.elapsed();

    // Nothing of those who left plays on: their counts stand still while the stayer's grow.
    std::map<std::string, std::pair<long long, long long>> after;
    for (const auto &m : gone)
        after[m.identity()] = framesFrom(*host.media, m);
    const auto stayed = framesFrom(*host.media, stayer);
    EXPECT_TRUE(spinUntil(
        [&] {
            const auto now = framesFrom(*host.media, stayer);
            return now.first > stayed.first + 25 && now.second > stayed.second + 5;
        },
        10s))
        << "the stayer plays on after every change";
    for (const auto &m : gone) {
        SCOPED_TRACE(m.accountId.toStdString());
        EXPECT_EQ(framesFrom(*host.media, m), after[m.identity()]);
        EXPECT_GT(after[m.identity()].second, 0) << "each was seen while it was there";
    }
    // 78 tracks asked for at 32 m-lines a connection: a fresh one every few rounds, no more.
    if (rounds == kRounds) {
        EXPECT_GE(host.media->refreshes(), 2);
        EXPECT_LE(host.media->refreshes(), 4);
    }
    EXPECT_TRUE(host.media->encrypted() && stayer.media->encrypted());
    std::cout << "[ measure  ] " << rounds << " rounds of two members in " << elapsed << " ms, "
              << host.media->refreshes() << " fresh subscribe connections\n";

    for (const auto *m : {&host, &stayer})
        EXPECT_TRUE(settle(m->media->close(), 10s).succeeded());
    MediaSources::setForTests(std::nullopt);
}

} // namespace
} // namespace calls::test

#endif
