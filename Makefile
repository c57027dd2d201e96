# make test   installs what is missing, builds, runs the C++ and Python tests
# make bench  builds and runs the benchmarks
# ASAN=1      builds and tests with AddressSanitizer and UBSan (C++ tests only)

BUILD_TYPE ?= RelWithDebInfo
ifeq ($(ASAN),1)
BUILD_DIR ?= build-asan
CMAKE_FLAGS += -DQUIVEL_SANITIZE=ON -DQUIVEL_BUILD_BENCH=OFF
else
BUILD_DIR ?= build
endif
JOBS ?= $(shell nproc)
VENV := .venv

.PHONY: all deps configure build test bench clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)
	@if [ "$(ASAN)" = "1" ]; then \
	  echo "pytest: skipped under ASAN=1 (the interpreter does not load the sanitizer runtime)"; \
	elif ls tests/python/test_*.py >/dev/null 2>&1; then \
	  PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/py $(VENV)/bin/python -m pytest -q tests/python; \
	else \
	  echo "pytest: no Python tests yet"; \
	fi

bench: build
	$(BUILD_DIR)/bench/quivel_core_bench
	$(BUILD_DIR)/bench/quivel_sql_bench
	$(BUILD_DIR)/bench/quivel_parser_bench
	$(BUILD_DIR)/bench/quivel_lsm_peer_bench
	$(BUILD_DIR)/bench/quivel_frontend_bench

clean:
	rm -rf build build-asan
