// The wire shapes of diagnostics reports and of binding an installation to a device. No
// operation of this client sends them; the diagnostics code builds the same bodies.
#pragma once

#include "api/model/field.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace api {

// One sanitised stack frame; every member may be absent.
struct ClientDiagnosticFrame
{
    std::optional<std::string> file;
    std::optional<std::string> method;
    std::optional<std::int64_t> line;
    std::optional<std::int64_t> column;

    bool operator==(const ClientDiagnosticFrame &) const = default;
    static constexpr std::string_view kName = "ClientDiagnosticFrame";
    static constexpr auto kFields = std::tuple {
        field<&ClientDiagnosticFrame::file>("file", Optional),
        field<&ClientDiagnosticFrame::method>("method", Optional),
        field<&ClientDiagnosticFrame::line>("line", Optional),
        field<&ClientDiagnosticFrame::column>("column", Optional),
    };
};

struct ClientDiagnosticRequest
{
    // The six texts start out empty, and a string cannot show whether it was ever assigned, so
    // fill them all before sending.
    std::string installationId;
    std::string appVersion;
    // Held as text, so comparison is by character: "7" and "07" differ, and "10" sorts before "9".
    std::string buildNumber;
    std::string platform;
    std::string stage;
    std::string code;
    // Assigning {} to this optional clears it and does not store an empty list. To send an empty
    // list, call emplace() or assign a vector explicitly.
    std::optional<std::vector<ClientDiagnosticFrame>> frames; // written whenever set, even empty

    bool operator==(const ClientDiagnosticRequest &) const = default;
    static constexpr std::string_view kName = "ClientDiagnosticRequest";
    static constexpr auto kFields = std::tuple {
        field<&ClientDiagnosticRequest::installationId>("installationId", Required),
        field<&ClientDiagnosticRequest::appVersion>("appVersion", Required),
        field<&ClientDiagnosticRequest::buildNumber>("buildNumber", Required),
        field<&ClientDiagnosticRequest::platform>("platform", Required),
        field<&ClientDiagnosticRequest::stage>("stage", Required),
        field<&ClientDiagnosticRequest::code>("code", Required),
        field<&ClientDiagnosticRequest::frames>("frames", Optional),
    };
};

// The table has a single entry but is still a tuple, so it has the same form as the tables of the
// larger records.
struct BindDiagnosticInstallationRequest
{
    std::string installationId;

    bool operator==(const BindDiagnosticInstallationRequest &) const = default;
    static constexpr std::string_view kName = "BindDiagnosticInstallationRequest";
    static constexpr auto kFields = std::tuple {
        field<&BindDiagnosticInstallationRequest::installationId>("installationId", Required),
    };
};

using ClientDiagnosticFrameBuilder = Builder<ClientDiagnosticFrame>;
using ClientDiagnosticRequestBuilder = Builder<ClientDiagnosticRequest>;
using BindDiagnosticInstallationRequestBuilder = Builder<BindDiagnosticInstallationRequest>;

} // namespace api
