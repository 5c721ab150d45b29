// The bodies of the server's refusals. No operation returns them: callers read "code" from the
// decoded body of a failure directly; the records exist so that a caller may name the shape.
#pragma once

#include "api/model/field.h"

#include <string>
#include <vector>

namespace api {

struct ApiError
{
    std::string code;

    bool operator==(const ApiError &) const = default;
    static constexpr std::string_view kName = "ApiError";
    static constexpr auto kFields = std::tuple {
        field<&ApiError::code>("code", Required),
    };
};

struct ApiValidationError
{
    std::string code;
    std::vector<std::string> fields; // names of the rejected fields; empty when none is given

    bool operator==(const ApiValidationError &) const = default;
    static constexpr std::string_view kName = "ApiValidationError";
    static constexpr auto kFields = std::tuple {
        field<&ApiValidationError::code>("code", Required),
        field<&ApiValidationError::fields>("fields", Required),
    };
};

using ApiErrorBuilder = Builder<ApiError>;
using ApiValidationErrorBuilder = Builder<ApiValidationError>;

} // namespace api
