// The "[storage]" table as the storage rewrite writes it: TOML strings, integers and inline
// tables.

#include <cstdio>
#include <limits>

#include "bootstrap/storage_rewrite.hpp"
#include "core/error.hpp"

namespace corvantis::bootstrap {

namespace {

// Bytes are read as unsigned, so those of 0x80 and above do not look like control characters and
// UTF-8 text passes through unchanged.
void append_toml_string(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          // The escape takes six characters and a terminator, which fits in eight bytes.
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// TOML integers are signed 64-bit here: 9223372036854775807 passes and one more throws. The throw
// leaves out half written, so the caller must discard it.
void append_toml_integer(std::string& out, std::uint64_t v) {
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    throw Error("integer " + std::to_string(v) +
                " is out of range for a TOML integer (at most 9223372036854775807)");
  out += std::to_string(v);
}

// Writes straight into the caller's string, which must outlive it and take no other text until
// close(). There is no closing destructor, so close() must be called. Two keys give "{ a = 1, b =
// 2 }", none gives "{}".
class InlineTable {
 public:
  explicit InlineTable(std::string& out) : out_(out) { out_ += '{'; }
  // The key is written bare, so it must need no quoting.
  void key(std::string_view k) {
    out_ += first_ ? " " : ", ";
    first_ = false;
    out_.append(k);
    out_ += " = ";
  }
  // An unset value returns before key(), so it leaves no stray separator.
  void string(std::string_view k, const std::optional<std::string>& v) {
    if (!v) return;
    key(k);
    append_toml_string(out_, *v);
  }
  template <class U>
  void integer(std::string_view k, const std::optional<U>& v) {
    if (!v) return;
    key(k);
    append_toml_integer(out_, *v);
  }
  void close() { out_ += first_ ? "}" : " }"; }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace

// Key and domain order are fixed, so equal settings give identical text. The final newline
// matters: the splice puts the following text directly after it.
std::string storage_table_text(const StorageConfig& storage, std::string_view newline) {
  std::string out = "[storage]";
  out.append(newline);
  out += "databases = [";
  bool first = true;
  for (const auto& db : storage.databases) {
    if (!first) out += ", ";
    first = false;
    InlineTable t(out);
    t.string("name", db.name);
    t.string("kind", std::string(as_str(db.kind)));
    t.string("host", db.host);
    t.integer("port", db.port);
    t.string("database", db.database);
    t.string("username", db.username);
    t.string("password", db.password);
    t.string("file_path", db.file_path);
    t.integer("pool_max_connections", db.pool_max_connections);
    // Wrapped in a set optional so that zero is written too.
    t.integer("sqlite_busy_timeout_secs", std::optional(db.sqlite_busy_timeout_secs));
    t.close();
  }
  out += "]";
  out.append(newline);
  if (storage.default_database) {
    out += "default_database = ";
    append_toml_string(out, *storage.default_database);
    out.append(newline);
  }
  out += "routing = ";
  InlineTable routing(out);
  for (const auto domain : kAllDomains) routing.string(as_str(domain), storage.routing[domain]);
  routing.close();
  out.append(newline);
  return out;
}

}  // namespace corvantis::bootstrap
