# net-snmp's snmpd on 127.0.0.1:51161 with a private configuration: community "public" for
# v1/v2c and one SNMPv3 user per security combination the SNMP tests exercise (all
# passphrases "authpass123" / "privpass123"). User names: noauth; auth-<md5|sha|sha224|
# sha256|sha384|sha512>; priv-<auth>-<des|aes|aes192|aes192c|aes256|aes256c>.
# The same agent also answers on 127.0.0.2 to 127.0.0.6 (same port), so a discovery of
# 127.0.0.0/29 finds six agents; requests sent to those addresses come from them, hence the
# community is open to the whole loopback block.
SNMPD_PORT=51161
start_snmpd() {
  local dir="$work/snmpd"
  mkdir -p "$dir/persist"
  {
    echo "rocommunity public 127.0.0.0/8"
    echo "rocommunity6 public ::1"
    echo "sysLocation corvantis test lab"
    echo "sysContact ops@example.net"
    echo "createUser noauth"
    echo "rouser noauth noauth"
    for a in MD5 SHA SHA-224 SHA-256 SHA-384 SHA-512; do
      local an
      an=$(echo "$a" | tr 'A-Z' 'a-z' | tr -d '-')
      echo "createUser auth-$an $a authpass123"
      echo "rouser auth-$an auth"
    done
    for pair in MD5:DES SHA:DES SHA:AES SHA-256:AES \
                MD5:AES-192 MD5:AES-192-C MD5:AES-256 MD5:AES-256-C \
                SHA:AES-192 SHA:AES-192-C SHA:AES-256 SHA:AES-256-C \
                SHA-224:AES-256 SHA-224:AES-256-C SHA-512:AES-256 SHA-256:AES-256-C; do
      local a=${pair%%:*} p=${pair#*:} an pn
      an=$(echo "$a" | tr 'A-Z' 'a-z' | tr -d '-')
      pn=$(echo "$p" | tr 'A-Z' 'a-z' | tr -d '-')
      echo "createUser priv-$an-$pn $a authpass123 $p privpass123"
      echo "rouser priv-$an-$pn priv"
    done
  } >"$dir/snmpd.conf"
  local endpoints="udp6:[::1]:$SNMPD_PORT"
  for host in 1 2 3 4 5 6; do endpoints="udp:127.0.0.$host:$SNMPD_PORT,$endpoints"; done
  SNMP_PERSISTENT_DIR="$dir/persist" /usr/sbin/snmpd -f -C -c "$dir/snmpd.conf" -Lf "$dir/snmpd.log" \
    -p "$dir/snmpd.pid" "$endpoints" &
  pids+=($!)
  wait_for "snmpd" 50 snmpget -v2c -c public -t 0.2 -r 0 "127.0.0.1:$SNMPD_PORT" 1.3.6.1.2.1.1.3.0 \
    || { tail -n 50 "$dir/snmpd.log" >&2; fail "snmpd did not start"; }
  wait_for "snmpd on 127.0.0.6" 25 snmpget -v2c -c public -t 0.2 -r 0 "127.0.0.6:$SNMPD_PORT" 1.3.6.1.2.1.1.3.0 \
    || { tail -n 50 "$dir/snmpd.log" >&2; fail "snmpd does not answer on 127.0.0.6"; }
  export CORVANTIS_TEST_SNMPD="127.0.0.1:$SNMPD_PORT"
  # The addresses of the extra endpoints, for tests that discover a block of agents.
  export CORVANTIS_TEST_SNMPD_HOSTS="127.0.0.1-127.0.0.6"
}

reserve_ports "$SNMPD_PORT"
start_snmpd
