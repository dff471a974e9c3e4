#!/usr/bin/env python3
"""GET /api/devices under a fixed request rate, and the agent's resident memory per device.

Starts the built agent on an SQLite file, adds DEVICES devices (20 text metrics each) through
POST /api/devices at loopback addresses 127.1.0.0 and up (their reachability checks and polls
run as for any device added by hand, on this machine only), lets it settle, then:
  - resident memory (VmRSS) with no device and in the steady state with all of them, per device
    (goal: at most 20 kB);
  - `hey` at RATE requests/s for SECONDS: GET /api/devices (the store's page), GET /api/profiles
    (the profile list, measured apart), GET /api/devices with a search (the in-memory path over the
    whole inventory) met by every address, and one met only by a metric value; p50/p99 of each
    (compass goal for the first: p99 under 5 ms).

Usage: devices_api_bench.py AGENT_BINARY [DEVICES] [RATE] [SECONDS] [SETTLE_SECONDS]
Needs `hey` (Debian package hey). Prints one line per figure. AGENT_CPUS=6,7 pins the agent to
those cores (taskset), so that hey and the script, pinned elsewhere, do not compete with it.
"""
import http.client
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

AGENT = sys.argv[1]
DEVICES = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
RATE = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
SECONDS = int(sys.argv[4]) if len(sys.argv) > 4 else 10
SETTLE = int(sys.argv[5]) if len(sys.argv) > 5 else 60
PASSWORD = "devices-bench-password"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def steady_rss(pid, seconds, step=2):
    samples = []
    for _ in range(max(1, seconds // step)):
        samples.append(rss_kb(pid))
        time.sleep(step)
    return statistics.median(samples)


class Client:
    def __init__(self, port):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        self.token = None

    def ask(self, method, path, body=None):
        headers = {"Content-Type": "application/json"}
        if self.token:
            headers["Authorization"] = "Bearer " + self.token
        self.conn.request(method, path, body=json.dumps(body) if body is not None else None, headers=headers)
        r = self.conn.getresponse()
        data = r.read()
        return r.status, data

    def sign_in(self, password):
        status, data = self.ask("POST", "/api/auth/login", {"username": "admin", "password": password})
        if status != 200:
            raise SystemExit(f"sign-in answered {status}: {data[:200]!r}")
        self.token = json.loads(data)["token"]


def hey(url, token):
    workers = max(1, RATE // 100)
    out = subprocess.run(
        ["hey", "-z", f"{SECONDS}s", "-c", str(workers), "-q", str(RATE // workers),
         "-H", f"Authorization: Bearer {token}", url],
        capture_output=True, text=True, check=True).stdout
    def pct(p):
        m = re.search(rf"\s{p}%+ in ([0-9.]+) secs", out)
        return float(m.group(1)) * 1000 if m else float("nan")
    rps = re.search(r"Requests/sec:\s+([0-9.]+)", out)
    codes = re.findall(r"\[(\d+)\]\s+(\d+) responses", out)
    return pct(50), pct(99), float(rps.group(1)) if rps else float("nan"), codes


def main():
    if not shutil.which("hey"):
        raise SystemExit("hey is not installed (Debian package hey)")
    work = tempfile.mkdtemp(prefix="devices-api-bench-")
    port = free_port()
    with open(os.path.join(work, "config.toml"), "w") as f:
        f.write(f'[server]\naddr = "127.0.0.1:{port}"\n[logging]\nfile = ""\n'
                f'[storage]\ndefault_database = "main"\n[[storage.databases]]\nname = "main"\n'
                f'kind = "sqlite"\nfile_path = "{work}/main.db"\n')
    env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANTIS_")}
    env["CORVANTIS_BOOTSTRAP_ADMIN_PASSWORD"] = PASSWORD
    env["CORVANTIS_SECRET_KEY"] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="
    pin = ["taskset", "-c", os.environ["AGENT_CPUS"]] if os.environ.get("AGENT_CPUS") else []
    agent = subprocess.Popen(pin + [AGENT], cwd=work, env=env, stdout=subprocess.DEVNULL,
                             stderr=open(os.path.join(work, "err"), "w"))
    try:
        deadline = time.time() + 60
        while True:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    break
            except OSError:
                if agent.poll() is not None or time.time() > deadline:
                    raise SystemExit("the agent did not start: " + open(os.path.join(work, "err")).read()[-2000:])
                time.sleep(0.1)
        c = Client(port)
        c.sign_in(PASSWORD)
        c.ask("PUT", "/api/auth/password", {"current_password": PASSWORD, "new_password": PASSWORD + "-2"})
        c.sign_in(PASSWORD + "-2")

        print(f"agent pid {agent.pid}", flush=True)
        base = steady_rss(agent.pid, 10)
        print(f"rss with no device: {base / 1024:.1f} MiB", flush=True)
        metrics = {f"metric{m}": f"value {m}" for m in range(20)}
        t0 = time.time()
        for i in range(DEVICES):
            ip = f"127.1.{i >> 8 & 255}.{i & 255}" if i < 65536 else f"127.{2 + (i >> 16)}.{i >> 8 & 255}.{i & 255}"
            status, data = c.ask("POST", "/api/devices", {"ip": ip, "metrics": metrics})
            if status != 200:
                raise SystemExit(f"POST /api/devices answered {status}: {data[:200]!r}")
        print(f"added {DEVICES} devices in {time.time() - t0:.1f} s")
        time.sleep(SETTLE)
        steady = steady_rss(agent.pid, 20)
        print(f"rss steady with {DEVICES} devices: {steady / 1024:.1f} MiB; "
              f"{(steady - base) / DEVICES:.1f} kB per device (goal <= 20)", flush=True)

        load = os.getloadavg()[0]
        if os.environ.get("AGENT_CPUS"):
            print(f"agent pinned to cores {os.environ['AGENT_CPUS']}", flush=True)
        # The search goes last: requests still in flight when hey stops would delay the next figure.
        for label, path in (("GET /api/devices (store page)", "/api/devices"),
                            ("GET /api/profiles (profile list alone)", "/api/profiles"),
                            ("GET /api/devices?search=127.1 (in-memory path)", "/api/devices?search=127.1"),
                            ("GET /api/devices?search=value 17 (in-memory path through every metric value)",
                             "/api/devices?search=value%2017")):
            p50, p99, rps, codes = hey(f"http://127.0.0.1:{port}{path}", c.token)
            print(f"{label}: p50 {p50:.2f} ms, p99 {p99:.2f} ms at {rps:.0f} req/s, answers {codes}, "
                  f"load {load:.1f}", flush=True)
    finally:
        agent.send_signal(signal.SIGTERM)
        try:
            agent.wait(timeout=30)
        except subprocess.TimeoutExpired:
            agent.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
