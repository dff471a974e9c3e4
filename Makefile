# The project's commands. `make test` is what CI runs.
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
# Extra arguments for every benchmark binary, e.g. BENCH_ARGS=--benchmark_filter=Sqlite
BENCH_ARGS ?=
# The modules whose code runs on several threads at once: the ThreadSanitizer run builds and
# runs their tests, with every test I/O context run by four threads.
TSAN_MODULES ?= core db queue logging rhai http dsl profiles chains polling checks alerting
# Left out of the ThreadSanitizer run: the hostile scripts that must end within seconds. One
# interpreter runs each on one thread, and under ThreadSanitizer's checks of every memory access
# the replace loop over a 1 MiB string runs for minutes (262 s against the test's 20 s bound).
# The plain and AddressSanitizer runs keep them.
TSAN_EXCLUDE ?= ^rhai\.OperationCosts\.RunawayLoopsOverTheLargestValuesEndWithinSeconds$$

.PHONY: setup configure build run test test-asan test-tsan bench clean

setup:
	@bash scripts/setup

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)

configure: setup $(BUILD)/build.ninja

# Builds the agent, the tests, the benchmarks and the fuzz targets' corpus replayers.
build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Builds only what the agent needs (its libraries and the dashboard it embeds), not the tests,
# benchmarks or fuzz targets, so a first start does not wait for the whole tree. The agent reads
# config.toml (or $CONFIG_FILE): the first run copies config.example.toml there, whose data lives
# in one SQLite file under data/, so the next run finds it again. An existing config.toml is
# never touched.
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target corvantis-agent
	@if [ -z "$$CONFIG_FILE" ] && [ ! -e config.toml ]; then \
	  cp config.example.toml config.toml && chmod 600 config.toml && \
	  echo "make run: created config.toml from config.example.toml (data in data/corvantis.db)"; fi
	mkdir -p data
	$(BUILD)/src/agent/corvantis-agent

# Runs every test, and replays each fuzz target's corpus (fuzz/corpus/) as test cases.
test: build
	bash scripts/test-services ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Every sanitized process, the tests' children too (the agent the agent tests start, whose
# standard error goes with its folder), writes its reports to a file here: one file is a failure.
# The folder is open to all, for the processes the tests run as another user. (The agent tests
# also read the agent's stderr, where UndefinedBehaviorSanitizer writes whatever it is told.)
ASAN_REPORTS = $(abspath $(ASAN_BUILD))/sanitizer-reports
TSAN_REPORTS = $(abspath $(TSAN_BUILD))/sanitizer-reports
# $(call no_reports,<folder>): fails, printing them, when the run left reports in the folder.
no_reports = if [ -n "$$(ls -A $(1))" ]; then cat $(1)/*; echo "sanitizer reports in $(1)" >&2; exit 1; fi

test-asan: setup
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANTIS_SANITIZE=ON $(CMAKE_ARGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	rm -rf $(ASAN_REPORTS) && mkdir -m 1777 $(ASAN_REPORTS)
	status=0; ASAN_OPTIONS=detect_leaks=1:log_path=$(ASAN_REPORTS)/asan \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp UBSAN_OPTIONS=print_stacktrace=1 \
	  bash scripts/test-services ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) || status=$$?; \
	$(call no_reports,$(ASAN_REPORTS)); exit $$status

test-tsan: setup
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANTIS_SANITIZE=thread $(CMAKE_ARGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(addsuffix _test,$(TSAN_MODULES))
	rm -rf $(TSAN_REPORTS) && mkdir -m 1777 $(TSAN_REPORTS)
	status=0; TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/scripts/tsan.supp log_path=$(TSAN_REPORTS)/tsan" \
	CORVANTIS_TEST_IO_THREADS=4 \
	  bash scripts/test-services ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) \
	    -L '^($(subst $(eval) ,|,$(strip $(TSAN_MODULES))))$$' -E '$(TSAN_EXCLUDE)' || status=$$?; \
	$(call no_reports,$(TSAN_REPORTS)); exit $$status

# Every benchmark (compiled with the tests), run inside the test harness so that the ones
# measuring PostgreSQL, MariaDB or snmpd have their servers. A benchmark that fails makes the
# target fail after all have run. The fleet and the start-up come first, on a machine still
# quiet: the benchmarks after them leave servers at work in the background for minutes. The
# fleet, start-up and build figures each add a line of ratios against their goals to a note
# printed at the end, with the machine's load.
BENCH_NOTE = $(abspath $(BUILD))/bench/closing-note.txt
# The fleet runs of bench/sim_bench, e.g. SIM_RUNS=small for a quick one or
# SIM_RUNS=large,large-256,postgres for the PostgreSQL fleet too; empty: its default runs.
SIM_RUNS ?=

bench: build
	rm -f $(BENCH_NOTE)
	$(if $(SIM_RUNS),CORVANTIS_SIM_RUNS=$(SIM_RUNS)) CORVANTIS_BENCH_SUMMARY=$(BENCH_NOTE) \
	bash scripts/test-services bash -c 'status=0; \
	  for b in "$$0"/bench/sim_bench "$$0"/bench/startup_bench "$$0"/bench/*_bench; do \
	  case " $$ran " in *" $$b "*) continue;; esac; ran="$$ran $$b"; \
	  echo "== $$b"; "$$b" $(BENCH_ARGS) || status=1; done; \
	  echo "== closing note (goals: every poll on time, metric polls pending < 0.2 % mean (large), 0.5 % (small), 1 % (others),"; \
	  echo "   agent CPU < 1.0 core (1.2 on slowed storage), RSS < 1 GiB, start-up < 200 ms; each figure over its goal:"; \
	  echo "   at most 1.00 meets it, on time at 1.00; PostgreSQL: statements, transactions and server CPU per job;"; \
	  echo "   load now $$(cut -d " " -f 1-3 /proc/loadavg | tr " " /) on $$(nproc) cores)"; \
	  cat "$$1" 2>/dev/null; exit $$status' $(BUILD) $(BENCH_NOTE)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
