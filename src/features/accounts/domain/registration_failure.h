#pragma once

#include "core/failure/failure.h"

#include <map>
#include <string>

namespace accounts {

// Why a registration did not go through: a code the controller branches on ("nickname_taken"
// drops the stored attempt, every other code keeps it), the message under the form, and
// messages for single fields ("nickname", "displayName").
class RegistrationFailure : public core::Failure
{
public:
    using FieldErrors = std::map<std::string, std::string>;

    RegistrationFailure(std::string code, std::string message, FieldErrors fieldErrors = {})
        : core::Failure(std::move(message), std::move(code))
        , m_fieldErrors(std::move(fieldErrors))
    { }

    const FieldErrors &fieldErrors() const { return m_fieldErrors; }

    static constexpr const char *kNicknameTaken = "nickname_taken";
    static constexpr const char *kConflict = "registration_conflict";
    static constexpr const char *kOperationFailed = "operation_failed";
    static constexpr const char *kInvalidRequest = "invalid_request";
    static constexpr const char *kInvalidResponse = "invalid_response";
    static constexpr const char *kRateLimited = "rate_limited";
    static constexpr const char *kRetryable = "retryable";

private:
    FieldErrors m_fieldErrors;
};

} // namespace accounts
