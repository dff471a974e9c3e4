# Webhook receivers and the Telegram Bot API stand-in of the notification tests
# (scripts/services/peers/http_peer.py). The receivers listen on 198.51.100.1, an address
# added to lo here (127/8 is refused by the webhook address guard):
#   198.51.100.1:58080  HTTP;  /204, /500, /302 and anything else 200
#   198.51.100.1:58443  HTTPS, certificate for 198.51.100.1 and "hooks.notify.test"
#   127.0.0.1:58081     HTTP; the loopback receiver a refused webhook must never reach
# /etc/hosts (in this namespace only) names hooks.notify.test 198.51.100.1 and
# loop.notify.test 127.0.0.1. Requests land in $CORVANTIS_TEST_WEBHOOK_DIR/<port>/<n>.
# The Telegram stand-in answers on 127.0.0.1:443 with a certificate for api.telegram.org;
# tests reach it by pinning that host to 127.0.0.1. Its requests land in
# $CORVANTIS_TEST_WEBHOOK_DIR/telegram/<n>.
# shellcheck source=/dev/null
source "$here/services/peers/test_ca.sh"
start_webhook_peers() {
  notify_test_ca
  notify_test_cert hooks "IP:198.51.100.1,DNS:hooks.notify.test"
  notify_test_cert telegram "DNS:api.telegram.org"
  ip addr add 198.51.100.1/32 dev lo
  cp /etc/hosts "$work/hosts"
  printf '198.51.100.1 hooks.notify.test\n127.0.0.1 loop.notify.test\n' >>"$work/hosts"
  chmod 644 "$work/hosts"
  mount --bind "$work/hosts" /etc/hosts
  on_exit "umount /etc/hosts"
  local dir="$work/webhook" py="$here/services/peers/http_peer.py"
  mkdir -p "$dir"
  /usr/bin/python3 "$py" --bind 198.51.100.1 --port 58080 --dir "$dir/58080" >"$dir/58080.log" 2>&1 &
  pids+=($!)
  /usr/bin/python3 "$py" --bind 198.51.100.1 --port 58443 --dir "$dir/58443" \
    --cert "$work/notify-ca/hooks.pem" --key "$work/notify-ca/hooks.key" >"$dir/58443.log" 2>&1 &
  pids+=($!)
  /usr/bin/python3 "$py" --bind 127.0.0.1 --port 58081 --dir "$dir/58081" >"$dir/58081.log" 2>&1 &
  pids+=($!)
  /usr/bin/python3 "$py" --bind 127.0.0.1 --port 443 --dir "$dir/telegram" --telegram \
    --cert "$work/notify-ca/telegram.pem" --key "$work/notify-ca/telegram.key" >"$dir/telegram.log" 2>&1 &
  pids+=($!)
  local spec
  for spec in 198.51.100.1/58080 198.51.100.1/58443 127.0.0.1/58081 127.0.0.1/443; do
    wait_for "webhook peer on $spec" 50 bash -c "exec 3<>/dev/tcp/$spec" ||
      { cat "$dir"/*.log >&2; fail "webhook peer on $spec did not start"; }
  done
  chmod -R a+rwX "$dir"
  export CORVANTIS_TEST_WEBHOOK_DIR="$dir"
}

reserve_ports 58081
start_webhook_peers
