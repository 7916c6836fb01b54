# Entry points for people and CI. Each installs only the packages it needs
# (scripts/install-deps <group>). `make server` builds and runs the server
# with its defaults; `make test` builds everything and runs every test;
# `make windows` cross-builds the Windows client (build-windows/client.exe) and
# the programs its wine tests use. `scripts/fuzz` fuzzes one parser for a while.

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
	@bash scripts/install-deps test

configure: deps
	@cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) -DHARBORVALE_SERVER_ONLY=OFF >/dev/null

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# ctest shows a skipped test as "Skipped"; the line after it says why.
test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300; status=$$?; \
	  cd $(CURDIR) && bash scripts/skipped-tests $(BUILD_DIR); exit $$status

# Only what the server links is configured and built, so only its packages
# are needed. It runs in the foreground until Ctrl-C.
server:
	@bash scripts/install-deps server
	@cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) -DHARBORVALE_SERVER_ONLY=ON >/dev/null
	@echo "building the server in $(BUILD_DIR)/ (a few minutes the first time)"
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target server -- --quiet
	$(BUILD_DIR)/server/server

bench: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target benchmarks
	@for b in $(BUILD_DIR)/bench/*_bench; do echo "== $$b"; $$b; done

# The first run builds the Windows libraries into a cache outside the tree
# (scripts/build-mingw-deps); later runs reuse them.
windows:
	@bash scripts/install-deps windows
	prefixes="$$(JOBS=$(DEPS_JOBS) bash scripts/build-mingw-deps | paste -sd';')" || exit 1; \
	  HARBORVALE_MINGW_PREFIXES="$$prefixes" cmake --preset windows-cross \
	  -DHARBORVALE_WERROR=$(if $(filter 1,$(WERROR)),ON,OFF)
	cmake --build build-windows -j $(JOBS)

clean:
	rm -rf build build-asan build-windows build-fuzz
