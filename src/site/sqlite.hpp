#pragma once
// A thin layer over SQLite: a connection and its prepared statements as
// values that close themselves, transactions that roll back unless
// committed, and every outcome as a value. Values reach SQL only as bound
// parameters, never pasted into its text.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "data/memory_image.hpp"
#include "data/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kp2::site {

// What SQLite said: its (extended) result code and its message.
struct SqlError {
    int code = 0;
    std::string message;
    // Another connection holds the file locked (after the busy wait).
    bool busy() const;
    // The file is no SQLite database, or a damaged one.
    bool not_a_database() const;
    // A UNIQUE, CHECK or FOREIGN KEY constraint refused the change.
    bool constraint() const;
    // The file cannot be written: it is read-only, or (read_only_folder) its
    // folder is, where the journal file of a change would go.
    bool read_only() const;
    bool read_only_folder() const;
    // A file could not be opened (SQLite's journal file, beside the site's).
    bool cannot_open() const;
};

template <class T>
using SqlResult = Expected<T, SqlError>;
using SqlStatus = Expected<void, SqlError>;

class Statement {
public:
    Statement() = default;
    Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1. A failed bind shows at step().
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Statement& bind_blob(int index, std::span<const std::uint8_t> bytes);
    Statement& bind_null(int index);
    template <class T>
    Statement& bind(int index, const std::optional<T>& value) {
        return value ? bind(index, *value) : bind_null(index);
    }

    // true: a row is there to read; false: the statement is done.
    SqlResult<bool> step();
    // Runs a statement that returns no rows to its end.
    SqlStatus run();
    // Ready to run again with new parameters.
    void reset();

    bool is_null(int column) const;
    std::int64_t integer(int column) const;
    std::string text(int column) const;
    std::optional<std::string> optional_text(int column) const;
    std::optional<std::int64_t> optional_integer(int column) const;
    Bytes blob(int column) const;

private:
    friend class Database;
    explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
    sqlite3_stmt* stmt_ = nullptr;
};

class Database {
public:
    enum class Mode { OpenExisting, Create };

    Database() = default;
    Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    Database& operator=(Database&& other) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();

    // Opens the file (UTF-8 path) for reading and writing; Create makes it
    // when missing. A connection waits up to `busy_ms` for another one's lock.
    static SqlResult<Database> open(const std::string& path, Mode mode, int busy_ms);

    SqlResult<Statement> prepare(std::string_view sql);
    // Runs statements without parameters (the schema, pragmas).
    SqlStatus exec(const char* sql);
    std::int64_t last_insert_id() const;
    // Rows changed by the last statement.
    int changes() const;
    // The value of a pragma that answers one integer.
    SqlResult<std::int64_t> pragma_integer(const char* name);

    SqlError error(int code) const;

private:
    explicit Database(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

// A write transaction taken at once (BEGIN IMMEDIATE), so a second writer
// waits at its start rather than failing half-way; rolled back on
// destruction unless committed.
class Transaction {
public:
    static SqlResult<Transaction> begin(Database& db);
    Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    ~Transaction();
    SqlStatus commit();

private:
    explicit Transaction(Database* db) : db_(db) {}
    Database* db_ = nullptr;
};

}  // namespace kp2::site
