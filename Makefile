# The two commands a new user needs: `make demo` and `make test`. Both install what is missing,
# configure and build first.
BUILD ?= build
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps build test demo install package clean windows
.PHONY: web web-test
.PHONY: fuzz fault-matrix fault-matrix-short bench bench-full

all: build

deps:
	@scripts/install-deps.sh
	@scripts/install-deps.sh umockdev libumockdev-dev || \
	  echo "make: no umockdev, so the tests through the fake USB tower skip"
	@scripts/install-deps.sh binutils-h8300-hms || \
	  echo "make: no binutils-h8300-hms, so the tests that assemble the fast stub skip"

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

# `make install` needs only CMake and C and C++ compilers: it installs no packages and builds no
# tests or harnesses, in a build directory of its own. DESTDIR=... stages the install elsewhere.
INSTALL_BUILD ?= build-install
install:
	@command -v cmake >/dev/null 2>&1 || \
	  { echo "make install: cmake is missing: install CMake 3.20 or later" >&2; exit 1; }
	@{ [ -n "$$CXX" ] && command -v $$CXX; } >/dev/null 2>&1 || \
	  command -v c++ >/dev/null 2>&1 || command -v g++ >/dev/null 2>&1 || \
	  command -v clang++ >/dev/null 2>&1 || \
	  { echo "make install: no C++ compiler (c++, g++ or clang++): install one" >&2; exit 1; }
	@{ [ -n "$$CC" ] && command -v $$CC; } >/dev/null 2>&1 || \
	  command -v cc >/dev/null 2>&1 || command -v gcc >/dev/null 2>&1 || \
	  command -v clang >/dev/null 2>&1 || \
	  { echo "make install: no C compiler (cc, gcc or clang): install one" >&2; exit 1; }
	cmake -S . -B $(INSTALL_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_TESTS=OFF
	cmake --build $(INSTALL_BUILD) -j $(JOBS) --target quarn-programs
	cmake --install $(INSTALL_BUILD) --prefix "$(PREFIX)"

# The Debian package, built the Debian way (dpkg-buildpackage -us -uc -b, debian/) on a scratch
# copy of the tree by scripts/build-deb.sh, into $(PACKAGE_BUILD)/quarn-tools_VERSION_ARCH.deb, then
# tested from an unpacked copy (tests/package/package_test.sh, lintian included). QUARN_MAINTAINER=
# "Name <address>" sets the package's Maintainer instead of debian/control's.
PACKAGE_BUILD ?= build-pkg
PACKAGE_VERSION = $(shell sed -n '/^project/s/.* VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
package:
	@scripts/install-deps.sh dpkg-dev debhelper lintian file
	@DEB_BUILD_OPTIONS="parallel=$(JOBS) $$DEB_BUILD_OPTIONS" scripts/build-deb.sh $(PACKAGE_BUILD)
	@tests/package/package_test.sh --deb \
	  $(PACKAGE_BUILD)/quarn-tools_$(PACKAGE_VERSION)_$$(dpkg --print-architecture).deb \
	  $(PACKAGE_VERSION) $${QUARN_MAINTAINER:+"$$QUARN_MAINTAINER"}

# The package installed into a fresh minimal Debian root made with mmdebstrap (as root: the root is
# entered with chroot), its programs run there by a user who is not root, then purged: nothing of it
# may be left. The root's tarball is kept in $(BUILD)/debian-root, so that later runs fetch nothing.
.PHONY: package-root-test
package-root-test: package
	@scripts/install-deps.sh mmdebstrap
	tests/package/debian_root_test.sh \
	  $(PACKAGE_BUILD)/quarn-tools_$(PACKAGE_VERSION)_$$(dpkg --print-architecture).deb \
	  $(BUILD)/debian-root

clean:
	rm -rf $(BUILD) $(INSTALL_BUILD) $(PACKAGE_BUILD)

# Every program as a native Windows .exe, cross-built with mingw-w64 into build-win/bin (and the
# stand-in Java tools of the launchers' tests into build-win/tests-bin); `make test` runs them under
# Wine. `make windows-zip` packs bin/ into the zip that Windows users unpack. libusb-1.0.dll, which
# the programs load at run time for the USB tower, is built once from Debian's source package into
# build-win/libusb (kept there: later builds fetch nothing) and copied beside the programs.
WINDOWS_ZIP = build-win/quarn-tools-windows-x64.zip
LIBUSB_WIN = build-win/libusb
windows:
	@scripts/install-deps.sh --recommends g++-mingw-w64-x86-64 wine64 wine
	@scripts/build-libusb-win.sh $(LIBUSB_WIN)
	@[ -f build-win/CMakeCache.txt ] || cmake -S . -B build-win \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DQUARN_TESTS=OFF \
	  -DQUARN_LIBUSB_WIN_PREFIX=$(CURDIR)/$(LIBUSB_WIN)
	cmake --build build-win -j $(JOBS)
	@mkdir -p build-win/bin
	cp $(LIBUSB_WIN)/bin/libusb-1.0.dll build-win/bin/

.PHONY: windows-zip
windows-zip: windows
	cmake -DBIN_DIR=build-win/bin -DZIP=$(WINDOWS_ZIP) -DSTRIP=x86_64-w64-mingw32-strip \
	  -DLIBUSB_LICENCE=$(LIBUSB_WIN)/share/doc/libusb-1.0/COPYING -DLIBUSB_SOURCE=$(LIBUSB_WIN)/src \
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
	  --speedup $(BENCH_SPEEDUP) --size 16384 --download normal
	# The fast download's second half runs on the ROM's fast line, which the simulator keeps at its
	# true 4800 baud: it is measured at the true rate, over the serial tower (about a minute).
	$(BUILD)/bench-bin/quarn-firmware-bench --quarnfirmdl $(BUILD)/bin/quarnfirmdl \
	  --speedup 1 --size 16384 --download fast --mode serial
	@$(MAKE) --no-print-directory usb-bench USB_BENCH_SPEEDUP=$(BENCH_SPEEDUP)

bench-full: build
	$(BUILD)/bench-bin/quarn-bench --quarnrun $(BUILD)/bin/quarnrun --speedup 1
	$(BUILD)/bench-bin/quarn-firmware-bench --quarnfirmdl $(BUILD)/bin/quarnfirmdl --speedup 1
	@$(MAKE) --no-print-directory usb-bench USB_BENCH_SPEEDUP=1

# The direct USB path into the fake tower (needs umockdev: without it usbfake is not built). The
# whole 65535-byte program and 16 KB firmware, at 2400 baud times USB_BENCH_SPEEDUP.
USB_BENCH_SPEEDUP ?= 1
.PHONY: usb-bench
usb-bench: build
	@if [ -x $(BUILD)/bench-bin/quarn-usb-bench ]; then \
	  $(BUILD)/bench-bin/quarn-usb-bench --usbfake $(BUILD)/tests-bin/usbfake \
	    --quarnrun $(BUILD)/bin/quarnrun --quarnfirmdl $(BUILD)/bin/quarnfirmdl \
	    --poll-count $(BUILD)/bench-bin/libquarn_poll_count.so --speedup $(USB_BENCH_SPEEDUP); \
	else echo "make usb-bench: no umockdev, so no fake USB tower to time the direct path on"; fi

# The page: quarnrun and quarnfirmdl in WebAssembly with Debian's emscripten, and the static files
# that run them, all in $(WEB_BUILD)/ (index.html first), to be served by any static file server.
# Debian's emscripten runs its optimiser on node, which finds Debian's node modules (acorn) only
# on NODE_PATH.
WEB_BUILD ?= build-web
WEB_ENV = NODE_PATH=$${NODE_PATH:+$$NODE_PATH:}/usr/share/nodejs
web:
	@scripts/install-deps.sh emscripten libusb-1.0-0-dev
	@[ -f $(WEB_BUILD)/CMakeCache.txt ] || $(WEB_ENV) emcmake cmake -S . -B $(WEB_BUILD) \
	  -DCMAKE_BUILD_TYPE=Release
	$(WEB_ENV) cmake --build $(WEB_BUILD) -j $(JOBS)

# The page's tests: the WebAssembly programs against the native ones in node, and the page in
# Debian's Chromium, headless, driven by playwright-core from npm (which installs no browser),
# through the fake USB tower. SHOTS=DIR keeps the page's screenshots there.
web-test: build web
	@scripts/install-deps.sh chromium binutils
	@# npm comes with some builds of node (NodeSource's), as a package of its own with Debian's.
	@command -v npm >/dev/null 2>&1 || scripts/install-deps.sh npm
	cd tests/web && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --silent
	tests/web/node_test.sh $(BUILD)/bin $(BUILD)/tests-bin/usbfake $(WEB_BUILD)
	tests/web/browser_test.sh $(BUILD)/tests-bin/usbfake $(BUILD)/bin/quarn-mkimage \
	  $(BUILD)/bin/quarn-mkfirmware $(WEB_BUILD) $(SHOTS)

# The page's download times against the native programs', through the fake USB tower at the true
# line rates (about four minutes).
.PHONY: web-bench
web-bench: build web
	@scripts/install-deps.sh chromium binutils bc
	@command -v npm >/dev/null 2>&1 || scripts/install-deps.sh npm
	cd tests/web && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --silent
	bench/web_compare.sh $(BUILD) $(WEB_BUILD)
