#include "app_fixture.h"
#include "core/diagnostics/client_diagnostics.h"
#include "features/settings/application/settings_providers.h"
#include "start_up.h"

using app_testing::AppFixture;
using core::ChannelReply;

namespace {

// Start-up with every service replaced by one that records its turn.
class StartUpTest : public AppFixture
{
protected:
    app::StartUpServices services()
    {
        // The lambdas capture the fixture, so their entries land in the steps of the running test
        // and trayFails is read when the tray starts, not when this struct is built.
        return {
            .listenForSessionLocks = [this] { steps.push_back("session"); },
            .createDiagnostics =
                [this] {
                    steps.push_back("diagnostics");
                    return quietDiagnostics();
                },
            .installErrorHooks = [this](auto) { steps.push_back("hooks"); },
            .startPhotoCleanup = [this] { steps.push_back("photo clean-up"); },
            .initializeNotifications = [this]() -> QCoro::Task<> {
                steps.push_back("notifications");
                co_return;
            },
            .initializeTray = [this]() -> QCoro::Task<> {
                steps.push_back("tray");
                // The turn is recorded before the throw, so a tray that fails still leaves its
                // entry. Inside a coroutine the exception is kept in the task and reaches whoever
                // awaits it.
                if (trayFails)
                    throw std::runtime_error("no system tray");
                co_return;
            },
            .registerLicences = [this] { steps.push_back("licences"); },
        };
    }
    void answerAutostart(ChannelReply reply)
    {
        host.handle("zemaro/autostart",
            [this, reply](const QString &method, const QVariant &argument, auto done) {
                // Method and argument become one entry, for example "autostart setEnabled true",
                // which lets the order test check the request itself.
                steps.push_back("autostart " + method.toStdString() + " "
                    + (argument.toBool() ? "true" : "false"));
                done(reply);
            });
    }
    void storeSettings(const settings::AppSettings &stored)
    {
        keychain->put(settings::SettingsStore::kKey, stored.toJson().dump());
    }
    app::StartUpResult run()
    {
        auto outcome = settle(app::runStartUp(container(), services()));
        // EXPECT rather than ASSERT, because ASSERT needs a function returning void. A failed run
        // yields a default result, so the value is not dereferenced.
        EXPECT_TRUE(outcome.succeeded());
        return outcome.succeeded() ? *outcome.value : app::StartUpResult {};
    }

    std::vector<std::string> steps;
    bool trayFails = false;
};

} // namespace

TEST_F(StartUpTest, RunsItsStepsInOrderAndRestoresStartAtLogIn)
{
    settings::AppSettings stored;
    stored.startWithMacos = true;
    stored.theme = settings::ThemePreference::Dark;
    storeSettings(stored);
    answerAutostart(ChannelReply::success(QStringLiteral("enabled")));
    const auto result = run();
    // Comparing the whole list makes a missing, repeated or swapped step fail alike.
    EXPECT_EQ(steps,
        (std::vector<std::string> {"session", "diagnostics", "hooks", "photo clean-up",
            "notifications", "tray", "licences", "autostart setEnabled true"}));
    EXPECT_EQ(result.settings, stored);
}

TEST_F(StartUpTest, AlwaysReachesTheRootViewWhateverFails)
{
    const struct
    {
        const char *why;
        bool startAtLogin;
        std::optional<ChannelReply> host;
        bool trayFails;
        bool settingsStored;
        // Counts the entries written by answerAutostart; the handler for a host without an answer
        // records nothing, so that case expects 0.
        int hostCalls;
    } cases[] = {
        {"start at log-in off: the host is not asked", false,
            ChannelReply::success(QStringLiteral("disabled")), false, true, 0},
        {"the host refuses", true,
            ChannelReply::error(
                QStringLiteral("autostart"), QStringLiteral("Cannot register Login Item")),
            false, true, 1},
        {"no host handler", true, std::nullopt, false, true, 0},
        {"approval still needed is not shown now", true,
            ChannelReply::success(QStringLiteral("requiresApproval")), false, true, 1},
        {"no tray", false, std::nullopt, true, true, 0},
        {"no settings stored: the defaults", false, std::nullopt, false, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // reset() belongs to the base fixture, so the two members added here are put back by hand.
        reset();
        steps.clear();
        trayFails = c.trayFails;
        settings::AppSettings stored;
        stored.startWithMacos = c.startAtLogin;
        stored.textScale = 1.15;
        if (c.settingsStored)
            storeSettings(stored);
        if (c.host) {
            answerAutostart(*c.host);
        } else {
            host.handle("zemaro/autostart", [](const QString &, const QVariant &, auto done) {
                done(ChannelReply::noHandler());
            });
        }
        const auto result = run();
        EXPECT_EQ(result.settings, c.settingsStored ? stored : settings::AppSettings {})
            << "the stored choice stays, whatever the host said";
        EXPECT_EQ(std::count_if(steps.begin(), steps.end(),
                      [](const std::string &s) { return s.starts_with("autostart"); }),
            c.hostCalls);
        // Licences come after the tray, so one entry in the "no tray" case shows that the
        // exception did not end the sequence.
        EXPECT_EQ(std::count(steps.begin(), steps.end(), "licences"), 1);
    }
}

TEST_F(StartUpTest, TheLoadedSettingsReachTheControllerAndTheDiagnosticsTheAccount)
{
    settings::AppSettings stored;
    stored.textScale = 1.3;
    storeSettings(stored);
    auto result = run();
    // Set before the install, so that the provider can be compared with a known value.
    result.diagnostics = quietDiagnostics();
    app::installStartUpValues(container(), result);
    EXPECT_EQ(container().read(settings::settingsControllerProvider)->settings().textScale, 1.3);
    EXPECT_EQ(container().read(core::clientDiagnosticsProvider), result.diagnostics);
}
