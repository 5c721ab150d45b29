// The server's health answer (GET /api/v1/health).
#pragma once

#include "api/model/field.h"

#include <string>

namespace api {

// One required text, status, with kFields tying the member to its field name; two answers are
// equal when their texts match exactly.
struct HealthResponse
{
    std::string status;

    bool operator==(const HealthResponse &) const = default;
    static constexpr std::string_view kName = "HealthResponse";
    static constexpr auto kFields = std::tuple {
        field<&HealthResponse::status>("status", Required),
    };
};

using HealthResponseBuilder = Builder<HealthResponse>;

} // namespace api
