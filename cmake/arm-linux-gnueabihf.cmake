# Cross build for Debian's armhf (a 32-bit Raspberry Pi OS); see debian-cross.cmake.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(QUARN_CROSS_TRIPLET arm-linux-gnueabihf)
set(QUARN_QEMU_ARCH arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
# GCC notes every std::vector call whose argument passing changed on ARM in GCC 7.1: nothing here
# is linked with code built by a GCC that old.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
