/*
 * Shows photos sent by one account in the thumbnail, bubble and viewer models of another. The
 * fixture's sent() prepares and uploads a picture to a shared fake server, and a second runtime
 * with its own cache directory loads it from there. Tests steer the models by changing fixture
 * fields, which the runtime's and the models' callbacks read when called: whether the message
 * exists, the save path and the connection. The callbacks hold `this`, so runtimes and models must
 * not outlive the fixture. The save panel is tested apart, without a runtime.
 */
#include "core/diagnostics/global_diagnostics.h"
#include "core/state/container.h"
#include "costly_jpeg.h"
#include "features/accounts/application/account_providers.h"
#include "features/photos/application/photo_exporter.h"
#include "features/photos/application/photo_runtime.h"
#include "features/photos/application/photo_runtime_provider.h"
#include "features/photos/crypto/photo_crypto.h"
#include "features/photos/data/photo_cache.h"
#include "features/photos/encoder/photo_encoder.h"
#include "features/photos/presentation/photo_cache_tile_model.h"
#include "features/photos/presentation/photo_views.h"
#include "photo_runtime_fakes.h"
#include "qml_scene.h"
#include "turn_watch.h"

#include <QFile>
#include <QPainter>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace photos::test {
namespace {

// The account id goes into the cache directory, so the two accounts never find each other's files.
const char kAlice[] = "aaaaaaaa-1111-4111-8111-111111111111";
const char kBob[] = "bbbbbbbb-2222-4222-8222-222222222222";

// A 1600 x 1000 picture; the thumbnails expected below, 320 x 200, keep its 8:5 shape at a fifth
// of the size.
std::vector<std::uint8_t> landscape()
{
    QImage image(1600, 1000, QImage::Format_RGB32);
    image.fill(QColor("#5B8DB8"));
    QPainter painter(&image);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor("#2E5E3E"));
    painter.drawRect(0, 650, 1600, 350);
    painter.setBrush(QColor("#F6D55C"));
    painter.drawEllipse(QPointF(1200, 250), 120, 120);
    painter.end();
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 90);
    return {data.begin(), data.end()};
}

// Two accounts on one stand-in photo store: alice sends, bob's views show.
class PhotoViewsTest : public ::testing::Test
{
protected:
    // Makes a new runtime on each call, over the same fake server and connection monitor. Two
    // runtimes of one account are separate objects that share the cache directory, so the second
    // finds what the first has stored.
    std::shared_ptr<PhotoRuntime> runtimeOf(const char *account)
    {
        PhotoRuntime::Parts parts;
        parts.cache = std::make_shared<PhotoCache>(
            photoCacheDirectory(temp.path().toStdString(), account, 1));
        parts.crypto = PhotoCrypto::create();
        parts.client = server;
        parts.policy = std::make_shared<PhotoNetworkPolicy>(monitor);
        // The exporter's dialog answers with `chosen` as it is at the time of the save, so a test
        // sets the path before calling save().
        parts.exporter = std::make_shared<PhotoExporter>(
            [this](QString) -> QCoro::Task<std::optional<QString>> {
                auto answer = chosen;
                co_return answer;
            });
        return std::make_shared<PhotoRuntime>(
            account, 1, std::move(parts), [this] { return current; });
    }
    // Alice's runtime is closed before the return, so whatever bob shows afterwards has to come
    // from the server or from his own cache.
    PhotoDescriptor sent()
    {
        auto alice = runtimeOf(kAlice);
        auto descriptor = settle(alice->prepare(landscape()));
        EXPECT_TRUE(descriptor.succeeded());
        EXPECT_TRUE(settle(alice->upload(*descriptor.value)).succeeded());
        alice->close();
        return *descriptor.value;
    }
    // Reads `exists` anew at each question, so flipping the field deletes or restores the message
    // for models already made.
    PhotoAvailability availability()
    {
        return [this]() -> QCoro::Task<std::optional<bool>> { co_return exists; };
    }

    QTemporaryDir temp;
    std::shared_ptr<FakeMonitor> monitor = std::make_shared<FakeMonitor>();
    std::shared_ptr<FakeGateway> server = std::make_shared<FakeGateway>();
    bool current = true;
    bool exists = true;
    std::optional<QString> chosen;
};

TEST_F(PhotoViewsTest, ThumbnailWaitsOffWifiDownloadsOnTapAndForgetsOnLock)
{
    const auto descriptor = sent();
    EXPECT_EQ(server->blobs.size(), 1u) << "only the sealed blob is on the server";
    // Set before the thumbnail exists, because the thumbnail decides on its own at the start
    // whether to download.
    monitor->set({ConnectionKind::Mobile});
    auto bob = runtimeOf(kBob);
    PhotoThumbnailModel thumbnail(descriptor, bob, availability());
    ASSERT_TRUE(spinUntil([&] { return thumbnail.state() != "loading"; }));
    EXPECT_EQ(thumbnail.state(), "download");
    // Off Wi-Fi nothing may be fetched before the tap.
    EXPECT_EQ(server->gets, 0);
    // The size is rounded up to whole kilobytes: 2048 bytes give 2, 2049 give (2049 + 1023) / 1024
    // = 3.
    EXPECT_EQ(thumbnail.sizeLabel(),
        QStringLiteral("%1 КБ").arg((descriptor.byteLength() + 1023) / 1024));
    // The size on the page is known before any download, so the bubble need not jump when the
    // picture arrives.
    EXPECT_DOUBLE_EQ(thumbnail.displayWidth(), 320);
    EXPECT_DOUBLE_EQ(thumbnail.displayHeight(), 200);

    thumbnail.tap();
    // "ready" means the bytes are there; decoding follows separately, so the image is read once
    // both have finished.
    ASSERT_TRUE(spinUntil([&] { return thumbnail.state() == "ready" && !thumbnail.decoding(); }));
    EXPECT_EQ(thumbnail.image().size(), QSize(320, 200));
    // The first tap downloaded; only a tap on a ready photo asks for the viewer.
    QSignalSpy viewer(&thumbnail, &PhotoThumbnailModel::viewerRequested);
    thumbnail.tap();
    ASSERT_TRUE(spinUntil([&] { return viewer.count() == 1; }));
    // With the override on, a tap toggles the selection at once and the viewer's count stays at 1.
    thumbnail.setTapOverride(true);
    QSignalSpy selected(&thumbnail, &PhotoThumbnailModel::selectionToggled);
    thumbnail.tap();
    EXPECT_EQ(selected.count(), 1);
    EXPECT_EQ(viewer.count(), 1);

    // The checks follow without turning the event loop: closing the runtime must drop the bytes
    // and the image before it returns.
    bob->close();
    EXPECT_FALSE(thumbnail.hasBytes());
    EXPECT_TRUE(thumbnail.image().isNull());
    EXPECT_NE(thumbnail.state(), "ready");
}

TEST_F(PhotoViewsTest, ThumbnailOfARemovedMessageStaysUnavailable)
{
    const auto descriptor = sent();
    auto bob = runtimeOf(kBob);
    exists = false;
    // The message is asked about before the download, so a deleted one costs no request to the
    // server.
    PhotoThumbnailModel gone(descriptor, bob, availability());
    ASSERT_TRUE(spinUntil([&] { return gone.state() == "unavailable"; }));
    EXPECT_EQ(server->gets, 0);
    exists = true;
    PhotoThumbnailModel removed(descriptor, bob, availability());
    ASSERT_TRUE(spinUntil([&] { return removed.state() == "ready"; }));
    // remove() takes effect at once, and its bytes go with it.
    removed.remove();
    EXPECT_EQ(removed.state(), "unavailable");
    EXPECT_FALSE(removed.hasBytes());
    // Deleted while shown: a tap asks once more and opens no viewer.
    PhotoThumbnailModel tapped(descriptor, bob, availability());
    ASSERT_TRUE(spinUntil([&] { return tapped.state() == "ready"; }));
    QSignalSpy viewer(&tapped, &PhotoThumbnailModel::viewerRequested);
    exists = false;
    tapped.tap();
    ASSERT_TRUE(spinUntil([&] { return tapped.state() == "unavailable"; }));
    EXPECT_EQ(viewer.count(), 0);
    EXPECT_FALSE(tapped.hasBytes());
    exists = true;
    // Off Wi-Fi, a photo already in bob's cache still shows.
    monitor->set({ConnectionKind::Mobile});
    // A descriptor rebuilt from its fields and a fresh runtime share no object with the earlier
    // thumbnails, so what they have in common is bob's cache directory.
    PhotoThumbnailModel waiting(
        PhotoDescriptor(descriptor.id(), descriptor.key(), descriptor.width(), descriptor.height(),
            descriptor.byteLength()),
        runtimeOf(kBob), availability());
    ASSERT_TRUE(spinUntil([&] { return waiting.state() != "loading"; }));
    EXPECT_EQ(waiting.state(), "ready") << "already in bob's cache";
}

TEST_F(PhotoViewsTest, ViewerSavesAndClosesWhenTheMessageGoes)
{
    const auto descriptor = sent();
    auto bob = runtimeOf(kBob);
    PhotoViewerModel viewer(descriptor, bob, availability());
    ASSERT_TRUE(spinUntil([&] { return viewer.state() == "ready" && !viewer.decoding(); }));
    // The viewer decodes the photo at the full size its descriptor gives, unlike the reduced
    // thumbnail.
    EXPECT_EQ(viewer.image().size(), QSize(int(descriptor.width()), int(descriptor.height())));
    QSignalSpy notices(&viewer, &PhotoViewerModel::notice);
    // Has to be set before save(), which is when the exporter asks for the path.
    chosen = temp.filePath("saved.jpg");
    viewer.save();
    ASSERT_TRUE(spinUntil([&] { return notices.count() == 1; }));
    EXPECT_EQ(notices.at(0).at(0).toString(), QStringLiteral("Фотография сохранена"));
    EXPECT_TRUE(QFile::exists(*chosen));

    QSignalSpy removed(&viewer, &PhotoViewerModel::removed);
    // Nothing is called on the viewer after this: it has to ask about the message again by itself,
    // and notice the deletion within three seconds.
    exists = false;
    ASSERT_TRUE(spinUntil([&] { return removed.count() == 1; }, std::chrono::seconds(3)));
    EXPECT_EQ(viewer.state(), "removed");
    EXPECT_TRUE(viewer.image().isNull());
}

// The save panel asks the one dialog on screen: none leaves nothing waiting, the first of two
// answers for both, and a dialog that goes while asked cancels the save.
TEST(PhotoSavePanelTest, OneDialogOnScreenAnswersAndAGoneOneCancels)
{
    // One panel serves the whole process, so a request left waiting here would carry over into
    // other tests; the final asking() check guards against that.
    auto &panel = PhotoSavePanel::instance();
    auto nobody = settle(panel.choose("a.jpg"));
    ASSERT_TRUE(nobody.succeeded());
    EXPECT_FALSE(*nobody.value);
    EXPECT_FALSE(panel.asking());

    // Held by pointer so that the test can destroy it in the middle of a request; `second` stays
    // to show that it is not asked instead.
    auto first = std::make_unique<PhotoSaveDialogModel>();
    PhotoSaveDialogModel second;
    QSignalSpy firstAsked(first.get(), &PhotoSaveDialogModel::openRequested);
    QSignalSpy secondAsked(&second, &PhotoSaveDialogModel::openRequested);
    // The outer optional tells whether the panel has answered at all, the inner one holds the path
    // or nothing for a cancelled save.
    std::optional<std::optional<QString>> answer;
    // The closure is a named local because the coroutine reaches its captures through it; a
    // temporary closure would be gone before the answer arrives.
    auto waiting = [&]() -> QCoro::Task<void> { answer = co_await panel.choose("b.jpg"); };
    core::detach(waiting());
    // The dialog made first hears the request first.
    ASSERT_EQ(firstAsked.count(), 1);
    EXPECT_EQ(secondAsked.count(), 0);
    // The request carries a suggested place as a local file URL that ends in the name given to
    // choose().
    const QUrl file(firstAsked[0][0].toString());
    EXPECT_TRUE(file.isLocalFile());
    EXPECT_EQ(file.fileName(), "b.jpg");
    // A second save while the dialog is open is refused at once.
    EXPECT_FALSE(*settle(panel.choose("c.jpg")).value);
    // The dialog hands back a URL, and the caller gets it as a local path.
    first->chosen(QUrl::fromLocalFile("/tmp/x/b.jpg").toString());
    ASSERT_TRUE(spinUntil([&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, QStringLiteral("/tmp/x/b.jpg"));

    // Without this the old answer would satisfy the next wait at once.
    answer.reset();
    core::detach(waiting());
    ASSERT_EQ(firstAsked.count(), 2);
    // Destroying the dialog that was asked must finish the request; the caller would otherwise
    // wait forever.
    first.reset();
    ASSERT_TRUE(spinUntil([&] { return answer.has_value(); }));
    EXPECT_FALSE(*answer) << "cancelled";
    EXPECT_FALSE(panel.asking());
    // The second dialog is still there, but the request is cancelled and not passed on to it.
    EXPECT_EQ(secondAsked.count(), 0);
}

class MemorySetting final : public PhotoCacheSetting
{
public:
    int megabytes() const override { return value; }
    QCoro::Task<std::optional<QString>> update(int next) override
    {
        // Stored before the signal goes out, so a listener that reads megabytes() on `changed`
        // sees the new value.
        value = next;
        emit changed();
        // No text means that the change was saved without an error.
        co_return std::nullopt;
    }
    // The cache tile is expected to show 500 as index 2 and to store 100 for index 0.
    int value = 500;
};

// The four models are required properties, so the scene can be created only when the test supplies
// them all.
const QByteArray kScene = R"(
import QtQuick
import QtQuick.Controls
import App.Photos
Rectangle {
    id: scene
    required property PhotoThumbnailModel waiting
    required property PhotoThumbnailModel shown
    required property PhotoMessageContentModel failed
    required property PhotoCacheTileModel tile
    color: "#F5FBF6"
    Column {
        x: 16; y: 16; spacing: 16; width: parent.width - 32
        Row {
            spacing: 16
            PhotoThumbnail { thumbnail: scene.waiting }
            PhotoThumbnail { thumbnail: scene.shown }
        }
        PhotoMessageContent { content: scene.failed }
        PhotoCacheTile { tile: scene.tile; width: parent.width }
    }
}
)";

TEST_F(PhotoViewsTest, Screens)
{
    const auto descriptor = sent();
    auto bob = runtimeOf(kBob);
    monitor->set({ConnectionKind::Mobile});
    // Both thumbnails show the same photo through the same runtime, but just `shown` is tapped, so
    // the scene can hold one that waits beside one that is open.
    PhotoThumbnailModel waiting(descriptor, bob, availability());
    PhotoThumbnailModel shown(descriptor, bob, availability());
    ASSERT_TRUE(spinUntil([&] { return shown.state() != "loading"; }));
    shown.tap();
    ASSERT_TRUE(spinUntil([&] {
        return shown.state() == "ready" && !shown.decoding() && waiting.state() != "loading";
    }));

    // A runtime that cannot be made: the bubble offers to open the photo again.
    core::state::Container container;
    auto setting = std::make_shared<MemorySetting>();
    container.overrideWithValue<PhotoCacheSetting>(photoCacheSettingProvider, setting);
    // With no active account there is nobody to open a runtime for, which brings the message
    // content to "failed".
    container.overrideWith(accounts::activeAccountProvider,
        [](core::state::Ref &) { return std::shared_ptr<accounts::StoredAccount>(); });
    PhotoMessageContentModel failed(container, descriptor, availability());
    ASSERT_TRUE(spinUntil([&] { return failed.state() == "failed"; }));
    PhotoCacheTileModel tile(container);
    EXPECT_EQ(tile.currentIndex(), 2);
    tile.choose(0);
    ASSERT_TRUE(spinUntil([&] { return setting->value == 100; }));
    EXPECT_EQ(tile.currentIndex(), 0);
    QSignalSpy notices(&tile, &PhotoCacheTileModel::notice);
    // In this container, with no account, clearing is expected to end in the notice of failure.
    tile.clear();
    ASSERT_TRUE(spinUntil([&] { return notices.count() == 1; }));
    EXPECT_EQ(notices.at(0).at(0).toString(), QStringLiteral("Не удалось очистить кеш фотографий"));

    app_testing::QmlScene scene(kScene, {720, 520},
        {{"waiting", QVariant::fromValue(&waiting)}, {"shown", QVariant::fromValue(&shown)},
            {"failed", QVariant::fromValue(&failed)}, {"tile", QVariant::fromValue(&tile)}});
    scene.screenshot("photo_thumbnails_and_cache_tile");

    PhotoViewerModel viewer(descriptor, bob, availability());
    ASSERT_TRUE(spinUntil([&] { return viewer.state() == "ready" && !viewer.decoding(); }));
    app_testing::QmlScene page(R"(
import QtQuick
import App.Photos
PhotoViewer {}
)",
        {480, 640}, {{"viewer", QVariant::fromValue(&viewer)}});
    page.screenshot("photo_viewer");
}

// A peer's photo built to be slow to decode (a valid JPEG within the photo limits) leaves the
// window turning: its thumbnail and its viewer show a spinner meanwhile and end with the broken
// picture, and an ordinary photo beside it still shows.
TEST_F(PhotoViewsTest, APhotoSlowToDecodeLeavesTheWindowFreeAndEndsBroken)
{
    const auto ordinary = sent();
    // The side of 1280 has to match the width and height declared when the photo is sealed below.
    const QByteArray costly = testing_support::costlyJpeg(1280, 400'000);
    // Sealed directly, without alice's prepare(), so that the slow JPEG reaches bob exactly as
    // built.
    auto sealed = PhotoCrypto::create()->seal(
        EncodedPhoto {std::vector<std::uint8_t>(costly.begin(), costly.end()), 1280, 1280});
    // Stands in for the upload: the store is keyed by the descriptor's id, which is how bob's
    // runtime asks for it.
    server->blobs[sealed.descriptor.id()] = sealed.bytes;
    auto bob = runtimeOf(kBob);
    // Starts before the models, so their construction and the whole decoding are measured.
    TurnWatch watch;
    PhotoThumbnailModel slow(sealed.descriptor, bob, availability());
    PhotoThumbnailModel shown(ordinary, bob, availability());
    PhotoViewerModel viewer(sealed.descriptor, bob, availability());
    app_testing::QmlScene scene(R"(
import QtQuick
import App.Photos
Row {
    id: scene
    required property PhotoThumbnailModel slow
    required property PhotoThumbnailModel shown
    spacing: 16
    PhotoThumbnail { objectName: "slow"; thumbnail: scene.slow }
    PhotoThumbnail { objectName: "shown"; thumbnail: scene.shown }
}
)",
        {720, 360}, {{"slow", QVariant::fromValue(&slow)}, {"shown", QVariant::fromValue(&shown)}});
    app_testing::QmlScene page(R"(
import QtQuick
import App.Photos
PhotoViewer {}
)",
        {480, 640}, {{"viewer", QVariant::fromValue(&viewer)}});
    // Both thumbnails have children of the same names, so the search starts from the named parent.
    // Gives null when the parent or the child is absent.
    const auto within = [&](const char *parent, const char *name) {
        auto *item = scene.item(parent);
        return item ? item->findChild<QQuickItem *>(QString::fromLatin1(name)) : nullptr;
    };
    // The bytes have arrived for both models while the decoding still runs, which is the moment
    // when the spinner must show.
    ASSERT_TRUE(spinUntil([&] { return slow.state() == "ready" && viewer.state() == "ready"; }));
    EXPECT_TRUE(slow.decoding());
    scene.settleLayout();
    ASSERT_TRUE(within("slow", "photoThumbnailDecoding"));
    EXPECT_TRUE(within("slow", "photoThumbnailDecoding")->isVisible());
    EXPECT_FALSE(within("slow", "photoThumbnailBroken")->isVisible());

    // Twice the decoder's limit, because the thumbnail and the viewer each have this photo to
    // decode, plus a margin for slow machines.
    const auto limit
        = std::chrono::milliseconds(2 * PhotoEncoder::kDecodeLimitMs + 10000 * testSlowdown());
    ASSERT_TRUE(spinUntil([&] { return !slow.decoding() && !viewer.decoding(); }, limit));
    EXPECT_LT(watch.longestGap(), testSlowdown() > 1 ? 4000 : 250);
    ASSERT_TRUE(spinUntil([&] { return !shown.decoding() && !shown.image().isNull(); }));
    EXPECT_EQ(shown.image().size(), QSize(320, 200));
    // A photo that could not be decoded is told by a null image with decoding over; the state
    // stays "ready", since it speaks of the bytes.
    EXPECT_TRUE(slow.image().isNull());
    EXPECT_EQ(slow.state(), "ready");
    EXPECT_TRUE(viewer.image().isNull());
    scene.settleLayout();
    EXPECT_FALSE(within("slow", "photoThumbnailDecoding")->isVisible());
    EXPECT_TRUE(within("slow", "photoThumbnailBroken")->isVisible());
    EXPECT_FALSE(within("shown", "photoThumbnailBroken")->isVisible());
    page.settleLayout();
    ASSERT_TRUE(page.item("photoViewerBroken"));
    EXPECT_TRUE(page.item("photoViewerBroken")->isVisible());
    scene.screenshot("photo_thumbnail_too_slow");
}

} // namespace
} // namespace photos::test
