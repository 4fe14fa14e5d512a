# Thin wrapper over CMake. Native build in build/, the Windows cross build in
# build-windows/, the sanitizer build in build-asan/, the programs alone
# (make programs) in build-programs/.
BUILD ?= build
WINDOWS_BUILD ?= build-windows
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
MINGW := $(shell command -v x86_64-w64-mingw32-g++ 2>/dev/null)
WINE := $(shell command -v wine 2>/dev/null)
# The Windows suite runs where the cross compiler and Wine are installed.
WINDOWS_SUITE := $(and $(MINGW),$(WINE),$(wildcard cmake/mingw-w64.cmake))

.PHONY: all programs install-programs test windows demo demo-build demo-loopback demo-station \
	bench fuzz package install clean drivers

all:
	@test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# The five programs and their pages alone, in their own build tree, with
# g++ and CMake: no GoogleTest, simulator, tests or cross builds.
PROGRAMS_BUILD ?= build-programs
programs:
	@test -f $(PROGRAMS_BUILD)/CMakeCache.txt || \
	  cmake -S . -B $(PROGRAMS_BUILD) -DBOARDCHECK_PROGRAMS_ONLY=ON $(CMAKE_FLAGS)
	cmake --build $(PROGRAMS_BUILD) -j $(JOBS)

windows:
ifeq ($(MINGW),)
	@echo "windows: x86_64-w64-mingw32-g++ not found (Debian package g++-mingw-w64-x86-64)"; exit 1
else
	@test -f $(WINDOWS_BUILD)/CMakeCache.txt || \
	  cmake -S . -B $(WINDOWS_BUILD) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64.cmake
	cmake --build $(WINDOWS_BUILD) -j $(JOBS)
endif

# Every test of the project: the native suite (the Windows programs under
# Wine too, where the cross compiler and Wine are installed), then the whole
# suite again under the address and undefined-behaviour sanitizers.
test: all $(if $(WINDOWS_SUITE),windows)
ifeq ($(WINDOWS_SUITE),)
	@echo "NOTE: the Windows suite is skipped: needs x86_64-w64-mingw32-g++ and wine"
endif
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	@test -f $(ASAN_BUILD)/CMakeCache.txt || \
	  cmake -S . -B $(ASAN_BUILD) -DBOARDCHECK_SANITIZE=ON -DBOARDCHECK_WINDOWS_TESTS=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS) -LE slow-under-sanitizers

# A simulated board and a tester on it, in this terminal. The build before
# it is quiet: its output goes to $(BUILD)/demo-build.log, shown only when
# the build fails, so that the terminal holds the demo alone.
BOARD ?= good
VARIANT ?= mcp2200
DEMO_PROGRAMS := tiltcheck loopcheck-mcp2200 loopcheck-ft2232 boardsim
STATION_DEMO_PROGRAMS := $(DEMO_PROGRAMS) boardlog boardreport
quiet_build = @mkdir -p $(BUILD); log=$(BUILD)/demo-build.log; \
	  { test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) $(CMAKE_FLAGS); } >$$log 2>&1 && \
	  cmake --build $(BUILD) -j $(JOBS) --target $(1) >>$$log 2>&1 || \
	  { tail -n 40 $$log; echo "demo: the build failed; all its output is in $$log"; exit 1; }
demo-build:
	$(call quiet_build,$(DEMO_PROGRAMS))

demo: demo-build
	@tools/demo.sh $(BUILD)/bin adapter tiltcheck $(BOARD)

demo-loopback: demo-build
	@tools/demo.sh $(BUILD)/bin loopback loopcheck-$(VARIANT) $(BOARD)

# A short shift, its keys typed by the script: each tester through boardlog
# on simulated boards, then boardreport's summary and its HTML page (the log
# and the page in $(BUILD)/demo-station/).
demo-station:
	$(call quiet_build,$(STATION_DEMO_PROGRAMS))
	@python3 tools/demo_station.py $(BUILD)/bin --out $(BUILD)/demo-station

# The programs (stripped, as in the packages), their manual pages, the udev
# rules and the documents under PREFIX (the simulator too with
# cmake --install build --component simulator --prefix PREFIX).
PREFIX ?= /usr/local
install: all
	cmake --install $(BUILD) --prefix $(PREFIX) --strip

# The same from the programs-only build (make programs).
install-programs: programs
	cmake --install $(PROGRAMS_BUILD) --prefix $(PREFIX) --strip

# The .deb from build/, the arm64 and armhf .debs from the ARM cross builds
# that the build makes in build/cross-ARCH (where the cross compilers are
# installed; all three end up in build/), and the Windows .zip from
# build-windows/ where the cross compiler is installed. A build tree
# configured before the packaging rules existed is configured again (in
# place) to get its CPack settings.
ARM_ARCHES := arm64 armhf
package: all $(if $(MINGW),windows)
	@test -f $(BUILD)/CPackConfig.cmake || cmake -S . -B $(BUILD)
	cd $(BUILD) && cpack -G DEB
	@for arch in $(ARM_ARCHES); do \
	  if [ -f $(BUILD)/cross-$$arch/CPackConfig.cmake ]; then \
	    (cd $(BUILD)/cross-$$arch && cpack -G DEB) && \
	    cp $(BUILD)/cross-$$arch/boardcheck_*_$$arch.deb $(BUILD)/ || exit 1; \
	  else \
	    echo "NOTE: no $$arch .deb: no cross build in $(BUILD)/cross-$$arch (crossbuild-essential-$$arch)"; \
	  fi; \
	done
ifeq ($(MINGW),)
	@echo "NOTE: no Windows .zip: x86_64-w64-mingw32-g++ not found (Debian package g++-mingw-w64-x86-64)"
else
	@test -f $(WINDOWS_BUILD)/CPackConfig.cmake || cmake -S . -B $(WINDOWS_BUILD)
	cd $(WINDOWS_BUILD) && cpack -G ZIP
endif

# Cycle times, read time-outs and the cost of waiting, against the floors
# that the pauses and time-outs set (bench/README.md); the Windows programs
# under Wine too where they are built; then boardreport on a generated year
# of one station against DuckDB (its Node API installed with npm into
# $(BUILD)/duckdb, skipped with a message where npm cannot), Python's csv
# module and wc -l, and as 10 000 small files against one. A missed target
# fails the run (exit status 3) unless REPORT_ONLY=1; the report's bench
# runs in either case.
bench: all
	@test -x $(BUILD)/bin/boardcheck_bench || { cmake -S . -B $(BUILD) && \
	  cmake --build $(BUILD) --target boardcheck_bench -j $(JOBS); }
	@status=0; \
	  $(BUILD)/bin/boardcheck_bench --windows-bin $(WINDOWS_BUILD)/bin $(if $(REPORT_ONLY),--report-only) || status=$$?; \
	  test -d $(BUILD)/duckdb/node_modules/@duckdb/node-api || \
	    { mkdir -p $(BUILD)/duckdb && npm install --prefix $(BUILD)/duckdb --no-audit --no-fund \
	      @duckdb/node-api >/dev/null 2>&1; } || echo "bench: DuckDB's Node API did not install"; \
	  $(BUILD)/bin/boardreport_bench --duckdb $(BUILD)/duckdb || status=$$?; \
	  exit $$status

# The programs on the kernel's own serial drivers in QEMU guests
# (tests/drivers), one per architecture in DRIVERS_ARCHES: each scenario's
# verdict, then the real-driver figures. Static programs from
# $(BUILD)/drivers-static (drivers-static-arm64 and -armhf cross-built);
# the kernel packages are fetched once into ~/.cache/boardcheck (the ARM
# ones need dpkg --add-architecture arm64 armhf && apt-get update). Exit status 77 is a
# skip (no QEMU, cross compiler, busybox or kernel package), with the reason
# printed. A guest that fails does not stop the ones after it.
DRIVERS_ARCHES ?= amd64 arm64 armhf
drivers: all
	@failed=; for arch in $(DRIVERS_ARCHES); do \
	  static=$(abspath $(BUILD))/drivers-static; test $$arch = amd64 || static=$$static-$$arch; \
	  python3 tests/drivers/run_suite.py --arch $$arch --boardsim $(BUILD)/bin/boardsim \
	    --source $(CURDIR) --static-build $$static; status=$$?; \
	  test $$status -eq 0 || test $$status -eq 77 || failed="$$failed $$arch"; \
	done; \
	test -z "$$failed" || { echo "drivers: failures in the guests:$$failed"; exit 1; }

# The fuzz targets (tests/fuzz), built with clang's libFuzzer in their own
# build and run FUZZ_SECONDS each; the corpus grows in $(FUZZ_BUILD)/corpus.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := fuzz_command_line fuzz_adapter_replies fuzz_log_reader
fuzz:
	@command -v clang++ >/dev/null || \
	  { echo "fuzz: clang++ not found (Debian packages clang and libclang-rt-14-dev)"; exit 1; }
	@test -f $(FUZZ_BUILD)/CMakeCache.txt || \
	  cmake -S tests/fuzz -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@for target in $(FUZZ_TARGETS); do \
	  corpus=$(FUZZ_BUILD)/corpus/$$target; mkdir -p $$corpus; \
	  cp tests/fuzz/seeds/$$target/* $$corpus/; \
	  echo "== $$target, $(FUZZ_SECONDS) s"; \
	  $(FUZZ_BUILD)/$$target -max_total_time=$(FUZZ_SECONDS) -close_fd_mask=3 \
	    -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/$$target- $$corpus \
	    > $(FUZZ_BUILD)/$$target.log 2>&1; status=$$?; \
	  grep -E "^#[0-9]+[[:space:]]+(INITED|DONE)|^Done |stat::number_of_executed_units|stat::peak_rss" \
	    $(FUZZ_BUILD)/$$target.log; \
	  echo "$$target: corpus of $$(ls $$corpus | wc -l) inputs, $$(du -sk $$corpus | cut -f1) kB"; \
	  if [ $$status -ne 0 ]; then \
	    tail -40 $(FUZZ_BUILD)/$$target.log; echo "$$target FAILED (see $(FUZZ_BUILD)/$$target.log)"; \
	    exit $$status; \
	  fi; \
	done

clean:
	rm -rf $(BUILD) $(WINDOWS_BUILD) $(ASAN_BUILD) $(PROGRAMS_BUILD)
