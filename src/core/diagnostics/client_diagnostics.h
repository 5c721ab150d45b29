#pragma once

#include "core/diagnostics/diagnostic_state_store.h"
#include "core/diagnostics/diagnostic_types.h"
#include "core/state/provider.h"

#include <QSslConfiguration>
#include <QUrl>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>
#include <variant>

namespace core {

namespace detail {
struct DiagnosticsState;
}

// What was reported: a failure without an exception, or an exception.
using DiagnosticError = std::variant<DiagnosticFailure, std::exception_ptr>;

// The three requests. Each answers whether the server took it (HTTP 204 only).
struct DiagnosticSenders
{
    std::function<QCoro::Task<bool>(nlohmann::ordered_json body)> anonymous;
    std::function<QCoro::Task<bool>(nlohmann::ordered_json body, std::string secret)> device;
    std::function<QCoro::Task<bool>(nlohmann::ordered_json body, std::string secret)> bind;
};

// Each request on a fresh client of its own: 3-second time-outs, "Accept: application/json",
// no application headers. `tls` only in tests.
DiagnosticSenders httpDiagnosticSenders(
    QUrl baseUrl, std::optional<QSslConfiguration> tls = std::nullopt);

struct ClientDiagnosticsOptions
{
    QString statePath;
    // Read on every job: the version of the running build.
    std::function<DiagnosticMetadata()> metadata;
    DiagnosticSenders senders;
    std::function<std::chrono::steady_clock::time_point()> clock;
    // The failure code of an exception (the storage-failure classification).
    std::function<std::string(std::exception_ptr)> codeOf;
};

// The failure code of an exception when no classification is given: the storage-failure
// diagnostics code (malformed data, the keychain's failures, else the generic load failure).
std::string defaultFailureCode(std::exception_ptr error);

// Anonymised failure reports to the server: a code, a stage, the release and at most 8
// sanitised frames, never texts or user data. Each code goes at most once per release and
// installation; attempts of one code are at least 60 s apart. Reports and bindings run one
// after another in call order; nothing here ever fails its caller.
class ClientDiagnostics
{
public:
    static constexpr std::chrono::seconds kRetryAfter {60};

    explicit ClientDiagnostics(ClientDiagnosticsOptions options);
    ~ClientDiagnostics();
    ClientDiagnostics(const ClientDiagnostics &) = delete;
    ClientDiagnostics &operator=(const ClientDiagnostics &) = delete;

    // Sanitises the stack and takes the device secret now; the sending is queued. The task
    // completes when this report's job has ended; callers need not await it.
    QCoro::Task<> report(DiagnosticError error, DiagnosticStage stage,
        std::optional<std::string> stack = std::nullopt);
    // Binds the installation to the device once per change of secret; none sends reports
    // anonymously from then on.
    QCoro::Task<> setDeviceSecret(std::optional<std::string> secret);

private:
    std::shared_ptr<detail::DiagnosticsState> m_state;
};

// The standard instance: the state file in the application-data directory, this build's
// version, the configured API origin.
std::shared_ptr<ClientDiagnostics> createClientDiagnostics();
// The same on another server (a development build's stand-in server, trusting its CA only).
std::shared_ptr<ClientDiagnostics> createClientDiagnostics(
    const QUrl &base, std::optional<QSslConfiguration> tls);

// The process's instance; start-up overrides it with the one it created.
extern const state::Provider<ClientDiagnostics> clientDiagnosticsProvider;

} // namespace core
