// The field table that declares an API record: one entry per member, in wire order. The one
// generic serializer, the builder's check, equality's companion hash and the masked text form all
// read this table; nothing else describes a record. See src/api/README.md for how to add one.
#pragma once

#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace api {

enum class Presence {
    Required, // always has a value; building without one fails
    Nullable, // required, nullable: always written, null when it has no value
    Optional, // written only when it has a value; may carry a default
};

inline constexpr Presence Required = Presence::Required;
inline constexpr Presence Nullable = Presence::Nullable;
inline constexpr Presence Optional = Presence::Optional;

// Marks a member whose value the text form never shows (secrets, grants, proofs, tokens): a
// Secret shows a fixed mask in its place, an Omitted one is left out of the text form entirely.
enum class Masking { Shown, Secret, Omitted };
inline constexpr Masking Secret = Masking::Secret;
inline constexpr Masking Omitted = Masking::Omitted;

namespace detail {

template <class> struct MemberPointer;

template <class C, class T> struct MemberPointer<T C::*>
{
    using Owner = C;
    using Value = T;
};

} // namespace detail

template <auto Member> struct Field
{
    using Owner = typename detail::MemberPointer<decltype(Member)>::Owner;
    using Value = typename detail::MemberPointer<decltype(Member)>::Value;
    static constexpr auto member = Member;

    std::string_view key;
    Presence presence;
    Masking masking;
};

// field<&RegisterUserRequest::nickname>("nickname", Required)
template <auto Member>
constexpr Field<Member> field(
    std::string_view key, Presence presence, Masking masking = Masking::Shown)
{
    return {key, presence, masking};
}

// A record: a plain aggregate with a name and a field table.
template <class R>
concept Record = requires
{
    {
        R::kName
        } -> std::convertible_to<std::string_view>;
    std::tuple_size<std::remove_cvref_t<decltype(R::kFields)>>::value;
};

// The builder of each record; declared here so record headers can name it (RecordNameBuilder).
template <Record R> class Builder;

template <Record R>
inline constexpr std::size_t kFieldCount
    = std::tuple_size_v<std::remove_cvref_t<decltype(R::kFields)>>;

// Calls fn(field, index) for each entry of R's table, in member order.
template <Record R, class Fn> constexpr void forEachField(Fn &&fn)
{
    [&]<std::size_t... I>(std::index_sequence<I...>)
    {
        (fn(std::get<I>(R::kFields), std::integral_constant<std::size_t, I> {}), ...);
    }
    (std::make_index_sequence<kFieldCount<R>> {});
}

} // namespace api
