#!/usr/bin/env bash
# Test-only, run inside `unshare --user --map-root-user --mount --net`: points the GigaChat host
# names at the loopback stand-in through a private /etc/hosts, trusts the test CA through
# SSL_CERT_FILE, and runs the inner half of the production-names test.
#   production_names.sh WORKDIR CERTDIR fake_provider.py llm_test
set -euo pipefail
work=$1 certs=$2 fake=$3 binary=$4
ip link set lo up
printf '127.0.0.1 localhost\n127.0.0.1 ngw.devices.sberbank.ru\n127.0.0.1 gigachat.devices.sberbank.ru\n' > "$work/hosts"
mount --bind "$work/hosts" /etc/hosts
cat > "$work/replies.json" <<'JSON'
{"/api/v2/oauth": [{"status": 200, "body": "{\"access_token\":\"tok\",\"expires_at\":100000000000}"}],
 "/api/v1/chat/completions": [{"status": 200, "body": "{\"choices\":[{\"message\":{\"content\":\"pong\"}}]}"}]}
JSON
python3 "$fake" --dir "$work" --port 9443 --port 443 --cert "$certs/trusted-server.pem" --key "$certs/trusted-server.key" &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -f "$work/ports" ] && break; sleep 0.1; done
CORVANTIS_GIGACHAT_INSIDE="$work" SSL_CERT_FILE="$certs/trusted-ca.pem" \
  "$binary" --gtest_filter=GigaChatProductionNames.ReachesTheServiceNamesThroughTheSystemTrustStore
