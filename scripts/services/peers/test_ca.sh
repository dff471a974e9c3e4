# Sourced by the notification peers' service files: one test CA for all of them, made once per
# run in $work/notify-ca, and server certificates it signs.
#   notify_test_ca                       creates the CA (and the trust bundle) unless it exists
#   notify_test_cert NAME SAN            writes NAME.pem and NAME.key, SAN like "IP:127.0.0.1,DNS:x"
# The bundle $work/notify-ca/bundle.pem is the system's trusted roots plus the test CA: the
# tests point SSL_CERT_FILE at it, so verification stays on and trusts the usual roots too.
notify_test_ca() {
  local d="$work/notify-ca"
  [ -f "$d/ca.pem" ] && return 0
  mkdir -p "$d"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=corvantis notify test CA" \
    -keyout "$d/ca.key" -out "$d/ca.pem" >/dev/null 2>&1 || fail "cannot make the notification test CA"
  cat /etc/ssl/certs/ca-certificates.crt "$d/ca.pem" >"$d/bundle.pem"
  chmod 644 "$d"/*.pem
  export CORVANTIS_TEST_NOTIFY_CA_BUNDLE="$d/bundle.pem"
}

notify_test_cert() {
  local d="$work/notify-ca" name=$1 san=$2
  openssl req -newkey rsa:2048 -nodes -subj "/CN=$name" -keyout "$d/$name.key" -out "$d/$name.csr" >/dev/null 2>&1
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$san" >"$d/$name.cnf"
  openssl x509 -req -in "$d/$name.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial -days 2 \
    -extfile "$d/$name.cnf" -out "$d/$name.pem" >/dev/null 2>&1 || fail "cannot sign the $name certificate"
}
