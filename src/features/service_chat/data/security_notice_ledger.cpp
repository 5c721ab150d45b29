/*
 * Decides who may show a security notice, keeping that decision in SQLite rows keyed by a hash of
 * the device secret. A caller opens the ledger and takes a claim, then either completes or
 * releases it; a claim that is simply abandoned lapses once its lease runs out. Rows are reached
 * through short-lived prepared statements, and a failed open, prepare, step or command surfaces as
 * LedgerFailure.
 */
#include "features/service_chat/data/security_notice_ledger.h"

#include "core/failure/failure.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDateTime>
#include <sqlite3.h>

namespace service_chat {

namespace {

const char kLedgerLabel[] = "security-notices:";

class LedgerFailure : public core::Failure
{
public:
    explicit LedgerFailure(const std::string &code)
        : core::Failure("Не удалось сохранить состояние уведомлений безопасности.", code)
    { }
};

// One prepared statement, finalized on every path out.
class Statement
{
public:
    Statement(sqlite3 *db, const char *sql)
    {
        // A failed prepare leaves m_stmt null, so throwing from the constructor, where the
        // destructor will not run, leaves nothing to finalize.
        if (sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK)
            throw LedgerFailure(std::string("ledger-prepare: ") + sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(m_stmt); }
    Statement &bind(int index, const std::string &value)
    {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so temporaries like those erase() passes
        // may die before step(). Bind indexes start at 1, column indexes at 0.
        sqlite3_bind_text(m_stmt, index, value.data(), int(value.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement &bind(int index, std::int64_t value)
    {
        sqlite3_bind_int64(m_stmt, index, value);
        return *this;
    }
    bool step()
    {
        const int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_ROW)
            return true;
        // Anything other than a row or the end is an error, including a lock still held when the
        // busy timeout ends.
        if (rc != SQLITE_DONE)
            throw LedgerFailure("ledger-step: " + std::to_string(rc));
        return false;
    }
    std::int64_t column(int index) { return sqlite3_column_int64(m_stmt, index); }

private:
    sqlite3_stmt *m_stmt = nullptr;
};

struct Row
{
    std::int64_t done = 0;
    std::int64_t claimed = 0;
    std::int64_t lease = 0;
};

std::optional<Row> readRow(sqlite3 *db, const std::string &scope)
{
    Statement s(db, "SELECT done, claimed, lease FROM notices WHERE scope = ?1");
    s.bind(1, scope);
    if (!s.step())
        return std::nullopt;
    return Row {s.column(0), s.column(1), s.column(2)};
}

std::string lower(std::string text)
{
    for (auto &c : text)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return text;
}

} // namespace

// The row key is 64 hex digits of a labelled SHA-256, so the secret itself is not written to the
// file. Changing the label would orphan the existing rows.
std::string SecurityNoticeLedger::deviceScope(const std::string &deviceSecret)
{
    const QByteArray input = QByteArray(kLedgerLabel) + QByteArray::fromStdString(deviceSecret);
    return QCryptographicHash::hash(input, QCryptographicHash::Sha256).toHex().toStdString();
}

SecurityNoticeLedger::SecurityNoticeLedger(
    sqlite3 *db, std::string scope, std::string deviceScope, Clock clock)
    : m_db(db)
    , m_scope(std::move(scope))
    , m_deviceScope(std::move(deviceScope))
    , m_clock(std::move(clock))
{
    if (!m_clock)
        m_clock = [] { return QDateTime::currentMSecsSinceEpoch(); };
}

SecurityNoticeLedger::~SecurityNoticeLedger()
{
    close();
}

std::shared_ptr<SecurityNoticeLedger> SecurityNoticeLedger::open(
    const std::string &path, const std::string &deviceSecret, Clock clock)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr)
        != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails, and it must still be closed.
        sqlite3_close(db);
        throw LedgerFailure("ledger-open");
    }
    const auto device = deviceScope(deviceSecret);
    std::shared_ptr<SecurityNoticeLedger> ledger(
        new SecurityNoticeLedger(db, device, device, std::move(clock)));
    // Set first, so that the journal switch and the table creation already wait for other
    // connections. The number repeats kBusyTimeoutMs; change both together.
    ledger->exec("PRAGMA busy_timeout = 5000");
    ledger->exec("PRAGMA journal_mode = WAL");
    ledger->exec("PRAGMA synchronous = FULL");
    ledger->exec("CREATE TABLE IF NOT EXISTS notices (scope TEXT PRIMARY KEY, done INTEGER NOT "
                 "NULL, claimed INTEGER NOT NULL, lease INTEGER NOT NULL)");
    return ledger;
}

std::shared_ptr<SecurityNoticeLedger> SecurityNoticeLedger::openLegacy(const std::string &path,
    const std::string &deviceSecret, const std::string &eventId, Clock clock)
{
    auto ledger = open(path, deviceSecret, std::move(clock));
    // Lowercasing lets two spellings of one event id share a row. m_deviceScope stays as it was,
    // because erase() builds its key range from it.
    ledger->m_scope = ledger->m_deviceScope + ":legacy:" + lower(eventId);
    return ledger;
}

void SecurityNoticeLedger::exec(const char *sql)
{
    if (!m_db)
        throw LedgerFailure("ledger-closed");
    char *error = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string message = error ? error : "unknown";
        sqlite3_free(error);
        throw LedgerFailure("ledger-exec: " + message);
    }
}

// Refuses when through is already done or when a claim for any value is still under lease. With
// done = 5, claim(5) fails; claim(7) at time 1000 stores lease 31000, so another claim(8) fails at
// 20000 but succeeds at 31000.
bool SecurityNoticeLedger::claim(std::int64_t through)
{
    // IMMEDIATE takes the write lock before the read, so no other connection can claim between
    // readRow and the insert.
    exec("BEGIN IMMEDIATE");
    try {
        const auto row = readRow(m_db, m_scope);
        const std::int64_t now = m_clock();
        if (row && (row->done >= through || (row->claimed > 0 && row->lease > now))) {
            exec("COMMIT");
            return false;
        }
        const std::int64_t lease = now + kLeaseMs;
        Statement s(m_db,
            "INSERT INTO notices (scope, done, claimed, lease) VALUES (?1, 0, ?2, ?3) "
            "ON CONFLICT(scope) DO UPDATE SET claimed = ?2, lease = ?3");
        s.bind(1, m_scope).bind(2, through).bind(3, lease).step();
        exec("COMMIT");
        m_claim = std::make_pair(through, lease);
        return true;
    } catch (...) {
        // The result is ignored so that the first error is the one the caller sees.
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// With done = 3 and claimed = 9, complete(7) sets done to 7 and leaves the claim; complete(9) then
// clears it. Both CASE expressions see the old claimed value, and MAX keeps done from moving back.
void SecurityNoticeLedger::complete(std::int64_t through)
{
    // A claim of a later announcement stays; one at or below this one is finished by it.
    Statement s(m_db,
        "INSERT INTO notices (scope, done, claimed, lease) VALUES (?1, ?2, 0, 0) "
        "ON CONFLICT(scope) DO UPDATE SET done = MAX(done, ?2), "
        "lease = CASE WHEN claimed > ?2 THEN lease ELSE 0 END, "
        "claimed = CASE WHEN claimed > ?2 THEN claimed ELSE 0 END");
    s.bind(1, m_scope).bind(2, through).step();
}

// Matching both the value and the lease frees only this object's own claim: once another
// connection has taken over a lapsed one, the lease differs and no row changes.
void SecurityNoticeLedger::release()
{
    if (!m_claim)
        return;
    Statement s(m_db,
        "UPDATE notices SET claimed = 0, lease = 0 WHERE scope = ?1 AND claimed = ?2 AND lease = "
        "?3");
    s.bind(1, m_scope).bind(2, m_claim->first).bind(3, m_claim->second).step();
    m_claim.reset();
}

bool SecurityNoticeLedger::handled(std::int64_t through)
{
    const auto row = readRow(m_db, m_scope);
    return row && row->done >= through;
}

void SecurityNoticeLedger::erase()
{
    // A range over the key rather than LIKE: the scope is hex, but no pattern syntax is needed.
    Statement s(m_db, "DELETE FROM notices WHERE scope = ?1 OR (scope >= ?2 AND scope < ?3)");
    // The character ';' directly follows ':', so the half-open range covers exactly the keys that
    // begin with this device's ":legacy:" prefix.
    s.bind(1, m_deviceScope)
        .bind(2, m_deviceScope + ":legacy:")
        .bind(3, m_deviceScope + ":legacy;")
        .step();
}

void SecurityNoticeLedger::close()
{
    if (m_db) {
        sqlite3_close_v2(m_db);
        m_db = nullptr;
    }
}

} // namespace service_chat
