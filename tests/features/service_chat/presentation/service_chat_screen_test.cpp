// The service chat screen over its view-model and a controller fed by a scripted server side:
// loading, cards, the failure banner, history not yet available, the empty list, the compact
// badge, and marking read only once the newest card is laid out inside the list area.
#include "chat_test_support.h"
#include "features/service_chat/application/service_chat_controller.h"
#include "features/service_chat/presentation/service_chat_screen_model.h"
#include "qml_scene.h"

#include <QSignalSpy>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>
#include <qcoro/qcorotimer.h>

// Plugins linked statically must be imported by name, or the QML engine cannot resolve modules
// such as the App.ServiceChat that kScene imports.
Q_IMPORT_QML_PLUGIN(App_ServiceChatPlugin)
Q_IMPORT_QML_PLUGIN(Vesk_PresentationPlugin)

using namespace service_chat;
using app_testing::QmlScene;

namespace {

// Answers from its public fields at the time of each call, so a test changes the server's
// behaviour between calls by assigning to them. Only summary() looks at slow and failing; a failed
// refresh here is one whose summary call threw.
class ScriptedServer : public ServiceChatGateway
{
public:
    // Copied into the answers of summary(), changes(), history(), read() and clear(); only read()
    // changes it, the rest is up to the test.
    ServiceSummary state;
    std::vector<ServiceCard> events; // newest first
    bool failing = false;
    bool slow = false;
    // Every position passed to read(), in call order. Empty means that nothing was marked read.
    std::vector<std::int64_t> reads;

    QCoro::Task<ServiceSummary> summary() override
    {
        if (slow) {
            // The timer lives in the coroutine frame, so it survives the suspension. The 400 ms
            // leave the loading state on screen long enough to be checked.
            QTimer wait;
            wait.setSingleShot(true);
            wait.start(400);
            co_await wait;
        }
        // Checked after the wait, so slow and failing together give a loading phase first and the
        // failure second.
        if (failing)
            throw ServiceChatFailure();
        auto copy = state; // this compiler moves from a member named in co_return
        co_return copy;
    }
    QCoro::Task<ServicePage> changes(std::int64_t, std::int64_t through) override
    {
        // An empty page that ends at the requested position: cards reach the controller only
        // through history().
        ServicePage page {{}, through, false, state};
        co_return page;
    }
    QCoro::Task<ServicePage> history(std::optional<std::int64_t>) override
    {
        // The position asked for is ignored, so each call returns the same events.
        ServicePage page {events, 0, hasMore, state};
        co_return page;
    }
    QCoro::Task<ServiceSummary> read(std::int64_t through) override
    {
        reads.push_back(through);
        // unreadCount stays as it was; only the read position moves.
        state.readThrough = through;
        auto copy = state;
        co_return copy;
    }
    QCoro::Task<ServiceSummary> clear(std::string) override
    {
        auto copy = state;
        co_return copy;
    }
    QCoro::Task<std::optional<SecurityNotice>> notice() override { co_return std::nullopt; }
    QCoro::Task<void> acknowledge(std::int64_t) override { co_return; }
    bool hasMore = false;
};

// The id is "e" plus the sequence, so sequence 2 gives "e2" and the screen item "serviceCard-e2".
// All cards share one creation time.
ServiceCard event(std::int64_t sequence, std::string type, std::string name, std::string platform,
    int version = 1, std::optional<core::UtcTime> lockedUntil = {})
{
    return {"e" + std::to_string(sequence), std::move(type), "d", std::move(name),
        std::move(platform), sequence, version, core::UtcTime::parse("2026-03-05T09:07:00Z"),
        lockedUntil, true};
}

// The vault comes in by value, so co_return moves from the coroutine's own parameter and leaves
// the fixture's pointer intact.
QCoro::Task<std::shared_ptr<chats::ChatVault>> handOver(std::shared_ptr<chats::ChatVault> vault)
{
    co_return vault;
}

// The screen is the root object, so the initial properties passed to QmlScene and the back()
// signal belong to it directly.
const QByteArray kScene = R"(
import QtQuick
import App.ServiceChat
ServiceChatScreen {}
)";

// A real controller and vault over the scripted server. Members are destroyed in reverse order:
// the model goes before the controller it refers to, and the directory goes last, after the files
// in it are let go. The environment's lambdas capture this, so a fixture must stay at its address.
struct ScreenFixture
{
    QTemporaryDir dir;
    std::shared_ptr<ScriptedServer> server = std::make_shared<ScriptedServer>();
    std::shared_ptr<chats::ChatVault> vault;
    std::unique_ptr<ServiceChatController> controller;
    std::unique_ptr<ServiceChatScreenModel> model;

    ScreenFixture()
    {
        vault = chats::test::openVault(dir.filePath("chats.sqlite").toStdString(), "account",
            std::make_shared<chats::test::TestProtector>(),
            std::make_shared<core::MemoryKeyValueStore>());
        ServiceChatEnvironment env;
        env.current = [this]() -> std::optional<ServiceChatSession> {
            return ServiceChatSession {server, "c2VjcmV0", 1};
        };
        env.vault = [this] { return handOver(vault); };
        // The ledgers lie in the fixture's own temporary directory, so no test sees notices
        // handled by another.
        env.delivery = [this] {
            SecurityNoticeDelivery d;
            d.showSecurity = [](QString, QString) -> QCoro::Task<bool> { co_return true; };
            d.openLedger = ledgerOpener(dir.path().toStdString());
            d.openLegacyLedger = legacyLedgerOpener(dir.path().toStdString());
            return d;
        };
        env.capture = []() -> QCoro::Task<QVariantList> { co_return QVariantList {}; };
        env.dismiss = [](QVariantList) -> QCoro::Task<void> { co_return; };
        controller = std::make_unique<ServiceChatController>(std::move(env));
        // Defaults for all tests here; the one about missing history switches historyAvailable off
        // again.
        server->state.visible = true;
        server->state.historyAvailable = true;
    }

    // Call it before show(), so that the first load finds the cards. latestSequence has to match
    // the first event, here 3, because that is the position the screen is expected to mark read.
    void withCards()
    {
        server->events = {event(3, "device.pin-locked", "Рабочий ноутбук", "windows", 1,
                              core::UtcTime::parse("2026-03-05T10:30:00Z")),
            event(2, "device.connected", "Pixel", "android", 2),
            event(1, "device.connected", "iPhone", "ios")};
        server->state.latestSequence = 3;
        server->state.unreadCount = 3;
        server->hasMore = true;
    }

    // The scene holds a bare pointer to the model, which the fixture owns. A second call replaces
    // the model, so the earlier scene must be gone by then.
    std::unique_ptr<QmlScene> show(QSize size = {480, 720}, bool embedded = false)
    {
        model = std::make_unique<ServiceChatScreenModel>(*controller);
        auto scene = std::make_unique<QmlScene>(kScene, size,
            QVariantMap {
                {"screenModel", QVariant::fromValue(model.get())}, {"embedded", embedded}});
        return scene;
    }
};

// A missing item gives an empty string, so the comparison fails instead of the test crashing on
// null.
QString textOf(QQuickItem *item)
{
    return item ? item->property("text").toString() : QString();
}

// Runs the event loop for up to 200 times 10 ms, about two seconds, and returns quietly on a
// timeout. The caller has to check the outcome itself.
void waitUntil(const std::function<bool()> &done)
{
    for (int i = 0; i < 200 && !done(); ++i)
        QTest::qWait(10);
}

TEST(ServiceChatScreen, ShowsCardsAndMarksTheNewestReadOnceOnScreen)
{
    ScreenFixture f;
    f.withCards();
    auto scene = f.show();
    // The test never calls refresh(): showing the screen is enough to start the load and the read
    // that follows.
    waitUntil([&] { return !f.server->reads.empty(); });
    // One call with the newest position covers all three cards; there is no call per card.
    EXPECT_EQ(f.server->reads, std::vector<std::int64_t> {3});
    scene->settleLayout();
    auto *newest = scene->item("serviceChatNewestCard");
    ASSERT_TRUE(newest);
    EXPECT_EQ(textOf(newest->findChild<QQuickItem *>("serviceCardTitle")),
        "Устройство заблокировано после ошибок PIN");
    // The expected time goes through the same localTime() as the screen, so the result does not
    // depend on the machine's time zone.
    EXPECT_EQ(textOf(newest->findChild<QQuickItem *>("serviceCardLock")),
        "Блокировка до "
            + ServiceChatScreenModel::localTime(
                core::UtcTime::parse("2026-03-05T10:30:00Z").microsecondsSinceEpoch()));
    // This card has a known type but version 2, and gets the general title and no device row.
    auto *second = scene->item("serviceCard-e2");
    ASSERT_TRUE(second);
    EXPECT_EQ(
        textOf(second->findChild<QQuickItem *>("serviceCardTitle")), "Служебное событие Vesk");
    EXPECT_FALSE(second->findChild<QQuickItem *>("serviceCardDevices")->isVisible());
    EXPECT_TRUE(scene->item("serviceChatMore")->isVisible());
    // At 480 wide the badge has room for its text; the 280 wide scene further down checks the
    // opposite.
    EXPECT_TRUE(scene->item("serviceChatBadgeText")->isVisible());
    scene->screenshot("service_chat_cards");
}

TEST(ServiceChatScreen, NothingIsReadWhileCoveredOrInTheBackground)
{
    ScreenFixture f;
    f.withCards();
    // Built by hand instead of through show(), because the model must be inactive before the scene
    // first looks at it.
    f.model = std::make_unique<ServiceChatScreenModel>(*f.controller);
    f.model->setActive(false);
    auto scene = std::make_unique<QmlScene>(kScene, QSize {480, 720},
        QVariantMap {{"screenModel", QVariant::fromValue(f.model.get())}, {"routeOnTop", false}});
    // The refresh has to finish first, or the empty list of reads would only prove that no card
    // had arrived yet.
    ASSERT_TRUE(settle(f.controller->refresh()).succeeded());
    // An absent call cannot be waited for, so a wrong one gets 100 ms to turn up.
    QTest::qWait(100);
    EXPECT_TRUE(f.server->reads.empty());
    f.model->setActive(true);
    QTest::qWait(100);
    EXPECT_TRUE(f.server->reads.empty()) << "another route is on top";
    // The last of the two obstacles goes away, and the read follows without another refresh.
    scene->root()->setProperty("routeOnTop", true);
    waitUntil([&] { return !f.server->reads.empty(); });
    EXPECT_EQ(f.server->reads.size(), 1u);
}

TEST(ServiceChatScreen, LoadingFailureHistoryNoticeEmptyAndCompactBadge)
{
    ScreenFixture f;
    f.server->failing = true;
    f.server->slow = true;
    {
        // The block ends this scene before the second show() replaces the model it points to.
        auto scene = f.show();
        EXPECT_TRUE(scene->item("serviceChatProgress")->isVisible());
        scene->screenshot("service_chat_loading");
        waitUntil([&] { return f.controller->view().failed; });
        scene->settleLayout();
        EXPECT_TRUE(scene->item("serviceChatBanner")->isVisible());
        EXPECT_FALSE(scene->item("serviceChatProgress")->isVisible());
        // With no card ever loaded, the empty text appears together with the banner.
        EXPECT_TRUE(scene->item("serviceChatEmpty")->isVisible());
        scene->screenshot("service_chat_failed_first");
    }

    f.server->failing = false;
    f.server->slow = false;
    f.server->state.historyAvailable = false;
    f.server->state.liveAfter = 4;
    // A new model over the same controller: the earlier failure must clear once the new scene has
    // loaded a summary.
    auto scene = f.show({280, 600}, true);
    waitUntil([&] { return f.controller->view().summary.has_value(); });
    scene->settleLayout();
    EXPECT_FALSE(scene->item("serviceChatBanner")->isVisible());
    EXPECT_TRUE(scene->item("serviceChatHistoryNotice")->isVisible());
    EXPECT_EQ(textOf(scene->item("serviceChatEmpty")), "Служебных событий пока нет.");
    EXPECT_FALSE(scene->item("serviceChatBadgeText")->isVisible()) << "narrow title: compact";
    EXPECT_FALSE(scene->item("serviceChatBack")->isVisible()) << "embedded";
    scene->screenshot("service_chat_history_unavailable_empty");
}

TEST(ServiceChatScreen, AFailedRefreshKeepsTheCardsUnderTheBanner)
{
    ScreenFixture f;
    f.withCards();
    f.server->state.readThrough = 3; // a successful read would clear the banner
    auto scene = f.show();
    // The first load must be complete before the server starts failing, or there would be no cards
    // to keep.
    waitUntil([&] { return f.controller->view().cards.size() == 3; });
    f.server->failing = true;
    // The task succeeds although the server threw: the controller reports the failure through its
    // view and not through an exception.
    ASSERT_TRUE(settle(f.controller->refresh()).succeeded());
    scene->settleLayout();
    EXPECT_TRUE(scene->item("serviceChatBanner")->isVisible());
    EXPECT_TRUE(scene->item("serviceChatNewestCard"));
    scene->screenshot("service_chat_failed_with_cards");
}

// Escape goes back as the arrow does, with no click first; an open question closes first. In the
// home pane, where no arrow shows, Escape does nothing.
TEST(ServiceChatScreen, EscapeGoesBackAndFirstClosesTheQuestion)
{
    ScreenFixture f;
    f.withCards();
    // Both passes share one controller; each scene is destroyed at the end of its pass, before the
    // next show().
    for (const bool embedded : {false, true}) {
        SCOPED_TRACE(embedded ? "in the pane" : "a page");
        auto scene = f.show({480, 720}, embedded);
        // Key presses depend on focus, so the window has to be active before Escape is sent.
        scene->window().requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&scene->window()));
        waitUntil([&] { return f.model->hasSummary(); });
        // The signal is looked up by its text, since one declared in QML has no C++ member to
        // point to.
        QSignalSpy back(scene->root(), SIGNAL(back()));
        auto *question
            = scene->root()->findChild<QObject *>(QStringLiteral("serviceChatClearDialog"));
        ASSERT_TRUE(question);
        QMetaObject::invokeMethod(question, "open");
        // Waiting for the dialog to open fully, and below to vanish fully, keeps the second Escape
        // from landing on a dialog still in transition.
        ASSERT_TRUE(spinUntil([&] { return question->property("opened").toBool(); }));
        scene->press(Qt::Key_Escape);
        ASSERT_TRUE(spinUntil([&] { return !question->property("visible").toBool(); }));
        EXPECT_EQ(back.size(), 0);
        scene->press(Qt::Key_Escape);
        EXPECT_EQ(back.size(), embedded ? 0 : 1);
    }
}

} // namespace
