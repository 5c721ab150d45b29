/*
 * Builds diagnostics clients for tests and reads back what they sent. Constructing the fixture
 * resets the one server that is shared through StandInServer::shared(), so the logs read
 * afterwards belong to the current test. A client from make() reads the clock and the metadata
 * through the captured fixture, so a change to either member reaches a client that already exists,
 * and the fixture must outlive that client.
 */
#pragma once

// A ClientDiagnostics against the stand-in server, with its state file in a fresh folder, a
// clock the test moves and metadata the test sets.

#include "core/config/app_info.h"
#include "core/diagnostics/client_diagnostics.h"
#include "settle.h"
#include "stand_in_server.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>

struct DiagnosticsFixture
{
    DiagnosticsFixture() { server().reset(); }

    static StandInServer &server() { return StandInServer::shared(); }

    std::shared_ptr<core::ClientDiagnostics> make()
    {
        core::ClientDiagnosticsOptions options;
        options.statePath = statePath();
        options.metadata = [this] { return metadata; };
        options.senders
            = core::httpDiagnosticSenders(server().origin(), server().sslConfiguration());
        options.clock = [this] { return now; };
        return std::make_shared<core::ClientDiagnostics>(std::move(options));
    }

    QString statePath() const
    {
        return folder.path() + QStringLiteral("/support/client_diagnostics_v1.json");
    }

    // Every diagnostics request the server got, in order.
    QJsonArray requests()
    {
        QJsonArray out;
        for (const auto &entry : server().log()) {
            // A prefix match, so device reports and installation bindings are counted here along
            // with the anonymous reports.
            if (entry.toObject()["path"].toString().startsWith(
                    QStringLiteral("/api/v1/diagnostics")))
                out.append(entry);
        }
        return out;
    }
    QJsonArray anonymousReports()
    {
        return server().log(QStringLiteral("POST"), QStringLiteral("/api/v1/diagnostics"));
    }
    QJsonArray deviceReports()
    {
        return server().log(QStringLiteral("POST"), QStringLiteral("/api/v1/diagnostics/device"));
    }
    QJsonArray bindings()
    {
        return server().log(
            QStringLiteral("PUT"), QStringLiteral("/api/v1/diagnostics/device/installation"));
    }

    void advance(std::chrono::seconds by) { now += by; }

    QTemporaryDir folder;
    core::DiagnosticMetadata metadata {
        QStringLiteral("1.2.3"), QStringLiteral("45"), QString::fromLatin1(core::kPlatformWord)};
    // Time stands still until advance() is called. It starts an hour past the epoch, so a default
    // time_point lies in the past.
    std::chrono::steady_clock::time_point now {std::chrono::hours(1)};
};
