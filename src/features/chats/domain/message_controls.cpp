/*
 * Applies edits, deletions and reactions to the JSON record of the message they target, and reads
 * the related ids and counters out of such records. controlTarget finds which message a control
 * points at; controlled and reacted then return a changed copy and leave their argument as it was.
 * The stored editSequence and the per-reactor reactionSequences decide whether a numbered edit or
 * reaction is newer than what the record already shows. Deletion is final here: once the deleted
 * flag is true, both functions return none.
 */
#include "features/chats/domain/message_controls.h"

#include <array>

namespace chats {

namespace {

std::optional<std::string> textOf(const Json &m, const char *key)
{
    const auto it = m.find(key);
    if (it == m.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

bool flagOf(const Json &m, const char *key)
{
    const auto it = m.find(key);
    return it != m.end() && it->is_boolean() && it->get<bool>();
}

// A missing or non-integer value reads as 0, so a record without a stored sequence accepts an edit
// or reaction numbered 1 or higher.
std::int64_t integerOf(const Json &m, const char *key)
{
    const auto it = m.find(key);
    return it != m.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

} // namespace

std::optional<std::string> controlTarget(const Json &m)
{
    if (!m.is_object())
        return std::nullopt;
    const auto kind = textOf(m, "kind");
    if (kind == "edit" || kind == "delete")
        return textOf(m, "target");
    if (kind == "react") {
        const auto react = m.find("react");
        if (react != m.end() && react->is_object())
            return textOf(*react, "target");
    }
    return std::nullopt;
}

std::optional<Json> controlled(const Json &m, const std::string &kind, const std::string &text,
    std::optional<std::int64_t> sequence)
{
    if (m.contains("kind") || flagOf(m, "deleted"))
        return std::nullopt;
    const auto applied = integerOf(m, "editSequence");
    Json copy = m;
    if (kind == "edit") {
        // With 7 stored, an edit numbered 7 or 5 returns the record unchanged and 8 replaces the
        // text.
        if (sequence && applied >= *sequence)
            return m;
        copy["text"] = text;
        copy["edited"] = true;
        if (sequence)
            copy["editSequence"] = *sequence;
        copy.erase("preview");
        return copy;
    }
    // Unlike an edit, a deletion applies whatever its sequence; the stored number can only rise.
    copy["text"] = "";
    copy["deleted"] = true;
    if (sequence && *sequence > applied)
        copy["editSequence"] = *sequence;
    copy.erase("preview");
    copy.erase("photo");
    return copy;
}

Json reactionSequences(const Json &m)
{
    Json q = Json::object();
    const auto it = m.find("reactionSequences");
    if (it == m.end() || !it->is_object())
        return q;
    for (const auto &[key, value] : it->items()) {
        if (value.is_number_integer())
            q[key] = value;
    }
    return q;
}

std::optional<Json> reacted(const Json &m, const std::string &reactor, const std::string &emoji,
    std::optional<std::int64_t> sequence)
{
    if (m.contains("kind") || flagOf(m, "deleted"))
        return std::nullopt;
    Json q = reactionSequences(m);
    if (sequence) {
        if (integerOf(q, reactor.c_str()) >= *sequence)
            return m;
        // Recorded for a removal too, so an older reaction arriving later cannot bring the emoji
        // back.
        q[reactor] = *sequence;
    }
    const auto existing = m.find("reactions");
    Json r = existing != m.end() && existing->is_object() ? *existing : Json::object();
    if (!emoji.empty())
        r[reactor] = emoji;
    else
        r.erase(reactor);
    Json copy = m;
    copy["reactions"] = r;
    copy.erase("reactionSequences");
    if (!q.empty())
        copy["reactionSequences"] = q;
    return copy;
}

bool supportedReaction(const std::string &emoji)
{
    static const std::array<const char *, 8> kReactions {"\U0001F44D", "\u2764\uFE0F", "\U0001F602",
        "\U0001F62E", "\U0001F622", "\U0001F64F", "\U0001F44E", "\U0001F525"};
    for (const char *reaction : kReactions) {
        if (emoji == reaction)
            return true;
    }
    return false;
}

std::int64_t readBoundary(const std::optional<Json> &state)
{
    if (!state)
        return 0;
    const auto read = state->find("readSequence");
    if (read != state->end() && read->is_number_integer())
        return read->get<std::int64_t>();
    // Without readSequence, the cursor counts as read only when nothing is unread: cursor 40 with
    // unread 0 gives 40, with unread 3 gives 0.
    if (integerOf(*state, "unread") != 0)
        return 0;
    return integerOf(*state, "cursor");
}

} // namespace chats
