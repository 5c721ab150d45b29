// The safety-code dialog's state and its QR codes: what the dialog draws reads back as the own
// code, a picture of the peer's code confirms, and any other picture or text does not.
#include "core/presentation/qr_codes.h"
#include "core/presentation/qr_scanner.h"
#include "features/chats/presentation/safety_code_dialog.h"
#include "settle.h"

#include <QPainter>
#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace chats;
using namespace presentation;

namespace {

// Ids and keys are fixed, so the two sides' codes come from the same four values in every test and
// differ only in whose id and key come first.
const std::string kAccount = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";
const std::string kPeer = "5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9";
const std::string kOwnKey = "BQECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g";
const std::string kRemoteKey = "BWVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoOE";

// The codes as the device of kAccount computes them: its own id and key first, the peer's second.
SafetyCodes own()
{
    return computeSafetyCodes(kAccount, kOwnKey, kPeer, kRemoteKey);
}

// The same two pairs swapped, which is what the peer's device would show. Its scannable value is
// the one that must confirm in a dialog opened with own().
SafetyCodes peers()
{
    return computeSafetyCodes(kPeer, kRemoteKey, kAccount, kOwnKey);
}

// The number is a parameter while the scannable value is taken from own(), so a test can pass an
// unreadable number and still have a dialog with a working QR code.
std::unique_ptr<SafetyCodeDialogModel> dialog(const std::string &number)
{
    return std::make_unique<SafetyCodeDialogModel>(QString::fromStdString(number),
        QString::fromStdString(own().scannable), QStringLiteral("Борис"), false, false);
}

// A photo of a screen: the code small, off centre, on a grey background.
QImage photographed(const QImage &code)
{
    QImage photo(900, 700, QImage::Format_RGB32);
    photo.fill(QColor(120, 125, 130));
    QPainter painter(&photo);
    // drawImage scales the code into a 300 by 300 square whose centre is (470, 330), while the
    // photo's centre is (450, 350). The reader therefore has to find the code and cope with
    // modules that no longer fall on whole pixels.
    painter.drawImage(QRect(320, 180, 300, 300), code);
    return photo;
}

} // namespace

// A line break replaces the space after each third group, so 60 digits give 12 groups in 4 lines
// of 3. Shorter input keeps its incomplete last group and gets no trailing separator: "1234567"
// becomes "12345 67", and "12345" stays as it is.
TEST(SafetyCodeDialogTest, FormatsTheNumberInGroupsOfFive)
{
    struct Case
    {
        QString digits;
        QString expected;
    };
    const QString sixty = QString::fromStdString(own().display);
    const std::vector<Case> cases {
        {sixty,
            sixty.mid(0, 5) + ' ' + sixty.mid(5, 5) + ' ' + sixty.mid(10, 5) + '\n'
                + sixty.mid(15, 5) + ' ' + sixty.mid(20, 5) + ' ' + sixty.mid(25, 5) + '\n'
                + sixty.mid(30, 5) + ' ' + sixty.mid(35, 5) + ' ' + sixty.mid(40, 5) + '\n'
                + sixty.mid(45, 5) + ' ' + sixty.mid(50, 5) + ' ' + sixty.mid(55, 5)},
        {"1234567", "12345 67"},
        {"12345", "12345"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(formatSafetyNumber(c.digits), c.expected) << c.digits.toStdString();
}

// Checks that the tiles the view receives are built from the table entries picked by
// safetyEmojiIndices(), in that order. Labels count from 1 while the loop counts from 0, so the
// first tile reads "1. " and then the name.
TEST(SafetyCodeDialogTest, EmojiFollowTheNumber)
{
    const auto model = dialog(own().display);
    ASSERT_TRUE(model->codeAvailable());
    const auto tiles = model->emoji();
    ASSERT_EQ(tiles.size(), 7);
    const auto indices = safetyEmojiIndices(own().display);
    for (int i = 0; i < 7; ++i) {
        const auto &entry = safetyEmojiTable()[static_cast<std::size_t>(indices[i])];
        const auto tile = tiles[i].toMap();
        EXPECT_EQ(tile["emoji"].toString(), QString::fromUtf8(entry.emoji));
        EXPECT_EQ(tile["label"].toString(),
            QString::number(i + 1) + ". " + QString::fromUtf8(entry.name));
    }
    // These entries are pinned by position. If the table were reordered, the loop above would
    // still pass, because it reads the same table, but the same number would then show different
    // emoji.
    EXPECT_EQ(QString::fromUtf8(safetyEmojiTable()[0].name), "Собака");
    EXPECT_EQ(QString::fromUtf8(safetyEmojiTable()[63].name), "Кнопка");
    EXPECT_EQ(QString::fromUtf8(safetyEmojiTable()[53].emoji), "✈️");
}

// First the drawing and reading functions alone, then the whole path from a scan request to the
// dialog's result. The plain reads come first so that a failure in the cases below can be told
// apart from a QR code that does not read.
TEST(SafetyCodeDialogTest, DrawnCodeReadsBackAndOnlyThePeersCodeConfirms)
{
    const QString ownCode = QString::fromStdString(own().scannable);
    EXPECT_EQ(readQrCode(qrImage(ownCode, 4)), ownCode);
    EXPECT_EQ(readQrCode(photographed(qrImage(ownCode, 4))), ownCode);
    EXPECT_EQ(readQrCode(QImage(64, 64, QImage::Format_RGB32)), std::nullopt);
    EXPECT_EQ(readQrCode(QImage()), std::nullopt);

    struct Case
    {
        const char *name;
        std::string number;
        QImage picture;
        bool confirms;
    };
    // A scan compares scannable codes, so the peer's code confirms even when the number is "123"
    // and cannot be shown. The last case uses the same two ids and keys but ties the peer's id to
    // the own key; it must fail, because the code covers which key belongs to whom.
    const std::vector<Case> cases {
        {"peer's code", own().display,
            photographed(qrImage(QString::fromStdString(peers().scannable), 4)), true},
        {"peer's code without a readable number", "123",
            qrImage(QString::fromStdString(peers().scannable), 3), true},
        {"own code shown back", own().display, qrImage(ownCode, 4), false},
        {"not Base64", own().display, qrImage(QStringLiteral("https://evil.example/?x=1"), 4),
            false},
        {"another chat's code", own().display,
            qrImage(QString::fromStdString(
                        computeSafetyCodes(kPeer, kOwnKey, kAccount, kRemoteKey).scannable),
                4),
            false},
    };
    for (const auto &c : cases) {
        const auto model = dialog(c.number);
        QSignalSpy finished(model.get(), &SafetyCodeDialogModel::finished);
        QrScanner scanner;
        // The two connections take the place of the camera view: a scan request hands the case's
        // picture to the scanner, and the text it detects goes back to the model. Both must exist
        // before scan() is called, or the request would reach nobody.
        QObject::connect(model.get(), &SafetyCodeDialogModel::scanRequested, &scanner,
            [&] { scanner.offer(c.picture); });
        QObject::connect(
            &scanner, &QrScanner::detected, model.get(), &SafetyCodeDialogModel::scanFinished);
        model->toggleDetails();
        model->scan();
        // The picture is read asynchronously, so the event loop has to run until the model leaves
        // the scanning state. Checking done() right after scan() would test the state before the
        // answer.
        EXPECT_TRUE(spinUntil([&] { return !model->scanning(); })) << c.name;
        EXPECT_EQ(model->done(), c.confirms) << c.name;
        EXPECT_EQ(model->mismatch(), !c.confirms) << c.name;
        if (c.confirms) {
            // A matching scan finishes the dialog by itself, with no call to finish(), and reports
            // the same "full" method as comparing the digits.
            ASSERT_EQ(finished.size(), 1) << c.name;
            EXPECT_EQ(finished[0][0].toString(), "full");
            EXPECT_EQ(model->result(), SafetyVerificationMethod::full);
        } else {
            // After a mismatch only closing is left.
            model->finish("full");
            // Neither method name may turn a mismatch into a confirmation. The empty string is the
            // way to close without a result, so done() becomes true while result() stays empty.
            model->finish("emoji");
            EXPECT_FALSE(model->done()) << c.name;
            model->finish("");
            EXPECT_TRUE(model->done());
            EXPECT_EQ(model->result(), std::nullopt);
        }
    }
}

// Each block builds its own model, because a finished or rejected one cannot be used to test the
// next rule.
TEST(SafetyCodeDialogTest, GivesOneResultAndGuardsTheScan)
{
    {
        const auto model = dialog(own().display);
        QSignalSpy finished(model.get(), &SafetyCodeDialogModel::finished);
        // The first finish() decides. The repeated close and the later "emoji" are ignored, so the
        // spy sees one signal and the closed dialog cannot become confirmed afterwards.
        model->finish("");
        model->finish("");
        model->finish("emoji");
        ASSERT_EQ(finished.size(), 1);
        EXPECT_EQ(finished[0][0].toString(), "");
        EXPECT_EQ(model->result(), std::nullopt);
    }
    {
        // "Не совпадают" blocks both confirmations, in either view.
        const auto model = dialog(own().display);
        model->reject();
        model->finish("emoji");
        model->toggleDetails();
        model->finish("full");
        EXPECT_FALSE(model->done());
        EXPECT_TRUE(model->mismatch());
    }
    {
        // An unreadable number: no emoji and no confirmation by eye.
        const auto model = dialog("12345x");
        EXPECT_FALSE(model->codeAvailable());
        EXPECT_TRUE(model->emoji().isEmpty());
        EXPECT_EQ(model->formattedNumber(), "");
        // The QR code does not depend on the number, so it can still be shown and scanned when
        // "12345x" is rejected.
        EXPECT_FALSE(model->qrRows().isEmpty());
        model->reject();
        model->finish("emoji");
        model->finish("full");
        EXPECT_FALSE(model->done());
        // With no readable number there was nothing to compare by eye, so reject() leaves no
        // mismatch behind.
        EXPECT_FALSE(model->mismatch());
    }
    {
        const auto model = dialog(own().display);
        QSignalSpy requests(model.get(), &SafetyCodeDialogModel::scanRequested);
        // The second call comes while the first scan is still running and must not ask for the
        // camera again.
        model->scan();
        model->scan();
        EXPECT_EQ(requests.size(), 1);
        // While scanning the view toggle and the digits confirmation wait.
        model->toggleDetails();
        EXPECT_FALSE(model->details());
        model->finish("full");
        EXPECT_FALSE(model->done());
        model->scanFailed();
        EXPECT_EQ(model->message(), "Камера недоступна. Можно сравнить полный код вручную.");
        EXPECT_FALSE(model->scanning());
        // A new scan clears the message; a result after the dialog left is dropped.
        model->scan();
        EXPECT_EQ(model->message(), "");
        model->dismissed();
        // This is the code that confirms in the test above, so only the earlier dismissed() can be
        // the reason that done() stays false.
        model->scanFinished(QString::fromStdString(peers().scannable));
        EXPECT_FALSE(model->done());
    }
}

// offer() returns whether the picture was taken. A picture is refused while another is being read
// and after an answer was given, so a camera can keep offering frames without causing a second
// detection.
TEST(SafetyCodeDialogTest, ScannerAnswersOnce)
{
    QrScanner scanner;
    QSignalSpy detected(&scanner, &QrScanner::detected);
    // One picture at a time: the next is taken once the blank one was read.
    EXPECT_TRUE(scanner.offer(QImage(200, 200, QImage::Format_RGB32)));
    EXPECT_FALSE(scanner.offer(qrImage(QStringLiteral("второй"), 4)));
    // The blank picture holds no code, so the scanner becomes free again without answering. The
    // offer is repeated until it is accepted, and the loop stops there, so this picture is taken
    // once.
    ASSERT_TRUE(spinUntil([&] { return scanner.offer(qrImage(QStringLiteral("первый"), 4)); }));
    ASSERT_TRUE(spinUntil([&] { return !detected.isEmpty(); }));
    EXPECT_FALSE(scanner.offer(qrImage(QStringLiteral("второй"), 4)));
    ASSERT_EQ(detected.size(), 1);
    EXPECT_EQ(detected[0][0].toString(), QStringLiteral("первый"));
    EXPECT_TRUE(scanner.answered());
}
