# The one entry point: make deps | build | run | test
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# Release (-O2, no debug info) keeps CI builds short; use BUILD_TYPE=RelWithDebInfo for gdb.
BUILD_TYPE ?= Release

.PHONY: all deps configure build run test clean

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Build output goes to standard error: standard output is the MCP stream.
run:
	@$(MAKE) --no-print-directory build >&2
	@exec $(BUILD)/bin/tolvane

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)
