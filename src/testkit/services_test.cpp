// The harness really starts its servers: one round trip to each.
#include <libpq-fe.h>
#include <mysql.h>

#include <regex>

#include "testkit/services.hpp"

namespace services_test {

TEST(TestServices, PostgresAnswersAQuery) {
  CORVANTIS_REQUIRE_SERVICE("CORVANTIS_TEST_POSTGRES_URL", url);
  // PQconnectdb waits for the attempt to end and hands back a connection object even when it
  // fails, which is why the next line can still ask it for the error text.
  PGconn* conn = PQconnectdb(url.c_str());
  ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
  // The integer division keeps only the major version: 150004 / 10000 is 15, so the check below
  // ties the test to a major 15 server.
  PGresult* res = PQexec(conn, "SELECT 40 + 2, current_setting('server_version_num')::int / 10000");
  ASSERT_EQ(PQresultStatus(res), PGRES_TUPLES_OK) << PQerrorMessage(conn);
  EXPECT_STREQ(PQgetvalue(res, 0, 0), "42");
  EXPECT_STREQ(PQgetvalue(res, 0, 1), "15");
  PQclear(res);
  PQfinish(conn);
}

TEST(TestServices, MariaDbAnswersAQuery) {
  CORVANTIS_REQUIRE_SERVICE("CORVANTIS_TEST_MYSQL_URL", url);
  std::smatch m;
  // Groups 1 to 5 are user, password, host, port and database. The password may be empty, but its
  // colon and the port must be present.
  const std::regex re(R"(mysql://([^:]+):([^@]*)@([^:]+):(\d+)/(.*))");
  ASSERT_TRUE(std::regex_match(url, m, re)) << url;
  MYSQL* conn = mysql_init(nullptr);
  ASSERT_NE(conn, nullptr);
  ASSERT_NE(mysql_real_connect(conn, m[3].str().c_str(), m[1].str().c_str(), m[2].str().c_str(),
                               m[5].str().c_str(), static_cast<unsigned>(std::stoul(m[4].str())), nullptr, 0),
            nullptr)
      << mysql_error(conn);
  // LIKE yields 1 on a match, so the second column tells a MariaDB server from another one
  // speaking the same protocol.
  ASSERT_EQ(mysql_query(conn, "SELECT 40 + 2, VERSION() LIKE '%MariaDB%'"), 0) << mysql_error(conn);
  MYSQL_RES* res = mysql_store_result(conn);
  ASSERT_NE(res, nullptr);
  MYSQL_ROW row = mysql_fetch_row(res);
  ASSERT_NE(row, nullptr);
  EXPECT_STREQ(row[0], "42");
  EXPECT_STREQ(row[1], "1");
  mysql_free_result(res);
  mysql_close(conn);
}

}  // namespace services_test
