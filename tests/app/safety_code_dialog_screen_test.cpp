// The safety-code dialog offscreen: the emoji view, the detailed view whose drawn QR code reads
// back as the own code, a mismatch, and a confirmation.
#include "core/presentation/qr_codes.h"
#include "core/presentation/qr_scanner.h"
#include "features/chats/application/safety_codes.h"
#include "features/chats/presentation/safety_code_dialog.h"
#include "qml_scene.h"

#include <QSignalSpy>
#include <QtQml/qqmlextensionplugin.h>

// Refers to the static QML plugin by name, so the linker keeps it and "import App.Chats" in the
// scenes finds its types.
Q_IMPORT_QML_PLUGIN(App_ChatsPlugin)

using namespace chats;
using namespace presentation;
using app_testing::QmlScene;

namespace {

// The model arrives as the root's property "code", and the dialog is visible from the start, so a
// test can look for its parts without opening it first.
const QByteArray kDialogScene = R"(
import QtQuick
import QtQuick.Controls
import App.Chats
Rectangle {
    id: scene
    color: "#F5FBF6"
    property var code
    // The dialog lives in the window's overlay: it reaches the scene by its id.
    SafetyCodeDialog { id: dialog; code: scene.code; visible: true }
}
)";

// Two accounts as id and key pairs, the own side first. The last test swaps the pairs to get the
// code as the peer's device shows it.
SafetyCodes codes()
{
    return computeSafetyCodes("a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d",
        "BQECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g", "5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9",
        "BWVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoOE");
}

} // namespace

TEST(SafetyCodeDialogScreenTest, ShowsBothViewsAndItsQrCodeReadsBack)
{
    const auto own = codes();
    // Declared before the scene and so destroyed after it: the scene holds only a pointer to the
    // model. The other tests keep the same order.
    SafetyCodeDialogModel model(QString::fromStdString(own.display),
        QString::fromStdString(own.scannable), QStringLiteral("Борис Петров"), true, false);
    QmlScene scene(kDialogScene, {420, 820}, {{"code", QVariant::fromValue(&model)}});
    ASSERT_TRUE(scene.item("safetyEmoji"));
    EXPECT_TRUE(scene.item("safetyEmoji")->isVisible());
    EXPECT_TRUE(scene.item("safetyConfirmedMark")->isVisible());
    scene.screenshot(QStringLiteral("safety_code_emoji"));

    scene.click(scene.item("safetyToggle"));
    EXPECT_TRUE(model.details());
    auto *qr = scene.item("qrCode");
    ASSERT_TRUE(qr);
    scene.screenshot(QStringLiteral("safety_code_details"));
    // The item's own origin is turned into scene coordinates, because the grab below covers the
    // whole window and has to be cut down to the QR code. The cut is in image pixels, which match
    // scene units at a device pixel ratio of 1.
    const QPointF corner = qr->mapToScene(QPointF(0, 0));
    const QImage shown = scene.window().grabWindow().copy(
        QRect(corner.toPoint(), QSize(int(qr->width()), int(qr->height()))));
    // Reading the grabbed pixels proves that the code as drawn can be scanned, which a look at the
    // item's properties would not.
    EXPECT_EQ(readQrCode(shown), QString::fromStdString(own.scannable));

    QSignalSpy finished(&model, &SafetyCodeDialogModel::finished);
    scene.click(scene.item("safetyConfirmDigits"));
    // There is no waiting here: the signal has to have come by the time the click returns.
    ASSERT_EQ(finished.size(), 1);
    EXPECT_EQ(finished[0][0].toString(), "full");
}

TEST(SafetyCodeDialogScreenTest, MismatchLeavesOnlyClosing)
{
    const auto own = codes();
    SafetyCodeDialogModel model(QString::fromStdString(own.display),
        QString::fromStdString(own.scannable), QStringLiteral("Борис"), false, false);
    QmlScene scene(kDialogScene, {420, 820}, {{"code", QVariant::fromValue(&model)}});
    scene.click(scene.item("safetyReject"));
    EXPECT_TRUE(scene.item("safetyMismatch")->isVisible());
    EXPECT_FALSE(scene.item("safetyConfirmEmoji")->isEnabled());
    scene.screenshot(QStringLiteral("safety_code_mismatch"));
    // The mismatch must hold in the other view too, so switching to the digits gives no way round
    // the disabled emoji confirmation.
    scene.click(scene.item("safetyToggle"));
    EXPECT_FALSE(scene.item("safetyConfirmDigits")->isEnabled());

    // The display code "123" cannot be shown as a safety code, though the scannable one is whole.
    // With nothing to compare, rejecting is disabled as well as confirming.
    SafetyCodeDialogModel broken(QStringLiteral("123"), QString::fromStdString(own.scannable),
        QStringLiteral("Борис"), false, false);
    QmlScene second(kDialogScene, {420, 700}, {{"code", QVariant::fromValue(&broken)}});
    EXPECT_TRUE(second.item("safetyCodeUnavailable")->isVisible());
    EXPECT_FALSE(second.item("safetyConfirmEmoji")->isEnabled());
    EXPECT_FALSE(second.item("safetyReject")->isEnabled());
    second.screenshot(QStringLiteral("safety_code_unavailable"));
}

// Without a camera the page says so; a picture handed to it is read like a frame, once.
TEST(SafetyCodeDialogScreenTest, ScannerPageWithoutACameraStillReadsPictures)
{
    const QByteArray page = R"(
import QtQuick
import Vesk.Presentation
QrScannerScreen { titleText: "QR собеседника" }
)";
    QmlScene scene(page, {420, 600});
    ASSERT_TRUE(scene.root());
    // The scanner screen is itself the root. The signal is looked up by its text in the run-time
    // meta-object, as the test has no C++ type for the screen.
    QSignalSpy answered(scene.root(), SIGNAL(answered(QString)));
    auto *error = scene.item("scannerError");
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->isVisible());
    EXPECT_EQ(error->property("text").toString(), QStringLiteral("Камера недоступна."));
    scene.screenshot(QStringLiteral("safety_scanner_no_camera"));

    const QString code = QString::fromStdString(codes().scannable);
    auto *scanner = scene.root()->findChild<QrScanner *>("qrScanner");
    ASSERT_TRUE(scanner);
    // The result tells only that the picture was taken for reading; the answer comes later through
    // the event loop, hence the wait.
    EXPECT_TRUE(scanner->offer(qrImage(code, 4)));
    ASSERT_TRUE(spinUntil([&] { return !answered.isEmpty(); }));
    // Offered only after the first answer has arrived, so it is the finished page that refuses it,
    // not one still busy reading.
    EXPECT_FALSE(scanner->offer(qrImage(QStringLiteral("другой"), 4)));
    // The condition is never true, so this simply runs events for 100 ms and gives a wrong second
    // answer time to show up before the count.
    spinUntil([] { return false; }, std::chrono::milliseconds(100));
    ASSERT_EQ(answered.size(), 1);
    EXPECT_EQ(answered[0][0].toString(), code);
}

// The dialog as the chat screen opens it, with the scanner page over it. This computer has no
// camera: leaving the page without a code brings the dialog back with the way that is left, the
// full code by eye; a picture of the peer's code read on the page still confirms.
TEST(SafetyCodeDialogScreenTest, AScanWithoutACameraOffersTheFullCodeByEye)
{
    const QByteArray scene = R"(
import QtQuick
import App.Chats
Item {
    id: scene
    property var code
    ChatScreenDialogs {
        objectName: "dialogs"
        anchors.fill: parent
        screenModel: QtObject {
            property bool avatarViewable: false
            function safetyCode() { return scene.code }
        }
    }
}
)";
    const auto own = codes();
    // The same two accounts with the pairs swapped: the peer's scannable code, which the own model
    // has to accept as a match.
    const QString peer = QString::fromStdString(computeSafetyCodes(
        "5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9", "BWVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoOE",
        "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d", "BQECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g")
                                                    .scannable);
    enum class Way { Picture, Arrow, Escape };
    // Each way gets a new model and view, since a pass ends with the model finished or done.
    for (const Way way : {Way::Picture, Way::Arrow, Way::Escape}) {
        SCOPED_TRACE(way == Way::Picture ? "a picture of the peer's code"
                : way == Way::Arrow      ? "left with the arrow"
                                         : "left with Escape");
        SafetyCodeDialogModel model(QString::fromStdString(own.display),
            QString::fromStdString(own.scannable), QStringLiteral("Борис"), false, false);
        QmlScene view(scene, {420, 820}, {{"code", QVariant::fromValue(&model)}});
        ASSERT_TRUE(view.root());
        QMetaObject::invokeMethod(view.item("dialogs"), "showSafetyCode");
        // The dialog's parts are not there at once after the call, so wait for one before
        // clicking.
        ASSERT_TRUE(spinUntil([&] { return view.item("safetyToggle") != nullptr; }));
        view.click(view.item("safetyToggle"));
        view.click(view.item("safetyScanButton"));
        ASSERT_TRUE(model.scanning());
        QrScanner *scanner = nullptr;
        // The page too appears over several turns of the event loop. Both the scanner and the back
        // arrow are awaited, as the ways below use one or the other.
        ASSERT_TRUE(spinUntil([&] {
            scanner = view.root()->findChild<QrScanner *>("qrScanner");
            return scanner != nullptr && view.item("scannerBack") != nullptr;
        }));
        ASSERT_TRUE(view.item("scannerError"));
        EXPECT_EQ(view.item("scannerError")->property("text").toString(),
            QStringLiteral("Камера недоступна."));
        if (way == Way::Picture) {
            QSignalSpy finished(&model, &SafetyCodeDialogModel::finished);
            EXPECT_TRUE(scanner->offer(qrImage(peer, 4)));
            ASSERT_TRUE(spinUntil([&] { return !finished.isEmpty(); }));
            EXPECT_EQ(finished[0][0].toString(), "full");
            // A successful scan leaves no word about the missing camera behind.
            EXPECT_EQ(model.message(), "");
            // Lets events run on for 300 ms before the view and the model are destroyed at the end
            // of this pass.
            spinUntil([] { return false; }, std::chrono::milliseconds(300));
            continue;
        }
        if (way == Way::Arrow)
            view.click(view.item("scannerBack"));
        else {
            // A key press needs an active window to reach the page; the click on the arrow does
            // without.
            view.window().requestActivate();
            ASSERT_TRUE(QTest::qWaitForWindowActive(&view.window()));
            view.press(Qt::Key_Escape);
        }
        // Leaving without a code only ends the scanning: it counts neither as a confirmation nor
        // as a mismatch, so the person can still decide.
        ASSERT_TRUE(spinUntil([&] { return !model.scanning(); }));
        EXPECT_FALSE(model.done());
        EXPECT_FALSE(model.mismatch());
        // The message item may not exist yet when the dialog comes back, so its presence is
        // checked before its visibility.
        ASSERT_TRUE(spinUntil([&] {
            auto *message = view.item("safetyMessage");
            return message && message->isVisible();
        }));
        EXPECT_EQ(view.item("safetyMessage")->property("text").toString(),
            QStringLiteral("Камера недоступна. Можно сравнить полный код вручную."));
        EXPECT_TRUE(view.item("safetyConfirmDigits")->isEnabled());
        view.screenshot(QStringLiteral("safety_code_no_camera"));
        view.click(view.item("safetyClose"));
        // Closing also makes the model done, so done() alone does not mean the code was confirmed.
        ASSERT_TRUE(spinUntil([&] { return model.done(); }));
        spinUntil([] { return false; }, std::chrono::milliseconds(300));
    }
}
