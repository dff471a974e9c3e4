# snmpsim's agent on 127.0.0.1:51162 for what net-snmp cannot do: SNMPv3 with 3DES privacy.
# Users "des3-sha" and "des3-md5" ("authpass123" / "privpass123"); the data is served under
# the context name (and v2c community) "public".
SNMPSIM_PORT=51162
start_snmpsim() {
  local dir="$work/snmpsim"
  mkdir -p "$dir/data" "$dir/cache"
  printf '1.3.6.1.2.1.1.5.0|4|sim-agent\n1.3.6.1.2.1.1.6.0|4|sim-location\n' >"$dir/data/public.snmprec"
  chmod -R a+rwX "$dir"
  snmpsimd --data-dir="$dir/data" --cache-dir="$dir/cache" --logging-method=file:"$dir/snmpsim.log" \
    --process-user=nobody --process-group=nogroup \
    --agent-udpv4-endpoint=127.0.0.1:$SNMPSIM_PORT \
    --v3-user=des3-sha --v3-auth-key=authpass123 --v3-auth-proto=SHA \
    --v3-priv-key=privpass123 --v3-priv-proto=3DES \
    --v3-user=des3-md5 --v3-auth-key=authpass123 --v3-auth-proto=MD5 \
    --v3-priv-key=privpass123 --v3-priv-proto=3DES >"$dir/stdout.log" 2>&1 &
  pids+=($!)
  wait_for "snmpsimd" 100 snmpget -v2c -c public -t 0.3 -r 0 "127.0.0.1:$SNMPSIM_PORT" 1.3.6.1.2.1.1.5.0 \
    || { cat "$dir/snmpsim.log" >&2; fail "snmpsimd did not start"; }
  export CORVANTIS_TEST_SNMPSIM="127.0.0.1:$SNMPSIM_PORT"
}

start_snmpsim
