# Cross build for Debian's arm64 (a 64-bit Raspberry Pi OS); see debian-cross.cmake.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QUARN_CROSS_TRIPLET aarch64-linux-gnu)
set(QUARN_QEMU_ARCH aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
