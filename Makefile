# The two set-up commands: `make test` builds and passes every test, `make run`
# builds and starts the whole system (chain node, server, miner). Both install
# missing build tools first.
BUILD ?= build
# The project's own builds turn warnings into errors; a plain CMake build
# (a distribution's) does not.
CMAKE_FLAGS ?= -DVEK_WERROR=ON
DEB_BUILD ?= build-deb
CTEST_JOBS ?= 8

.PHONY: all deps build test run deb clean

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

# The Debian packages (server, tools, library), from a Release build with
# prefix /usr, into $(DEB_BUILD)/deb/.
deb: deps
	cmake -S . -B $(DEB_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
		-DBUILD_TESTING=OFF -DVEK_WERROR=ON
	cmake --build $(DEB_BUILD)
	cd $(DEB_BUILD) && cpack -G DEB
	ls -l $(DEB_BUILD)/deb/*.deb

clean:
	rm -rf $(BUILD) build-asan $(DEB_BUILD)
