// The whole program, offscreen, against the stand-in server and a real Secret Service. One
// profile run after run: start, register through the registration screen, start a second profile
// beside it (no account there), restart and find the account, change settings (the text size
// from its list), restart and find them kept, log out through the settings screen after its
// countdown and find the account's chat vault and its keys gone. Then two profiles at the same
// time, as scripts/run starts them (see program_pair.cpp), who then call each other through a
// relay (program_call.cpp). Four profiles in one group call through the stand-in media unit
// (program_group_call.cpp). Each run is a process of its own (this
// test's binary in the role of the program, beside App and the program it builds with), driven
// through its window as a user would; it saves a PNG of each screen it passes.

#include "host/host_window.h"
#include "program_fixture.h"
#include "program_hands.h"
#include "stand_in_server.h"
#include "turn_relay.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QQuickItem>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <cstdio>
#include <gtest/gtest.h>

namespace {

using namespace program_test;

// Each run's steps; true when everything was seen as expected.
QCoro::Task<bool> drive(QString phase)
{
    // Before the pair's: its phases are any "alice-…" or "bob-…".
    if (isMovePhase(phase))
        co_return driveMove(phase);
    if (isBurstPhase(phase))
        co_return driveBurst(phase);
    if (isRestartPhase(phase))
        co_return driveRestart(phase);
    if (isPairPhase(phase))
        co_return drivePair(phase);
    if (isLinkPhase(phase))
        co_return driveLink(phase);
    if (isGroupPhase(phase))
        co_return driveGroup(phase);
    if (phase == QLatin1String("register")) {
        // The probe screen may be gone before the first look; its picture when it is not.
        if (find("keychainStartup"))
            shot("keychain_probe");
        if (!co_await waitFor("registrationScreen"))
            co_return false;
        shots("registration", "program");
        // The nickname field takes the keyboard and Return moves on, without a click.
        typeKeys(QStringLiteral("program.user"));
        press(Qt::Key_Return);
        typeKeys(QStringLiteral("Программа"));
        click("consentBox");
        click("registerButton");
        // A new device is offered its first PIN; this run goes on without one, so later runs
        // open without asking.
        if (!co_await waitFor("pinGateFirstPin"))
            co_return false;
        shots("first_pin_offer", "program");
        click("pinGateSkip");
        if (!co_await waitFor("contactsScreen"))
            co_return false;
        shots("home_after_registration", "program");
        co_return true;
    }
    // The idle benchmark's runs (bench/idle).
    if (isIdlePhase(phase))
        co_return driveIdle(phase);
    if (phase == QLatin1String("run-script")) {
        // Started by scripts/run while the media unit is still starting: the window is there.
        if (!co_await waitFor("registrationScreen"))
            co_return false;
        shot("run_script_window");
        co_return true;
    }
    if (phase == QLatin1String("other-profile")) {
        // Another profile on the same desktop keyring starts without the first one's account.
        if (!co_await waitFor("registrationScreen"))
            co_return false;
        shots("other_profile", "program");
        co_return !find("contactsScreen");
    }
    if (phase == QLatin1String("change-setting")) {
        if (!co_await waitFor("contactsScreen"))
            co_return false;
        shots("home_after_restart", "program");
        click("openSettings");
        if (!co_await waitFor("settingsScreen"))
            co_return false;
        const bool before = find("sendTypingSwitch")->property("checked").toBool();
        click("sendTypingSwitch");
        // The largest text, picked from the list as the user does; the frame follows it.
        if (!choose("textScaleBox", QStringLiteral("Очень крупный")))
            co_return false;
        if (!until([] { return textScale() == 1.3; }, "the frame at the largest text", 5))
            co_return false;
        // Written through the controller to the keychain; the next run reads both back.
        co_await pause(1000);
        shots("settings_changed", "program");
        co_return before && !find("sendTypingSwitch")->property("checked").toBool();
    }
    if (phase == QLatin1String("logout")) {
        if (!co_await waitFor("contactsScreen"))
            co_return false;
        click("openSettings");
        if (!co_await waitFor("settingsScreen"))
            co_return false;
        if (find("sendTypingSwitch")->property("checked").toBool() || textScale() != 1.3
            || find("textScaleBox")->property("displayText").toString()
                != QStringLiteral("Очень крупный")) {
            std::fprintf(stderr, "the changed settings were not kept\n");
            co_return false;
        }
        shots("settings_largest_text", "program");
        click("logoutButton");
        if (!co_await waitFor("logoutConfirmDialog"))
            co_return false;
        shots("logout_confirm", "program");
        // The button counts down from ten seconds and does nothing before that.
        QQuickItem *confirm = find("logoutConfirm");
        if (confirm->isEnabled()
            || !confirm->property("text").toString().startsWith(
                QStringLiteral("Выйти и удалить данные · "))) {
            std::fprintf(stderr, "the log-out is open before its countdown\n");
            co_return false;
        }
        click("logoutConfirm");
        co_await pause(100);
        if (!find("logoutConfirm") || find("registrationScreen")) {
            std::fprintf(stderr, "a click during the countdown logged out\n");
            co_return false;
        }
        confirm->setProperty("tickInterval", 10); // the user's ten seconds, shortened
        for (int i = 0; i < 100 && !find("logoutConfirm")->isEnabled(); ++i)
            co_await pause(20);
        click("logoutConfirm");
        if (!co_await waitFor("registrationScreen"))
            co_return false;
        shots("registration_after_logout", "program");
        co_return true;
    }
    co_return false;
}

// Warnings of the screens (a TypeError, a binding loop, a missing property) are defects; each
// run lists those it met.
QStringList &screenWarnings()
{
    static QStringList warnings;
    return warnings;
}

QtMessageHandler g_passOn = nullptr;

void noteScreenWarnings(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    const QString category = QString::fromLatin1(context.category ? context.category : "");
    noteLogged(category, text);
    if (type != QtDebugMsg && type != QtInfoMsg
        && (category == QLatin1String("qml") || category == QLatin1String("js")
            || category.startsWith(QLatin1String("qt.qml"))
            || text.contains(QLatin1String(".qml:"))))
        screenWarnings() << text;
    g_passOn(type, context, text);
}

int runPhase(const QString &phase, QStringList programArguments, int argc, char **argv)
{
    g_passOn = qInstallMessageHandler(noteScreenWarnings);
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vesk"));
    int outcome = 3;
    QTimer::singleShot(0, [&] {
        [](QString phase, int *outcome) -> QCoro::Task<> {
            const bool ok = co_await drive(phase);
            *outcome = ok ? 0 : 4;
            QCoreApplication::exit(*outcome);
        }(phase, &outcome);
    });
    QTimer::singleShot(runSeconds() * 1000, [] { QCoreApplication::exit(5); });
    programArguments.prepend(QString::fromLocal8Bit(argv[0]));
    const int code = host::runHost(programArguments);
    if (!screenWarnings().isEmpty()) {
        std::fprintf(stderr, "%s: %lld screen warnings:\n  %s\n", qPrintable(phase),
            static_cast<long long>(screenWarnings().size()),
            qPrintable(screenWarnings().join(QStringLiteral("\n  "))));
    }
    return code == 0 ? outcome : code;
}

} // namespace

using program_test::Program;

TEST_F(Program, RegistersFindsTheAccountAgainKeepsASettingAndLogsOut)
{
    // Profiles of its own: the keyring outlives this test, and the settings it changes would
    // otherwise reach the two-profile road's default profile.
    const QStringList solo {"--profile", "solo"};
    ASSERT_EQ(run("register", solo), 0);
    EXPECT_EQ(server().log("POST", "/api/v1/users").size(), 1);
    ASSERT_EQ(run("other-profile", {"--profile", "solo-other"}), 0);
    ASSERT_EQ(run("change-setting", solo), 0);

    // What the log-out promises to delete is there before it.
    const QString account = accountOf("solo");
    ASSERT_FALSE(account.isEmpty()) << chatFiles("solo").join(' ').toStdString();
    const QStringList chatKeys {"zemaro.chats.key.v1." + account, "zemaro.chats.key.v2." + account};
    ASSERT_TRUE(inKeychain("solo", chatKeys[0]) || inKeychain("solo", chatKeys[1]));

    ASSERT_EQ(run("logout", solo), 0);
    EXPECT_EQ(server().log("POST", "/api/v1/users").size(), 1)
        << "found again, not registered anew";
    EXPECT_EQ(server().log("DELETE", "/api/v1/devices/{id}").size(), 1);
    // The vault with its -wal/-shm and its keys are gone.
    EXPECT_EQ(chatFiles("solo", account + "*"), QStringList());
    for (const QString &key : chatKeys) {
        SCOPED_TRACE(key.toStdString());
        EXPECT_FALSE(inKeychain("solo", key));
    }
}

// scripts/run's own steps (its server, relay and media unit, each in a folder of this test) start
// the program while the media unit is slower than its wait: the window comes up all the same, the
// unit's log says why it did not start, and the next stop ends everything it started.
TEST_F(Program, TheRunScriptStartsTheProgramWhileTheMediaUnitIsSlow)
{
    QTemporaryDir stands;
    ASSERT_TRUE(stands.isValid());
    const QString unit = stands.filePath("slow-vesk_sfu_stand_in");
    {
        QFile wrapper(unit);
        ASSERT_TRUE(wrapper.open(QIODevice::WriteOnly));
        wrapper.write("#!/bin/sh\nsleep 20\nexec \"$SLOW_UNIT\" \"$@\"\n");
    }
    QFile::setPermissions(
        unit, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_DATA_HOME", m_home.filePath("data"));
    environment.insert("XDG_CONFIG_HOME", m_home.filePath("config"));
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("DISPLAY", ":none"); // offscreen: no virtual screen needed
    environment.insert("VESK_RUN_PROGRAM", QCoreApplication::applicationFilePath());
    environment.insert("VESK_DEV_SERVER_DIR", stands.filePath("server"));
    environment.insert("VESK_DEV_RELAY_DIR", stands.filePath("relay"));
    environment.insert("VESK_DEV_SFU_DIR", stands.filePath("sfu"));
    // Its own keyring too: the stop below would otherwise end the developer's shared one.
    environment.insert("VESK_DEV_KEYRING_DIR", stands.filePath("keyring"));
    environment.insert("VESK_DEV_SFU_PROGRAM", unit);
    environment.insert("VESK_DEV_SFU_WAIT", "5");
    environment.insert("SLOW_UNIT", VESK_SFU_UNIT);
    const auto runScript = [&](const QStringList &arguments) {
        QProcess script;
        script.setProcessEnvironment(environment);
        script.setProcessChannelMode(QProcess::ForwardedChannels);
        script.start(VESK_RUN_SCRIPT, arguments);
        return finish(script);
    };
    const int started = runScript({"--phase=run-script", "--profile", "run-script"});
    // The unit's wait ends after the window came up; its log says why it did not start.
    QString log;
    for (int i = 0; i < 100 && !log.contains("did not start"); ++i) {
        QThread::msleep(100);
        QFile file(stands.filePath("sfu/log"));
        if (file.open(QIODevice::ReadOnly))
            log = QString::fromUtf8(file.readAll());
    }
    EXPECT_EQ(runScript({"--stop-server"}), 0);
    EXPECT_EQ(started, 0);
    EXPECT_TRUE(
        log.contains("the media unit did not start: it did not say it was ready within 5 s"))
        << log.toStdString();
}

// Two profiles on one keyring daemon at the same time: they meet, write, see each other type,
// send a photo, and after a restart of both find everything where it was; they call each other,
// first with no relay running, then through one; then one of them starts over through the
// history gate's reset.
TEST_F(Program, TwoProfilesAtOnceMeetWriteSeeTypingAndFindItAllAfterARestart)
{
    const auto [alice, bob] = runPair("alice-meet", "bob-meet");
    ASSERT_EQ(alice, 0);
    ASSERT_EQ(bob, 0);
    EXPECT_EQ(server().log("POST", "/api/v1/users").size(), 2);
    // Each side also declares its emergency identity in the chat, once, in the background.
    const auto sent = server().log("POST", "/api/v1/chats/{peerId}/messages").size();
    EXPECT_TRUE(sent >= 5 && sent <= 7) << sent << ": four texts, a photo and the declarations";
    EXPECT_FALSE(server().log("POST", "/api/v1/chats/{peerId}/typing").isEmpty());

    // A relay the server announces but nobody runs: the calls end before they ring.
    server().control("POST", "/calls/relay",
        QJsonObject {{"urls", QJsonArray {"turn:127.0.0.1:3478"}}, {"secret", "relay-secret"},
            {"ttlSeconds", 600}});
    const auto [aliceAgain, bobAgain] = runPair("alice-again", "bob-again");
    ASSERT_EQ(aliceAgain, 0);
    ASSERT_EQ(bobAgain, 0);
    EXPECT_EQ(server().log("POST", "/api/v1/users").size(), 2) << "found again";
    EXPECT_EQ(server().log("POST", "/api/v1/chats/{peerId}/messages").size(), 7)
        << "each side declared once, and not again after the restart";
    // Both calls got as far as their relays and no further: nothing rang on Bob's side.
    EXPECT_EQ(server().log("POST", "/api/v1/calls/{callId}/ice-servers").size(), 2);
    EXPECT_TRUE(server().log("POST", "/api/v1/calls").isEmpty());

    // Now through a running relay: the call rings, is answered, runs on relay candidates at both
    // ends and carries Bob's camera to Alice; after the hang-up both programs give their relay
    // allocations back, which the relay's own log confirms.
    const TurnRelay &relay = TurnRelay::shared();
    relay.announceTo(server());
    const auto [aliceCall, bobCall] = runPair("alice-call", "bob-call");
    ASSERT_EQ(aliceCall, 0);
    ASSERT_EQ(bobCall, 0);
    EXPECT_EQ(server().log("POST", "/api/v1/calls").size(), 1);
    EXPECT_EQ(server().log("POST", "/api/v1/calls/{callId}/accept").size(), 1);
    EXPECT_FALSE(server().log("POST", "/api/v1/calls/{callId}/end").isEmpty());
    for (const QString profile : {"default", "bob"}) {
        SCOPED_TRACE(profile.toStdString());
        const QString account = accountOf(profile);
        ASSERT_FALSE(account.isEmpty());
        // coturn writes its log a moment after the fact.
        RelaySessions sessions;
        for (int i = 0; i < 50; ++i) {
            sessions = relaySessions(relay.log(qsizetype(16) << 20), account);
            if (sessions.opened > 0 && sessions.released == sessions.opened)
                break;
            QThread::msleep(100);
        }
        EXPECT_GE(sessions.opened, 1) << "no allocation under its credentials";
        EXPECT_EQ(sessions.released, sessions.opened) << qPrintable(relay.log());
    }

    // Bob's keychain loses the history key's entries (the device half and the sealed key) while
    // the program is stopped: the history gate offers the reset, after which his account opens
    // again, also after a restart.
    const QString bobAccount = accountOf("bob");
    ASSERT_FALSE(bobAccount.isEmpty());
    const QString deviceHalf = "zemaro.history.device.v1." + bobAccount;
    QStringList lost = keychainNames("bob", "zemaro.history.wrapped.v4." + bobAccount);
    ASSERT_FALSE(lost.isEmpty());
    lost << deviceHalf;
    for (const QString &name : std::as_const(lost)) {
        ASSERT_TRUE(inKeychain("bob", name)) << qPrintable(name);
        ASSERT_EQ(secretTool("clear", "bob", name), 0);
        ASSERT_FALSE(inKeychain("bob", name));
    }
    const QStringList bobProfile {"--profile", "bob"};
    ASSERT_EQ(run("bob-reset", bobProfile), 0);
    EXPECT_EQ(accountOf("bob"), bobAccount) << "the same account, with a new vault";
    EXPECT_TRUE(inKeychain("bob", deviceHalf)) << "a new device half";
    EXPECT_EQ(run("bob-after-reset", bobProfile), 0);
    EXPECT_EQ(server().log("POST", "/api/v1/users").size(), 2) << "the same accounts";
}

// Two people write fast at the same time, each text sent with Enter 50 ms after the last, while
// the other's texts keep the chat refreshing: every text arrives once, as a bubble of its own, in
// order, on both sides, and nothing is left in either composer (program_burst.cpp). The emergency
// declaration each side seals early in the burst goes out at once, not after the texts typed
// before it, which the peer could no longer read.
TEST_F(Program, TwoPeopleSendingWithEnterEvery50msAtOnceLoseAndMergeNothing)
{
    const auto [alice, bob] = runPair(
        "burst-alice", "burst-bob", {"--profile", "burst-alice"}, {"--profile", "burst-bob"});
    EXPECT_EQ(alice, 0);
    EXPECT_EQ(bob, 0);
    // 51 texts each, once, and each side's emergency declaration at most once.
    const auto posted = server().log("POST", "/api/v1/chats/{peerId}/messages").size();
    EXPECT_TRUE(posted >= 102 && posted <= 104) << posted;
}

// A second computer without a camera joins an account by a saved screenshot of the code the first
// one shows: both show the same safety code, the second opens with the account's contact and
// conversation under a PIN of its own, the first lists both, and revoking the second there logs
// it out; it joins again by the code's copied text (program_link.cpp).
TEST_F(Program, ASecondComputerLinksByTheCodeOpensWithTheAccountsChatsAndIsRevoked)
{
    // Profiles of their own: the keyring outlives each test.
    const QStringList owner {"--profile", "link-owner"};
    const auto [met, friendMet]
        = runPair("link-owner-meet", "link-friend-meet", owner, {"--profile", "link-friend"});
    EXPECT_EQ(met, 0);
    EXPECT_EQ(friendMet, 0);
    ASSERT_TRUE(met == 0 && friendMet == 0);

    const auto [linked, laptop]
        = runPair("link-owner", "link-laptop", owner, {"--profile", "link-laptop"});
    EXPECT_EQ(linked, 0);
    EXPECT_EQ(laptop, 0);
    EXPECT_EQ(server().log("POST", "/api/v1/users").size(), 2) << "the laptop registered nothing";
    EXPECT_EQ(server().log("POST", "/api/v1/links").size(), 2);
    EXPECT_EQ(server().log("POST", "/api/v1/links/{linkId}/join").size(), 2);
    EXPECT_EQ(server().log("POST", "/api/v1/links/{linkId}/approve").size(), 2);
    EXPECT_EQ(server().log("POST", "/api/v1/links/{linkId}/complete").size(), 2);
    EXPECT_TRUE(server().log("DELETE", "/api/v1/links/{linkId}").isEmpty())
        << "a finished link is not withdrawn";
    EXPECT_EQ(server().log("DELETE", "/api/v1/devices/{id}").size(), 1);
}

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const QString argument = QString::fromLocal8Bit(argv[i]);
        if (!argument.startsWith(QLatin1String("--phase=")))
            continue;
        // What follows the phase is the program's own command line.
        QStringList programArguments;
        for (int j = i + 1; j < argc; ++j)
            programArguments << QString::fromLocal8Bit(argv[j]);
        return runPhase(argument.mid(8), programArguments, 1, argv);
    }
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
