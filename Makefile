# make demo        installs what is missing, builds the module, runs the quick start
# make test        installs what is missing, builds, runs the C++ and Python tests,
#                  then builds the wheel users install and runs the quick start from it
# make bench       builds and runs the benchmarks (make test never builds them)
# make bench-build only builds them
# ASAN=1           builds and tests with AddressSanitizer and UBSan (the Python tests
#                  run with the sanitizer runtime preloaded, leak checks off), the
#                  fuzz targets included, each run for FUZZ_SECONDS; each C++ test
#                  executable runs as 32 shards rather than one process per test
# PYTEST_WORKERS=n runs the Python tests on n processes (default: JOBS, at most 8)
# TSAN=1           builds and tests with ThreadSanitizer: the C++ tests as 32 shards
#                  an executable, as with ASAN=1, and of the Python tests only the
#                  files of TSAN_PYTHON_TESTS, with its runtime preloaded; the first
#                  report stops the process and fails the run
# WERROR=1         makes the project's own warnings errors (CI builds with it)
# BUILD_DIR=dir    builds in dir (default build, build-asan with ASAN=1, build-tsan
#                  with TSAN=1); the wheel's build tree and output are dir-wheel
#                  and dir-wheel-out

BUILD_TYPE ?= Release
FUZZ_SECONDS ?= 30
ifeq ($(ASAN),1)
BUILD_DIR ?= build-asan
CMAKE_FLAGS += -DQUIVEL_SANITIZE=ON -DQUIVEL_BUILD_BENCH=OFF -DQUIVEL_BUILD_FUZZ=ON -DQUIVEL_FUZZ_SECONDS=$(FUZZ_SECONDS) \
               -DQUIVEL_TEST_SHARDS=32
else ifeq ($(TSAN),1)
BUILD_DIR ?= build-tsan
CMAKE_FLAGS += -DQUIVEL_SANITIZE_THREAD=ON -DQUIVEL_BUILD_BENCH=OFF -DQUIVEL_TEST_SHARDS=32
else
BUILD_DIR ?= build
endif
# WERROR=1 makes the project's own warnings errors, as .ci/run builds. The
# value is passed either way, so that a tree configured once with it does
# not keep it; the wheel's build gets the same, to share the objects.
WERROR_OPTION = QUIVEL_WERROR=$(if $(filter 1,$(WERROR)),ON,OFF)
CMAKE_FLAGS += -D$(WERROR_OPTION)
JOBS ?= $(shell nproc)
# The Python tests run on this many worker processes (pytest-xdist), at most
# eight: a sanitized worker holds about 2 GB.
PYTEST_WORKERS ?= $(shell n=$(JOBS); echo $$((n < 8 ? n : 8)))
# The interpreter is not built with the sanitizer: its runtime must be loaded
# first, with the C++ runtime beside it (the interpreter does not link one,
# and the sanitizer's exception interceptor needs it from the start), and the
# interpreter's own allocations at exit are not leaks to report.
ifeq ($(ASAN),1)
PYTEST_ENV = LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libstdc++.so)" ASAN_OPTIONS=detect_leaks=0 PYTHONMALLOC=malloc
endif
# The same for ThreadSanitizer, whose runtime cannot be loaded with the module.
# A report would otherwise only change the exit status at the end, which
# neither a gtest shard that passed nor a pytest worker heeds: the first one
# stops the process instead. pytest holds a worker's standard error while a
# test runs and loses it when the worker dies, and a test need not look at
# what its child processes print, so there the reports go to files: any
# file fails the run and is printed.
PYTEST_FILES = tests/python
ifeq ($(TSAN),1)
TSAN_OPTIONS_BASE = halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan-suppressions.txt
TSAN_LOGS = $(CURDIR)/$(BUILD_DIR)/tsan-reports
TEST_ENV = TSAN_OPTIONS="$(TSAN_OPTIONS_BASE)"
PYTEST_ENV = TSAN_OPTIONS="$(TSAN_OPTIONS_BASE) log_path=$(TSAN_LOGS)/report" LD_PRELOAD="$$($(CXX) -print-file-name=libtsan.so) $$($(CXX) -print-file-name=libstdc++.so)" PYTHONMALLOC=malloc
PYTEST_BEFORE = rm -rf $(TSAN_LOGS) && mkdir -p $(TSAN_LOGS) &&
PYTEST_AFTER = ; s=$$?; if ls $(TSAN_LOGS)/report.* >/dev/null 2>&1; then cat $(TSAN_LOGS)/report.*; exit 1; fi; exit $$s
# Under it, the Python files that drive the engine from several threads or an
# event loop: concurrent transactions, streams read on other threads, the
# asynchronous bridge, and a close or an exit while other threads work. The
# rest run single-threaded through code that the C++ suites cover. Polars
# cannot be imported with the sanitizer's runtime loaded (it ends the
# process), so the files that import it at their top stay out.
TSAN_PYTHON_TESTS = test_native_async.py test_constraint_races.py test_transaction.py test_database.py \
                    test_sql_stream.py test_dataframe_stream.py test_query_stream_files.py test_prepared.py \
                    test_catalog.py test_catalog_io_remote.py test_cluster_status.py \
                    test_copy_csv_io.py test_dataframe.py test_vectors.py test_interpreter_exit.py \
                    test_shared_execution.py
PYTEST_FILES = $(addprefix tests/python/,$(TSAN_PYTHON_TESTS))
endif
VENV := .venv
# Paths under the checkout are hashed relative to it, so that the wheel's
# build tree, beside the main one, reuses the main build's compiled objects.
export CCACHE_BASEDIR := $(CURDIR)
WHEEL_BUILD := $(BUILD_DIR)-wheel
WHEEL_OUT := $(BUILD_DIR)-wheel-out

.PHONY: all deps configure build demo test wheel-check bench bench-build clean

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
	cd $(BUILD_DIR) && $(TEST_ENV) ctest --output-on-failure -j $(JOBS)
	@if ls tests/python/test_*.py >/dev/null 2>&1; then \
	  $(PYTEST_BEFORE) $(PYTEST_ENV) PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/py $(VENV)/bin/python -m pytest -q -n $(PYTEST_WORKERS) --dist worksteal $(PYTEST_FILES) $(PYTEST_AFTER); \
	else \
	  echo "pytest: no Python tests yet"; \
	fi
	@if [ "$(ASAN)" != 1 ] && [ "$(TSAN)" != 1 ]; then $(MAKE) --no-print-directory wheel-check; fi

# The module as users get it: `pip` builds the wheel through CMake with the
# environment's scikit-build-core and nanobind, a throwaway environment
# installs it with its NumPy extra (the quick start searches vectors), and
# the quick start runs there without PYTHONPATH. The wheel's build tree
# calls the main build's compiler by the same path, with the same flags, so
# every object it shares with the main build comes from the compiler cache.
wheel-check: deps configure
	rm -rf $(WHEEL_OUT)
	cxx=$$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' $(BUILD_DIR)/CMakeCache.txt) && \
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(VENV)/bin/python -m pip wheel -q --no-build-isolation --no-deps \
	  -C build-dir=$(WHEEL_BUILD) -C cmake.define.CMAKE_CXX_COMPILER="$$cxx" -C cmake.define.$(WERROR_OPTION) \
	  -w $(WHEEL_OUT)/dist .
	$(VENV)/bin/python -m venv $(WHEEL_OUT)/venv
	w=$$(ls $(WHEEL_OUT)/dist/*.whl) && $(WHEEL_OUT)/venv/bin/python -m pip install -q "$$w[numpy]" $$(grep '^numpy==' requirements-dev.txt)
	cd $(WHEEL_OUT) && venv/bin/python $(CURDIR)/examples/quickstart.py

# Every benchmark program in bench/, then the Python API's and its streams'.
bench-build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target quivel_benchmarks _quivel

bench: bench-build
	@for b in $(BUILD_DIR)/bench/quivel_*_bench; do echo "== $$b"; $$b || exit 1; done
	PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/py $(VENV)/bin/python bench/python_api_bench.py
	PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/py $(VENV)/bin/python bench/python_dataframe_bench.py
	PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/py $(VENV)/bin/python bench/python_stream_bench.py
	PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/py $(VENV)/bin/python bench/hnsw_peer_bench.py
	PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/py $(VENV)/bin/python bench/copy_bench.py
	PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/py $(VENV)/bin/python bench/columnar_scan_bench.py
	PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/py $(VENV)/bin/python bench/analytic_bench.py
	PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/py $(VENV)/bin/python bench/shared_execution_bench.py
	PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/py $(VENV)/bin/python bench/sql_peer_bench.py
	PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/py $(VENV)/bin/python bench/catalog_io_bench.py
	PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/py $(VENV)/bin/python bench/fts_bench.py
	PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/py $(VENV)/bin/python bench/disk_store_bench.py
	$(VENV)/bin/python bench/dataframe_bench.py --binary $(BUILD_DIR)/bench/quivel_dataframe_bench

clean:
	rm -rf build build-asan build-tsan build-wheel build-wheel-out
