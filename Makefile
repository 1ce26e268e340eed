# The two set-up commands: `make test` builds and passes every test, `make run`
# builds and starts the whole system (chain node, server, miner). Each target
# first installs the Debian packages it needs and only those
# (tools/install-deps.sh TARGET); nothing is installed when all are present.
BUILD ?= build
CMAKE_FLAGS ?=
CTEST_JOBS ?= 8
DEPS = bash tools/install-deps.sh

.PHONY: all deps build test run clean

all: build

# What `make test` needs, the build tools included.
deps:
	@$(DEPS) test

define configure_and_build
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD)
endef

build:
	@$(DEPS) build
	$(configure_and_build)

test:
	@$(DEPS) test
	$(configure_and_build)
	ctest --test-dir $(BUILD) --output-on-failure -j $(CTEST_JOBS)

# The script runs as make's own child (exec), and on a terminal it takes the
# terminal's foreground for itself, so Ctrl-C reaches it and not make: what
# make returns is the script's status, 0 after an orderly stop.
run:
	@$(DEPS) run
	$(configure_and_build)
	@exec bash tools/run-system.sh $(BUILD)

clean:
	rm -rf $(BUILD) build-asan
