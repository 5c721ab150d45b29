/*
 * Drives HistoryGateModel, and the QML gate bound to it, through the states of a history key
 * without a real keychain or server. The fixture hands the container a key holder that the test
 * settles by hand, and counts how often it is rebuilt, which is how a reload shows. Resets, and
 * log-outs when asked to, are coroutines held on one-hour timers; restarting the timer at zero
 * lets them go on, so a test can look at the gate while the work is still running.
 */
#include "features/accounts/application/account_providers.h"
#include "features/history/application/history_providers.h"
#include "features/history/crypto/history_crypto.h"
#include "features/history/crypto/history_key.h"
#include "features/history/presentation/history_gate_model.h"
#include "history_test_support.h"
#include "qml_scene.h"

#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>
#include <qcoro/qcorotimer.h>

// Pulls the statically linked QML modules into the test binary; without it the engine could not
// resolve the import in the scene below.
Q_IMPORT_QML_PLUGIN(App_HistoryPlugin)
Q_IMPORT_QML_PLUGIN(Vesk_PresentationPlugin)

namespace history::test {
namespace {

using app_testing::QmlScene;
using View = HistoryGateModel::View;

// The child is what the gate shows once the key is open. Its objectName lets a test see that it
// was created at all.
const QByteArray kScene = R"(
import QtQuick
import App.History
HistoryGate {
    child: Component { Rectangle { objectName: "home"; color: "#A6F2D2" } }
}
)";

// The gate over a key holder the test sets, and a reset it releases.
struct GateFixture
{
    core::state::Container container;
    std::shared_ptr<HistoryKeyHolder> next = std::make_shared<HistoryKeyHolder>();
    int builds = 0;
    QTimer resetDone;
    bool resetFails = false;
    int resets = 0;
    QTimer logoutDone;
    bool holdLogout = false;
    int logouts = 0;

    GateFixture()
    {
        resetDone.setSingleShot(true);
        logoutDone.setSingleShot(true);
        auto stored
            = accounts::StoredAccount::pending("nick", std::nullopt).activate(core::UtcTime::now());
        container.overrideWithValue(
            accounts::activeAccountProvider, std::make_shared<accounts::StoredAccount>(stored));
        // Each build returns the holder that next points to at that moment, so what a reload
        // yields is decided by swapping next beforehand.
        container.overrideWith(historyKeyProvider, [this](core::state::Ref &) {
            ++builds;
            return next;
        });
        container.overrideWith(historyGateResetProvider, [this](core::state::Ref &) {
            return std::make_shared<HistoryGateReset>([this](std::string) -> QCoro::Task<void> {
                ++resets;
                // Held until the test restarts the timer at zero. Awaited as a timer: QCoro
                // 0.8's signal awaiter binds the private timeout signal's missing argument as a
                // null reference.
                resetDone.start(std::chrono::hours(1));
                co_await resetDone;
                // Read after the wait, so a test may still change the outcome while the reset is
                // held.
                if (resetFails)
                    throw std::runtime_error("keychain");
            });
        });
        container.overrideWith(localLogoutProvider, [this](core::state::Ref &) {
            return std::make_shared<LocalLogout>([this]() -> QCoro::Task<void> {
                ++logouts;
                if (holdLogout) { // until the test restarts the timer at zero
                    logoutDone.start(std::chrono::hours(1));
                    co_await logoutDone;
                }
            });
        });
    }

    // Changes the current holder in place. Its pointer stays the same, so the container has to be
    // told of the change for the model to look at the state again.
    void settle(std::exception_ptr failure)
    {
        next->settle(HistoryKeyHolder::State::failed(failure));
        container.notifyChanged(historyKeyProvider);
    }
    void settleKey()
    {
        // A key of 32 bytes, each of value 1; the gate only needs that there is one.
        next->settle(HistoryKeyHolder::State(
            std::make_shared<HistoryKey>("a", 1, filled(1), HistoryCrypto::instance())));
        container.notifyChanged(historyKeyProvider);
    }
    // What the next reload yields: loading again.
    void reloadYieldsLoading() { next = std::make_shared<HistoryKeyHolder>(); }
};

// Gives an empty string when the view or the item is missing, so a wrong view fails the comparison
// instead of dereferencing null. The view is looked up first because the views share item names
// such as gateText.
QString textOf(QmlScene &scene, const char *view, const char *item = "gateText")
{
    auto *root = scene.item(view);
    auto *found = root ? root->findChild<QQuickItem *>(item) : nullptr;
    return found ? found->property("text").toString() : QString();
}

bool shown(QmlScene &scene, const char *name)
{
    auto *item = scene.item(name);
    return item && item->isVisible();
}

TEST(HistoryGate, ShowsEachStateOfTheKey)
{
    GateFixture f;
    HistoryGateModel model(f.container);
    model.setRetryInterval(200);
    QmlScene scene(kScene, {480, 640}, {{"gateModel", QVariant::fromValue(&model)}});

    EXPECT_EQ(model.view(), View::Loading);
    EXPECT_TRUE(shown(scene, "historyGateLoading"));
    EXPECT_EQ(textOf(scene, "historyGateLoading"), "Открываем переписку…");
    scene.screenshot("history_gate_loading");

    f.settle(std::make_exception_ptr(HistoryFailure("Неверный PIN.")));
    EXPECT_EQ(model.view(), View::Retry);
    EXPECT_TRUE(model.retryPending());
    EXPECT_EQ(textOf(scene, "historyGateRetry"), "Неверный PIN.");
    EXPECT_EQ(
        textOf(scene, "historyGateRetry", "gateDetail"), "Без сервера переписку открыть нельзя.");
    EXPECT_EQ(textOf(scene, "historyGateRetry", "gateAction"), "Повторить");
    EXPECT_EQ(textOf(scene, "historyGateRetry", "localLogout"), "Выйти и удалить локальные данные");
    scene.screenshot("history_gate_retry");

    // The timer reloads; meanwhile the retry view stays.
    const int before = f.builds;
    // Must be in place before the wait below runs the event loop and the retry timer fires;
    // otherwise the rebuild would return the holder that has already failed.
    f.reloadYieldsLoading();
    ASSERT_TRUE(spinUntil([&] { return f.builds > before; }, std::chrono::seconds(3)));
    EXPECT_EQ(model.view(), View::Retry);

    // A HistoryFailure's own message is shown, as above. For this other exception type the gate
    // shows a general connection sentence, and the text "socket" stays hidden.
    f.settle(std::make_exception_ptr(std::runtime_error("socket")));
    EXPECT_EQ(textOf(scene, "historyGateRetry"),
        "Нет связи с сервером. Переписка откроется, когда он станет доступен.");

    // The destroyed flag leads to the reset view. No retry is pending there, and the text shown is
    // the view's own rather than the failure's message.
    f.settle(std::make_exception_ptr(
        HistoryFailure("История уничтожена на сервере.", {.destroyed = true})));
    EXPECT_EQ(model.view(), View::Reset);
    EXPECT_FALSE(model.retryPending());
    EXPECT_TRUE(
        textOf(scene, "historyGateReset").startsWith("Прежнюю историю переписки открыть нельзя"));
    EXPECT_EQ(textOf(scene, "historyGateReset", "gateAction"), "Удалить и продолжить");
    EXPECT_EQ(textOf(scene, "historyGateReset", "historyGateDevices"), "Устройства аккаунта");
    scene.screenshot("history_gate_reset");

    f.settleKey();
    EXPECT_EQ(model.view(), View::Child);
    EXPECT_TRUE(scene.item("home"));
    scene.screenshot("history_gate_open");
}

TEST(HistoryGate, RetryNowStartsOneReloadAndNoSecondTimer)
{
    GateFixture f;
    HistoryGateModel model(f.container);
    f.settle(std::make_exception_ptr(HistoryFailure("Неверный PIN.")));
    ASSERT_TRUE(model.retryPending());
    const int before = f.builds;
    f.reloadYieldsLoading();
    model.retry();
    model.retry();
    // Both calls rebuild the holder, hence plus 2. What must not pile up is the timer: none is
    // pending while the reload is loading.
    EXPECT_EQ(f.builds, before + 2);
    EXPECT_FALSE(model.retryPending());
    EXPECT_EQ(model.view(), View::Retry); // our own reload keeps the view
    // The reload failing again is what arms the timer once more.
    f.settle(std::make_exception_ptr(HistoryFailure("Неверный PIN.")));
    EXPECT_TRUE(model.retryPending());
}

TEST(HistoryGate, ResetsShowProgressAndTheirFailure)
{
    GateFixture f;
    // Model and scene are on the heap so that the test can destroy them while a reset is running.
    auto model = std::make_unique<HistoryGateModel>(f.container);
    auto owned = std::make_unique<QmlScene>(
        kScene, QSize(480, 640), QVariantMap {{"gateModel", QVariant::fromValue(model.get())}});
    QmlScene &scene = *owned;
    f.settle(std::make_exception_ptr(
        HistoryFailure("История уничтожена на сервере.", {.destroyed = true})));
    ASSERT_EQ(model->view(), View::Reset);

    f.resetFails = true;
    scene.click(scene.item("historyGateReset")->findChild<QQuickItem *>("gateAction"));
    // The click has already run the reset up to its wait, so busy and the count can be checked
    // without spinning the event loop.
    EXPECT_TRUE(model->busy());
    EXPECT_EQ(f.resets, 1);
    auto *devices = scene.item("historyGateReset")->findChild<QQuickItem *>("historyGateDevices");
    ASSERT_TRUE(devices);
    scene.settleLayout();
    EXPECT_FALSE(devices->isEnabled());
    EXPECT_TRUE(
        scene.item("historyGateReset")->findChild<QQuickItem *>("gateProgress")->isVisible());
    scene.screenshot("history_gate_resetting");

    // Lets the held reset go on; spinning the event loop delivers the timeout, and the reset then
    // throws because resetFails is set.
    f.resetDone.start(0);
    ASSERT_TRUE(spinUntil([&] { return !model->busy(); }));
    // The thrown text "keychain" is not shown; the gate puts its own sentence. Busy ends on
    // failure as well, so the user can try again.
    EXPECT_EQ(model->resetError(), "Не удалось удалить локальные данные. Повторите попытку.");
    scene.settleLayout();
    EXPECT_TRUE(devices->isEnabled());
    EXPECT_EQ(textOf(scene, "historyGateReset", "gateDetail"),
        "Не удалось удалить локальные данные. Повторите попытку.");
    scene.screenshot("history_gate_reset_failed");

    // A reset that ends after the gate went changes nothing of it.
    f.resetFails = false;
    model->reset();
    // The call above starts the gate's reset, while these two free the unique_ptrs. The scene goes
    // first because its QML still refers to the model by raw pointer.
    owned.reset();
    model.reset();
    f.resetDone.start(0);
    spinUntil(
        [] { return false; }, std::chrono::milliseconds(50)); // the reset ends; nothing to touch
    // One reset that failed and one that outlived its model.
    EXPECT_EQ(f.resets, 2);
}

TEST(HistoryGate, TheRetryViewOffersTheLocalLogOutAndTheResetViewOnlyTheDevices)
{
    const struct
    {
        const char *why;
        std::exception_ptr failure;
        const char *view;
        bool logout;
    } cases[] = {
        {"reset view",
            std::make_exception_ptr(HistoryFailure(
                "Половина ключа истории на устройстве потеряна.", {.destroyed = true})),
            "historyGateReset", false},
        {"retry view", std::make_exception_ptr(HistoryFailure("Неверный PIN.")), "historyGateRetry",
            true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        GateFixture f;
        HistoryGateModel model(f.container);
        QmlScene scene(kScene, {480, 640}, {{"gateModel", QVariant::fromValue(&model)}});
        f.settle(c.failure);
        scene.settleLayout();
        auto *button = scene.item(c.view)->findChild<QQuickItem *>("localLogout");
        if (!c.logout) {
            EXPECT_FALSE(button);
            auto *devices = scene.item(c.view)->findChild<QQuickItem *>("historyGateDevices");
            ASSERT_TRUE(devices);
            EXPECT_TRUE(devices->isVisible());
            EXPECT_EQ(devices->property("text").toString(), "Устройства аккаунта");
            continue;
        }
        ASSERT_TRUE(button);
        EXPECT_TRUE(button->isVisible());
        EXPECT_TRUE(button->isEnabled());
        EXPECT_EQ(button->property("text").toString(), "Выйти и удалить локальные данные");

        // Asked first; cancelling logs nothing out.
        scene.click(button);
        auto *confirm = scene.item("localLogoutConfirmButton");
        ASSERT_TRUE(confirm);
        EXPECT_FALSE(confirm->isEnabled()); // until its countdown has run out
        EXPECT_EQ(confirm->property("text").toString(), "Выйти и удалить данные · 10 с");
        ASSERT_TRUE(scene.item("irreversibleText"));
        EXPECT_EQ(scene.item("irreversibleText")->property("text").toString(),
            "Это действие нельзя отменить.");
        scene.screenshot(QStringLiteral("history_gate_local_logout_%1").arg(c.view));
        scene.click(scene.item("localLogoutCancel"));
        // The dialog may take a while to go, so the test waits for that before it counts the
        // log-outs.
        ASSERT_TRUE(spinUntil(
            [&] { return !scene.item("localLogoutConfirmButton"); }, std::chrono::seconds(3)));
        EXPECT_EQ(f.logouts, 0);

        // Asked again: a new countdown; once it has run out, confirming logs out, and the
        // button stays disabled while the log-out runs.
        f.holdLogout = true;
        scene.click(button);
        // Looked up anew, as the first dialog's button no longer exists.
        confirm = scene.item("localLogoutConfirmButton");
        ASSERT_TRUE(confirm);
        EXPECT_EQ(confirm->property("remaining").toInt(), 10);
        // Ends the countdown by hand, which spares the test ten seconds of waiting.
        confirm->setProperty("remaining", 0);
        scene.click(confirm);
        ASSERT_TRUE(spinUntil([&] { return f.logouts == 1; }, std::chrono::seconds(3)));
        EXPECT_FALSE(button->isEnabled());
        model.logoutLocally(); // a second one while it runs does nothing
        EXPECT_EQ(f.logouts, 1);
        f.logoutDone.start(0);
        EXPECT_TRUE(spinUntil([&] { return button->isEnabled(); }, std::chrono::seconds(3)));
    }
}

TEST(HistoryGate, AsksForTheDevicesPageAndReloadsWhenItCloses)
{
    GateFixture f;
    HistoryGateModel model(f.container);
    f.settle(std::make_exception_ptr(HistoryFailure("x", {.destroyed = true})));
    int asked = 0;
    QObject::connect(&model, &HistoryGateModel::devicesRequested, [&] { ++asked; });
    model.openDevices();
    EXPECT_EQ(asked, 1);
    // Counted from here, because the holder may have been built before: closing the page has to
    // add exactly one build.
    const int before = f.builds;
    model.devicesClosed();
    EXPECT_EQ(f.builds, before + 1);
}

} // namespace
} // namespace history::test
