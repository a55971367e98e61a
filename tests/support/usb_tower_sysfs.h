// A sysfs tree of a test's own in which a character device of the test (a pty standing in for the
// USB tower) is a node of the tower's kernel driver: its /sys/dev/char entry leads to the usbmisc
// class under interface 1-1:1.0 of a device with the tower's ids, as Linux lists legousbtower0.
// The port looks the node up under QUARN_SYSFS_ROOT when it is set.
#ifndef QUARN_TESTS_SUPPORT_USB_TOWER_SYSFS_H
#define QUARN_TESTS_SUPPORT_USB_TOWER_SYSFS_H

#include <sys/stat.h>
#include <sys/types.h>
#if __has_include(<sys/sysmacros.h>)
#include <sys/sysmacros.h>
#endif

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace quarn_test {

// Makes the tree under `root` for the device `node` (with the ids `vendor`:`product`) and returns
// the environment setting that names it, "QUARN_SYSFS_ROOT=<root>"; "" when `node` is no
// character device.
inline std::string usb_tower_sysfs(const std::string& node, const std::string& root,
                                   const char* vendor = "0694", const char* product = "0001") {
  namespace fs = std::filesystem;
  struct stat st;
  if (stat(node.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return "";
  const fs::path device = fs::path(root) / "sys/devices/pci0000:00/0000:00:14.0/usb1/1-1";
  const fs::path tower = device / "1-1:1.0/usbmisc/legousbtower0";
  fs::create_directories(tower);
  std::ofstream(device / "idVendor") << vendor << "\n";
  std::ofstream(device / "idProduct") << product << "\n";
  const fs::path chars = fs::path(root) / "sys/dev/char";
  fs::create_directories(chars);
  const fs::path entry =
      chars / (std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)));
  std::error_code ignored;
  fs::remove(entry, ignored);
  fs::create_directory_symlink(
      "../../devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/usbmisc/legousbtower0", entry);
  return "QUARN_SYSFS_ROOT=" + root;
}

// For a test that opens the port in its own process: lists `node` in a tree of the process's own
// and points QUARN_SYSFS_ROOT at it.
inline void list_as_usb_tower(const std::string& node) {
  static const std::string root =
      std::filesystem::temp_directory_path().string() + "/quarn-sysfs-" + std::to_string(getpid());
  if (!usb_tower_sysfs(node, root).empty()) setenv("QUARN_SYSFS_ROOT", root.c_str(), 1);
}

}  // namespace quarn_test

#endif  // QUARN_TESTS_SUPPORT_USB_TOWER_SYSFS_H
