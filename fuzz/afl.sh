#!/usr/bin/env bash
# Coverage-guided fuzzing with afl++ (Debian's `afl++`, installed by scripts/setup).
#
#   fuzz/afl.sh build [target...]          instrumented build of the fuzz targets (all by default)
#   fuzz/afl.sh run <target> [seconds]     one campaign (default 3600 s) seeded from fuzz/corpus/<name>
#   fuzz/afl.sh crashes <target>           copies the campaign's crashing inputs into fuzz/corpus/<name>
#   fuzz/afl.sh stats [target...]          each campaign's CPU time, execs, paths, coverage and findings
#
# The build lives in $AFL_BUILD (default build-afl) and uses afl-g++ in its assembler
# instrumentation mode: the GCC plugin mode (afl-g++-fast) of Debian's afl++ 4.04c refuses
# g++ 12.2 with "GCC and plugin have incompatible versions". Targets run under UBSan and
# libstdc++'s assertions (bounds of operator[], front/back of empty containers): built with ASan,
# afl-as instrumented targets hang in afl-fuzz's first run. Inputs a campaign keeps can be
# replayed under ASan by copying them into the corpus and running `make test-asan`. g++ 12's
# bounds warnings misfire on UBSan-instrumented string code at -O2, so this build turns them off.
# A campaign keeps its state in $AFL_BUILD/afl/<target>; running `run` again resumes it.
# A crashing input copied into fuzz/corpus/ is replayed by `make test` from then on, so mend the
# decoder before committing it.
set -euo pipefail
cd "$(dirname "$0")/.."
AFL_BUILD=${AFL_BUILD:-build-afl}
JOBS=${JOBS:-2}
TARGETS=(json_fuzz rhai_fuzz snmp_fuzz cql_fuzz llm_fuzz syslog_fuzz http_fuzz body_fuzz toml_fuzz url_fuzz base64_fuzz clickhouse_fuzz)

corpus_of() { echo "fuzz/corpus/${1%_fuzz}"; }

case "${1:-}" in
  build)
    shift
    [ $# -gt 0 ] || set -- "${TARGETS[@]}"
    if [ ! -f "$AFL_BUILD/build.ninja" ]; then
      cmake -S . -B "$AFL_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_COMPILER=afl-gcc -DCMAKE_CXX_COMPILER=afl-g++ \
        -DCORVANTIS_FUZZ=ON -DCORVANTIS_TESTS=OFF -DCORVANTIS_SANITIZE=OFF \
        "-DCMAKE_CXX_FLAGS=-fsanitize=undefined -fno-sanitize-recover=undefined -D_GLIBCXX_ASSERTIONS -Wno-maybe-uninitialized -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread" \
        "-DCMAKE_C_FLAGS=-fsanitize=undefined -fno-sanitize-recover=undefined" \
        "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=undefined"
    fi
    AFL_QUIET=1 cmake --build "$AFL_BUILD" -j "$JOBS" --target "$@"
    ;;
  run)
    target=${2:?target name, e.g. snmp_fuzz}
    seconds=${3:-3600}
    bin="$AFL_BUILD/fuzz/$target"
    [ -x "$bin" ] || { echo "build it first: fuzz/afl.sh build $target" >&2; exit 1; }
    out="$AFL_BUILD/afl/$target"
    seeds=$(corpus_of "$target")
    if [ ! -d "$seeds" ] || [ -z "$(ls -A "$seeds" 2>/dev/null)" ]; then
      seeds="$AFL_BUILD/afl/seed-$target"
      mkdir -p "$seeds"
      printf '{}' >"$seeds/empty"
    fi
    input=(-i "$seeds")
    # Resuming keeps the queue found so far.
    [ -d "$out/default/queue" ] && input=(-i -)
    mkdir -p "$out"
    # AFL_NO_AFFINITY: afl-fuzz would otherwise pin itself to a core it thinks is free, outside
    # the cores a shared machine gave it (taskset).
    # The CPU time of the campaign is added to cpu-seconds (one line per run) for `stats`. The
    # persistent target process outlives the fork server that started it, so a plain `time`
    # misses most of it: a child subreaper adopts every orphan and counts it when it reaps it.
    UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1 \
    AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_UI=1 AFL_AUTORESUME=1 AFL_NO_AFFINITY=1 \
      /usr/bin/python3 -c '
import ctypes, os, resource, subprocess, sys, time
ctypes.CDLL(None).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
start = time.monotonic()
rc = subprocess.call(sys.argv[2:])
while True:
    try: os.wait()
    except ChildProcessError: break
r = resource.getrusage(resource.RUSAGE_CHILDREN)
with open(sys.argv[1], "a") as f: f.write(f"{r.ru_utime:.1f} {r.ru_stime:.1f} {time.monotonic() - start:.0f}\n")
sys.exit(rc)' "$out/cpu-seconds" afl-fuzz "${input[@]}" -o "$out" -m none -t 2000 -V "$seconds" -- "$bin"
    ;;
  stats)
    shift
    [ $# -gt 0 ] || set -- "${TARGETS[@]}"
    printf '%-12s %9s %9s %12s %7s %8s %8s %7s %6s\n' target cpu_s wall_s execs execs/s paths coverage crashes hangs
    for target in "$@"; do
      out="$AFL_BUILD/afl/$target"
      [ -f "$out/default/fuzzer_stats" ] || continue
      cpu=$(awk '{s += $1 + $2} END {printf "%.0f", s}' "$out/cpu-seconds" 2>/dev/null || echo 0)
      wall=$(awk '{s += $3} END {print s + 0}' "$out/cpu-seconds" 2>/dev/null || echo 0)
      stat() { awk -v k="$1" '$1 == k {print $3}' "$out/default/fuzzer_stats"; }
      printf '%-12s %9s %9s %12s %7s %8s %8s %7s %6s\n' "$target" "$cpu" "$wall" "$(stat execs_done)" \
        "$(stat execs_per_sec)" "$(stat corpus_count)" "$(stat bitmap_cvg)" "$(stat saved_crashes)" "$(stat saved_hangs)"
    done
    ;;
  crashes)
    target=${2:?target name}
    dest=$(corpus_of "$target")
    mkdir -p "$dest"
    n=0
    for f in "$AFL_BUILD/afl/$target"/default/crashes/id:* "$AFL_BUILD/afl/$target"/default/hangs/id:*; do
      [ -f "$f" ] || continue
      cp "$f" "$dest/afl-$(sha1sum "$f" | cut -c1-12)"
      n=$((n + 1))
    done
    echo "$n inputs copied into $dest"
    ;;
  *)
    sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
    ;;
esac
