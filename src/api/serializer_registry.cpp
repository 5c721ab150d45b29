/*
 * Fills the process-wide registry once and answers lookups in it. Entries sit in one list in
 * registration order, and two indexes map a type or a wire name to a position in that list. The
 * templates in the header build an entry and hand it to insert, and they call requireType before a
 * codec runs. serializers() registers the areas and then the date, checks the nesting, and keeps
 * the result in a static.
 */
#include "api/serializer_registry.h"

#include "api/model/record_areas.h"

#include <stdexcept>

namespace api {

void SerializerRegistry::insert(Entry entry)
{
    if (m_byType.contains(entry.type) || m_byName.contains(entry.name))
        throw std::logic_error("serializer registered twice: " + std::string(entry.name));
    // Both indexes take the size before the push, so the first entry gets position 0 and the
    // second 1; pushing first would put them all one too high.
    m_byType.emplace(entry.type, m_entries.size());
    m_byName.emplace(entry.name, m_entries.size());
    m_entries.push_back(std::move(entry));
}

void SerializerRegistry::checkComplete() const
{
    for (const auto &entry : m_entries) {
        for (const auto &[type, name] : entry.nested) {
            if (!m_byType.contains(type))
                throw std::logic_error(std::string(entry.name) + " nests " + std::string(name)
                    + ", which is not registered");
        }
    }
}

void SerializerRegistry::requireType(std::type_index type, std::string_view name) const
{
    if (!m_byType.contains(type))
        throw SerializationFailure("no serializer registered for '" + std::string(name) + "'");
}

bool SerializerRegistry::contains(std::string_view name) const
{
    return m_byName.contains(name);
}

std::vector<std::string_view> SerializerRegistry::names() const
{
    std::vector<std::string_view> out;
    out.reserve(m_entries.size());
    for (const auto &entry : m_entries)
        out.push_back(entry.name);
    return out;
}

const SerializerRegistry &serializers()
{
    static const SerializerRegistry registry = [] {
        SerializerRegistry r;
        registerCoreRecords(r);
        registerAccountsRecords(r);
        registerContactsRecords(r);
        registerDevicesRecords(r);
        registerPhotosRecords(r);
        registerNotificationsRecords(r);
        registerChatsRecords(r);
        registerPinRecords(r);
        registerCallsRecords(r);
        registerHistoryRecords(r);
        registerServiceChatRecords(r);
        registerEmergencyRecords(r);
        r.addSerializer<Date, DateSerializer>();
        // Comes after the last registration, so a record may nest one that a later area registers.
        // A throw here leaves the static unmade, and the next call builds it again.
        r.checkComplete();
        return r;
    }();
    return registry;
}

const SerializerRegistry &standardSerializers()
{
    return serializers();
}

} // namespace api
