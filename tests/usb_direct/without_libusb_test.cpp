// The tower link as a build without libusb has it: the direct path refuses with one line, and
// every other port works as before.
#include <gtest/gtest.h>

#include "tower/rcx_comm.h"

namespace {

TEST(WithoutLibusb, TheDirectPathSaysSoInOneLine) {
  for (const char* port : {"usb:direct:1", "usb:direct:3"}) {
    EXPECT_EXIT(rcx_open(port, 0), testing::ExitedWithCode(1),
                std::string("^Opening ") + port +
                    ": this build has no direct USB path \\(it was built without libusb-1.0\\)\n$");
  }
  // Not the direct path's text: opened as a path, and refused as one.
  EXPECT_EXIT(rcx_open("usb:direct:0", 0), testing::ExitedWithCode(1),
              "^Error 2: Opening usb:direct:0\nNo such file or directory: there is no port "
              "usb:direct:0; ");
}

}  // namespace
