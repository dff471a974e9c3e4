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

reserve_ports "$SNMPSIM_PORT"
start_snmpsim

# A second snmpsim in its v2c layout for the topology tests: three switches on 127.0.0.21 to
# 127.0.0.23 (one port), community "lldp", each served from its own recording of
# scripts/services/snmpsim-data/lldp ("1.3.6.1.6.1.1.<n>" is the n-th endpoint, from 0): sysName,
# sysUpTime, sysObjectID, a tier under 1.3.6.1.4.1.8072.9999.1.0 and its LLDP neighbours' names
# (lldpRemSysName, 1.0.8802.1.1.2.1.4.1.1.9). sw-core (tier 1) names sw-dist and sw-access;
# sw-dist (tier 2) names sw-core on two ports and sw-access; sw-access (tier 3) names sw-dist
# and a phone that is no device.
# The same simulator serves a recorded device under the community "cisco-3750": the system,
# interfaces and ifXTable groups of the Cisco 3750 stack (59 interfaces) whose walk ships
# with Debian's snmpsim package.
# In this layout snmpsim 0.4.5 answers a GETBULK of R varbinds with min(M, max-varbinds / R)
# repetitions computed as a float: unless R divides the limit (64 by default) the count never
# reaches zero, and the simulator loops at endOfMibView and reads no request again. Every
# request the tests send stays far below this limit.
SNMPSIM_LLDP_PORT=51163
SNMPSIM_RECORDED_WALK=/usr/share/doc/snmpsim/examples/data/cisco_16_switch.snmprec.gz
start_snmpsim_lldp() {
  local dir="$work/snmpsim-lldp"
  mkdir -p "$dir/data" "$dir/cache"
  cp -r "$here/services/snmpsim-data/lldp" "$dir/data/"
  local recorded=""
  if [ -f "$SNMPSIM_RECORDED_WALK" ]; then
    zcat "$SNMPSIM_RECORDED_WALK" | grep -E '^1\.3\.6\.1\.2\.1\.(1\.[1-8]\.0|2\.|31\.1\.1\.)' >"$dir/data/cisco-3750.snmprec"
    recorded=1
  else
    echo "test-services: $SNMPSIM_RECORDED_WALK is missing; the tests of a recorded device will fail" >&2
  fi
  chmod -R a+rwX "$dir"
  snmpsimd --v2c-arch --max-varbinds=1000000 --data-dir="$dir/data" --cache-dir="$dir/cache" \
    --logging-method=file:"$dir/snmpsim.log" --process-user=nobody --process-group=nogroup \
    --agent-udpv4-endpoint=127.0.0.21:$SNMPSIM_LLDP_PORT --agent-udpv4-endpoint=127.0.0.22:$SNMPSIM_LLDP_PORT \
    --agent-udpv4-endpoint=127.0.0.23:$SNMPSIM_LLDP_PORT >"$dir/stdout.log" 2>&1 &
  pids+=($!)
  wait_for "snmpsimd (lldp)" 100 snmpget -v2c -c lldp -t 0.3 -r 0 "127.0.0.23:$SNMPSIM_LLDP_PORT" 1.3.6.1.2.1.1.5.0 \
    || { cat "$dir/snmpsim.log" "$dir/stdout.log" >&2; fail "snmpsimd (lldp) did not start"; }
  # The port the three switches answer on, each at its own address.
  export CORVANTIS_TEST_SNMPSIM_LLDP_PORT="$SNMPSIM_LLDP_PORT"
  # Where the recorded Cisco 3750 answers (community "cisco-3750").
  if [ -n "$recorded" ]; then export CORVANTIS_TEST_SNMPSIM_RECORDED="127.0.0.21:$SNMPSIM_LLDP_PORT"; fi
}

reserve_ports "$SNMPSIM_LLDP_PORT"
start_snmpsim_lldp
