/*
 * Publishes a changed settings record at once, then applies and saves it as a job that waits its
 * turn on the chain. update() drives the sequence and apply() does the slow part. The two
 * m_applied fields hold the last values carried out, which decide whether a switch is applied
 * again and what a failed macOS switch returns to.
 */
#include "features/settings/application/settings_controller.h"

#include "core/state/container.h"
#include "features/settings/application/settings_logging.h"
#include "features/settings/application/settings_providers.h"
#include "features/settings/data/macos_autostart.h"
#include "features/settings/data/settings_store.h"

#include <stdexcept>

namespace settings {

// The initial record is taken as already in force, so neither switch is applied until it differs.
// The initialisers read m_settings, so it must stay declared before both fields.
SettingsController::SettingsController(core::state::Container &container, AppSettings initial)
    : m_container(container)
    , m_settings(std::move(initial))
    , m_appliedAutostart(m_settings.startWithWindows)
    , m_appliedMacosAutostart(m_settings.startWithMacos)
{ }

void SettingsController::setSettings(AppSettings settings)
{
    if (settings == m_settings)
        return;
    m_settings = std::move(settings);
    emit settingsChanged();
}

QCoro::Task<std::optional<std::string>> SettingsController::update(AppSettings settings)
{
    // Keeps the controller alive across the awaits; it must be owned by a shared_ptr.
    const auto self = shared_from_this();
    const std::uint64_t revision = ++m_updates;
    setSettings(settings); // every reader sees the change before it is applied or saved

    const auto store = m_container.read(settingsStoreProvider);
    const auto windows = m_container.read(windowsAutostartProvider);
    const auto macos = m_container.read(macosAutostartProvider);
    JobOutcome outcome;
    {
        // The turn ends with this block, even when apply() throws, so the next job can start.
        const auto turn = co_await m_chain.next();
        outcome = co_await apply(settings, store, windows, macos);
    }
    // Compared only after the job: if update 2 arrives while job 1 runs, job 1 sees 1 != 2 and
    // leaves the newer record on screen.
    const bool latest = revision == m_updates;

    if (outcome.autostartFailed) {
        if (latest) {
            AppSettings current = m_settings;
            current.startWithMacos = m_appliedMacosAutostart; // the switch flips back
            setSettings(std::move(current));
        }
        co_return kAutostartFailed;
    }
    if (outcome.saveFailed)
        co_return kSaveFailed;
    // The flag outlives its job. If a newer update or a failed save kept the message back, the
    // next latest successful update delivers it, once.
    if (latest && settings.startWithMacos && m_approvalNeeded) {
        m_approvalNeeded = false;
        co_return kApprovalNeeded;
    }
    co_return std::nullopt;
}

QCoro::Task<SettingsController::JobOutcome> SettingsController::apply(AppSettings settings,
    std::shared_ptr<SettingsStore> store, std::shared_ptr<BootstrapWindowsAutostart> windows,
    std::shared_ptr<MacosAutostart> macos)
{
    JobOutcome outcome;
    if (settings.startWithWindows != m_appliedAutostart) {
        co_await windows->apply(settings.startWithWindows);
        m_appliedAutostart = settings.startWithWindows;
    }
    if (settings.startWithMacos != m_appliedMacosAutostart) {
        try {
            const auto status = co_await macos->setEnabled(settings.startWithMacos);
            m_approvalNeeded = status == MacosAutostartStatus::RequiresApproval;
            m_appliedMacosAutostart = settings.startWithMacos;
        } catch (const MacosAutostartException &) {
            // Nothing of this record is saved: the stored one keeps agreeing with the host.
            outcome.autostartFailed = true;
            co_return outcome;
        }
    }
    try {
        // std::logic_error is also a std::exception, so its handler must come first to let
        // programming errors through.
        co_await store->save(settings);
    } catch (const std::logic_error &) {
        throw;
    } catch (const std::exception &e) {
        qCWarning(lcSettings) << "settings not saved:" << e.what();
        outcome.saveFailed = true;
    }
    co_return outcome;
}

} // namespace settings
