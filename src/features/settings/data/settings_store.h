#pragma once

#include "core/storage/key_value_store.h"
#include "features/settings/domain/app_settings.h"

#include <memory>
#include <qcoro/qcorotask.h>

namespace settings {

// The settings record as one JSON text under one keychain key.
class SettingsStore
{
public:
    static constexpr const char *kKey = "zemaro.settings.v1";

    explicit SettingsStore(std::shared_ptr<core::KeyValueStore> keychain);

    // Never fails: nothing stored, an unreadable keychain or a damaged text give the defaults
    // (nothing is written back; the next change writes a complete record).
    QCoro::Task<AppSettings> load() const;
    // Fails with the keychain's failure.
    QCoro::Task<void> save(AppSettings settings) const;

private:
    std::shared_ptr<core::KeyValueStore> m_keychain;
};

} // namespace settings
