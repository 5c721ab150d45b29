#pragma once

#include "features/settings/application/job_chain.h"
#include "features/settings/domain/app_settings.h"

#include <QObject>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

namespace core::state {
class Container;
}

namespace settings {

class SettingsStore;
class MacosAutostart;
class BootstrapWindowsAutostart;

// The only holder and writer of the current settings. A change shows at once; its side effect
// (start at log-in) and its save run on a chain of jobs in call order, and a revision check
// keeps a slow older job from undoing a newer change on screen.
class SettingsController : public QObject, public std::enable_shared_from_this<SettingsController>
{
    Q_OBJECT

public:
    SettingsController(core::state::Container &container, AppSettings initial);

    const AppSettings &settings() const { return m_settings; }

    // Completes with a message for the user, or none.
    QCoro::Task<std::optional<std::string>> update(AppSettings settings);

    static constexpr const char *kApprovalNeeded
        = "Разрешите запуск Vesk при входе в систему в её настройках.";
    static constexpr const char *kAutostartFailed
        = "Не удалось изменить автозапуск при входе в систему.";
    static constexpr const char *kSaveFailed
        = "Не удалось сохранить настройку. Она действует до перезапуска.";

signals:
    void settingsChanged();

private:
    struct JobOutcome
    {
        bool autostartFailed = false;
        bool saveFailed = false;
    };
    QCoro::Task<JobOutcome> apply(AppSettings settings, std::shared_ptr<SettingsStore> store,
        std::shared_ptr<BootstrapWindowsAutostart> windows, std::shared_ptr<MacosAutostart> macos);
    void setSettings(AppSettings settings);

    core::state::Container &m_container;
    AppSettings m_settings;
    bool m_appliedAutostart;
    bool m_appliedMacosAutostart;
    bool m_approvalNeeded = false;
    std::uint64_t m_updates = 0;
    JobChain m_chain;
};

} // namespace settings
