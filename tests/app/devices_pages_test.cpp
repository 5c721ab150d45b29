// Where the devices pages open from: the settings row, the registration screen's link entry,
// the history gate (which looks again once the devices page closed), and the live events that
// make the device list load again.

#include "app_fixture.h"
#include "app_wiring.h"
#include "features/chats/application/chat_inbox.h"
#include "features/chats/application/chat_providers.h"
#include "features/devices/application/devices_providers.h"
#include "features/history/presentation/history_gate_model.h"
#include "root_controller.h"
#include "root_frame.h"

#include <QSignalSpy>

using app_testing::AppFixture;
using app_testing::kRootFrame;
using app_testing::QmlScene;

namespace {

using DeviceList = devices::DevicesHolder;

api::DeviceItem thisDevice()
{
    api::DeviceItem item;
    item.id = "4f7c3b52-3c2d-4a8e-9a51-2b6f0d3e7a10";
    item.name = "Рабочий";
    item.platform = "linux";
    item.createdAt = core::UtcTime::fromMilliseconds(1'740'000'000'000);
    item.lastSeenAt = item.createdAt;
    item.current = true;
    return item;
}

class DevicesPages : public AppFixture
{
protected:
    // The account's list without a server.
    void listDevices()
    {
        container().overrideWith(devices::devicesProvider, [](core::state::Ref &) {
            return std::make_shared<DeviceList>(
                DeviceList::State(std::make_shared<std::vector<api::DeviceItem>>(
                    std::vector<api::DeviceItem> {thisDevice()})));
        });
    }
};

bool shownIn(QmlScene &scene, const char *name)
{
    auto *item = scene.item(name);
    return item && item->isVisible() && !scene.item("navigator")->property("busy").toBool();
}

} // namespace

TEST_F(DevicesPages, TheSettingsRowOpensTheDevicesPageAndItsBackArrowClosesIt)
{
    listDevices();
    storeAccount(true);
    app::RootController controller(container());
    QmlScene scene(kRootFrame, {480, 2600}, {{"controller", QVariant::fromValue(&controller)}});
    ASSERT_TRUE(spinUntil([&] { return shownIn(scene, "contactsScreen"); }));
    scene.click(scene.item("openSettings"));
    ASSERT_TRUE(spinUntil([&] { return shownIn(scene, "settingsScreen"); }));
    scene.click(scene.item("devicesRow"));
    ASSERT_TRUE(spinUntil([&] { return shownIn(scene, "devicesScreen"); }));
    ASSERT_TRUE(spinUntil(
        [&] { return scene.item("device_" + QByteArray(thisDevice().id.c_str())) != nullptr; }));
    // "Подключить устройство" opens the existing device's link screen; without a server its
    // start ends in the generic text, and back leads to the list again.
    scene.click(scene.item("devicesConnect"));
    ASSERT_TRUE(spinUntil([&] { return shownIn(scene, "existingDeviceLinkScreen"); }));
    ASSERT_TRUE(spinUntil([&] {
        auto *error = scene.item("existingLinkError");
        return error && error->isVisible();
    }));
    EXPECT_EQ(scene.item("existingLinkError")->property("text").toString(),
        QStringLiteral("Не удалось подключить устройство."));
    scene.click(scene.item("existingLinkBack"));
    ASSERT_TRUE(spinUntil([&] { return shownIn(scene, "devicesScreen"); }));

    scene.click(scene.item("devicesBack"));
    ASSERT_TRUE(spinUntil([&] { return !scene.item("devicesScreen"); }));
    EXPECT_TRUE(shownIn(scene, "settingsScreen"));

    // Opened again, the page lists the devices again.
    scene.click(scene.item("devicesRow"));
    ASSERT_TRUE(spinUntil([&] { return shownIn(scene, "devicesScreen"); }));
    EXPECT_TRUE(spinUntil([&] {
        return scene.item("device_" + QByteArray(thisDevice().id.c_str())) != nullptr;
    })) << "the list opened again is empty";
}

TEST_F(DevicesPages, TheRegistrationScreenOpensTheNewDeviceLinkPagesAndBackLeavesThem)
{
    app::RootController controller(container());
    QmlScene scene(kRootFrame, {480, 900}, {{"controller", QVariant::fromValue(&controller)}});
    ASSERT_TRUE(spinUntil([&] { return shownIn(scene, "linkDeviceButton"); }));
    scene.click(scene.item("linkDeviceButton"));
    ASSERT_TRUE(spinUntil([&] { return shownIn(scene, "newDeviceLinkScreen"); }));
    scene.screenshot("new_device_link_entry");

    // "Показать QR-код" opens the session with the typed name; without a server its start ends
    // in the generic text, and back leaves at once while no device identity exists.
    scene.click(scene.item("newDeviceShowCode"));
    ASSERT_TRUE(spinUntil([&] { return shownIn(scene, "newDeviceSessionScreen"); }));
    ASSERT_TRUE(spinUntil([&] {
        auto *error = scene.item("newDeviceError");
        return error && error->isVisible();
    }));
    EXPECT_EQ(scene.item("newDeviceError")->property("text").toString(),
        QStringLiteral("Не удалось завершить подключение."));
    scene.click(scene.item("newDeviceSessionBack"));
    ASSERT_TRUE(spinUntil([&] { return !scene.item("newDeviceSessionScreen"); }));
    EXPECT_TRUE(shownIn(scene, "newDeviceLinkScreen"));

    scene.click(scene.item("newDeviceLinkBack"));
    ASSERT_TRUE(spinUntil([&] { return !scene.item("newDeviceLinkScreen"); }));
}

TEST_F(DevicesPages, TheHistoryGateLooksAgainOnlyOnceTheDevicesPageItOpenedCloses)
{
    listDevices();
    storeAccount(true);
    app::RootController controller(container());
    int rebuilds = 0;
    const auto watch = container().listen<history::HistoryKeyHolder>(
        history::historyKeyProvider, [&](auto) { ++rebuilds; });
    QObject gateOwner;
    auto *gate = qobject_cast<history::HistoryGateModel *>(controller.historyGateModel(&gateOwner));
    ASSERT_TRUE(gate);
    QSignalSpy pages(controller.rootModel(), &app::RootViewModel::pageRequested);

    // A devices page opened from elsewhere leaves the gate alone.
    delete controller.devicesModel(nullptr);
    EXPECT_EQ(rebuilds, 0);

    gate->openDevices();
    ASSERT_EQ(pages.size(), 1);
    EXPECT_EQ(pages[0][0].toString(), QStringLiteral("devices"));
    auto page = std::make_unique<QObject>();
    controller.devicesModel(page.get());
    EXPECT_EQ(rebuilds, 0); // waits while the page is open
    page.reset();
    EXPECT_EQ(rebuilds, 1);
    delete controller.devicesModel(nullptr);
    EXPECT_EQ(rebuilds, 1); // once per opening
}

TEST(DevicesWiring, SecurityEventsAndPushesMakeTheDeviceListLoadAgain)
{
    core::state::Container c;
    app::installAppWiring(c);
    int builds = 0;
    c.overrideWith(devices::devicesProvider, [&](core::state::Ref &) {
        ++builds;
        return std::make_shared<DeviceList>();
    });
    const auto hooks = c.read(chats::chatInboxHooksProvider);
    // Nobody shows the list: nothing is loaded for it.
    hooks->security(core::Event {{"type", "device.connected"}});
    EXPECT_EQ(builds, 0);

    const auto watch = c.listen<DeviceList>(devices::devicesProvider, [](auto) {});
    ASSERT_EQ(builds, 1);
    for (const char *type : {"device.connected", "device.pin-locked", "service.updated"}) {
        SCOPED_TRACE(type);
        const int before = builds;
        hooks->security(core::Event {{"type", type}});
        EXPECT_EQ(builds, before + 1);
    }
}
