# Two commands do everything on a fresh Debian 12 machine:
#   make run    installs what is missing, builds, runs the daemon on ./data
#   make test   installs what is missing, builds, runs every test tier
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run test build configure bench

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

bench:
	scripts/deps.sh bench
	$(MAKE) build
	bench/run.sh $(BUILD)
