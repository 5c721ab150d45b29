#pragma once

#include "core/desktop/status_icon.h"

#include <QObject>
#include <QPointer>
#include <QWindow>
#include <memory>
#include <qcoro/qcorotask.h>

namespace core {

// The status-bar icon with its menu and unread count. While it exists, closing the main window
// hides it instead, and the icon, the menu or a notification tap brings it back.
class DesktopTray : public QObject
{
    Q_OBJECT
public:
    static DesktopTray &instance();
    DesktopTray() = default;

    // Minimum window size 480 x 600, tool tip "Vesk", the menu, close prevention. Throws when
    // there is no tray (start-up ignores that). `icon` replaces the desktop's (tests).
    QCoro::Task<> initialize(QWindow *window, std::unique_ptr<StatusIcon> icon = {});
    // Restores a minimised window, shows it and gives it the focus.
    QCoro::Task<> show();
    // Writes the count (negative counts as 0) as the title and into the tool tip; calls made
    // while a write runs are folded into it, and it always ends on the latest count.
    QCoro::Task<> setAttentionCount(int count);
    int shownCount() const { return m_shown; }

    // Ends the application after the icon is gone; replaceable in tests.
    std::function<void()> quit;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void menuItem(const QString &key);

    QPointer<QWindow> m_window;
    std::unique_ptr<StatusIcon> m_icon;
    int m_desired = 0;
    int m_shown = 0;
    bool m_updating = false;
    bool m_quitHooked = false;
};

} // namespace core
