/*
 * Checks how an avatar is shown, first on the bare model and then in a rendered QML scene. The
 * model tests feed JPEG or broken bytes through an AvatarImages object, set the id, size and pixel
 * ratio, and wait for decoding to end before they judge the result. Decoding runs on after the
 * setters return, so an assertion about a new picture comes after settled() or spinUntil(). The
 * scene test reads the visible initials back by object name. Each test keeps its own AvatarImages,
 * declared ahead of the models or scene that point to it, so it outlives them.
 */
#include "costly_gif.h"
#include "features/photos/encoder/photo_encoder.h"
#include "features/photos/presentation/user_avatar_model.h"
#include "qml_scene.h"
#include "turn_watch.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QPainter>
#include <QSignalSpy>
#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>

// The plugin is linked statically, so it has to be imported here for "import App.Photos" in the
// scene to resolve.
Q_IMPORT_QML_PLUGIN(App_PhotosPlugin)

namespace photos::test {
namespace {

// Encodes in memory. The high quality keeps flat colours close enough to the source for near() to
// recognise them.
std::vector<std::uint8_t> jpeg(const QImage &image)
{
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 95);
    return {data.begin(), data.end()};
}

// A wide picture: red left third, green middle, blue right third.
QImage stripes(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.fillRect(0, 0, width / 3, height, Qt::red);
    // The middle stripe takes the rounding remainder: a width of 16 gives 5, 6 and 5, so no column
    // is left unpainted.
    painter.fillRect(width / 3, 0, width - 2 * (width / 3), height, Qt::green);
    painter.fillRect(width - width / 3, 0, width / 3, height, Qt::blue);
    return image;
}

// The model's decoding is over, whatever came of it.
bool settled(const UserAvatarModel &model)
{
    return spinUntil([&] { return !model.decoding(); });
}

// JPEG and scaling shift colours slightly, so each channel may differ by up to 39. A green of 216
// still matches 255, while 215 does not.
bool near(QRgb a, QColor b)
{
    return std::abs(qRed(a) - b.red()) < 40 && std::abs(qGreen(a) - b.green()) < 40
        && std::abs(qBlue(a) - b.blue()) < 40;
}

TEST(UserAvatarModelTest, PlaceholderFollowsNamesAndUserId)
{
    UserAvatarModel model;
    model.setUserId("a");
    model.setNickname("john.doe");
    EXPECT_EQ(model.initials(), "JD");
    EXPECT_EQ(model.topColor(), QColor::fromRgba(0xFF72D5FD));
    EXPECT_EQ(model.bottomColor(), QColor::fromRgba(0xFF2A9EF1));
    EXPECT_FALSE(model.hasImage());

    // The spy starts after the first names are set, so the final count of 4 covers just the four
    // setter calls below. The change from "a" to "A" is among them, although the colours stay the
    // same.
    QSignalSpy changed(&model, &UserAvatarModel::placeholderChanged);
    model.setDisplayName(QStringLiteral("  анна   петрова "));
    EXPECT_EQ(model.initials(), QStringLiteral("АП"));
    model.setUserId("A"); // the colours ignore case
    EXPECT_EQ(model.topColor(), QColor::fromRgba(0xFF72D5FD));
    // A display name of spaces counts as absent and the nickname takes over again. A nickname
    // without letters then leaves "?".
    model.setDisplayName("   ");
    EXPECT_EQ(model.initials(), "JD");
    model.setNickname("___");
    EXPECT_EQ(model.initials(), "?");
    EXPECT_EQ(changed.count(), 4);
}

TEST(UserAvatarModelTest, PictureIsDecodedAtThePixelSizeAndCovers)
{
    AvatarImages images;
    images.put("av-1", jpeg(stripes(300, 100)));
    UserAvatarModel model;
    model.setImages(&images);
    model.setSize(40.5);
    model.setPixelRatio(2);
    model.setAvatarId("av-1");
    ASSERT_TRUE(settled(model));
    ASSERT_TRUE(model.hasImage());
    // ceil(2 × 40.5), square, and the middle of the wide picture fills it.
    EXPECT_EQ(model.image().size(), QSize(81, 81));
    // Covering 81 × 81 scales 300 × 100 to 243 × 81, and the centre crop keeps columns 81 to 161,
    // which is the green stripe. If the picture were squeezed to fit instead, x = 5 would be red
    // and x = 75 blue.
    EXPECT_TRUE(near(model.image().pixel(5, 40), Qt::green));
    EXPECT_TRUE(near(model.image().pixel(75, 40), Qt::green));

    model.setSize(32);
    model.setPixelRatio(1);
    EXPECT_EQ(model.image().size(), QSize(81, 81)) << "the picture shown stays meanwhile";
    ASSERT_TRUE(settled(model));
    EXPECT_EQ(model.image().size(), QSize(32, 32));
    // Clearing the id drops the picture at once, so there is no wait here.
    model.setAvatarId("");
    EXPECT_FALSE(model.hasImage());
}

TEST(UserAvatarModelTest, AvatarArrivingLaterReplacesThePlaceholder)
{
    AvatarImages images;
    UserAvatarModel model;
    model.setImages(&images);
    model.setAvatarId("av-2");
    EXPECT_FALSE(model.hasImage());
    QSignalSpy changed(&model, &UserAvatarModel::imageChanged);
    // An arrival under a different id must not disturb this model.
    images.put("other", jpeg(stripes(60, 60)));
    EXPECT_EQ(changed.count(), 0);
    images.put("av-2", jpeg(stripes(60, 60)));
    ASSERT_TRUE(settled(model));
    EXPECT_EQ(changed.count(), 1);
    EXPECT_TRUE(model.hasImage());
}

// Bytes that do not decode, or claim more pixels than any avatar may have, leave the placeholder;
// so do sizes that are not a sensible number of pixels.
TEST(UserAvatarModelTest, BadBytesAndSizesKeepThePlaceholder)
{
    // A JPEG whose frame header claims 20000 × 20000.
    auto huge = jpeg(stripes(16, 16));
    // Finds the frame header marker, baseline or progressive. Height follows at offsets 5 and 6,
    // width at 7 and 8, high byte first: 0x4E20 is 20000. The bound i + 8 keeps the writes inside
    // the buffer.
    for (std::size_t i = 0; i + 8 < huge.size(); ++i)
        if (huge[i] == 0xFF && (huge[i + 1] == 0xC0 || huge[i + 1] == 0xC2)) {
            huge[i + 5] = 0x4E, huge[i + 6] = 0x20, huge[i + 7] = 0x4E, huge[i + 8] = 0x20;
            break;
        }
    const auto whole = jpeg(stripes(16, 16));
    // In order: no bytes, too few to be a picture, the oversized claim, and a real JPEG cut off
    // after 20 bytes.
    const std::vector<std::uint8_t> cases[]
        = {{}, {1, 2, 3}, huge, std::vector<std::uint8_t>(whole.begin(), whole.begin() + 20)};
    for (const auto &bytes : cases) {
        AvatarImages images;
        images.cache().put("bad", bytes);
        UserAvatarModel model;
        model.setImages(&images);
        model.setAvatarId("bad");
        ASSERT_TRUE(settled(model));
        EXPECT_FALSE(model.hasImage()) << bytes.size();
    }
    AvatarImages images;
    images.put("good", jpeg(stripes(16, 16)));
    // The picture is good, so only the size can keep it away. The id is set first, while the model
    // still has its usable default size, so the bad size must also override a decode already
    // begun.
    for (const qreal size : {0.0, -5.0, qInf(), qQNaN(), 100000.0}) {
        UserAvatarModel model;
        model.setImages(&images);
        model.setAvatarId("good");
        model.setSize(size);
        ASSERT_TRUE(settled(model));
        EXPECT_FALSE(model.hasImage()) << size;
    }
}

// A server's avatar built to be slow to decode leaves the window turning and ends in the
// placeholder, and shown again it costs no second wait; an ordinary avatar still shows.
TEST(UserAvatarModelTest, AnAvatarSlowToDecodeLeavesTheWindowFreeAndThePlaceholder)
{
    AvatarImages images;
    const QByteArray costly = testing_support::costlyGif(1'000'000);
    images.cache().put("slow", std::vector<std::uint8_t>(costly.begin(), costly.end()));
    images.put("good", jpeg(stripes(60, 60)));
    TurnWatch watch;
    QElapsedTimer clock;
    clock.start();
    UserAvatarModel slow;
    slow.setImages(&images);
    slow.setAvatarId("slow");
    UserAvatarModel good;
    good.setImages(&images);
    good.setAvatarId("good");
    // The setters may only start the work; a decode done inside them would show up here.
    EXPECT_LT(clock.elapsed(), 250 * testSlowdown());
    // The slow picture may use up the whole decode limit, so the wait allows that plus a margin
    // that grows on slow builds.
    const auto limit
        = std::chrono::milliseconds(PhotoEncoder::kDecodeLimitMs + 5000 * testSlowdown());
    ASSERT_TRUE(spinUntil([&] { return !slow.decoding() && !good.decoding(); }, limit));
    EXPECT_LT(watch.longestGap(), testSlowdown() > 1 ? 4000 : 250);
    EXPECT_FALSE(slow.hasImage());
    EXPECT_TRUE(good.hasImage());

    clock.restart();
    // A fresh model sharing only the AvatarImages: the earlier outcome has to be remembered
    // outside the first model for this to end quickly.
    UserAvatarModel again;
    again.setImages(&images);
    again.setAvatarId("slow");
    ASSERT_TRUE(settled(again));
    EXPECT_LT(clock.elapsed(), 1000 * testSlowdown());
    EXPECT_FALSE(again.hasImage());
}

// Draws one row per size, and the size is appended to each object name, as in "latin32". The
// images property is reached by climbing from the avatar through Row and Column to the root
// Rectangle, so another nesting level would break that path.
const QByteArray kScene = R"(
import QtQuick
import App.Photos
Rectangle {
    property AvatarImages images
    color: "#F4F5F7"
    Column {
        x: 16; y: 16; spacing: 16
        Repeater {
            model: [32, 96]
            Row {
                required property int modelData
                spacing: 12
                UserAvatar { objectName: "cyrillic" + modelData; size: modelData; userId: "u-1"
                             nickname: "anna"; displayName: "Анна Петрова" }
                UserAvatar { objectName: "latin" + modelData; size: modelData; userId: "u-2"
                             nickname: "john.doe" }
                UserAvatar { objectName: "single" + modelData; size: modelData; userId: "u-3"
                             nickname: "x"; displayName: "Мария" }
                UserAvatar { objectName: "unknown" + modelData; size: modelData; userId: "u-4"
                             nickname: "-._" }
                UserAvatar { objectName: "image" + modelData; size: modelData; userId: "u-5"
                             nickname: "pic"; avatarId: "av-5"; images: parent.parent.parent.images }
                UserAvatar { objectName: "missing" + modelData; size: modelData; userId: "u-6"
                             nickname: "olga.k"; avatarId: "av-none"; images: parent.parent.parent.images }
            }
        }
    }
}
)";

QString initialsOf(app_testing::QmlScene &scene, const QString &name)
{
    auto *avatar = scene.item(name.toUtf8().constData());
    if (!avatar)
        return "<none>";
    auto *text = avatar->findChild<QQuickItem *>("avatarInitials");
    auto *placeholder = avatar->findChild<QQuickItem *>("avatarPlaceholder");
    return placeholder && placeholder->isVisible() && text ? text->property("text").toString()
                                                           : "<picture>";
}

TEST(UserAvatarViewTest, PlaceholdersAndPictureInTwoSizes)
{
    AvatarImages images;
    QImage face(400, 400, QImage::Format_RGB32);
    face.fill(QColor("#3B6EA5"));
    {
        // The inner block ends the painter before the image is encoded.
        QPainter painter(&face);
        painter.setBrush(QColor("#F2C94C"));
        painter.setPen(Qt::NoPen);
        painter.drawEllipse(QPointF(200, 170), 90, 90);
        painter.drawEllipse(QPointF(200, 430), 170, 150);
    }
    images.put("av-5", jpeg(face));
    app_testing::QmlScene scene(kScene, {680, 180}, {{"images", QVariant::fromValue(&images)}});
    ASSERT_TRUE(spinUntil([&] {
        return initialsOf(scene, "image32") == "<picture>"
            && initialsOf(scene, "image96") == "<picture>";
    }));
    for (const char *size : {"32", "96"}) {
        EXPECT_EQ(initialsOf(scene, QString("cyrillic") + size), QStringLiteral("АП"));
        EXPECT_EQ(initialsOf(scene, QString("latin") + size), "JD");
        EXPECT_EQ(initialsOf(scene, QString("single") + size), QStringLiteral("М"));
        EXPECT_EQ(initialsOf(scene, QString("unknown") + size), "?");
        EXPECT_EQ(initialsOf(scene, QString("image") + size), "<picture>");
        // These are the initials of "olga.k", not a status: no picture was stored for "av-none",
        // so the placeholder stays.
        EXPECT_EQ(initialsOf(scene, QString("missing") + size), "OK");
    }
    auto *big = scene.item("cyrillic96");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->width(), 96);
    scene.screenshot("user_avatar_sizes");
}

} // namespace
} // namespace photos::test
