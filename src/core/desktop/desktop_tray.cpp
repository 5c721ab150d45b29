/*
 * Connects the status icon with the main window: icon clicks and menu keys show the window or
 * quit, and an event filter turns closing the window into hiding it. initialize has to run first,
 * since the other methods do nothing useful without a window or an icon. The attention count is
 * kept as a wanted and a shown value, and one running loop brings the second to the first.
 */
#include "core/desktop/desktop_tray.h"

#include "core/diagnostics/global_diagnostics.h"

#include <QCoreApplication>
#include <QEvent>

namespace core {

namespace {

const QString kToolTip = QStringLiteral("Vesk");

} // namespace

DesktopTray &DesktopTray::instance()
{
    static DesktopTray tray;
    return tray;
}

QCoro::Task<> DesktopTray::initialize(QWindow *window, std::unique_ptr<StatusIcon> icon)
{
    if (!icon)
        icon = makeSystemStatusIcon();
    // On a repeated initialize the earlier window loses the filter, so closing it works normally
    // again.
    if (m_window)
        m_window->removeEventFilter(this);
    m_window = window;
    m_icon = std::move(icon);
    if (!quit)
        quit = [] { QCoreApplication::quit(); };
    // The desktop icon is a widget: it must go before the application object does.
    if (!m_quitHooked && QCoreApplication::instance()) {
        m_quitHooked = true;
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this,
            [this] { m_icon.reset(); });
    }
    if (m_window)
        m_window->setMinimumSize(QSize(480, 600));
    m_icon->setUp(kToolTip);
    m_icon->onClicked = [this](StatusIcon::Click click) {
        if (click == StatusIcon::Click::Left)
            detach(show());
        else
            m_icon->popUpMenu();
    };
    m_icon->onMenuItem = [this](const QString &key) { menuItem(key); };
    if (m_window)
        m_window->installEventFilter(this);
    co_return;
}

QCoro::Task<> DesktopTray::show()
{
    if (!m_window)
        co_return;
    // Clears just the minimised bit, so a window that was maximised before comes back maximised.
    if (m_window->windowStates() & Qt::WindowMinimized)
        m_window->setWindowStates(m_window->windowStates() & ~Qt::WindowMinimized);
    m_window->show();
    m_window->raise();
    m_window->requestActivate();
}

QCoro::Task<> DesktopTray::setAttentionCount(int count)
{
    m_desired = std::max(count, 0);
    // A running loop reads m_desired again after its write, so storing the number is enough.
    // Without an icon it is merely remembered.
    if (m_updating || !m_icon)
        co_return;
    StatusIcon *icon = m_icon.get();
    m_updating = true;
    QPointer<DesktopTray> guard(this);
    bool failed = false;
    while (!failed && m_shown != m_desired) {
        // Copied because m_desired may change during the awaits. If 5 and then 7 arrive while 3 is
        // being written, the next pass writes 7 and 5 is skipped.
        const int n = m_desired;
        const QString title = n == 0 ? QString() : QString::number(n);
        const QString toolTip = n == 0
            ? kToolTip
            : kToolTip + QStringLiteral(" — непрочитано: ") + QString::number(n);
        try {
            co_await icon->setTitle(title);
            co_await icon->setToolTip(toolTip);
        } catch (const std::exception &) {
            failed = true; // the shown count stays, so the next call tries again
        }
        if (!guard || m_icon.get() != icon)
            co_return;
        if (!failed)
            m_shown = n;
    }
    m_updating = false;
}

bool DesktopTray::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_window && event->type() == QEvent::Close && m_icon) {
        // An ignored close event leaves the window alive, and returning true keeps the event from
        // reaching the window itself.
        event->ignore();
        m_window->hide();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void DesktopTray::menuItem(const QString &key)
{
    if (!m_icon)
        return;
    if (key == QLatin1String("open")) {
        detach(show());
    } else if (key == QLatin1String("exit")) {
        m_icon->remove();
        // In Qt 6 quit first asks the windows to close, and an ignored close cancels it, so the
        // filter must be gone by then.
        if (m_window)
            m_window->removeEventFilter(this);
        quit();
    }
}

} // namespace core
