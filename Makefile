BUILD ?= build
PYTHON ?= python3
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMURV_WERROR=ON -DPython_EXECUTABLE=$$(command -v $(PYTHON))

.PHONY: all bootstrap configure build test test-engine test-python demo bench bench-ingest clean

all: build

bootstrap:
	./scripts/bootstrap

configure: bootstrap
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PYTHON) -m pytest -q tests/python

demo: build
	PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PYTHON) examples/demo.py

bench: bootstrap
	cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DMURV_BUILD_BENCH=ON -DMURV_BUILD_TESTS=OFF -DPython_EXECUTABLE=$$(command -v $(PYTHON))
	cmake --build $(BUILD)-bench -j $(JOBS)

bench-ingest: build
	PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PYTHON) bench/ingest.py $(INGEST_ARGS)

clean:
	rm -rf $(BUILD) $(BUILD)-bench
