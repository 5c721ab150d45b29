// Reading and writing records through the standard registry, from and to JSON text.
#pragma once

#include "api/serializer_registry.h"

#include <string>

namespace api::test {

template <class R> R read(const std::string &text)
{
    return standardSerializers().deserialize<R>(Json::parse(text));
}

template <class R> std::string write(const R &record)
{
    return standardSerializers().serialize(record).dump();
}

} // namespace api::test
