# Entry points for people and CI. `make test` installs what is missing, builds
# and runs every test; `make server` runs the server with its defaults.

BUILD_TYPE ?= RelWithDebInfo
SANITIZE ?= 0
WERROR ?= 0
JOBS ?= $(shell nproc)

ifeq ($(SANITIZE),1)
BUILD_DIR ?= build-asan
else
BUILD_DIR ?= build
endif

CMAKE_FLAGS = -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	-DHARBORVALE_SANITIZE=$(if $(filter 1,$(SANITIZE)),ON,OFF) \
	-DHARBORVALE_WERROR=$(if $(filter 1,$(WERROR)),ON,OFF)

.PHONY: deps configure build test server bench clean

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

clean:
	rm -rf build build-asan
