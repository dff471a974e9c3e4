# OpenSSH's sshd on 127.0.0.1:52222 playing a network device. One account, "corvtest", with
# the password "sshpass123" and every key of $CORVANTIS_TEST_SSHD_DIR/keys authorised. The
# account exists only for sshd: it runs in a mount namespace of its own over copies of
# passwd, shadow and group, so the machine's accounts stay untouched.
#
# Every login runs device.sh (ForceCommand), which answers by the requested command:
#   show running-config   a device configuration: CRLF lines, one byte that is not UTF-8,
#                         credential and uptime lines (the text of keys/running-config.txt)
#   show configuration    the same configuration with one changed line and a new uptime
#   warn-ok               "warning" on standard error, exit status 0
#   blank-fail            white space on standard error, exit status 2
#   sleep                 sleeps 30 seconds
#   size N                prints N bytes of "x"
# and exits 1 with "denied" on standard error for anything else.
#
# Host keys: ed25519 and RSA are served; host_old_ed25519 is a key the server no longer has,
# for a device whose key was pinned before a rotation. Their SHA-256 fingerprints are in
# $CORVANTIS_TEST_SSHD_DIR/<key>.fp.
SSHD_PORT=52222
start_sshd() {
  local dir="$work/sshd"
  mkdir -p "$dir/keys" "$dir/home" /run/sshd
  chmod 755 "$dir" "$dir/home"

  ssh-keygen -q -t ed25519 -N '' -C host -f "$dir/host_ed25519"
  ssh-keygen -q -t rsa -b 2048 -N '' -C host -f "$dir/host_rsa"
  ssh-keygen -q -t ed25519 -N '' -C host -f "$dir/host_old_ed25519"
  for k in host_ed25519 host_rsa host_old_ed25519; do
    ssh-keygen -l -E sha256 -f "$dir/$k.pub" | awk '{print $2}' >"$dir/$k.fp"
  done

  # Client keys in the formats devices' operators paste: OpenSSH (plain and with a
  # passphrase), PKCS#1 RSA PEM (plain and with the legacy DEK-Info encryption), PKCS#8
  # (plain and encrypted), SEC1 EC PEM, and PuTTY files (v2 and v3, plain and encrypted).
  local k="$dir/keys"
  ssh-keygen -q -t ed25519 -N '' -C test -f "$k/openssh_ed25519"
  ssh-keygen -q -t ed25519 -N 'keypass123' -C test -f "$k/openssh_ed25519_enc"
  ssh-keygen -q -t rsa -b 2048 -N '' -C test -f "$k/openssh_rsa"
  openssl genrsa -traditional -out "$k/pkcs1_rsa" 2048 2>/dev/null
  openssl rsa -in "$k/pkcs1_rsa" -traditional -aes256 -passout pass:keypass123 -out "$k/pkcs1_rsa_enc" 2>/dev/null
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$k/pkcs8_rsa" 2>/dev/null
  openssl pkcs8 -topk8 -in "$k/pkcs8_rsa" -v2 aes-256-cbc -passout pass:keypass123 -out "$k/pkcs8_rsa_enc" 2>/dev/null
  openssl ecparam -name prime256v1 -genkey -noout -out "$k/sec1_ecdsa" 2>/dev/null
  puttygen "$k/openssh_rsa" -O private --ppk-param version=2 -o "$k/ppk2_rsa" 2>/dev/null
  puttygen "$k/openssh_ed25519" -O private --ppk-param version=3 -o "$k/ppk3_ed25519" 2>/dev/null
  puttygen "$k/openssh_rsa" -O private --ppk-param version=2 --new-passphrase <(echo keypass123) \
    -o "$k/ppk2_rsa_enc" 2>/dev/null
  puttygen "$k/openssh_ed25519" -O private --ppk-param version=3 --new-passphrase <(echo keypass123) \
    -o "$k/ppk3_ed25519_enc" 2>/dev/null
  puttygen "$k/sec1_ecdsa" -O private --ppk-param version=3 -o "$k/ppk3_ecdsa" 2>/dev/null
  : >"$dir/authorized_keys"
  for f in openssh_ed25519 openssh_ed25519_enc openssh_rsa; do cat "$k/$f.pub" >>"$dir/authorized_keys"; done
  for f in pkcs1_rsa pkcs8_rsa sec1_ecdsa; do
    chmod 600 "$k/$f"
    ssh-keygen -y -f "$k/$f" >>"$dir/authorized_keys" || fail "ssh-keygen cannot read $f"
  done
  # The tests (and OpenSSH's client in the benchmark) run as the user who started the harness.
  chmod 600 "$k"/*
  chmod 644 "$k"/*.pub
  if [ -n "${SUDO_UID:-}" ]; then chown -R "$SUDO_UID" "$k"; fi

  # The configuration the device prints: CRLF line ends, one Latin-1 byte (not UTF-8),
  # credentials and a volatile uptime line.
  printf '%s\r\n' 'hostname edge-1' '!' 'snmp-server community s3cr3t RO' \
    'username admin password 0 Hunter2' 'interface Gi0/1' ' description caf'$'\xe9'' uplink' \
    ' ip address 192.0.2.1 255.255.255.0' 'uptime is 3 days, 4 hours' 'end' >"$k/running-config.txt"
  printf '%s\r\n' 'hostname edge-1' '!' 'snmp-server community 0th3r RO' \
    'username admin password 0 Hunter3' 'interface Gi0/1' ' description caf'$'\xe9'' uplink' \
    ' ip address 192.0.2.9 255.255.255.0' 'uptime is 9 days, 1 hour' 'end' >"$k/configuration.txt"

  cat >"$dir/device.sh" <<EOF
#!/bin/sh
case "\$SSH_ORIGINAL_COMMAND" in
  "show running-config") cat "$k/running-config.txt" ;;
  "show configuration") cat "$k/configuration.txt" ;;
  "warn-ok") echo warning >&2 ;;
  "blank-fail") printf '  \n\t\n' >&2; exit 2 ;;
  "sleep") exec sleep 30 ;;
  "size "*) head -c "\${SSH_ORIGINAL_COMMAND#size }" /dev/zero | tr '\\0' x ;;
  *) printf ' denied \n' >&2; exit 1 ;;
esac
EOF
  chmod 755 "$dir/device.sh"

  cp /etc/passwd "$dir/passwd"
  cp /etc/group "$dir/group"
  cp /etc/shadow "$dir/shadow"
  echo "corvtest:x:64022:64022:test device:$dir/home:/bin/sh" >>"$dir/passwd"
  echo "corvtest:x:64022:" >>"$dir/group"
  echo "corvtest:$(openssl passwd -6 sshpass123):19000:0:99999:7:::" >>"$dir/shadow"
  chown 64022:64022 "$dir/home"

  cat >"$dir/sshd_config" <<EOF
Port $SSHD_PORT
ListenAddress 127.0.0.1
HostKey $dir/host_ed25519
HostKey $dir/host_rsa
PidFile $dir/sshd.pid
UsePAM no
UseDNS no
PermitRootLogin no
AllowUsers corvtest
PasswordAuthentication yes
PubkeyAuthentication yes
KbdInteractiveAuthentication no
AuthorizedKeysFile $dir/authorized_keys
StrictModes no
ForceCommand $dir/device.sh
MaxStartups 200
MaxSessions 50
LogLevel INFO
EOF

  unshare --mount --propagation private -- bash -c "
    mount --bind '$dir/passwd' /etc/passwd && mount --bind '$dir/group' /etc/group &&
    mount --bind '$dir/shadow' /etc/shadow && exec /usr/sbin/sshd -D -e -f '$dir/sshd_config'
  " 2>"$dir/sshd.log" &
  pids+=($!)
  wait_for "sshd" 50 bash -c "exec 3<>/dev/tcp/127.0.0.1/$SSHD_PORT && head -c 4 <&3 | grep -q SSH-" \
    || { tail -n 50 "$dir/sshd.log" >&2; fail "sshd did not start"; }
  export CORVANTIS_TEST_SSHD="127.0.0.1:$SSHD_PORT"
  export CORVANTIS_TEST_SSHD_DIR="$dir"
  export CORVANTIS_TEST_SSHD_USER="corvtest"
  export CORVANTIS_TEST_SSHD_PASSWORD="sshpass123"
}

reserve_ports "$SSHD_PORT"
start_sshd
