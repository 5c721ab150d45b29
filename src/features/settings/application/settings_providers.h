#pragma once

#include "core/state/provider.h"
#include "features/settings/application/settings_controller.h"
#include "features/settings/data/macos_autostart.h"
#include "features/settings/data/settings_store.h"

namespace settings {

// The settings loaded at start-up (start-up overrides it); the defaults otherwise.
extern const core::state::Provider<AppSettings> initialSettingsProvider;
extern const core::state::Provider<SettingsController> settingsControllerProvider;
extern const core::state::Provider<SettingsStore> settingsStoreProvider;
extern const core::state::Provider<MacosAutostart> macosAutostartProvider;
extern const core::state::Provider<BootstrapWindowsAutostart> windowsAutostartProvider;

} // namespace settings
