#include "core/desktop/desktop_tray.h"
#include "settle.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QWindow>
#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

using core::DesktopTray;
using core::StatusIcon;

namespace {

// Each write takes a turn of the event loop, as the desktop's would.
class FakeStatusIcon final : public StatusIcon
{
public:
    struct Log
    {
        std::vector<QString> titles;
        std::vector<QString> toolTips;
        bool removed = false;
        int failures = 0; // writes left to fail
        int popUps = 0;
    };
    explicit FakeStatusIcon(std::shared_ptr<Log> log)
        : m_log(std::move(log))
    { }

    void setUp(const QString &toolTip) override { m_log->toolTips.push_back(toolTip); }
    QCoro::Task<> setTitle(QString title) override
    {
        auto log = m_log;
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        if (log->failures > 0) {
            --log->failures;
            throw std::runtime_error("tray refused");
        }
        log->titles.push_back(title);
    }
    QCoro::Task<> setToolTip(QString toolTip) override
    {
        auto log = m_log;
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        log->toolTips.push_back(toolTip);
    }
    void popUpMenu() override { ++m_log->popUps; }
    void remove() override { m_log->removed = true; }

private:
    std::shared_ptr<Log> m_log;
};

class DesktopTrayTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        window.resize(300, 300);
        auto icon = std::make_unique<FakeStatusIcon>(log);
        fake = icon.get();
        ASSERT_TRUE(settle(tray.initialize(&window, std::move(icon))).succeeded());
        tray.quit = [this] { ++quits; };
    }

    DesktopTray tray;
    QWindow window;
    std::shared_ptr<FakeStatusIcon::Log> log = std::make_shared<FakeStatusIcon::Log>();
    FakeStatusIcon *fake = nullptr;
    int quits = 0;
};

TEST_F(DesktopTrayTest, FoldsQuickCountsIntoAtMostTwoWritesEndingOnTheLast)
{
    EXPECT_EQ(window.minimumSize(), QSize(480, 600));
    auto first = tray.setAttentionCount(3);
    auto second = tray.setAttentionCount(5);
    auto third = tray.setAttentionCount(7);
    ASSERT_TRUE(spinUntil([&] { return tray.shownCount() == 7; }));
    EXPECT_EQ(log->titles, (std::vector<QString> {"3", "7"}));
    EXPECT_EQ(log->toolTips.back(), "Vesk — непрочитано: 7");

    // Equal to what is shown: nothing written.
    settle(tray.setAttentionCount(7));
    EXPECT_EQ(log->titles.size(), 2u);

    // Negative is 0: an empty title and the bare tool tip.
    settle(tray.setAttentionCount(-4));
    EXPECT_EQ(log->titles.back(), "");
    EXPECT_EQ(log->toolTips.back(), "Vesk");
    EXPECT_EQ(tray.shownCount(), 0);
}

TEST_F(DesktopTrayTest, AFailedWriteIsTriedAgainByTheNextCall)
{
    log->failures = 1;
    settle(tray.setAttentionCount(2));
    EXPECT_EQ(tray.shownCount(), 0);
    settle(tray.setAttentionCount(2));
    EXPECT_EQ(tray.shownCount(), 2);
    EXPECT_EQ(log->titles, (std::vector<QString> {"2"}));
}

TEST_F(DesktopTrayTest, ClosingHidesTheWindowAndTheIconOrMenuBringsItBack)
{
    window.show();
    QCloseEvent close;
    QCoreApplication::sendEvent(&window, &close);
    EXPECT_FALSE(close.isAccepted());
    EXPECT_FALSE(window.isVisible());

    fake->onClicked(StatusIcon::Click::Left);
    ASSERT_TRUE(spinUntil([&] { return window.isVisible(); }));

    window.setWindowStates(Qt::WindowMinimized);
    window.hide();
    fake->onMenuItem(QStringLiteral("open"));
    ASSERT_TRUE(spinUntil([&] { return window.isVisible(); }));
    EXPECT_FALSE(window.windowStates() & Qt::WindowMinimized);

    fake->onClicked(StatusIcon::Click::Right);
    EXPECT_EQ(log->popUps, 1);

    fake->onMenuItem(QStringLiteral("exit"));
    EXPECT_TRUE(log->removed);
    EXPECT_EQ(quits, 1);
}

} // namespace
