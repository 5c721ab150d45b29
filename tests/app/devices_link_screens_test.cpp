// The link screens offscreen over fake ports: the existing device's code reads back as the link
// text and turns into the joining device's name and safety code; the new device's first screen
// takes its name and a scanned picture.

#include "core/presentation/qr_codes.h"
#include "core/presentation/qr_scanner.h"
#include "fake_existing_link.h"
#include "features/devices/presentation/existing_device_link_screen_model.h"
#include "features/devices/presentation/new_device_link_screen_model.h"
#include "features/settings/domain/app_settings.h"
#include "qml_scene.h"

#include <QSignalSpy>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(App_DevicesPlugin)
Q_IMPORT_QML_PLUGIN(Vesk_PresentationPlugin)

using app_testing::QmlScene;
using namespace devices_testing;

namespace {

QByteArray page(const char *type, double textScale)
{
    return QByteArray("import QtQuick\nimport App.Devices\nimport Vesk.Presentation\n") + type
        + " { Component.onCompleted: Theme.textScale = " + QByteArray::number(textScale) + " }";
}

QString textOf(QmlScene &scene, const char *name)
{
    auto *item = scene.item(name);
    return item ? item->property("text").toString() : QString();
}

bool visible(QmlScene &scene, const char *name)
{
    auto *item = scene.item(name);
    return item && item->isVisible();
}

const struct Size
{
    const char *name;
    QSize size;
    double scale;
} kSizes[] = {{"narrow", {360, 640}, 1.0}, {"wide", {1100, 720}, 1.0},
    {"largest_text", {360, 720}, settings::textScaleOptions.back().value}};

} // namespace

TEST(ExistingDeviceLinkScreen, ShowsAReadableCodeThenTheJoiningDeviceAtEverySize)
{
    for (const auto &s : kSizes) {
        SCOPED_TRACE(s.name);
        FakeLink fake;
        auto model = std::make_unique<devices::ExistingDeviceLinkScreenModel>(fake.port());
        model->setPollInterval(60'000); // polled by hand below
        QmlScene scene(page("ExistingDeviceLinkScreen", s.scale), s.size,
            {{"screenModel", QVariant::fromValue(model.get())}});
        ASSERT_TRUE(spinUntil([&] { return visible(scene, "existingLinkCode"); }));
        auto *code = scene.item("qrCode");
        ASSERT_TRUE(code);
        EXPECT_EQ(
            code->property("label").toString(), QStringLiteral("QR-код подключения устройства"));
        EXPECT_LE(code->mapToScene(QPointF(code->width(), 0)).x(), s.size.width());
        // What a camera sees of the screen is the link text.
        const QImage shot(scene.screenshot(QStringLiteral("existing_link_code_") + s.name));
        EXPECT_EQ(presentation::readQrCode(shot),
            QString::fromStdString("vesk-link:v2:" + kLink + ":" + kOwnKey + ":secret"));

        fake.polls = {[] { return status("joined", kNewKey); }};
        model->setPollInterval(5);
        ASSERT_TRUE(spinUntil([&] { return visible(scene, "existingLinkJoined"); }));
        model->setPollInterval(60'000);
        EXPECT_FALSE(visible(scene, "existingLinkCode"));
        EXPECT_EQ(textOf(scene, "existingLinkDeviceName"), QStringLiteral("<i>Ноутбук</i>"));
        EXPECT_EQ(
            scene.item("existingLinkDeviceName")->property("textFormat").toInt(), Qt::PlainText);
        EXPECT_EQ(textOf(scene, "existingLinkSafetyCode"), QStringLiteral("000 042"));
        EXPECT_EQ(textOf(scene, "existingLinkApprove"), QStringLiteral("Подтвердить"));
        scene.screenshot(QStringLiteral("existing_link_joined_") + s.name);

        scene.click(scene.item("existingLinkApprove"));
        ASSERT_TRUE(spinUntil([&] { return model->approved(); }));
        scene.settleLayout();
        EXPECT_EQ(textOf(scene, "existingLinkApprove"), QStringLiteral("Подтверждено"));
        EXPECT_FALSE(scene.item("existingLinkApprove")->isEnabled());
    }
}

TEST(ExistingDeviceLinkScreen, AFailedStartShowsOnlyItsText)
{
    FakeLink fake;
    fake.startFailure = std::make_exception_ptr(
        devices::DeviceLinkFailure("Состояние защиты изменилось. Повторите вход."));
    devices::ExistingDeviceLinkScreenModel model(fake.port());
    QmlScene scene(page("ExistingDeviceLinkScreen", 1.0), {360, 640},
        {{"screenModel", QVariant::fromValue(&model)}});
    ASSERT_TRUE(spinUntil([&] { return visible(scene, "existingLinkError"); }));
    EXPECT_EQ(textOf(scene, "existingLinkError"),
        QStringLiteral("Состояние защиты изменилось. Повторите вход."));
    EXPECT_FALSE(visible(scene, "existingLinkCode"));
    EXPECT_FALSE(visible(scene, "existingLinkJoined"));
    EXPECT_FALSE(visible(scene, "existingLinkLoading"));
    scene.screenshot("existing_link_failed");
}

TEST(NewDeviceLinkScreen, TakesTheSuggestedNameAndOpensTheSessionWithAScannedCode)
{
    for (const auto &s : kSizes) {
        SCOPED_TRACE(s.name);
        devices::NewDeviceLinkScreenModel model(
            []() -> QCoro::Task<QString> { co_return QStringLiteral("workstation"); });
        QmlScene scene(page("NewDeviceLinkScreen", s.scale), s.size,
            {{"screenModel", QVariant::fromValue(&model)}});
        ASSERT_TRUE(spinUntil([&] { return textOf(scene, "newDeviceName") == "workstation"; }));
        EXPECT_EQ(scene.item("newDeviceName")->property("cursorPosition").toInt(), 11);
        EXPECT_EQ(textOf(scene, "newDeviceNameCounter"), QStringLiteral("11/64"));
        auto *scan = scene.item("newDeviceScan");
        ASSERT_TRUE(scan);
        EXPECT_LE(scan->mapToScene(QPointF(scan->width(), 0)).x(), s.size.width());
        scene.screenshot(QStringLiteral("new_device_link_") + s.name);
    }

    devices::NewDeviceLinkScreenModel model(nullptr);
    QmlScene scene(page("NewDeviceLinkScreen", 1.0), {420, 700},
        {{"screenModel", QVariant::fromValue(&model)}});
    QSignalSpy opened(&model, &devices::NewDeviceLinkScreenModel::sessionRequested);
    scene.click(scene.item("newDeviceScan"));
    presentation::QrScanner *scanner = nullptr;
    ASSERT_TRUE(spinUntil([&] {
        scanner = scene.root()->findChild<presentation::QrScanner *>(QStringLiteral("qrScanner"));
        if (!scanner)
            scanner = scene.window().contentItem()->findChild<presentation::QrScanner *>(
                QStringLiteral("qrScanner"));
        return scanner != nullptr;
    }));
    const QString text = QStringLiteral("vesk-link:v2:") + QString::fromStdString(kLink) + ":k:s";
    EXPECT_TRUE(scanner->offer(presentation::qrImage(text, 4)));
    ASSERT_TRUE(spinUntil([&] { return opened.size() == 1; }));
    EXPECT_EQ(opened[0][0].toString(), QStringLiteral("Linux"));
    EXPECT_EQ(opened[0][1].toString(), text);

    // Only spaces: the snack bar, no session.
    model.setDeviceName(QStringLiteral("   "));
    scene.click(scene.item("newDeviceShowCode"));
    ASSERT_TRUE(spinUntil([&] { return visible(scene, "newDeviceNotice"); }));
    EXPECT_EQ(scene.item("newDeviceNotice")->property("shownText").toString(),
        QStringLiteral("Укажите название до 64 символов."));
    EXPECT_EQ(opened.size(), 1);
}
