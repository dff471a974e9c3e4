# PostgreSQL 15 on 127.0.0.1:55432, superuser "postgres" without a password.
PG_BIN=/usr/lib/postgresql/15/bin
PG_PORT=55432
start_postgres() {
  mkdir -p "$work/pg"
  chown postgres:postgres "$work/pg"
  runuser -u postgres -- "$PG_BIN/initdb" -D "$work/pg/data" -A trust -U postgres -E UTF8 --locale=C.UTF-8 \
    >"$work/pg/initdb.log" 2>&1 || { cat "$work/pg/initdb.log" >&2; fail "initdb failed"; }
  runuser -u postgres -- "$PG_BIN/pg_ctl" -D "$work/pg/data" -l "$work/pg/server.log" -w \
    -o "-c listen_addresses=127.0.0.1 -p $PG_PORT -k $work/pg -c fsync=off -c max_connections=300 -c shared_preload_libraries=pg_stat_statements" start \
    >/dev/null || { cat "$work/pg/server.log" >&2; fail "PostgreSQL did not start"; }
  on_exit "runuser -u postgres -- $PG_BIN/pg_ctl -D $work/pg/data -m immediate -w stop"
  export CORVANTIS_TEST_POSTGRES_URL="postgres://postgres@127.0.0.1:$PG_PORT/postgres"
  # Fault runs (bench/soak) stop the server under load and start it again with these; tests
  # running beside them would lose their server, so only benchmarks use them.
  export CORVANTIS_TEST_POSTGRES_STOP="runuser -u postgres -- $PG_BIN/pg_ctl -D $work/pg/data -m fast -w stop"
  export CORVANTIS_TEST_POSTGRES_START="runuser -u postgres -- $PG_BIN/pg_ctl -D $work/pg/data -l $work/pg/server.log -w \
-o '-c listen_addresses=127.0.0.1 -p $PG_PORT -k $work/pg -c fsync=off -c max_connections=300 -c shared_preload_libraries=pg_stat_statements' start"
}

reserve_ports "$PG_PORT"
start_postgres
