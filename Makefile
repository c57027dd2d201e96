# make test   installs what is missing, builds, runs the C++ and Python tests
# make bench  builds and runs the benchmarks
# ASAN=1      builds and tests with AddressSanitizer and UBSan (the Python tests
#             run with the sanitizer runtime preloaded, leak checks off)

BUILD_TYPE ?= Release
ifeq ($(ASAN),1)
BUILD_DIR ?= build-asan
CMAKE_FLAGS += -DQUIVEL_SANITIZE=ON -DQUIVEL_BUILD_BENCH=OFF
else
BUILD_DIR ?= build
endif
JOBS ?= $(shell nproc)
# The interpreter is not built with the sanitizer: its runtime must be loaded
# first, and the interpreter's own allocations at exit are not leaks to report.
ifeq ($(ASAN),1)
PYTEST_ENV = LD_PRELOAD=$$($(CXX) -print-file-name=libasan.so) ASAN_OPTIONS=detect_leaks=0 PYTHONMALLOC=malloc
endif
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
	@if ls tests/python/test_*.py >/dev/null 2>&1; then \
	  $(PYTEST_ENV) PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/py $(VENV)/bin/python -m pytest -q tests/python; \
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
