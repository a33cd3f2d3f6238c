# Quick start on a fresh Debian machine:  ./kv3 run   |   ./kv3 test   (./kv3 brings make)
BUILD      ?= build
# The folder test-package and test-service build the package in: CI names
# $(BUILD), whose objects make test built already with the same flags.
PACKAGE_BUILD ?= build-package
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_ARGS ?=
# More for make test's ctest, e.g. CTEST_ARGS='-L core'.
CTEST_ARGS ?=
# The sanitizer builds' debug information: -g1 (line tables only) still gives
# their reports' files and lines, and builds a quarter faster.
DEBUG_INFO ?= -g
DEMO_SECONDS ?=
FUZZ_TARGETS = sentences line_framer catalogue config routes http http_compress mqtt_topic replay export_times

.PHONY: deps build build-all run test test-asan test-tsan test-windows test-windows-gui package test-package test-service test-quickstart package-windows fuzz bench demo clean

# What building and running the programs needs; each target below adds the
# groups of scripts/install-deps it uses.
deps:
	@scripts/install-deps

# Configured first without tests and benchmarks, which need packages of their
# own; build-all turns them on in the same folder. Debian's flags and hardening,
# through ccache where it is installed (scripts/configure).
$(BUILD)/CMakeCache.txt: | deps
	scripts/configure $(BUILD) -DBUILD_TESTING=OFF -DKV3_BUILD_BENCH=OFF $(CMAKE_ARGS)

# The programs alone: KV3_Bridge, kv3_bridged, expedition_sim.
build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target kv3_programs

# Everything: the programs, the tests, the benchmarks and the tools.
build-all:
	@scripts/install-deps test browser
	scripts/configure $(BUILD) -DBUILD_TESTING=ON -DKV3_BUILD_BENCH=ON $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

# The desktop window when a display is available, the headless bridge otherwise.
run: build
	@scripts/run-bridge $(BUILD)/bin

test: build-all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan:
	@scripts/install-deps test browser
	scripts/configure --no-debian-flags build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="$(DEBUG_INFO)" \
	  -DKV3_SANITIZE=address,undefined $(CMAKE_ARGS)
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

# The concurrency tests under ThreadSanitizer: only the programs and test
# programs those labels run are built.
TSAN_LABELS  = concurrency|net|sim|mqtt
TSAN_TARGETS = kv3_bridged expedition_sim kv3_concurrency_tests kv3_net_tests kv3_sim_tests kv3_mqtt_library_tests kv3_mqtt_tests
test-tsan:
	@scripts/install-deps test
	scripts/configure --no-debian-flags build-tsan -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 $(DEBUG_INFO) -DNDEBUG" \
	  -DKV3_SANITIZE=thread -DKV3_BUILD_GUI=OFF $(CMAKE_ARGS)
	cmake --build build-tsan -j $(JOBS) --target $(TSAN_TARGETS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -L '$(TSAN_LABELS)' -j $(JOBS)

# The Windows build (MinGW-w64) of the core, the headless bridge, the simulator
# and every test that needs no window, run under Wine.
test-windows:
	@scripts/install-deps windows
	JOBS=$(JOBS) scripts/test-windows build-windows

# The desktop program for Windows and its window tests under Wine (Qt for
# Windows is built once from Debian's source, about 40 CPU-minutes).
test-windows-gui:
	@scripts/install-deps windows
	JOBS=$(JOBS) scripts/test-windows --gui build-windows

# The Debian package, build-package/kv3-bridge_<version>_amd64.deb, built with Debian's hardening flags.
package:
	@scripts/install-deps package
	@JOBS=$(JOBS) scripts/package-deb $(PACKAGE_BUILD)

# Builds the package, checks it with lintian and systemd-analyze, installs it with
# dpkg, tries the installed programs, then removes and purges it (root or sudo).
test-package:
	@scripts/install-deps package
	JOBS=$(JOBS) scripts/test-package $(PACKAGE_BUILD)

# The service under a real systemd: the package in a minimal Debian booted with
# systemd-nspawn (made once with debootstrap, kept outside the clone by scripts/debian-root).
test-service:
	@scripts/install-deps package service
	JOBS=$(JOBS) scripts/test-service $(PACKAGE_BUILD)

# README's quick start in a fresh minimal Debian root (root, Debian's mirror),
# as a user and as root: see scripts/test-quickstart.
test-quickstart:
	@scripts/install-deps service
	scripts/test-quickstart build-quickstart

# The Windows installer with the window, build-windows/gui/kv3-bridge-<version>-win64.exe
# (Qt for Windows is built first, once).
package-windows:
	@scripts/install-deps windows
	JOBS=$(JOBS) scripts/test-windows --gui --package-only build-windows

# Live data without Expedition: the simulator and the headless bridge, http://127.0.0.1:5001/watch,
# with a status line every 10 s. Ctrl-C stops both and the script ends with 0, but make is
# interrupted too: it says "Interrupt" and ends with status 130. DEMO_SECONDS=N ends it after N s with 0.
demo: build
	@DEMO_SECONDS=$(DEMO_SECONDS) scripts/demo $(BUILD)/bin

# Each fuzz target under libFuzzer (clang, AddressSanitizer and UndefinedBehaviorSanitizer)
# for FUZZ_SECONDS, starting from its seed corpus; what it finds new stays in build-fuzz/.
FUZZ_SECONDS ?= 60
fuzz:
	@scripts/install-deps test fuzz
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV3_FUZZ=ON \
	  -DKV3_SANITIZE=address,undefined -DKV3_BUILD_GUI=OFF -DKV3_BUILD_BENCH=OFF $(CMAKE_ARGS)
	cmake --build build-fuzz -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p build-fuzz/corpus/$$t; \
	  echo "fuzz_$$t: $(FUZZ_SECONDS) s, log in build-fuzz/fuzz_$$t.log"; \
	  build-fuzz/bin/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 -artifact_prefix=build-fuzz/ \
	    build-fuzz/corpus/$$t tests/fuzz/corpus/$$t >build-fuzz/fuzz_$$t.log 2>&1 \
	    || { tail -40 build-fuzz/fuzz_$$t.log; exit 1; }; \
	  grep -E '^stat::number_of_executed_units|^Done' build-fuzz/fuzz_$$t.log; \
	done

# The micro-benchmarks briefly, then the load scenarios against the built binaries.
bench: build-all
	@scripts/install-deps bench
	$(BUILD)/bin/bench_parse --benchmark_min_time=0.2
	$(BUILD)/bin/bench_watch --benchmark_min_time=0.2
	$(BUILD)/bin/bench_history --benchmark_min_time=0.2
	$(BUILD)/bin/bench_http_compress --benchmark_min_time=0.2
	$(BUILD)/bin/bench_feed_bounds --benchmark_filter=Flood
	$(BUILD)/bin/bench_feed_bounds --benchmark_filter=Rename --benchmark_min_time=0.2
	bench/load $(BUILD)/bin

clean:
	rm -rf $(BUILD) build-asan build-tsan build-windows build-fuzz build-package build-quickstart
