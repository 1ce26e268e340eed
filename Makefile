# The two set-up commands: `make test` builds and passes every test, `make run`
# builds and starts the whole system (chain node, server, miner). Both install
# missing build tools first.
BUILD ?= build
CMAKE_FLAGS ?=
CTEST_JOBS ?= 8

.PHONY: all deps build test run clean fuzz-build fuzz fuzz-smoke fuzz-coverage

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
	rm -rf $(BUILD) build-asan $(FUZZ_BUILD) $(FUZZ_BUILD)-coverage

# Fuzzing (clang-14, libFuzzer with ASan and UBSan, in its own build folder):
# `make fuzz` runs every target FUZZ_SECONDS long, `make fuzz-smoke` (CI)
# FUZZ_SMOKE_SECONDS long, `make fuzz-coverage` reports the lines and
# branches each target's corpus reaches in the code it is for.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 300
FUZZ_SMOKE_SECONDS ?= 30

fuzz-build:
	@bash tools/install-deps.sh fuzz
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_C_COMPILER=clang-14 \
	  -DCMAKE_CXX_COMPILER=clang++-14 -DVEK_FUZZ=ON
	cmake --build $(FUZZ_BUILD) --target vek_fuzz

fuzz: fuzz-build
	bash fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

fuzz-smoke: fuzz-build
	bash fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SMOKE_SECONDS)

fuzz-coverage:
	@bash tools/install-deps.sh fuzz
	bash fuzz/coverage.sh $(FUZZ_BUILD)-coverage $(FUZZ_BUILD)
