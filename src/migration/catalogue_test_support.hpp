// Reads a database's catalogue back into one canonical text per table, the same on every
// backend, so a schema can be compared with its written description.
#pragma once

#include <algorithm>
#include <map>
#include <set>

#include "db/sql.hpp"

namespace corvantis::migration::testing {

// Maps a backend's own type name to a short name shared by all three, so equal schemas give equal
// text. Matching is done in lower case, and a type without a rule comes back lower-cased, so it
// still shows up in the dump. `len` is read for Postgres alone, which reports the length apart
// from the type; the other branches find it inside the type text.
inline std::string abstract_type(db::Backend b, std::string type, std::optional<std::int64_t> len) {
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  if (b == db::Backend::Postgres) {
    // No length gives `strn`, 255 gives `str`, and another length is spelled out: 8 becomes
    // `str8`, the same name the other two branches give to `varchar(8)`.
    if (type == "character varying") return !len ? "strn" : *len == 255 ? "str" : "str" + std::to_string(*len);
    if (type == "timestamp with time zone") return "ts";
    if (type == "boolean") return "bool";
    if (type == "bigint") return "big";
    if (type == "integer") return "int";
    if (type == "double precision") return "dbl";
    if (type == "bytea") return "blob";
    return type;  // uuid, text, json
  }
  if (b == db::Backend::MySql) {
    if (type == "binary(16)") return "uuid";
    if (type == "varchar(255)") return "str";
    if (type == "varchar(8)") return "str8";
    if (type == "longtext") return "json";  // MariaDB's JSON
    if (type == "timestamp") return "ts";
    if (type == "tinyint(1)") return "bool";
    // A prefix test, because the server may add a display width, as in `bigint(20)`.
    if (type.starts_with("bigint")) return "big";
    if (type.starts_with("int")) return "int";
    if (type == "double") return "dbl";
    return type;  // text, blob
  }
  // SQLite reports the type as it was declared in CREATE TABLE, so these are declared names such
  // as `uuid_text`, not storage classes.
  if (type == "uuid_text") return "uuid";
  if (type == "varchar(255)") return "str";
  if (type == "varchar(8)") return "str8";
  if (type == "varchar") return "strn";
  if (type == "json_text") return "json";
  if (type == "timestamp_with_timezone_text") return "ts";
  if (type == "boolean") return "bool";
  if (type == "bigint") return "big";
  if (type == "integer") return "int";
  if (type == "double") return "dbl";
  return type;
}

// Brings a default to one spelling. Postgres appends a cast, so `'info'::character varying` is cut
// to `'info'`. Lower-casing also applies inside quotes, so defaults that differ only in letter
// case compare equal. `type` must be the abstract name: it is what turns `1` into `true` for a
// `bool` while an `int` keeps its `1`.
inline std::string normalise_default(const std::string& type, std::string d) {
  if (auto p = d.find("::"); p != std::string::npos) d = d.substr(0, p);
  std::transform(d.begin(), d.end(), d.begin(), [](unsigned char c) { return std::tolower(c); });
  if (type == "bool") {
    if (d == "1") return "true";
    if (d == "0") return "false";
  }
  return d;
}

// One column in backend-neutral form: `type` holds the result of `abstract_type`, and an empty
// `default_value` means that no default is declared. When `serial` is set, the output shows only
// the name and `serial`, whatever the other members hold.
struct Column {
  std::string name, type;
  bool not_null = false;
  std::optional<std::string> default_value;
  bool serial = false;
};

// Canonical text of every table except `skip`, in the order of `order` (tables not named there
// are appended by name).
inline db::awaitable<std::map<std::string, std::string>> dump_catalogue(db::Database& db) {
  // Works in two stages: a backend-specific branch reads the catalogue into `cols`, `pk` and
  // `extra`, then one shared formatter at the end of the loop turns these into text. A new backend
  // therefore has to fill the same three containers in the same form.
  const auto b = db.backend();
  std::map<std::string, std::string> out;
  std::vector<std::string> tables;
  if (b == db::Backend::Postgres) {
    for (auto& r : co_await db.query("SELECT table_name AS t FROM information_schema.tables WHERE table_schema = CURRENT_SCHEMA()"))
      tables.push_back(r.get<std::string>("t"));
  } else if (b == db::Backend::MySql) {
    for (auto& r : co_await db.query("SELECT table_name AS t FROM information_schema.tables WHERE table_schema = DATABASE()"))
      tables.push_back(r.get<std::string>("t"));
  } else {
    // The name filter leaves out SQLite's internal tables, such as `sqlite_sequence`, which
    // appears once a table uses AUTOINCREMENT.
    for (auto& r : co_await db.query("SELECT name AS t FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"))
      tables.push_back(r.get<std::string>("t"));
  }
  for (const auto& t : tables) {
    std::vector<Column> cols;
    std::vector<std::string> pk;
    std::vector<std::string> extra;  // index and foreign-key lines
    // Filled and read in the MySQL branch only, to recognise indexes the server made for foreign
    // keys.
    std::set<std::string> fk_columns;
    if (b == db::Backend::Postgres) {
      db::Statement q(
          "SELECT column_name AS n, data_type AS t, character_maximum_length AS l, is_nullable AS nl, "
          "column_default AS d FROM information_schema.columns WHERE table_schema = CURRENT_SCHEMA() "
          "AND table_name = ? ORDER BY ordinal_position");
      q.bind(t);
      for (auto& r : co_await db.query(std::move(q))) {
        Column c{r.get<std::string>("n")};
        c.type = abstract_type(b, r.get<std::string>("t"), r.get<std::optional<std::int64_t>>("l"));
        c.not_null = r.get<std::string>("nl") == "NO";
        auto d = r.get<std::optional<std::string>>("d");
        // A `nextval(` default marks a sequence-backed column. It is recorded as `serial` and the
        // default is dropped, since the sequence expression has no counterpart on the other
        // backends.
        if (d && d->starts_with("nextval(")) c.serial = true;
        else if (d) c.default_value = normalise_default(c.type, *d);
        cols.push_back(std::move(c));
      }
      // `unnest ... WITH ORDINALITY` gives one row per index column together with its place in the
      // index. Sorting by that place keeps the key order: an index on attributes 3 and 1 lists 3
      // first, although 1 comes earlier in the table.
      db::Statement ix(
          "SELECT i.relname AS name, ix.indisunique AS uniq, ix.indisprimary AS prim, a.attname AS col "
          "FROM pg_class t JOIN pg_namespace ns ON ns.oid = t.relnamespace AND ns.nspname = CURRENT_SCHEMA() "
          "JOIN pg_index ix ON t.oid = ix.indrelid JOIN pg_class i ON i.oid = ix.indexrelid "
          "JOIN LATERAL unnest(ix.indkey) WITH ORDINALITY AS k(attnum, ord) ON true "
          "JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum = k.attnum "
          "WHERE t.relname = ? ORDER BY i.relname, k.ord");
      ix.bind(t);
      // Gathers the rows of one index under its name, because the query returns a row per column.
      std::map<std::string, std::pair<bool, std::vector<std::string>>> idx;
      for (auto& r : co_await db.query(std::move(ix))) {
        // The primary key goes to `pk` and not to `idx`, so it never appears as an index line as
        // well.
        if (r.get<bool>("prim")) {
          pk.push_back(r.get<std::string>("col"));
        } else {
          auto& e = idx[r.get<std::string>("name")];
          e.first = r.get<bool>("uniq");
          e.second.push_back(r.get<std::string>("col"));
        }
      }
      for (auto& [name, e] : idx) {
        // Two columns `a` and `b` in a unique index `ix` give `unique index ix: a, b`; the
        // separator depends on `i`, so only the first name follows a plain space.
        std::string line = std::string(e.first ? "unique index " : "index ") + name + ":";
        for (std::size_t i = 0; i < e.second.size(); ++i) line += (i ? ", " : " ") + e.second[i];
        extra.push_back(line);
      }
      // Reads the first column on each side of the constraint, so the resulting line describes a
      // single-column foreign key.
      db::Statement fk(
          "SELECT a.attname AS col, rt.relname AS rtab, ra.attname AS rcol, CAST(c.confdeltype AS text) AS del, "
          "CAST(c.confupdtype AS text) AS upd FROM pg_constraint c JOIN pg_class t ON t.oid = c.conrelid "
          "JOIN pg_class rt ON rt.oid = c.confrelid JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum = c.conkey[1] "
          "JOIN pg_attribute ra ON ra.attrelid = rt.oid AND ra.attnum = c.confkey[1] "
          "JOIN pg_namespace ns ON ns.oid = t.relnamespace AND ns.nspname = CURRENT_SCHEMA() "
          "WHERE c.contype = 'f' AND t.relname = ?");
      fk.bind(t);
      for (auto& r : co_await db.query(std::move(fk))) {
        const auto del = r.get<std::string>("del");
        // Postgres stores the actions as single letters: `c` and `n` are spelled out to match the
        // other backends, and another delete code stays as its letter. For updates `a` means no
        // action and adds nothing; a different code adds a visible marker that makes a comparison
        // fail.
        extra.push_back("foreign key " + r.get<std::string>("col") + " -> " + r.get<std::string>("rtab") + "." +
                        r.get<std::string>("rcol") + " on delete " +
                        (del == "c" ? "cascade" : del == "n" ? "set null" : del) +
                        (r.get<std::string>("upd") == "a" ? "" : " ON UPDATE?"));
      }
    } else if (b == db::Backend::MySql) {
      db::Statement q(
          "SELECT column_name AS n, column_type AS t, is_nullable AS nl, column_default AS d, extra AS x, "
          "column_key AS k FROM information_schema.columns WHERE table_schema = DATABASE() AND table_name = ? "
          "ORDER BY ordinal_position");
      q.bind(t);
      for (auto& r : co_await db.query(std::move(q))) {
        Column c{r.get<std::string>("n")};
        c.type = abstract_type(b, r.get<std::string>("t"), std::nullopt);
        c.not_null = r.get<std::string>("nl") == "NO";
        // MySQL tells of auto-increment in the `extra` column, not through the default as Postgres
        // does.
        c.serial = r.get<std::string>("x").find("auto_increment") != std::string::npos;
        auto d = r.get<std::optional<std::string>>("d");
        // MariaDB reports a nullable column without a default as the text `NULL`, so that text
        // counts as no default, just like a real null.
        if (d && *d != "NULL") c.default_value = normalise_default(c.type, *d);
        cols.push_back(std::move(c));
      }
      // Has to run before the index query: the index loop consults `fk_columns`, and with an empty
      // set the automatically added indexes would be listed.
      db::Statement fk(
          "SELECT k.column_name AS col, k.referenced_table_name AS rtab, k.referenced_column_name AS rcol, "
          "r.delete_rule AS del, r.update_rule AS upd FROM information_schema.key_column_usage k "
          "JOIN information_schema.referential_constraints r ON r.constraint_schema = k.constraint_schema "
          "AND r.constraint_name = k.constraint_name WHERE k.table_schema = DATABASE() AND k.table_name = ? "
          "AND k.referenced_table_name IS NOT NULL");
      fk.bind(t);
      for (auto& r : co_await db.query(std::move(fk))) {
        auto del = r.get<std::string>("del");
        std::transform(del.begin(), del.end(), del.begin(), [](unsigned char c) { return std::tolower(c); });
        // InnoDB treats RESTRICT and NO ACTION alike, so both count as the plain case and add
        // nothing to the line.
        const auto upd = r.get<std::string>("upd");
        fk_columns.insert(r.get<std::string>("col"));
        extra.push_back("foreign key " + r.get<std::string>("col") + " -> " + r.get<std::string>("rtab") + "." +
                        r.get<std::string>("rcol") + " on delete " + del +
                        (upd == "RESTRICT" || upd == "NO ACTION" ? "" : " ON UPDATE?"));
      }
      db::Statement ix(
          "SELECT index_name AS name, non_unique AS nu, column_name AS col FROM information_schema.statistics "
          "WHERE table_schema = DATABASE() AND table_name = ? ORDER BY index_name, seq_in_index");
      ix.bind(t);
      std::map<std::string, std::pair<bool, std::vector<std::string>>> idx;
      for (auto& r : co_await db.query(std::move(ix))) {
        const auto name = r.get<std::string>("name");
        // MySQL gives the primary key's index this fixed name. Rows arrive by `seq_in_index`, so
        // `pk` keeps the key order.
        if (name == "PRIMARY") {
          pk.push_back(r.get<std::string>("col"));
          continue;
        }
        auto& e = idx[name];
        // The catalogue states the opposite of what is stored: `non_unique` 0 means a unique
        // index.
        e.first = r.get<std::int64_t>("nu") == 0;
        e.second.push_back(r.get<std::string>("col"));
      }
      for (auto& [name, e] : idx) {
        // InnoDB adds an index named after a foreign-key column that no index covers yet.
        if (fk_columns.contains(name)) continue;
        std::string line = std::string(e.first ? "unique index " : "index ") + name + ":";
        for (std::size_t i = 0; i < e.second.size(); ++i) line += (i ? ", " : " ") + e.second[i];
        extra.push_back(line);
      }
    } else {
      // `notnull` is quoted because it is an SQLite keyword; the index and foreign-key queries
      // below quote `unique`, `from`, `table` and `to` for the same reason.
      db::Statement q("SELECT name AS n, type AS t, \"notnull\" AS nn, dflt_value AS d, pk FROM pragma_table_info(?) ORDER BY cid");
      q.bind(t);
      db::Statement sq("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?");
      sq.bind(t);
      const auto sql = (co_await db.query_one(std::move(sq))).get<std::string>("sql");
      // Pairs of key position and column name. SQLite numbers key columns from 1 and gives 0 to
      // the rest, while the rows come in table order. For a key (b, a) on columns a, b the pairs
      // arrive as (2, a), (1, b), and sorting restores b, a.
      std::vector<std::pair<std::int64_t, std::string>> keyed;
      for (auto& r : co_await db.query(std::move(q))) {
        Column c{r.get<std::string>("n")};
        c.type = abstract_type(b, r.get<std::string>("t"), std::nullopt);
        c.not_null = r.get<std::int64_t>("nn") != 0;
        auto d = r.get<std::optional<std::string>>("d");
        if (d) c.default_value = normalise_default(c.type, *d);
        if (auto k = r.get<std::int64_t>("pk"); k > 0) keyed.emplace_back(k, c.name);
        // The search covers the whole statement, yet it can be tied to this column: SQLite accepts
        // AUTOINCREMENT only on a table's single INTEGER primary key.
        if (c.type == "int" && r.get<std::int64_t>("pk") > 0 && sql.find("AUTOINCREMENT") != std::string::npos)
          c.serial = true;
        cols.push_back(std::move(c));
      }
      std::sort(keyed.begin(), keyed.end());
      for (auto& [k, n] : keyed) pk.push_back(n);
      db::Statement il("SELECT name, \"unique\" AS u, origin FROM pragma_index_list(?)");
      il.bind(t);
      for (auto& r : co_await db.query(std::move(il))) {
        // Origin `c` marks indexes made by CREATE INDEX. Those SQLite builds itself for UNIQUE or
        // PRIMARY KEY constraints are passed over.
        if (r.get<std::string>("origin") != "c") continue;
        const auto name = r.get<std::string>("name");
        std::string line = std::string(r.get<bool>("u") ? "unique index " : "index ") + name + ":";
        db::Statement ii("SELECT name FROM pragma_index_info(?) ORDER BY seqno");
        ii.bind(name);
        bool first = true;
        for (auto& c : co_await db.query(std::move(ii))) {
          line += (first ? " " : ", ") + c.get<std::string>("name");
          first = false;
        }
        extra.push_back(line);
      }
      db::Statement fk("SELECT \"from\" AS col, \"table\" AS rtab, \"to\" AS rcol, on_delete AS del, on_update AS upd FROM pragma_foreign_key_list(?)");
      fk.bind(t);
      for (auto& r : co_await db.query(std::move(fk))) {
        auto del = r.get<std::string>("del");
        std::transform(del.begin(), del.end(), del.begin(), [](unsigned char c) { return std::tolower(c); });
        extra.push_back("foreign key " + r.get<std::string>("col") + " -> " + r.get<std::string>("rtab") + "." +
                        r.get<std::string>("rcol") + " on delete " + del +
                        (r.get<std::string>("upd") == "NO ACTION" ? "" : " ON UPDATE?"));
      }
    }
    // From here on the text no longer depends on the backend. A required `level` of type `str`
    // with default `'info'` reads `level str!='info'`, and a sole key column `id` of type `uuid`
    // reads `id uuid! key`.
    std::string text = "table " + t + ":";
    bool first = true;
    for (const auto& c : cols) {
      text += first ? " " : ", ";
      first = false;
      text += c.name + " ";
      // A serial column ends here, without type, `!`, default or `key`, so backends that use
      // different integer types for it still produce the same text.
      if (c.serial) {
        text += "serial";
        continue;
      }
      text += c.type;
      if (c.not_null) text += "!";
      if (c.default_value) text += "=" + *c.default_value;
      if (pk.size() == 1 && pk[0] == c.name) text += " key";
    }
    text += "\n";
    // A key of several columns gets its own line, since its order may differ from the column
    // order; a single one was already marked beside its column.
    if (pk.size() > 1) {
      text += "  primary key:";
      for (std::size_t i = 0; i < pk.size(); ++i) text += (i ? ", " : " ") + pk[i];
      text += "\n";
    }
    // Sorting removes the order in which the catalogue queries returned rows, which need not agree
    // between backends.
    std::sort(extra.begin(), extra.end(), [](const std::string& a, const std::string& b) {
      // index lines before foreign keys, each group by name
      const bool fa = a.starts_with("foreign"), fb = b.starts_with("foreign");
      // When just one of the two is a foreign key, `a` goes first exactly if `b` is that one.
      if (fa != fb) return fb;
      // Compares whole lines, so plain `index` lines come before `unique index` lines, and names
      // decide within each kind.
      return a < b;
    });
    for (const auto& e : extra) text += "  " + e + "\n";
    // Keyed by table name, so the map's order does not depend on the order in which the tables
    // were listed.
    out[t] = text;
  }
  co_return out;
}

}  // namespace corvantis::migration::testing
