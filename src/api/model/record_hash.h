// The hash of API records: member hashes in member order, combined by Jenkins one-at-a-time
// mixing kept to 29 bits. Equal records (defaulted operator==) hash equal.
#pragma once

#include "api/model/field.h"
#include "api/model/record_traits.h"
#include "core/time/utc_time.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace api {
namespace detail {

inline std::uint64_t jenkinsCombine(std::uint64_t hash, std::uint64_t value)
{
    hash = 0x1fffffff & (hash + value);
    hash = 0x1fffffff & (hash + ((0x0007ffff & hash) << 10));
    return hash ^ (hash >> 6);
}

inline std::uint64_t jenkinsFinish(std::uint64_t hash)
{
    hash = 0x1fffffff & (hash + ((0x03ffffff & hash) << 3));
    hash ^= hash >> 11;
    return 0x1fffffff & (hash + ((0x00003fff & hash) << 15));
}

template <class T> std::uint64_t valueHash(const T &value)
{
    if constexpr (std::is_same_v<T, core::UtcTime>)
        return std::hash<std::int64_t> {}(value.microsecondsSinceEpoch());
    else
        return std::hash<T> {}(value); // texts, flags, integers, records, JSON
}

template <class X> std::uint64_t valueHash(const std::vector<X> &values)
{
    std::uint64_t hash = 0;
    for (const auto &value : values)
        hash = jenkinsCombine(hash, valueHash(value));
    return jenkinsFinish(hash);
}

template <class X> std::uint64_t valueHash(const std::optional<X> &value)
{
    // Not 0: an absent integer would otherwise hash like a present 0.
    return value ? valueHash(*value) : 0x1b873593;
}

} // namespace detail

template <Record R> std::size_t hashOf(const R &record)
{
    std::uint64_t hash = 0;
    forEachField<R>([&](const auto &f, auto) {
        hash = detail::jenkinsCombine(hash, detail::valueHash(record.*f.member));
    });
    return detail::jenkinsFinish(hash);
}

} // namespace api

template <api::Record R> struct std::hash<R>
{
    std::size_t operator()(const R &record) const noexcept { return api::hashOf(record); }
};
