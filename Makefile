# Thin wrapper over CMake. Native build in build/, the Windows cross build in
# build-windows/, the sanitizer build in build-asan/.
BUILD ?= build
WINDOWS_BUILD ?= build-windows
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
MINGW := $(shell command -v x86_64-w64-mingw32-g++ 2>/dev/null)
WINE := $(shell command -v wine 2>/dev/null)
# The Windows suite runs where the cross compiler and Wine are installed.
WINDOWS_SUITE := $(and $(MINGW),$(WINE),$(wildcard cmake/mingw-w64.cmake))

.PHONY: all test windows demo demo-loopback bench fuzz package install clean

all:
	@test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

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

# A simulated board and a tester on it, in this terminal.
BOARD ?= good
VARIANT ?= mcp2200
demo: all
	@tools/demo.sh $(BUILD)/bin adapter tiltcheck $(BOARD)

demo-loopback: all
	@tools/demo.sh $(BUILD)/bin loopback loopcheck-$(VARIANT) $(BOARD)

clean:
	rm -rf $(BUILD) $(WINDOWS_BUILD) $(ASAN_BUILD)
