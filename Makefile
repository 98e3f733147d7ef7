# Two commands do everything on a fresh Debian 12 machine:
#   make run    installs what is missing, builds the executable, makes sure a Docker engine
#               answers, runs the daemon on ./data
#   make test   installs what is missing, builds, runs every test tier, and ends with the wall
#               time of each tier (scripts/test.sh)
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)
DATA ?= ./data
export BUILD ASAN_BUILD JOBS

.PHONY: run test build configure bench sanitize fuzz format

configure:
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) -G Ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Only the executable: no tests, no benchmarks.
run:
	scripts/deps.sh build
	$(MAKE) configure
	cmake --build $(BUILD) -j $(JOBS) --target stavelin
	scripts/run.sh $(BUILD)/cmd/stavelin/stavelin $(DATA)

test:
	scripts/deps.sh test
	scripts/test.sh

# The tests that need no Docker engine once more, built with AddressSanitizer and UBSan.
sanitize:
	scripts/deps.sh test
	scripts/test.sh sanitizer

bench:
	scripts/deps.sh bench
	$(MAKE) build
	bench/run.sh $(BUILD)

# Each fuzz target for FUZZ_SECONDS (default 60) under libFuzzer; make test only replays seeds.
fuzz:
	scripts/fuzz.sh

# clang-format over every tracked source (scripts/format.sh --check only lists what differs).
format:
	scripts/deps.sh format
	scripts/format.sh
