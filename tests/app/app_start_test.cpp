/*
 * Runs AppStart in a window of its own through both outcomes of the keychain probe: a failing
 * store keeps the probe screen up, a working one leads to the root view. Stub services stand in
 * for the real start-up, and a counter shows whether it ran. Results arrive through the event
 * loop, so the tests wait after show().
 */
#include "app_fixture.h"
#include "app_start.h"
#include "keychain_failure_store.h"
#include "keychain_startup_model.h"

#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

using app_testing::AppFixture;

namespace {

// App in a window of its own, with start-up services that only record that they ran.
class AppStartTest : public AppFixture
{
protected:
    app::StartUpServices services()
    {
        return {
            .listenForSessionLocks = [this] { ++servicesRun; },
            .createDiagnostics = [this] { return quietDiagnostics(); },
            .installErrorHooks = [](auto) {},
            .startPhotoCleanup = [] {},
            .initializeNotifications = []() -> QCoro::Task<> { co_return; },
            .initializeTray = []() -> QCoro::Task<> { co_return; },
            .registerLicences = [] {},
        };
    }
    // Null while nothing is shown yet or the name is not found, so polling conditions can call it
    // early.
    QQuickItem *named(QQuickItem *from, const char *name)
    {
        return from ? from->findChild<QQuickItem *>(QString::fromLatin1(name)) : nullptr;
    }

    QQuickWindow window;
    // Counts listenForSessionLocks alone; the other stubs leave it unchanged.
    int servicesRun = 0;
};

} // namespace

TEST_F(AppStartTest, AFailingKeychainKeepsTheProbeScreenAndStartsNothing)
{
    // Comes before AppStart because the fixture's override picks the store when its factory runs.
    useKeychain(std::make_shared<app_testing::FailingKeychain>(core::keychain_status::kNoService));
    auto *start = new app::AppStart(&window, container(), services());
    ASSERT_TRUE(start->show());
    window.resize(480, 600);
    window.show();
    ASSERT_TRUE(spinUntil([&] {
        auto *text = named(start->shownItem(), "probeExplanation");
        return text && text->isVisible();
    }));
    EXPECT_EQ(named(start->shownItem(), "probeExplanation")->property("text").toString(),
        app::KeychainStartupModel::explanationFor(app::KeychainProbeFailure::MissingEntitlement));
    EXPECT_EQ(servicesRun, 0) << "nothing of the start-up runs before the keychain answers";
    EXPECT_EQ(start->rootController(), nullptr);
    // This is still the in-memory store that was replaced, so an entry here would mean a write
    // bypassed the failing one.
    EXPECT_TRUE(keychain->entries().empty());
}

TEST_F(AppStartTest, AWorkingKeychainHandsOverToTheRootView)
{
    auto *start = new app::AppStart(&window, container(), services());
    // wait() sees only emissions made while it runs, so the signal has to come from the event
    // loop, not from within show().
    QSignalSpy shown(start, &app::AppStart::rootViewShown);
    ASSERT_TRUE(start->show());
    window.resize(480, 600);
    window.show();
    ASSERT_TRUE(shown.wait(10000));
    EXPECT_EQ(servicesRun, 1);
    EXPECT_EQ(start->shownItem()->objectName(), QStringLiteral("zemaroApp"));
    // No account was stored, hence registration.
    ASSERT_TRUE(spinUntil([&] {
        auto *screen = named(start->shownItem(), "registrationScreen");
        return screen && screen->isVisible();
    }));
    EXPECT_TRUE(keychain->entries().empty()) << "the probe entry is gone again";
}
