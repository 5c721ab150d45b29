// The root state scope at the program's exit: the root container is a static, so without
// closing it at quit it would go after the application object, with its waits still suspended
// and its closing steps never run.

#include "app_scope.h"
#include "core/state/async_holder.h"

#include <QCoreApplication>
#include <QTimer>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

namespace {

using core::state::AsyncHolder;
using core::state::Container;
using core::state::ContainerClosed;
using core::state::Provider;
using core::state::Ref;

using Waited = AsyncHolder<int>;

// A holder that never finishes loading, and a service whose closing step ends only when a
// worker thread answers through the event loop, as the vault's last transaction does.
struct ExitScene
{
    const Provider<Waited> loading {"loading", [](Ref &) { return std::make_shared<Waited>(); },
        /*keepAlive=*/true};
    std::thread worker;
    bool closingStepEnded = false;
    const Provider<int> service {"service",
        [this](Ref &ref) {
            ref.onDispose([this] {
                worker = std::thread([this] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(30));
                    QMetaObject::invokeMethod(
                        QCoreApplication::instance(), [this] { closingStepEnded = true; },
                        Qt::QueuedConnection);
                });
            });
            return std::make_shared<int>(1);
        },
        /*keepAlive=*/true};
    ~ExitScene()
    {
        if (worker.joinable())
            worker.join();
    }
};

TEST(RootScope, ClosesAtQuitEndingWaitsAndRunningClosingStepsWhileTheApplicationExists)
{
    ExitScene scene;
    Container container;
    container.read(scene.service);
    auto waitEnded = std::make_shared<bool>(false);
    [](Container &c, const Provider<Waited> &p, std::shared_ptr<bool> ended) -> QCoro::Task<> {
        try {
            co_await core::state::settledValue(c, p);
        } catch (const ContainerClosed &) {
            *ended = true;
        }
    }(container, scene.loading, waitEnded);

    QObject context;
    app::closeWhenQuitting(container, &context, std::chrono::seconds(2));
    // A step that must still reach the server runs before the closing; one whose owner went
    // does not run at all.
    bool openAtStep = false;
    bool goneStepRan = false;
    app::beforeClosing(&context, [&] { openAtStep = !container.closed(); });
    {
        QObject gone;
        app::beforeClosing(&gone, [&] { goneStepRan = true; });
    }
    QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
    QCoreApplication::exec();

    EXPECT_TRUE(openAtStep) << "a step before the closing ran after it, or not at all";
    EXPECT_FALSE(goneStepRan);

    // Seen right after the loop, where the program goes on to destroy the application.
    EXPECT_TRUE(*waitEnded) << "a wait on the root state still suspended";
    EXPECT_TRUE(scene.closingStepEnded) << "a closing step left to run after the application";
    EXPECT_TRUE(container.closed());
    const Provider<int> later {"later", [](Ref &) { return std::make_shared<int>(2); }};
    EXPECT_THROW(container.read(later), ContainerClosed) << "nothing is built anew";
}

} // namespace
