# The two set-up commands: `make test` builds and passes every test, `make run`
# builds and starts the whole system (chain node, server, miner). Both install
# missing build tools first.
BUILD ?= build
CMAKE_FLAGS ?=
DEB_BUILD ?= build-deb
CTEST_JOBS ?= 8

.PHONY: all deps build test run deb install-test clean

all: build

deps:
	@bash tools/install-deps.sh

# The project's own builds turn warnings into errors; a plain CMake build
# (a distribution's) does not.
build: deps
	cmake -S . -B $(BUILD) -G Ninja -DVEK_WERROR=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(CTEST_JOBS)

run: build
	bash tools/run-system.sh $(BUILD)

# The Debian packages (server, tools, library), from a Release build with
# prefix /usr and Debian's hardening flags, into $(DEB_BUILD)/deb/.
# DEB_CMAKE_FLAGS=-DBUILD_TESTING=ON builds the tests in the same tree.
DEB_CMAKE_FLAGS ?= -DBUILD_TESTING=OFF
DEB_FLAGS = DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get

deb: deps
	CFLAGS="$$($(DEB_FLAGS) CPPFLAGS) $$($(DEB_FLAGS) CFLAGS)" \
	CXXFLAGS="$$($(DEB_FLAGS) CPPFLAGS) $$($(DEB_FLAGS) CXXFLAGS)" \
	LDFLAGS="$$($(DEB_FLAGS) LDFLAGS)" \
	cmake -S . -B $(DEB_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
		-DVEK_WERROR=ON $(DEB_CMAKE_FLAGS)
	cmake --build $(DEB_BUILD)
	cd $(DEB_BUILD) && cpack -G DEB
	ls -l $(DEB_BUILD)/deb/*.deb

# Installs the packages into in-memory overlays of /usr, /etc and /var in
# private namespaces and runs the installed system (needs root).
install-test: deb
	bash tests/install/install_test.sh $(DEB_BUILD)/deb .

clean:
	rm -rf $(BUILD) build-asan $(DEB_BUILD)
