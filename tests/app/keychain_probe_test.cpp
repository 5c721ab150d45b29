#include "core/storage/keychain_failure.h"
#include "keychain_check.h"
#include "keychain_classifier.h"
#include "keychain_startup_model.h"
#include "qml_scene.h"

#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>
#include <cstring>
#include <map>
#include <qcoro/qcorotimer.h>

Q_IMPORT_QML_PLUGIN(App_RootPlugin)

using app::KeychainProbeFailure;
using app_testing::QmlScene;

namespace {

// Keychain errors as the store reports them, with the statuses the Secret Service gives (see
// the keychain store's own tests for where each comes from).
using core::keychain_status::kNoService;
constexpr int kLocked = core::keychain_status::kAccessDenied;
constexpr int kOther = 7; // the keychain library's catch-all

core::KeychainFailure StatusError(int status)
{
    return core::KeychainFailure(status, "scripted");
}

const auto classifyStatus = app::classifyKeychainFailure;

// A keychain whose every step can fail or misbehave; it answers on a later loop turn.
struct ScriptedStore
{
    std::optional<int> writeFails = {};
    std::optional<int> readFails = {};
    std::optional<int> removeFails = {};
    std::optional<int> readAfterRemoveFails = {};
    bool readBackDiffers = false;
    bool removeKeepsValue = false;
    bool throwsOther = false;
    std::map<std::string, std::string> entries = {};
    int reads = 0;

    QCoro::Task<void> turn()
    {
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(0);
        co_await timer;
    }
    QCoro::Task<void> write(std::string key, std::string value)
    {
        co_await turn();
        if (throwsOther)
            throw std::runtime_error("not a keychain error");
        if (writeFails)
            throw StatusError(*writeFails);
        entries[key] = value;
    }
    QCoro::Task<std::optional<std::string>> read(std::string key)
    {
        co_await turn();
        const bool afterRemove = ++reads > 1;
        if (const auto fails = afterRemove ? readAfterRemoveFails : readFails)
            throw StatusError(*fails);
        const auto found = entries.find(key);
        if (found == entries.end())
            co_return std::nullopt;
        co_return readBackDiffers ? found->second + "x" : found->second;
    }
    QCoro::Task<void> remove(std::string key)
    {
        co_await turn();
        if (removeFails)
            throw StatusError(*removeFails);
        if (!removeKeepsValue)
            entries.erase(key);
    }
};

} // namespace

TEST(KeychainCheck, ClassifiesEachWayTheKeychainFails)
{
    using F = KeychainProbeFailure;
    const struct
    {
        const char *why;
        ScriptedStore store;
        std::optional<F> failure;
    } cases[] = {
        {"working keychain", {}, std::nullopt},
        {"no secure store service", {.writeFails = kNoService, .removeFails = kNoService},
            F::MissingEntitlement},
        {"locked", {.writeFails = kLocked, .removeFails = kLocked}, F::Locked},
        {"prompt dismissed", {.writeFails = core::keychain_status::kAccessDeniedByUser}, F::Locked},
        {"service fails otherwise", {.writeFails = kOther}, F::Unavailable},
        {"not a keychain error", {.throwsOther = true}, F::Unavailable},
        {"read-back differs", {.readBackDiffers = true}, F::Unavailable},
        {"read fails", {.readFails = kLocked}, F::Locked},
        {"delete fails locked after a good round trip", {.removeFails = kLocked}, F::Locked},
        {"value still there after delete", {.removeKeepsValue = true}, F::Unavailable},
        {"read after delete fails", {.readAfterRemoveFails = kNoService}, F::MissingEntitlement},
        {"first failure wins over the clean-up's", {.writeFails = kLocked, .removeFails = kOther},
            F::Locked},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        ScriptedStore store = c.store;
        const auto outcome = settle(app::verifyKeychain(store, classifyStatus));
        ASSERT_TRUE(outcome.succeeded());
        EXPECT_EQ(*outcome.value, c.failure);
        if (!c.store.removeKeepsValue && !c.store.removeFails) {
            EXPECT_TRUE(store.entries.empty()); // the probe entry is gone again
        }
    }
}

TEST(KeychainCheck, UsesAFreshProbeEntryEveryRound)
{
    ScriptedStore store {.removeKeepsValue = true};
    settle(app::verifyKeychain(store, classifyStatus));
    store.reads = 0;
    settle(app::verifyKeychain(store, classifyStatus));
    ASSERT_EQ(store.entries.size(), 2u);
    for (const auto &[key, value] : store.entries) {
        EXPECT_TRUE(key.starts_with(app::kKeychainProbePrefix));
        EXPECT_TRUE(core::Uuid::parse(key.substr(std::strlen(app::kKeychainProbePrefix))));
        EXPECT_TRUE(core::Uuid::parse(value));
    }
}

TEST(KeychainStartup, ShowsTheFailureOffersARetryAndHandsOverOnSuccess)
{
    std::vector<std::optional<KeychainProbeFailure>> answers
        = {KeychainProbeFailure::MissingEntitlement, KeychainProbeFailure::Locked,
            KeychainProbeFailure::Unavailable, std::nullopt};
    int probes = 0;
    int readyCalls = 0;
    bool release = false; // holds each probe open until the test lets it finish
    app::KeychainStartupModel model(
        [&]() -> QCoro::Task<std::optional<KeychainProbeFailure>> {
            const auto answer = answers.at(std::size_t(probes++));
            while (!release) {
                QTimer timer;
                timer.start(5);
                co_await timer;
            }
            release = false;
            co_return answer;
        },
        [&]() -> QCoro::Task<void> {
            ++readyCalls;
            co_return;
        });

    QmlScene scene(R"(
import QtQuick
import App.Root
Item {
    property KeychainStartupModel model
    KeychainStartup { anchors.fill: parent; startupModel: parent.model }
})",
        {480, 600}, {{"model", QVariant::fromValue(&model)}});
    model.retry();
    model.retry(); // a second press while a probe runs does nothing
    EXPECT_EQ(probes, 1);
    EXPECT_TRUE(scene.item("probeRunning")->isVisible());
    scene.screenshot("keychain_probe_running");

    const char *names[] = {"missing_service", "locked", "unavailable"};
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(names[round]);
        release = true;
        ASSERT_TRUE(spinUntil([&] { return model.failed(); }));
        EXPECT_FALSE(model.running());
        EXPECT_EQ(scene.item("probeExplanation")->property("text").toString(),
            app::KeychainStartupModel::explanationFor(*answers.at(std::size_t(round))));
        EXPECT_EQ(scene.item("probeTitle")->property("text").toString(),
            QStringLiteral("Защищённое хранилище недоступно"));
        scene.screenshot(QStringLiteral("keychain_probe_%1").arg(names[round]));
        scene.click(scene.item("probeRetry"));
        EXPECT_TRUE(model.running());
        EXPECT_FALSE(model.failed());
    }
    release = true;
    ASSERT_TRUE(spinUntil([&] { return readyCalls == 1; }));
    EXPECT_TRUE(model.running()); // start-up replaces the screen; it never shows a failure now
    EXPECT_EQ(probes, 4);
}
