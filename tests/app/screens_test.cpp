// The first screens inside the real root view: registration, the signed-in home's way to the
// settings, the settings page with its dialogs, and log-out with its recovery screen. The
// keychain is in memory and the HTTP client reaches nothing, so every server call fails fast.

#include "app_fixture.h"
#include "core/notifications/app_notifications.h"
#include "features/chats/application/chat_inbox.h"
#include "features/chats/application/chat_providers.h"
#include "features/pin/application/pin_providers.h"
#include "features/settings/application/settings_providers.h"
#include "photo_links.h"
#include "root_controller.h"
#include "root_frame.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QSignalSpy>

using app_testing::AppFixture;
using app_testing::kRootFrame;
using app_testing::QmlScene;

namespace {

// Shown and done moving: pages slide in, dialogs fade in.
bool settledOn(QmlScene &scene, const char *name)
{
    auto *navigator = scene.item("navigator");
    if (!shown(scene, name) || !navigator || navigator->property("busy").toBool())
        return false;
    QObject *dialog = scene.root()->findChild<QObject *>(QString::fromLatin1(name));
    return !dialog->property("opened").isValid() || dialog->property("opened").toBool();
}

QString textOf(QmlScene &scene, const char *name)
{
    auto *item = scene.item(name);
    return item ? item->property("text").toString() : QStringLiteral("<missing %1>").arg(name);
}

class ScreensTest : public AppFixture
{
protected:
    std::unique_ptr<QmlScene> open(QSize size = {480, 720})
    {
        controller = std::make_unique<app::RootController>(container());
        auto scene = std::make_unique<QmlScene>(
            kRootFrame, size, QVariantMap {{"controller", QVariant::fromValue(controller.get())}});
        EXPECT_TRUE(spinUntil([&] { return accountLoaded(); }));
        scene->settleLayout();
        return scene;
    }

    std::unique_ptr<app::RootController> controller;
};

} // namespace

TEST_F(ScreensTest, RegistrationShowsFieldErrorsAndTheStoredAttempt)
{
    auto scene = open();
    ASSERT_TRUE(shown(*scene, "registrationScreen"));
    EXPECT_EQ(textOf(*scene, "registrationTitle"), QStringLiteral("Создание аккаунта"));
    EXPECT_EQ(textOf(*scene, "registerButton"), QStringLiteral("Зарегистрироваться"));
    EXPECT_FALSE(scene->item("registerButton")->isEnabled()) << "needs the consent tick";
    EXPECT_TRUE(shown(*scene, "linkDeviceButton"));
    scene->screenshot("registration_new");

    scene->type(scene->item("nicknameFieldInput"), QStringLiteral("1bad"));
    scene->press(Qt::Key_Return); // moves on to the name field
    scene->type(scene->item("displayNameFieldInput"), QStringLiteral("Анна"));
    scene->press(Qt::Key_Return); // the done key without the tick does nothing
    EXPECT_TRUE(textOf(*scene, "nicknameFieldError").isEmpty());

    scene->click(scene->item("consentBox"));
    ASSERT_TRUE(scene->item("registerButton")->isEnabled());
    scene->click(scene->item("registerButton"));
    ASSERT_TRUE(spinUntil([&] { return shown(*scene, "nicknameFieldError"); }));
    EXPECT_EQ(textOf(*scene, "nicknameFieldError"),
        QStringLiteral("Ник: 2–31 символ, первая — латинская буква. Буквы и цифры можно "
                       "разделять одним символом . - или _."));
    EXPECT_EQ(
        scene->item("nicknameFieldInput")->property("text").toString(), QStringLiteral("1bad"));
    scene->screenshot("registration_field_error");

    // A correct nickname; the server cannot be reached, so the attempt stays stored.
    auto *nickname = scene->item("nicknameFieldInput");
    nickname->setProperty("text", QString());
    scene->type(nickname, QStringLiteral("anna.k"));
    scene->click(scene->item("registerButton"));
    ASSERT_TRUE(spinUntil([&] {
        return textOf(*scene, "registrationTitle") == QStringLiteral("Завершение регистрации")
            && scene->item("registerButton")->isEnabled();
    }));
    EXPECT_EQ(textOf(*scene, "registerButton"), QStringLiteral("Продолжить регистрацию"));
    EXPECT_FALSE(scene->item("nicknameFieldInput")->isEnabled());
    EXPECT_FALSE(shown(*scene, "linkDeviceButton"));
    EXPECT_FALSE(textOf(*scene, "registrationError").isEmpty());
    scene->screenshot("registration_pending");

    scene->click(scene->item("termsLink"));
    scene->click(scene->item("privacyLink"));
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0].path(), QStringLiteral("/ru/terms"));
}

// Reached with Tab from the name field, the consent box draws its ring, and Space ticks it.
TEST_F(ScreensTest, TheConsentBoxReachedWithTabShowsItsRing)
{
    auto scene = open();
    scene->window().requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&scene->window()));
    ASSERT_TRUE(shown(*scene, "registrationScreen"));
    auto *box = scene->item("consentBox");
    ASSERT_TRUE(box);
    auto *ring = box->findChild<QQuickItem *>("focusRing");
    ASSERT_TRUE(ring);
    EXPECT_FALSE(ring->isVisible());
    scene->click(scene->item("displayNameFieldInput"));
    scene->press(Qt::Key_Tab);
    ASSERT_TRUE(box->hasActiveFocus());
    EXPECT_TRUE(ring->isVisible());
    scene->screenshot("registration_consent_focused");
    scene->press(Qt::Key_Space);
    EXPECT_TRUE(scene->item("registerButton")->isEnabled());
}

TEST_F(ScreensTest, SettingsOpenFromTheHomeAndChangeThroughTheController)
{
    storeAccount(true);
    auto scene = open({600, 2600});
    ASSERT_TRUE(shown(*scene, "contactsScreen"));
    scene->click(scene->item("openSettings"));
    ASSERT_TRUE(spinUntil([&] { return settledOn(*scene, "settingsScreen"); }));
    EXPECT_TRUE(shown(*scene, "setPinRow"));
    EXPECT_FALSE(shown(*scene, "autoLockRow"));
    EXPECT_EQ(scene->item("versionRowSubtitle")->property("text").toString().left(7),
        QStringLiteral("Версия "));
    scene->screenshot("settings");
    // The note under the sound choice has no title: its text starts at the row's padding,
    // with no empty title line above it.
    auto *note = scene->item("notificationPrivacyNote");
    auto *noteText = scene->item("notificationPrivacyNoteSubtitle");
    ASSERT_TRUE(note && noteText);
    EXPECT_NEAR(noteText->mapToItem(note, QPointF()).y(), note->property("topPadding").toReal(), 1);

    const auto settings = container().read(settings::settingsControllerProvider);
    scene->click(scene->item("sendTypingSwitch"));
    ASSERT_TRUE(spinUntil([&] { return !settings->settings().sendTyping; }));
    scene->click(scene->item("theme_dark"));
    ASSERT_TRUE(
        spinUntil([&] { return settings->settings().theme == settings::ThemePreference::Dark; }));
    EXPECT_TRUE(controller->rootModel()->dark());
    // Start at log-in without a host to ask: refused, flipped back, and said so.
    scene->click(scene->item("startAtLoginSwitch"));
    ASSERT_TRUE(spinUntil([&] { return shown(*scene, "settingsNotice"); }));
    // The home under the settings page has a notice of its own: read the settings' one.
    const auto *notice = scene->item("settingsNotice")->findChild<QQuickItem *>("noticeText");
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->property("text").toString(),
        QStringLiteral("Не удалось изменить автозапуск при входе в систему."));
    EXPECT_FALSE(scene->item("startAtLoginSwitch")->property("checked").toBool());
    scene->screenshot("settings_dark_notice");

    scene->click(scene->item("settingsBack"));
    ASSERT_TRUE(spinUntil([&] { return !scene->item("settingsScreen"); }));
}

// With no click: Tab reaches a settings row that opens a page, the row draws the focus ring and
// Enter or the keypad's Enter opens its page as Space does. A row that opens nothing takes no Tab.
TEST_F(ScreensTest, TabReachesTheSettingsRowsWhichShowTheRingAndOpenWithEnter)
{
    storeAccount(true);
    const struct
    {
        const char *row;
        Qt::Key key;
        const char *page;
    } cases[] = {{"profileTile", Qt::Key_Return, "profile"},
        {"devicesRow", Qt::Key_Enter, "devices"}, {"callVideoRow", Qt::Key_Return, "callVideo"},
        {"licencesRow", Qt::Key_Space, "licences"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.row);
        auto scene = open({600, 1200});
        scene->window().requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&scene->window()));
        scene->click(scene->item("openSettings"));
        ASSERT_TRUE(spinUntil([&] { return settledOn(*scene, "settingsScreen"); }));
        auto *model = scene->item("settingsScreen")->property("screenModel").value<QObject *>();
        ASSERT_TRUE(model);
        QSignalSpy opened(model, SIGNAL(pageRequested(QString)));
        auto *row = scene->item(c.row);
        ASSERT_TRUE(row);
        auto *ring = row->findChild<QQuickItem *>("focusRing", Qt::FindDirectChildrenOnly);
        ASSERT_TRUE(ring);
        EXPECT_FALSE(ring->isVisible());
        for (int tab = 0; tab < 40 && !row->hasActiveFocus(); ++tab) {
            scene->press(Qt::Key_Tab);
            EXPECT_FALSE(scene->item("versionRow")->hasActiveFocus());
        }
        ASSERT_TRUE(row->hasActiveFocus()) << "Tab never reached it";
        EXPECT_TRUE(ring->isVisible());
        if (c.key == Qt::Key_Return)
            scene->screenshot(QStringLiteral("settings_%1_focused").arg(QLatin1String(c.row)));
        scene->press(c.key);
        ASSERT_EQ(opened.size(), 1);
        EXPECT_EQ(opened.front().front().toString(), QLatin1String(c.page));
    }
}

// Tab reaches the photo cache's clearing entry, which draws the ring and clears with Enter, the
// keypad's Enter and Space alike: the page tells how it went.
TEST_F(ScreensTest, TabReachesThePhotoCacheClearingWhichShowsTheRingAndClearsWithEnter)
{
    app::installPhotoLinks(container());
    storeAccount(true);
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
        SCOPED_TRACE(key);
        auto scene = open({600, 2600});
        scene->window().requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&scene->window()));
        scene->click(scene->item("openSettings"));
        ASSERT_TRUE(spinUntil([&] { return settledOn(*scene, "settingsScreen"); }));
        auto *entry = scene->item("photoCacheClear");
        ASSERT_TRUE(entry);
        auto *ring = entry->findChild<QQuickItem *>("focusRing", Qt::FindDirectChildrenOnly);
        ASSERT_TRUE(ring);
        EXPECT_FALSE(ring->isVisible());
        for (int tab = 0; tab < 40 && !entry->hasActiveFocus(); ++tab)
            scene->press(Qt::Key_Tab);
        ASSERT_TRUE(entry->hasActiveFocus()) << "Tab never reached it";
        EXPECT_TRUE(ring->isVisible());
        if (key == Qt::Key_Return)
            scene->screenshot("settings_photo_cache_clear_focused");
        EXPECT_FALSE(shown(*scene, "settingsNotice"));
        scene->press(key);
        ASSERT_TRUE(spinUntil([&] { return shown(*scene, "settingsNotice"); }));
    }
}

TEST_F(ScreensTest, ANotificationTapOpensItsPageOverTheHome)
{
    storeAccount(true);
    auto scene = open();
    ASSERT_TRUE(shown(*scene, "contactsScreen"));
    auto &notifications = core::AppNotifications::instance();
    emit notifications.tapped(QStringLiteral("service-chat"));
    ASSERT_TRUE(spinUntil([&] { return settledOn(*scene, "serviceChatScreen"); }));
    scene->click(scene->item("serviceChatBack"));
    ASSERT_TRUE(spinUntil([&] { return !scene->item("serviceChatScreen"); }));

    emit notifications.tapped(QStringLiteral("request:0b6d6c4e-8f1a-4c3e-9a55-1f2e3d4c5b6a"));
    ASSERT_TRUE(spinUntil([&] { return settledOn(*scene, "contactRequestsScreen"); }));
    scene->screenshot("notification_tap_requests");
}

TEST_F(ScreensTest, AChatOpensAsAPageWithItsPeerAndGoesBack)
{
    storeAccount(true);
    auto scene = open();
    ASSERT_TRUE(shown(*scene, "contactsScreen"));
    const QVariantMap person {{"id", "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b"}, {"title", "Борис"},
        {"nickname", "boris"}, {"displayName", "Борис"}, {"avatarId", QVariant()},
        {"canMessage", true}};
    QMetaObject::invokeMethod(
        scene->item("zemaroApp"), "openChat", Q_ARG(QVariant, QVariant(person)));
    ASSERT_TRUE(spinUntil([&] { return settledOn(*scene, "chatScreen"); }));
    EXPECT_EQ(textOf(*scene, "chatTitle"), QStringLiteral("Борис"));
    scene->screenshot("chat_page_from_home");
    scene->click(scene->item("chatBack"));
    ASSERT_TRUE(spinUntil([&] { return !scene->item("chatScreen"); }));
    EXPECT_TRUE(shown(*scene, "contactsScreen"));
}

TEST_F(ScreensTest, TheSettingsPrivacySectionHoldsThePhotoCacheEntries)
{
    // The size is the settings' own, as App links them.
    app::installPhotoLinks(container());
    storeAccount(true);
    auto scene = open({600, 2600});
    scene->click(scene->item("openSettings"));
    ASSERT_TRUE(spinUntil([&] { return settledOn(*scene, "settingsScreen"); }));
    ASSERT_TRUE(shown(*scene, "photoCacheSize"));
    ASSERT_TRUE(shown(*scene, "photoCacheClear"));
    // The first row of the privacy card: after the calls, before the PIN and typing rows.
    EXPECT_TRUE(scene->item("privacySettings")->isAncestorOf(scene->item("photoCacheSize")));
    const auto top = [&](const char *name) {
        return scene->item(name)->mapToItem(scene->item("settingsScreen"), QPointF()).y();
    };
    EXPECT_GT(top("photoCacheSize"), top("callVideoRow"));
    EXPECT_LT(top("photoCacheSize"), top("setPinRow"));
    EXPECT_LT(top("photoCacheSize"), top("sendTypingSwitch"));
    scene->screenshot("settings_photo_cache");

    const auto settings = container().read(settings::settingsControllerProvider);
    auto *size = scene->item("photoCacheSize");
    const int chosen = size->property("currentIndex").toInt() == 0 ? 1 : 0;
    QMetaObject::invokeMethod(size, "activated", Q_ARG(int, chosen));
    const int megabytes = chosen == 0 ? 100 : 250;
    ASSERT_TRUE(spinUntil([&] { return settings->settings().photoCacheMegabytes == megabytes; }));
    EXPECT_EQ(size->property("currentIndex").toInt(), chosen);
}

TEST_F(ScreensTest, ThePinRowsFollowTheSessionAndTheLockRowLocks)
{
    const auto account = storeAccount(true);
    auto scene = open({600, 2600});
    scene->click(scene->item("openSettings"));
    ASSERT_TRUE(spinUntil([&] { return settledOn(*scene, "settingsScreen"); }));
    // A device without a PIN: set-up only; no panic PIN without an envelope identity.
    EXPECT_TRUE(shown(*scene, "setPinRow"));
    for (const char *row :
        {"lockRow", "autoLockRow", "changePinRow", "removePinRow", "panicPinRow"})
        EXPECT_FALSE(shown(*scene, row)) << row;

    // A PIN set while the page is open: the rows follow at once.
    const auto sessions = container().read(pin::pinSessionProvider);
    sessions->unlock(account.id, core::SecretBytes::random(32), core::SecretBytes::random(32));
    ASSERT_TRUE(spinUntil([&] { return shown(*scene, "lockRow"); }));
    EXPECT_FALSE(shown(*scene, "setPinRow"));
    for (const char *row : {"autoLockRow", "changePinRow", "removePinRow"})
        EXPECT_TRUE(shown(*scene, row)) << row;
    scene->screenshot("settings_pin_set");

    scene->click(scene->item("lockRow"));
    ASSERT_TRUE(spinUntil([&] { return !sessions->session(); }));
}

TEST_F(ScreensTest, LogOutAsksWithACountdownAndAFailureLeadsToRecovery)
{
    storeAccount(true);
    auto scene = open({600, 2600});
    scene->click(scene->item("openSettings"));
    ASSERT_TRUE(spinUntil([&] { return settledOn(*scene, "settingsScreen"); }));
    ASSERT_EQ(textOf(*scene, "logoutButton"), QStringLiteral("Выйти из аккаунта"));

    scene->click(scene->item("logoutButton"));
    ASSERT_TRUE(spinUntil([&] { return settledOn(*scene, "logoutConfirmDialog"); }));
    auto *confirm = scene->item("logoutConfirm");
    ASSERT_TRUE(confirm);
    EXPECT_FALSE(confirm->isEnabled());
    EXPECT_EQ(
        confirm->property("text").toString(), QStringLiteral("Выйти и удалить данные · 10 с"));
    scene->click(confirm);
    scene->press(Qt::Key_Space);
    EXPECT_TRUE(shown(*scene, "logoutConfirmDialog")) << "nothing before the countdown ends";
    scene->screenshot("logout_confirm");

    // Cancelled and opened again: the countdown starts over.
    scene->click(scene->item("logoutCancel"));
    ASSERT_TRUE(spinUntil([&] { return !shown(*scene, "logoutConfirmDialog"); }));
    scene->click(scene->item("logoutButton"));
    ASSERT_TRUE(spinUntil([&] { return settledOn(*scene, "logoutConfirmDialog"); }));
    confirm = scene->item("logoutConfirm");
    EXPECT_EQ(confirm->property("remaining").toInt(), 10);
    confirm->setProperty("tickInterval", 5);
    ASSERT_TRUE(spinUntil([&] { return confirm->isEnabled(); }));
    EXPECT_EQ(confirm->property("text").toString(), QStringLiteral("Выйти и удалить данные"));
    scene->click(confirm);

    // The server cannot be reached: the log-out fails, the pages close, recovery is the home.
    ASSERT_TRUE(
        spinUntil([&] { return shown(*scene, "logoutRecoveryScreen"); }, std::chrono::seconds(15)));
    EXPECT_TRUE(spinUntil([&] { return !scene->item("settingsScreen"); }));
    EXPECT_EQ(textOf(*scene, "logoutRecoveryError"),
        QStringLiteral("Не удалось завершить выход. Повторите удаление данных."));
    EXPECT_EQ(textOf(*scene, "logoutButton"), QStringLiteral("Завершить выход"));
    scene->screenshot("logout_recovery");
}

// At the largest text size ("Очень крупный") on a narrow window nothing is cut off: the home's
// add button and the settings' choices keep their texts whole and inside the window.
TEST_F(ScreensTest, TheLargestTextFitsTheNarrowHomeAndSettings)
{
    app::installPhotoLinks(container());
    storeAccount(true);
    const auto settings = container().read(settings::settingsControllerProvider);
    settings::AppSettings largest = settings->settings();
    largest.textScale = 1.3;
    ASSERT_TRUE(settle(settings->update(largest)).succeeded());
    const int width = 380;
    auto scene = open({width, 2600});
    ASSERT_TRUE(spinUntil([&] { return shown(*scene, "contactsScreen"); }));
    const auto inside = [&](const char *name) {
        auto *item = scene->item(name);
        if (!item || !item->isVisible())
            return false;
        const QRectF at = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        return at.left() >= 0 && at.right() <= width;
    };
    const auto whole = [&](const char *name) {
        auto *item = scene->item(name);
        auto *text = item ? item->property("contentItem").value<QQuickItem *>() : nullptr;
        // A choice's text is an input, which clips rather than elides.
        return text && !text->property("truncated").toBool()
            && text->implicitWidth() <= text->width() + 0.5;
    };
    const char *add = shown(*scene, "addContactExtended") ? "addContactExtended" : "addContact";
    EXPECT_TRUE(inside(add));
    EXPECT_TRUE(whole(add));
    scene->screenshot("home_largest_text");

    scene->click(scene->item("openSettings"));
    ASSERT_TRUE(spinUntil([&] { return settledOn(*scene, "settingsScreen"); }));
    for (const char *name : {"photoCacheSize", "textScaleBox", "startAtLoginSwitch"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(inside(name));
        EXPECT_TRUE(whole(name));
    }
    // A choice leaves its title room: no title squeezed a word, or half a word, to a line.
    for (const char *name : {"photoCacheTitle", "notificationSoundTitle", "textScaleTitle"}) {
        SCOPED_TRACE(name);
        auto *title = scene->item(name);
        ASSERT_TRUE(title);
        EXPECT_LE(title->property("lineCount").toInt(), 1);
    }
    scene->screenshot("settings_largest_text");

    // The log-out dialog keeps both its buttons on its card.
    auto *logout = scene->item("logoutButton");
    ASSERT_TRUE(logout);
    for (QQuickItem *up = logout->parentItem(); up; up = up->parentItem()) {
        if (up->inherits("QQuickFlickable")) {
            auto *content = up->property("contentItem").value<QQuickItem *>();
            up->setProperty("contentY", logout->mapToItem(content, QPointF(0, 0)).y());
            break;
        }
    }
    scene->click(logout);
    ASSERT_TRUE(spinUntil([&] { return settledOn(*scene, "logoutConfirmDialog"); }));
    auto *dialog = scene->root()->findChild<QObject *>("logoutConfirmDialog");
    ASSERT_TRUE(dialog);
    // The button row lays itself out at the next polish; measured before it, it stands anywhere.
    scene->settleLayout();
    const qreal left = dialog->property("x").toReal();
    const qreal right = left + dialog->property("width").toReal();
    for (const char *name : {"logoutCancel", "logoutConfirm"}) {
        SCOPED_TRACE(name);
        auto *button = scene->item(name);
        ASSERT_TRUE(button && button->isVisible());
        const QRectF at = button->mapRectToScene(QRectF(0, 0, button->width(), button->height()));
        EXPECT_GE(at.left(), left);
        EXPECT_LE(at.right(), right);
    }
    scene->screenshot("logout_confirm_largest_text");
}

TEST_F(ScreensTest, TheAutoLockDialogRefusesOutOfRangeMinutes)
{
    storeAccount(true);
    auto scene = open({600, 2600});
    scene->click(scene->item("openSettings"));
    ASSERT_TRUE(spinUntil([&] { return settledOn(*scene, "settingsScreen"); }));
    // Its row needs a PIN; the dialog is opened as the row would open it.
    QMetaObject::invokeMethod(scene->item("settingsScreen"), "openAutoLock");
    ASSERT_TRUE(spinUntil([&] { return settledOn(*scene, "autoLockDialog"); }));
    auto *field = scene->item("autoLockFieldInput");
    EXPECT_EQ(field->property("text").toString(), QStringLiteral("5")) << "off opens at 5";

    field->setProperty("text", QString());
    scene->type(field, QStringLiteral("1441"));
    scene->click(scene->item("autoLockSave"));
    EXPECT_EQ(textOf(*scene, "autoLockFieldError"), QStringLiteral("Введите от 1 до 1440 минут."));
    EXPECT_TRUE(shown(*scene, "autoLockDialog"));
    scene->screenshot("auto_lock_refused");

    // A pasted number keeps its digits, uncut: one too long for the range is refused on saving,
    // not shortened into it.
    const struct
    {
        const char *pasted;
        const char *left;
    } pastes[] = {{"1 440", "1440"}, {"10 000", "10000"}};
    for (const auto &p : pastes) {
        SCOPED_TRACE(p.pasted);
        field->setProperty("text", QString());
        scene->click(field);
        QGuiApplication::clipboard()->setText(QString::fromUtf8(p.pasted));
        QTest::keyClick(&scene->window(), Qt::Key_V, Qt::ControlModifier);
        EXPECT_EQ(field->property("text").toString(), QString::fromUtf8(p.left));
    }
    scene->click(scene->item("autoLockSave"));
    EXPECT_EQ(textOf(*scene, "autoLockFieldError"), QStringLiteral("Введите от 1 до 1440 минут."));
    EXPECT_TRUE(shown(*scene, "autoLockDialog"));

    field->setProperty("text", QString());
    scene->type(field, QStringLiteral("15"));
    scene->press(Qt::Key_Return);
    const auto settings = container().read(settings::settingsControllerProvider);
    ASSERT_TRUE(spinUntil([&] { return settings->settings().autoLockMinutes == 15; }));
    ASSERT_TRUE(spinUntil([&] { return !shown(*scene, "autoLockDialog"); }));
}

// The signed-in home stays behind the history gate until the account's history key is open.
TEST_F(ScreensTest, TheHistoryGateCoversTheHomeUntilTheKeyIsOpen)
{
    historyKeyOpen = false;
    reset();
    historyKeyOpen = true;
    storeAccount(true);
    auto scene = open();
    ASSERT_TRUE(spinUntil([&] { return shown(*scene, "historyGateLoading"); }));
    EXPECT_FALSE(shown(*scene, "contactsScreen"));
    scene->screenshot("root_history_gate_loading");

    // With the key open (every other screen test) the same gate shows the home. The first view
    // goes before the controller it shows.
    scene.reset();
    reset();
    storeAccount(true);
    auto opened = open();
    ASSERT_TRUE(spinUntil([&] { return shown(*opened, "contactsScreen"); }));
    EXPECT_FALSE(shown(*opened, "historyGateLoading"));
    opened->screenshot("root_home_behind_history_gate");
}

// The home leads to user search and back, and to the requests of the account.
TEST_F(ScreensTest, TheHomeOpensUserSearchAndTheRequests)
{
    storeAccount(true);
    auto scene = open({480, 720});
    ASSERT_TRUE(spinUntil([&] { return settledOn(*scene, "contactsScreen"); }));
    // Below 500 pixels the add button shows as "+" alone.
    scene->click(
        scene->item(shown(*scene, "addContactExtended") ? "addContactExtended" : "addContact"));
    ASSERT_TRUE(spinUntil([&] { return settledOn(*scene, "userSearchScreen"); }));
    // Found people's avatars draw from the account's avatar pictures, as the home's do.
    EXPECT_TRUE(scene->item("userSearchScreen")->property("avatarImages").value<QObject *>());
    scene->screenshot("root_user_search");
    scene->click(scene->item("userSearchBack"));
    ASSERT_TRUE(spinUntil([&] { return !scene->item("userSearchScreen"); }));
    ASSERT_TRUE(spinUntil([&] { return settledOn(*scene, "contactsScreen"); }));

    EXPECT_TRUE(controller->requestsAvailable());
    scene->click(scene->item("openRequests"));
    ASSERT_TRUE(spinUntil([&] { return settledOn(*scene, "contactRequestsScreen"); }));
    EXPECT_TRUE(scene->item("contactRequestsScreen")->property("avatarImages").value<QObject *>());
    // Nothing has loaded here (no server answers, no chat engine): the tab says so.
    EXPECT_TRUE(shown(*scene, "incomingEmpty"));
    // While the requests are on top the inbox keeps quiet about new ones.
    const auto inbox = container().read(chats::chatInboxProvider);
    EXPECT_TRUE(spinUntil([&] { return inbox->requestsOpen; }));
    scene->screenshot("root_requests_loading");
    scene->click(scene->item("requestsBack"));
    ASSERT_TRUE(spinUntil([&] { return settledOn(*scene, "contactsScreen"); }));
    EXPECT_FALSE(inbox->requestsOpen);

    // Escape leaves the requests as the arrow does.
    scene->window().requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&scene->window()));
    scene->click(scene->item("openRequests"));
    ASSERT_TRUE(spinUntil([&] { return settledOn(*scene, "contactRequestsScreen"); }));
    scene->press(Qt::Key_Escape);
    ASSERT_TRUE(spinUntil([&] { return settledOn(*scene, "contactsScreen"); }));
    EXPECT_FALSE(inbox->requestsOpen);
}

// The inbox's count of incoming requests reaches the home: the requests line takes the place of
// the mail button.
TEST_F(ScreensTest, TheInboxCountShowsTheRequestsLine)
{
    storeAccount(true);
    auto scene = open({480, 720});
    ASSERT_TRUE(spinUntil([&] { return settledOn(*scene, "contactsScreen"); }));
    EXPECT_TRUE(shown(*scene, "openRequests"));
    container().read(chats::incomingRequestCountProvider)->set(3);
    container().notifyChanged(chats::incomingRequestCountProvider);
    scene->settleLayout();
    EXPECT_TRUE(shown(*scene, "requestsLine"));
    EXPECT_FALSE(shown(*scene, "openRequests"));
    EXPECT_EQ(textOf(*scene, "requestsCount"), QStringLiteral("3"));
    scene->screenshot("root_home_requests_line");
}
