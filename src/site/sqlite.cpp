/*
 * Wraps SQLite's C calls so that destructors release the handles and failures come back as values
 * holding a code and a message. A Database prepares Statements, which are bound, stepped and then
 * read by column. A Transaction keeps only a pointer to its Database, which must stay in place and
 * outlive it. Connections are opened without SQLite's own mutex, so one connection and its
 * statements must not be used by two threads at once.
 */
#include "site/sqlite.hpp"

#include <sqlite3.h>

namespace kp2::site {

bool SqlError::busy() const {
    // The low byte of an extended code is the primary one: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
    // 0xFF gives 5, SQLITE_BUSY.
    const int primary = code & 0xFF;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

bool SqlError::not_a_database() const {
    const int primary = code & 0xFF;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

bool SqlError::constraint() const { return (code & 0xFF) == SQLITE_CONSTRAINT; }

bool SqlError::read_only() const { return (code & 0xFF) == SQLITE_READONLY; }

// Compared whole, because the low byte would match the other read-only causes too.
bool SqlError::read_only_folder() const { return code == SQLITE_READONLY_DIRECTORY; }

bool SqlError::cannot_open() const { return (code & 0xFF) == SQLITE_CANTOPEN; }

Statement& Statement::operator=(Statement&& other) noexcept {
    // Moving onto itself would otherwise leave a pointer to a finalized statement. Finalizing null
    // does nothing, so an empty target needs no check.
    if (this != &other) {
        sqlite3_finalize(stmt_);
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::bind(int index, std::int64_t value) {
    sqlite3_bind_int64(stmt_, index, value);
    return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text at once, so the caller's buffer may go before
    // step().
    sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    return *this;
}

Statement& Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
    // A zero-length blob is a blob, not NULL.
    static const std::uint8_t none = 0;
    sqlite3_bind_blob64(stmt_, index, bytes.empty() ? &none : bytes.data(), bytes.size(), SQLITE_TRANSIENT);
    return *this;
}

Statement& Statement::bind_null(int index) {
    sqlite3_bind_null(stmt_, index);
    return *this;
}

SqlResult<bool> Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    sqlite3* db = sqlite3_db_handle(stmt_);
    return unexpected(SqlError{sqlite3_extended_errcode(db), sqlite3_errmsg(db)});
}

SqlStatus Statement::run() {
    for (;;) {
        auto row = step();
        if (!row) {
            // step() has already copied the message, so the reset cannot change what is reported.
            reset();
            return unexpected(row.error());
        }
        if (!*row) break;
    }
    reset();
    return {};
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    // A reset alone keeps the old values; once cleared, a parameter not bound again is NULL.
    sqlite3_clear_bindings(stmt_);
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::text(int column) const {
    // Fetched before the length, since this call may convert the value to UTF-8 and the byte count
    // must be that of the converted text. NULL reads as an empty string; optional_text() tells the
    // two apart.
    const auto* text = sqlite3_column_text(stmt_, column);
    const int n = sqlite3_column_bytes(stmt_, column);
    return text ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(n)) : std::string();
}

std::optional<std::string> Statement::optional_text(int column) const {
    if (is_null(column)) return std::nullopt;
    return text(column);
}

std::optional<std::int64_t> Statement::optional_integer(int column) const {
    if (is_null(column)) return std::nullopt;
    return integer(column);
}

Bytes Statement::blob(int column) const {
    const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
    const int n = sqlite3_column_bytes(stmt_, column);
    return bytes ? Bytes(bytes, bytes + n) : Bytes();
}

Database& Database::operator=(Database&& other) noexcept {
    if (this != &other) {
        sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

// With statements still unfinalized, sqlite3_close_v2 puts off the real close until the last one
// goes, so a Statement may outlive its Database.
Database::~Database() { sqlite3_close_v2(db_); }

SqlResult<Database> Database::open(const std::string& path, Mode mode, int busy_ms) {
    sqlite3* db = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    if (mode == Mode::Create) flags |= SQLITE_OPEN_CREATE;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still gives a handle, which holds the message and has to be
        // closed, so the message is copied first.
        SqlError error{rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
        sqlite3_close_v2(db);
        return unexpected(std::move(error));
    }
    sqlite3_busy_timeout(db, busy_ms);
    return Database(db);
}

SqlResult<Statement> Database::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) return unexpected(error(rc));
    return Statement(stmt);
}

SqlStatus Database::exec(const char* sql) {
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return unexpected(error(rc));
    return {};
}

std::int64_t Database::last_insert_id() const { return sqlite3_last_insert_rowid(db_); }

int Database::changes() const { return sqlite3_changes(db_); }

SqlResult<std::int64_t> Database::pragma_integer(const char* name) {
    auto stmt = prepare(std::string("PRAGMA ") + name);
    if (!stmt) return unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return unexpected(row.error());
    if (!*row) return std::int64_t{0};
    return stmt->integer(0);
}

SqlError Database::error(int code) const {
    // The code passed in counts only when there is no connection to ask.
    return SqlError{db_ ? sqlite3_extended_errcode(db_) : code, db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(code)};
}

SqlResult<Transaction> Transaction::begin(Database& db) {
    if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun) return unexpected(begun.error());
    return Transaction(&db);
}

Transaction::~Transaction() {
    // The result is dropped because a destructor cannot report it; after some errors SQLite has
    // rolled back by itself and this ROLLBACK merely fails.
    if (db_) (void)db_->exec("ROLLBACK");
}

SqlStatus Transaction::commit() {
    auto committed = db_->exec("COMMIT");
    if (!committed) return committed;  // still open: rolled back on destruction
    // Tells the destructor that nothing is left to roll back; commit() must not be called again
    // after this.
    db_ = nullptr;
    return {};
}

}  // namespace kp2::site
