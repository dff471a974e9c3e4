# SMTP servers of the notification tests (aiosmtpd, scripts/services/peers/smtp_server.py), all
# on 127.0.0.1 with certificates from the notification test CA:
#   52587  STARTTLS and AUTH required (user "notify", password "notify-pass"), certificate for
#          127.0.0.1 and "localhost"
#   52588  the same, but its certificate names only "other.example" (verification must fail)
#   52465  TLS from the first byte (a client that insists on STARTTLS must fail)
# Messages land in $CORVANTIS_TEST_SMTP_DIR/<port>/<n>.eml.
# shellcheck source=/dev/null
source "$here/services/peers/test_ca.sh"
start_smtp() {
  notify_test_ca
  notify_test_cert smtp "IP:127.0.0.1,DNS:localhost"
  notify_test_cert smtp-other "DNS:other.example"
  local dir="$work/smtp" py="$here/services/peers/smtp_server.py"
  mkdir -p "$dir"
  chmod 777 "$dir"
  /usr/bin/python3 "$py" --port 52587 --cert "$work/notify-ca/smtp.pem" --key "$work/notify-ca/smtp.key" \
    --dir "$dir/52587" >"$dir/52587.log" 2>&1 &
  pids+=($!)
  /usr/bin/python3 "$py" --port 52588 --cert "$work/notify-ca/smtp-other.pem" --key "$work/notify-ca/smtp-other.key" \
    --dir "$dir/52588" >"$dir/52588.log" 2>&1 &
  pids+=($!)
  /usr/bin/python3 "$py" --port 52465 --cert "$work/notify-ca/smtp.pem" --key "$work/notify-ca/smtp.key" \
    --dir "$dir/52465" --implicit-tls >"$dir/52465.log" 2>&1 &
  pids+=($!)
  for port in 52587 52588 52465; do
    wait_for "SMTP server on $port" 50 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" ||
      { cat "$dir/$port.log" >&2; fail "SMTP server on $port did not start"; }
  done
  chmod -R a+rwX "$dir"
  export CORVANTIS_TEST_SMTP_DIR="$dir"
}

reserve_ports 52587 52588 52465
start_smtp
