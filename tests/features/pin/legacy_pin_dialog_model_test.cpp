// The four-digit PIN dialog's view-model over a scripted backend: what each action shows, the
// input checks that send nothing, the server's word that the device moved on, and what a save
// leaves behind (session, offer marker, message).
#include "core/session/completion.h"
#include "core/session/pin_protocol_failure.h"
#include "features/history/domain/history_failure.h"
#include "features/pin/domain/pin_failure.h"
#include "features/pin/presentation/pin_legacy_dialog_model.h"
#include "settle.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

namespace pin::test {

namespace {

using Action = PinLegacyDialogModel::Action;

// Stands in for the server and the device's storage. Tests set its flags to script an outcome and
// then read the counters and lists to see what the model did. `failure` affects configure, change
// and remove but not `status`, so the reload after a failed save can still succeed.
class ScriptedBackend final : public PinLegacyDialogBackend
{
public:
    QCoro::Task<void> requireLegacy() override
    {
        // Counted before the throw, so a refused check shows up in the count too.
        ++legacyChecks;
        if (movedOn)
            throw PinFailure("Для этого устройства нужна новая форма настройки PIN.");
        co_return;
    }
    QCoro::Task<PinStatus> status() override
    {
        ++statusLoads;
        // Keeps the load suspended, and so the model busy, until the test fires `release`.
        if (holdStatus)
            co_await release;
        PinStatus status;
        status.configured = true;
        status.accountPinChanged = accountPinChanged;
        co_return status;
    }
    QCoro::Task<PinUnlockResult> configure(std::string pin) override
    {
        // Recorded before the scripted failure is raised: a call that fails still leaves its
        // entry, which is how the tests tell "sent and refused" from "never sent".
        calls.push_back("configure " + pin);
        co_await failIfAsked();
        co_return PinUnlockResult {core::SecretBytes::random(32), core::SecretBytes::random(32)};
    }
    QCoro::Task<PinUnlockResult> change(
        std::string current, std::string next, std::optional<std::string> account) override
    {
        // A missing account PIN is written as "-", so a change without one reads "change 1234 5678
        // -".
        calls.push_back("change " + current + " " + next + " " + account.value_or("-"));
        co_await failIfAsked();
        co_return PinUnlockResult {core::SecretBytes::random(32), core::SecretBytes::random(32)};
    }
    QCoro::Task<void> remove(std::string current, std::optional<std::string> account) override
    {
        calls.push_back("remove " + current + " " + account.value_or("-"));
        co_await failIfAsked();
    }
    void openSession(
        std::optional<core::SecretBytes> proof, std::optional<core::SecretBytes> localKey) override
    {
        // The secrets are random, so only their presence is kept: both give "proof+key", neither
        // gives "-+-".
        sessions.push_back(std::string(proof ? "proof" : "-") + (localKey ? "+key" : "+-"));
    }
    QCoro::Task<void> setOfferDismissed(bool dismissed) override
    {
        offerDismissed = dismissed;
        co_return;
    }

    // Raises the scripted exception inside the awaiting call, as a real request would fail. The
    // pointer is not cleared, so later calls fail as well; a null pointer means success.
    QCoro::Task<void> failIfAsked()
    {
        if (failure)
            std::rethrow_exception(failure);
        co_return;
    }

    bool movedOn = false;
    bool accountPinChanged = false;
    bool holdStatus = false;
    core::session::Completion release;
    std::exception_ptr failure;
    int legacyChecks = 0;
    int statusLoads = 0;
    std::vector<std::string> calls;
    std::vector<std::string> sessions;
    // Empty until the model sets the marker, which keeps "never set" apart from "set to false".
    std::optional<bool> offerDismissed;
};

class LegacyPinDialogModelTest : public ::testing::Test
{
protected:
    // Returns a model whose opening load has ended, whether it succeeded or failed. A test that
    // needs the model still loading has to construct it directly.
    std::unique_ptr<PinLegacyDialogModel> open(Action action)
    {
        auto model = std::make_unique<PinLegacyDialogModel>(action, backend);
        EXPECT_TRUE(spinUntil([&] { return !model->busy(); }));
        return model;
    }

    std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
};

} // namespace

TEST_F(LegacyPinDialogModelTest, EachActionShowsItsFieldsAndOnlyChangeAndRemovalLoad)
{
    const auto setup = open(Action::Setup);
    EXPECT_EQ(setup->title(), "Основной PIN");
    EXPECT_FALSE(setup->showCurrent());
    EXPECT_TRUE(setup->showNew());
    EXPECT_EQ(backend->statusLoads, 0);

    // Must be set before the next models open, because they learn it from the status they load.
    backend->accountPinChanged = true;
    const auto change = open(Action::Change);
    EXPECT_EQ(change->title(), "Изменить PIN");
    EXPECT_TRUE(change->showCurrent() && change->showNew() && change->showAccountPin());
    const auto remove = open(Action::Remove);
    EXPECT_EQ(remove->mainLabel(), "Убрать");
    EXPECT_TRUE(remove->showCurrent() && !remove->showNew() && remove->showAccountPin());
    // One load for the change and one for the removal.
    EXPECT_EQ(backend->statusLoads, 2);

    // A failed load shows nothing and keeps what was known.
    backend->movedOn = true;
    // The legacy check throws before the status is asked for. The backend still says the account
    // PIN changed, but this new model never heard it and keeps the field hidden.
    const auto quiet = open(Action::Change);
    EXPECT_EQ(quiet->errorText(), "");
    EXPECT_FALSE(quiet->showAccountPin());
}

TEST_F(LegacyPinDialogModelTest, InputsAreCheckedBeforeAnythingIsSent)
{
    // Makes the account PIN a required field; otherwise the last row, with its two-digit "11",
    // would have nothing to fail on.
    backend->accountPinChanged = true;
    const struct
    {
        Action action;
        const char *current, *next, *repeat, *account;
        const char *expected;
    } cases[] = {
        {Action::Change, "123", "5678", "5678", "1111", "Введите текущий PIN: четыре цифры."},
        {Action::Remove, "12a4", "", "", "1111", "Введите текущий PIN: четыре цифры."},
        {Action::Change, "1234", "56789", "56789", "1111", "Новый PIN — ровно четыре цифры."},
        {Action::Change, "1234", "5678", "5679", "1111", "Коды не совпадают."},
        {Action::Remove, "1234", "", "", "11", "Введите текущий PIN аккаунта: четыре цифры."},
    };
    for (const auto &item : cases) {
        const auto model = open(item.action);
        model->save(item.current, item.next, item.repeat, item.account);
        // Read straight after `save` without spinning the event loop: a refused input is reported
        // at once and the model never turns busy.
        EXPECT_EQ(model->errorText(), item.expected);
        EXPECT_FALSE(model->busy());
    }
    const auto setup = open(Action::Setup);
    // Both entries are the same "12", so the length check is what refuses them, not the
    // comparison.
    setup->save("", "12", "12", "");
    EXPECT_EQ(setup->errorText(), "Новый PIN — ровно четыре цифры.");
    EXPECT_EQ(backend->legacyChecks, int(std::size(cases))); // the loads only
    EXPECT_TRUE(backend->calls.empty());
}

TEST_F(LegacyPinDialogModelTest, ASaveWhileTheStatusLoadsDoesNothing)
{
    backend->holdStatus = true;
    // Built without `open`, which would wait for an idle model that cannot come before `release`
    // fires.
    PinLegacyDialogModel model(Action::Change, backend);
    ASSERT_TRUE(model.busy());
    // The input is valid, so being busy is the one thing that can stop this save.
    model.save("1234", "5678", "5678", "");
    backend->release.fire();
    ASSERT_TRUE(spinUntil([&] { return !model.busy(); }));
    EXPECT_TRUE(backend->calls.empty());
}

TEST_F(LegacyPinDialogModelTest, ASaveOpensTheSessionAndSetsTheOfferMarker)
{
    const auto setup = open(Action::Setup);
    // The spy is attached before the save so that the signal cannot be missed.
    QSignalSpy setUpDone(setup.get(), &PinLegacyDialogModel::finished);
    setup->save("", "2468", "2468", "");
    ASSERT_TRUE(spinUntil([&] { return setUpDone.count() == 1; }));
    EXPECT_TRUE(setUpDone.at(0).at(0).toBool());
    EXPECT_EQ(backend->sessions, std::vector<std::string> {"proof+key"});
    // An empty optional does not equal false, so this also proves that the marker was written.
    EXPECT_EQ(backend->offerDismissed, false);

    backend->accountPinChanged = true;
    const auto remove = open(Action::Remove);
    QSignalSpy removed(remove.get(), &PinLegacyDialogModel::finished);
    remove->save("2468", "", "", "1357");
    ASSERT_TRUE(spinUntil([&] { return removed.count() == 1; }));
    EXPECT_EQ(backend->calls.back(), "remove 2468 1357");
    // After a removal the session opens with neither proof nor key.
    EXPECT_EQ(backend->sessions.back(), "-+-");
    EXPECT_EQ(backend->offerDismissed, true);
}

TEST_F(LegacyPinDialogModelTest, AFailedSaveStaysOpenWithItsMessage)
{
    const struct
    {
        const char *why;
        bool movedOn;
        std::exception_ptr failure;
        const char *expected;
        // How many requests reach the backend: none when the legacy check refuses first, one when
        // the change itself fails.
        std::size_t calls;
    } cases[] = {
        {"moved to the new scheme", true, {},
            "Для этого устройства нужна новая форма настройки PIN.", 0},
        {"wrong local PIN", false, std::make_exception_ptr(PinFailure("Неверный локальный PIN.")),
            "Неверный локальный PIN.", 1},
        {"a history failure", false,
            std::make_exception_ptr(history::HistoryFailure("История недоступна.")),
            "История недоступна.", 1},
        // Other failures, even those with a ready text of their own, get the dialog's text.
        {"a protocol failure", false,
            std::make_exception_ptr(core::session::PinProtocolFailure(
                "invalidResponse", "Повреждён ответ протокола PIN.")),
            "Не удалось сохранить PIN. Повторите попытку.", 1},
        {"a keychain failure", false,
            std::make_exception_ptr(core::Failure("Связка ключей недоступна.", "keychain")),
            "Не удалось сохранить PIN. Повторите попытку.", 1},
        {"anything else", false, std::make_exception_ptr(std::runtime_error("disk")),
            "Не удалось сохранить PIN. Повторите попытку.", 1},
    };
    for (const auto &item : cases) {
        SCOPED_TRACE(item.why);
        // A new backend per row clears the recorded calls, the counters and the previous failure.
        // It has to be in place before `open` hands it to the model.
        backend = std::make_shared<ScriptedBackend>();
        const auto model = open(Action::Change);
        // Switched on after the opening load, so the model starts normally and meets the trouble
        // during the save.
        backend->movedOn = item.movedOn;
        backend->failure = item.failure;
        QSignalSpy done(model.get(), &PinLegacyDialogModel::finished);
        const int loads = backend->statusLoads;
        model->save("1234", "5678", "5678", "");
        // Waits for the model to go idle, since `finished` is not expected after a failure.
        ASSERT_TRUE(spinUntil([&] { return !model->busy(); }));
        EXPECT_EQ(model->errorText(), item.expected);
        EXPECT_EQ(done.count(), 0);
        EXPECT_EQ(backend->calls.size(), item.calls);
        EXPECT_TRUE(backend->sessions.empty());
        // The status is loaded again, so a changed account PIN is asked for next time.
        EXPECT_EQ(backend->statusLoads, item.movedOn ? loads : loads + 1);
    }
}

} // namespace pin::test
