#pragma once

// What edits, deletions and reactions do to the record of the message they target, guarded by
// server sequences so that records arriving in any order give the same net result.

#include "features/chats/domain/chat_models.h"

#include <cstdint>
#include <optional>
#include <string>

namespace chats {

// The target id of an edit, delete or reaction message.
std::optional<std::string> controlTarget(const Json &message);
// The changed map, the same map when the control is older, or none when it does not apply.
// A sequence of none is a control not sent yet, which always applies.
std::optional<Json> controlled(const Json &message, const std::string &kind,
    const std::string &text, std::optional<std::int64_t> sequence);
std::optional<Json> reacted(const Json &message, const std::string &reactor,
    const std::string &emoji, std::optional<std::int64_t> sequence);
// Only text keys with integer values.
Json reactionSequences(const Json &message);
bool supportedReaction(const std::string &emoji);
// The highest incoming sequence read, from a chat's Signal state record.
std::int64_t readBoundary(const std::optional<Json> &state);

} // namespace chats
