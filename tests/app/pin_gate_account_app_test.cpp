// The gate against what happens to its account meanwhile, in the program's own wiring: a
// clean-up of the account's local data while the gate waits for the PIN cancels its attempt, a
// new device secret under the same gate ends the session at once and asks the server again, and
// a history reset that keeps the PIN starts the new history only once the PIN is entered.
#include "core/channels/host_channel.h"
#include "core/session/pin_operation_barrier.h"
#include "core/storage/chat_storage_directory.h"
#include "features/history/data/history_keys.h"
#include "features/history/domain/history_failure.h"
#include "features/history/presentation/history_gate_model.h"
#include "pin_gate_app_fixture.h"

#include <QTemporaryDir>

using pin_gate_testing::kStep;
using pin_gate_testing::PinGateAppTest;
using pin_gate_testing::ProgramRun;
using pin_gate_testing::server;

TEST_F(PinGateAppTest, ACleanUpWhileThePinIsAskedCancelsTheGatesAttempt)
{
    ProgramRun run(container());
    ASSERT_TRUE(spinUntil([&] { return run.title() == "Установите основной PIN"; }, kStep));
    run.scene.type(run.scene.item("pinGateNewPinInput"), "246810");
    run.scene.type(run.scene.item("pinGateRepeatPinInput"), "246810");
    run.click("pinGateSave");
    ASSERT_TRUE(spinUntil([&] { return run.shown("contactsScreen"); }, kStep))
        << run.host()->model()->errorText().toStdString();
    emit core::DesktopSession::instance().lockRequested();
    ASSERT_TRUE(spinUntil([&] { return run.title() == "Введите PIN"; }, kStep));

    // Nothing typed yet: only the load's registration can hear the clean-up.
    const auto barrier = container().read(core::session::pinOperationBarrierProvider);
    const core::session::PinOperationBarrier::Body wipe = []() -> QCoro::Task<void> { co_return; };
    ASSERT_TRUE(settle(barrier->cleanup(stored->id, wipe), kStep).succeeded());
    EXPECT_EQ(run.host()->model()->title(), "Открываем переписку…");
    EXPECT_EQ(run.host()->model()->controls(), pin::PinGateModel::Opening);
}

TEST_F(PinGateAppTest, ANewDeviceSecretUnderTheSameGateEndsTheSessionAndAsksAgain)
{
    // Outlives the test body: the container reads it again while the fixture winds down.
    const auto current = std::make_shared<std::shared_ptr<accounts::StoredAccount>>(
        std::make_shared<accounts::StoredAccount>(*stored));
    container().overrideWith(
        accounts::activeAccountProvider, [current](core::state::Ref &) { return *current; });
    const auto controller = container().read(pin::pinSessionProvider);
    controller->unlock(stored->id, std::nullopt, core::SecretBytes::random(32));
    const auto session = controller->session();
    app::PinGateHost host(container());
    ASSERT_EQ(host.model()->controls(), pin::PinGateModel::Unlocked);

    const auto secret = accounts::DeviceSecret::generate();
    server().addAccount(
        QString::fromStdString(stored->id), QString::fromStdString(std::string(secret.text())));
    const auto asked = server().log("GET", "/api/v2/pin").size();
    auto changed = std::make_shared<accounts::StoredAccount>(*stored);
    changed->deviceSecret = secret;
    *current = changed;
    container().invalidate(accounts::activeAccountProvider);
    EXPECT_TRUE(session->disposed()) << "the old secret's keys go at once";
    ASSERT_TRUE(
        spinUntil([&] { return host.model()->title() == "Установите основной PIN"; }, kStep))
        << host.model()->errorText().toStdString();
    EXPECT_FALSE(controller->session());
    const auto status = server().log("GET", "/api/v2/pin");
    ASSERT_GT(status.size(), asked);
    EXPECT_EQ(status.last().toObject().value("headers").toObject().value("authorization"),
        QStringLiteral("Bearer %1").arg(QString::fromStdString(std::string(secret.text()))));
}

// The history reset that keeps the PIN, on the account's sole device: while the PIN is asked
// the key holders are built without the session's identity and must fail as locked, not start a
// history of their own; the PIN then starts the one new history, bound to it, which every later
// lock and unlock keeps.
TEST_F(PinGateAppTest, AHistoryResetThatKeepsThePinStartsOneHistoryOnlyUnderThePin)
{
    // The reset deletes the chats' file from the host's chat directory.
    const QTemporaryDir chats;
    host.handle(QString::fromLatin1(core::kPrivateStorageChannelName),
        [directory = chats.path()](
            const QString &method, const QVariant &, core::ChannelReplyCallback reply) {
            if (method == QStringLiteral("chatDirectory"))
                reply(core::ChannelReply::success(directory));
            else
                reply(core::ChannelReply::notImplemented());
        });
    {
        ProgramRun run(container());
        ASSERT_TRUE(spinUntil([&] { return run.title() == "Установите основной PIN"; }, kStep));
        run.scene.type(run.scene.item("pinGateNewPinInput"), "246810");
        run.scene.type(run.scene.item("pinGateRepeatPinInput"), "246810");
        run.click("pinGateSave");
        ASSERT_TRUE(spinUntil([&] { return run.shown("contactsScreen") && historyOpen(); }, kStep))
            << run.host()->model()->errorText().toStdString();
        // The open key's generation (the holder disposes its key when it is rebuilt).
        const auto openGeneration = [&]() -> std::int64_t {
            const auto *key = container().read(history::historyKeyProvider)->state().value();
            return key && *key ? (*key)->generation() : -1;
        };
        const auto generation = openGeneration();
        ASSERT_GT(generation, 0);

        const auto destroyed = [] { return server().log("DELETE", "/api/v1/history").size(); };
        const auto created = [] { return server().log("POST", "/api/v1/history/key").size(); };
        const auto destroyedBefore = destroyed();
        const auto createdBefore = created();
        const auto reset = container().read(history::historyGateResetProvider);
        const auto resetting = settle((*reset)(stored->id), kStep);
        ASSERT_TRUE(resetting.succeeded()) << [&]() -> std::string {
            try {
                std::rethrow_exception(resetting.error);
            } catch (const std::exception &e) {
                return e.what();
            } catch (...) {
                return "timed out or another failure";
            }
        }();
        ASSERT_TRUE(spinUntil([&] { return run.title() == "Введите PIN"; }, kStep));

        // The holder's answer while locked, once it has one of its own (a holder rebuilt meanwhile
        // leaves its predecessor "Аккаунт изменился.").
        const auto answer = [&]() -> std::string {
            const auto holder = container().read(history::historyKeyProvider);
            if (holder->state().isLoading())
                return "loading";
            if (holder->state().hasValue())
                return "opened";
            try {
                std::rethrow_exception(holder->state().error());
            } catch (const history::HistoryFailure &failure) {
                return failure.message() + (failure.destroyed() ? " (destroyed)" : "");
            } catch (...) {
                return "another failure";
            }
        };
        const auto lockedAnswer = [&] {
            spinUntil(
                [&] {
                    const auto now = answer();
                    return now != "loading" && now != "Аккаунт изменился.";
                },
                kStep);
            return answer();
        };
        const auto localRecord = [&] {
            return keychain->peek(history::HistoryKeys::wrappedKeyName(stored->id))
                || keychain->peek(history::HistoryKeys::localWrappedKeyName(stored->id));
        };
        EXPECT_EQ(lockedAnswer(), "Приложение заблокировано. Введите PIN.");
        EXPECT_EQ(destroyed(), destroyedBefore) << "nothing destroyed before the PIN";
        EXPECT_EQ(created(), createdBefore);
        EXPECT_FALSE(localRecord());

        ASSERT_TRUE(unlockWith(run, "246810"));
        ASSERT_TRUE(spinUntil([&] { return historyOpen(); }, kStep));
        const auto renewed = openGeneration();
        EXPECT_GT(renewed, generation);
        EXPECT_EQ(destroyed(), destroyedBefore + 1) << "one new history";
        EXPECT_EQ(created(), createdBefore + 1);
        EXPECT_FALSE(localRecord());

        // Locked again, the device still holds that history for the PIN.
        emit core::DesktopSession::instance().lockRequested();
        ASSERT_TRUE(spinUntil([&] { return run.title() == "Введите PIN"; }, kStep));
        EXPECT_EQ(lockedAnswer(), "Приложение заблокировано. Введите PIN.");
        ASSERT_TRUE(unlockWith(run, "246810"));
        ASSERT_TRUE(spinUntil([&] { return historyOpen(); }, kStep));
        EXPECT_EQ(openGeneration(), renewed);
        EXPECT_EQ(destroyed(), destroyedBefore + 1);
        EXPECT_EQ(created(), createdBefore + 1);
    }
    // The container closes the chats' file before its directory goes.
    reset();
    spinUntil([] { return false; }, std::chrono::seconds(1));
}
