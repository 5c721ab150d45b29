/*
 * Reads and writes the whole settings record as one JSON text, tolerating any damage on load but
 * passing write failures on to the caller.
 */
#include "features/settings/data/settings_store.h"

#include "features/settings/application/settings_logging.h"

namespace settings {

SettingsStore::SettingsStore(std::shared_ptr<core::KeyValueStore> keychain)
    : m_keychain(std::move(keychain))
{ }

QCoro::Task<AppSettings> SettingsStore::load() const
{
    std::optional<std::string> text;
    try {
        text = co_await m_keychain->read(kKey);
    } catch (const std::exception &e) {
        qCWarning(lcSettings) << "settings unreadable, using defaults:" << e.what();
        co_return AppSettings {};
    }
    if (!text)
        co_return AppSettings {};
    // Without exceptions, broken text such as "{" yields a discarded value, which fromJson() turns
    // into the defaults like any other non-object.
    const auto json = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    co_return AppSettings::fromJson(json); // a syntax error is "discarded", not an object
}

QCoro::Task<void> SettingsStore::save(AppSettings settings) const
{
    co_await m_keychain->write(kKey, settings.toJson().dump());
}

} // namespace settings
