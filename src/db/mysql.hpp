// Connecting a pool to a MySQL/MariaDB server by its parameters, and reading them from a URL
// given as text. The pools are the ones of db/sql.hpp.
#pragma once

#include <string>
#include <string_view>

#include "db/sql.hpp"

namespace corvantis::db {

// The server a MySQL/MariaDB pool connects to, parameter by parameter.
struct MysqlOptions {
  std::string host = "localhost";  // a name or address; an IPv6 address without brackets
  unsigned port = 3306;
  std::string user;
  std::string password;  // empty: none
  std::string database;  // empty: none selected
};

// Reads "mysql://" or "mariadb://" URLs: user, password, host and database percent-decoded,
// an IPv6 host in brackets; throws corvantis::Error for an unterminated IPv6 host or an
// invalid port. The message never quotes the URL (it may hold a password).
MysqlOptions parse_mysql_url(std::string_view url);

// Opens a pool of connections to the server; the first connection is opened at once so a
// wrong address fails here.
awaitable<Database> connect_mysql(MysqlOptions mysql, PoolOptions options);

}  // namespace corvantis::db
