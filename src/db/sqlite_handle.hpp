// One SQLite connection with its prepared statements, and what the engine reads from a
// statement's text; internal to the SQLite engine of the SQL access layer (db/sqlite*.cpp).
// A Handle is used by one thread at a time; the functions are pure.
#pragma once

#include <sqlite3.h>

#include <array>
#include <bit>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/detail.hpp"

namespace corvantis::db::detail::sqlite {

using Clock = std::chrono::steady_clock;

DatabaseError error_of(sqlite3* db);
DatabaseError locked_error();

inline bool is_busy(int rc) noexcept { return (rc & 0xff) == SQLITE_BUSY; }
inline bool is_interrupt(int rc) noexcept { return (rc & 0xff) == SQLITE_INTERRUPT; }

enum class Kind : std::uint8_t { Read, Write, Control, Other };

// White space as the C locale's isspace() has it, without a call into the C library: the first
// word of every statement is looked at on the hottest path.
constexpr bool blank(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

constexpr bool letter(char c) noexcept {
  const char u = static_cast<char>(c & ~0x20);  // ASCII upper case
  return u >= 'A' && u <= 'Z';
}

// Whether the text starts with this word (given in upper case), in any case, and the word ends
// there. Unrolled for the word's known length: it runs for every statement.
template <std::size_t N>
[[gnu::always_inline]] inline bool starts_with_word(std::string_view text, const char (&word)[N]) noexcept {
  constexpr std::size_t n = N - 1;
  if (text.size() < n) return false;
#pragma GCC unroll 16
  for (std::size_t i = 0; i < n; ++i) {
    if (static_cast<char>(text[i] & ~0x20) != word[i]) return false;
  }
  return text.size() == n || !letter(text[n]);
}

// The statement from its first word on.
inline std::string_view from_first_word(std::string_view sql) noexcept {
  std::size_t i = 0;
  while (i < sql.size() && blank(sql[i])) ++i;
  return sql.substr(i);
}

// Whether the text opens with SELECT, in any case, followed by something other than a letter:
// two loads and two comparisons, for the statement met most often.
inline bool opens_with_select(std::string_view sql) noexcept {
  constexpr std::uint32_t kHead = std::bit_cast<std::uint32_t>(std::array<char, 4>{'S', 'E', 'L', 'E'});
  constexpr std::uint16_t kTail = std::bit_cast<std::uint16_t>(std::array<char, 2>{'C', 'T'});
  if (sql.size() < 7) return false;
  std::uint32_t head;
  std::uint16_t tail;
  std::memcpy(&head, sql.data(), sizeof head);
  std::memcpy(&tail, sql.data() + 4, sizeof tail);
  // Clearing bit 5 of each byte is ASCII upper case, and maps no other byte onto these letters.
  return (head & 0xDFDFDFDFu) == kHead && (tail & 0xDFDFu) == kTail && !letter(sql[6]);
}

// What the first word of a statement says it does. BEGIN, COMMIT and the like count as
// read-only to SQLite, yet BEGIN IMMEDIATE takes the write lock: they are transaction control.
inline Kind kind_of(std::string_view sql) noexcept {
  if (opens_with_select(sql)) return Kind::Read;
  const std::string_view w = from_first_word(sql);
  if (w.empty()) return Kind::Other;
  switch (static_cast<char>(w[0] & ~0x20)) {
    case 'S':
      if (starts_with_word(w, "SELECT")) return Kind::Read;
      if (starts_with_word(w, "SAVEPOINT")) return Kind::Control;
      break;
    case 'W':
      if (starts_with_word(w, "WITH")) return Kind::Read;
      break;
    case 'V':
      if (starts_with_word(w, "VALUES")) return Kind::Read;
      break;
    case 'I':
      if (starts_with_word(w, "INSERT")) return Kind::Write;
      break;
    case 'U':
      if (starts_with_word(w, "UPDATE")) return Kind::Write;
      break;
    case 'D':
      if (starts_with_word(w, "DELETE")) return Kind::Write;
      break;
    case 'R':
      if (starts_with_word(w, "REPLACE")) return Kind::Write;
      if (starts_with_word(w, "ROLLBACK") || starts_with_word(w, "RELEASE")) return Kind::Control;
      break;
    case 'B':
      if (starts_with_word(w, "BEGIN")) return Kind::Control;
      break;
    case 'C':
      if (starts_with_word(w, "COMMIT")) return Kind::Control;
      break;
    case 'E':
      if (starts_with_word(w, "END")) return Kind::Control;
      break;
    default: break;
  }
  return Kind::Other;
}

// COMMIT, END or RELEASE: the statements that may write a transaction out.
inline bool ends_transaction(std::string_view sql) noexcept {
  const std::string_view w = from_first_word(sql);
  return starts_with_word(w, "COMMIT") || starts_with_word(w, "END") || starts_with_word(w, "RELEASE");
}

// A script of one statement (trailing ";" and blanks allowed) can use the prepared-statement path.
inline bool single_statement(std::string_view sql) noexcept {
  auto semi = sql.find(';');
  if (semi == std::string_view::npos) return true;
  for (std::size_t i = semi; i < sql.size(); ++i) {
    if (sql[i] != ';' && !blank(sql[i])) return false;
  }
  return true;
}

inline int clamp_ms(std::chrono::milliseconds ms) noexcept {
  const auto c = ms.count();
  return c > INT_MAX ? INT_MAX : c < 0 ? 0 : static_cast<int>(c);
}

struct Prepared {
  sqlite3_stmt* stmt = nullptr;  // none for text with only white space or comments
  // Whether it only reads, and how many parameters it takes: both as SQLite tells from its text,
  // so preparing it again after a schema change leaves them as they were.
  bool readonly = true;
  int parameters = 0;
  std::shared_ptr<const std::vector<std::string>> names;
  int names_version = -1;
  // Its last read here ran past the inline budget: the next goes to a blocking thread at once
  // rather than being stopped half-way and run again from the start.
  bool slow = false;
};

const Statement& no_parameters();

// One open connection with its prepared statements. Used by one thread at a time.
class Handle {
 public:
  explicit Handle(sqlite3* db);
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  sqlite3* get() const noexcept { return db_; }

  void set_busy_timeout(int ms) {
    if (ms == busy_ms_) return;
    sqlite3_busy_timeout(db_, ms);
    busy_ms_ = ms;
  }
  // Closing this connection never asks for the file's exclusive lock (which the last
  // connection of a file in WAL mode takes to copy the log back and remove it). Until it gave
  // up, that request would hold the pending lock, and no connection of the process opened
  // meanwhile could take the shared lock its first read needs: a reader closed as another
  // opens would make it fail, with a busy timeout of zero at once. Only the writer, which the
  // engine closes last, leaves the file without a log.
  void leave_log_on_close() noexcept { sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr); }
  // Work running longer than `budget` is interrupted (SQLITE_INTERRUPT); zero for no limit.
  // The clock starts at the first progress check (a thousand steps in), so short statements
  // never read it.
  void set_budget(Clock::duration budget) noexcept {
    budget_ = budget;
    budget_start_ = Clock::time_point{};
  }

  Prepared& prepare(const std::string& sql) {
    if (Prepared* p = prepare_unless_busy(sql)) return *p;
    throw error_of(db_);
  }
  // As prepare, but none when preparing met a lock it would have to wait for: a connection's
  // first statement reads the schema, and another connection closing holds the file's pending
  // lock for a moment, during which no new reader can take its shared one.
  Prepared* prepare_unless_busy(const std::string& sql);
  // The statement as prepared here before, if it was.
  Prepared* cached(const std::string& sql) {
    // The statement met last is compared first: a caller repeating one statement finds it
    // without hashing its whole text and dividing by the table's size. The cache's entries
    // stay where they are until it is cleared.
    if (last_.key && last_.key->size() == sql.size() &&
        std::memcmp(last_.key->data(), sql.data(), sql.size()) == 0) [[likely]] {
      return last_.prepared;
    }
    auto it = cache_.find(sql);
    if (it == cache_.end()) return nullptr;
    last_ = {&it->first, &it->second};
    return &it->second;
  }

  // Runs one statement. Answers SQLITE_DONE with `out` filled, or SQLITE_BUSY or SQLITE_INTERRUPT
  // for a statement to run again elsewhere; other failures throw.
  int exec(Prepared& p, const Statement& statement, QueryResult& out);

  // The same, keeping of the rows what `out.keep` asks for.
  int exec(Prepared& p, const Statement& statement, Answer& out);

  // A statement without parameters or rows (BEGIN, COMMIT): its result code.
  int control(const std::string& sql);

  void script(const std::string& sql);

  bool in_transaction() const noexcept { return sqlite3_get_autocommit(db_) == 0; }
  void rollback_if_open() noexcept {
    if (in_transaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }

 private:
  static int over_budget(void* self);
  void bind(sqlite3_stmt* raw, const Statement& statement);

  sqlite3* db_;
  std::unordered_map<std::string, Prepared> cache_;
  struct Last {
    const std::string* key = nullptr;
    Prepared* prepared = nullptr;
  } last_;
  Clock::duration budget_ = Clock::duration::zero();
  Clock::time_point budget_start_{};
  int busy_ms_ = -1;
};

// Opens a connection of the database (creating the file only for `create`).
std::unique_ptr<Handle> open_handle(const SqliteOptions& options, bool create);

}  // namespace corvantis::db::detail::sqlite
