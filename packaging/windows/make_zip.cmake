# Builds the Windows zip from the programs of the Windows build:
#   quarn-tools/bin/      every .exe of BIN_DIR, and libusb-1.0.dll, which they load for the USB
#                         tower (found beside them first)
#   quarn-tools/lib/      empty: the VM's Java archives go here
#   quarn-tools/README.txt  setting up on Windows, with CR LF line ends for Notepad
#   quarn-tools/LICENSE.txt the tools' own licence (MIT), with CR LF line ends too
#   quarn-tools/doc/        the README, and under doc/docs/ its pages and what they show (all of
#                         docs/ but the man pages' sources), laid out as in the source so that
#                         the README's links lead to them
#   quarn-tools/libusb-1.0-COPYING.txt  the DLL's licence (LGPL-2.1), which must travel with it
#   quarn-tools/src/libusb-1.0/  the source package the DLL was built from: the licence asks that
#                         the source go with the library
# Usage: cmake -DBIN_DIR=build-win/bin -DZIP=build-win/quarn-tools-windows-x64.zip
#              -DLIBUSB_LICENCE=build-win/libusb/share/doc/libusb-1.0/COPYING
#              -DLIBUSB_SOURCE=build-win/libusb/src
#              [-DSTRIP=x86_64-w64-mingw32-strip] -P make_zip.cmake
# With STRIP the copies lose their debug information, which is most of their size.
foreach(var BIN_DIR ZIP LIBUSB_LICENCE LIBUSB_SOURCE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "make_zip.cmake: ${var} is not set")
  endif()
endforeach()

file(GLOB libusb_source "${LIBUSB_SOURCE}/*.dsc" "${LIBUSB_SOURCE}/*.tar.*")
if(NOT libusb_source)
  message(FATAL_ERROR "make_zip.cmake: no libusb source package in ${LIBUSB_SOURCE} (make windows "
                      "fetches it)")
endif()

file(GLOB programs "${BIN_DIR}/*.exe")
if(NOT programs)
  message(FATAL_ERROR "make_zip.cmake: no programs in ${BIN_DIR} (make windows builds them)")
endif()
# The DLL and its licence go together or not at all: a zip without them would fail on every USB
# tower, and one without the licence may not be given away.
set(libusb_dll "${BIN_DIR}/libusb-1.0.dll")
foreach(needed "${libusb_dll}" "${LIBUSB_LICENCE}")
  if(NOT EXISTS "${needed}")
    message(FATAL_ERROR "make_zip.cmake: ${needed} is missing (make windows builds it)")
  endif()
endforeach()

get_filename_component(zip "${ZIP}" ABSOLUTE)
set(stage "${zip}.stage")
set(top "${stage}/quarn-tools")
file(REMOVE_RECURSE "${stage}")
file(REMOVE "${zip}")
file(MAKE_DIRECTORY "${top}/bin" "${top}/lib" "${top}/src/libusb-1.0")
file(COPY ${libusb_source} DESTINATION "${top}/src/libusb-1.0")
file(COPY ${programs} "${libusb_dll}" DESTINATION "${top}/bin")
if(STRIP)
  file(GLOB copies "${top}/bin/*.exe" "${top}/bin/*.dll")
  execute_process(COMMAND "${STRIP}" ${copies} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "make_zip.cmake: ${STRIP} failed")
  endif()
endif()
file(READ "${CMAKE_CURRENT_LIST_DIR}/README.txt" text)
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${top}/README.txt" "${text}")
file(READ "${CMAKE_CURRENT_LIST_DIR}/../../LICENSE" text)
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${top}/LICENSE.txt" "${text}")
file(COPY "${CMAKE_CURRENT_LIST_DIR}/../../README.md" DESTINATION "${top}/doc")
file(COPY "${CMAKE_CURRENT_LIST_DIR}/../../docs/" DESTINATION "${top}/doc/docs" PATTERN man EXCLUDE)
file(READ "${LIBUSB_LICENCE}" text)
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${top}/libusb-1.0-COPYING.txt" "${text}")

# CMake writes the zip itself, so that no zip program is needed; it stores the empty lib/ as a
# directory entry of its own.
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar cf "${zip}" --format=zip quarn-tools
                WORKING_DIRECTORY "${stage}" RESULT_VARIABLE status)
file(REMOVE_RECURSE "${stage}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "make_zip.cmake: writing ${zip} failed")
endif()
message(STATUS "Wrote ${zip}")
