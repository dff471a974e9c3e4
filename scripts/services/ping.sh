# An address that never answers ICMP echo: 10.77.0.2 is routed out of the loopback link but
# is not one of the namespace's addresses, so requests are sent without error and dropped.
setup_ping_silent() {
  ip route add 10.77.0.0/24 dev lo || fail "cannot add the route of the silent ping address"
  export CORVANTIS_TEST_PING_SILENT="10.77.0.2"
}

setup_ping_silent
