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

// The library's own tree builder behind a count of values and members. Its callback parser is no
// use here: it searches the parent for a dropped value at every object's end, so an array of
// small objects would cost time quadratic in its length.
class CountingBuilder
{
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    CountingBuilder(Json &result, const JsonAnswerLimits &limits)
        : m_tree(result, false)
        , m_limits(limits)
    { }

    bool null() { return value() && m_tree.null(); }
    bool boolean(bool v) { return value() && m_tree.boolean(v); }
    bool number_integer(number_integer_t v) { return value() && m_tree.number_integer(v); }
    bool number_unsigned(number_unsigned_t v) { return value() && m_tree.number_unsigned(v); }
    bool number_float(number_float_t v, const string_t &text)
    {
        return value() && m_tree.number_float(v, text);
    }
    bool string(string_t &v) { return value() && m_tree.string(v); }
    bool binary(binary_t &v) { return value() && m_tree.binary(v); }
    bool start_object(std::size_t size)
    {
        value();
        if (!deeper())
            return false;
        m_members.push_back(0);
        return m_tree.start_object(size);
    }
    bool key(string_t &name)
    {
        if (!m_members.empty() && ++m_members.back() > m_limits.maxMembers)
            throw JsonAnswerTooLarge(
                "an object of more than " + std::to_string(m_limits.maxMembers) + " members");
        return m_tree.key(name);
    }
    bool end_object()
    {
        if (!m_members.empty())
            m_members.pop_back();
        return m_tree.end_object();
    }
    bool start_array(std::size_t size)
    {
        value();
        if (!deeper())
            return false;
        m_members.push_back(0);
        return m_tree.start_array(size);
    }
    bool end_array()
    {
        if (!m_members.empty())
            m_members.pop_back();
        return m_tree.end_array();
    }
    template <class Exception>
    bool parse_error(std::size_t position, const std::string &token, const Exception &error)
    {
        return m_tree.parse_error(position, token, error);
    }
    bool errored() const { return m_tree.is_errored() || m_tooDeep; }

private:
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

    nlohmann::detail::json_sax_dom_parser<Json> m_tree;
    const JsonAnswerLimits &m_limits;
    std::uint64_t m_values = 0;
    bool m_tooDeep = false;
    // Members so far of each open object (an open array holds a place that keys never reach).
    std::vector<std::uint64_t> m_members;
};

} // namespace

std::optional<nlohmann::ordered_json> parseJsonAnswer(
    const QByteArray &body, const JsonAnswerLimits &limits)
{
    Json result;
    CountingBuilder builder(result, limits);
    const bool parsed = Json::sax_parse(body.cbegin(), body.cend(), &builder);
    if (!parsed || builder.errored())
        return std::nullopt;
    return std::optional<Json>(std::move(result));
}

} // namespace core
