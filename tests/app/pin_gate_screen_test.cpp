// The PIN gate's lock screen over a backend the test answers for: what each start-up decision
// shows, the pad's keys and keyboard, refused and offline unlocks, the first-PIN screen and the
// load failure that offers the local log-out. Screenshots of each screen.
#include "core/session/completion.h"
#include "core/session/pin_protocol_failure.h"
#include "core/storage/keychain_failure.h"
#include "features/history/domain/history_failure.h"
#include "features/pin/domain/pin_failure.h"
#include "features/pin/presentation/pin_gate_model.h"
#include "qml_scene.h"
#include "qml_warnings.h"

#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

// Runs the PinGate screen with a PinGateModel over a backend that answers from fields and with a
// clock the test sets. A test prepares the fields, calls open() to build and load the gate, then
// acts through keys, clicks or the model and compares the screen with what the backend recorded.
// Most backend steps finish without suspending, so many results can be checked straight after the
// input; waits are used where focus, a timer or a resumed coroutine is involved. Refusals take
// effect in two parts: the failure is thrown at once, and a lock-out time comes with the next
// status read. The plugin imports link the two QML modules into the test program.
Q_IMPORT_QML_PLUGIN(App_PinPlugin)
Q_IMPORT_QML_PLUGIN(Vesk_PresentationPlugin)

namespace {

using app_testing::QmlScene;
using core::session::PinProtocolFailure;
using pin::PinGateModel;
using pin::PinGateStatus;
using pin::PinProtocolStatus;

// The root's textScale is handed on to Theme when it changes, which lets a test enlarge the text
// by setting a property on the root item.
const QByteArray kScene = R"(
import QtQuick
import App.Pin
import Vesk.Presentation
Item {
    property PinGateModel gateModel
    property real textScale: 1
    onTextScaleChanged: Theme.textScale = textScale
    PinGate {
        anchors.fill: parent
        gateModel: parent.gateModel
        child: Component { Rectangle { objectName: "home"; color: "#A6F2D2" } }
    }
})";

// The clock's starting point in milliseconds since the epoch. Lock-outs are set relative to it, so
// they do not depend on when the test runs.
const qint64 kNowMs = 1'800'000'000'000;

// Records what the gate asks for and fails where a test tells it to. Where a step can fail, its
// counter or list is updated first, so refused attempts count as well.
struct FakeBackend : pin::PinGateBackend
{
    // Revision 7 with a PIN configured, no migration and no lock-out: the six-digit pad, which
    // tests get when they set nothing.
    PinProtocolStatus server {7, true, false, std::nullopt};
    PinGateStatus legacy;
    bool dismissed = false;
    // Thrown by protocolStatus() on each read until a test replaces it. A null pointer means that
    // the read succeeds.
    std::exception_ptr loadFailure;
    std::exception_ptr unlockFailure;
    // The PINs passed to unlock() in order, refused ones included.
    std::vector<std::string> sent;
    std::vector<std::pair<std::string, std::int64_t>> firstPins;
    // The revisions passed when a new device declines its first PIN. A legacy device's decline
    // goes through skip() and is counted in `skipped`, so a test can tell the two ways apart.
    std::vector<std::int64_t> declined;
    int opened = 0;
    int skipped = 0;
    // A clean-up that keeps the account runs until `cleaned` fires; openings are refused meanwhile.
    bool cleaning = false;
    core::session::Completion cleaned;
    int refusedOpenings = 0;
    int statusReads = 0;
    // After a refusal the server reports a lock-out time.
    std::optional<core::UtcTime> lockedUntilAfterRefusal;
    // Malformed answers are collected here and other reported failures in failureReports, so a
    // test also sees which of the two reporting calls was used.
    std::vector<core::DiagnosticStage> reports;

    void reportInvalidResponse(core::DiagnosticStage stage) override { reports.push_back(stage); }
    void reportFailure(std::exception_ptr, core::DiagnosticStage stage) override
    {
        failureReports.push_back(stage);
    }
    std::vector<core::DiagnosticStage> failureReports;

    // Counts the read before it can fail, so a failed load shows in statusReads too.
    QCoro::Task<PinProtocolStatus> protocolStatus() override
    {
        ++statusReads;
        if (loadFailure)
            std::rethrow_exception(loadFailure);
        co_return server;
    }
    QCoro::Task<PinGateStatus> legacyStatus() override { co_return legacy; }
    QCoro::Task<bool> offerDismissed() override { co_return dismissed; }
    QCoro::Task<void> setUpFirstPin(std::string pin, std::int64_t revision) override
    {
        firstPins.emplace_back(pin, revision);
        co_return;
    }
    QCoro::Task<void> declineFirstPin(std::int64_t revision) override
    {
        declined.push_back(revision);
        co_return;
    }
    // During a clean-up the refusal carries the code "cancelled", and `opened` stays as it was.
    QCoro::Task<void> openUnprotected() override
    {
        if (cleaning) {
            ++refusedOpenings;
            throw PinProtocolFailure("cancelled", "Данные устройства удаляются.");
        }
        ++opened;
        co_return;
    }
    // With no clean-up running it answers false at once. Otherwise it suspends until `cleaned`
    // fires and then answers true, which tells the gate that another opening is worth trying.
    QCoro::Task<bool> cleanupEnded() override
    {
        if (!cleaning)
            co_return false;
        co_await cleaned;
        co_return true;
    }
    QCoro::Task<void> skip() override
    {
        ++skipped;
        co_return;
    }
    // A prepared unlockFailure comes before the PIN is looked at, so even 123456 fails while it is
    // set. Without one, 123456 is accepted and another PIN is refused as pinInvalid.
    QCoro::Task<void> unlock(std::string pin, std::int64_t revision) override
    {
        // The gate has to send the revision it was last told. EXPECT is used because ASSERT
        // contains a plain return, which a coroutine does not allow.
        EXPECT_EQ(revision, server.revision);
        sent.push_back(pin);
        if (unlockFailure)
            std::rethrow_exception(unlockFailure);
        if (pin != "123456") {
            // The lock-out goes into the server's status and not into the failure, so the gate
            // learns of it by reading the status again. An empty value leaves entry open.
            server.lockedUntil = lockedUntilAfterRefusal;
            throw PinProtocolFailure("pinInvalid", "Неверный PIN.");
        }
        co_return;
    }
};

// A test that loops over cases may replace the backend before its next open(). The earlier model
// shares ownership of the old one until it is replaced itself.
class PinGateScreenTest : public ::testing::Test
{
protected:
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    std::unique_ptr<PinGateModel> model;
    // The model's clock reads this field at each call, so a test moves time by assigning to it.
    qint64 nowMs = kNowMs;

    std::unique_ptr<QmlScene> open()
    {
        // Replaces the model of an earlier case. The loops keep their scene inside the loop body,
        // so no QML still points to the model destroyed here.
        model = std::make_unique<PinGateModel>(
            backend, [this] { return core::UtcTime::fromMilliseconds(nowMs); });
        auto scene = std::make_unique<QmlScene>(kScene, QSize {420, 720},
            QVariantMap {{"gateModel", QVariant::fromValue(model.get())}});
        model->load();
        scene->settleLayout();
        return scene;
    }
    // Empty for a missing or hidden item, so comparing with "" checks that no message is on the
    // screen.
    QString text(QmlScene &scene, const char *name)
    {
        auto *item = scene.item(name);
        return item && item->isVisible() ? item->property("text").toString() : QString();
    }
    bool shown(QmlScene &scene, const char *name)
    {
        auto *item = scene.item(name);
        return item && item->isVisible();
    }
};

TEST_F(PinGateScreenTest, TheSixDigitPinUnlocksFromTheKeysAndTheKeyboard)
{
    auto scene = open();
    EXPECT_EQ(text(*scene, "pinGateTitle"), "Введите PIN");
    EXPECT_EQ(model->pinLength(), 6);
    scene->screenshot("pin_gate_enter_pin");

    // Three digits fill the dots numbered 0 to 2, and pin-dot-3 stays empty.
    for (const char *key : {"pinKey1", "pinKey2", "pinKey3"})
        scene->click(scene->item(key));
    EXPECT_EQ(model->pin(), "123");
    EXPECT_TRUE(scene->item("pin-dot-2")->property("filled").toBool());
    EXPECT_FALSE(scene->item("pin-dot-3")->property("filled").toBool());
    scene->screenshot("pin_gate_three_digits");
    scene->click(scene->item("pinKeyBackspace"));
    EXPECT_EQ(model->pin(), "12");
    EXPECT_TRUE(backend->sent.empty());

    // After a click the keyboard goes on into the same digits; letters never arrive.
    scene->type(scene->item("pinPadInput"), "3a4-56");
    // The pad held "12" after the backspace; "3a4-56" adds 3456 and loses the letter and the
    // hyphen. The sixth digit sends the PIN without a button.
    EXPECT_EQ(backend->sent, std::vector<std::string> {"123456"});
    EXPECT_EQ(model->pin(), "");
    // Accepting the PIN in the backend opens no session here, so the test does the host's part and
    // tells the model that it is unlocked.
    model->setUnlocked(true);
    scene->settleLayout();
    EXPECT_TRUE(shown(*scene, "home"));
    EXPECT_FALSE(shown(*scene, "pinGateScreen"));
}

// A paste into the pad keeps the digits it brings, cut to the PIN's length, and completes the PIN
// when it fills it; one that brings no new digit changes nothing and sends nothing.
TEST_F(PinGateScreenTest, APasteKeepsItsDigitsCutToThePinsLength)
{
    // The third column is what gets sent and the fourth what stays in the pad. "12" with "34-56"
    // pasted makes 123456, which is sent and cleared; "3 4" makes 34, which is too short and
    // stays.
    const struct
    {
        const char *typed;
        const char *pasted;
        std::vector<std::string> sent;
        const char *left;
    } cases[] = {
        {"", "12 34 56", {"123456"}, ""},
        {"", "1234567890", {"123456"}, ""},
        {"12", "34-56", {"123456"}, ""},
        {"12", "pin", {}, "12"},
        {"", "3 4", {}, "34"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.typed) + " + " + c.pasted);
        // The cases share one backend, so PINs sent by the previous one have to go before the
        // comparison.
        backend->sent.clear();
        auto scene = open();
        scene->type(scene->item("pinPadInput"), QString::fromUtf8(c.typed));
        QGuiApplication::clipboard()->setText(QString::fromUtf8(c.pasted));
        // The shortcut goes to the window and not to a named item, so it takes the path of a real
        // key press to whatever holds the focus.
        QTest::keyClick(&scene->window(), Qt::Key_V, Qt::ControlModifier);
        scene->settleLayout();
        EXPECT_EQ(backend->sent, c.sent);
        EXPECT_EQ(model->pin().toStdString(), c.left);
    }
}

// The keyboard types into the pad without a click first: when the gate opens, and after a lock
// took the focus away with the page that had it.
TEST_F(PinGateScreenTest, TheKeyboardTypesIntoThePadWithoutAClick)
{
    auto scene = open();
    // Sends the key events to the window and names no item. The digits arrive in the pad only if
    // it already has the focus, which is what this test is about.
    const auto typeKeys = [&](const QString &digits) {
        for (const QChar c : digits) {
            QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
            QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
            QCoreApplication::sendEvent(&scene->window(), &press);
            QCoreApplication::sendEvent(&scene->window(), &release);
        }
        scene->settleLayout();
    };
    typeKeys("12");
    EXPECT_EQ(model->pin(), "12") << "on opening";
    // Takes back both digits, so that "35" after the lock can be compared exactly.
    scene->click(scene->item("pinKeyBackspace"));
    scene->click(scene->item("pinKeyBackspace"));

    model->setUnlocked(true);
    scene->settleLayout();
    ASSERT_TRUE(shown(*scene, "home"));
    scene->item("home")->forceActiveFocus(); // the page the user was on
    // Plays the host's lock: the locking state covers the page first, then the session is gone,
    // then the lock step ends.
    model->setLocking(true);
    scene->settleLayout();
    model->setUnlocked(false);
    model->setLocking(false);
    // The digits must not be sent before the pad is back. A visible and enabled key shows that
    // entry is open again.
    ASSERT_TRUE(spinUntil([&] {
        auto *key = scene->item("pinKey1");
        return key && key->isVisible() && key->isEnabled();
    }));
    typeKeys("35");
    EXPECT_EQ(model->pin(), "35") << "after a lock";
}

// A call over the lock takes its input away (the root view disables the layer under the call) and
// its own items hold the keyboard meanwhile; once the call is gone the lock takes the keyboard
// again, whether it showed before the call or closed under it.
TEST_F(PinGateScreenTest, TheLockTakesTheKeyboardAgainOnceACallOverItIsGone)
{
    // Two screens with different fields to focus: revision 3 with a PIN configured shows the pad,
    // and revision 0 without one shows the first-PIN form.
    const struct
    {
        const char *name;
        PinProtocolStatus server;
        const char *field;
    } cases[] = {
        {"the pad", {3, true, false, std::nullopt}, "pinPadInput"},
        {"the first PIN", {0, false, false, std::nullopt}, "pinGateNewPinInput"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        backend = std::make_shared<FakeBackend>();
        backend->server = c.server;
        auto scene = open();
        ASSERT_TRUE(spinUntil([&] {
            auto *field = scene->item(c.field);
            return field && field->hasActiveFocus();
        }));
        auto *gate = scene->item("pinGate");
        // Disabling the gate takes the focus from the field inside it, as a call's layer does.
        gate->setEnabled(false);
        // Gives the focus to an item outside the gate, so that the gate has to take it back itself
        // after it is enabled.
        scene->root()->forceActiveFocus(); // the call's own items
        scene->settleLayout();
        gate->setEnabled(true);
        ASSERT_TRUE(spinUntil([&] { return scene->item(c.field)->hasActiveFocus(); }));
        // The keys go wherever the focus is, with no field named. Both fields feed the model's
        // pin, so one check serves both cases.
        scene->keys("12");
        EXPECT_EQ(model->pin(), "12");
    }
}

// A refused PIN leaves the title and the keys where they were: only the message below appears.
// A lock-out is noted between the title and the (then blocked) keys.
TEST_F(PinGateScreenTest, ARefusedPinDoesNotMoveTheKeysAndALockOutIsNotedAboveThem)
{
    auto scene = open();
    // An item's rectangle in scene coordinates, so items with different parents can be compared.
    const auto box = [&](const char *name) {
        auto *item = scene->item(name);
        return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    };
    // Measured before the first refusal and compared for equality afterwards: even a small shift
    // of the title or the keys fails the test.
    const qreal title = box("pinGateTitle").top();
    const qreal key = box("pinKey5").top();
    scene->type(scene->item("pinPadInput"), "654321");
    ASSERT_EQ(text(*scene, "pinGateError"), "Неверный PIN.");
    ASSERT_FALSE(shown(*scene, "pinGateLockedOut"));
    EXPECT_EQ(box("pinGateTitle").top(), title);
    EXPECT_EQ(box("pinKey5").top(), key);

    // A minute after the clock's fixed time. The clock does not move in this test, so the lock-out
    // cannot run out during the checks.
    backend->lockedUntilAfterRefusal = core::UtcTime::fromMilliseconds(kNowMs + 60'000);
    // Six new digits fit because the first refusal emptied the pad.
    scene->type(scene->item("pinPadInput"), "654321");
    ASSERT_TRUE(shown(*scene, "pinGateLockedOut"));
    EXPECT_GE(box("pinGateLockedOut").top(), box("pinGateTitle").bottom());
    EXPECT_LE(box("pinGateLockedOut").bottom(), box("pinPad").top());
}

// Made before it is in a window, the gate and its question log nothing.
TEST_F(PinGateScreenTest, LoadsWithoutInterfaceErrors)
{
    // Created before the scene, so messages logged while the QML is being built are collected.
    testing_support::QmlWarnings warnings;
    {
        // The scene lives in this inner block and is gone before the messages are read, so those
        // from its tear-down count as well.
        auto scene = open();
        scene->screenshot("pin_gate_loaded_quietly");
    }
    EXPECT_TRUE(warnings.messages().isEmpty()) << warnings.messages().join('\n').toStdString();
}

// A refusal that locks entry shows the keys disabled and names the time; at that time they open.
TEST_F(PinGateScreenTest, ARefusedPinReloadsClearsThePadAndBlocksItUntilTheLockOutEnds)
{
    const qint64 until = kNowMs + 1500;
    backend->lockedUntilAfterRefusal = core::UtcTime::fromMilliseconds(until);
    auto scene = open();
    EXPECT_FALSE(shown(*scene, "pinGateLockedOut"));
    scene->type(scene->item("pinPadInput"), "654321");
    // One read by open() and one after the refusal; the second brings the lock-out time to the
    // screen.
    EXPECT_EQ(backend->statusReads, 2);
    EXPECT_EQ(model->pin(), "");
    EXPECT_EQ(text(*scene, "pinGateError"), "Неверный PIN.");
    // The server has judged this PIN, so sending the same digits again is not offered, unlike
    // after a lost connection.
    EXPECT_FALSE(shown(*scene, "pinGateResend"));
    // Formatted in local time as on the screen, so the expected text holds in whatever time zone
    // the test runs.
    const QString time = QDateTime::fromMSecsSinceEpoch(until).toLocalTime().toString("HH:mm");
    EXPECT_EQ(text(*scene, "pinGateLockedOut"),
        "После неверных попыток ввод PIN заблокирован до " + time + ".");
    EXPECT_FALSE(scene->item("pinKey1")->isEnabled());
    EXPECT_FALSE(scene->item("pinPadInput")->isEnabled());
    scene->screenshot("pin_gate_wrong_pin");
    // Tries the on-screen key and the keyboard input, since both could otherwise put digits into a
    // blocked pad.
    scene->click(scene->item("pinKey1"));
    scene->type(scene->item("pinPadInput"), "12");
    EXPECT_EQ(model->pin(), "") << "entry while blocked";

    // One millisecond past the end. Changing the clock sends no signal, so the wait leaves it to
    // the gate to notice that the time has come.
    nowMs = until + 1;
    ASSERT_TRUE(spinUntil([&] { return scene->item("pinKey1")->isEnabled(); }));
    EXPECT_FALSE(shown(*scene, "pinGateLockedOut"));
    scene->click(scene->item("pinKey1"));
    EXPECT_EQ(model->pin(), "1");
}

// The lock screen, open and locked out, narrow and wide at the largest text: every key and the
// note stay inside the window (pictures to look at).
TEST_F(PinGateScreenTest, TheLockScreenFitsNarrowAndWideWindowsAtTheLargestText)
{
    const struct
    {
        const char *name;
        QSize size;
    } windows[] = {{"narrow", {360, 640}}, {"wide", {1280, 800}}};
    for (const auto &w : windows) {
        SCOPED_TRACE(w.name);
        // A new backend for each window size, because the refusal in the previous round left a
        // lock-out in the old one's status.
        backend = std::make_shared<FakeBackend>();
        backend->lockedUntilAfterRefusal = core::UtcTime::fromMilliseconds(kNowMs + 600'000);
        auto scene = open();
        // The window and the root item are both resized, so the layout really has the size that
        // the boxes are checked against.
        scene->window().resize(w.size);
        scene->root()->setSize(w.size);
        scene->root()->setProperty("textScale", 1.3);
        scene->settleLayout();
        scene->screenshot(QStringLiteral("pin_gate_largest_text_") + w.name);
        scene->type(scene->item("pinPadInput"), "654321");
        ASSERT_TRUE(shown(*scene, "pinGateLockedOut"));
        scene->screenshot(QStringLiteral("pin_gate_locked_out_largest_text_") + w.name);
        for (const char *name : {"pinKey1", "pinKey0", "pinKeyBackspace", "pinGateLockedOut"}) {
            auto *item = scene->item(name);
            // The whole rectangle has to lie inside the window; a key cut off at an edge fails as
            // well.
            const QRectF box = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
            EXPECT_TRUE(QRectF(QPointF(), QSizeF(w.size)).contains(box)) << name;
        }
        // Puts the scale back through the same handler, so a Theme shared between scenes does not
        // carry 1.3 into the next one.
        scene->root()->setProperty("textScale", 1.0);
    }
}

TEST_F(PinGateScreenTest, AnOfflineUnlockKeepsTheDigitsForTheRetryButton)
{
    // With this set, even the right PIN fails, but as a lost connection and not as a refusal, so
    // the digits are worth keeping.
    backend->unlockFailure = std::make_exception_ptr(
        PinProtocolFailure("offline", "Нет связи с сервером. Повторите попытку."));
    auto scene = open();
    // A seventh digit on a full pad is cut off and sends nothing more.
    scene->type(scene->item("pinPadInput"), "1234567");
    EXPECT_EQ(backend->sent.size(), 1U);
    EXPECT_EQ(model->pin(), "123456");
    // The pad is full, so the digit keys are off until the PIN is sent again or shortened.
    EXPECT_FALSE(scene->item("pinKey7")->isEnabled());
    EXPECT_TRUE(shown(*scene, "pinGateResend"));
    scene->screenshot("pin_gate_offline");
    // The next try reaches the PIN check. The button sends the kept 123456 with nothing typed
    // again, and success empties the pad.
    backend->unlockFailure = nullptr;
    scene->click(scene->item("pinGateResend"));
    EXPECT_EQ(backend->sent.size(), 2U);
    EXPECT_EQ(model->pin(), "");
    EXPECT_EQ(text(*scene, "pinGateError"), "");
}

TEST_F(PinGateScreenTest, ALegacyDeviceWithoutPinOffersTheFirstPinOrDeclines)
{
    // Migration is required and the default legacy status has no PIN, so the gate asks for a first
    // one. Declining then goes through skip(), which takes no revision.
    backend->server = {7, false, true, std::nullopt};
    auto scene = open();
    EXPECT_EQ(text(*scene, "pinGateTitle"), "Установите основной PIN");
    EXPECT_EQ(text(*scene, "pinGateHint"),
        "Выберите шестизначный PIN. Его можно установить позже в настройках.");
    EXPECT_TRUE(shown(*scene, "pinGateFirstPin"));
    scene->screenshot("pin_gate_first_pin");
    scene->click(scene->item("pinGateSkip"));
    EXPECT_EQ(backend->skipped, 1);
}

TEST_F(PinGateScreenTest, ANewDeviceChecksItsFirstPinBeforeSettingItOrDeclines)
{
    // Revision 0 marks an account that has not decided about a PIN yet. The same answer with
    // revision 7 opens without asking, as OtherDecisionsAskNothing shows.
    backend->server = {0, false, false, std::nullopt};
    auto scene = open();
    ASSERT_EQ(text(*scene, "pinGateTitle"), "Установите основной PIN");
    // The keyboard starts in the "PIN" field.
    ASSERT_TRUE(spinUntil([&] {
        auto *field = scene->item("pinGateNewPinInput");
        return field && field->hasActiveFocus();
    }));
    // The length is checked before the match: "12345" twice is equal but too short and gets the
    // length message. 123456 and 123465 have the right length and fail on the comparison.
    const struct
    {
        const char *pin;
        const char *repeat;
        const char *error;
    } refused[] = {
        {"12345", "12345", "Введите ровно шесть цифр."},
        {"", "", "Введите ровно шесть цифр."},
        {"123456", "123465", "Коды не совпадают."},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.pin);
        model->setPin(c.pin);
        model->setRepeatPin(c.repeat);
        scene->click(scene->item("pinGateSave"));
        EXPECT_EQ(text(*scene, "pinGateError"), c.error);
        EXPECT_EQ(model->pin(), c.pin) << "both fields stay for a correction";
    }
    EXPECT_TRUE(backend->firstPins.empty());
    // Corrects the repeat alone; the first field still holds 123456 from the last refused case.
    model->setRepeatPin("123456");
    scene->click(scene->item("pinGateSave"));
    ASSERT_EQ(backend->firstPins.size(), 1U);
    // The PIN goes out with the revision the server reported, here 0.
    EXPECT_EQ(backend->firstPins[0], (std::pair<std::string, std::int64_t> {"123456", 0}));
    EXPECT_EQ(model->pin(), "");

    // The fake opens no session after a saved PIN, so the first-PIN screen is still there and its
    // decline can be tried in the same scene.
    scene->click(scene->item("pinGateSkip"));
    EXPECT_EQ(backend->declined, std::vector<std::int64_t> {0});
    EXPECT_EQ(backend->skipped, 0) << "not the legacy step";
}

// Escape on the first-PIN screen declines it as "Не сейчас" does, with the keyboard in the field;
// on the pad it does nothing.
TEST_F(PinGateScreenTest, EscapeDeclinesTheFirstPinOnly)
{
    // The last two columns are the expected declines: a legacy device counts one skip, a new one
    // passes its revision 0, and the pad does neither.
    const struct
    {
        const char *name;
        PinProtocolStatus server;
        int skipped;
        std::vector<std::int64_t> declined;
    } cases[] = {
        {"legacy device", {7, false, true, std::nullopt}, 1, {}},
        {"new device", {0, false, false, std::nullopt}, 0, {0}},
        {"the pad", {3, true, false, std::nullopt}, 0, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        backend = std::make_shared<FakeBackend>();
        backend->server = c.server;
        auto scene = open();
        // The key has to meet a focused field, so the window is made active before the test looks
        // for the focus.
        scene->window().requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&scene->window()));
        // Both the pad's field and the first-PIN fields have "Input" in their names, so one wait
        // serves the three cases.
        ASSERT_TRUE(spinUntil([&] {
            auto *item = scene->window().activeFocusItem();
            return item && item->objectName().contains("Input");
        }));
        scene->press(Qt::Key_Escape);
        EXPECT_EQ(backend->skipped, c.skipped);
        EXPECT_EQ(backend->declined, c.declined);
        EXPECT_TRUE(backend->sent.empty());
    }
}

TEST_F(PinGateScreenTest, OtherDecisionsAskNothing)
{
    struct Case
    {
        const char *name;
        PinProtocolStatus server;
        bool dismissed;
        int opened;
        int skipped;
    };
    // Revision 7 without a PIN or migration opens directly. A legacy device that has already
    // dismissed the offer takes the skip() step without showing it again.
    const Case cases[] = {
        {"device without PIN", {7, false, false, std::nullopt}, false, 1, 0},
        {"declined before", {7, false, true, std::nullopt}, true, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        backend = std::make_shared<FakeBackend>();
        backend->server = c.server;
        backend->dismissed = c.dismissed;
        auto scene = open();
        EXPECT_EQ(backend->opened, c.opened);
        EXPECT_EQ(backend->skipped, c.skipped);
        EXPECT_EQ(text(*scene, "pinGateError"), "");
        EXPECT_FALSE(shown(*scene, "pinPad"));
        EXPECT_FALSE(shown(*scene, "pinGateFirstPin"));
    }
}

// A history reset locks the session and then deletes the local data: the gate's reload meets the
// clean-up's refusal, keeps opening and opens once the clean-up has ended.
TEST_F(PinGateScreenTest, AnOpeningRefusedDuringACleanUpOpensOnceItEnds)
{
    // The answer of a device without PIN, so the load goes straight to openUnprotected() and meets
    // the clean-up there.
    backend->server = {7, false, false, std::nullopt};
    backend->cleaning = true;
    auto scene = open();
    // One refusal and no error on the screen: the gate waits in cleanupEnded() and does not keep
    // trying.
    EXPECT_EQ(backend->refusedOpenings, 1);
    EXPECT_EQ(text(*scene, "pinGateTitle"), "Открываем переписку…");
    EXPECT_EQ(text(*scene, "pinGateError"), "");
    EXPECT_FALSE(shown(*scene, "pinGateReload"));

    // Cleared before the signal, because the gate tries again once it is resumed and would be
    // refused a second time if this were still set.
    backend->cleaning = false;
    backend->cleaned.fire();
    EXPECT_TRUE(QTest::qWaitFor([&] { return backend->opened == 1; }, 5000));
    scene->settleLayout();
    // Still the first refusal, so the opening after the clean-up succeeded at its first try.
    EXPECT_EQ(backend->refusedOpenings, 1);
    EXPECT_EQ(text(*scene, "pinGateError"), "");
}

TEST_F(PinGateScreenTest, ARevokedDeviceOffersTheLocalLogOutAndAnotherFailureHidesIt)
{
    // The code "deviceRevoked" is what brings up the log-out button; the text is shown as it came.
    backend->loadFailure = std::make_exception_ptr(
        PinProtocolFailure("deviceRevoked", "Это устройство отключено от аккаунта."));
    auto scene = open();
    EXPECT_EQ(text(*scene, "pinGateTitle"), "Не удалось открыть переписку");
    EXPECT_TRUE(shown(*scene, "pinGateReload"));
    EXPECT_TRUE(shown(*scene, "pinGateLogout"));
    scene->screenshot("pin_gate_device_revoked");

    // Fails with an exception that carries no text for the screen. The general message appears,
    // and the log-out from the previous failure must not stay.
    backend->loadFailure = std::make_exception_ptr(std::runtime_error("socket"));
    scene->click(scene->item("pinGateReload"));
    EXPECT_EQ(text(*scene, "pinGateError"), "Не удалось открыть переписку. Повторите попытку.");
    EXPECT_FALSE(shown(*scene, "pinGateLogout"));
}

TEST_F(PinGateScreenTest, AnUnlockAfterACancelIsNotUsed)
{
    auto scene = open();
    // Setting the digits through the model does not send them; the pad's completion does that
    // through submitCompleted().
    model->setPin("123456");
    model->cancelAttempt(); // a lock or a clean-up
    // Plays a completion that arrives after the cancel. It must not reach the backend, and the
    // title is back to that of a load.
    model->submitCompleted();
    EXPECT_TRUE(backend->sent.empty()); // nothing is asked while the status reloads
    EXPECT_EQ(model->title(), "Открываем переписку…");
}

} // namespace

// A malformed server answer is worth a report at the step where it surfaced; other failures
// are not. The screen shows the failure's own text either way.
TEST_F(PinGateScreenTest, AMalformedAnswerIsReportedWithItsStep)
{
    // The code "invalidResponse" decides on the report. The same failure is used for the load and
    // for the unlock, so only the reported stage differs.
    const PinProtocolFailure malformed("invalidResponse", "Повреждён ответ протокола PIN.");
    backend->loadFailure = std::make_exception_ptr(malformed);
    auto scene = open();
    ASSERT_TRUE(spinUntil([&] { return !text(*scene, "pinGateError").isEmpty(); }));
    EXPECT_EQ(text(*scene, "pinGateError"), "Повреждён ответ протокола PIN.");
    EXPECT_EQ(backend->reports, std::vector {core::DiagnosticStage::pinLoad});

    backend->loadFailure = nullptr;
    backend->unlockFailure = std::make_exception_ptr(malformed);
    // With the load failure gone the gate reaches the pad, which the unlock step needs.
    model->load();
    ASSERT_TRUE(spinUntil([&] { return model->controls() == PinGateModel::Pad; }));
    model->setPin("123456");
    model->submitCompleted();
    ASSERT_TRUE(spinUntil([&] { return !model->busy() && !model->errorText().isEmpty(); }));
    // The list grows in order: the report from the load is still there and one from the unlock
    // follows it.
    EXPECT_EQ(backend->reports,
        (std::vector {core::DiagnosticStage::pinLoad, core::DiagnosticStage::pinUnlock}));

    // The counter-example: a lost connection at the same step. The PIN is sent a second time, but
    // the number of reports stays at two.
    backend->unlockFailure
        = std::make_exception_ptr(PinProtocolFailure("offline", "Нет связи с сервером."));
    model->setPin("123456");
    model->submit();
    EXPECT_EQ(backend->sent.size(), 2u);
    ASSERT_TRUE(spinUntil([&] { return !model->busy(); }));
    EXPECT_EQ(backend->reports.size(), 2u);
}

// Only the PIN's, the protocol's and the history's failures speak for themselves; a host call or
// a broken format at load shows the general text and goes to diagnostics.
TEST_F(PinGateScreenTest, LoadFailuresShowTheirOwnTextOnlyWhenItIsMeantForTheScreen)
{
    const char *general = "Не удалось открыть переписку. Повторите попытку.";
    // Covers the two answers separately: which text is shown and whether diagnostics hear of it.
    // The network case gets the general text without a report, so the one does not imply the
    // other.
    const struct
    {
        const char *why;
        std::exception_ptr failure;
        QString shown;
        bool reported;
    } cases[] = {
        {"the PIN's own", std::make_exception_ptr(pin::PinFailure("Неверный PIN.")),
            "Неверный PIN.", false},
        {"the history's own",
            std::make_exception_ptr(history::HistoryFailure("История недоступна.")),
            "История недоступна.", false},
        {"a broken format", std::make_exception_ptr(core::FormatError("status: not a number")),
            general, true},
        {"the keychain", std::make_exception_ptr(core::KeychainFailure(5, "locked")), general,
            true},
        {"a host step not provided", std::make_exception_ptr(std::bad_function_call()), general,
            true},
        {"the network", std::make_exception_ptr(std::runtime_error("socket")), general, false},
    };
    // One scene and model serve the whole table; each case loads again with its own failure.
    auto scene = open();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        backend->failureReports.clear();
        backend->loadFailure = c.failure;
        model->load();
        ASSERT_TRUE(spinUntil([&] { return !model->errorText().isEmpty(); }));
        EXPECT_EQ(model->errorText(), c.shown);
        // These reports arrive through reportFailure(), with the load as their stage, and not
        // through the call used for malformed protocol answers.
        EXPECT_EQ(backend->failureReports,
            c.reported ? std::vector {core::DiagnosticStage::pinLoad}
                       : std::vector<core::DiagnosticStage> {});
    }
}
