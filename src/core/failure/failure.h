#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace core {

// Base of every failure a user may see: a ready Russian message, shown unchanged, plus a
// technical code (and flags) that callers branch on. Never parse the message.
class Failure : public std::exception
{
public:
    Failure(std::string message, std::string code, std::uint32_t flags = 0)
        : m_message(std::move(message))
        , m_code(std::move(code))
        , m_flags(flags)
    { }

    const std::string &message() const { return m_message; }
    const std::string &code() const { return m_code; }
    std::uint32_t flags() const { return m_flags; }
    bool hasFlag(std::uint32_t flag) const { return (m_flags & flag) == flag; }
    // For logs: the code, never the user's text.
    const char *what() const noexcept override { return m_code.c_str(); }

private:
    std::string m_message;
    std::string m_code;
    std::uint32_t m_flags;
};

// Malformed stored or received data. Its message names what was malformed, not the data.
class FormatError : public Failure
{
public:
    explicit FormatError(std::string detail)
        : Failure("Данные повреждены или имеют неверный формат.", "format")
        , m_detail(std::move(detail))
    { }
    const std::string &detail() const { return m_detail; }
    const char *what() const noexcept override { return m_detail.c_str(); }

private:
    std::string m_detail;
};

} // namespace core
