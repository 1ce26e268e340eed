# The two set-up commands: `make test` builds and passes every test, `make run`
# builds and starts the whole system (chain node, server, miner). Both install
# missing build tools first.
BUILD ?= build
CMAKE_FLAGS ?=
CTEST_JOBS ?= 8

.PHONY: all deps build test run clean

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

clean:
	rm -rf $(BUILD) build-asan
