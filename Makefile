# The project's commands. `make test` is what CI runs.
BUILD      ?= build
ASAN_BUILD ?= build-asan
BENCH_BUILD ?= build-bench
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
# Extra arguments for every benchmark binary, e.g. BENCH_ARGS=--benchmark_filter=Sqlite
BENCH_ARGS ?=

.PHONY: setup configure build run test test-asan bench clean

setup:
	@bash scripts/setup

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)

configure: setup $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/src/agent/corvantis-agent

# Runs every test, and replays each fuzz target's corpus (fuzz/corpus/) as test cases.
test: build
	bash scripts/test-services ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-asan: setup
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANTIS_SANITIZE=ON $(CMAKE_ARGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp UBSAN_OPTIONS=print_stacktrace=1 \
	  bash scripts/test-services ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# Every benchmark, built in a tree of its own (the test build never carries CORVANTIS_BENCH) and
# run inside the test harness, so that the ones measuring PostgreSQL, MariaDB or snmpd have
# their servers. A benchmark that fails makes the target fail after all have run.
bench: setup
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCORVANTIS_BENCH=ON $(CMAKE_ARGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	bash scripts/test-services bash -c 'status=0; for b in "$$0"/bench/*_bench; do \
	  echo "== $$b"; "$$b" $(BENCH_ARGS) || status=1; done; exit $$status' $(BENCH_BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(BENCH_BUILD)
