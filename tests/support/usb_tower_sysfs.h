// The sysfs tree of the harnesses (bench/usb_tower_sysfs.h), as the tests name it, and its use by a
// test that opens the port in its own process.
#ifndef QUARN_TESTS_SUPPORT_USB_TOWER_SYSFS_H
#define QUARN_TESTS_SUPPORT_USB_TOWER_SYSFS_H

#include <cstdlib>
#include <string>

#include "bench/usb_tower_sysfs.h"

namespace quarn_test {

using quarn_bench::usb_tower_sysfs;

// Lists `node` as the USB tower's kernel node in a tree of the process's own and points
// QUARN_SYSFS_ROOT at it.
inline void list_as_usb_tower(const std::string& node) {
  const std::string setting = usb_tower_sysfs(node);
  const std::size_t eq = setting.find('=');
  if (eq != std::string::npos) setenv("QUARN_SYSFS_ROOT", setting.c_str() + eq + 1, 1);
}

}  // namespace quarn_test

#endif  // QUARN_TESTS_SUPPORT_USB_TOWER_SYSFS_H
