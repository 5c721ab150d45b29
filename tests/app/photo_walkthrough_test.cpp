// Two accounts send each other photos through the chat screens as App builds them: one picked
// in the file dialog and one pasted from the host's clipboard channel, sealed before they leave;
// the other side downloads on a tap off Wi-Fi and by itself on Wi-Fi, opens the viewer and saves
// the photo. The stand-in server never sees a byte of the picture in the clear.
#include "chat_walk.h"
#include "features/photos/application/photo_network_policy.h"
#include "features/photos/application/photo_runtime.h"
#include "features/photos/application/photo_runtime_provider.h"
#include "features/photos/domain/photo_descriptor.h"
#include "photo_runtime_fakes.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QPainter>
#include <QtQml/qqmlextensionplugin.h>
#include <algorithm>

Q_IMPORT_QML_PLUGIN(App_ChatsPlugin)
Q_IMPORT_QML_PLUGIN(App_PhotosPlugin)
Q_IMPORT_QML_PLUGIN(Vesk_PresentationPlugin)

namespace app::test {
namespace {

using photos::ConnectionKind;

// A picture a person could tell apart at a glance: sky, a sun and a hill.
QImage landscape(QSize size, bool transparent)
{
    QImage image(size, transparent ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    image.fill(transparent ? QColor(0, 0, 0, 0) : QColor("#8ec5ff"));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor("#ffcc33"));
    painter.drawEllipse(
        QPoint(size.width() * 3 / 4, size.height() / 4), size.height() / 8, size.height() / 8);
    painter.setBrush(QColor("#3f8f4f"));
    painter.drawEllipse(
        QPoint(size.width() / 3, size.height()), size.width() / 2, size.height() / 2);
    return image;
}

QByteArray encoded(const QImage &image, const char *format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format, 92);
    return bytes;
}

// Every byte the server was sent, request by request: each body as it came, and each text in it
// decoded from Base64 as well (the sealed photo uploads apart).
struct ServerSaw
{
    std::vector<QByteArray> bodies;
    std::vector<QByteArray> sealed;
};

void collectTexts(const QJsonValue &value, std::vector<QByteArray> &into)
{
    if (value.isString()) {
        into.push_back(QByteArray::fromBase64(value.toString().toLatin1()));
    } else if (value.isArray()) {
        for (const auto &item : value.toArray())
            collectTexts(item, into);
    } else if (value.isObject()) {
        for (const auto &item : value.toObject())
            collectTexts(item, into);
    }
}

ServerSaw serverSaw()
{
    ServerSaw saw;
    for (const auto &value : StandInServer::shared().log()) {
        const auto entry = value.toObject();
        const auto body = entry.value("body");
        if (body.isObject() || body.isArray()) {
            saw.bodies.push_back(QJsonDocument::fromVariant(body.toVariant()).toJson());
            collectTexts(body, saw.bodies);
        }
        saw.bodies.push_back(entry.value("text").toString().toUtf8());
        if (entry.contains("bodyBase64"))
            saw.bodies.push_back(
                QByteArray::fromBase64(entry.value("bodyBase64").toString().toLatin1()));
        if (entry.value("method").toString() == "PUT"
            && entry.value("path").toString().startsWith("/api/v1/photos/"))
            saw.sealed.push_back(
                QByteArray::fromBase64(body.toObject().value("ciphertext").toString().toLatin1()));
    }
    return saw;
}

class PhotoWalkthroughTest : public ChatWalkTest
{
protected:
    void SetUp() override
    {
        ChatWalkTest::SetUp();
        // Bob starts off Wi-Fi: a photo waits for his tap.
        monitor->set({ConnectionKind::Mobile});
        photos::ConnectivityMonitor::setShared(monitor);
    }
    void TearDown() override
    {
        ChatWalkTest::TearDown();
        photos::ConnectivityMonitor::setShared(nullptr);
    }

    static std::shared_ptr<photos::PhotoRuntime> runtimeOf(Person &p)
    {
        auto opened
            = settle(p.c().read(photos::photoRuntimeProvider)->value(), std::chrono::seconds(30));
        EXPECT_TRUE(opened.succeeded()) << failureText(opened.error);
        return opened.succeeded() ? *opened.value : nullptr;
    }

    // The shown photo messages, oldest first.
    static std::vector<chats::LocalMessage> photosOn(const Person &p)
    {
        std::vector<chats::LocalMessage> out;
        for (const auto &m : p.messages()) {
            if (m.visible() && m.photoId())
                out.push_back(m);
        }
        return out;
    }

    // Sends what the compose page holds with `caption` and waits until the server has it.
    static void sendComposed(Person &p, const QString &caption, std::size_t photosBefore)
    {
        auto *page = p.popup("composerPhotoPage");
        ASSERT_TRUE(page);
        ASSERT_TRUE(spinUntil([&] { return page->property("opened").toBool(); }));
        p.scene->settleLayout();
        ASSERT_TRUE(p.item("photoCaption0"));
        p.activate();
        EXPECT_TRUE(spinUntil([&] { return p.item("photoCaption0")->hasActiveFocus(); }))
            << "the keyboard starts in the caption";
        p.type("photoCaption0", caption);
        p.shot(photosBefore == 0 ? "photo-walk-02-alice-compose" : "photo-walk-04-alice-paste");
        p.scene->click(p.item("photoComposeSend"));
        ASSERT_TRUE(spinUntil(
            [&] {
                const auto shown = photosOn(p);
                return shown.size() == photosBefore + 1 && !shown.back().pending() && p.idle();
            },
            std::chrono::seconds(30)))
            << p.describe();
        ASSERT_TRUE(spinUntil([&] { return !page->property("visible").toBool(); }));
        EXPECT_TRUE(composerHasKeyboard(p)) << "after the photo page closed";
    }

    static bool composerHasKeyboard(Person &p)
    {
        return spinUntil([&] { return p.item("composerInput")->hasActiveFocus(); });
    }

    std::shared_ptr<photos::test::FakeMonitor> monitor
        = std::make_shared<photos::test::FakeMonitor>();
};

TEST_F(PhotoWalkthroughTest, PickedAndPastedPhotosReachTheOtherAccountSealedAndAreSaved)
{
    meet(true);
    Person &a = *alice;
    Person &b = *bob;
    ASSERT_TRUE(runtimeOf(a));
    ASSERT_TRUE(runtimeOf(b));
    open(a, b, QStringLiteral("Борис"));
    open(b, a, QStringLiteral("Алиса"));

    // Alice picks a photo file through the composer's photo button.
    QTemporaryDir files;
    const QString picked = files.filePath("lake.jpg");
    {
        QFile out(picked);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(encoded(landscape(QSize(1600, 1000), false), "JPEG"));
    }
    QSignalSpy asked(a.composer(), &chats::ChatComposerModel::filesRequested);
    a.scene->click(a.item("composerPhoto"));
    ASSERT_TRUE(spinUntil([&] { return asked.count() == 1; }));
    ASSERT_TRUE(spinUntil([&] { return a.popup("composerFiles")->property("visible").toBool(); }));
    a.shot("photo-walk-01-alice-file-dialog");
    // The dialog's answer, as its "Open" gives it.
    a.composer()->filesChosen({QUrl::fromLocalFile(picked).toString()});
    QMetaObject::invokeMethod(a.popup("composerFiles"), "close");
    sendComposed(a, QStringLiteral("Озеро утром"), 0);
    a.shot("photo-walk-03-alice-sent");

    // Then an image from the clipboard (a PNG with transparency), pasted into the composer.
    const QByteArray clip = encoded(landscape(QSize(640, 480), true), "PNG");
    a.host.handle(QStringLiteral("zemaro/photo_clipboard"),
        [clip](const QString &method, const QVariant &, core::ChannelReplyCallback reply) {
            if (method == QStringLiteral("readImage"))
                reply(core::ChannelReply::success(clip));
            else
                reply(core::ChannelReply::notImplemented());
        });
    a.scene->click(a.item("composerInput"));
    a.activate();
    // Escape leaves the photo page as its back arrow does, sending nothing.
    QTest::keyClick(&a.scene->window(), Qt::Key_V, Qt::ControlModifier);
    auto *composePage = a.popup("composerPhotoPage");
    ASSERT_TRUE(spinUntil([&] { return composePage->property("opened").toBool(); }));
    a.scene->press(Qt::Key_Escape);
    ASSERT_TRUE(spinUntil([&] { return !composePage->property("visible").toBool(); }));
    EXPECT_TRUE(composerHasKeyboard(a)) << "after Escape";
    EXPECT_EQ(photosOn(a).size(), 1u);
    // The keyboard goes on with Tab: no tab character in the field, which, back in it, shows its
    // placeholder and its caret at its left edge.
    a.scene->press(Qt::Key_Tab);
    EXPECT_EQ(a.composer()->text(), QString());
    auto *input = a.item("composerInput");
    a.scene->click(input);
    ASSERT_TRUE(composerHasKeyboard(a));
    EXPECT_LE(input->property("cursorRectangle").toRectF().x(),
        input->property("leftPadding").toReal() + 1);
    const auto children = input->childItems();
    EXPECT_TRUE(std::any_of(children.begin(), children.end(), [](QQuickItem *child) {
        return child->isVisible() && child->property("text").toString() == "Сообщение";
    })) << "the placeholder";
    QTest::keyClick(&a.scene->window(), Qt::Key_V, Qt::ControlModifier);
    sendComposed(a, QStringLiteral("Скриншот"), 1);
    const auto sent = photosOn(a);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].photoCaption(), "Озеро утром");
    EXPECT_EQ(sent[1].photoCaption(), "Скриншот");
    // Alice's own photos show from her cache at once.
    ASSERT_TRUE(spinUntil([&] {
        auto *shown = a.item("photoThumbnailOpen");
        return shown && shown->isVisible();
    }));
    // The timeline follows the bubbles that grew with their pictures.
    ASSERT_TRUE(
        spinUntil([&] { return a.item("chatTimeline")->property("offsetFromEnd").toReal() == 0; }));
    a.shot("photo-walk-05-alice-both-sent");

    // Bob, off Wi-Fi: both bubbles show their size and wait for a tap.
    ASSERT_TRUE(b.receives([&] { return photosOn(b).size() == 2; }));
    ASSERT_TRUE(spinUntil([&] {
        auto *action = b.item("photoThumbnailAction");
        return action && action->isVisible();
    }));
    const auto lake = photos::PhotoDescriptor::fromJson(photosOn(b)[0].map().at("photo"));
    EXPECT_EQ(lake.width(), 1280);
    EXPECT_EQ(lake.height(), 800);
    const QString sizeLabel = QStringLiteral("\u2193 %1 КБ").arg((lake.byteLength() + 1023) / 1024);
    EXPECT_EQ(b.item("photoThumbnailAction")->property("text").toString(), sizeLabel);
    EXPECT_TRUE(StandInServer::shared().log("GET", "/api/v1/photos/{photoId}").isEmpty());
    b.shot("photo-walk-06-bob-waiting-off-wifi");

    // A tap downloads the first; back on Wi-Fi the second comes by itself.
    b.scene->click(b.item("photoThumbnailAction"));
    ASSERT_TRUE(spinUntil([&] {
        auto *shown = b.item("photoThumbnailOpen");
        return shown && shown->isVisible();
    })) << b.item("photoThumbnailAction")->property("text").toString().toStdString()
        << " gets " << StandInServer::shared().log("GET", "/api/v1/photos/{photoId}").size();
    EXPECT_EQ(StandInServer::shared().log("GET", "/api/v1/photos/{photoId}").size(), 1);
    monitor->set({ConnectionKind::Wifi});
    ASSERT_TRUE(spinUntil([&] {
        return StandInServer::shared().log("GET", "/api/v1/photos/{photoId}").size() == 2;
    }));
    ASSERT_TRUE(spinUntil([&] {
        auto *action = b.item("photoThumbnailAction");
        return !action || !action->isVisible();
    }));
    b.shot("photo-walk-07-bob-thumbnails");

    // Bob opens the lake in the viewer and saves it where the dialog points.
    b.scene->click(b.item("photoThumbnailOpen"));
    auto *page = b.popup("photoViewerPage");
    ASSERT_TRUE(page);
    ASSERT_TRUE(spinUntil([&] { return page->property("opened").toBool(); }));
    auto *viewer = qvariant_cast<QObject *>(page->property("viewer"));
    ASSERT_TRUE(viewer);
    ASSERT_TRUE(spinUntil([&] { return viewer->property("state").toString() == "ready"; }));
    b.shot("photo-walk-08-bob-viewer");

    // One process holds both screens here: the save dialog made first (Alice's) answers, as the
    // one dialog of a window does.
    auto *saveDialog = a.popup("photoSaveDialogModel");
    ASSERT_TRUE(saveDialog);
    QSignalSpy where(saveDialog, SIGNAL(openRequested(QString)));
    QSignalSpy notice(viewer, SIGNAL(notice(QString)));
    b.scene->click(b.item("photoViewerSave"));
    ASSERT_TRUE(spinUntil([&] { return where.count() == 1; }));
    const QString suggested = QUrl(where[0][0].toString()).fileName();
    EXPECT_TRUE(suggested.startsWith("Vesk-") && suggested.endsWith(".jpg"))
        << suggested.toStdString();
    // Our own picker asks, on the suggested name; he goes to his folder and saves there.
    auto *picker = a.popup("photoSaveDialog");
    ASSERT_TRUE(picker);
    ASSERT_TRUE(spinUntil([&] { return picker->property("opened").toBool(); }));
    // Other pickers (the composer's) have fields of the same names: this one's own.
    auto *name = picker->findChild<QQuickItem *>("filePickerName");
    auto *save = picker->findChild<QQuickItem *>("filePickerSave");
    ASSERT_TRUE(name && save);
    EXPECT_EQ(name->property("text").toString(), suggested);
    a.shot("photo-walk-08b-bob-save-dialog");
    const QString target = files.filePath(suggested);
    QMetaObject::invokeMethod(picker, "openFolder",
        Q_ARG(QVariant, QVariant::fromValue(QUrl::fromLocalFile(files.path()))));
    a.scene->click(save);
    ASSERT_TRUE(spinUntil([&] { return notice.count() == 1; }, std::chrono::seconds(10)));
    EXPECT_EQ(notice[0][0].toString(), QStringLiteral("Фотография сохранена"));
    b.shot("photo-walk-09-bob-saved");
    // Escape closes the viewer; he opens the lake again.
    b.activate();
    b.scene->press(Qt::Key_Escape);
    ASSERT_TRUE(spinUntil([&] { return !page->property("visible").toBool(); }));
    b.scene->click(b.item("photoThumbnailOpen"));
    ASSERT_TRUE(spinUntil([&] { return page->property("opened").toBool(); }));
    QFile saved(target);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    const QByteArray plain = saved.readAll();
    EXPECT_EQ(plain.size(), lake.byteLength());
    EXPECT_EQ(QImage::fromData(plain).size(), QSize(1280, 800));

    // Alice deletes the lake for both while Bob looks at it: his viewer closes by itself and the
    // bubble goes with its picture.
    choose(a, QString::fromStdString(sent[0].id()), "messageAction-delete");
    ASSERT_TRUE(spinUntil([&] { return photosOn(a).size() == 1 && a.idle(); }));
    ASSERT_TRUE(b.receives([&] { return photosOn(b).size() == 1; }));
    ASSERT_TRUE(spinUntil([&] { return !page->property("visible").toBool(); }));
    b.shot("photo-walk-10-bob-after-deletion");

    // The server held the sealed blobs only.
    const auto saw = serverSaw();
    ASSERT_EQ(saw.sealed.size(), 2u);
    EXPECT_EQ(saw.sealed[0].size(), lake.byteLength() + photos::PhotoLimits::kBlobOverhead);
    EXPECT_EQ(saw.sealed[0].at(0), char(0x01));
    // Decoded texts are searched too: the sealed upload is among them.
    EXPECT_NE(std::find(saw.bodies.begin(), saw.bodies.end(), saw.sealed[0]), saw.bodies.end());
    // No 32-byte stretch of the picture in any request (the JPEG header is common to all).
    for (qsizetype at = 1024; at + 32 <= plain.size(); at += 4096) {
        const QByteArray stretch = plain.mid(at, 32);
        for (const auto &body : saw.bodies)
            ASSERT_FALSE(body.contains(stretch)) << "plain bytes at " << at;
    }
}

} // namespace
} // namespace app::test
