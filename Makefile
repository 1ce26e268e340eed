# The two set-up commands: `make test` builds and passes every test, `make run`
# builds and starts the whole system (chain node, server, miner). Each target
# first installs the Debian packages it needs and only those
# (tools/install-deps.sh TARGET); nothing is installed when all are present.
BUILD ?= build
CMAKE_FLAGS ?=
DEB_BUILD ?= build-deb
CTEST_JOBS ?= 8
DEPS = bash tools/install-deps.sh

.PHONY: all deps build test run deb install-test clean fuzz-build fuzz fuzz-smoke fuzz-coverage bench-load bench-churn bench-drills format format-check

all: build

# What `make test` needs, the build tools included.
deps:
	@$(DEPS) test

# The project's own builds turn warnings into errors; a plain CMake build
# (a distribution's) does not.
define configure_and_build
	cmake -S . -B $(BUILD) -G Ninja -DVEK_WERROR=ON $(CMAKE_FLAGS) $(1)
	cmake --build $(BUILD) $(2)
endef

# Programs a build leaves out when an optional library is missing, each with
# the Debian package that brings it (PROGRAM:PACKAGE). CMake's configure
# output says so among many lines; `make build` says it again at the end, so
# an install from source does not go without one unnoticed.
OPTIONAL_PROGRAMS = vek-stratum-exporter:prometheus-cpp-dev
define report_left_out
	@for entry in $(OPTIONAL_PROGRAMS); do \
	  program=$${entry%%:*} package=$${entry#*:}; \
	  [ -x "$(BUILD)/$$program" ] || \
	    echo "make build: $$program was left out: $$package is not installed (sudo apt-get install $$package, then make build again)"; \
	done
endef

build:
	@$(DEPS) build
	$(call configure_and_build)
	$(report_left_out)

test:
	@$(DEPS) test
	$(call configure_and_build,-DBUILD_TESTING=ON)
	ctest --test-dir $(BUILD) --output-on-failure -j $(CTEST_JOBS)

# `make run` builds only the three programs it starts (about 20 targets, not
# the test suite). A build folder it creates has no tests configured, so it
# needs no test packages; `make test` turns them on in the same folder.
RUN_PROGRAMS = vek-devnode vek-stratum vek-miner
RUN_TESTING = $(if $(wildcard $(BUILD)/CMakeCache.txt),,-DBUILD_TESTING=OFF)

# The script runs as make's own child (exec), and on a terminal it takes the
# terminal's foreground for itself, so Ctrl-C reaches it and not make: what
# make returns is the script's status, 0 after an orderly stop.
run:
	@$(DEPS) run
	$(call configure_and_build,$(RUN_TESTING),--target $(RUN_PROGRAMS))
	@exec bash tools/run-system.sh $(BUILD)

# The Debian packages (server, tools, library), from a Release build with
# prefix /usr and Debian's hardening flags, into $(DEB_BUILD)/deb/. The
# exporter is required here, so the packages hold the same files on every
# machine.
# DEB_CMAKE_FLAGS=-DBUILD_TESTING=ON builds the tests in the same tree.
DEB_CMAKE_FLAGS ?= -DBUILD_TESTING=OFF
DEB_FLAGS = DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get

deb:
	@$(DEPS) deb
	CFLAGS="$$($(DEB_FLAGS) CPPFLAGS) $$($(DEB_FLAGS) CFLAGS)" \
	CXXFLAGS="$$($(DEB_FLAGS) CPPFLAGS) $$($(DEB_FLAGS) CXXFLAGS)" \
	LDFLAGS="$$($(DEB_FLAGS) LDFLAGS)" \
	cmake -S . -B $(DEB_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
		-DVEK_WERROR=ON -DVEK_REQUIRE_EXPORTER=ON $(DEB_CMAKE_FLAGS)
	cmake --build $(DEB_BUILD)
	cd $(DEB_BUILD) && cpack -G DEB
	ls -l $(DEB_BUILD)/deb/*.deb

# Installs the packages into in-memory overlays of /usr, /etc and /var in
# private namespaces and runs the installed system (needs root).
install-test: deb
	bash tests/install/install_test.sh $(DEB_BUILD)/deb .

# The load benchmark's standard scenarios against the server just built (root).
bench-load: build
	bash bench/load/scenarios.sh --build $(BUILD) $(BENCH_LOAD_ARGS)

# The load benchmark as pictures: nine short runs, then four SVG plots in
# docs/plots/ (root; bench/load/plot.sh --draw-only redraws from the kept figures).
.PHONY: bench-plots
bench-plots: build
	@$(DEPS) plots
	bash bench/load/plot.sh --build $(BUILD) $(BENCH_PLOTS_ARGS)

# The churn soak: miners connecting, registering, submitting and leaving,
# 300 a second for 10 minutes; figures, not a test (bench/load/churn.sh).
bench-churn: build
	bash bench/load/churn.sh --build $(BUILD) $(BENCH_CHURN_ARGS)

# The health-check drills: the example HAProxy configuration in front of a
# server and a few miners through a telemetry flood, a slow and a stopped
# chain node, a hung and an exiting server; one line per drill, not a test
# (bench/drills/drills.sh; root; BENCH_DRILLS_ARGS="--config FILE" drills
# another configuration, "--seconds S" sets each drill's length).
bench-drills: build
	bash bench/drills/drills.sh --build $(BUILD) $(BENCH_DRILLS_ARGS)

# One code style (.clang-format) over every C and C++ file of the tree:
# `make format` rewrites them, `make format-check` (run by CI) fails on any
# file that differs. The formatter's version is pinned, since another
# version may lay out the same code differently.
CLANG_FORMAT ?= clang-format-14
FORMAT_FILES = $(shell git ls-files '*.c' '*.cpp' '*.h' 2>/dev/null || \
	find src tools tests bench fuzz -name '*.c' -o -name '*.cpp' -o -name '*.h')

format:
	@$(DEPS) format
	@$(CLANG_FORMAT) -i $(FORMAT_FILES)
	@echo "format: $(words $(FORMAT_FILES)) files laid out by $(CLANG_FORMAT)"

format-check:
	@$(DEPS) format
	@$(CLANG_FORMAT) --dry-run -Werror $(FORMAT_FILES)
	@echo "format-check: $(words $(FORMAT_FILES)) files as $(CLANG_FORMAT) lays them out"

clean:
	rm -rf $(BUILD) build-asan $(DEB_BUILD) $(FUZZ_BUILD) $(FUZZ_BUILD)-coverage

# Fuzzing (clang-14, libFuzzer with ASan and UBSan, in its own build folder):
# `make fuzz` runs every target FUZZ_SECONDS long, `make fuzz-smoke` (CI)
# FUZZ_SMOKE_SECONDS long, `make fuzz-coverage` reports the lines and
# branches each target's corpus reaches in the code it is for.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 300
FUZZ_SMOKE_SECONDS ?= 30

fuzz-build:
	@$(DEPS) fuzz
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_C_COMPILER=clang-14 \
	  -DCMAKE_CXX_COMPILER=clang++-14 -DVEK_FUZZ=ON
	cmake --build $(FUZZ_BUILD) --target vek_fuzz

fuzz: fuzz-build
	bash fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

fuzz-smoke: fuzz-build
	bash fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SMOKE_SECONDS)

fuzz-coverage:
	@$(DEPS) fuzz
	bash fuzz/coverage.sh $(FUZZ_BUILD)-coverage $(FUZZ_BUILD)
