/*
 * Checks the rows of the device list and the screen model that loads them, follows resets and
 * revokes devices, all against a fake port. A reset of the holder starts a new load, and its
 * answer replaces the rows. A successful revocation asks for a reload; if it was this device, a
 * log-out follows, and the screen closes once that succeeds. The fake's fields choose the answers,
 * its counters record the requests, and its gates hold a load or a revocation open so that a test
 * can act in between.
 */
#include "core/failure/failure.h"
#include "core/network/http_types.h"
#include "fake_devices_port.h"
#include "features/devices/presentation/device_list_model.h"
#include "features/devices/presentation/devices_screen_model.h"
#include "settle.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace devices;
using namespace devices_testing;

namespace {

// Built from local wall-clock parts, because the subtitles show local time. The expected texts
// therefore do not depend on the time zone of the machine running the tests.
core::UtcTime localTime(int year, int month, int day, int hour, int minute)
{
    return core::UtcTime::fromMilliseconds(
        QDateTime(QDate(year, month, day), QTime(hour, minute), Qt::LocalTime).toMSecsSinceEpoch());
}

QString role(const DeviceListModel &model, int row, DeviceListModel::Role role)
{
    return model.data(model.index(row), role).toString();
}

} // namespace

TEST(DeviceListModel, ShowsEachDeviceKindAndItsFacts)
{
    DeviceListModel model;
    // The tester checks the model's signals and indexes as rows change and aborts on the first
    // breach, so it is attached before setDevices.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);

    auto here = device("d1", "<b>Рабочий</b>", "linux", /*current=*/true, std::nullopt);
    here.lastSeenAt = localTime(2025, 3, 1, 9, 5);
    auto phone = device("d2", "Телефон", "ios");
    // This time and the last activity below lie at the edge of a day, so a time zone slip would
    // change the date as well as the hour.
    phone.createdAt = localTime(2024, 12, 31, 23, 59);
    phone.lastSeenAt = localTime(2025, 1, 2, 0, 0);
    phone.pinLockedUntil = localTime(2025, 1, 2, 7, 30);
    model.setDevices(
        {here, phone, device("d3", "Планшет", "android"), device("d4", "Ноутбук", "macos"),
            device("d5", "ПК", "windows"), device("d6", "Часы", "watchos")});

    // Linux, macOS and Windows count as computers, iOS and Android as phones. A platform the model
    // does not know, here "watchos", falls back to the general icon.
    const struct
    {
        int row;
        const char *icon;
    } kinds[] = {{0, "computer"}, {1, "phone"}, {2, "phone"}, {3, "computer"}, {4, "computer"},
        {5, "devices"}};
    for (const auto &k : kinds) {
        SCOPED_TRACE(k.row);
        EXPECT_EQ(role(model, k.row, DeviceListModel::KindRole), QString::fromLatin1(k.icon));
    }
    // The name stays the server's text; the screen draws it plain.
    EXPECT_EQ(role(model, 0, DeviceListModel::NameRole), QStringLiteral("<b>Рабочий</b>"));
    // The current device says that it is this one where others give their connection date, and a
    // missing version is spelled out. The line about a locked PIN appears only for the row that
    // has a lock time.
    EXPECT_EQ(role(model, 0, DeviceListModel::SubtitleRole),
        QStringLiteral("linux · Версия неизвестна · Это устройство\n"
                       "Последняя активность: 01.03.2025 09:05"));
    EXPECT_EQ(role(model, 1, DeviceListModel::SubtitleRole),
        QStringLiteral("ios · 1.4.0 · Подключено 31.12.2024 23:59\n"
                       "Последняя активность: 02.01.2025 00:00\n"
                       "PIN заблокирован после ошибок до 02.01.2025 07:30"));
    EXPECT_TRUE(model.data(model.index(0), DeviceListModel::CurrentRole).toBool());
    EXPECT_FALSE(model.data(model.index(1), DeviceListModel::CurrentRole).toBool());
}

TEST(DevicesScreenModel, ShowsTheListAndLoadsAgainWhenTheHolderIsReset)
{
    FakeDevicesPort fake;
    fake.loadFailure = std::make_exception_ptr(core::FormatError("Неверный ответ сервера."));
    DevicesScreenModel model(fake.port());
    ASSERT_TRUE(spinUntil([&] { return model.phase() == QStringLiteral("failed"); }));

    // "Повторить" resets the holder; the reset brings the list.
    fake.loadFailure = nullptr;
    fake.list = {device("d1", "Этот", "linux", true), device("d2", "Другой", "ios")};
    model.retry();
    EXPECT_EQ(fake.reloads, 1);
    ASSERT_TRUE(spinUntil([&] { return model.phase() == QStringLiteral("loaded"); }));
    EXPECT_EQ(model.devices()->rowCount(), 2);
    EXPECT_FALSE(model.isLast());

    // A reset from elsewhere (a security event, a finished link) shows the new list.
    fake.list = {device("d1", "Этот", "linux", true)};
    // Calls the watcher the model registered with the port, just as a reset of the holder would.
    // Unlike retry, this does not go through the model.
    fake.changed();
    ASSERT_TRUE(spinUntil([&] { return model.devices()->rowCount() == 1; }));
    EXPECT_TRUE(model.isLast());
}

TEST(DevicesScreenModel, DropsTheAnswerOfALoadThatAResetOvertook)
{
    FakeDevicesPort fake;
    fake.list = {device("old", "Старый", "linux", true)};
    fake.loadGate = std::make_shared<FakeDevicesPort::Gate>();
    // The first load waits on this gate. The test keeps its own pointer because the field is
    // cleared below, which lets the second load run through without waiting.
    const auto slow = fake.loadGate;
    DevicesScreenModel model(fake.port());

    fake.loadGate = nullptr;
    fake.list = {device("new", "Новый", "linux", true)};
    fake.changed();
    ASSERT_TRUE(spinUntil([&] { return model.phase() == QStringLiteral("loaded"); }));
    // The overtaken load finishes only now, with the new list already on screen. Processing events
    // gives its answer the chance to arrive, so the check would notice if it replaced the rows.
    FakeDevicesPort::open(slow);
    QCoreApplication::processEvents();
    ASSERT_EQ(model.devices()->rowCount(), 1);
    EXPECT_EQ(model.devices()->devices()[0].id, "new");
}

TEST(DevicesScreenModel, RevokesAndFollowsWhatTheRevocationMeans)
{
    // A failed request leaves the list, the session and the screen as they were. Without an active
    // account, or for an id that is not in the list, no request is sent and no notice appears.
    const struct
    {
        const char *why;
        std::string target;
        std::exception_ptr failure;
        std::exception_ptr logoutFailure;
        bool active;
        bool sent;
        bool reloaded;
        // Counts the attempt, not its success: the row whose log-out throws expects true here and
        // false for closed.
        bool loggedOut;
        bool closed;
        const char *notice;
    } cases[] = {
        {"another device", "d2", nullptr, nullptr, true, true, true, false, false, ""},
        {"this device", "d1", nullptr, nullptr, true, true, true, true, true, ""},
        {"refused", "d2", std::make_exception_ptr(core::FormatError("Сервер отклонил отзыв.")),
            nullptr, true, true, false, false, false, "Не удалось отозвать устройство."},
        {"lost request", "d1",
            std::make_exception_ptr(
                core::HttpFailure(core::HttpFailureKind::ConnectionError, "DELETE", "reset")),
            nullptr, true, true, false, false, false, "Не удалось отозвать устройство."},
        // Passed on to the failure reports, not dressed up as a refusal.
        {"unknown failure", "d2", std::make_exception_ptr(std::runtime_error("boom")), nullptr,
            true, true, false, false, false, ""},
        // Revoked, but still signed in here: the screen stays and says so.
        {"this device, log-out fails", "d1", nullptr,
            std::make_exception_ptr(std::runtime_error("keychain")), true, true, true, true, false,
            "Устройство отозвано, но выйти из аккаунта не удалось."},
        {"no account", "d2", nullptr, nullptr, false, false, false, false, false, ""},
        {"not in the list", "d9", nullptr, nullptr, true, false, false, false, false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        FakeDevicesPort fake;
        fake.list = {device("d1", "Этот", "linux", true), device("d2", "Другой", "ios")};
        DevicesScreenModel model(fake.port());
        // The list has to be there first, since a target is only revoked if it is found in it.
        ASSERT_TRUE(spinUntil([&] { return model.phase() == QStringLiteral("loaded"); }));
        QSignalSpy notices(&model, &DevicesScreenModel::notice);
        QSignalSpy closes(&model, &DevicesScreenModel::closeRequested);
        fake.revokeFailure = c.failure;
        fake.logoutFailure = c.logoutFailure;
        fake.active = c.active;

        model.revoke(QString::fromStdString(c.target));
        // The result of this wait is not checked here; a model that stays busy is caught by the
        // last expectation of the loop. Rows that send nothing pass straight through.
        spinUntil([&] { return !model.busy(); });
        QCoreApplication::processEvents();

        EXPECT_EQ(fake.revoked.size(), c.sent ? 1u : 0u);
        EXPECT_EQ(fake.reloads, c.reloaded ? 1 : 0);
        EXPECT_EQ(fake.logouts, c.loggedOut ? 1 : 0);
        EXPECT_EQ(closes.size(), c.closed ? 1 : 0);
        // *c.notice is the first character of the text, so an empty text expects no notice. This
        // is an ASSERT because the next step reads notices[0].
        ASSERT_EQ(notices.size(), *c.notice ? 1 : 0);
        if (*c.notice) {
            EXPECT_EQ(notices[0][0].toString(), QString::fromUtf8(c.notice));
        }
        EXPECT_FALSE(model.busy());
    }
}

TEST(DevicesScreenModel, RunsOneRevocationAtATime)
{
    FakeDevicesPort fake;
    fake.list = {device("d1", "Этот", "linux", true), device("d2", "Другой", "ios"),
        device("d3", "Третий", "android")};
    DevicesScreenModel model(fake.port());
    ASSERT_TRUE(spinUntil([&] { return model.phase() == QStringLiteral("loaded"); }));
    fake.revokeGate = std::make_shared<FakeDevicesPort::Gate>();

    model.revoke(QStringLiteral("d2"));
    EXPECT_TRUE(model.busy());
    // Arrives while the first revocation waits at its gate, and is dropped, not queued: once the
    // gate opens, "d2" is still the only id sent.
    model.revoke(QStringLiteral("d3"));
    FakeDevicesPort::open(fake.revokeGate);
    ASSERT_TRUE(spinUntil([&] { return !model.busy(); }));
    EXPECT_EQ(fake.revoked, std::vector<std::string> {"d2"});
}

// The server revoked this device: the log-out follows even when the screen went meanwhile.
TEST(DevicesScreenModel, ARevocationThatEndsAfterTheScreenWentStillLogsOut)
{
    FakeDevicesPort fake;
    fake.list = {device("d1", "Этот", "linux", true)};
    auto model = std::make_unique<DevicesScreenModel>(fake.port());
    ASSERT_TRUE(spinUntil([&] { return model->phase() == QStringLiteral("loaded"); }));
    fake.revokeGate = std::make_shared<FakeDevicesPort::Gate>();
    model->revoke(QStringLiteral("d1"));
    // The screen goes while the request is still waiting at its gate, so the steps after it may
    // rely on the port but not on the model.
    model.reset();
    EXPECT_FALSE(fake.changed); // the watch ended with the screen
    FakeDevicesPort::open(fake.revokeGate);
    ASSERT_TRUE(spinUntil([&] { return fake.logouts == 1; }));
    // The reload is requested as well, although this screen is no longer there to show the list.
    EXPECT_EQ(fake.reloads, 1);
}
