# The one entry point: make deps | build | run | test
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# Release (-O2, no debug info) keeps CI builds short; use BUILD_TYPE=RelWithDebInfo for gdb.
BUILD_TYPE ?= Release

.PHONY: all deps configure build benches run test dead-code test-sanitize fuzz clean kicad10 windows windows-configure test-windows

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The bench programs (each module's bench/), run by hand: no test runs them,
# but `make build` and `make test` compile them; this builds them alone.
benches: configure
	@cmake --build $(BUILD) -j $(JOBS) --target benches

# Build output goes to standard error: standard output is the MCP stream.
run:
	@$(MAKE) --no-print-directory build >&2
	@exec $(BUILD)/bin/tolvane

# KiCad 10 for the real-KiCad cases, in a Debian sid chroot outside the tree
# (made once; the cases skip where it cannot be made).
kicad10:
	@bash scripts/kicad10-chroot.sh

# The build and the chroot side by side: making the chroot waits on the
# network and the disk far more than on the processors, so beside the build
# it costs little of the time it takes alone. `deps` is done before either
# starts (configure needs it), so the chroot's own apt-get finds the host's
# package manager free. What the chroot's making says is kept in the build
# folder and shown once the build is done; either failing fails the target.
# A job started with & ignores Ctrl-C, and so would every program below it:
# given it back (env --default-signal), Ctrl-C stops both, as it stopped
# each when they ran one after the other.
test: configure
	@log="$(BUILD)/kicad10-chroot.log"; \
	env --default-signal=INT,QUIT bash scripts/kicad10-chroot.sh >"$$log" 2>&1 & chroot=$$!; \
	cmake --build $(BUILD) -j $(JOBS); built=$$?; \
	wait $$chroot; made=$$?; \
	cat "$$log"; \
	if [ $$made -ne 0 ]; then echo "kicad10-chroot: failed with exit status $$made (its words above)" >&2; fi; \
	[ $$built -eq 0 ] && [ $$made -eq 0 ]
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The functions of tolvane's libraries that neither program, no bench and no
# fuzz target keeps, as the linker finds them: the libraries and programs
# alone (no tests) at -O0 with a section per function, in a folder of their
# own, linked with --gc-sections (cmake/check_dead_code.py; the functions
# rightly in no program are listed in cmake/dead_code_allowed.txt). CI runs
# it after `make test` (.ci/run): it compiles the libraries a second time,
# about 9 minutes on 2 cores from a clean compiler cache, which `make test`
# could not take and stay in its time. The check's own cases (its fixture
# library and programs) are ctests of `make test`.
DEAD_CODE_BUILD ?= build-dead-code
dead-code: deps
	@cmake -S . -B $(DEAD_CODE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=None -DTOLVANE_DEAD_CODE=ON >/dev/null
	@cmake --build $(DEAD_CODE_BUILD) -j $(JOBS) --target dead-code

# The tests with AddressSanitizer and UndefinedBehaviorSanitizer, in their own
# build folder. Run it before landing changes to the parsers, the document
# layer or the schematic model.
SANITIZE_BUILD ?= build-sanitize
test-sanitize: deps
	@cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLVANE_SANITIZE=ON >/dev/null
	@cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	@cd $(SANITIZE_BUILD) && ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)

# The fuzz targets (parsers, board readers, the schematic model's save
# identity, one stdio line, the journal), built with Debian's clang-16 and
# libFuzzer, seeded from the test fixtures; each runs FUZZ_SECONDS. Not part
# of `make test`. clang-14 cannot compile the project (its std::expected is
# hidden).
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_CXX ?= clang++-16
fuzz:
	@if ! command -v $(FUZZ_CXX) >/dev/null 2>&1 || \
	    ! ls /usr/lib/llvm-16/lib/clang/16/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then \
	  echo "make fuzz needs clang-16 and its libFuzzer: apt-get install clang-16 libclang-rt-16-dev" >&2; exit 1; fi
	@cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) \
	  -DTOLVANE_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers
	@bash scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# tolvane.exe for 64-bit Windows, cross-built with Debian's MinGW-w64: the
# libraries are cross-built once from Debian's source packages into a folder
# outside the tree (/var/cache/tolvane-windows-deps/<key>, named by what
# built them; $(WINDOWS_BUILD)/deps links to it), then
# build-windows/bin/tolvane.exe. The tests run under Wine, in a Wine prefix
# of their own inside the build folder, with `make test-windows` (not part
# of `make test`; .ci/run runs it after `make test` where the machine has the
# cores: see README). Wine's debugger is switched off: a program that
# crashes ends at once with its fault, where the debugger, with no display,
# would hold it (and the test waiting on it) until the time-out.
WINDOWS_BUILD ?= build-windows
WINDOWS_PREFIX = $(abspath $(WINDOWS_BUILD))/deps/prefix
WINDOWS_ENV = TOLVANE_WINDOWS_PREFIX=$(WINDOWS_PREFIX) WINEPREFIX=$(abspath $(WINDOWS_BUILD))/wine-prefix \
  WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d" WINEARCH=win64
windows-configure:
	@bash scripts/windows-deps.sh $(WINDOWS_BUILD) $(JOBS)
	@$(WINDOWS_ENV) cmake -S . -B $(WINDOWS_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DCMAKE_TOOLCHAIN_FILE=$(abspath cmake/windows/toolchain.cmake) \
	  -DTOLVANE_WINDOWS_PREFIX=$(WINDOWS_PREFIX) >/dev/null

windows: windows-configure
	@$(WINDOWS_ENV) cmake --build $(WINDOWS_BUILD) -j $(JOBS) --target tolvane

test-windows: deps windows-configure
	@$(WINDOWS_ENV) cmake --build $(WINDOWS_BUILD) -j $(JOBS)
	@$(WINDOWS_ENV) bash scripts/windows-tests.sh $(WINDOWS_BUILD) $(JOBS)

clean:
	rm -rf $(BUILD)
