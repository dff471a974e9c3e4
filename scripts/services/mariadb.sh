# MariaDB on 127.0.0.1:53306 with utf8mb4 as the server's character set (as Debian's packaged
# configuration has it, so databases created by tests hold any text), user "corvantis"/"corvantis" with every privilege, database "corvantis".
MY_PORT=53306
start_mariadb() {
  local dir="$work/mysql"
  # Its own temporary folder: the server's internal temporary tables never meet another
  # server's files or a clean-up of the shared /tmp.
  mkdir -p "$dir/tmp"
  chown -R mysql:mysql "$dir"
  mariadb-install-db --no-defaults --datadir="$dir/data" --user=mysql --auth-root-authentication-method=socket \
    --skip-test-db >"$dir/install.log" 2>&1 || { cat "$dir/install.log" >&2; fail "mariadb-install-db failed"; }
  mariadbd --no-defaults --datadir="$dir/data" --user=mysql --bind-address=127.0.0.1 --port=$MY_PORT \
    --socket="$dir/sock" --tmpdir="$dir/tmp" --pid-file="$dir/pid" --log-error="$dir/error.log" --skip-name-resolve \
    --innodb-flush-log-at-trx-commit=0 --max-connections=300 \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci &
  pids+=($!)
  wait_for MariaDB 150 mariadb-admin --no-defaults --socket="$dir/sock" -uroot ping \
    || { cat "$dir/error.log" >&2; fail "MariaDB did not start"; }
  mariadb --no-defaults --socket="$dir/sock" -uroot <<SQL
CREATE USER 'corvantis'@'%' IDENTIFIED BY 'corvantis';
GRANT ALL PRIVILEGES ON *.* TO 'corvantis'@'%' WITH GRANT OPTION;
CREATE DATABASE corvantis CHARACTER SET utf8mb4;
SQL
  export CORVANTIS_TEST_MYSQL_URL="mysql://corvantis:corvantis@127.0.0.1:$MY_PORT/corvantis"
}

reserve_ports "$MY_PORT"
start_mariadb
