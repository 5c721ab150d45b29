#include "qml_scene.h"
#include "root_view_model.h"

using app::RootInputs;
using app_testing::QmlScene;
using Load = app::RootInputs::AccountLoad;

namespace {

const QByteArray kFrame = R"(
import QtQuick
import App.Root
Item {
    property RootViewModel model
    ZemaroApp {
        anchors.fill: parent
        rootModel: parent.model
        registrationScreen: Rectangle { objectName: "registrationSlot"; color: "#ddeeff" }
        homeScreen: Rectangle { objectName: "homeSlot"; color: "#eeffdd" }
        logoutRecoveryScreen: Rectangle { objectName: "recoverySlot"; color: "#ffeedd" }
    }
})";

bool shown(QmlScene &scene, const char *name)
{
    auto *item = scene.item(name);
    return item && item->isVisible();
}

} // namespace

TEST(ZemaroApp, ShowsTheHomeOfTheAccountStateWithItsLayers)
{
    app::RootViewModel model;
    QmlScene scene(kFrame, {480, 600}, {{"model", QVariant::fromValue(&model)}});
    EXPECT_TRUE(shown(scene, "loadingIndicator"));

    RootInputs failed;
    failed.load = Load::Failed;
    failed.storageFailureCode = "STORAGE_PLATFORM_ERROR";
    model.setInputs(failed);
    scene.screenshot("root_storage_error");
    EXPECT_EQ(scene.item("storageErrorText")->property("text").toString(),
        QStringLiteral("Не удалось прочитать защищённое хранилище. Данные не удалены."));
    EXPECT_EQ(scene.item("storageErrorCode")->property("text").toString(),
        QStringLiteral("Код диагностики: STORAGE_PLATFORM_ERROR"));
    int retries = 0;
    QObject::connect(&model, &app::RootViewModel::retryRequested, [&] { ++retries; });
    scene.click(scene.item("storageErrorRetry"));
    EXPECT_EQ(retries, 1);

    RootInputs active;
    active.load = Load::Loaded;
    active.hasAccount = true;
    active.accountActive = true;
    active.accountId = "a1";
    active.pinSessionAccountId = QString("a1");
    model.setInputs(active);
    EXPECT_TRUE(shown(scene, "homeSlot"));
    EXPECT_FALSE(shown(scene, "busyVeil"));

    active.busy = true;
    model.setInputs(active);
    EXPECT_TRUE(shown(scene, "busyVeil"));
    scene.screenshot("root_busy_veil");

    active.busy = false;
    active.curtain = true;
    model.setInputs(active);
    EXPECT_TRUE(shown(scene, "lockCurtain"));
    EXPECT_EQ(scene.item("lockCurtainText")->property("text").toString(),
        QStringLiteral("Приложение заблокировано"));
    scene.screenshot("root_lock_curtain");

    active.curtain = false;
    active.logoutPending = true;
    model.setInputs(active);
    EXPECT_TRUE(shown(scene, "recoverySlot"));

    RootInputs none;
    none.load = Load::Loaded;
    model.setInputs(none);
    EXPECT_TRUE(shown(scene, "registrationSlot"));
}
