// The whole program, offscreen, against the stand-in server and a real Secret Service: start,
// register through the registration screen, start a second profile beside it (no account there),
// restart and find the account, change a setting, restart and find it kept, log out through the
// settings screen. Each run is a process of its
// own (this test's binary in the role of the program, beside App and the program it builds
// with), driven through its window as a user would; it saves a PNG of each screen it passes.

#include "host/host_window.h"
#include "settle.h"
#include "stand_in_server.h"

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

namespace {

// ---- inside a run: the user's hands ----

QQuickWindow *programWindow()
{
    for (QWindow *window : QGuiApplication::topLevelWindows()) {
        if (auto *quick = qobject_cast<QQuickWindow *>(window); quick && quick->isVisible())
            return quick;
    }
    return nullptr;
}

QQuickItem *find(const char *name)
{
    QQuickWindow *window = programWindow();
    if (!window)
        return nullptr;
    auto *item = window->findChild<QQuickItem *>(QString::fromLatin1(name));
    return item && item->isVisible() ? item : nullptr;
}

// Shown and done moving: an item or a dialog (which is no item), with no page sliding in and no
// dialog fading in.
bool settled(const char *name)
{
    QQuickWindow *window = programWindow();
    QObject *target = window ? window->findChild<QObject *>(QString::fromLatin1(name)) : nullptr;
    if (!target || !target->property("visible").toBool())
        return false;
    if (target->property("opened").isValid() && !target->property("opened").toBool())
        return false;
    auto *navigator = window->findChild<QQuickItem *>(QStringLiteral("navigator"));
    return !navigator || !navigator->property("busy").toBool();
}

QCoro::Task<bool> waitFor(const char *name, int seconds = 20)
{
    for (int i = 0; i < seconds * 20; ++i) {
        if (settled(name))
            co_return true;
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(50);
        co_await timer;
    }
    std::fprintf(stderr, "never shown: %s\n", name);
    co_return false;
}

void shot(const char *name)
{
    QDir().mkpath(VESK_SCREENSHOT_DIR);
    programWindow()->grabWindow().save(
        QDir(VESK_SCREENSHOT_DIR).filePath(QStringLiteral("program_%1.png").arg(name)));
}

// Scrolls the page that holds `item` until it is in view, as a user would.
void reveal(QQuickItem *item)
{
    for (QQuickItem *up = item->parentItem(); up; up = up->parentItem()) {
        if (!up->inherits("QQuickFlickable"))
            continue;
        auto *content = up->property("contentItem").value<QQuickItem *>();
        const QPointF at = item->mapToItem(content, QPointF(0, 0));
        const qreal most = std::max<qreal>(0, content->height() - up->height());
        up->setProperty("contentY", std::clamp<qreal>(at.y() - up->height() / 2, 0, most));
        QCoreApplication::processEvents();
        return;
    }
}

void click(const char *name)
{
    QQuickItem *item = find(name);
    if (!item) {
        std::fprintf(stderr, "cannot click: %s\n", name);
        return;
    }
    reveal(item);
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(programWindow(), Qt::LeftButton, {}, centre.toPoint());
}

void type(const char *name, const QString &text)
{
    click(name);
    for (const QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
        QCoreApplication::sendEvent(programWindow(), &press);
        QCoreApplication::sendEvent(programWindow(), &release);
    }
}

// Each run's steps; true when everything was seen as expected.
QCoro::Task<bool> drive(QString phase)
{
    if (phase == QLatin1String("register")) {
        // The probe screen may be gone before the first look; its picture when it is not.
        if (find("keychainStartup"))
            shot("keychain_probe");
        if (!co_await waitFor("registrationScreen"))
            co_return false;
        shot("registration");
        type("nicknameFieldInput", QStringLiteral("program.user"));
        type("displayNameFieldInput", QStringLiteral("Программа"));
        click("consentBox");
        click("registerButton");
        // A new device is offered its first PIN; this run goes on without one, so later runs
        // open without asking.
        if (!co_await waitFor("pinGateFirstPin"))
            co_return false;
        shot("first_pin_offer");
        click("pinGateSkip");
        if (!co_await waitFor("contactsScreen"))
            co_return false;
        shot("home_after_registration");
        co_return true;
    }
    if (phase == QLatin1String("other-profile")) {
        // Another profile on the same desktop keyring starts without the first one's account.
        if (!co_await waitFor("registrationScreen"))
            co_return false;
        shot("other_profile");
        co_return !find("contactsScreen");
    }
    if (phase == QLatin1String("change-setting")) {
        if (!co_await waitFor("contactsScreen"))
            co_return false;
        shot("home_after_restart");
        click("openSettings");
        if (!co_await waitFor("settingsScreen"))
            co_return false;
        const bool before = find("sendTypingSwitch")->property("checked").toBool();
        click("sendTypingSwitch");
        // Written through the controller to the keychain; the next run reads it back.
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(1000);
        co_await timer;
        shot("settings_changed");
        co_return before && !find("sendTypingSwitch")->property("checked").toBool();
    }
    if (phase == QLatin1String("logout")) {
        if (!co_await waitFor("contactsScreen"))
            co_return false;
        click("openSettings");
        if (!co_await waitFor("settingsScreen"))
            co_return false;
        if (find("sendTypingSwitch")->property("checked").toBool()) {
            std::fprintf(stderr, "the changed setting was not kept\n");
            co_return false;
        }
        click("logoutButton");
        if (!co_await waitFor("logoutConfirmDialog"))
            co_return false;
        shot("logout_confirm");
        find("logoutConfirm")->setProperty("tickInterval", 10); // the user's ten seconds, shortened
        for (int i = 0; i < 100 && !find("logoutConfirm")->isEnabled(); ++i) {
            QTimer timer;
            timer.setSingleShot(true);
            timer.start(20);
            co_await timer;
        }
        click("logoutConfirm");
        if (!co_await waitFor("registrationScreen"))
            co_return false;
        shot("registration_after_logout");
        co_return true;
    }
    co_return false;
}

int runPhase(const QString &phase, int argc, char **argv)
{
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
    QTimer::singleShot(120000, [] { QCoreApplication::exit(5); });
    QStringList arguments {QString::fromLocal8Bit(argv[0])};
    if (phase == QLatin1String("other-profile"))
        arguments << QStringLiteral("--profile") << QStringLiteral("bob");
    const int code = host::runHost(arguments);
    return code == 0 ? outcome : code;
}

// ---- the test: one run after another on the same profile, keychain and server ----

class Program : public ::testing::Test
{
protected:
    void SetUp() override
    {
        server().reset();
        QFile ca(m_home.filePath("ca.pem"));
        ASSERT_TRUE(ca.open(QIODevice::WriteOnly));
        ca.write(server().caCertificates().front().toPem());
    }

    static StandInServer &server() { return StandInServer::shared(); }

    int run(const QString &phase)
    {
        QProcess process;
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_DATA_HOME", m_home.filePath("data"));
        environment.insert("XDG_CONFIG_HOME", m_home.filePath("config"));
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("VESK_DEV_API_ORIGIN", server().origin().toString());
        environment.insert("VESK_DEV_CA_FILE", m_home.filePath("ca.pem"));
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start(QCoreApplication::applicationFilePath(), {"--phase=" + phase});
        if (!process.waitForFinished(150000)) {
            process.kill();
            process.waitForFinished(5000);
            return -1;
        }
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    }

    QTemporaryDir m_home;
};

} // namespace

TEST_F(Program, RegistersFindsTheAccountAgainKeepsASettingAndLogsOut)
{
    ASSERT_EQ(run("register"), 0);
    EXPECT_EQ(server().log("POST", "/api/v1/users").size(), 1);
    ASSERT_EQ(run("other-profile"), 0);
    ASSERT_EQ(run("change-setting"), 0);
    ASSERT_EQ(run("logout"), 0);
    EXPECT_EQ(server().log("POST", "/api/v1/users").size(), 1)
        << "found again, not registered anew";
    EXPECT_EQ(server().log("DELETE", "/api/v1/devices/{id}").size(), 1);
}

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const QString argument = QString::fromLocal8Bit(argv[i]);
        if (argument.startsWith(QLatin1String("--phase=")))
            return runPhase(argument.mid(8), 1, argv);
    }
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
