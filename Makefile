# make demo   installs what is missing, builds the module, runs the quick start
# make test   installs what is missing, builds, runs the C++ and Python tests,
#             then builds the wheel users install and runs the quick start from it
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
# first, with the C++ runtime beside it (the interpreter does not link one,
# and the sanitizer's exception interceptor needs it from the start), and the
# interpreter's own allocations at exit are not leaks to report.
ifeq ($(ASAN),1)
PYTEST_ENV = LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libstdc++.so)" ASAN_OPTIONS=detect_leaks=0 PYTHONMALLOC=malloc
endif
VENV := .venv
# Paths under the checkout are hashed relative to it, so that the wheel's
# build tree, beside the main one, reuses the main build's compiled objects.
export CCACHE_BASEDIR := $(CURDIR)
WHEEL_OUT := build-wheel-out

.PHONY: all deps configure build demo test wheel-check bench clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

demo: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target _quivel
	PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/py $(VENV)/bin/python examples/quickstart.py

test: build
	@scripts/check-layering
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)
	@if ls tests/python/test_*.py >/dev/null 2>&1; then \
	  $(PYTEST_ENV) PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/py $(VENV)/bin/python -m pytest -q tests/python; \
	else \
	  echo "pytest: no Python tests yet"; \
	fi
	@if [ "$(ASAN)" != 1 ]; then $(MAKE) --no-print-directory wheel-check; fi

# The module as users get it: `pip` builds the wheel through CMake with the
# environment's scikit-build-core and nanobind, a throwaway environment
# installs it with its NumPy extra (the quick start searches vectors), and
# the quick start runs there without PYTHONPATH.
wheel-check: deps
	rm -rf $(WHEEL_OUT)
	$(VENV)/bin/python -m pip wheel -q --no-build-isolation --no-deps -w $(WHEEL_OUT)/dist .
	$(VENV)/bin/python -m venv $(WHEEL_OUT)/venv
	w=$$(ls $(WHEEL_OUT)/dist/*.whl) && $(WHEEL_OUT)/venv/bin/python -m pip install -q "$$w[numpy]" $$(grep '^numpy==' requirements-dev.txt)
	cd $(WHEEL_OUT) && venv/bin/python $(CURDIR)/examples/quickstart.py

# Every benchmark program in bench/, then the Python API's.
bench: build
	@for b in $(BUILD_DIR)/bench/quivel_*_bench; do echo "== $$b"; $$b || exit 1; done
	PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/py $(VENV)/bin/python bench/python_api_bench.py
	PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/py $(VENV)/bin/python bench/hnsw_peer_bench.py

clean:
	rm -rf build build-asan build-wheel $(WHEEL_OUT)
