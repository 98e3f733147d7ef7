# Two commands do everything on a fresh Debian 12 machine:
#   make run    installs what is missing, builds, runs the daemon on ./data
#   make test   installs what is missing, builds, runs every test tier
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)

.PHONY: run test build configure bench sanitize fuzz

configure:
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) -G Ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run:
	scripts/deps.sh build
	$(MAKE) build
	$(BUILD)/cmd/stavelin/stavelin daemon -data ./data

test:
	scripts/deps.sh test
	$(MAKE) build
	scripts/test.sh $(BUILD)
	$(MAKE) sanitize

# The tests that need no Docker engine once more, built with AddressSanitizer and UBSan.
sanitize:
	@test -f $(ASAN_BUILD)/build.ninja || \
	  cmake -S . -B $(ASAN_BUILD) -G Ninja -DSTAVELIN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900 -LE engine

bench:
	scripts/deps.sh bench
	$(MAKE) build
	bench/run.sh $(BUILD)

# Each fuzz target for FUZZ_SECONDS (default 60) under libFuzzer; make test only replays seeds.
fuzz:
	scripts/fuzz.sh
