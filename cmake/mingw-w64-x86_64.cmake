# Cross build of the Windows programs with the mingw-w64 compilers of Debian
# (g++-mingw-w64-x86-64). The -posix variant gives std::thread and friends; everything is linked
# statically, so the .exe files need no DLL beyond those of Windows itself to start. For the USB
# tower they load libusb-1.0.dll at run time (a missing one is a message, not a failed start); the
# build needs only its header, from the prefix that scripts/build-libusb-win.sh fills.
#   scripts/build-libusb-win.sh build-win/libusb
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DQUARN_TESTS=OFF \
#     -DQUARN_LIBUSB_WIN_PREFIX=$PWD/build-win/libusb
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUARN_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUARN_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUARN_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QUARN_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QUARN_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Where libusb's Windows build lies (include/libusb-1.0/libusb.h, bin/libusb-1.0.dll).
set(QUARN_LIBUSB_WIN_PREFIX "${CMAKE_CURRENT_LIST_DIR}/../build-win/libusb"
    CACHE PATH "The prefix of libusb built for Windows by scripts/build-libusb-win.sh")
