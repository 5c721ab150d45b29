// The one generic JSON writer and reader of API records, driven by each record's field table.
// Reading is strict: exact JSON kinds, integers without fraction, null read as absent, unknown
// keys ignored. Use it through api::standardSerializers(), which also checks registration.
#pragma once

#include "api/model/builder.h"
#include "api/model/field.h"
#include "api/model/record_failure.h"
#include "api/model/record_traits.h"
#include "core/time/utc_time.h"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace api {

// Ordered, so written records keep their member order on the wire.
using Json = nlohmann::ordered_json;

namespace detail {

// Shared by the codecs below for a value of the wrong JSON kind. `expected` is a phrase with its
// article, such as "a string". It does not return, so a codec can go straight on to its get call
// after the check.
[[noreturn]] void throwWrongKind(std::string_view expected, const Json &got);

template <class T> struct Codec
{
    // sizeof(T) is never 0, but the condition depends on T, so the assertion fires only when a
    // member type without a specialization is used, not when the header is included.
    static_assert(sizeof(T) == 0,
        "no JSON form for this member type; members are std::string, bool, "
        "std::int64_t, core::UtcTime, api::Json, std::vector of those or a record");
};

template <> struct Codec<std::string>
{
    static Json write(const std::string &value) { return value; }
    static std::string read(const Json &json)
    {
        if (!json.is_string())
            throwWrongKind("a string", json);
        return json.get<std::string>();
    }
};

template <> struct Codec<bool>
{
    static Json write(bool value) { return value; }
    static bool read(const Json &json)
    {
        if (!json.is_boolean())
            throwWrongKind("true or false", json);
        return json.get<bool>();
    }
};

template <> struct Codec<std::int64_t>
{
    static Json write(std::int64_t value) { return value; }
    static std::int64_t read(const Json &json)
    {
        // The parser keeps 1.0 and 1e3 as floating numbers: both are refused here.
        if (!json.is_number_integer())
            throwWrongKind("a whole number", json);
        // The parser stores a non-negative integer as unsigned, and get would turn one that is too
        // large into a negative number. 9223372036854775807 passes; 9223372036854775808 is refused
        // here. Integers beyond even the unsigned range arrive as floating numbers and have
        // already failed the check above.
        if (json.is_number_unsigned()
            && json.get<std::uint64_t>()
                > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw SerializationFailure("whole number out of the 64-bit range");
        return json.get<std::int64_t>();
    }
};

template <> struct Codec<core::UtcTime>
{
    static Json write(const core::UtcTime &value) { return value.toIso8601(); }
    // A text without a zone is the local wall time. An unreadable text fails with
    // core::TimeFormatError, which callers see unwrapped.
    static core::UtcTime read(const Json &json)
    {
        // get_ref below throws the library's own type error on other kinds, so the kind is checked
        // first to report it as the other codecs do.
        if (!json.is_string())
            throwWrongKind("a date-time text", json);
        return core::UtcTime::parse(
            json.get_ref<const std::string &>(), core::UtcTime::Zoneless::local);
    }
};

template <> struct Codec<Json>
{
    static Json write(const Json &value) { return value; }
    static Json read(const Json &json) { return json; }
};

template <class X> struct Codec<std::vector<X>>
{
    static Json write(const std::vector<X> &values)
    {
        // Starting from array() makes an empty vector come out as [] and not as null.
        Json out = Json::array();
        for (const auto &value : values)
            out.push_back(Codec<X>::write(value));
        return out;
    }
    static std::vector<X> read(const Json &json)
    {
        if (!json.is_array())
            throwWrongKind("a list", json);
        std::vector<X> out;
        out.reserve(json.size());
        for (std::size_t i = 0; i < json.size(); ++i) {
            // Tested before the element codec runs, so null is refused even in a list of Json. The
            // throw is outside the try, so the message carries this index once.
            if (json[i].is_null())
                throw SerializationFailure("null list element at index " + std::to_string(i));
            // Each enclosing list puts its own index in front: for [[1], [2, 9223372036854775808]]
            // the text begins "list element 1: list element 1: ".
            try {
                out.push_back(Codec<X>::read(json[i]));
            } catch (const SerializationFailure &e) {
                throw SerializationFailure("list element " + std::to_string(i) + ": " + e.what());
            }
        }
        return out;
    }
};

std::string memberFailureText(std::string_view key, std::string_view inner);
std::string readFailureText(std::string_view record, std::string_view inner);

template <Record R> struct Codec<R>
{
    static_assert(checkTable<R>());

    static Json write(const R &record)
    {
        Json out = Json::object();
        forEachField<R>([&](const auto &f, auto) {
            using V = FieldValue<decltype(f)>;
            const auto &value = record.*f.member;
            const std::string key(f.key);
            if constexpr (IsOptional<V>::value) {
                // An optional that holds a value is written even when that value is false. When it
                // is empty, Nullable gives null and any other presence leaves the key out: an
                // UploadPhotoResponse with nothing set becomes {"photo":null,"ok":false}.
                if (value)
                    out[key] = Codec<Unwrapped<V>>::write(*value);
                else if (f.presence == Presence::Nullable)
                    out[key] = nullptr;
            } else {
                out[key] = Codec<V>::write(value);
            }
        });
        return out;
    }

    // A nested record goes through this same reader, so its failure arrives here with the inner
    // record's name already passed in; the member key and then this record's name are added around
    // it.
    static R read(const Json &json)
    {
        try {
            if (!json.is_object())
                throwWrongKind("an object", json);
            Builder<R> builder;
            forEachField<R>([&](const auto &f, auto) {
                using V = FieldValue<decltype(f)>;
                const auto found = json.find(std::string(f.key));
                if (found == json.end() || found->is_null())
                    return; // null reads exactly like an absent key
                try {
                    builder.set(f.member, Codec<Unwrapped<V>>::read(*found));
                } catch (const SerializationFailure &e) {
                    throw SerializationFailure(memberFailureText(f.key, e.what()));
                }
            });
            // build() runs inside the outer try, so a RecordFailure it throws also gets the
            // record's name. Members whose key was absent or null were never set on the builder.
            return builder.build();
        } catch (const RecordFailure &e) {
            throw SerializationFailure(readFailureText(R::kName, e.what()));
        }
    }
};

} // namespace detail
} // namespace api
