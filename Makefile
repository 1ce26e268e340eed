# The two set-up commands: `make test` builds and passes every test, `make run`
# builds and starts the whole system (chain node, server, miner). Both install
# missing build tools first.
BUILD ?= build
CMAKE_FLAGS ?=
CTEST_JOBS ?= 8

.PHONY: all deps build test run clean bench-load

all: build

deps:
	@bash tools/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(CTEST_JOBS)

run: build
	bash tools/run-system.sh $(BUILD)

# The load benchmark's standard scenarios against the server just built (root).
bench-load: build
	bash bench/load/scenarios.sh --build $(BUILD) $(BENCH_LOAD_ARGS)

clean:
	rm -rf $(BUILD) build-asan
