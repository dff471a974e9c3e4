#!/usr/bin/env bash
# Test-only: a test CA and a server certificate it signs, valid for the loopback address and the
# given host names, plus a second CA and server certificate nobody trusts.
#   make_certs.sh DIR name1 name2 ...
set -euo pipefail
dir=$1; shift
san="IP:127.0.0.1,DNS:localhost"
for n in "$@"; do san="$san,DNS:$n"; done
cd "$dir"
make() {  # prefix
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=corvantis test CA $1" \
    -keyout "$1-ca.key" -out "$1-ca.pem" >/dev/null 2>&1
  openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$1-server.key" -out "$1-server.csr" >/dev/null 2>&1
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$san" > "$1-ext.cnf"
  openssl x509 -req -in "$1-server.csr" -CA "$1-ca.pem" -CAkey "$1-ca.key" -CAcreateserial -days 2 \
    -extfile "$1-ext.cnf" -out "$1-server.pem" >/dev/null 2>&1
}
make trusted
make unknown
