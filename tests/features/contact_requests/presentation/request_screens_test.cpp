// The requests screen and the send dialog over a real controller and service against the
// stand-in server: the expiry text, the tab count with its plus sign, the empty texts before the
// first refresh, the request to open standing first, the greeting limit, the repeat form after a
// lost answer, and the confirmation before revoking the greeting key.
#include "core/network/http_client_provider.h"
#include "core/state/container.h"
#include "data/memory_request_vault.h"
#include "features/accounts/application/account_providers.h"
#include "features/contact_requests/application/contact_requests_controller.h"
#include "features/contact_requests/application/contact_requests_service.h"
#include "features/contact_requests/application/request_greeting_sync.h"
#include "features/contact_requests/crypto/sodium_request_greeting_crypto.h"
#include "features/contact_requests/data/contact_requests_api.h"
#include "features/contact_requests/data/request_greeting_store.h"
#include "features/contact_requests/presentation/contact_requests_screen_model.h"
#include "features/contact_requests/presentation/send_request_dialog_model.h"
#include "qml_scene.h"
#include "stand_in_server.h"

#include <QJsonObject>
#include <QSignalSpy>
#include <QtQml/qqmlextensionplugin.h>

// When linked statically, a QML plugin must be referred to by name, or the import of its module in
// the scenes below would not resolve.
Q_IMPORT_QML_PLUGIN(App_ContactRequestsPlugin)
Q_IMPORT_QML_PLUGIN(App_PhotosPlugin)
Q_IMPORT_QML_PLUGIN(Vesk_PresentationPlugin)

using namespace contact_requests;
using app_testing::QmlScene;

namespace {

StandInServer &server()
{
    return StandInServer::shared();
}

// Patterns with a star in place of the id, by which the tests count logged requests and replace an
// answer.
const QString kSendRoute = QStringLiteral("/api/v1/contact-requests/*");
const QString kRevokeRoute = QStringLiteral("/api/v1/profile/request-keys/*/revoke");

// Keeps the key bookkeeping on the device: preparing and publishing go straight to the store,
// while synchronizing and revoking finish at once and change nothing.
class LocalKeys final : public RequestGreetingSync
{
public:
    explicit LocalKeys(std::shared_ptr<RequestGreetingStore> store)
        : m_store(std::move(store))
    { }
    QCoro::Task<void> synchronize() override { co_return; }
    QCoro::Task<RequestKeyPublication> prepare(bool rotate) override
    {
        return m_store->prepareKeyPublication(rotate);
    }
    QCoro::Task<void> published(std::string keyId) override
    {
        return m_store->markKeyPublished(std::move(keyId));
    }
    QCoro::Task<void> revokeCurrent() override { co_return; }

private:
    std::shared_ptr<RequestGreetingStore> m_store;
};

// One user with everything behind the screens: an account known to the server, a container where
// it is active, a service over its own vault, and a controller. The controller and links() capture
// this, so a Side must stay where it is and outlive the models made from it.
struct Side
{
    explicit Side(const std::string &nickname)
        : account(accounts::StoredAccount::pending(nickname, std::nullopt)
                      .activate(core::UtcTime::fromMilliseconds(1'700'000'000'000)))
    {
        // The server has to know the id and secret before the gateway makes its first request
        // below.
        server().addAccount(QString::fromStdString(account.id),
            QString::fromUtf8(account.deviceSecret.text()),
            {{"nickname", QString::fromStdString(nickname)}});
        container.overrideWithValue(
            accounts::activeAccountProvider, std::make_shared<accounts::StoredAccount>(account));
        container.overrideWith(core::httpClientProvider, [](core::state::Ref &) {
            return core::makeSharedHttpClient(server().origin(), server().sslConfiguration());
        });
        const auto gateway = container.read(contactRequestsGatewayProvider);
        // A first request through the gateway, so a wrong account or connection is reported here
        // and not in the middle of a test.
        EXPECT_TRUE(settle(gateway->blocked(std::nullopt)).succeeded());
        // The service and LocalKeys share this store, so a key marked published through one is
        // seen by the other.
        auto store
            = std::make_shared<RequestGreetingStore>(std::make_shared<test::MemoryRequestVault>(),
                account.id, SodiumRequestGreetingCrypto::create());
        service = std::make_shared<ContactRequestsService>(
            gateway, store, std::make_shared<LocalKeys>(store));
        ContactRequestsController::Links links;
        // A function rather than the service itself: the controller asks for the service when it
        // needs it.
        links.service = [this]() { return currentService(); };
        links.gateway = gateway;
        controller = std::make_shared<ContactRequestsController>(std::move(links));
    }

    QCoro::Task<std::shared_ptr<ContactRequestsService>> currentService()
    {
        auto current = service; // a task's return moves from what it is given
        co_return current;
    }
    RequestScreenLinks links()
    {
        return {controller, [this]() { return currentService(); }};
    }
    RequestPeer peer() const { return {account.id, account.nickname, std::nullopt, std::nullopt}; }

    accounts::StoredAccount account;
    core::state::Container container;
    std::shared_ptr<ContactRequestsService> service;
    std::shared_ptr<ContactRequestsController> controller;
};

const QByteArray kScreen = "import App.ContactRequests\nContactRequestsScreen {}\n";
// The scene sets its properties on the root item, so the alias passes dialogModel on to the dialog
// inside.
const QByteArray kDialog = R"(
import QtQuick
import App.ContactRequests
Item {
    property alias dialogModel: dialog.dialogModel
    SendRequestDialog { id: dialog; visible: true }
}
)";

class RequestScreensTest : public ::testing::Test
{
protected:
    // All sides register at the same server, so accounts, requests and the log of an earlier test
    // are cleared first.
    void SetUp() override { server().reset(); }
};

} // namespace

TEST(RequestScreenTexts, ExpiryIsDayMonthYearHourAndPaddedMinuteInLocalTime)
{
    // Built in local time and converted to UTC milliseconds, so the expected text holds in any
    // time zone. Only the minute is padded: 9:05, but 3.3.2026.
    const QDateTime local(QDate(2026, 3, 3), QTime(9, 5), Qt::LocalTime);
    const auto time = core::UtcTime::fromMilliseconds(local.toMSecsSinceEpoch());
    EXPECT_EQ(ContactRequestsScreenModel::expiryText(time), QStringLiteral("3.3.2026 9:05"));
    const QDateTime late(QDate(2026, 12, 24), QTime(23, 40), Qt::LocalTime);
    EXPECT_EQ(ContactRequestsScreenModel::expiryText(
                  core::UtcTime::fromMilliseconds(late.toMSecsSinceEpoch())),
        QStringLiteral("24.12.2026 23:40"));
}

TEST(RequestScreenTexts, GreetingLengthCountsCodePointsOfTheTrimmedText)
{
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80"); // one code point, two units
    // The length is taken after trimming and in code points: 280 emoji are 560 UTF-16 units but
    // count as 280, and "  a  b  " leaves "a  b", which is 4.
    const struct
    {
        const char *why;
        QString text;
        int length;
    } cases[] = {
        {"empty", QString(), 0},
        {"white space only", QStringLiteral(" \n\t\u00A0"), 0},
        {"byte order marks around", QStringLiteral("\uFEFFпривет\uFEFF "), 6},
        {"emoji count once", emoji.repeated(280), 280},
        {"inner spaces stay", QStringLiteral("  a  b  "), 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(SendRequestDialogModel::greetingLength(c.text), c.length);
    }
}

TEST_F(RequestScreensTest, TabsCountPagesAndTheOpenedRequestStandsFirstAndTinted)
{
    Side oleg("oleg");
    ASSERT_TRUE(settle(oleg.service->ensureKey()).succeeded());
    std::vector<std::string> ids;
    // One more than the server's page.
    for (int n = 0; n < 51; ++n) {
        Side sender("sender" + std::to_string(n));
        const auto sent = settle(sender.service->send(oleg.account.id, ""));
        ASSERT_TRUE(sent.succeeded());
        ids.push_back(sent.value->id);
    }

    {
        ContactRequestsScreenModel screen(oleg.links(), std::nullopt);
        // Before the first refresh: the loading text while it runs, else "not loaded".
        EXPECT_EQ(screen.emptyText("incoming"), QStringLiteral("Запросы пока не загружены."));
        QStringList whileLoading;
        // Loading is a passing state that a check after the wait would miss, so the text is
        // collected on each change while it lasts.
        QObject::connect(&screen, &ContactRequestsScreenModel::changed, [&] {
            if (screen.loading())
                whileLoading.append(screen.emptyText("outgoing"));
        });
        QmlScene scene(kScreen, {480, 720}, {{"screenModel", QVariant::fromValue(&screen)}});
        ASSERT_TRUE(spinUntil([&] { return !screen.loading() && !screen.incoming().isEmpty(); }));
        ASSERT_FALSE(whileLoading.isEmpty());
        EXPECT_EQ(whileLoading.first(), QStringLiteral("Загрузка запросов…"));
        EXPECT_EQ(screen.incoming().size(), 50);
        // The plus says that more pages exist; once the last one is loaded, the tab shows the
        // plain count of 51.
        EXPECT_EQ(screen.incomingTab(), QStringLiteral("Входящие (50+)"));
        EXPECT_EQ(screen.emptyText("outgoing"), QStringLiteral("Исходящих запросов нет"));
        scene.screenshot("requests-first-page");
        // The argument picks the incoming list.
        screen.loadMore(true);
        ASSERT_TRUE(spinUntil([&] { return screen.incoming().size() == 51; }));
        EXPECT_EQ(screen.incomingTab(), QStringLiteral("Входящие (51)"));
    }

    // Opened for the request on the second page: it is paged in and stands first, tinted.
    const std::string wanted = [&] {
        ContactRequestsScreenModel probe(oleg.links(), std::nullopt);
        return probe.incoming().last().toMap().value("id").toString().toStdString();
    }();
    // A fresh controller with nothing loaded. Oleg's own already holds both pages, so with it the
    // test would not show that the wanted request is paged in.
    auto opener = std::make_shared<ContactRequestsController>([&] {
        ContactRequestsController::Links links;
        links.service = [&oleg]() { return oleg.currentService(); };
        links.gateway = oleg.container.read(contactRequestsGatewayProvider);
        return links;
    }());
    ContactRequestsScreenModel opened(RequestScreenLinks {opener, oleg.links().service}, wanted);
    QmlScene scene(kScreen, {480, 720}, {{"screenModel", QVariant::fromValue(&opened)}});
    // Nothing calls loadMore here; the model goes on to the second page by itself, because the
    // wanted request is not on the first.
    ASSERT_TRUE(spinUntil([&] { return opened.incoming().size() == 51; }));
    const auto first = opened.incoming()[0].toMap();
    EXPECT_EQ(first.value("id").toString().toStdString(), wanted);
    EXPECT_TRUE(first.value("opened").toBool());
    // Only the wanted request carries the mark, not whichever entries happen to be near the top.
    EXPECT_FALSE(opened.incoming()[1].toMap().value("opened").toBool());
    scene.screenshot("requests-opened-request");
}

TEST_F(RequestScreensTest, TheDialogRefusesALongGreetingAndTurnsIntoTheRepeatFormAfterALostAnswer)
{
    Side vera("vera");
    Side oleg("oleg");
    ASSERT_TRUE(settle(oleg.service->ensureKey()).succeeded());
    SendRequestDialogModel dialog(vera.links(), oleg.peer());
    QmlScene scene(kDialog, {480, 640}, {{"dialogModel", QVariant::fromValue(&dialog)}});
    // Waits out the lookup of a stored attempt, which decides between the empty form and the
    // repeat form.
    ASSERT_TRUE(spinUntil([&] { return !dialog.checking(); }));
    EXPECT_EQ(dialog.title(), QStringLiteral("Запрос: oleg"));
    scene.screenshot("send-dialog-empty");

    // 281 code points: refused in the dialog, nothing reaches the server.
    const int before = server().log(QStringLiteral("PUT"), kSendRoute).size();
    dialog.send(QStringLiteral("я").repeated(281));
    EXPECT_EQ(dialog.errorText(), QString::fromUtf8(SendRequestDialogModel::kTooLong));
    EXPECT_EQ(server().log(QStringLiteral("PUT"), kSendRoute).size(), before);

    // The server cannot be reached: the message shows and the attempt stays for a repeat.
    server().answerNext(QStringLiteral("PUT"), kSendRoute, 500, QJsonObject {{"ok", false}});
    scene.type(scene.item("greetingField"), QStringLiteral("Добрый день"));
    scene.click(scene.item("sendSubmit"));
    // After the failure the dialog looks up the stored attempt again, so both conditions must hold
    // before the form is examined.
    ASSERT_TRUE(spinUntil([&] { return dialog.storedAttempt() && !dialog.checking(); }));
    EXPECT_FALSE(dialog.errorText().isEmpty());
    EXPECT_FALSE(dialog.sending());
    // Visibility and the button text follow the model through bindings, so the layout is brought
    // up to date before the items are read.
    scene.settleLayout();
    EXPECT_TRUE(scene.item("storedAttemptNote")->isVisible());
    EXPECT_TRUE(scene.item("greetingField")->property("readOnly").toBool());
    EXPECT_EQ(
        scene.item("sendSubmit")->property("text").toString(), QStringLiteral("Повторить запрос"));
    scene.screenshot("send-dialog-repeat");

    // A fresh dialog for the same peer finds the stored attempt at once; the repeat goes out
    // with the first greeting.
    SendRequestDialogModel again(vera.links(), oleg.peer());
    again.checkAttempt();
    ASSERT_TRUE(spinUntil([&] { return !again.checking(); }));
    EXPECT_TRUE(again.storedAttempt());
    // Attached before sending, or the signal could pass unseen.
    QSignalSpy sent(&again, &SendRequestDialogModel::sent);
    // This text differs on purpose: the stored attempt goes out, so the controller must show the
    // first greeting.
    again.send(QStringLiteral("другой текст"));
    ASSERT_TRUE(spinUntil([&] { return sent.size() == 1; }));
    ASSERT_EQ(vera.controller->state().outgoing.size(), 1u);
    EXPECT_EQ(vera.controller->state().outgoing[0].greetingText, "Добрый день");
}

// In the greeting Enter makes a new line, Tab moves on instead of typing a tab, and Ctrl+Enter
// sends the request as the button does.
TEST_F(RequestScreensTest, TheGreetingKeepsEnterForLinesAndCtrlEnterSends)
{
    Side vera("vera");
    Side oleg("oleg");
    ASSERT_TRUE(settle(oleg.service->ensureKey()).succeeded());
    SendRequestDialogModel dialog(vera.links(), oleg.peer());
    QSignalSpy sent(&dialog, &SendRequestDialogModel::sent);
    QmlScene scene(kDialog, {480, 640}, {{"dialogModel", QVariant::fromValue(&dialog)}});
    // Key presses and focus need an active window, and the window system grants activation only
    // some time after the request.
    scene.window().requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&scene.window()));
    ASSERT_TRUE(spinUntil([&] { return !dialog.checking(); }));
    auto *greeting = scene.item("greetingField");
    ASSERT_TRUE(greeting);
    scene.type(greeting, QStringLiteral("Добрый"));
    scene.press(Qt::Key_Return);
    // These keys go to the item that has the focus, so the second word reaches the greeting only
    // if Enter left the focus there.
    scene.keys(QStringLiteral("день"));
    scene.press(Qt::Key_Tab);
    EXPECT_FALSE(greeting->hasActiveFocus());
    // One line break and no tab character: Enter wrote into the text, Tab did not.
    EXPECT_EQ(greeting->property("text").toString(), QStringLiteral("Добрый\nдень"));
    EXPECT_EQ(sent.size(), 0);

    // Tab has moved the focus away, and the shortcut goes to the focused item, so the click brings
    // the focus back first.
    scene.click(greeting);
    QTest::keyClick(&scene.window(), Qt::Key_Return, Qt::ControlModifier);
    ASSERT_TRUE(spinUntil([&] { return sent.size() == 1; }));
    ASSERT_EQ(vera.controller->state().outgoing.size(), 1u);
    EXPECT_EQ(vera.controller->state().outgoing[0].greetingText, "Добрый\nдень");
}

TEST_F(RequestScreensTest, RevokingTheKeyWaitsForTheConfirmationAndCancelKeepsIt)
{
    Side vera("vera");
    ASSERT_TRUE(settle(vera.service->ensureKey()).succeeded());
    ContactRequestsScreenModel screen(vera.links(), std::nullopt);
    QmlScene scene(kScreen, {480, 640}, {{"screenModel", QVariant::fromValue(&screen)}});
    ASSERT_TRUE(spinUntil([&] { return !screen.loading(); }));
    // Counted before the menu is opened, so that cancelling can be shown to add no request.
    const int revocations = server().log(QStringLiteral("POST"), kRevokeRoute).size();

    scene.click(scene.item("greetingKeyMenu"));
    // The menu entry may not exist until the menu is open, so the lookup is tested for null before
    // its visibility is asked; the confirm button is treated the same way.
    ASSERT_TRUE(
        spinUntil([&] { return scene.item("revokeKey") && scene.item("revokeKey")->isVisible(); }));
    scene.click(scene.item("revokeKey"));
    ASSERT_TRUE(spinUntil(
        [&] { return scene.item("revokeConfirm") && scene.item("revokeConfirm")->isVisible(); }));
    EXPECT_FALSE(scene.item("revokeConfirm")->isEnabled()); // the countdown runs first
    scene.screenshot("requests-revoke-confirmation");
    scene.click(scene.item("revokeCancel"));
    EXPECT_TRUE(spinUntil([&] { return !scene.item("revokeConfirm")->isVisible(); }));
    // Checked once the confirmation has closed, so a request started by cancelling would already
    // have had its chance to appear.
    EXPECT_EQ(server().log(QStringLiteral("POST"), kRevokeRoute).size(), revocations);
    EXPECT_FALSE(screen.keyBusy());
}

// Tab reaches the three tabs, each drawing the focus ring, and Enter chooses the one it is on.
TEST_F(RequestScreensTest, TabReachesTheTabsWhichShowTheirRingAndTakeEnter)
{
    Side vera("vera");
    ASSERT_TRUE(settle(vera.service->ensureKey()).succeeded());
    ContactRequestsScreenModel screen(vera.links(), std::nullopt);
    QmlScene scene(kScreen, {480, 640}, {{"screenModel", QVariant::fromValue(&screen)}});
    ASSERT_TRUE(spinUntil([&] { return !screen.loading(); }));
    scene.window().requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&scene.window()));
    std::map<QString, bool> ringed;
    // The limit ends the walk if the focus goes round without reaching the last tab.
    for (int tab = 0; tab < 16; ++tab) {
        scene.press(Qt::Key_Tab);
        auto *focused = scene.window().activeFocusItem();
        if (!focused)
            break;
        auto *ring = focused->findChild<QQuickItem *>(QStringLiteral("focusRing"));
        // An item without a ring counts as not ringed. Entries are kept by object name, so the
        // other items passed on the way do no harm.
        ringed[focused->objectName()] = ring && ring->isVisible();
        // Stops with the focus still on the blocked tab, which the Enter press at the end relies
        // on.
        if (focused->objectName() == QLatin1String("blockedTab"))
            break;
    }
    for (const char *name : {"incomingTab", "outgoingTab", "blockedTab"}) {
        SCOPED_TRACE(name);
        // count() comes before operator[], which would add a missing name as false and hide that
        // Tab never got there.
        ASSERT_TRUE(ringed.count(QString::fromLatin1(name))) << "Tab never reached it";
        EXPECT_TRUE(ringed[QString::fromLatin1(name)]);
    }
    scene.screenshot(QStringLiteral("requests_tab_focused"));
    // The root item is given the new size along with the window, so the wide picture shows the
    // content laid out at 1100 by 720.
    scene.window().resize(1100, 720);
    scene.root()->setSize(QSizeF(1100, 720));
    scene.screenshot(QStringLiteral("requests_tab_focused_wide"));
    scene.press(Qt::Key_Return);
    // The tabs are numbered from zero, so the blocked one, third in line, is 2.
    EXPECT_EQ(scene.item("requestTabs")->property("currentIndex").toInt(), 2);
}
