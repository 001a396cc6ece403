# make demo | make test | make bench -- each sets up what it needs by itself.
PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
STORE ?= demo.duckdb
CORE_SOURCES := $(shell find cpp -type f 2>/dev/null) CMakeLists.txt pyproject.toml

.PHONY: all demo test wheel-test bench bench-deps core-test asan-test asan-pytest pytest lint clean gtest browser
.PHONY: check typecheck cpp-format-check format cpp-formatter stub stub-check

all: test

$(VENV)/.deps: requirements-dev.txt contracts/pyproject.toml
	test -x $(PY) || $(PYTHON) -m venv $(VENV)
	$(PIP) install -q --upgrade pip
	$(PIP) install -q -r requirements-dev.txt
	$(PIP) install -q -e contracts
	touch $@

# The compiled module, built in place (editable) against the venv's nanobind.
$(VENV)/.build: $(VENV)/.deps $(CORE_SOURCES)
	$(PIP) install -q --no-build-isolation -e .
	touch $@

# GoogleTest comes from Debian; installed when missing and we may install packages.
gtest:
	@if ! dpkg -s libgtest-dev >/dev/null 2>&1; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    apt-get -o DPkg::Lock::Timeout=600 update -qq && DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq libgtest-dev; \
	  else echo "libgtest-dev missing and not root: the C++ tests will be skipped"; fi; \
	fi

# Debian's Chromium (apt waits up to 10 minutes for another install to free its lock), for the test that opens the run report in a real headless browser, and Debian's
# Noto CJK fonts, so that fund names in Chinese render as characters there, not as empty boxes.
browser:
	@if ! command -v chromium >/dev/null 2>&1 || ! dpkg -s fonts-noto-cjk >/dev/null 2>&1; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    apt-get -o DPkg::Lock::Timeout=600 update -qq && DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq chromium fonts-noto-cjk; \
	  else echo "chromium or fonts-noto-cjk missing and not root: the report's browser tests may be skipped"; fi; \
	fi

core-test: gtest $(VENV)/.deps
	PATH=$(CURDIR)/$(VENV)/bin:$$PATH cmake -S . -B build/core -DCMAKE_BUILD_TYPE=Release \
	  -DFUNDCORE_TESTS=ON -DFUNDCORE_WERROR=ON
	PATH=$(CURDIR)/$(VENV)/bin:$$PATH cmake --build build/core -j $(JOBS)
	PATH=$(CURDIR)/$(VENV)/bin:$$PATH ctest --test-dir build/core --output-on-failure

asan-test: gtest $(VENV)/.deps
	PATH=$(CURDIR)/$(VENV)/bin:$$PATH cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug \
	  -DFUNDCORE_TESTS=ON -DFUNDCORE_WERROR=ON -DFUNDCORE_SANITIZE=ON
	PATH=$(CURDIR)/$(VENV)/bin:$$PATH cmake --build build/asan -j $(JOBS)
	PATH=$(CURDIR)/$(VENV)/bin:$$PATH ctest --test-dir build/asan --output-on-failure

# The binding built with AddressSanitizer and UBSan, and the tests that feed it every kind of buffer
# (tests/test_core.py, tests/test_core_fuzz.py, tests/test_trailing_core.py) run against it in
# place of the installed module.
ASAN_PRELOAD = $(shell gcc -print-file-name=libasan.so) $(shell gcc -print-file-name=libstdc++.so)
asan-pytest: $(VENV)/.deps
	PATH=$(CURDIR)/$(VENV)/bin:$$PATH cmake -S . -B build/asan-py -DCMAKE_BUILD_TYPE=Debug \
	  -DFUNDCORE_PYTHON=ON -DFUNDCORE_TESTS=OFF -DFUNDCORE_SANITIZE=ON \
	  -DPython_EXECUTABLE=$(CURDIR)/$(PY)
	PATH=$(CURDIR)/$(VENV)/bin:$$PATH cmake --build build/asan-py -j $(JOBS) --target _core
	LD_PRELOAD="$(ASAN_PRELOAD)" ASAN_OPTIONS=detect_leaks=0 \
	  FUNDCORE_CORE="$$(ls $(CURDIR)/build/asan-py/_core.*.so)" \
	  $(PY) -m pytest -q -p no:cacheprovider tests/test_core.py tests/test_core_fuzz.py \
	  tests/test_trailing_core.py

pytest: $(VENV)/.build browser
	$(PY) -m pytest -q

test: check core-test asan-test asan-pytest pytest

# The wheel built from this checkout, installed with the stand-ins into a fresh virtual
# environment and run from there (make pytest runs it too, with the rest).
wheel-test: $(VENV)/.build
	$(PY) -m pytest -q -m wheel tests/test_wheel.py

$(STORE): | $(VENV)/.deps
	$(PY) -m lumerac demo-store --store $(STORE)

# The plan charges each fund's own fees: fee_model "schedule", set in examples/monthly_plan.py.
demo: $(VENV)/.build $(STORE)
	$(PY) -m quorvex_mod_fund run examples/monthly_plan.py --store $(STORE) \
	  --start 2016-01-01 --end 2024-12-31 --cash 100000 --benchmark 900003 --output out/demo
	@echo "report: out/demo/report.html"

# The peers the benchmark rows measure against, installed for the benchmarks only, never by
# make test or the wheel: bt (the rebalance and screening rows) and vectorbt (the rebalance's
# orders simulated on its price panel; 1.2.2 is the release that runs on our numpy and pandas).
bench-deps: $(VENV)/.deps
	$(PIP) install -q bt vectorbt==1.2.2

bench: $(VENV)/.build bench-deps
	$(PY) bench/run.py

# The checks `make test` runs first (`make format` rewrites what the format checks refuse):
# ruff's lint and format, mypy --strict (settings in pyproject.toml), the compiled module's
# stub against a freshly generated one, clang-format over the C++ sources (style in
# cpp/.clang-format). The width is 88 columns for both languages.
PY_SOURCES := quorvex_mod_fund contracts tests bench examples
CPP_FORMATTED := $(shell find cpp -name '*.cpp' -o -name '*.hpp' 2>/dev/null | sort)

check: lint typecheck cpp-format-check stub-check

lint: $(VENV)/.deps
	$(PY) -m ruff check $(PY_SOURCES)
	$(PY) -m ruff format --check $(PY_SOURCES)

typecheck: $(VENV)/.deps
	$(PY) -m mypy

cpp-format-check: cpp-formatter
	@if command -v clang-format >/dev/null 2>&1; then \
	  echo "clang-format --dry-run --Werror (C++ sources)"; \
	  clang-format --dry-run --Werror $(CPP_FORMATTED); \
	else echo "clang-format missing and not root: the C++ format check is skipped"; fi

format: $(VENV)/.deps cpp-formatter
	$(PY) -m ruff check --fix -q $(PY_SOURCES)
	$(PY) -m ruff format -q $(PY_SOURCES)
	clang-format -i $(CPP_FORMATTED)

# The compiled module's stub, written by nanobind's stub generator from the built module:
# `make stub` after a change of the binding; the check compares a fresh one with the file.
STUBGEN = $(PY) -m nanobind.stubgen -q -m quorvex_mod_fund._core
stub: $(VENV)/.build
	$(STUBGEN) -o quorvex_mod_fund/_core.pyi

stub-check: $(VENV)/.build
	@mkdir -p build
	$(STUBGEN) -o build/_core.pyi
	@diff -u quorvex_mod_fund/_core.pyi build/_core.pyi || { \
	  echo "quorvex_mod_fund/_core.pyi is not the built module's stub: run make stub"; exit 1; }

# Debian's clang-format, for the C++ format check; installed when missing and we may install.
cpp-formatter:
	@if ! command -v clang-format >/dev/null 2>&1; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    apt-get -o DPkg::Lock::Timeout=600 update -qq && DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq clang-format; \
	  else echo "clang-format missing and not root: the C++ format check will be skipped"; fi; \
	fi

clean:
	rm -rf build out $(VENV)
