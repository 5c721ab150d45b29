#pragma once

#include <exception>
#include <string>

namespace core {

// The configured API origin is not acceptable. Carries nothing: every raise is the same.
class ApiConfigurationException : public std::exception
{
public:
    const char *what() const noexcept override { return "API origin misconfigured"; }
};

// Where the application talks to: the one origin fixed when the program was built.
class ApiConfig
{
public:
    ApiConfig() = delete;

    // The configured origin exactly as configured, once it passes checkOrigin().
    static std::string resolve();
    static std::string baseUrl() { return resolve(); }

    // Throws ApiConfigurationException unless `origin` is an absolute https address with a
    // host, no user part, no query, no fragment, and an empty path or "/".
    static void checkOrigin(const std::string &origin);
};

} // namespace core
