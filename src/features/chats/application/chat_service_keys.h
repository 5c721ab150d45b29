#pragma once

// Record keys and small JSON readers shared by the chat service's files.

#include "core/failure/caught.h"
#include "features/chats/domain/chat_models.h"

#include <exception>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

namespace chats::keys {

inline std::string message(
    const std::string &peer, const std::string &sender, const std::string &id)
{
    return "message:" + peer + ":" + sender + ":" + id;
}
inline std::string state(const std::string &peer)
{
    return "state:" + peer;
}
inline std::string stateRevision(const std::string &peer)
{
    return "state-revision:" + peer;
}

inline std::int64_t integer(
    const std::optional<Json> &object, const char *key, std::int64_t fallback = 0)
{
    if (!object || !object->contains(key) || !(*object)[key].is_number_integer())
        return fallback;
    return (*object)[key].get<std::int64_t>();
}

inline std::optional<std::string> text(const std::optional<Json> &object, const char *key)
{
    if (!object || !object->contains(key) || !(*object)[key].is_string())
        return std::nullopt;
    return (*object)[key].get<std::string>();
}

inline bool flag(const Json &object, const char *key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

using core::caught;
using core::isA;

} // namespace chats::keys
