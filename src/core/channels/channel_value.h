#pragma once

#include <QVariant>
#include <optional>

namespace core {

// A deep copy of a channel value in its canonical form: integers as qint64, maps and lists
// rebuilt, texts and byte arrays detached. nullopt when the value (or anything inside it) is not
// one of the kinds a channel carries.
std::optional<QVariant> copyChannelValue(const QVariant &value);

} // namespace core
