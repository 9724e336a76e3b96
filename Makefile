# The two set-up commands: `make run` and `make test`. Both install what they
# need first (scripts/setup.sh, idempotent).
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: setup build run test test-sanitize clean

setup:
	bash scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

# Starts the service on its default address with the models in models/.
run: build
	OCR_MODEL_DIR=$${OCR_MODEL_DIR:-$(CURDIR)/models} $(BUILD)/bin/glyphd

# Builds and runs the whole test suite.
test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)
