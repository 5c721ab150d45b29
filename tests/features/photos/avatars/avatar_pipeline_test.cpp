/*
 * Drives a picked picture through the avatar path: the file is read under a size bound, normalised
 * to at most 1280 pixels a side, cropped by fractions and encoded as a square. The pipeline's
 * calls are coroutines, so the tests hand each task to settle() and then look at its value or its
 * AvatarFailure. Normalising comes before cropping, because the crop is computed from the
 * normalised width and height. The last test attaches several view models to one AvatarImages and
 * counts the requests that reach the gateway.
 */
#include "costly_gif.h"
#include "features/photos/avatars/avatar_api.h"
#include "features/photos/avatars/avatar_pipeline.h"
#include "features/photos/encoder/photo_encoder.h"
#include "features/photos/presentation/user_avatar_model.h"
#include "hostile_pictures.h"
#include "settle.h"
#include "turn_watch.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

namespace photos::test {
namespace {

std::vector<std::uint8_t> encoded(const QImage &image, const char *format)
{
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return {data.begin(), data.end()};
}

// QImageReader::size() takes the dimensions from the header, so the pixels are not decoded.
// Unreadable bytes give an invalid size, which cannot match an expected one.
QSize sizeOf(const std::vector<std::uint8_t> &bytes)
{
    QByteArray data(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    return QImageReader(&buffer).size();
}

TEST(AvatarCropTest, FrameTransformBecomesFractionsOfTheImage)
{
    struct Case
    {
        double scale, tx, ty;
        int width, height;
        double frame;
        // The initialisers run left, size, top. Size is a fraction of the image's width: 1280 x
        // 960 gives 960 / 1280 = 0.75, while a portrait picture gives 1.
        AvatarCrop expected;
    };
    // In the zoomed row the height of 960 fits the frame of 400, so the width is shown as 1280 *
    // 400 / 960 = 533.33. Left is then 400 / 2 / 533.33 = 0.375, top is 200 / 2 / 400 = 0.25 and
    // size is 0.75 / 2 = 0.375.
    const std::vector<Case> cases {
        // Unmoved and unzoomed: the shorter side fills the frame from the top-left corner.
        {1, 0, 0, 1280, 960, 400, {0, 0.75, 0}},
        {1, 0, 0, 960, 1280, 400, {0, 1, 0}},
        // Zoomed twice and moved to the middle of a landscape image.
        {2, -400, -200, 1280, 960, 400, {400.0 / 2 / 533.3333333, 0.375, 0.25}},
        // Moved past the edges or broken values stay within 0..1.
        {1, 100, 50, 1000, 1000, 300, {0, 1, 0}},
        {0.5, 0, 0, 1000, 1000, 300, {0, 1, 0}},
        {0, 0, 0, 1000, 1000, 300, {0, 1, 0}},
        {1, 0, 0, 0, 1000, 300, {0, 1, 0}},
    };
    for (const auto &c : cases) {
        const auto crop = avatarCropOf(c.scale, c.tx, c.ty, c.width, c.height, c.frame);
        SCOPED_TRACE(testing::Message() << c.scale << " " << c.tx << " " << c.width);
        EXPECT_NEAR(crop.left, c.expected.left, 1e-6);
        EXPECT_NEAR(crop.top, c.expected.top, 1e-6);
        EXPECT_NEAR(crop.size, c.expected.size, 1e-6);
    }
}

TEST(AvatarPipelineTest, NormalisesAndEncodesInWorkers)
{
    QImage photo(4000, 3000, QImage::Format_RGB32);
    photo.fill(Qt::darkGreen);
    auto normalized = settle(normalizeAvatar(encoded(photo, "JPEG")));
    ASSERT_TRUE(normalized.succeeded());
    EXPECT_EQ(normalized.value->width, 1280);
    EXPECT_EQ(normalized.value->height, 960);
    // The crop is an unmoved one, so the square is 960 pixels wide and has to be scaled down to
    // 512. The encoded result must also fit in 262144 bytes.
    auto avatar = settle(prepareAvatar(normalized.value->bytes,
        avatarCropOf(1, 0, 0, normalized.value->width, normalized.value->height, 400)));
    ASSERT_TRUE(avatar.succeeded());
    EXPECT_EQ(sizeOf(*avatar.value), QSize(512, 512));
    EXPECT_LE(avatar.value->size(), 262144u);

    const auto junk = settle(normalizeAvatar({1, 2, 3}));
    ASSERT_TRUE(junk.failedWith<AvatarFailure>());
    EXPECT_EQ(junk.failure<AvatarFailure>()->message(), "Не удалось открыть изображение.");
}

// A picked picture is decoded by the reader process under the photos' limits: one slow to decode
// is stopped at the time limit and one whose decoding would take hundreds of megabytes is refused
// from its header, while the window's thread turns.
TEST(AvatarPipelineTest, ADecodingTooCostlyIsStoppedOrRefused)
{
    const auto bytes = [](const QByteArray &data) {
        return std::vector<std::uint8_t>(data.begin(), data.end());
    };
    // The rows fail at different stages and so with different messages. 6324 x 6324 is about 40
    // million pixels, and a progressive JPEG keeps its coefficients for the whole picture: four
    // full-size components at two bytes each come to about 320 MB.
    const struct
    {
        const char *why;
        std::vector<std::uint8_t> source;
        std::string expected;
    } cases[] = {
        {"a GIF slow to decode", bytes(testing_support::costlyGif(1'000'000)),
            PhotoEncoder::kTooComplex},
        {"a progressive CMYK JPEG header of 6324x6324",
            bytes(testing_support::progressiveCmykJpeg(6324)), "Не удалось открыть изображение."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        QElapsedTimer clock;
        clock.start();
        // Created before the task starts, so that a decoding done on this thread would show up as
        // a long gap between turns of the event loop.
        testing_support::TurnWatch watch;
        const auto normalized = settle(normalizeAvatar(c.source));
        ASSERT_TRUE(normalized.failedWith<AvatarFailure>());
        EXPECT_EQ(normalized.failure<AvatarFailure>()->message(), c.expected);
        // The margin on top of the decoding limit covers starting and stopping the work, and grows
        // with testSlowdown() on slow builds.
        EXPECT_LT(clock.elapsed(), PhotoEncoder::kDecodeLimitMs + 2000 * testSlowdown());
        EXPECT_LT(watch.longestGap(), testSlowdown() > 1 ? 4000 : 250);
    }
}

TEST(AvatarPipelineTest, PickedFilesAreBoundedBeforeTheyAreRead)
{
    QTemporaryDir dir;
    // resize() sets the length without any content being written, which keeps a file at the limit
    // cheap to make. The file is closed when the lambda returns its path.
    const auto write = [&](const QString &name, qint64 size) {
        QFile file(dir.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        EXPECT_TRUE(file.resize(size));
        return file.fileName();
    };
    // The limit is inclusive: a file of exactly kMaxFileBytes is read whole and one byte more is
    // refused.
    const auto limit = write("limit.jpg", GalleryAvatarPicker::kMaxFileBytes);
    const auto over = write("over.jpg", GalleryAvatarPicker::kMaxFileBytes + 1);
    EXPECT_EQ(GalleryAvatarPicker::readFile(limit).size(),
        std::size_t(GalleryAvatarPicker::kMaxFileBytes));
    try {
        GalleryAvatarPicker::readFile(over);
        ADD_FAILURE() << "an over-long file was read";
    } catch (const AvatarFailure &failure) {
        EXPECT_EQ(failure.message(), "Файл слишком большой. Выберите фото до 30 МБ.");
    }
    EXPECT_THROW(GalleryAvatarPicker::readFile(dir.filePath("missing.jpg")), AvatarFailure);

    std::optional<QString> chosen;
    // The coroutine reads chosen through a reference, so the variable must outlive the picker, and
    // changing it between two calls changes the next answer. No value stands for a cancelled
    // dialog and gives an empty result, not a failure.
    GalleryAvatarPicker picker([&chosen]() -> QCoro::Task<std::optional<QString>> {
        auto answer = chosen;
        co_return answer;
    });
    EXPECT_EQ(*settle(picker.pick()).value, std::nullopt) << "cancelled";
    chosen = limit;
    // limit.jpg holds no picture, yet it is returned: picking bounds the file, and decoding is
    // left to normalizeAvatar().
    EXPECT_TRUE(settle(picker.pick()).value->has_value());
}

// Counts fetches; answers after a short pause so that views can ask meanwhile.
class CountingGateway final : public AvatarGateway
{
public:
    QCoro::Task<std::optional<std::vector<std::uint8_t>>> load(
        std::string userId, std::string avatarId) override
    {
        // Counted before the pause, so a request is visible as soon as it starts, even if it later
        // fails.
        ++loads;
        co_await QCoro::sleepFor(std::chrono::milliseconds(20));
        if (avatarId == "missing")
            co_return std::nullopt;
        if (avatarId == "broken")
            throw AvatarFailure("Не удалось загрузить фото.");
        QImage image(64, 64, QImage::Format_RGB32);
        image.fill(userId == "u1" ? Qt::red : Qt::blue);
        co_return encoded(image, "JPEG");
    }
    int loads = 0;
};

TEST(AvatarImagesTest, ViewsShareOneFetchAndKeepThePlaceholderOnFailure)
{
    // Declared before the views, which are given its address, so that it is destroyed after them.
    AvatarImages images;
    auto gateway = std::make_shared<CountingGateway>();
    images.setGateway([gateway] { return gateway; });
    std::vector<std::unique_ptr<UserAvatarModel>> views;
    // Three views want the same avatar and the other two get no picture, one through an empty
    // answer and one through an exception. That makes three distinct avatars and three loads.
    for (const char *avatar : {"a1", "a1", "a1", "missing", "broken"}) {
        auto view = std::make_unique<UserAvatarModel>();
        view->setUserId("u1");
        view->setSize(32);
        view->setAvatarId(avatar);
        view->setImages(&images);
        views.push_back(std::move(view));
    }
    // The pictures are decoded off the window's thread, one after another.
    ASSERT_TRUE(spinUntil(
        [&] { return views[0]->hasImage() && !views[1]->decoding() && !views[2]->decoding(); }));
    EXPECT_TRUE(views[1]->hasImage());
    EXPECT_TRUE(views[2]->hasImage());
    EXPECT_EQ(gateway->loads, 3) << "one fetch per avatar";
    // The condition is never true, so this simply turns the event loop for 60 ms, well past the
    // gateway's pause of 20 ms, to let both failures arrive.
    spinUntil([] { return false; }, std::chrono::milliseconds(60));
    EXPECT_FALSE(views[3]->hasImage());
    EXPECT_FALSE(views[4]->hasImage());
    // Asking again does not fetch again for this account.
    views[4]->setSize(48);
    // The new size makes the view whose load failed ask again; the count must stay at 3, so a
    // failure is remembered as well as a picture.
    EXPECT_EQ(gateway->loads, 3);
}

} // namespace
} // namespace photos::test
