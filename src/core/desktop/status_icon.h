#pragma once

#include <QString>
#include <functional>
#include <qcoro/qcorotask.h>

namespace core {

// The status-bar icon as the tray drives it. The desktop one needs a QApplication; tests put
// in their own. Writes may fail by throwing.
class StatusIcon
{
public:
    enum class Click { Left, Right };

    virtual ~StatusIcon() = default;
    // The menu: "Открыть Vesk" (key "open"), a separator, "Выход" (key "exit").
    virtual void setUp(const QString &toolTip) = 0;
    virtual QCoro::Task<> setTitle(QString title) = 0;
    virtual QCoro::Task<> setToolTip(QString toolTip) = 0;
    virtual void popUpMenu() = 0;
    virtual void remove() = 0;

    std::function<void(Click)> onClicked;
    std::function<void(const QString &key)> onMenuItem;
};

// QSystemTrayIcon with the product mark; throws std::runtime_error without a QApplication or
// a system tray.
std::unique_ptr<StatusIcon> makeSystemStatusIcon();

} // namespace core
