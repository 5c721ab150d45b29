#include "features/chats/data/sqlite_database.h"

#include <sqlite3.h>

namespace chats {

namespace {

[[noreturn]] void fail(sqlite3 *db, int code)
{
    throw SqliteError(code, db ? sqlite3_errmsg(db) : sqlite3_errstr(code));
}

} // namespace

SqliteStatement::SqliteStatement(sqlite3 *db, std::string_view sql)
    : m_db(db)
{
    const int rc
        = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &m_statement, nullptr);
    if (rc != SQLITE_OK)
        fail(db, rc);
}

SqliteStatement::~SqliteStatement()
{
    sqlite3_finalize(m_statement);
}

SqliteStatement &SqliteStatement::bind(int index, std::string_view text)
{
    const int rc = sqlite3_bind_text(
        m_statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK)
        fail(m_db, rc);
    return *this;
}

SqliteStatement &SqliteStatement::bind(int index, std::span<const std::uint8_t> blob)
{
    const int rc = sqlite3_bind_blob(
        m_statement, index, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK)
        fail(m_db, rc);
    return *this;
}

bool SqliteStatement::step()
{
    const int rc = sqlite3_step(m_statement);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    fail(m_db, rc);
}

void SqliteStatement::reset()
{
    sqlite3_reset(m_statement);
    sqlite3_clear_bindings(m_statement);
}

std::string SqliteStatement::text(int column) const
{
    const auto *data = sqlite3_column_text(m_statement, column);
    const int size = sqlite3_column_bytes(m_statement, column);
    return data ? std::string(reinterpret_cast<const char *>(data), size) : std::string();
}

std::vector<std::uint8_t> SqliteStatement::blob(int column) const
{
    const auto *data = static_cast<const std::uint8_t *>(sqlite3_column_blob(m_statement, column));
    const int size = sqlite3_column_bytes(m_statement, column);
    return data ? std::vector<std::uint8_t>(data, data + size) : std::vector<std::uint8_t>();
}

std::int64_t SqliteStatement::integer(int column) const
{
    return sqlite3_column_int64(m_statement, column);
}

void SqliteDatabase::open(const std::string &path)
{
    close();
    const int rc = sqlite3_open_v2(path.c_str(), &m_db,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        SqliteError error(rc, m_db ? sqlite3_errmsg(m_db) : sqlite3_errstr(rc));
        close();
        throw error;
    }
}

void SqliteDatabase::close()
{
    m_cache.clear();
    m_full.reset();
    if (m_db != nullptr) {
        sqlite3_close_v2(m_db);
        m_db = nullptr;
    }
}

void SqliteDatabase::exec(std::string_view sql)
{
    // The same few statements begin and end every transaction: each is parsed once.
    Use statement(cached(std::string(sql)));
    while (statement->step()) { }
}

void SqliteDatabase::synchronous(bool full)
{
    if (m_full == full)
        return;
    exec(full ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL");
    m_full = full;
}

std::int64_t SqliteDatabase::changes() const
{
    return m_db != nullptr ? sqlite3_total_changes64(m_db) : 0;
}

SqliteStatement &SqliteDatabase::cached(const std::string &sql)
{
    auto &slot = m_cache[sql];
    if (!slot)
        slot = std::make_unique<SqliteStatement>(m_db, sql);
    return *slot;
}

SqliteStatement SqliteDatabase::prepare(std::string_view sql)
{
    return SqliteStatement(m_db, sql);
}

} // namespace chats
