# What the Debian cross builds share (included by aarch64-linux-gnu.cmake and
# arm-linux-gnueabihf.cmake, which set QUARN_CROSS_TRIPLET and CMAKE_SYSTEM_PROCESSOR first).
# Debian's cross toolchains (crossbuild-essential-arm64, crossbuild-essential-armhf) and the target's
# libraries through multiarch (libusb-1.0-0-dev:arm64, ...): the target's headers and libraries lie
# beside the build machine's, in /usr/include/TRIPLET and /usr/lib/TRIPLET, so there is no sysroot.
#   scripts/install-cross-deps.sh arm64
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# The tests run under qemu-user: CMAKE_CROSSCOMPILING_EMULATOR starts the test programs (and lists
# their cases), and the kernel's binfmt_misc starts what they start in turn (scripts/qemu-binfmt.sh).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${QUARN_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QUARN_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${QUARN_CROSS_TRIPLET})

# CMAKE_LIBRARY_ARCHITECTURE makes find_library and find_package search /usr/lib/TRIPLET (the
# target's), never /usr/lib/x86_64-linux-gnu; headers in /usr/include are shared by every
# architecture, and /usr/include/TRIPLET is the cross compiler's own.

# The target's pkg-config (Debian's pkg-config:ARCH) finds the target's libusb-1.0; either way
# pkg-config reads the target's .pc files only, never the build machine's (a cache made before
# the wrapper was installed must not keep the build machine's pkg-config).
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${QUARN_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
find_program(QUARN_CROSS_PKG_CONFIG ${QUARN_CROSS_TRIPLET}-pkg-config)
if(QUARN_CROSS_PKG_CONFIG)
  set(PKG_CONFIG_EXECUTABLE ${QUARN_CROSS_PKG_CONFIG} CACHE FILEPATH "The target's pkg-config" FORCE)
endif()

find_program(QUARN_QEMU qemu-${QUARN_QEMU_ARCH}-static qemu-${QUARN_QEMU_ARCH})
if(QUARN_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUARN_QEMU})
endif()
