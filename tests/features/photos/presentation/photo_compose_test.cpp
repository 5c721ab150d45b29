/*
 * Drives the picker, the clipboard reader and the compose page through their public calls, with a
 * lambda or ClipboardHost in place of the system dialog and the host. The compose tests give
 * PhotoComposeModel raw image bytes, a send callback and a runtime from openRuntime, then turn the
 * event loop with spinUntil until the model's state changes. Some put a QmlScene over the same
 * model and act by mouse and keyboard. Locals are declared as flag, runtime, model, scene, so that
 * they are destroyed in the reverse order and nothing refers to a dead object.
 */
#include "core/channels/host_messenger.h"
#include "costly_gif.h"
#include "features/photos/application/photo_network_policy.h"
#include "features/photos/application/photo_picking.h"
#include "features/photos/application/photo_runtime.h"
#include "features/photos/crypto/photo_crypto.h"
#include "features/photos/data/photo_cache.h"
#include "features/photos/domain/photo_failure.h"
#include "features/photos/encoder/photo_encoder.h"
#include "features/photos/presentation/photo_compose_model.h"
#include "qml_scene.h"
#include "settle.h"
#include "turn_watch.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QPainter>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

namespace photos::test {
namespace {

// Encodes a filled image with a white ellipse in its middle as JPEG, through an in-memory buffer.
// The default 800 x 600 is what the preview width checks below expect.
std::vector<std::uint8_t> picture(QColor color, int width = 800, int height = 600)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(color);
    QPainter painter(&image);
    painter.setBrush(Qt::white);
    painter.drawEllipse(QRect(width / 4, height / 4, width / 2, height / 2));
    // Painting ends before save() reads the image; the painter would otherwise still be active on
    // it.
    painter.end();
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    return {data.begin(), data.end()};
}

// Fills in just the cache and the crypto, which is enough here because no test in this file
// uploads or exports. The runtime keeps a reference to `current`, so the caller's flag has to
// outlive it.
std::shared_ptr<PhotoRuntime> openRuntime(const QString &dir, bool &current)
{
    PhotoRuntime::Parts parts;
    parts.cache = std::make_shared<PhotoCache>(
        photoCacheDirectory(dir.toStdString(), "aaaaaaaa-1111-4111-8111-111111111111", 1));
    parts.crypto = PhotoCrypto::create();
    return std::make_shared<PhotoRuntime>("aaaaaaaa-1111-4111-8111-111111111111", 1,
        std::move(parts), [&current] { return current; });
}

// Also true for an empty vector, so a photo wiped by clearing passes as well as one overwritten
// with zeros.
bool allZero(const std::vector<std::uint8_t> &bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](auto b) { return b == 0; });
}

TEST(ChatPhotoPickerTest, LimitsCountAndSizeAndStopsWhenLocked)
{
    QTemporaryDir dir;
    // resize() sets the length without writing image data. The cases below expect such files to be
    // picked, so picking looks at the size and not at whether the content is an image.
    const auto file = [&](const QString &name, qint64 size) {
        QFile out(dir.filePath(name));
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        EXPECT_TRUE(out.resize(size));
        return out.fileName();
    };
    const auto small = file("a.jpg", 100);
    const auto limit = file("limit.jpg", ChatPhotoPicker::kMaxFileBytes);
    // One byte past the limit; together with `limit` it pins the boundary: exactly kMaxFileBytes
    // passes, one more is refused.
    const auto over = file("over.jpg", ChatPhotoPicker::kMaxFileBytes + 1);
    QStringList chosen;
    bool active = true;
    // The dialog reads `chosen` when it is asked, so a case sets its answer by assigning to that
    // variable before pick().
    ChatPhotoPicker picker([&chosen]() -> QCoro::Task<QStringList> {
        auto answer = chosen;
        co_return answer;
    });
    // `active` is read through a reference while the pick runs, so clearing it locks the next pick
    // without making a new picker.
    const auto pick = [&](PhotoSource source = PhotoSource::Gallery) {
        return settle(picker.pick([&active] { return active; }, source));
    };
    // Reduces an outcome to one string, so that successes and refusals can stand in the same
    // table.
    const auto message = [](const auto &outcome) {
        const auto failure = outcome.template failure<PhotoFailure>();
        return failure ? failure->message() : std::string("succeeded");
    };

    // `chosen` is still empty here: a dialog left without a choice is a success with no photos,
    // not a failure.
    EXPECT_TRUE(pick().value->empty()) << "cancelled";
    // The appended empty list adds nothing, so the first case has 10 entries. The entries repeat
    // one path, and 11 of them are refused, so duplicates count towards the limit.
    const std::vector<std::pair<QStringList, std::string>> cases {
        {QStringList(10, small) << QStringList(), "succeeded"},
        {QStringList(11, small), "Выберите не больше 10 фотографий."},
        {{small, limit}, "succeeded"},
        {{small, over}, "Выберите фотографии размером до 30 МБ каждая."},
    };
    for (const auto &[files, expected] : cases) {
        chosen = files;
        EXPECT_EQ(message(pick()), expected) << files.size();
    }
    chosen = {small, limit};
    // The result keeps the order of the choice: index 1 is the file of the full limit, read whole.
    EXPECT_EQ(pick().value->at(1).size(), std::size_t(ChatPhotoPicker::kMaxFileBytes));
    // `chosen` still holds two acceptable files, so the refusal comes from the source alone.
    EXPECT_EQ(message(pick(PhotoSource::Camera)), "Съёмка фото доступна на Android и iOS.");
    active = false;
    EXPECT_EQ(message(pick()), "Приложение заблокировано. Введите PIN.");

    // Dialog errors by their code.
    active = true;
    for (const auto &[dialogCode, text] : std::vector<std::pair<QString, std::string>> {
             {"create_error",
                 "Не удалось подготовить фото на устройстве. Повторите позже или перезапустите "
                 "приложение."},
             {"denied", "Не удалось выбрать фотографии. Проверьте доступ к галерее."}}) {
        // The init-capture copies the code into the closure: before C++20 a structured binding
        // cannot be captured by its name.
        ChatPhotoPicker failing([code = dialogCode]() -> QCoro::Task<QStringList> {
            // The co_return after the throw is never reached but makes the lambda a coroutine.
            // Without it the exception would leave the call itself instead of being carried by the
            // task to whoever awaits it.
            throw PickerError {code};
            co_return QStringList();
        });
        EXPECT_EQ(message(settle(failing.pick([] { return true; }, PhotoSource::Gallery))), text);
    }
}

// Answers "readImage" with what the test puts there.
class ClipboardHost final : public core::HostMessenger
{
public:
    // Replies on a later turn of the event loop, so the reader has to wait for it. The answer is
    // copied into the timer's lambda, so changing the field afterwards does not alter a reply
    // under way.
    void send(const QString &channel, const QString &method, const QVariant &,
        core::ChannelReplyCallback reply) override
    {
        EXPECT_EQ(channel, "zemaro/photo_clipboard");
        EXPECT_EQ(method, "readImage");
        QTimer::singleShot(0, [reply, answer = answer] { reply(answer); });
    }
    void setHandler(const QString &, core::ChannelHandler) override { }
    core::ChannelReply answer;
};

// The result nests two optionals: the outer one is set on success, the inner one is empty when the
// clipboard has no image.
TEST(PhotoClipboardTest, AnswersAreBoundedAndRefusalsNamed)
{
    auto host = std::make_shared<ClipboardHost>();
    PhotoClipboard clipboard(host);
    const auto read = [&] { return settle(clipboard.read()); };
    host->answer = core::ChannelReply::success();
    EXPECT_EQ(*read().value, std::nullopt);
    // A reply with zero bytes counts as no image, the same as a reply with no value.
    host->answer = core::ChannelReply::success(QByteArray());
    EXPECT_EQ(*read().value, std::nullopt);
    host->answer = core::ChannelReply::success(QByteArray(PhotoClipboard::kMaxBytes, 'x'));
    EXPECT_EQ(read().value->value().size(), std::size_t(PhotoClipboard::kMaxBytes));
    // One byte more than the length accepted just above.
    host->answer = core::ChannelReply::success(QByteArray(PhotoClipboard::kMaxBytes + 1, 'x'));
    EXPECT_EQ(
        read().failure<PhotoFailure>()->message(), "Фотография слишком большая: максимум 30 МБ.");
    // The host's own "tooLarge" code gives the general reading failure; the text with the size
    // limit belongs to the reader's own check of the bytes.
    host->answer = core::ChannelReply::error("tooLarge", "too large");
    EXPECT_EQ(read().failure<PhotoFailure>()->message(),
        "Не удалось прочитать изображение из буфера обмена.");
    // A host that does not answer this channel is treated as an empty clipboard, so pasting there
    // is not an error.
    host->answer = core::ChannelReply::noHandler();
    EXPECT_EQ(*read().value, std::nullopt);
}

// The first run sends photos 1 and 2 and fails on the third; the second run must go on from the
// third without repeating the first two.
TEST(PhotoComposeTest, FailureMidwayResumesWithTheNextPhoto)
{
    QTemporaryDir dir;
    bool current = true;
    auto runtime = openRuntime(dir.path(), current);
    std::vector<std::vector<std::uint8_t>> photos;
    // Hues 0, 60, 120, 180 and 240 give five different pictures.
    for (int i = 0; i < 5; ++i)
        photos.push_back(picture(QColor::fromHsv(i * 60, 200, 200)));
    std::vector<QString> sent;
    bool failThird = true;
    PhotoComposeModel model(
        photos,
        [&](std::vector<std::uint8_t> photo, QString caption) -> QCoro::Task<void> {
            // Thrown before the caption is recorded, so the failed attempt leaves `sent` at 2. The
            // flag is cleared first, which lets the retry of the same photo pass.
            if (sent.size() == 2 && failThird) {
                failThird = false;
                throw std::runtime_error("network");
            }
            EXPECT_FALSE(photo.empty());
            sent.push_back(caption);
            co_return;
        },
        runtime);
    QSignalSpy finished(&model, &PhotoComposeModel::finished);
    EXPECT_EQ(model.title(), QStringLiteral("Фотографии (5)"));
    // Previews arrive after the constructor returns, so preview() is read once the count is
    // complete.
    ASSERT_TRUE(spinUntil([&] { return model.previewsReady() == 5; }));
    EXPECT_EQ(model.preview(0).width(), 800);
    model.setCaption(2, QStringLiteral("  третья  "));
    model.send();
    // This wait depends on send() raising sending() before it returns; otherwise it would end at
    // once.
    ASSERT_TRUE(spinUntil([&] { return !model.sending(); }));
    EXPECT_EQ(model.sentCount(), 2);
    // The callback threw a plain runtime_error, so its text "network" is not shown and the page
    // reports the progress instead.
    EXPECT_EQ(model.errorText(),
        QStringLiteral("Отправлено 2 из 5. Повторите отправку оставшихся фотографий."));
    EXPECT_EQ(model.sendLabel(), QStringLiteral("Отправить оставшиеся"));
    model.send();
    ASSERT_TRUE(spinUntil([&] { return finished.count() == 1; }));
    // The signal carries the total over both runs, 2 + 3 = 5, not the three sent by the last one.
    EXPECT_EQ(finished.at(0).at(0).toInt(), 5);
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[2], QStringLiteral("  третья  ")) << "the caption goes unchanged";
}

TEST(PhotoComposeTest, ALockWipesThePhotosAndDismissesThePage)
{
    QTemporaryDir dir;
    bool current = true;
    auto runtime = openRuntime(dir.path(), current);
    PhotoComposeModel model(
        {picture(Qt::red), picture(Qt::blue)},
        [](std::vector<std::uint8_t>, QString) -> QCoro::Task<void> { co_return; }, runtime);
    QSignalSpy dismissed(&model, &PhotoComposeModel::dismissed);
    // Closing the runtime is what a lock does to the page. The checks below run without turning
    // the event loop, so wiping and dismissal must be complete when close() returns.
    runtime->close();
    EXPECT_EQ(dismissed.count(), 1);
    EXPECT_TRUE(model.closed());
    for (const auto &photo : model.photos())
        EXPECT_TRUE(allZero(photo));
    EXPECT_TRUE(model.preview(0).isNull());
    // After the lock send() must not start: the photos it would pass on are wiped.
    model.send();
    EXPECT_FALSE(model.sending());
}

const QByteArray kScene = R"(
import QtQuick
import App.Photos
PhotoComposeScreen {
}
)";

TEST(PhotoComposeTest, Screen)
{
    QTemporaryDir dir;
    bool current = true;
    auto runtime = openRuntime(dir.path(), current);
    int calls = 0;
    // The third photo is three bytes that form no image, so it must show a problem in its preview
    // place.
    PhotoComposeModel model(
        {picture(QColor("#3B6EA5")), picture(QColor("#A5553B"), 600, 800), {1, 2, 3}},
        [&calls](std::vector<std::uint8_t>, QString) -> QCoro::Task<void> {
            // Photo 1 succeeds and photo 2 fails, which leaves sentCount() at 1 and the third
            // photo untried.
            if (++calls == 2)
                throw PhotoFailure("Не удалось записать фотографию. Проверьте свободное место.");
            // Keeps the first send open long enough for the checks of the busy button below.
            co_await QCoro::sleepFor(std::chrono::milliseconds(300));
        },
        runtime);
    app_testing::QmlScene scene(
        kScene, {480, 900}, {{"composeModel", QVariant::fromValue(&model)}});
    // The count reaches 3 although one picture is undecodable: a failed preview counts as ready
    // too.
    ASSERT_TRUE(spinUntil([&] { return model.previewsReady() == 3; }));
    scene.settleLayout();
    EXPECT_EQ(scene.item("photoPreviewProblem2")->property("text").toString(),
        QStringLiteral("Не удалось открыть изображение"));
    EXPECT_FALSE(scene.item("photoComposeSending")->isVisible());
    scene.screenshot("photo_compose");
    scene.click(scene.item("photoComposeSend"));
    // While a photo is prepared the button spins, names the photo and takes no press.
    scene.settleLayout();
    EXPECT_TRUE(scene.item("photoComposeSending")->isVisible());
    EXPECT_FALSE(scene.item("photoComposeSend")->isEnabled());
    EXPECT_EQ(scene.item("photoComposeSend")->property("text").toString(),
        QStringLiteral("Подготовка 1 из 3"));
    ASSERT_TRUE(spinUntil([&] { return !model.sending(); }));
    scene.settleLayout();
    EXPECT_FALSE(scene.item("photoComposeSending")->isVisible());
    scene.settleLayout();
    EXPECT_EQ(model.sentCount(), 1);
    scene.screenshot("photo_compose_failed");
}

// The page opens at once: each preview is decoded off the window's thread, one that cannot be
// decoded in time says so in its place, and the ordinary photo beside it previews and sends.
TEST(PhotoComposeTest, APictureSlowToDecodeNeitherHoldsThePageNorItsNeighbour)
{
    QTemporaryDir dir;
    bool current = true;
    auto runtime = openRuntime(dir.path(), current);
    const QByteArray costly = costlyGif(1'000'000);
    int sent = 0;
    // Created before the model and the scene, so a long stall while they are built is measured as
    // well.
    TurnWatch watch;
    QElapsedTimer clock;
    clock.start();
    PhotoComposeModel model(
        {picture(Qt::darkCyan), std::vector<std::uint8_t>(costly.begin(), costly.end())},
        [&](std::vector<std::uint8_t> photo, QString) -> QCoro::Task<void> {
            // The costly picture fails inside prepare(), so the counter below it rises for the
            // ordinary photo alone.
            co_await runtime->prepare(std::move(photo));
            ++sent;
        },
        runtime);
    app_testing::QmlScene scene(
        kScene, {480, 900}, {{"composeModel", QVariant::fromValue(&model)}});
    // Covers building both the model and the page: one second, stretched by the slowdown factor.
    EXPECT_LT(clock.elapsed(), 1000 * testSlowdown());
    scene.settleLayout();
    EXPECT_TRUE(scene.item("photoPreviewBusy1")->isVisible());
    EXPECT_FALSE(scene.item("photoPreviewProblem1")->isVisible());
    ASSERT_TRUE(spinUntil([&] { return model.previewsReady() >= 1; }));
    EXPECT_EQ(model.preview(0).width(), 800);
    // Waits for the decoder's own time limit plus a margin, since the costly picture is finished
    // only when that limit stops it.
    ASSERT_TRUE(spinUntil([&] { return model.previewsReady() == 2; },
        std::chrono::milliseconds(PhotoEncoder::kDecodeLimitMs + 5000 * testSlowdown())));
    // The event loop may pause for under 250 ms, or under 4000 ms on a slowed run; that allowance
    // is fixed and does not grow with the factor.
    EXPECT_LT(watch.longestGap(), testSlowdown() > 1 ? 4000 : 250);
    scene.settleLayout();
    const QString tooComplex = QString::fromUtf8(PhotoEncoder::kTooComplex);
    EXPECT_FALSE(scene.item("photoPreviewBusy1")->isVisible());
    EXPECT_TRUE(scene.item("photoPreviewProblem1")->isVisible());
    EXPECT_EQ(scene.item("photoPreviewProblem1")->property("text").toString(), tooComplex);
    EXPECT_FALSE(scene.item("photoPreviewProblem0")->isVisible());
    scene.screenshot("photo_compose_too_complex");

    // The ordinary photo goes; the costly one fails the same way, in the page's error line.
    scene.click(scene.item("photoComposeSend"));
    // First sees the sending begin, so that the next wait cannot pass before the click has taken
    // effect.
    ASSERT_TRUE(spinUntil([&] { return model.sending(); }));
    ASSERT_TRUE(spinUntil([&] { return !model.sending(); },
        std::chrono::milliseconds(PhotoEncoder::kDecodeLimitMs + 10000 * testSlowdown())));
    EXPECT_LT(watch.longestGap(), testSlowdown() > 1 ? 4000 : 250);
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(model.sentCount(), 1);
    EXPECT_EQ(model.errorText(), tooComplex);
}

// In a caption Enter makes a new line, Tab moves on to the next photo's caption instead of typing
// a tab, and Ctrl+Enter sends as the button does.
TEST(PhotoComposeTest, ACaptionKeepsEnterForLinesAndCtrlEnterSends)
{
    QTemporaryDir dir;
    bool current = true;
    auto runtime = openRuntime(dir.path(), current);
    std::vector<QString> sent;
    PhotoComposeModel model(
        {picture(Qt::red, 400, 200), picture(Qt::blue, 400, 200)},
        [&sent](std::vector<std::uint8_t>, QString caption) -> QCoro::Task<void> {
            sent.push_back(caption);
            co_return;
        },
        runtime);
    app_testing::QmlScene scene(
        kScene, {480, 900}, {{"composeModel", QVariant::fromValue(&model)}});
    // An item has active focus only in an active window, so the focus checks below need this
    // first.
    scene.window().requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&scene.window()));
    auto *first = scene.item("photoCaption0");
    ASSERT_TRUE(first);
    // Nothing was clicked: the first caption must take the focus by itself when the page opens.
    ASSERT_TRUE(spinUntil([&] { return first->hasActiveFocus(); }));
    scene.keys(QStringLiteral("первая"));
    scene.press(Qt::Key_Return);
    scene.keys(QStringLiteral("строка"));
    scene.press(Qt::Key_Tab);
    auto *second = scene.item("photoCaption1");
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->hasActiveFocus());
    EXPECT_EQ(first->property("text").toString(), QStringLiteral("первая\nстрока"));
    // The plain Enter and the Tab typed so far must not have started a send.
    EXPECT_TRUE(sent.empty());

    // Pressed while the second caption has the focus. This is the keypad's Enter, where the new
    // line above came from Return.
    QTest::keyClick(&scene.window(), Qt::Key_Enter, Qt::ControlModifier);
    ASSERT_TRUE(spinUntil([&] { return sent.size() == 2; }));
    EXPECT_EQ(sent[0], QStringLiteral("первая\nстрока"));
}

} // namespace
} // namespace photos::test
