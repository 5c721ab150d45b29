/*
 * Follows a new device's link from a shown or scanned code to its end, with FakeNewLink answering
 * for everything around NewDeviceSessionScreenModel. Start yields a waiting or joined link, polls
 * carry it to approved, and approval makes the model call finish, which may ask for protection
 * through a dialog and calls the model's check before going on. How far this got decides the
 * cleanup: before a finish, closing cancels the link, and afterwards the link belongs to the
 * finish. Fakes are declared before their models because the port points into them.
 */
#include "core/state/async_holder.h"
#include "features/devices/domain/device_link_failure.h"
#include "features/devices/presentation/new_device_session_screen_model.h"
#include "settle.h"

#include <QSignalSpy>
#include <deque>
#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

using devices::DeviceLinkFailure;
using devices::NewDeviceSessionScreenModel;

namespace {

const std::string kLink = "0f4e6a3b-2d1c-4b8a-8e7f-6a5b4c3d2e1f";
// Seen from the new device, so the letters trade places: its own key is the N one and the other
// side's is the E one.
const std::string kOwnKey = std::string(43, 'N') + "=";
const std::string kExistingKey = std::string(43, 'E') + "=";
const std::string kScanned = "vesk-link:v2:" + kLink + ":" + kExistingKey + ":secret";

api::LinkStatus status(std::string state, std::optional<std::string> existingKey = std::nullopt)
{
    api::LinkStatus s;
    s.id = kLink;
    s.direction = "newShowsQr";
    s.state = std::move(state);
    s.newPublicKey = kOwnKey;
    s.existingPublicKey = std::move(existingKey);
    // Only an approved status carries a payload, as there is nothing to finish with before that.
    if (s.state == "approved")
        s.payload = "sealed";
    return s;
}

struct FakeNewLink
{
    using Gate = core::state::AsyncHolder<bool>;
    std::deque<std::function<api::LinkStatus()>> polls;
    std::vector<std::exception_ptr> finishFailures; // one per finish, in order; none: success
    std::shared_ptr<Gate> finishGate;
    // The check callback of the latest finish, kept so that a test can call it after the model has
    // gone.
    std::function<void()> lastCheck;
    int finishes = 0;
    // Set when a finish begins and cleared by forgetIdentity; the model reads it to decide whether
    // leaving needs a question.
    bool identity = false;
    int forgotten = 0;
    std::vector<std::string> cancelled;
    int released = 0;
    std::optional<std::string> scannedSeen;
    // The finish asks for this device's protection; what the dialog answered, and how often the
    // enrollment behind it was cancelled.
    bool askProtection = false;
    // Empty while the dialog is unanswered, true once a protection was saved, false when the
    // dialog was left or interrupted.
    std::optional<bool> protectedWith;
    int enrollmentCancels = 0;

    // Every step of the setup succeeds at once; only cancelling leaves a trace, in
    // enrollmentCancels.
    devices::PinSetupPort setupPort()
    {
        devices::PinSetupPort p;
        p.status = []() -> QCoro::Task<pin::PinProtocolStatus> { co_return {}; };
        p.pinStarted = [] { return false; };
        p.pendingUnprotected = [] { return false; };
        p.withPin = [](std::string) -> QCoro::Task<bool> { co_return true; };
        p.withoutPin = []() -> QCoro::Task<bool> { co_return true; };
        p.cancel = [this] { ++enrollmentCancels; };
        return p;
    }

    devices::NewLinkPort port()
    {
        devices::NewLinkPort p;
        p.start = [this](std::string,
                      std::optional<std::string> scanned) -> QCoro::Task<devices::NewLinkOpened> {
            scannedSeen = scanned;
            co_await QCoro::sleepFor(std::chrono::milliseconds(1));
            // A scanned code already names the existing device's key, so the link opens as joined
            // with that key known and no text to show. Without one it opens as waiting, with no
            // existing key and a text for the QR code.
            if (scanned)
                co_return devices::NewLinkOpened {
                    status("joined", kExistingKey), "poll", kOwnKey, kExistingKey, {}};
            co_return devices::NewLinkOpened {status("waiting"), "poll", kOwnKey, std::nullopt,
                "vesk-link:v2:" + kLink + ":" + kOwnKey + ":secret"};
        };
        p.poll = [this](std::string, std::string secret) -> QCoro::Task<api::LinkStatus> {
            // The secret that start returned must come back with each poll.
            EXPECT_EQ(secret, "poll");
            auto next = polls.empty()
                ? std::function<api::LinkStatus()>([] { return status("waiting"); })
                : polls.front();
            if (!polls.empty())
                polls.pop_front();
            co_return next();
        };
        p.requireKeys = [](const api::LinkStatus &s, const std::string &own,
                            const std::optional<std::string> &existing) {
            if (s.state == "completed")
                return;
            // The own key is compared in every state but completed, the existing one only once it
            // is known. After a scan a status with another existing key is therefore refused on
            // the very first poll.
            if (s.newPublicKey != own || (existing && s.existingPublicKey != existing))
                throw DeviceLinkFailure(
                    "Сервер изменил ключ подключения. Подключение остановлено.");
        };
        p.safetyCode
            = [](const std::string &, const std::string &own, const std::string &existing) {
                  return own == kOwnKey && existing == kExistingKey ? QStringLiteral("123456")
                                                                    : QStringLiteral("999999");
              };
        p.finish = [this](api::LinkStatus approved, std::string, std::string name,
                       std::function<void()> check,
                       devices::ChooseProtection protect) -> QCoro::Task<void> {
            EXPECT_EQ(approved.state, "approved");
            EXPECT_EQ(name, "Рабочий");
            // Takes the index before counting up. With one entry in finishFailures, attempt 0
            // fails and attempt 1 finds no entry and succeeds.
            const int attempt = finishes++;
            // Set before anything here can wait or fail, so a held or failed finish already leaves
            // an identity behind.
            identity = true;
            lastCheck = check;
            if (askProtection) {
                auto setup = setupPort();
                // Waits for the user's choice. The check that follows ends the finish here if the
                // model was left while the dialog was open.
                protectedWith = co_await protect(std::move(setup));
                check();
            }
            // Read before the wait, so changing the fields during a held finish affects only the
            // next one.
            const auto gate = finishGate;
            const auto failure
                = attempt < int(finishFailures.size()) ? finishFailures[attempt] : nullptr;
            if (gate)
                co_await gate->value();
            // Comes before the scripted failure, so an interrupted finish ends with the model's
            // own exception.
            check();
            if (failure)
                std::rethrow_exception(failure);
        };
        p.hasIdentity = [this] { return identity; };
        p.forgetIdentity = [this] {
            identity = false;
            ++forgotten;
        };
        p.cancel = [this](std::string id, std::string) { cancelled.push_back(id); };
        p.release = [this] { ++released; };
        return p;
    }
};

// The name must be the one that finish expects. An empty scanned text means that this device shows
// a code.
std::unique_ptr<NewDeviceSessionScreenModel> opened(FakeNewLink &fake, QString scanned = {})
{
    auto model = std::make_unique<NewDeviceSessionScreenModel>(
        fake.port(), QStringLiteral("Рабочий"), std::move(scanned));
    model->setPollInterval(5);
    // The start has ended; on a loaded machine the first poll may already have begun the finish,
    // which loads again.
    EXPECT_TRUE(spinUntil([&] { return !model->loading() || fake.finishes > 0; }));
    return model;
}

} // namespace

TEST(NewDeviceSessionScreenModel, AShownCodeTurnsIntoTheSafetyCodeThenFinishesOnApproval)
{
    FakeNewLink fake;
    fake.polls = {[] { return status("waiting"); }, [] { return status("joined", kExistingKey); }};
    auto model = opened(fake);
    QSignalSpy finished(model.get(), &NewDeviceSessionScreenModel::finished);
    EXPECT_EQ(model->view(), QStringLiteral("code"));
    EXPECT_FALSE(model->qrRows().isEmpty());
    // The empty text given to the model must reach start as no value at all, not as an empty
    // string.
    EXPECT_FALSE(fake.scannedSeen);

    ASSERT_TRUE(spinUntil([&] { return model->view() == QStringLiteral("compare"); }));
    EXPECT_EQ(model->safetyCode(), QStringLiteral("123 456"));

    // The existing key has to be repeated here: it is pinned by now, and a status without it would
    // be refused.
    fake.polls = {[] { return status("approved", kExistingKey); }};
    ASSERT_TRUE(spinUntil([&] { return finished.size() == 1; }));
    EXPECT_EQ(fake.finishes, 1);
    EXPECT_FALSE(model->polling());
    // The finish owns the link: closing does not withdraw it.
    model.reset();
    EXPECT_TRUE(fake.cancelled.empty());
    EXPECT_EQ(fake.released, 1);
}

TEST(NewDeviceSessionScreenModel, AScannedCodeShowsTheSafetyCodeBeforeAnyPoll)
{
    FakeNewLink fake;
    auto model = std::make_unique<NewDeviceSessionScreenModel>(
        fake.port(), QStringLiteral("Рабочий"), QString::fromStdString(kScanned));
    // A minute between polls keeps any poll out of this test, so the safety code can only come
    // from the start. opened() is not used because it sets 5 ms.
    model->setPollInterval(60'000);
    ASSERT_TRUE(spinUntil([&] { return !model->loading(); }));
    EXPECT_EQ(fake.scannedSeen, kScanned);
    EXPECT_EQ(model->view(), QStringLiteral("compare"));
    EXPECT_EQ(model->safetyCode(), QStringLiteral("123 456"));
    // Leaving before any finish withdraws the link.
    model.reset();
    EXPECT_EQ(fake.cancelled, std::vector<std::string> {kLink});
}

// The text of a DeviceLinkFailure is shown as it is, while an authentication error gets the
// generic one. Both stop the polling and leave the retry open.
TEST(NewDeviceSessionScreenModel, AFailedFinishOffersTheRetryWhichRunsItAgain)
{
    const struct
    {
        const char *why;
        std::exception_ptr failure;
        const char *text;
    } cases[] = {
        {"no protection chosen",
            std::make_exception_ptr(DeviceLinkFailure(
                "Выберите защиту этого устройства, чтобы завершить подключение.")),
            "Выберите защиту этого устройства, чтобы завершить подключение."},
        {"a forged payload", std::make_exception_ptr(devices::DeviceLinkAuthenticationError()),
            "Не удалось завершить подключение."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        FakeNewLink fake;
        fake.polls = {[] { return status("approved", kExistingKey); }};
        fake.finishFailures = {c.failure};
        auto model = opened(fake);
        ASSERT_TRUE(spinUntil([&] { return !model->errorText().isEmpty(); }));
        EXPECT_EQ(model->errorText(), QString::fromUtf8(c.text));
        EXPECT_TRUE(model->canRetry());
        EXPECT_FALSE(model->polling());

        QSignalSpy finished(model.get(), &NewDeviceSessionScreenModel::finished);
        // The queue is empty by now and would answer waiting, while the fake's finish insists on
        // an approved status. The retry must therefore reuse the one the model already received.
        model->retry();
        ASSERT_TRUE(spinUntil([&] { return finished.size() == 1; }));
        EXPECT_EQ(fake.finishes, 2);
        EXPECT_TRUE(model->errorText().isEmpty());
    }
}

TEST(NewDeviceSessionScreenModel, LeavingDuringAFinishInterruptsItAndAsksFirstOnceAnIdentityExists)
{
    FakeNewLink fake;
    fake.polls = {[] { return status("approved", kExistingKey); }};
    // Holds the finish open after the identity was set, which is the state where leaving needs a
    // question.
    fake.finishGate = std::make_shared<FakeNewLink::Gate>();
    auto model = opened(fake);
    ASSERT_TRUE(spinUntil([&] { return fake.finishes == 1; }));
    EXPECT_TRUE(model->loading());

    QSignalSpy ask(model.get(), &NewDeviceSessionScreenModel::confirmLeave);
    QSignalSpy finished(model.get(), &NewDeviceSessionScreenModel::finished);
    model->back();
    // back() only asks; nothing is forgotten or closed until leave() confirms it.
    EXPECT_EQ(ask.size(), 1);
    EXPECT_EQ(finished.size(), 0);
    model->leave();
    EXPECT_EQ(fake.forgotten, 1);
    EXPECT_EQ(finished.size(), 1);

    const auto check = fake.lastCheck;
    model.reset();
    // A finish can outlive its model, so the check has to stay callable and throw to stop it.
    EXPECT_THROW(check(), DeviceLinkFailure);
    EXPECT_TRUE(fake.cancelled.empty());
    // The held finish wakes up without a model, and its check ends it.
    fake.finishGate->settle(FakeNewLink::Gate::State(std::make_shared<bool>(true)));
    QCoreApplication::processEvents();
}

TEST(NewDeviceSessionScreenModel, AsksForThisDevicesProtectionAndLeavingInterruptsTheDialog)
{
    {
        SCOPED_TRACE("a protection chosen");
        FakeNewLink fake;
        fake.askProtection = true;
        fake.polls = {[] { return status("approved", kExistingKey); }};
        auto model = opened(fake);
        QSignalSpy finished(model.get(), &NewDeviceSessionScreenModel::finished);
        // The dialog may still be busy when it appears, so the test waits for that to end before
        // pressing anything.
        ASSERT_TRUE(spinUntil([&] { return model->pinDialog() && !model->pinDialog()->busy(); }));
        EXPECT_EQ(finished.size(), 0);
        model->pinDialog()->saveWithoutPin();
        ASSERT_TRUE(spinUntil([&] { return finished.size() == 1; }));
        // An optional compared with a bool is equal only if it holds that value, so an unanswered
        // dialog would fail here.
        EXPECT_EQ(fake.protectedWith, true);
        EXPECT_EQ(model->pinDialog(), nullptr);
        EXPECT_EQ(fake.enrollmentCancels, 0);
    }
    {
        SCOPED_TRACE("the dialog left");
        FakeNewLink fake;
        fake.askProtection = true;
        fake.polls = {[] { return status("approved", kExistingKey); }};
        auto model = opened(fake);
        ASSERT_TRUE(spinUntil([&] { return model->pinDialog() && !model->pinDialog()->busy(); }));
        model->pinDialog()->goBack();
        ASSERT_TRUE(spinUntil([&] { return fake.protectedWith.has_value(); }));
        EXPECT_EQ(fake.protectedWith, false);
        // The dialog's model goes on a later turn and cancels what it did not finish.
        EXPECT_TRUE(spinUntil([&] {
            // Deferred deletions wait for control to return to an event loop, so they are
            // delivered by hand on each try.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return fake.enrollmentCancels == 1;
        }));
    }
    {
        SCOPED_TRACE("the program quits under the dialog");
        FakeNewLink fake;
        fake.askProtection = true;
        fake.polls = {[] { return status("approved", kExistingKey); }};
        auto model = opened(fake);
        // Does not wait for the dialog to become idle, as a quit may come at any moment.
        ASSERT_TRUE(spinUntil([&] { return model->pinDialog() != nullptr; }));
        model->close();
        // Unlike leaving the dialog, closing keeps it in place and shows why the work stopped.
        EXPECT_EQ(model->pinDialog()->errorText(),
            QStringLiteral("Подключение прервано. Повторите завершение."));
        // Cancelled by close() itself, without waiting for the dialog's model to be deleted.
        EXPECT_EQ(fake.enrollmentCancels, 1);
        EXPECT_EQ(fake.released, 1);
        // The finish owns the link: nothing is withdrawn; its wait ends with the interruption.
        EXPECT_TRUE(fake.cancelled.empty());
        ASSERT_TRUE(spinUntil([&] { return fake.protectedWith.has_value(); }));
        EXPECT_EQ(fake.protectedWith, false);
        model.reset();
        EXPECT_EQ(fake.released, 1) << "closing twice releases once";
    }
}

TEST(NewDeviceSessionScreenModel, QuittingWithdrawsAnUnfinishedLinkOnce)
{
    FakeNewLink fake;
    auto model = opened(fake, QString::fromStdString(kScanned));
    model->close();
    // No finish has begun, so the link is still the model's to withdraw; the later destruction
    // must not repeat it.
    EXPECT_EQ(fake.cancelled, std::vector<std::string> {kLink});
    EXPECT_FALSE(model->polling());
    model.reset();
    EXPECT_EQ(fake.cancelled.size(), 1u);
    EXPECT_EQ(fake.released, 1);
}

TEST(NewDeviceSessionScreenModel, StopsWhenTheServerSwapsTheExistingKey)
{
    FakeNewLink fake;
    // The scan pinned the E key, so a joined status with the X key contradicts it.
    fake.polls = {[] { return status("joined", std::string(43, 'X') + "="); }};
    auto model = std::make_unique<NewDeviceSessionScreenModel>(
        fake.port(), QStringLiteral("Рабочий"), QString::fromStdString(kScanned));
    model->setPollInterval(5);
    ASSERT_TRUE(spinUntil([&] { return !model->errorText().isEmpty(); }));
    EXPECT_EQ(model->errorText(),
        QStringLiteral("Сервер изменил ключ подключения. Подключение остановлено."));
    EXPECT_FALSE(model->polling());
    // A changed key ends the link for good, whereas a failed finish may be run again.
    EXPECT_FALSE(model->canRetry());
    EXPECT_EQ(model->safetyCode(), QStringLiteral("123 456"));
}

TEST(NewDeviceSessionScreenModel, LeavesAtOnceBeforeAnIdentityExists)
{
    FakeNewLink fake;
    auto model = opened(fake);
    QSignalSpy ask(model.get(), &NewDeviceSessionScreenModel::confirmLeave);
    QSignalSpy finished(model.get(), &NewDeviceSessionScreenModel::finished);
    model->back();
    // No finish has run and so no identity exists: back() closes straight away, within the call.
    EXPECT_EQ(ask.size(), 0);
    EXPECT_EQ(finished.size(), 1);
}
