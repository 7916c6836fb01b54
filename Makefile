# Entry points for people and CI. `make test` installs what is missing, builds
# and runs every test; `make server` runs the server with its defaults;
# `make windows` cross-builds the Windows client (build-windows/client.exe) and
# the programs its wine tests use.

BUILD_TYPE ?= RelWithDebInfo
SANITIZE ?= 0
WERROR ?= 0
JOBS ?= $(shell nproc)
# The Windows libraries build once; two jobs is what CI may have.
DEPS_JOBS ?= 2

ifeq ($(SANITIZE),1)
BUILD_DIR ?= build-asan
else
BUILD_DIR ?= build
endif

CMAKE_FLAGS = -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	-DHARBORVALE_SANITIZE=$(if $(filter 1,$(SANITIZE)),ON,OFF) \
	-DHARBORVALE_WERROR=$(if $(filter 1,$(WERROR)),ON,OFF)

.PHONY: deps configure build test server bench windows clean

deps:
	bash scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

server: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target server
	$(BUILD_DIR)/server/server

bench: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target benchmarks
	@for b in $(BUILD_DIR)/bench/*_bench; do echo "== $$b"; $$b; done

# The first run builds the Windows libraries into a cache outside the tree
# (scripts/build-mingw-deps); later runs reuse them.
windows: deps
	prefixes="$$(JOBS=$(DEPS_JOBS) bash scripts/build-mingw-deps | paste -sd';')" || exit 1; \
	  HARBORVALE_MINGW_PREFIXES="$$prefixes" cmake --preset windows-cross \
	  -DHARBORVALE_WERROR=$(if $(filter 1,$(WERROR)),ON,OFF)
	cmake --build build-windows -j $(JOBS)

clean:
	rm -rf build build-asan build-windows
