// Four profiles at the same time in one group call through the stand-in media unit and the test's
// relay. They register and become contacts of each other; Anna calls Boris and Vera from the
// home's group call button, they answer, and each decodes the others' sound and picture; Anna
// adds Gleb from the call and all four do. Vera leaves: the others' media runs on a new epoch
// and keeps decoding, while hers has closed for good. The unit drops Boris's socket: he resumes
// and the others decode him again. The unit, trying to decode the video it forwards, gets no
// picture of a camera. What the screens do not show each run reads from its program's log.

#include "program_fixture.h"
#include "program_hands.h"
#include "sfu_unit.h"
#include "turn_relay.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTest>
#include <cstdio>
#include <map>
#include <set>

namespace program_test {

namespace {

const QString kMedia = QStringLiteral("app.calls.media");
const QString kConductor = QStringLiteral("conductor");

struct Member
{
    QString name; // nickname, profile and road name
    QString title; // display name
};

const std::vector<Member> &members()
{
    static const std::vector<Member> all {{"anna", QStringLiteral("Анна")},
        {"boris", QStringLiteral("Борис")}, {"vera", QStringLiteral("Вера")},
        {"gleb", QStringLiteral("Глеб")}};
    return all;
}

QStringList names(int count = 4)
{
    QStringList list;
    for (int i = 0; i < count; ++i)
        list << members()[std::size_t(i)].name;
    return list;
}

QString profileOf(const QString &name)
{
    return QStringLiteral("group-") + name;
}

// The account ids the conductor noted before the call, by name.
std::map<QString, QString> accountIds()
{
    const auto noted
        = QJsonDocument::fromJson(Road(QString(), kConductor).noted(QStringLiteral("ids")))
              .object();
    std::map<QString, QString> ids;
    for (auto it = noted.begin(); it != noted.end(); ++it)
        ids[it.key()] = it.value().toString();
    return ids;
}

QStringList mediaLines(qsizetype from = 0)
{
    return logged(kMedia).mid(from);
}

// The media of this run decodes audio and video from each of senders, in lines from `from` on.
bool decodesAll(const QStringList &senders, qsizetype from, const char *what, int seconds = 30)
{
    const bool done = until(
        [&] {
            const QStringList lines = mediaLines(from);
            for (const QString &sender : senders)
                for (const char *kind : {"audio", "video"})
                    if (!lines.contains(QStringLiteral("the group media decodes %1's %2")
                                            .arg(sender, QLatin1String(kind))))
                        return false;
            return true;
        },
        what, seconds);
    if (!done)
        std::fprintf(stderr, "media lines:\n  %s\n",
            qPrintable(mediaLines(from).join(QStringLiteral("\n  "))));
    return done;
}

struct Frames
{
    long long audio = -1;
    long long video = -1;
};

// Per sender, what the lines "<what> A audio and V video frames from <id>" from `from` on say
// (the first such line of each sender).
std::map<QString, Frames> framesAfter(const QString &what, qsizetype from)
{
    static const QRegularExpression line(
        QStringLiteral("^(.*) (\\d+) audio and (\\d+) video frames from (\\S+)$"));
    std::map<QString, Frames> frames;
    for (const QString &text : mediaLines(from)) {
        const auto match = line.match(text);
        if (match.hasMatch() && match.captured(1) == what && !frames.contains(match.captured(4)))
            frames[match.captured(4)]
                = {match.captured(2).toLongLong(), match.captured(3).toLongLong()};
    }
    return frames;
}

// The index of the first line from `from` on that holds text; -1 when none does yet.
qsizetype lineWith(const QString &text, qsizetype from)
{
    const QStringList lines = logged(kMedia);
    for (qsizetype i = from; i < lines.size(); ++i)
        if (lines[i].contains(text))
            return i;
    return -1;
}

QObject *overlayModel()
{
    QQuickItem *overlay = find("groupCallOverlay");
    return overlay ? overlay->property("overlayModel").value<QObject *>() : nullptr;
}

QString groupPhase()
{
    QObject *model = overlayModel();
    return model ? model->property("phase").toString() : QString();
}

// The shown row of a list (picker, invite panel) whose entry has this title.
QQuickItem *rowTitled(const QString &prefix, const QString &title)
{
    for (QQuickItem *item : allShown())
        if (item->objectName().startsWith(prefix)
            && item->property("modelData").toMap().value("title").toString() == title)
            return item;
    return nullptr;
}

// Accepts `count` incoming requests from the home's requests line.
bool acceptsRequests(int count)
{
    if (!until(
            [] {
                if (settled("requestsLine"))
                    return true;
                click("refreshContacts");
                return false;
            },
            "the requests line", 30))
        return false;
    click("requestsLine");
    if (!seen("contactRequestsScreen"))
        return false;
    for (int accepted = 0; accepted < count; ++accepted) {
        QQuickItem *accept = nullptr;
        if (!until([&] { return (accept = findStarting(QStringLiteral("accept-"))) != nullptr; },
                "a request to accept"))
            return false;
        const QString name = accept->objectName();
        clickItem(accept);
        const QByteArray gone = name.toUtf8();
        if (!until([&] { return !find(gone.constData()); }, "the request accepted"))
            return false;
    }
    click("requestsBack");
    return seen("contactsScreen");
}

// Every member registers, asks those after it in the list and accepts those before it; each ends
// with the other three as contacts.
bool meets(int me, const Road &road)
{
    const Member &self = members()[std::size_t(me)];
    if (!registers(self.name, self.name, self.title, QString()))
        return false;
    road.mark(QStringLiteral("registered"));
    if (!road.await(QStringLiteral("registered")))
        return false;
    for (std::size_t other = std::size_t(me) + 1; other < members().size(); ++other) {
        if (!requestsContact(members()[other].name, QStringLiteral("Созвонимся всей компанией")))
            return false;
    }
    if (find("userSearchBack")) {
        click("userSearchBack");
        if (!seen("contactsScreen"))
            return false;
    }
    road.mark(QStringLiteral("requested"));
    if (!road.await(QStringLiteral("requested"), 90))
        return false;
    if (me > 0 && !acceptsRequests(me))
        return false;
    road.mark(QStringLiteral("accepted"));
    if (!road.await(QStringLiteral("accepted"), 90))
        return false;
    const auto contacts = [] {
        qsizetype lines = 0;
        for (QQuickItem *item : allShown())
            lines += item->objectName().startsWith(QStringLiteral("contactLine-")) ? 1 : 0;
        return lines;
    };
    for (int i = 0; i < 30 && contacts() < 3; ++i) {
        if (i % 3 == 2)
            click("refreshContacts");
        QTest::qWait(1000);
    }
    if (contacts() != 3) {
        std::fprintf(stderr, "%lld contacts listed\n", static_cast<long long>(contacts()));
        return false;
    }
    shot(self.name + QStringLiteral("_home_with_three"), QStringLiteral("group"));
    road.mark(QStringLiteral("met"));
    return road.await(QStringLiteral("met"), 60);
}

bool answers()
{
    if (!until(
            [] { return groupPhase() == QLatin1String("incoming"); }, "the group call ringing", 45))
        return false;
    return pressControl("groupCall-answer", "groupCallView");
}

// Anna starts the call with Boris and Vera from the home's picker, with video.
bool startsCall()
{
    if (!until([] { return find("groupCall") && find("groupCall")->isEnabled(); },
            "the group call button on", 30))
        return false;
    click("groupCall");
    if (!seen("groupCallPicker"))
        return false;
    for (const QString &title : {QStringLiteral("Борис"), QStringLiteral("Вера")}) {
        QQuickItem *row = nullptr;
        if (!until([&] { return (row = rowTitled("groupCallPickerRow-", title)) != nullptr; },
                "a picker row"))
            return false;
        clickItem(row);
    }
    QQuickItem *video = find("groupCallPickerVideo");
    if (!video)
        return false;
    if (!video->property("checked").toBool())
        click("groupCallPickerVideo");
    shot(QStringLiteral("anna_picker"), QStringLiteral("group"));
    click("groupCallPickerCall");
    return until([] { return !groupPhase().isEmpty(); }, "the group call shown", 10);
}

// Anna adds Gleb from the running call's invite panel.
bool addsGleb()
{
    if (!pressControl("groupCall-add", "groupCallView") || !seen("groupCallInvitePanel"))
        return false;
    QQuickItem *row = nullptr;
    if (!until(
            [&] { return (row = rowTitled("groupInviteRow-", QStringLiteral("Глеб"))) != nullptr; },
            "Gleb's row"))
        return false;
    clickItem(row);
    return until([] { return !find("groupCallInvitePanel"); }, "the invite panel closed", 20);
}

// The lines the media logged since `from` name an epoch it runs on with `senders` other
// senders; that epoch, or -1.
long long epochAfter(qsizetype from, int senders)
{
    static const QRegularExpression line(
        QStringLiteral("the group media runs on epoch (\\d+) for (\\d+) other members"));
    for (const QString &text : mediaLines(from)) {
        const auto match = line.match(text);
        if (match.hasMatch() && match.captured(2).toInt() == senders)
            return match.captured(1).toLongLong();
    }
    return -1;
}

// This run leaves the call and its media closes, having decoded each of senders.
bool leavesAndCloses(const QStringList &senders, std::map<QString, Frames> *closing)
{
    // A second of the last to join before leaving: on a loaded machine the first frames of whoever
    // joined last may have come only just now.
    QTest::qWait(1000);
    const qsizetype from = logged(kMedia).size();
    // The last one in the call may find it ended by the others' leaving.
    if (!pressControl("groupCall-leave", "groupCallView") && groupPhase() != QLatin1String("ended"))
        return false;
    if (!until(
            [&] {
                return framesAfter(QStringLiteral("the group media closes after"), from).size()
                    >= std::size_t(senders.size());
            },
            "the media closed", 20))
        return false;
    *closing = framesAfter(QStringLiteral("the group media closes after"), from);
    for (const QString &sender : senders) {
        const Frames frames = closing->count(sender) ? closing->at(sender) : Frames {};
        // The last to join may have been heard for under a second: 50 sound frames a second,
        // and pictures of the sender's.
        if (frames.audio < 20 || frames.video < 3) {
            std::fprintf(stderr, "from %s: %lld audio and %lld video frames\n", qPrintable(sender),
                frames.audio, frames.video);
            return false;
        }
    }
    return true;
}

bool inCall(int me, const Road &everyone)
{
    const QString who = names()[me];
    const auto ids = accountIds();
    const auto idsOf = [&](const QStringList &people) {
        QStringList list;
        for (const QString &person : people)
            if (person != who)
                list << ids.at(person);
        return list;
    };
    const Road trio = Road::among(who, names(3));
    const Road conductor(who, kConductor);
    if (!seen("contactsScreen", 30))
        return false;
    everyone.mark(QStringLiteral("ready"));
    if (!everyone.await(QStringLiteral("ready")) || !conductor.await(QStringLiteral("keyed"), 90))
        return false;

    // Three: Anna calls, Boris and Vera answer; each decodes the other two.
    if (who != QLatin1String("gleb")) {
        if (!(who == QLatin1String("anna") ? startsCall() : answers()))
            return false;
        if (!decodesAll(idsOf(names(3)), 0, "the other two decoded"))
            return false;
        shot(who + QStringLiteral("_three"), QStringLiteral("group"));
        trio.mark(QStringLiteral("three"));
        if (!trio.await(QStringLiteral("three")))
            return false;
    } else if (!Road::among(who, names()).await(QStringLiteral("three"), 90)) {
        return false;
    }

    // Four: Anna adds Gleb; everyone decodes the other three.
    if (who == QLatin1String("anna") && !addsGleb())
        return false;
    if (who == QLatin1String("gleb") && !answers())
        return false;
    if (!decodesAll(idsOf(names()), 0, "the other three decoded"))
        return false;
    shot(who + QStringLiteral("_four"), QStringLiteral("group"));
    everyone.mark(QStringLiteral("four"));
    if (!everyone.await(QStringLiteral("four")))
        return false;

    // Vera leaves: her media closes for good; the others' runs on a new epoch without her.
    const qsizetype beforeLeave = logged(kMedia).size();
    if (who == QLatin1String("vera")) {
        std::map<QString, Frames> closing;
        if (!leavesAndCloses(idsOf(names()), &closing))
            return false;
        everyone.mark(QStringLiteral("left"));
        const qsizetype closed = logged(kMedia).size();
        // The others keep on to the end; nothing of theirs reaches her media after it closed.
        if (!Road::among(who, {"anna", "boris", "gleb"}).await(QStringLiteral("done"), 120))
            return false;
        const QStringList after = mediaLines(closed);
        if (!after.filter(QStringLiteral("decodes")).isEmpty()
            || !after.filter(QStringLiteral("runs on epoch")).isEmpty()) {
            std::fprintf(stderr, "after leaving: %s\n", qPrintable(after.join(QLatin1Char('|'))));
            return false;
        }
        return true;
    }
    const Road stayers = Road::among(who, {"anna", "boris", "gleb"});
    if (!Road(who, QStringLiteral("vera")).await(QStringLiteral("left")))
        return false;
    const long long before = epochAfter(0, 3);
    long long epoch = -1;
    if (!until([&] { return (epoch = epochAfter(beforeLeave, 2)) > before; },
            "a new epoch without Vera", 30)) {
        std::fprintf(stderr, "epochs %lld then %lld\n", before, epoch);
        return false;
    }
    // The call goes on a while on the new epoch before anything else happens.
    QTest::qWait(2000);
    const QString epochLine = QStringLiteral("the group media runs on epoch %1 for 2 ").arg(epoch);
    const auto rekeyed = framesAfter(
        QStringLiteral("the group media decoded so far"), lineWith(epochLine, beforeLeave));

    // Boris's socket drops: he resumes, and the others decode him again.
    const qsizetype beforeDrop = logged(kMedia).size();
    stayers.mark(QStringLiteral("rekeyed"));
    if (!conductor.await(QStringLiteral("dropped"), 60))
        return false;
    const QStringList others = idsOf({"anna", "boris", "gleb"});
    if (who == QLatin1String("boris")) {
        const auto rejoined = [&] { return lineWith("the media unit was rejoined", beforeDrop); };
        if (!until([&] { return rejoined() >= 0; }, "the unit rejoined", 30)
            || !decodesAll(others, rejoined(), "the others decoded after the rejoin"))
            return false;
    } else if (!decodesAll({ids.at("boris")}, beforeDrop, "Boris decoded again")) {
        return false;
    }
    stayers.mark(QStringLiteral("resumed"));
    if (!conductor.await(QStringLiteral("counted"), 60))
        return false;

    // Everyone leaves; what each decoded from the others grew after Vera left.
    std::map<QString, Frames> closing;
    if (!leavesAndCloses(idsOf(names()), &closing))
        return false;
    for (const QString &sender : others) {
        const Frames then = rekeyed.count(sender) ? rekeyed.at(sender) : Frames {};
        const Frames now = closing.at(sender);
        if (then.audio < 0 || now.audio - then.audio < 50 || now.video - then.video < 5) {
            std::fprintf(stderr, "from %s after the new epoch: %lld/%lld then %lld/%lld\n",
                qPrintable(sender), then.audio, then.video, now.audio, now.video);
            return false;
        }
    }
    everyone.mark(QStringLiteral("done"));
    return true;
}

} // namespace

bool isGroupPhase(const QString &phase)
{
    return phase.startsWith(QLatin1String("group-"));
}

// "group-meet-<name>" and "group-call-<name>".
bool driveGroup(const QString &phase)
{
    const QString who = phase.section(QLatin1Char('-'), 2);
    const int me = int(names().indexOf(who));
    if (me < 0)
        return false;
    const Road road = Road::among(who, names());
    // Narrow windows: four at once on one screen, the requests on a page of their own.
    programWindow()->resize(480, 800);
    bool ok = false;
    if (phase.startsWith(QLatin1String("group-meet-")))
        ok = meets(me, road);
    else if (phase.startsWith(QLatin1String("group-call-")))
        ok = inCall(me, road);
    if (!ok) {
        shot(who + QStringLiteral("_failed_here"), QStringLiteral("group"));
        road.failed();
    }
    return ok;
}

} // namespace program_test

namespace {

using program_test::Program;
using program_test::Road;

std::vector<program_test::ProgramRun> groupRuns(const QString &step)
{
    std::vector<program_test::ProgramRun> runs;
    for (const QString &name : program_test::names())
        runs.push_back(
            {"group-" + step + "-" + name, {"--profile", program_test::profileOf(name)}});
    return runs;
}

} // namespace

TEST_F(Program, FourProfilesInAGroupCallThroughTheUnitDecodeEachOtherAcrossLeaveAndDrop)
{
    if (!SfuUnit::available() || !TurnRelay::available())
        GTEST_SKIP() << "the stand-in unit or coturn is missing";
    for (const int code : runAll(groupRuns("meet")))
        ASSERT_EQ(code, 0);

    // The unit hands the test's relay to its clients, with credentials of its own.
    const TurnRelay &relay = TurnRelay::shared();
    relay.announceTo(server());
    const QString user = QString::number(QDateTime::currentSecsSinceEpoch() + 3600) + ":unit";
    SfuUnit::Options options;
    options.iceServers = QJsonArray {QJsonObject {{"urls", QJsonArray {relay.url()}},
        {"username", user}, {"credential", TurnRelay::credentialFor(relay.secret(), user)}}};
    SfuUnit unit(server(), options);

    // The runs learn each other's account ids (their media logs name senders by them) from here.
    QJsonObject ids;
    for (const QString &name : program_test::names()) {
        ids[name] = accountOf(program_test::profileOf(name));
        ASSERT_FALSE(ids[name].toString().isEmpty()) << name.toStdString();
    }
    qputenv("VESK_ROAD_DIR", m_road.path().toLocal8Bit());
    const Road conductor = Road::among(program_test::kConductor, program_test::names());
    conductor.note(QStringLiteral("ids"), QJsonDocument(ids).toJson());

    QJsonArray forwarded;
    const auto codes = runAll(groupRuns("call"), [&] {
        const Road stayers = Road::among(program_test::kConductor, {"anna", "boris", "gleb"});
        // What the unit saw, when a run gives up: who published and who got what.
        const auto failed = [&] {
            std::fprintf(stderr, "the unit: %s\n",
                QJsonDocument(unit.stats()).toJson(QJsonDocument::Compact).constData());
            conductor.failed();
        };
        // Who asked for a contact publishes that chat's keys on an inbox pass after the answer,
        // which may come only once the program starts again: the call waits until every member
        // has published for every other, as a user calling later finds them.
        const auto keyed = [&] {
            std::set<QString> pairs;
            for (const auto &entry :
                server().log(QStringLiteral("PUT"), QStringLiteral("/api/v1/chats/{id}/keys"))) {
                const QJsonObject request = entry.toObject();
                pairs.insert(request["headers"].toObject()["authorization"].toString() + ' '
                    + request["path"].toString());
            }
            return pairs.size() >= 12;
        };
        if (!QTest::qWaitFor(keyed, 90'000)) {
            std::fprintf(stderr, "not every member published its chat keys\n");
            return failed();
        }
        conductor.mark(QStringLiteral("keyed"));
        if (!stayers.await(QStringLiteral("rekeyed"), 120))
            return failed();
        const auto dropped
            = unit.control({{"op", "dropSocket"}, {"identity", ids["boris"].toString()}});
        EXPECT_EQ(dropped.value("dropped").toInt(), 1);
        conductor.mark(QStringLiteral("dropped"));
        if (!stayers.await(QStringLiteral("resumed"), 60))
            return failed();
        for (const auto &session : unit.stats().value("sessions").toArray())
            for (const auto &track : session.toObject().value("tracks").toArray())
                if (track.toObject().value("kind").toString() == QLatin1String("video"))
                    forwarded.append(track);
        conductor.mark(QStringLiteral("counted"));
    });
    for (const int code : codes)
        EXPECT_EQ(code, 0);

    // The three who stayed each publish a camera; the unit forwarded it but could not watch it:
    // its decoder gets only frames that came without the seal, and a clear stream would show the
    // camera's ball in each.
    EXPECT_GE(forwarded.size(), 3);
    int frames = 0;
    int decoded = 0;
    int pictures = 0;
    for (const auto &track : forwarded) {
        const auto stats = track.toObject();
        EXPECT_GT(stats.value("frames").toInt(), 0)
            << QJsonDocument(stats).toJson(QJsonDocument::Compact).toStdString();
        frames += stats.value("frames").toInt();
        decoded += stats.value("decoded").toInt();
        pictures += stats.value("pictures").toInt();
    }
    EXPECT_GT(frames, 100);
    EXPECT_LT(decoded * 2, frames) << decoded << " of " << frames << " sealed frames decoded";
    EXPECT_EQ(pictures, 0) << pictures << " of " << frames << " sealed frames showed the camera";
    EXPECT_EQ(server().log("POST", "/api/v1/users").size(), 4);
}
