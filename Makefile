# The two set-up commands: `make run` and `make test`. Both install what they
# need first (scripts/setup.sh, idempotent).
BUILD ?= build
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 30

.PHONY: setup build run test test-unit test-sanitize fuzz-smoke clean

setup:
	bash scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

# Starts the service on its default address with the models in models/.
run: build
	OCR_MODEL_DIR=$${OCR_MODEL_DIR:-$(CURDIR)/models} $(BUILD)/bin/glyphd

# The whole test suite: every test of the normal build, every test again
# under AddressSanitizer + UndefinedBehaviorSanitizer, and a short run of
# each fuzz target on its corpus.
test: test-unit test-sanitize fuzz-smoke

test-unit: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-sanitize: setup
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DGLYPHD_SANITIZE=ON -DGLYPHD_BENCHMARKS=OFF
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS)

fuzz-smoke: setup
	bash scripts/fuzz.sh $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) build-asan build-fuzz
