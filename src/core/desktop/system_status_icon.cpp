/*
 * Implements the status icon with QSystemTrayIcon and a two-item menu. User actions travel outward
 * through the onClicked and onMenuItem callbacks, which are looked up at the time of the event, so
 * they can be set after construction. The count has no text field of its own here: setTitle
 * repaints the icon from the unmodified mark. Both write coroutines finish without suspending.
 */
#include "core/desktop/status_icon.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>
#include <stdexcept>

namespace core {

namespace {

class SystemStatusIcon final : public StatusIcon
{
public:
    SystemStatusIcon()
    {
        m_mark.load(QStringLiteral(":/assets/icons/vesk_mark.png"));
        m_icon.setIcon(QIcon(m_mark));
        QAction *open = m_menu.addAction(QStringLiteral("Открыть Vesk"));
        open->setObjectName(QStringLiteral("trayOpen"));
        m_menu.addSeparator();
        QAction *exit = m_menu.addAction(QStringLiteral("Выход"));
        exit->setObjectName(QStringLiteral("trayExit"));
        // The actions belong to m_menu, a member, so these connections end before the captured
        // object is gone.
        QObject::connect(open, &QAction::triggered, [this] { menuItem(QStringLiteral("open")); });
        QObject::connect(exit, &QAction::triggered, [this] { menuItem(QStringLiteral("exit")); });
        // Right clicks open the menu by themselves; only the left one is ours.
        m_icon.setContextMenu(&m_menu);
        QObject::connect(
            &m_icon, &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason why) {
                // Tests the callback first, because calling an empty std::function throws.
                if (why == QSystemTrayIcon::Trigger && onClicked)
                    onClicked(Click::Left);
            });
    }

    void setUp(const QString &toolTip) override
    {
        m_icon.setToolTip(toolTip);
        m_icon.show();
    }

    QCoro::Task<> setTitle(QString title) override
    {
        // The desktop tray has no title beside the icon: the count is drawn on the mark.
        QPixmap badge = m_mark;
        // The copy starts from the plain mark each time, so an empty title removes the badge and
        // counts are not drawn over each other. A mark that failed to load is null and cannot be
        // painted on.
        if (!title.isEmpty() && !badge.isNull()) {
            QPainter painter(&badge);
            painter.setRenderHint(QPainter::Antialiasing);
            // The badge fills the upper right corner. On a 64 x 64 mark it starts at x = 28.8, is
            // 35.2 wide and high, and the digits are 24 pixels tall.
            const QRectF spot(badge.width() * 0.45, 0, badge.width() * 0.55, badge.height() * 0.55);
            painter.setBrush(QColor(0xD9, 0x30, 0x25));
            painter.setPen(Qt::NoPen);
            painter.drawEllipse(spot);
            painter.setPen(Qt::white);
            QFont font = painter.font();
            font.setPixelSize(int(spot.height() * 0.7));
            painter.setFont(font);
            painter.drawText(spot, Qt::AlignCenter, title);
        }
        m_icon.setIcon(QIcon(badge));
        co_return;
    }

    QCoro::Task<> setToolTip(QString toolTip) override
    {
        m_icon.setToolTip(toolTip);
        co_return;
    }

    void popUpMenu() override { m_menu.popup(QCursor::pos()); }
    void remove() override { m_icon.hide(); }

private:
    void menuItem(const QString &key)
    {
        if (onMenuItem)
            onMenuItem(key);
    }

    QPixmap m_mark;
    // Declared before m_icon and so destroyed after it: the icon points to this menu without
    // owning it.
    QMenu m_menu;
    QSystemTrayIcon m_icon;
};

} // namespace

std::unique_ptr<StatusIcon> makeSystemStatusIcon()
{
    // Tested before the object is built, because QMenu is a widget and Qt aborts the process when
    // a widget is made without a QApplication.
    if (!qobject_cast<QApplication *>(QCoreApplication::instance()))
        throw std::runtime_error("the tray icon needs a QApplication");
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        throw std::runtime_error("no system tray");
    return std::make_unique<SystemStatusIcon>();
}

} // namespace core
