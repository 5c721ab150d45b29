/*
 * Runs the profile screen's model, alone and under its QML page, against an in-memory profile
 * service. The fixture overrides the account, the HTTP client and the gateway in a state container
 * before a model is made, and loaded() returns a model whose first load has ended. From there a
 * test edits the name or takes a picture through file choice, crop and upload, and then compares
 * what FakeProfiles recorded with what the model or the page shows. Scenes borrow the model by
 * pointer, so the model has to outlive them.
 */
#include "core/network/http_client_provider.h"
#include "core/state/container.h"
#include "features/accounts/application/account_providers.h"
#include "features/photos/avatars/avatar_pipeline.h"
#include "features/photos/presentation/profile_screen_model.h"
#include "features/photos/presentation/user_avatar_model.h"
#include "features/photos/profile/profile.h"
#include "features/photos/profile/profile_providers.h"
#include "qml_scene.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QPainter>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <ctime>
#include <functional>
#include <gtest/gtest.h>

namespace photos::test {
namespace {

const char kUser[] = "6c1d2e3f-4a5b-4c6d-8e7f-0a1b2c3d4e5f";

// Keeps one profile in memory and answers with copies of it, so a model sees a change only through
// an answer it receives. The updates are recorded for the tests to count and compare.
class FakeProfiles final : public ProfileGateway
{
public:
    QCoro::Task<Profile> load() override
    {
        // Counted before the failure, so failed loads are included in the total.
        ++loads;
        if (failLoad)
            throw ProfileFailure("Не удалось связаться с сервером. Проверьте соединение.");
        auto copy = profile;
        co_return copy;
    }
    // An empty optional removes the name; a blank name should arrive in this form and not as an
    // empty string.
    QCoro::Task<Profile> updateDisplayName(std::optional<std::string> name) override
    {
        names.push_back(name);
        profile.displayName = name;
        auto copy = profile;
        co_return copy;
    }
    QCoro::Task<Profile> updateAvatar(std::vector<std::uint8_t> jpeg) override
    {
        avatars.push_back(jpeg);
        // The same id is given for each upload, so a test tells uploads apart by the `avatars`
        // list and not by the id.
        profile.avatarId = "0b5e3c1a-7d2f-4e8a-9b6c-1f2e3d4c5b6a";
        auto copy = profile;
        co_return copy;
    }
    QCoro::Task<Profile> deleteAvatar() override
    {
        profile.avatarId.reset();
        auto copy = profile;
        co_return copy;
    }

    // Registered half an hour before the new year in UTC, so that a zone ahead of UTC shows
    // another day, month and year. There is no avatar at first.
    Profile profile {kUser, "alice.green", std::string("Алиса Зелёная"),
        core::UtcTime::parse("2024-12-31T23:30:00Z"), std::nullopt};
    std::vector<std::optional<std::string>> names;
    std::vector<std::vector<std::uint8_t>> avatars;
    int loads = 0;
    bool failLoad = false;
};

// A photo of someone: blue background, a light face and shoulders.
QImage portrait(int width, int height)
{
    // The shapes are placed by fractions of the size, so pictures of any size look alike. In 4000
    // x 3000 the head is centred at (1200, 1200) with a radius of 600.
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor("#3B6EA5"));
    QPainter painter(&image);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor("#F2C94C"));
    painter.drawEllipse(QPointF(width * 0.3, height * 0.4), height * 0.2, height * 0.2);
    // The centre lies below the lower edge, so only the upper part of the ellipse is seen, as
    // shoulders.
    painter.drawEllipse(QPointF(width * 0.3, height * 1.05), height * 0.38, height * 0.4);
    return image;
}

// The local time zone three hours ahead of UTC for one test.
class ZoneAhead
{
public:
    ZoneAhead()
        : m_previous(qgetenv("TZ"))
    {
        // In the POSIX form of TZ the sign is reversed: "UTC-3" is a zone three hours ahead of
        // UTC.
        qputenv("TZ", "UTC-3");
        // Makes the C library read the changed variable; setting it alone need not affect a zone
        // already loaded.
        tzset();
    }
    ~ZoneAhead()
    {
        // An empty saved value stands for a variable that was not set, so it is removed again and
        // not left behind as an empty one.
        if (m_previous.isEmpty())
            qunsetenv("TZ");
        else
            qputenv("TZ", m_previous);
        // Needed here as well, or later tests in the process could keep the shifted zone.
        tzset();
    }

private:
    QByteArray m_previous;
};

class ProfileScreenTest : public ::testing::Test
{
protected:
    // The overrides are in place before any model reads the container. The lambdas refer to the
    // fixture's fields, so all models of a test work with the same account and the same fake
    // service.
    ProfileScreenTest()
    {
        auto stored = accounts::StoredAccount::pending("alice.green", std::nullopt)
                          .activate(core::UtcTime::now());
        account = std::make_shared<accounts::StoredAccount>(stored);
        container.overrideWith(
            accounts::activeAccountProvider, [this](core::state::Ref &) { return account; });
        // With no HTTP client nothing can be downloaded, so an avatar that shows in these tests
        // must come from the local cache.
        container.overrideWith(core::httpClientProvider,
            [](core::state::Ref &) { return std::shared_ptr<core::HttpClient>(); });
        container.overrideWith(profileGatewayProvider,
            [this](core::state::Ref &) -> std::shared_ptr<ProfileGateway> { return profiles; });
    }

    // Waits until the first load has ended either way; the phase may be "loaded" or "failed", and
    // the caller checks which.
    std::unique_ptr<ProfileScreenModel> loaded()
    {
        auto model = std::make_unique<ProfileScreenModel>(container);
        EXPECT_TRUE(spinUntil([&] { return model->phase() != "loading"; }));
        return model;
    }

    // The path is the same each time, so a new picture overwrites the one before.
    QString pickedFile(const QImage &image)
    {
        const auto path = dir.filePath(QStringLiteral("picked.jpg"));
        EXPECT_TRUE(image.save(path, "JPEG", 90));
        return path;
    }

    QTemporaryDir dir;
    core::state::Container container;
    std::shared_ptr<accounts::StoredAccount> account;
    std::shared_ptr<FakeProfiles> profiles = std::make_shared<FakeProfiles>();
};

TEST_F(ProfileScreenTest, ShowsTheProfileWithTheLocalRegistrationDate)
{
    // Set before the model is made, so that the date is formatted in this zone.
    ZoneAhead zone;
    auto model = loaded();
    EXPECT_EQ(model->phase(), "loaded");
    EXPECT_EQ(model->nickname(), "alice.green");
    EXPECT_EQ(model->displayName(), QStringLiteral("Алиса Зелёная"));
    // 23:30 UTC on 31 December plus three hours is 02:30 on 1 January 2025.
    EXPECT_EQ(model->registeredText(), "01.01.2025");
    EXPECT_TRUE(model->avatarId().isEmpty());
}

TEST_F(ProfileScreenTest, AFailedLoadOffersARetry)
{
    profiles->failLoad = true;
    auto model = loaded();
    EXPECT_EQ(model->phase(), "failed");
    EXPECT_EQ(model->failureText(),
        QStringLiteral("Не удалось связаться с сервером. Проверьте соединение."));
    // The gateway reads the flag at each load, so the same model can now succeed.
    profiles->failLoad = false;
    model->retry();
    ASSERT_TRUE(spinUntil([&] { return model->phase() == "loaded"; }));
    // One load came from making the model and one from retry(); the failure must not cause further
    // attempts by itself.
    EXPECT_EQ(profiles->loads, 2);
}

TEST_F(ProfileScreenTest, NameEditorSavesRemovesAndRefusesLocally)
{
    auto model = loaded();
    QSignalSpy notices(model.get(), &ProfileScreenModel::notice);
    model->startEditing();
    EXPECT_TRUE(model->editing());
    // The editor opens with the current name, ready to be changed.
    EXPECT_EQ(model->editorText(), QStringLiteral("Алиса Зелёная"));

    // A name of 65 characters is refused on the device: the editor stays open with an error, and
    // the gateway records nothing.
    model->save(QString(65, QLatin1Char('x')));
    ASSERT_TRUE(spinUntil([&] { return !model->saving(); }));
    EXPECT_TRUE(model->editing());
    EXPECT_FALSE(model->errorText().isEmpty());
    EXPECT_TRUE(profiles->names.empty()) << "refused before sending";

    // A name of blanks means no name: the gateway gets an empty optional, and the name disappears
    // from the page.
    model->save(QStringLiteral("   "));
    ASSERT_TRUE(spinUntil([&] { return !model->saving(); }));
    ASSERT_EQ(profiles->names.size(), 1u);
    EXPECT_EQ(profiles->names[0], std::nullopt);
    EXPECT_FALSE(model->editing());
    EXPECT_TRUE(model->displayName().isEmpty());
    // Exactly one notice, from the save that went through; the refused one spoke in the editor's
    // error text instead.
    ASSERT_EQ(notices.count(), 1);
    EXPECT_EQ(notices.at(0).at(0).toString(), QStringLiteral("Имя сохранено"));
}

TEST_F(ProfileScreenTest, NewAvatarIsCroppedSentAndShownWithoutADownload)
{
    auto model = loaded();
    QSignalSpy crop(model.get(), &ProfileScreenModel::cropRequested);
    QSignalSpy notices(model.get(), &ProfileScreenModel::notice);

    // Leaving the crop page changes nothing and says nothing.
    model->avatarFileChosen(QUrl::fromLocalFile(pickedFile(portrait(4000, 3000))));
    // Busy from the moment the file is chosen, before it is decoded, and still busy while the crop
    // page is open.
    EXPECT_TRUE(model->avatarBusy());
    ASSERT_TRUE(spinUntil([&] { return crop.count() == 1; }));
    // The crop page works on a reduced copy: 4000 / 1280 = 3.125, and 3000 / 3.125 = 960, so the
    // shape is kept.
    EXPECT_EQ(model->cropImage().size(), QSize(1280, 960));
    model->cropCancelled();
    EXPECT_FALSE(model->avatarBusy());
    EXPECT_TRUE(profiles->avatars.empty());
    EXPECT_EQ(notices.count(), 0);

    model->avatarFileChosen(QUrl::fromLocalFile(pickedFile(portrait(4000, 3000))));
    // The spy goes on counting from the first choice, so the second request makes it 2.
    ASSERT_TRUE(spinUntil([&] { return crop.count() == 2; }));
    model->cropChosen(1, 0, 0, 400);
    // Covers the whole way from the crop through encoding to the gateway's answer; the model is
    // free again only at the end.
    ASSERT_TRUE(spinUntil([&] { return !model->avatarBusy(); }));
    ASSERT_EQ(profiles->avatars.size(), 1u);
    const auto &sent = profiles->avatars[0];
    QByteArray data(reinterpret_cast<const char *>(sent.data()), qsizetype(sent.size()));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    // QImageReader takes the size from the encoded data. Whatever the crop, the avatar that is
    // sent is expected to be a 512 x 512 square.
    EXPECT_EQ(QImageReader(&buffer).size(), QSize(512, 512));
    EXPECT_EQ(model->avatarId(), "0b5e3c1a-7d2f-4e8a-9b6c-1f2e3d4c5b6a");
    // The bytes just sent are stored under the new id, so the page needs no download, and none is
    // possible here.
    EXPECT_EQ(model->images()->bytes(model->avatarId()), sent) << "in the cache at once";
    QSignalSpy opened(model.get(), &ProfileScreenModel::avatarOpened);
    model->openAvatar();
    ASSERT_TRUE(spinUntil([&] { return opened.count() == 1; }));
    EXPECT_EQ(opened.at(0).at(0).value<QImage>().size(), QSize(512, 512));
    // A new avatar is its own confirmation: success gives no notice, so the next notice counted is
    // the one about the bad file.
    EXPECT_EQ(notices.count(), 0);

    // A file that is not an image is reported as a notice.
    QFile junk(dir.filePath("junk.jpg"));
    // The name ends in .jpg but the content is text, so the refusal has to come from reading the
    // data.
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write("not an image");
    junk.close();
    model->avatarFileChosen(QUrl::fromLocalFile(junk.fileName()));
    ASSERT_TRUE(spinUntil([&] { return notices.count() == 1; }));
    EXPECT_EQ(notices.at(0).at(0).toString(), QStringLiteral("Не удалось открыть изображение."));
    // A failure must release the busy state too, or no other picture could be chosen.
    EXPECT_FALSE(model->avatarBusy());

    model->deleteAvatar();
    ASSERT_TRUE(spinUntil([&] { return model->avatarId().isEmpty(); }));
}

const QByteArray kScene = R"(
import QtQuick
import App.Photos
ProfileScreen {
}
)";

TEST_F(ProfileScreenTest, Screens)
{
    ZoneAhead zone;
    auto model = loaded();
    // Shared by the first scene and by the one of the failed page at the end.
    QVariantMap properties {{"screenModel", QVariant::fromValue(model.get())}};
    {
        // Lives in an inner block, so this page is gone before the second one is built on the same
        // model.
        app_testing::QmlScene scene(kScene, {480, 640}, properties);
        auto *name = scene.item("profileName");
        ASSERT_TRUE(name);
        EXPECT_EQ(name->property("text").toString(), QStringLiteral("Алиса Зелёная"));
        scene.screenshot("profile_loaded");
        // The avatar's file dialog starts in the user's pictures (or home), not where the
        // program was started.
        auto *files = scene.root()->findChild<QObject *>("profileFileDialog");
        ASSERT_TRUE(files);
        const QUrl folder = files->property("folder").toUrl();
        EXPECT_EQ(folder, ProfileScreenModel::pictureFolder());
        EXPECT_TRUE(QDir(folder.toLocalFile()).exists());
        // The picture folder must differ from the working directory; the check would fail if the
        // program were started in that very folder.
        EXPECT_NE(QDir(folder.toLocalFile()), QDir::current());

        scene.click(scene.item("profileEditName"));
        EXPECT_TRUE(model->editing());
        // Saves through the model directly, since only the look of the error is wanted here.
        model->save(QString(65, QLatin1Char('x')));
        spinUntil([&] { return !model->saving(); });
        scene.settleLayout();
        scene.screenshot("profile_editing_error");
        // Closes the editor so that the crop page opens over the ordinary page.
        model->cancelEditing();

        model->avatarFileChosen(QUrl::fromLocalFile(pickedFile(portrait(1600, 1200))));
        auto *loader = scene.item("profileCropLoader");
        ASSERT_TRUE(loader);
        // The loader becomes active when the picture has been decoded, which happens after
        // avatarFileChosen() returns.
        ASSERT_TRUE(spinUntil([&] { return loader->property("active").toBool(); }));
        scene.settleLayout();
        // The frame starts on the middle of the landscape picture.
        auto *view = scene.item("avatarCropView");
        ASSERT_TRUE(view);
        // The part of the picture that does not fit the view's width. A centred frame has half of
        // it on the left: with a spare width of 100, contentX would be 50. The height fits, so
        // contentY is 0.
        const qreal spareX = view->property("contentWidth").toReal() - view->width();
        EXPECT_GT(spareX, 50);
        EXPECT_NEAR(view->property("contentX").toReal(), spareX / 2, 1);
        EXPECT_NEAR(view->property("contentY").toReal(), 0, 1);
        scene.screenshot("avatar_crop");
        scene.click(scene.item("avatarCropDone"));
        // The upload must have ended before the recorded avatars are counted and the page is
        // pictured with the new one.
        ASSERT_TRUE(spinUntil([&] { return !model->avatarBusy(); }));
        ASSERT_EQ(profiles->avatars.size(), 1u);
        scene.settleLayout();
        scene.screenshot("profile_with_avatar");

        // The avatar's sheet shows all its rows, whole, inside the window.
        scene.click(scene.item("profileAvatar"));
        auto *sheet = scene.root()->findChild<QObject *>("profileAvatarMenu");
        ASSERT_TRUE(sheet);
        // `opened` turns true when the opening animation has ended, so the rows are measured in
        // their final place.
        ASSERT_TRUE(spinUntil([&] { return sheet->property("opened").toBool(); }));
        scene.settleLayout();
        for (const char *name : {"profileAvatarOpen", "profileAvatarPick", "profileAvatarDelete"}) {
            SCOPED_TRACE(name);
            auto *row = scene.item(name);
            ASSERT_TRUE(row);
            EXPECT_TRUE(row->isVisible());
            // Brings the row into window coordinates, where the limits are 0 and the scene's
            // height of 640. A row partly below the edge would fail even though isVisible() is
            // true.
            const QRectF at = row->mapRectToScene(QRectF(0, 0, row->width(), row->height()));
            EXPECT_GE(at.height(), 40);
            EXPECT_GE(at.top(), 0);
            EXPECT_LE(at.bottom(), 640);
        }
        scene.screenshot("profile_avatar_menu");
        QMetaObject::invokeMethod(sheet, "close");
        // The sheet stays visible while its closing animation runs, so the wait is on `visible`.
        ASSERT_TRUE(spinUntil([&] { return !sheet->property("visible").toBool(); }));

        // The sheet has just been closed, so its row is triggered by its signal and not by a mouse
        // click.
        QMetaObject::invokeMethod(
            scene.root()->findChild<QObject *>("profileAvatarOpen"), "clicked");
        ASSERT_TRUE(spinUntil([&] { return scene.item("avatarViewer") != nullptr; }));
        scene.settleLayout();
        auto *viewer = scene.item("avatarViewer");
        ASSERT_TRUE(viewer);
        scene.screenshot("avatar_viewer");
    }
    // The model has a loaded profile by now; a failed reload still has to bring the page to
    // "failed".
    profiles->failLoad = true;
    model->retry();
    ASSERT_TRUE(spinUntil([&] { return model->phase() == "failed"; }));
    app_testing::QmlScene failed(kScene, {480, 640}, properties);
    failed.screenshot("profile_failed");
}

// With no click: Tab reaches the arrow and "Готово" of the crop page and the arrow of the avatar
// viewer; each draws its ring and Enter presses it.
TEST_F(ProfileScreenTest, TheAvatarPagesButtonsTakeTabAndEnter)
{
    auto model = loaded();
    app_testing::QmlScene scene(
        kScene, {480, 640}, {{"screenModel", QVariant::fromValue(model.get())}});
    scene.window().requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&scene.window()));
    // Starts the way to the crop page; the page itself appears later, so the loop waits for its
    // button.
    const auto crop
        = [&] { model->avatarFileChosen(QUrl::fromLocalFile(pickedFile(portrait(1600, 1200)))); };
    // Needs an avatar to show, which the second step below provides.
    const auto view = [&] {
        QMetaObject::invokeMethod(
            scene.root()->findChild<QObject *>("profileAvatarOpen"), "clicked");
    };
    // The steps build on each other and `sent` is the running total of uploads: going back sends
    // none, "Done" sends one, and closing the viewer leaves it at one.
    const struct
    {
        const char *page;
        const char *button;
        std::function<void()> open;
        std::size_t sent;
    } steps[] = {{"avatarCropScreen", "avatarCropBack", crop, 0},
        {"avatarCropScreen", "avatarCropDone", crop, 1},
        {"avatarViewer", "avatarViewerBack", view, 1}};
    for (const auto &step : steps) {
        SCOPED_TRACE(step.button);
        step.open();
        ASSERT_TRUE(spinUntil([&] { return scene.item(step.button) != nullptr; }));
        scene.settleLayout();
        auto *button = scene.item(step.button);
        // Stops after 20 presses, so a button missing from the Tab chain fails the check below
        // instead of looping forever.
        for (int tab = 0; tab < 20 && !button->hasActiveFocus(); ++tab)
            scene.press(Qt::Key_Tab);
        ASSERT_TRUE(button->hasActiveFocus());
        // Focus alone is not enough: the ring is what a keyboard user sees, so it is looked for
        // inside the button itself.
        auto *ring = button->findChild<QQuickItem *>(QStringLiteral("focusRing"));
        ASSERT_TRUE(ring);
        EXPECT_TRUE(ring->isVisible());
        scene.screenshot(QStringLiteral("%1_focused").arg(QString::fromLatin1(step.button)));
        scene.press(Qt::Key_Return);
        // Waits for the page to go and for the model to be free, so that an upload started by the
        // button is in the count below.
        ASSERT_TRUE(spinUntil([&] { return !scene.item(step.page) && !model->avatarBusy(); }));
        EXPECT_EQ(profiles->avatars.size(), step.sent);
    }
}

// Escape goes back as the arrow does, with no click first; over an open crop page, avatar
// viewer or avatar sheet it closes that first and sends nothing. While the account is busy the
// page stays, as with the arrow.
TEST_F(ProfileScreenTest, EscapeGoesBackAndFirstClosesWhatIsOpenOverThePage)
{
    auto model = loaded();
    app_testing::QmlScene scene(
        kScene, {480, 640}, {{"screenModel", QVariant::fromValue(model.get())}});
    scene.window().requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&scene.window()));
    // `back` is declared in QML and has no C++ member to point to, so the spy takes it by its
    // signature.
    QSignalSpy back(scene.root(), SIGNAL(back()));
    const auto crop
        = [&] { model->avatarFileChosen(QUrl::fromLocalFile(pickedFile(portrait(1600, 1200)))); };
    // A photo first, for the viewer and the sheet.
    crop();
    ASSERT_TRUE(spinUntil([&] { return scene.item("avatarCropDone") != nullptr; }));
    scene.click(scene.item("avatarCropDone"));
    // Both are needed: the model is done and the avatar has an id. Without an avatar a click opens
    // the picker and not the sheet.
    ASSERT_TRUE(spinUntil([&] { return !model->avatarBusy() && !model->avatarId().isEmpty(); }));
    auto *sheet = scene.root()->findChild<QObject *>("profileAvatarMenu");
    ASSERT_TRUE(sheet);
    // Each overlay brings its own way to open and its own test for being open, so one loop can
    // check the same rule for all three.
    const struct
    {
        const char *name;
        std::function<void()> open;
        std::function<bool()> isOpen;
    } overlays[] = {
        {"crop", crop, [&] { return scene.item("avatarCropScreen") != nullptr; }},
        {"viewer",
            [&] {
                QMetaObject::invokeMethod(
                    scene.root()->findChild<QObject *>("profileAvatarOpen"), "clicked");
            },
            [&] { return scene.item("avatarViewer") != nullptr; }},
        {"sheet", [&] { scene.click(scene.item("profileAvatar")); },
            [&] { return sheet->property("visible").toBool(); }},
    };
    for (const auto &overlay : overlays) {
        SCOPED_TRACE(overlay.name);
        overlay.open();
        ASSERT_TRUE(spinUntil(overlay.isOpen));
        scene.settleLayout();
        scene.press(Qt::Key_Escape);
        ASSERT_TRUE(spinUntil([&] { return !overlay.isOpen(); }));
        // The overlay must use up the key: if it also reached the page, one press would close
        // both.
        EXPECT_EQ(back.size(), 0);
    }
    // The one avatar is from the preparation above; the crop opened in the loop added none.
    EXPECT_EQ(profiles->avatars.size(), 1u) << "a cropped photo closed with Escape is not sent";
    EXPECT_FALSE(model->avatarBusy());

    // Set on the page directly, in place of the surrounding screen that would report a busy
    // account.
    scene.root()->setProperty("accountBusy", true);
    scene.press(Qt::Key_Escape);
    EXPECT_EQ(back.size(), 0);
    scene.root()->setProperty("accountBusy", false);
    // The same key works again once the account is free, so the refused press has left nothing
    // blocked.
    scene.press(Qt::Key_Escape);
    EXPECT_EQ(back.size(), 1);
}

// Without a photo the avatar opens the picker at once. The picker lists the folders, then the
// pictures, in Russian throughout (no "KiB", no English month), opens a folder on a click and
// hands the chosen picture to the crop.
TEST_F(ProfileScreenTest, TheAvatarPickerListsPicturesInRussianAndHandsOneToTheCrop)
{
    // The program's default locale (the toolkit's texts set it at start).
    struct RussianLocale
    {
        // Members are initialised before this body runs, so `before` already holds the old default
        // locale when the new one is set.
        RussianLocale() { QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia)); }
        // Puts the old default back when the test ends, also after a failed ASSERT, so that later
        // tests are not affected.
        ~RussianLocale() { QLocale::setDefault(before); }
        QLocale before;
    } russian;
    auto model = loaded();
    // The absence of an avatar is what makes the click below open the picker instead of the sheet.
    ASSERT_TRUE(model->avatarId().isEmpty());
    QDir folder(dir.path());
    ASSERT_TRUE(folder.mkdir(QStringLiteral("Отпуск")));
    ASSERT_TRUE(portrait(1600, 1200).save(folder.filePath("b.png")));
    // The extension is in capitals, so the filter has to ignore case; the format is passed
    // explicitly and does not depend on the name.
    ASSERT_TRUE(portrait(40, 40).save(folder.filePath("Отпуск/море.JPG"), "JPEG"));
    // A file that is no picture, placed beside the others to show that the list leaves it out.
    QFile note(folder.filePath("a.txt"));
    ASSERT_TRUE(note.open(QIODevice::WriteOnly));
    note.write("not a picture");
    note.close();

    app_testing::QmlScene scene(
        kScene, {480, 640}, {{"screenModel", QVariant::fromValue(model.get())}});
    auto *picker = scene.root()->findChild<QObject *>("profileFileDialog");
    ASSERT_TRUE(picker);
    // Changed before the dialog opens, so that it lists the test's own folder and not the user's
    // pictures.
    picker->setProperty("folder", QUrl::fromLocalFile(dir.path()));
    scene.click(scene.item("profileAvatar"));
    ASSERT_TRUE(spinUntil([&] { return picker->property("opened").toBool(); }));
    EXPECT_FALSE(
        scene.root()->findChild<QObject *>("profileAvatarMenu")->property("visible").toBool())
        << "no sheet of one row";

    // Collects the names from the rows that exist under the list's content item. That item can
    // hold other children too, so rows are recognised by their object name.
    const auto entries = [&] {
        scene.settleLayout();
        QStringList names;
        auto *list = scene.item("filePickerList");
        for (QQuickItem *item : list->property("contentItem").value<QQuickItem *>()->childItems()) {
            if (item->objectName() == "filePickerEntry")
                names.append(item->property("fileName").toString());
        }
        // Child items need not follow the order of the rows. Sorting makes the comparison stable,
        // but it also means that this check says nothing about folders coming first.
        names.sort();
        return names;
    };
    // Two entries are expected from the three made above, the folder and b.png, since the text
    // file is filtered out.
    ASSERT_TRUE(spinUntil([&] { return entries().size() == 2; }))
        << entries().join(", ").toStdString();
    EXPECT_EQ(entries(), QStringList({"b.png", "Отпуск"})) << "folders and pictures only";
    EXPECT_EQ(scene.item("filePickerFolder")->property("text").toString(), dir.path());
    const auto *details = scene.item("filePickerDetails");
    ASSERT_TRUE(details);
    const QString detail = details->property("text").toString();
    // Catches "KiB", "MiB" and the like in one check.
    EXPECT_FALSE(detail.contains(QStringLiteral("iB"))) << detail.toStdString();
    // The files were made a moment ago, so the date shown has the current month, written as the
    // Russian default locale writes it.
    EXPECT_TRUE(detail.contains(QLocale().monthName(QDate::currentDate().month()))
        && detail.contains(QStringLiteral("Б")))
        << detail.toStdString();
    EXPECT_EQ(scene.item("filePickerFilter")->property("text").toString(),
        QStringLiteral("Изображения: JPEG, PNG, WebP, BMP, GIF, HEIC"));
    EXPECT_FALSE(scene.item("filePickerOpen")->isEnabled()) << "nothing chosen yet";
    scene.screenshot("avatar_file_picker");
    // At the largest text size the details still read whole; the wide window keeps the card's
    // width.
    QQmlComponent reader(&scene.engine());
    // A QML singleton belongs to its engine, so this small object made in the scene's engine
    // reaches the same Theme that the page uses.
    reader.setData("import QtQml\nimport Vesk.Presentation\nQtObject { property var theme: Theme }",
        QUrl("qrc:/test/Theme.qml"));
    std::unique_ptr<QObject> holder(reader.create());
    ASSERT_TRUE(holder) << reader.errorString().toStdString();
    auto *theme = holder->property("theme").value<QObject *>();
    ASSERT_TRUE(theme);
    theme->setProperty("textScale", 1.3);
    scene.settleLayout();
    // Larger text has to be given room and not be cut off with an ellipsis.
    EXPECT_FALSE(scene.item("filePickerDetails")->property("truncated").toBool());
    scene.screenshot("avatar_file_picker_largest_text");
    // Back to the ordinary size, so that the wide picture differs in the window alone.
    theme->setProperty("textScale", 1.0);
    scene.window().resize(1100, 700);
    // The root is resized together with the window, as the new window size is not relied on to
    // reach it.
    scene.root()->setSize(QSizeF(1100, 700));
    scene.settleLayout();
    scene.screenshot("avatar_file_picker_wide");

    // Looks the row up anew on each call, because the rows change with the folder; gives null when
    // no row has that name.
    const auto entry = [&](const QString &name) -> QQuickItem * {
        auto *list = scene.item("filePickerList");
        for (QQuickItem *item : list->property("contentItem").value<QQuickItem *>()->childItems()) {
            if (item->objectName() == "filePickerEntry" && item->property("fileName") == name)
                return item;
        }
        return nullptr;
    };
    scene.click(entry(QStringLiteral("Отпуск")));
    // The list now shows what is inside the folder, with the capital extension accepted.
    ASSERT_TRUE(spinUntil([&] { return entries() == QStringList({"море.JPG"}); }));
    scene.click(scene.item("filePickerUp"));
    ASSERT_TRUE(spinUntil([&] { return entries().size() == 2; }));
    // A click on a picture only selects it and enables the button; a click on a folder opened it
    // at once.
    scene.click(entry(QStringLiteral("b.png")));
    ASSERT_TRUE(scene.item("filePickerOpen")->isEnabled());
    scene.click(scene.item("filePickerOpen"));
    auto *loader = scene.item("profileCropLoader");
    // Opening the file goes through the same choice, decoding and crop as a file handed to the
    // model directly.
    ASSERT_TRUE(spinUntil([&] { return loader->property("active").toBool(); }));
    EXPECT_FALSE(picker->property("visible").toBool());
}

} // namespace
} // namespace photos::test
