# `make demo` and `make test` are the two commands of the README, ./quarn-dev demo and
# ./quarn-dev test, for a machine that has make: both install what is missing, configure and build
# first (the demo only what it runs), with one line a step and the logs in $(BUILD)/logs.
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

test:
	@QUARN_BUILD=$(BUILD) QUARN_JOBS=$(JOBS) ./quarn-dev test

demo:
	@QUARN_BUILD=$(BUILD) QUARN_JOBS=$(JOBS) ./quarn-dev demo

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
# ARCH=arm64 or ARCH=armhf cross-builds the package for a Raspberry Pi (dpkg-buildpackage -a) and
# tests it the same way, its programs run under qemu-user. Only an ARCH given on the command line
# counts: kernel builders keep one of their own (ARCH=x86_64) in the environment.
NATIVE_ARCH := $(shell dpkg --print-architecture 2>/dev/null)
ifneq ($(origin ARCH),command line)
ARCH := $(NATIVE_ARCH)
endif
package:
	@scripts/install-deps.sh dpkg-dev debhelper lintian file libgtest-dev
	@if [ "$(ARCH)" != "$(NATIVE_ARCH)" ]; then scripts/install-cross-deps.sh $(ARCH) --package && \
	  scripts/qemu-binfmt.sh $(ARCH); fi
	@DEB_BUILD_OPTIONS="parallel=$(JOBS) $$DEB_BUILD_OPTIONS" scripts/build-deb.sh $(PACKAGE_BUILD) \
	  $(ARCH)
	@QUARN_PACKAGE_ARCH=$(ARCH) tests/package/package_test.sh --deb \
	  $(PACKAGE_BUILD)/quarn-tools_$(PACKAGE_VERSION)_$(ARCH).deb \
	  $(PACKAGE_VERSION) $${QUARN_MAINTAINER:+"$$QUARN_MAINTAINER"}

# The package installed into a fresh minimal Debian root made with mmdebstrap (as root: the root is
# entered with chroot), its programs run there by a user who is not root, then purged: nothing of it
# may be left. The root's tarball is kept in $(BUILD)/debian-root, so that later runs fetch nothing.
.PHONY: package-root-test
package-root-test: package
	@scripts/install-deps.sh mmdebstrap
	tests/package/debian_root_test.sh $(PACKAGE_BUILD)/quarn-tools_$(PACKAGE_VERSION)_$(ARCH).deb \
	  $(BUILD)/debian-root

# The whole suite in a mount namespace whose /dev has no serial ports (as root, on a build that
# `make test` made): no test may lean on the machine's ports.
.PHONY: test-without-ports
test-without-ports:
	tests/package/without_ports_test.sh $(BUILD) -j $(JOBS)

# The README's two commands on a fresh minimal Debian root (mmdebstrap --variant=apt: apt and
# nothing more), as root, on a clean copy of this checkout's HEAD: the demo must leave the simulated
# brick holding what it sent, and every test must pass. The root's tarball is kept in
# $(BUILD)/debian-root; the logs of the two commands go there too.
.PHONY: fresh-root-test
fresh-root-test:
	@scripts/install-deps.sh --programs-only mmdebstrap git
	tests/package/fresh_root_test.sh $(CURDIR) $(BUILD)/debian-root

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

# The Raspberry Pi's architectures, arm64 and armhf (ARCH=...), cross-built with Debian's cross
# toolchains into build-ARCH (every program, with the direct USB path through the target's libusb),
# and their test suite run under qemu-user (scripts/cross-test.sh names what it leaves out and why).
# The emulated programs meet the build machine's fake USB tower (from $(BUILD)): umockdev cannot
# be had for the target beside the build machine's, so only its preload library is fetched for it.
CROSS_TRIPLET = $(if $(filter arm64,$(ARCH)),aarch64-linux-gnu,$(if $(filter armhf,$(ARCH)),arm-linux-gnueabihf))
CROSS_BUILD = build-$(ARCH)
.PHONY: cross cross-test cross-test-all
cross:
	@[ -n "$(CROSS_TRIPLET)" ] || { echo "make cross: ARCH=arm64 or ARCH=armhf" >&2; exit 2; }
	@scripts/install-cross-deps.sh $(ARCH)
	@[ -f $(CROSS_BUILD)/CMakeCache.txt ] || cmake -S . -B $(CROSS_BUILD) \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/$(CROSS_TRIPLET).cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(CROSS_BUILD) -j $(JOBS)

# Only a 64-bit target's programs can be served by the build machine's 64-bit fake tower.
cross-test: build
	@[ -n "$(CROSS_TRIPLET)" ] || { echo "make cross-test: ARCH=arm64 or ARCH=armhf" >&2; exit 2; }
	@scripts/install-cross-deps.sh $(ARCH)
	@scripts/qemu-binfmt.sh $(ARCH)
	@if [ "$(ARCH)" = arm64 ] && [ -x $(BUILD)/tests-bin/usbfake ]; then \
	  scripts/umockdev-preload.sh $(ARCH) $(CROSS_BUILD)/umockdev && \
	  cmake -S . -B $(CROSS_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/$(CROSS_TRIPLET).cmake \
	    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_HOST_USBFAKE=$(CURDIR)/$(BUILD)/tests-bin/usbfake \
	    -DQUARN_UMOCKDEV_PRELOAD_DIR=$(CURDIR)/$(CROSS_BUILD)/umockdev >/dev/null; fi
	@$(MAKE) --no-print-directory cross ARCH=$(ARCH)
	scripts/cross-test.sh $(ARCH) $(CROSS_BUILD) -j $(JOBS)

cross-test-all:
	@$(MAKE) --no-print-directory cross-test ARCH=arm64
	@$(MAKE) --no-print-directory cross-test ARCH=armhf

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
