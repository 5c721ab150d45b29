// The one builder of every API record. It tracks which required members were given, builds
// nested records from nested builders, and fails with the wire contract's texts when a required
// member is missing. Records themselves stay plain structs.
#pragma once

#include "api/model/field.h"
#include "api/model/record_failure.h"
#include "api/model/record_traits.h"

#include <bitset>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

namespace api {

template <Record R> class Builder;

namespace detail {

// Owns a nested builder; copying a builder copies its nested builders too.
template <class B> class NestedSlot
{
public:
    NestedSlot() = default;
    NestedSlot(const NestedSlot &other)
        : m_builder(other.copy())
    { }
    NestedSlot &operator=(const NestedSlot &other)
    {
        m_builder = other.copy();
        return *this;
    }
    NestedSlot(NestedSlot &&) noexcept = default;
    NestedSlot &operator=(NestedSlot &&) noexcept = default;

    B *get() const { return m_builder.get(); }
    B &emplace(B builder) { return *(m_builder = std::make_unique<B>(std::move(builder))); }
    void reset() { m_builder.reset(); }

private:
    std::unique_ptr<B> copy() const
    {
        return m_builder ? std::make_unique<B>(*m_builder) : nullptr;
    }

    std::unique_ptr<B> m_builder;
};

template <class V, bool = Record<Unwrapped<V>>> struct SlotOf
{
    using type = std::monostate;
};
template <class V> struct SlotOf<V, true>
{
    using type = NestedSlot<Builder<Unwrapped<V>>>;
};

template <class R, class = std::make_index_sequence<kFieldCount<R>>> struct SlotsOf;
template <class R, std::size_t... I> struct SlotsOf<R, std::index_sequence<I...>>
{
    using type = std::tuple<typename SlotOf<typename std::tuple_element_t<I,
        std::remove_cvref_t<decltype(R::kFields)>>::Value>::type...>;
};

template <class F> using FieldValue = typename std::remove_cvref_t<F>::Value;

std::string missingMemberText(std::string_view record, std::string_view key);
std::string nestedFailureText(
    std::string_view record, std::string_view key, std::string_view inner);

} // namespace detail

template <Record R> class Builder
{
    static_assert(detail::checkTable<R>());

public:
    // A fresh builder: optional members hold their defaults, required ones nothing yet.
    Builder() = default;
    // A builder holding a record; building it unchanged gives that record back.
    explicit Builder(R record)
        : m_draft(std::move(record))
    {
        m_given.set();
    }

    template <class T> const T &get(T R::*member) const { return m_draft.*member; }

    // Sets a member; for an optional member, std::nullopt clears it (also its default).
    template <class T, class V> Builder &set(T R::*member, V &&value)
    {
        const std::size_t index = indexOf(member);
        m_draft.*member = std::forward<V>(value);
        m_given[index] = true;
        dropNested(index);
        return *this;
    }

    // The builder of a nested record member, created on first access from the member's value
    // (or empty). A nullable or optional nested member becomes present by being touched.
    template <Record Y> Builder<Y> &nested(Y R::*member)
    {
        return nestedFor(member, [&]() { return startFrom(m_draft.*member, member); });
    }
    template <Record Y> Builder<Y> &nested(std::optional<Y> R::*member)
    {
        return nestedFor(member, [&]() {
            const auto &value = m_draft.*member;
            return value ? Builder<Y>(*value) : Builder<Y>();
        });
    }

    // A list member to fill in place (assign, push_back); an optional list becomes present.
    template <class X> std::vector<X> &list(std::vector<X> R::*member)
    {
        m_given[indexOf(member)] = true;
        return m_draft.*member;
    }
    template <class X> std::vector<X> &list(std::optional<std::vector<X>> R::*member)
    {
        auto &value = m_draft.*member;
        if (!value)
            value.emplace();
        return *value;
    }

    Builder &replace(R record) { return *this = Builder(std::move(record)); }

    template <class Fn> Builder &update(Fn &&fn)
    {
        std::forward<Fn>(fn)(*this);
        return *this;
    }

    // A failing nested builder is reported before a missing member of this record, so the
    // innermost cause is the one named.
    R build() const
    {
        R out = m_draft;
        std::optional<std::string> nestedFailure;
        forEachField<R>([&](const auto &f, auto i) {
            using V = detail::FieldValue<decltype(f)>;
            if constexpr (Record<detail::Unwrapped<V>>) {
                using Y = detail::Unwrapped<V>;
                try {
                    if (const auto *nested = std::get<i>(m_slots).get())
                        out.*f.member = nested->build();
                    else if (f.presence == Presence::Required && !m_given[i])
                        out.*f.member = Builder<Y>().build();
                } catch (const BuildFailure &e) {
                    if (!nestedFailure)
                        nestedFailure = detail::nestedFailureText(R::kName, f.key, e.what());
                }
            }
        });
        if (nestedFailure)
            throw BuildFailure(*nestedFailure);
        forEachField<R>([&](const auto &f, auto i) {
            using V = detail::FieldValue<decltype(f)>;
            if constexpr (!Record<V> && !detail::IsVector<V>::value) {
                if (f.presence == Presence::Required && !m_given[i])
                    throw BuildFailure(detail::missingMemberText(R::kName, f.key));
            }
        });
        return out;
    }

private:
    template <class T> static std::size_t indexOf(T R::*member)
    {
        std::size_t found = kFieldCount<R>;
        forEachField<R>([&](const auto &f, auto i) {
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(f.member)>, T R::*>) {
                if (f.member == member)
                    found = i;
            }
        });
        if (found == kFieldCount<R>)
            throw std::logic_error("member is not in the record's field table");
        return found;
    }

    template <Record Y> Builder<Y> startFrom(const Y &value, Y R::*member) const
    {
        return m_given[indexOf(member)] ? Builder<Y>(value) : Builder<Y>();
    }

    template <class T, class Make> auto &nestedFor(T R::*member, Make &&make)
    {
        using Y = detail::Unwrapped<T>;
        Builder<Y> *result = nullptr;
        forEachField<R>([&](const auto &f, auto i) {
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(f.member)>, T R::*>) {
                if (f.member == member) {
                    auto &slot = std::get<i>(m_slots);
                    result = slot.get() ? slot.get() : &slot.emplace(make());
                    m_given[i] = true;
                }
            }
        });
        if (!result)
            throw std::logic_error("member is not in the record's field table");
        return *result;
    }

    void dropNested(std::size_t index)
    {
        forEachField<R>([&](const auto &, auto i) {
            using Slot = std::tuple_element_t<i, typename detail::SlotsOf<R>::type>;
            if constexpr (!std::is_same_v<Slot, std::monostate>) {
                if (i == index)
                    std::get<i>(m_slots).reset();
            }
        });
    }

    R m_draft {};
    std::bitset<kFieldCount<R>> m_given;
    typename detail::SlotsOf<R>::type m_slots;
};

// Makes a record from an update function over a fresh builder; the build check applies.
template <Record R, class Fn> R make(Fn &&fn)
{
    Builder<R> builder;
    std::forward<Fn>(fn)(builder);
    return builder.build();
}

template <Record R> Builder<R> toBuilder(const R &record)
{
    return Builder<R>(record);
}

template <Record R, class Fn> R rebuild(const R &record, Fn &&fn)
{
    Builder<R> builder(record);
    std::forward<Fn>(fn)(builder);
    return builder.build();
}

} // namespace api
