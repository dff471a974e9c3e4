# nginx playing a device's web interface, for the service checks: HTTP on 127.0.0.1:58080 and
# HTTPS on 127.0.0.1:58443 (certificate for 127.0.0.1 from a test CA, $CORVANTIS_TEST_HTTP_CA),
# the same pages on both:
#   /            200 "corvantis root page"
#   /ok          200 "corvantis ok page"
#   /empty       204
#   /missing     404
#   /broken      500
#   /moved       301 to /ok, as a relative Location
#   /moved-abs   301 to http(s)://127.0.0.1:<same port>/ok
#   /to-https    302 to https://127.0.0.1:58443/ok (same address, other scheme and port)
#   /away        302 to http://127.0.0.2:58080/ok (another address, which serves /ok too)
#   /loop        302 to /loop, for ever
#   /large       200 with 20 MiB of "x" followed by "needle"
#   /latin1      200 "caf\xe9 needle" (not UTF-8)
HTTP_PORT=58080
HTTPS_PORT=58443
start_http() {
  local dir="$work/http"
  mkdir -p "$dir/www" "$dir/tmp"
  chmod 755 "$dir" "$dir/www"

  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=corvantis test CA" \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null || fail "cannot make the test CA"
  openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$dir/server.key" -out "$dir/server.csr" \
    2>/dev/null || fail "cannot make the server key"
  printf 'subjectAltName=IP:127.0.0.1\n' >"$dir/san.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial -days 2 \
    -extfile "$dir/san.ext" -out "$dir/server.pem" 2>/dev/null || fail "cannot sign the server certificate"

  head -c $((20 * 1024 * 1024)) /dev/zero | tr '\0' x >"$dir/www/large"
  printf 'needle' >>"$dir/www/large"
  printf 'caf\xe9 needle' >"$dir/www/latin1"

  local pages="
    location = / { return 200 'corvantis root page'; }
    location = /ok { return 200 'corvantis ok page'; }
    location = /empty { return 204; }
    location = /missing { return 404; }
    location = /broken { return 500; }
    location = /moved { absolute_redirect off; return 301 /ok; }
    location = /moved-abs { return 301 \$scheme://127.0.0.1:\$server_port/ok; }
    location = /to-https { return 302 https://127.0.0.1:$HTTPS_PORT/ok; }
    location = /away { return 302 http://127.0.0.2:$HTTP_PORT/ok; }
    location = /loop { absolute_redirect off; return 302 /loop; }
    location = /large { default_type application/octet-stream; alias $dir/www/large; }
    location = /latin1 { default_type text/plain; alias $dir/www/latin1; }
    location / { return 404; }"

  cat >"$dir/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  keepalive_requests 100000;
  default_type text/plain;
  server {
    listen 127.0.0.1:$HTTP_PORT;
    listen 127.0.0.2:$HTTP_PORT;
    $pages
  }
  server {
    listen 127.0.0.1:$HTTPS_PORT ssl;
    ssl_certificate $dir/server.pem;
    ssl_certificate_key $dir/server.key;
    $pages
  }
}
CONF
  /usr/sbin/nginx -c "$dir/nginx.conf" -p "$dir" 2>"$dir/nginx.stderr" &
  pids+=($!)
  wait_for "nginx" 50 curl -sf "http://127.0.0.1:$HTTP_PORT/ok" \
    || { cat "$dir/nginx.stderr" "$dir/error.log" >&2; fail "nginx did not start"; }
  export CORVANTIS_TEST_HTTP="127.0.0.1:$HTTP_PORT"
  export CORVANTIS_TEST_HTTPS="127.0.0.1:$HTTPS_PORT"
  export CORVANTIS_TEST_HTTP_CA="$dir/ca.pem"
}

reserve_ports "$HTTP_PORT" "$HTTPS_PORT"
start_http
