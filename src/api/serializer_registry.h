// The process-wide registry of record serializers. Only registered records (and lists of them)
// are written or read through it, and every nested record of a registered record must be
// registered too, so a record that was declared but never registered is caught at first use.
#pragma once

#include "api/model/date.h"
#include "api/model/json_codec.h"

#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace api {

class SerializerRegistry
{
public:
    // One line per record in the area's registration function. Registering a type or a name twice
    // is a programming error (std::logic_error).
    template <Record R> void add()
    {
        static_assert(detail::checkTable<R>());
        Entry entry {R::kName, typeid(R), {}};
        forEachField<R>([&](const auto &f, auto) {
            using V = detail::FieldValue<decltype(f)>;
            using T = detail::Unwrapped<V>;
            if constexpr (Record<T>)
                entry.nested.emplace_back(typeid(T), T::kName);
            else if constexpr (detail::IsVector<T>::value) {
                using X = typename detail::IsVector<T>::Element;
                if constexpr (Record<X>)
                    entry.nested.emplace_back(typeid(X), X::kName);
            }
        });
        insert(std::move(entry));
    }

    // A non-record type with its own serializer (api::Date).
    template <class T, class Serializer> void addSerializer()
    {
        insert(Entry {Serializer::kWireName, typeid(T), {}});
    }

    // Throws std::logic_error naming a record that a registered record nests but nobody registered.
    void checkComplete() const;

    // Writes a record, a list of records, a date, or a member-type value (text, flag, integer,
    // date-time, JSON). Fails with SerializationFailure for an unregistered type.
    template <class T> Json serialize(const T &value) const
    {
        requireKnown<T>();
        return detail::Codec<T>::write(value);
    }

    // Reads what serialize writes. Fails with SerializationFailure (texts of the wire contract)
    // or, for an unreadable date-time text, with core::TimeFormatError.
    template <class T> T deserialize(const Json &json) const
    {
        requireKnown<T>();
        return detail::Codec<T>::read(json);
    }

    bool contains(std::string_view name) const;
    // Registered names, in registration order.
    std::vector<std::string_view> names() const;

private:
    struct Entry
    {
        std::string_view name;
        std::type_index type;
        std::vector<std::pair<std::type_index, std::string_view>> nested;
    };

    void insert(Entry entry);
    void requireType(std::type_index type, std::string_view name) const;

    template <class T> void requireKnown() const
    {
        if constexpr (Record<T>)
            requireType(typeid(T), T::kName);
        else if constexpr (std::is_same_v<T, Date>)
            requireType(typeid(T), DateSerializer::kWireName);
        else if constexpr (detail::IsVector<T>::value)
            requireKnown<typename detail::IsVector<T>::Element>();
    }

    std::vector<Entry> m_entries;
    std::unordered_map<std::type_index, std::size_t> m_byType;
    std::unordered_map<std::string_view, std::size_t> m_byName;
};

// The registry of every record, the date-time and the calendar-date serializer. JSON is the only
// form here, so this and standardSerializers() are the same instance; both are built on first use
// and never change afterwards.
const SerializerRegistry &serializers();
const SerializerRegistry &standardSerializers();

} // namespace api
