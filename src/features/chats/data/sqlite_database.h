#pragma once

// A small RAII wrapper over the SQLite C API: one connection, prepared statements that finalize
// themselves, and failures as SqliteError carrying SQLite's result code.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace chats {

class SqliteError : public std::runtime_error
{
public:
    SqliteError(int code, const std::string &what)
        : std::runtime_error(what)
        , m_code(code)
    { }
    int code() const { return m_code; }

private:
    int m_code;
};

class SqliteStatement
{
public:
    SqliteStatement(sqlite3 *db, std::string_view sql);
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement &) = delete;
    SqliteStatement &operator=(const SqliteStatement &) = delete;

    SqliteStatement &bind(int index, std::string_view text);
    SqliteStatement &bind(int index, std::span<const std::uint8_t> blob);
    // True while a row is ready.
    bool step();
    // Ready to run again with new bindings.
    void reset();
    std::string text(int column) const;
    std::vector<std::uint8_t> blob(int column) const;
    std::int64_t integer(int column) const;

private:
    sqlite3 *m_db;
    sqlite3_stmt *m_statement = nullptr;
};

class SqliteDatabase
{
public:
    SqliteDatabase() = default;
    ~SqliteDatabase() { close(); }
    SqliteDatabase(const SqliteDatabase &) = delete;
    SqliteDatabase &operator=(const SqliteDatabase &) = delete;

    void open(const std::string &path);
    void close();
    bool isOpen() const { return m_db != nullptr; }
    void exec(std::string_view sql);
    // FULL waits for the disk at every commit, NORMAL only at checkpoints; set only when it
    // changes, since most transactions in a row want the same.
    void synchronous(bool full);
    // Rows inserted, changed or deleted on this connection since it opened.
    std::int64_t changes() const;
    SqliteStatement prepare(std::string_view sql);
    // A statement prepared once per connection, reset on every use and on scope exit.
    class Use
    {
    public:
        explicit Use(SqliteStatement &statement)
            : m_statement(statement)
        {
            m_statement.reset();
        }
        ~Use() { m_statement.reset(); }
        Use(const Use &) = delete;
        Use &operator=(const Use &) = delete;
        SqliteStatement *operator->() { return &m_statement; }

    private:
        SqliteStatement &m_statement;
    };
    SqliteStatement &cached(const std::string &sql);

private:
    sqlite3 *m_db = nullptr;
    std::optional<bool> m_full;
    std::map<std::string, std::unique_ptr<SqliteStatement>> m_cache;
};

} // namespace chats
