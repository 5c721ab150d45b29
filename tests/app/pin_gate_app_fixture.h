// The program behind its PIN gate over the stand-in server and the real PIN library: one run of
// the root view, and a fixture whose restart is a new process over the same keychain.
#pragma once

#include "app_fixture.h"
#include "app_wiring.h"
#include "core/desktop/desktop_session.h"
#include "features/pin/application/pin_offline_guard.h"
#include "features/pin/data/pin_native_client.h"
#include "features/pin/presentation/pin_gate_locker.h"
#include "features/pin/presentation/pin_gate_model.h"
#include "features/pin/presentation/pin_gate_services.h"
#include "features/settings/application/settings_providers.h"
#include "history_pin_wiring.h"
#include "pin_gate_host.h"
#include "root_controller.h"
#include "root_frame.h"
#include "stand_in_server.h"

#include <QKeyEvent>
#include <algorithm>
#include <chrono>

namespace pin_gate_testing {

// A step of the gate takes a few seconds; the limit leaves room for a loaded machine.
constexpr std::chrono::milliseconds kStep(20000);

using app_testing::AppFixture;
using app_testing::kRootFrame;
using app_testing::QmlScene;

inline StandInServer &server()
{
    return StandInServer::shared();
}

// One program run: the root view over the container of the fixture's current "process".
struct ProgramRun
{
    explicit ProgramRun(core::state::Container &container)
        : controller(container)
        , scene(kRootFrame, {480, 720}, {{"controller", QVariant::fromValue(&controller)}})
    { }

    // The visible item of that name: an item of a page that was replaced may linger hidden
    // until its deferred deletion.
    QQuickItem *visible(const char *name)
    {
        const QString wanted = QString::fromLatin1(name);
        auto items = scene.root()->findChildren<QQuickItem *>(wanted);
        // Delegates of repeaters are found only through the visual tree.
        std::function<void(QQuickItem *)> walk = [&](QQuickItem *from) {
            for (QQuickItem *child : from->childItems()) {
                if (child->objectName() == wanted)
                    items.append(child);
                walk(child);
            }
        };
        walk(scene.window().contentItem());
        const auto found = std::find_if(
            items.begin(), items.end(), [](QQuickItem *item) { return item->isVisible(); });
        return found == items.end() ? nullptr : *found;
    }
    bool shown(const char *name) { return visible(name) != nullptr; }
    void click(const char *name) { scene.click(visible(name)); }
    QString title()
    {
        auto *item = scene.item("pinGateTitle");
        return item && item->isVisible() ? item->property("text").toString() : QString();
    }
    app::PinGateHost *host()
    {
        auto *gate = scene.item("pinGate");
        auto *model = gate ? gate->property("gateModel").value<pin::PinGateModel *>() : nullptr;
        return model ? qobject_cast<app::PinGateHost *>(model->parent()) : nullptr;
    }

    app::RootController controller;
    QmlScene scene;
};

// The program's own wiring over the stand-in server, the real PIN library and a test's clock
// for idle time.
inline void wireProgram(core::state::Container &c, std::function<core::UtcTime()> now)
{
    c.overrideWith(core::httpClientProvider, [](core::state::Ref &) {
        return core::makeSharedHttpClient(server().origin(), server().sslConfiguration());
    });
    c.overrideWith(pin::pinNativeClientProvider, [](core::state::Ref &) {
        return std::make_shared<pin::PinNativeClient>(VESK_PIN_LIBRARY);
    });
    c.overrideWithValue(pin::pinIdleNowProvider, std::make_shared<pin::PinIdleNow>(std::move(now)));
    app::installAppWiring(c);
}

class PinGateAppTest : public AppFixture
{
protected:
    void SetUp() override
    {
        server().reset();
        pinSessionOpen = false;
        realHistoryKey = true;
        AppFixture::SetUp();
        wire();
        stored = storeAccount(true);
        server().addAccount(QString::fromStdString(stored->id),
            QString::fromStdString(std::string(stored->deviceSecret.text())));
    }

    // What a start of the program installs, over the stand-in server and the real PIN library.
    void wire()
    {
        core::state::Container &c = container();
        wireProgram(c, [this] { return now; });
        if (!standInAlertMaterial)
            return;
        // A builder that stands in for the alert area as far as the server checks the material.
        c.overrideWithValue(pin::pinAlertMaterialProvider,
            std::make_shared<
                pin::PinAlertMaterialFactory>([this](std::string, std::string,
                                                  pin::PinProtocolAttempt, core::SecretBytes,
                                                  std::function<bool()>,
                                                  std::function<core::UtcTime()>)
                                                  -> QCoro::Task<api::EmergencyMaterial> {
                ++materialBuilds;
                co_return api::EmergencyMaterial {"bWFuaWZlc3Q=", std::string(86, 'A') + "==", {}};
            }));
    }

    // A new process over the same keychain and server: the old one's container goes, and what
    // still waited in it ends there.
    void restart()
    {
        const auto kept = keychain;
        reset();
        keychain = kept;
        useKeychain(kept);
        wire();
    }

    // The history key opened under the session's local key (the home shows only then).
    bool historyOpen()
    {
        const auto holder = container().read(history::historyKeyProvider);
        const auto *key = holder->state().value();
        return key && *key && (*key)->accountId() == stored->id;
    }

    // Types the PIN on the pad; true once the home shows, false once an error shows instead.
    bool unlockWith(ProgramRun &run, const char *digits)
    {
        for (const char *c = digits; *c; ++c) {
            const std::string key = std::string("pinKey") + *c;
            run.click(key.c_str());
        }
        spinUntil(
            [&] {
                return run.shown("contactsScreen")
                    || (run.shown("pinGateError")
                        && !run.visible("pinGateError")->property("text").toString().isEmpty());
            },
            std::chrono::milliseconds(30000));
        return run.shown("contactsScreen");
    }

    static void fill(ProgramRun &run, const char *field, const QString &digits)
    {
        auto *input = run.visible(field);
        ASSERT_TRUE(input) << field;
        input->setProperty("text", digits);
    }

    void keyPress(QmlScene &scene)
    {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Shift, Qt::NoModifier);
        QCoreApplication::sendEvent(&scene.window(), &press);
        scene.settleLayout();
    }

    void advanceMinutes(int minutes)
    {
        now = core::UtcTime::fromMicroseconds(
            now.microsecondsSinceEpoch() + std::int64_t(minutes) * 60'000'000);
    }

    std::optional<accounts::StoredAccount> stored;
    core::UtcTime now = core::UtcTime::now();
    int materialBuilds = 0;
    // Set before SetUp: false keeps the alert area's own material builder.
    bool standInAlertMaterial = true;
};

} // namespace pin_gate_testing
