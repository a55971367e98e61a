// A sysfs tree of a harness's own in which a character device of the harness (a pty standing in for
// the USB tower) is a node of the tower's kernel driver: its /sys/dev/char entry leads to the
// usbmisc class under interface 1-1:1.0 of a device with the tower's ids, as Linux lists
// legousbtower0. The port looks the node up under QUARN_SYSFS_ROOT when it is set.
#ifndef QUARN_BENCH_USB_TOWER_SYSFS_H
#define QUARN_BENCH_USB_TOWER_SYSFS_H

#include <sys/stat.h>
#include <sys/types.h>
#if __has_include(<sys/sysmacros.h>)
#include <sys/sysmacros.h>
#endif

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace quarn_bench {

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
  const fs::path chars = fs::path(root) / "sys/dev/char";
  std::error_code ignored;
  fs::create_directories(tower, ignored);
  fs::create_directories(chars, ignored);
  // Runs at once may share the tree and read it while another writes it: every file and link is
  // made under a name of its own and renamed into place, which a reader sees whole or not at all.
  static std::atomic<unsigned> made{0};
  const std::string mine = ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(made++);
  auto put = [&](const fs::path& file, const std::string& text) {
    const fs::path tmp = file.string() + mine;
    std::ofstream(tmp) << text << "\n";
    fs::rename(tmp, file, ignored);
  };
  put(device / "idVendor", vendor);
  put(device / "idProduct", product);
  const fs::path entry =
      chars / (std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)));
  const fs::path tmp = entry.string() + mine;
  fs::remove(tmp, ignored);
  fs::create_directory_symlink(
      "../../devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/usbmisc/legousbtower0", tmp, ignored);
  fs::rename(tmp, entry, ignored);
  return "QUARN_SYSFS_ROOT=" + root;
}

// The same in a tree of this process's own, for a run of a program that takes the pty `node` for
// the USB tower: the environment setting to give the program.
inline std::string usb_tower_sysfs(const std::string& node) {
  static const std::string root =
      std::filesystem::temp_directory_path().string() + "/quarn-sysfs-" + std::to_string(getpid());
  return usb_tower_sysfs(node, root);
}

}  // namespace quarn_bench

#endif  // QUARN_BENCH_USB_TOWER_SYSFS_H
