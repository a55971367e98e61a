# The two commands a new user needs: `make demo` and `make test`. Both install what is missing,
# configure and build first.
BUILD ?= build
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps build test demo install clean windows
.PHONY: fuzz fault-matrix fault-matrix-short bench bench-full

all: build

deps:
	@scripts/install-deps.sh

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test: build
	@if scripts/install-deps.sh --recommends g++-mingw-w64-x86-64 wine64 wine; then \
	  $(MAKE) --no-print-directory windows-zip; \
	else echo "make test: no mingw-w64 or Wine, so the tests of the Windows programs skip"; fi
	@scripts/install-deps.sh nqc || \
	  echo "make test: no nqc, so the cross-check of the simulated ROM with nqc skips"
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

demo: build
	@scripts/demo.sh $(BUILD)

install: build
	cmake --install $(BUILD) --prefix "$(PREFIX)"

clean:
	rm -rf $(BUILD)

# Every program as a native Windows .exe, cross-built with mingw-w64 into build-win/bin (and the
# stand-in Java tools of the launchers' tests into build-win/tests-bin); `make test` runs them under
# Wine. `make windows-zip` packs bin/ into the zip that Windows users unpack.
WINDOWS_ZIP = build-win/quarn-tools-windows-x64.zip
windows:
	@scripts/install-deps.sh --recommends g++-mingw-w64-x86-64 wine64 wine
	@[ -f build-win/CMakeCache.txt ] || cmake -S . -B build-win \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DQUARN_TESTS=OFF
	cmake --build build-win -j $(JOBS)

.PHONY: windows-zip
windows-zip: windows
	cmake -DBIN_DIR=build-win/bin -DZIP=$(WINDOWS_ZIP) -DSTRIP=x86_64-w64-mingw32-strip \
	  -P packaging/windows/make_zip.cmake

# Evidence: fuzzing (clang, its own build-fuzz/), the fault matrix and the download benchmark
# (both drive $(BUILD)/bin/quarnrun against the simulated brick).
FUZZ_SECONDS ?= 60
fuzz:
	@scripts/install-deps.sh clang libclang-rt-14-dev
	fuzz/run.sh $(FUZZ_SECONDS)

fault-matrix: build
	$(BUILD)/bench-bin/quarn-fault-matrix --quarnrun $(BUILD)/bin/quarnrun
	$(BUILD)/bench-bin/quarn-firmware-matrix --quarnfirmdl $(BUILD)/bin/quarnfirmdl

fault-matrix-short: build
	$(BUILD)/bench-bin/quarn-fault-matrix --quarnrun $(BUILD)/bin/quarnrun --short
	$(BUILD)/bench-bin/quarn-firmware-matrix --quarnfirmdl $(BUILD)/bin/quarnfirmdl --short

# The quick run paces the line 30 times faster, so that it ends within a minute: the USB
# driver's 50 ms hold a reply (33 s a download) does not shrink with the pace.
BENCH_SPEEDUP ?= 30
# The firmware benchmark compares with nqc when it is installed (over USB only as root).
bench: build
	$(BUILD)/bench-bin/quarn-bench --quarnrun $(BUILD)/bin/quarnrun --speedup $(BENCH_SPEEDUP)
	$(BUILD)/bench-bin/quarn-firmware-bench --quarnfirmdl $(BUILD)/bin/quarnfirmdl \
	  --speedup $(BENCH_SPEEDUP) --size 16384

bench-full: build
	$(BUILD)/bench-bin/quarn-bench --quarnrun $(BUILD)/bin/quarnrun --speedup 1
	$(BUILD)/bench-bin/quarn-firmware-bench --quarnfirmdl $(BUILD)/bin/quarnfirmdl --speedup 1
