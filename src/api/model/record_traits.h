// Compile-time facts about member types and the checks every field table must pass. A table that
// disagrees with its struct (a member left out, a key twice, an optional member declared required)
// is a compile error at the first use of the record, not a silent gap on the wire.
#pragma once

#include "api/model/field.h"

#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

namespace api::detail {

template <class T> struct IsOptional : std::false_type
{
};
template <class T> struct IsOptional<std::optional<T>> : std::true_type
{
    using Inner = T;
};

template <class T> struct IsVector : std::false_type
{
};
template <class T> struct IsVector<std::vector<T>> : std::true_type
{
    using Element = T;
};

// The member's type without its std::optional.
template <class T> struct UnwrappedOf
{
    using type = T;
};
template <class T> struct UnwrappedOf<std::optional<T>>
{
    using type = T;
};
template <class T> using Unwrapped = typename UnwrappedOf<T>::type;

// Counts the members of an aggregate: how many initialisers it accepts.
struct AnyInit
{
    template <class T> operator T() const;
};

template <class T, class... Args> consteval std::size_t aggregateMemberCount()
{
    if constexpr (requires { T {Args {}..., AnyInit {}}; })
        return aggregateMemberCount<T, Args..., AnyInit>();
    else
        return sizeof...(Args);
}

template <Record R> consteval bool keysAreUnique()
{
    std::string_view keys[kFieldCount<R> + 1] {};
    std::size_t n = 0;
    bool unique = true;
    forEachField<R>([&](const auto &f, auto) {
        for (std::size_t i = 0; i < n; ++i)
            unique = unique && keys[i] != f.key;
        keys[n++] = f.key;
    });
    return unique;
}

template <Record R> consteval bool membersAreUnique()
{
    bool unique = true;
    forEachField<R>([&](const auto &a, auto i) {
        forEachField<R>([&](const auto &b, auto j) {
            if constexpr (i < j
                && std::is_same_v<std::remove_cvref_t<decltype(a.member)>,
                    std::remove_cvref_t<decltype(b.member)>>)
                unique = unique && a.member != b.member;
        });
    });
    return unique;
}

template <Record R> consteval bool presenceMatchesTypes()
{
    bool ok = true;
    forEachField<R>([&](const auto &f, auto) {
        using V = typename std::remove_cvref_t<decltype(f)>::Value;
        const bool optional = IsOptional<V>::value;
        ok = ok && (f.presence == Presence::Required ? !optional : optional);
    });
    return ok;
}

template <Record R> consteval bool fieldsBelongTo()
{
    bool ok = true;
    forEachField<R>([&](const auto &f, auto) {
        ok = ok && std::is_same_v<typename std::remove_cvref_t<decltype(f)>::Owner, R>;
    });
    return ok;
}

template <Record R> consteval bool checkTable()
{
    static_assert(std::is_aggregate_v<R>, "an API record is a plain aggregate struct");
    static_assert(fieldsBelongTo<R>(), "a field table entry points at another record's member");
    static_assert(aggregateMemberCount<R>() == kFieldCount<R>,
        "every member of an API record needs exactly one field table entry");
    static_assert(keysAreUnique<R>(), "two field table entries share a JSON key");
    static_assert(membersAreUnique<R>(), "two field table entries name the same member");
    static_assert(presenceMatchesTypes<R>(),
        "Required members are plain values (lists: std::vector); Nullable and Optional "
        "members are std::optional");
    return true;
}

} // namespace api::detail
