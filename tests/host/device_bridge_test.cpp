/*
 * Pins down the host's side of the sound, call, storage, autostart and session channels, mostly as
 * tables of requests and expected answers. Requests enter through the fixture's app end, and the
 * effects are read from the recorded players and holds or from the files on disk. Many tables run
 * on one fixture from top to bottom, so a row starts from the state the earlier rows left: adding,
 * removing or moving one can change the counts after it. The last test goes the other way, from
 * the host to the app.
 */
#include "bridge_fixture.h"

#include <QFileInfo>
#include <QVariantList>
#include <sys/stat.h>

using core::ChannelReply;
using host_testing::BridgeFixture;
using host_testing::map;
using Kind = core::ChannelReply::Kind;

namespace {

struct Expected
{
    Kind kind;
    QString code = {};
    QString message = {};
};

// Despite the name, only the kind, code and message are compared. A test that cares about the
// value of a success checks it separately, as the autostart table does.
const Expected kNull {Kind::Success};
const Expected kNotImplemented {Kind::NotImplemented};

void expectAnswer(const host_testing::Answer &answer, const Expected &expected)
{
    EXPECT_EQ(answer.kind, expected.kind);
    EXPECT_EQ(answer.code, expected.code);
    EXPECT_EQ(answer.message, expected.message);
}

} // namespace

TEST(CallSoundsChannel, AnswersEachRequestAsTheHostDoes)
{
    BridgeFixture f;
    const Expected cannotPlay {Kind::Error, "call_sounds", "Cannot play sound"};
    // The path with two dots would lead back to mic_on.wav, which exists, and is refused all the
    // same: the text of the path decides, not where it ends up. A missing file, a wrong type and a
    // forbidden path give the same error, so the app can't tell them apart.
    const struct
    {
        const char *why;
        QString method;
        QVariant argument;
        Expected expected;
    } cases[] = {
        {"one-shot tone", "play", map({{"asset", "assets/sounds/mic_on.wav"}}), kNull},
        {"looping tone", "play", map({{"asset", "assets/sounds/incoming.wav"}, {"loop", true}}),
            kNull},
        {"non-boolean loop plays once", "play",
            map({{"asset", "assets/sounds/mic_on.wav"}, {"loop", "yes"}}), kNull},
        {"stop without a loop", "stopLoop", {}, kNull},
        {"two dots anywhere", "play", map({{"asset", "assets/sounds/../sounds/mic_on.wav"}}),
            cannotPlay},
        {"another folder", "play", map({{"asset", "assets/other/mic_on.wav"}}), cannotPlay},
        {"absolute path", "play", map({{"asset", "/etc/passwd.wav"}}), cannotPlay},
        {"upper-case extension", "play", map({{"asset", "assets/sounds/mic_on.WAV"}}), cannotPlay},
        {"missing file", "play", map({{"asset", "assets/sounds/absent.wav"}}), cannotPlay},
        {"asset not a text", "play", map({{"asset", 7}}), cannotPlay},
        {"no asset", "play", map({}), cannotPlay},
        {"argument not a map", "play", QStringLiteral("assets/sounds/mic_on.wav"), cannotPlay},
        {"unknown method", "pause", {}, kNotImplemented},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        expectAnswer(f.call("zemaro/call_sounds", c.method, c.argument), c.expected);
    }
}

TEST(CallSoundsChannel, KeepsOneLoopAndDropsFinishedOneShots)
{
    BridgeFixture f;
    const auto loop = map({{"asset", "assets/sounds/incoming.wav"}, {"loop", true}});
    const auto once = map({{"asset", "assets/sounds/mic_on.wav"}});

    f.call("zemaro/call_sounds", "play", loop);
    f.call("zemaro/call_sounds", "play", loop);
    // Starting a loop replaces the running one, so two starts leave one stop in the log.
    EXPECT_EQ(f.players->stopped, 1); // the first loop stopped before the second started
    EXPECT_TRUE(f.soundsView->looping());

    f.call("zemaro/call_sounds", "play", once);
    f.call("zemaro/call_sounds", "play", once);
    EXPECT_EQ(f.soundsView->oneShots(), 2u);
    // The two earlier tones now report that they are finished, so the next play drops both and
    // keeps only its own: 2 becomes 1. The new tone would report the same, so the finished ones
    // must be cleared out before it is added.
    host_testing::RecordingPlayer::finishAll = true;
    f.call("zemaro/call_sounds", "play", once);
    // Cleared before counting, because the switch is static and would also affect later tests.
    host_testing::RecordingPlayer::finishAll = false;
    EXPECT_EQ(f.soundsView->oneShots(), 1u);
    EXPECT_TRUE(f.soundsView->looping()); // one-shot tones leave the loop alone

    // The path is refused before the running loop is touched, although the request itself is for a
    // one-shot tone.
    f.call("zemaro/call_sounds", "play", map({{"asset", "assets/sounds/x/../incoming.wav"}}));
    EXPECT_TRUE(f.soundsView->looping()); // a refused tone changes nothing
    f.call("zemaro/call_sounds", "stopLoop");
    EXPECT_FALSE(f.soundsView->looping());
}

TEST(CallDeviceChannel, AnswersEachRequestAsTheHostDoes)
{
    BridgeFixture f;
    const Expected noId {Kind::Error, "call_device", "Call identifier required"};
    // holdsAfter is the total after the row, not the change. A call holds the desktop awake once
    // however often it is started: c1, c1 again and c2 give 1, 1 and 2. Stopping c1 twice leaves
    // 1, and releasing the media of c2 leaves 0. The identifier is checked before the method:
    // hangUp with an id is not implemented, without one it gets the missing-id error.
    const struct
    {
        const char *why;
        QString method;
        QVariant argument;
        Expected expected;
        int holdsAfter;
    } cases[] = {
        {"start", "start", map({{"callId", "c1"}}), kNull, 1},
        {"start again", "start", map({{"callId", "c1"}}), kNull, 1},
        {"second call", "start", map({{"callId", "c2"}}), kNull, 2},
        {"stop one", "stop", map({{"callId", "c1"}}), kNull, 1},
        {"stop again", "stop", map({{"callId", "c1"}}), kNull, 1},
        {"release media", "releaseMedia", map({{"callId", "c2"}}), kNull, 0},
        {"unknown call", "stop", map({{"callId", "c9"}}), kNull, 0},
        {"unknown method with an id", "hangUp", map({{"callId", "c1"}}), kNotImplemented, 0},
        {"unknown method without an id", "hangUp", {}, noId, 0},
        {"no argument", "start", {}, noId, 0},
        {"id not a text", "start", map({{"callId", 42}}), noId, 0},
        {"no id member", "start", map({{"call", "c1"}}), noId, 0},
        {"argument a list", "start", QVariantList {"c1"}, noId, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        expectAnswer(f.call("zemaro/call_device", c.method, c.argument), c.expected);
        EXPECT_EQ(f.held->size(), std::size_t(c.holdsAfter));
    }
}

TEST(CallDeviceChannel, KeepsACallsHoldUntilEverySessionThatStartedItHasEnded)
{
    BridgeFixture f;
    // Names a call together with the session that speaks for it; the session may be a number or a
    // text.
    const auto of = [](const char *id, QVariant session) {
        return map({{"callId", id}, {"session", std::move(session)}});
    };
    // Sessions behave as a set, not as a counter. Starting 1, 2 and 1 again leaves two sessions
    // and one hold; one releaseMedia from 1 is enough to remove it although it started twice, and
    // the hold ends when 2 leaves as well. Either releaseMedia or stop ends a session's share, and
    // a second one does nothing. For c3, session b is still there when the request without a
    // session ends the hold for all.
    const struct
    {
        const char *why;
        QString method;
        QVariantMap argument;
        int holdsAfter;
    } steps[] = {
        {"first session", "start", of("c1", 1), 1},
        {"a second session of the same call shares the hold", "start", of("c1", 2), 1},
        {"the first session starting again adds nothing", "start", of("c1", 1), 1},
        {"the first releases its media", "releaseMedia", of("c1", 1), 1},
        {"and stops: the second still holds", "stop", of("c1", 1), 1},
        {"a session that never started ends nothing", "stop", of("c1", 9), 1},
        {"another call's session ends nothing here", "stop", of("c2", 2), 1},
        {"the last session releases", "releaseMedia", of("c1", 2), 0},
        {"its stop after that finds nothing", "stop", of("c1", 2), 0},
        {"sessions named as texts", "start", of("c3", "a"), 1},
        {"", "start", of("c3", "b"), 1},
        {"", "stop", of("c3", "a"), 1},
        {"a request naming no session ends the whole hold", "stop", map({{"callId", "c3"}}), 0},
    };
    for (const auto &c : steps) {
        SCOPED_TRACE(c.why);
        expectAnswer(f.call("zemaro/call_device", c.method, c.argument), kNull);
        EXPECT_EQ(f.held->size(), std::size_t(c.holdsAfter));
    }
}

TEST(CallDeviceChannel, ForgetsACallTheDesktopWouldNotHoldAndReleasesAllAtTheEnd)
{
    BridgeFixture f;
    f.inhibitor->refuse = true;
    // A refused hold is not an error to the app: the call may go on, only without keeping the
    // desktop awake.
    expectAnswer(f.call("zemaro/call_device", "start", map({{"callId", "c1"}})), kNull);
    EXPECT_EQ(f.activitiesView->activeCalls(), 0);
    f.inhibitor->refuse = false;
    // Had the refused c1 been remembered, this start would count as a repeat and take no hold, and
    // the total below would be 1 instead of 2.
    f.call("zemaro/call_device", "start", map({{"callId", "c1"}}));
    f.call("zemaro/call_device", "start", map({{"callId", "c2"}}));
    ASSERT_EQ(f.held->size(), 2u);
    // Destroying the bridge destroys the call activities it owns, which must give back every hold.
    // The list survives because the fixture shares it; the plain pointers into the bridge are no
    // longer valid from here on.
    f.bridge.reset();
    EXPECT_TRUE(f.held->empty());
}

TEST(PrivateStorageChannel, AnswersTheOwnerOnlyDirectory)
{
    BridgeFixture f;
    const auto first = f.call("zemaro/private_storage", "chatDirectory");
    ASSERT_EQ(first.kind, Kind::Success);
    const QString path = first.value.toString();
    EXPECT_EQ(path, QFileInfo(f.profilePath() + "/private_chats").absoluteFilePath());
    EXPECT_FALSE(path.endsWith('/'));
    // The marker file by which backup tools recognize a cache folder they may skip. Only its
    // presence is checked.
    EXPECT_TRUE(QFileInfo::exists(path + "/CACHEDIR.TAG"));

    // An existing folder with wider rights is narrowed; the same path comes back.
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0755), 0);
    const auto second = f.call("zemaro/private_storage", "chatDirectory", QStringLiteral("x"));
    EXPECT_EQ(second.value.toString(), path);
    struct stat info
    {
    };
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
    // st_mode also holds the file type, so the mask keeps just the permission bits. 0755 must have
    // become 0700: full rights for the owner and none for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    expectAnswer(f.call("zemaro/private_storage", "listFiles"), kNotImplemented);
}

TEST(PrivateStorageChannel, RefusesAFolderNameTakenByALinkOrAFile)
{
    const Expected unavailable {Kind::Error, "private_storage", "Private directory unavailable"};
    for (const bool link : {true, false}) {
        SCOPED_TRACE(link ? "symbolic link" : "plain file");
        BridgeFixture f;
        // The fixture names the profile folder but does not create it, and the link or file below
        // needs a parent.
        QDir().mkpath(f.profilePath());
        const QString name = f.profilePath() + "/private_chats";
        if (link)
            ASSERT_TRUE(QFile::link(f.root.path(), name));
        else
            ASSERT_TRUE(QFile(name).open(QIODevice::WriteOnly));
        expectAnswer(f.call("zemaro/private_storage", "chatDirectory"), unavailable);
    }
}

TEST(AutostartChannel, AnswersEachRequestAsTheHostDoes)
{
    BridgeFixture f;
    // The file name carries the profile given to the fixture's Autostart, "default", so each
    // profile has an entry of its own.
    const QString entry = f.autostartPath() + "/vesk-default.desktop";
    // Only a real boolean is accepted. The text "true" and the number 1 would convert to one, but
    // are answered as not implemented and leave the entry as it was, which is why entryAfter stays
    // true in those rows. Disabling while already off and enabling twice both succeed: the answer
    // names the resulting state, not a change.
    const struct
    {
        const char *why;
        QString method;
        QVariant argument;
        Expected expected;
        QVariant value;
        bool entryAfter;
    } cases[] = {
        {"disable while off", "setEnabled", false, kNull, "disabled", false},
        {"enable", "setEnabled", true, kNull, "enabled", true},
        {"enable again", "setEnabled", true, kNull, "enabled", true},
        {"text argument", "setEnabled", QStringLiteral("true"), kNotImplemented, {}, true},
        {"number argument", "setEnabled", 1, kNotImplemented, {}, true},
        {"no argument", "setEnabled", {}, kNotImplemented, {}, true},
        {"unknown method", "status", true, kNotImplemented, {}, true},
        {"disable", "setEnabled", false, kNull, "disabled", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        const auto answer = f.call("zemaro/autostart", c.method, c.argument);
        expectAnswer(answer, c.expected);
        // expectAnswer leaves the value out, so it is compared here; for the refused rows it must
        // be an invalid QVariant.
        EXPECT_EQ(answer.value, c.value);
        EXPECT_EQ(QFileInfo::exists(entry), c.entryAfter);
    }
}

TEST(AutostartChannel, FailsWhenTheEntryCannotBeWritten)
{
    BridgeFixture f;
    // The autostart folder's name is taken by a file: nothing can be written there.
    ASSERT_TRUE(QFile(f.autostartPath()).open(QIODevice::WriteOnly));
    expectAnswer(f.call("zemaro/autostart", "setEnabled", true),
        {Kind::Error, "autostart", "Cannot change Login Items"});
}

TEST(Autostart, QuotesTheProgramPathForTheDesktop)
{
    const struct
    {
        const char *program;
        const char *exec; // the Exec line as written in the entry
    } cases[] = {
        {"/opt/vesk/Vesk", R"(Exec="/opt/vesk/Vesk" --profile work)"},
        {"/home/a b/Vesk", R"(Exec="/home/a b/Vesk" --profile work)"},
        {"/x/$HOME/`id`/\"q\"/Vesk", R"(Exec="/x/\\$HOME/\\`id\\`/\\"q\\"/Vesk" --profile work)"},
        {"/x/100%/Vesk", R"(Exec="/x/100%%/Vesk" --profile work)"},
        {"/x\\y/Vesk", R"(Exec="/x\\\\y/Vesk" --profile work)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.program);
        const host::Autostart autostart("/tmp", QString::fromUtf8(c.program), "work");
        EXPECT_TRUE(autostart.entryText().contains(QString::fromUtf8(c.exec)))
            << autostart.entryText().toStdString();
    }
    // A line break would end the Exec line and start a new one in the entry, so such a path gives
    // no entry text at all.
    EXPECT_TRUE(host::Autostart("/tmp", "/x\n/Vesk", "work").entryText().isEmpty());
}

TEST(DeviceBridge, ServesFiveChannelsAndLeavesTheOthersUnserved)
{
    BridgeFixture f;
    // The host does not answer requests on these names, even though it sends its own messages on
    // the session channel.
    for (const char *channel : {"zemaro/call_permissions", "zemaro/session"}) {
        SCOPED_TRACE(channel);
        EXPECT_EQ(f.call(channel, "request").kind, Kind::NoHandler);
    }
    // Once the bridge is gone its channels must be unserved again. NoHandler, rather than
    // NotImplemented, shows that the handlers themselves were removed.
    f.bridge.reset();
    for (const QString &channel : host::DeviceBridge::servedChannels()) {
        SCOPED_TRACE(channel.toStdString());
        EXPECT_EQ(f.call(channel, "anything").kind, Kind::NoHandler);
    }
}

TEST(DeviceBridge, SendsLockOnTheSessionChannel)
{
    BridgeFixture f;
    int locks = 0;
    // The app's end takes the handler here, since the lock message travels from the host to the
    // app.
    f.pair.app().setHandler("zemaro/session",
        [&locks](
            const QString &method, const QVariant &argument, core::ChannelReplyCallback reply) {
            // A lock carries no argument. One that came with a value would not be counted, and the
            // wait below would run out.
            if (method == "lock" && !argument.isValid())
                ++locks;
            reply(ChannelReply::success());
        });
    f.bridge->sendLock();
    f.bridge->sendLock();
    // Keeps the event loop turning until both messages have arrived, for two seconds at most. Two
    // calls must give two messages, so repeated locks are not merged.
    EXPECT_TRUE(spinUntil([&] { return locks == 2; }, std::chrono::seconds(2)));
}
