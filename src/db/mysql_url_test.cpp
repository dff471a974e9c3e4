// MySQL URLs given as text (tests, tools) read into the driver's parameters.
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "db/mysql.hpp"

namespace corvantis::db {
namespace mysql_url_test {

TEST(MysqlUrl, PartsAreDecoded) {
  struct Case {
    const char* url;
    std::string expected;  // host port user password database, or the error
  };
  const Case cases[] = {
      {"mysql://app:p%40%3A%2Fx@db1/corv", "db1 3306 app p@:/x corv"},
      {"mariadb://u@db1:3307/d?ssl=1", "db1 3307 u  d"},
      {"mysql://u:pw@[::1]:4000/d", "::1 4000 u pw d"},
      {"mysql://db1", "db1 3306   "},
      {"mysql://u@/d", "localhost 3306 u  d"},
      {"mysql://u@[::1/d", "error: invalid MySQL URL: unterminated IPv6 host"},
      {"mysql://u@db1:0/d", "error: invalid MySQL URL: invalid port"},
      {"mysql://u@db1:65536/d", "error: invalid MySQL URL: invalid port"},
      {"mysql://u@db1:3x/d", "error: invalid MySQL URL: invalid port"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      auto o = parse_mysql_url(c.url);
      got = o.host + " " + std::to_string(o.port) + " " + o.user + " " + o.password + " " + o.database;
    } catch (const Error& e) {
      got = "error: " + e.message();
    }
    EXPECT_EQ(got, c.expected) << c.url;
  }
}

}  // namespace mysql_url_test
}  // namespace corvantis::db
