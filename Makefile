# Two commands on a fresh machine: `make demo` and `make test`.
#
# Python packages live in a project virtual environment (VENV, created from
# the machine's python3); point VENV elsewhere to use an existing one, e.g.
# `make test VENV=/work/venv`. scripts/bootstrap installs what is missing once
# and leaves a stamp in the venv; later builds only build.
BUILD ?= build
VENV ?= .venv
PYTHON ?= python3
JOBS ?= $(shell nproc)
PY := $(VENV)/bin/python
STAMP := $(VENV)/.murv-bootstrapped
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMURV_WERROR=ON
PYPATH := PYTHONPATH=$(CURDIR)/$(BUILD)/python

.PHONY: all bootstrap configure build module test test-engine test-python demo bench bench-ingest clean

all: build

$(STAMP): scripts/bootstrap
	VENV=$(VENV) PYTHON=$(PYTHON) ./scripts/bootstrap
	touch $@

bootstrap: $(STAMP)

# Configures once; CMake reconfigures by itself when its inputs change.
$(BUILD)/build.ninja: $(STAMP)
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) -DPython_EXECUTABLE=$(abspath $(PY))

configure: $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Only the extension module and the package beside it: no test suites.
module: configure
	cmake --build $(BUILD) -j $(JOBS) --target murv_engine_py

test-engine: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-python: build
	$(PYPATH) $(PY) -m pytest -q tests/python

test: test-engine test-python

demo: module
	$(PYPATH) $(PY) examples/demo.py

bench: $(STAMP)
	cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DMURV_BUILD_BENCH=ON -DMURV_BUILD_TESTS=OFF -DPython_EXECUTABLE=$(abspath $(PY))
	cmake --build $(BUILD)-bench -j $(JOBS)

bench-ingest: module
	$(PYPATH) $(PY) bench/ingest.py $(INGEST_ARGS)

clean:
	rm -rf $(BUILD) $(BUILD)-bench
