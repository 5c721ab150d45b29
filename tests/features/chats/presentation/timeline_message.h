// A stored message as the timeline reads it, at a local time; pending without a sequence.
#pragma once

#include "features/chats/domain/chat_models.h"

#include <QDateTime>
#include <string>

namespace chats::test {

inline Json timelineMessage(const std::string &id, const std::string &sender,
    const QDateTime &local, const std::string &text, std::int64_t sequence)
{
    Json map {{"id", id}, {"sender", sender}, {"text", text},
        {"time", local.toUTC().toString(Qt::ISODateWithMs).toStdString()}};
    if (sequence > 0)
        map["sequence"] = sequence;
    else
        map["pending"] = true;
    return map;
}

} // namespace chats::test
