/*
 * Describes how the container builds the settings objects, each marked to be kept alive. The store
 * and the macOS switch are built on shared core services. The controller gets the container itself
 * and looks up those two and the Windows switch on each update.
 */
#include "features/settings/application/settings_providers.h"

#include "core/channels/host_channel.h"
#include "core/state/container.h"
#include "core/storage/key_value_store_provider.h"

namespace settings {

using core::state::Provider;
using core::state::Ref;

const Provider<AppSettings> initialSettingsProvider {
    "initialSettings", [](Ref &) { return std::make_shared<AppSettings>(); }, /*keepAlive=*/true};

const Provider<SettingsStore> settingsStoreProvider {"settingsStore",
    [](Ref &ref) {
        return std::make_shared<SettingsStore>(ref.watch(core::secureKeyValueStoreProvider));
    },
    /*keepAlive=*/true};

const Provider<MacosAutostart> macosAutostartProvider {"macosAutostart",
    [](Ref &ref) {
        return std::make_shared<MacosAutostart>(ref.watch(core::hostMessengerProvider));
    },
    /*keepAlive=*/true};

const Provider<BootstrapWindowsAutostart> windowsAutostartProvider {"windowsAutostart",
    [](Ref &) { return std::make_shared<BootstrapWindowsAutostart>(); }, /*keepAlive=*/true};

const Provider<SettingsController> settingsControllerProvider {"settingsController",
    [](Ref &ref) {
        // Must be a shared_ptr, because update() calls shared_from_this(). The initial record is
        // copied in, while the container is held by reference and has to outlive the controller's
        // use of it.
        return std::make_shared<SettingsController>(
            ref.container(), *ref.read(initialSettingsProvider));
    },
    /*keepAlive=*/true};

} // namespace settings
