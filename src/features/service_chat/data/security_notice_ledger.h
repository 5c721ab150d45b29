#pragma once

// The ledger that every delivery path of security notices shares: one small SQLite file with a
// row per scope (a device, or one legacy event of it) holding what was handled and which
// announcement is being shown under a lease. Each path opens its own connection; immediate
// transactions, the write-ahead log and full syncs keep claims exclusive across processes.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

struct sqlite3;

namespace service_chat {

class SecurityNoticeLedger
{
public:
    static constexpr std::int64_t kLeaseMs = 30000;
    static constexpr int kBusyTimeoutMs = 5000;
    static constexpr const char *kFileName = "security-notices.sqlite";

    using Clock = std::function<std::int64_t()>; // wall-clock milliseconds since the epoch

    // Throws core::Failure when the file cannot be opened or prepared.
    static std::shared_ptr<SecurityNoticeLedger> open(
        const std::string &path, const std::string &deviceSecret, Clock clock = {});
    static std::shared_ptr<SecurityNoticeLedger> openLegacy(const std::string &path,
        const std::string &deviceSecret, const std::string &eventId, Clock clock = {});
    static std::string deviceScope(const std::string &deviceSecret);

    ~SecurityNoticeLedger();

    bool claim(std::int64_t through);
    void complete(std::int64_t through);
    void release();
    bool handled(std::int64_t through);
    // The device scope's row and every legacy row under it.
    void erase();
    void close();

    const std::string &scope() const { return m_scope; }

private:
    SecurityNoticeLedger(sqlite3 *db, std::string scope, std::string deviceScope, Clock clock);
    void exec(const char *sql);

    sqlite3 *m_db;
    std::string m_scope;
    std::string m_deviceScope;
    Clock m_clock;
    std::optional<std::pair<std::int64_t, std::int64_t>> m_claim; // claimed value, lease
};

} // namespace service_chat
