#include "core/network/json_answer.h"

#include <algorithm>
#include <string>
#include <vector>

namespace core {

JsonAnswerLimits JsonAnswerLimits::forBody(std::int64_t bodyBytes)
{
    JsonAnswerLimits limits;
    limits.maxValues = std::max<std::uint64_t>(
        kMinValues, std::uint64_t(std::max<std::int64_t>(bodyBytes, 0)) / kBytesPerValue);
    return limits;
}

namespace {

using Json = nlohmann::ordered_json;

// A tree builder on the library's public event interface, behind a count of values and members.
// Its callback parser is no use here: it searches the parent for a dropped value at every
// object's end, so an array of small objects would cost time quadratic in its length.
class CountingBuilder
{
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    CountingBuilder(Json &result, const JsonAnswerLimits &limits)
        : m_root(result)
        , m_limits(limits)
    { }

    bool null() { return value() && put(nullptr); }
    bool boolean(bool v) { return value() && put(v); }
    bool number_integer(number_integer_t v) { return value() && put(v); }
    bool number_unsigned(number_unsigned_t v) { return value() && put(v); }
    bool number_float(number_float_t v, const string_t &) { return value() && put(v); }
    bool string(string_t &v) { return value() && put(std::move(v)); }
    bool binary(binary_t &v) { return value() && put(Json::binary(std::move(v))); }
    bool start_object(std::size_t)
    {
        value();
        if (!deeper())
            return false;
        m_members.push_back(0);
        m_open.push_back(place(Json::object()));
        return true;
    }
    bool key(string_t &name)
    {
        if (!m_members.empty() && ++m_members.back() > m_limits.maxMembers)
            throw JsonAnswerTooLarge(
                "an object of more than " + std::to_string(m_limits.maxMembers) + " members");
        // A repeated name keeps its first place and takes the last value.
        m_member = &(*m_open.back())[std::move(name)];
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t)
    {
        value();
        if (!deeper())
            return false;
        m_members.push_back(0);
        m_open.push_back(place(Json::array()));
        return true;
    }
    bool end_array() { return close(); }
    template <class Exception> bool parse_error(std::size_t, const std::string &, const Exception &)
    {
        m_errored = true;
        return false;
    }
    bool errored() const { return m_errored || m_tooDeep; }

private:
    // Where a new value goes: the root, the end of the open array, or the member just named. A
    // pointer into an open container stays valid: nothing is added to it until its child closes.
    Json *place(Json &&v)
    {
        if (m_open.empty()) {
            m_root = std::move(v);
            return &m_root;
        }
        Json &parent = *m_open.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        *m_member = std::move(v);
        return m_member;
    }
    bool put(Json &&v)
    {
        place(std::move(v));
        return true;
    }
    bool close()
    {
        if (!m_members.empty())
            m_members.pop_back();
        if (!m_open.empty())
            m_open.pop_back();
        return true;
    }
    // Stops the parse, with nothing built below the limit, when one more level would pass it.
    bool deeper()
    {
        m_tooDeep = m_members.size() >= m_limits.maxDepth;
        return !m_tooDeep;
    }

    bool value()
    {
        if (++m_values > m_limits.maxValues)
            throw JsonAnswerTooLarge("more than " + std::to_string(m_limits.maxValues) + " values");
        return true;
    }

    Json &m_root;
    const JsonAnswerLimits &m_limits;
    std::vector<Json *> m_open;
    Json *m_member = nullptr;
    std::uint64_t m_values = 0;
    bool m_errored = false;
    bool m_tooDeep = false;
    // Members so far of each open object (an open array holds a place that keys never reach).
    std::vector<std::uint64_t> m_members;
};

} // namespace

std::optional<nlohmann::ordered_json> parseJsonAnswer(
    const QByteArray &body, const JsonAnswerLimits &limits)
{
    // No JSON text holds a NUL byte; the library would end the body at one and read the rest as
    // if it were not there.
    if (body.contains('\0'))
        return std::nullopt;
    Json result;
    CountingBuilder builder(result, limits);
    const bool parsed = Json::sax_parse(body.cbegin(), body.cend(), &builder);
    if (!parsed || builder.errored())
        return std::nullopt;
    return std::optional<Json>(std::move(result));
}

} // namespace core
