/*
 * Checks a tower's port in steps that go from harmless to more telling: stat, the kind of file, a
 * trial open and, for a serial port, a trial lock. The first step that fails fills in the layer's
 * finding and hint and returns, so the later ones can rely on what came before. The stat result is
 * shared throughout: it gives the file kind, the group and its permission bits, and the device
 * number by which the /proc search recognises other holders. A direct USB choice passes before any
 * of this.
 */
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "doctor/port_probe.h"
#include "tower/port_words.h"

namespace {

// Null means a character device, the one kind that may go on to be opened; any other result is the
// wording for the failure. Links need no case, since stat has already followed them to their
// target.
const char* kind_of(const struct stat& st) {
  if (S_ISCHR(st.st_mode)) return nullptr;
  if (S_ISREG(st.st_mode)) return "a regular file";
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISBLK(st.st_mode)) return "a block device";
  return "not a device";
}

// The returned string is a copy, because getgrgid hands out storage that a later call may
// overwrite. A gid without a group entry gives an empty string, and the caller then leaves the
// group out.
std::string group_of(const struct stat& st) {
  if (const group* g = getgrgid(st.st_gid)) return g->gr_name;
  return {};
}

// Who else has the device open, where the system tells (a /proc of Linux' kind): "1234 (minicom)".
std::vector<std::string> holders_of(const struct stat& dev) {
  std::vector<std::string> found;
  DIR* proc = opendir("/proc");
  // Without a /proc the list is empty, and the callers word their finding without naming a
  // process.
  if (proc == nullptr) return found;
  const std::string self = std::to_string(getpid());
  while (dirent* e = readdir(proc)) {
    const std::string pid = e->d_name;
    // Only all-digit names in /proc are processes; the rest, such as "self" or "meminfo", are
    // passed over, and so is this process.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self)
      continue;
    const std::string fd_dir = "/proc/" + pid + "/fd";
    DIR* fds = opendir(fd_dir.c_str());
    // Another user's fd directory usually cannot be read without privilege, so an empty list does
    // not prove that nobody has the device.
    if (fds == nullptr) continue;
    bool holds = false;
    while (dirent* f = readdir(fds)) {
      struct stat st;
      if (f->d_name[0] == '.') continue;
      // stat follows the fd entry to the open file itself. Comparing device numbers rather than
      // paths finds a holder that opened the port under another name, and the S_ISCHR test keeps
      // out a block device with the same number.
      if (stat((fd_dir + "/" + f->d_name).c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
          st.st_rdev == dev.st_rdev) {
        holds = true;
        break;
      }
    }
    // Closed before the continue below, so that no directory handle is left open for each process
    // that does not match.
    closedir(fds);
    if (!holds) continue;
    std::string name;
    if (FILE* comm = std::fopen(("/proc/" + pid + "/comm").c_str(), "r")) {
      char buf[64] = {};
      if (std::fgets(buf, sizeof buf, comm) != nullptr) name = buf;
      std::fclose(comm);
      // The kernel ends comm with a newline, which would otherwise split the one-line finding.
      if (!name.empty() && name.back() == '\n') name.pop_back();
    }
    found.push_back(name.empty() ? pid : pid + " (" + name + ")");
    // Four names are enough for a message; the search stops there even if more processes have the
    // device.
    if (found.size() >= 4) break;
  }
  closedir(proc);
  return found;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items)
    out += (out.empty() ? "" : ", ") + s;
  return out;
}

}  // namespace

Layer probe_port(const PortChoice& choice) {
  // A new Layer has ok false, so each early return below reports a failure unless it sets ok
  // itself.
  Layer l;
  l.name = "port";
  const char* path = choice.path.c_str();
  const TowerWay way = choice.usb ? TowerWay::usb_node : TowerWay::serial;
  const char* way_text = choice.usb ? "the USB tower's kernel node" : "a serial port";
  l.facts.push_back({"path", json_string(choice.path)});
  l.facts.push_back({"way", json_string(choice.direct ? "usb-direct"
                                        : choice.usb  ? "usb-node"
                                                      : "serial")});
  if (choice.direct) {
    l.ok = true;
    l.found = "the USB tower directly through libusb (" + choice.path + ")";
    return l;
  }
  struct stat st;
  if (stat(path, &st) != 0) {
    // errno is copied first, since the string building and strerror that follow may change it.
    const int code = errno;
    l.found = choice.path + ": " + std::strerror(code);
    l.facts.push_back({"errno", json_number(code)});
    l.hint = choice.usb
                 ? "plug the USB tower in; without the legousbtower module try --tty=usb:direct"
                 : "plug the tower in and name its port: dmesg | tail names a USB-serial "
                   "adapter's (/dev/ttyUSB0), /dev/ttyS0 is COM1";
    return l;
  }
  // This comes before the open, so a FIFO, a directory or a plain file is turned away without
  // being opened.
  if (const char* kind = kind_of(st)) {
    l.found = choice.path + " is " + std::string(kind) + ", not a tower's port";
    l.facts.push_back({"kind", json_string(kind)});
    l.hint = "name the tower's device: a serial port such as /dev/ttyUSB0 or /dev/ttyS0, or usb";
    return l;
  }
  const std::string group = group_of(st);
  if (!group.empty()) l.facts.push_back({"group", json_string(group)});
  // Opened as the tower link opens it (no controlling terminal, no wait for a carrier), only to
  // see whether it may be; nothing is written and no setting is changed.
  const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    l.facts.push_back({"errno", json_number(code)});
    // A terminal that another program has put in exclusive mode refuses the open with EBUSY;
    // permissions are not the matter then, so the permission advice below is skipped.
    if (code == EBUSY) {
      const std::vector<std::string> holders = holders_of(st);
      l.found = choice.path + " is busy: another program has it" +
                (holders.empty() ? std::string() : " (process " + joined(holders) + ")");
      l.hint = "end that program (a terminal, a modem manager, another download) and try again";
      return l;
    }
    PosixOpenFacts facts;
    facts.code = code;
    facts.path = choice.path;
    facts.way = way;
    facts.system_text = std::strerror(code);
    facts.group = group;
    // Both group bits must be set, since the port is opened for reading and writing: mode 0660
    // leaves 0060 and passes, 0640 leaves only 0040 and does not.
    facts.group_may_use = (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
    l.found = choice.path + ": " + std::strerror(code) + " (" + way_text + ")";
    l.hint = posix_open_advice(facts, build_install_kind());
    return l;
  }
  // The lock every careful program on a serial port takes for its run; this one is let go at once.
  const bool held = !choice.usb && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  // Closing the only descriptor also drops the lock just taken. The errno test above has to come
  // before it, as close may change errno.
  close(fd);
  if (held) {
    const std::vector<std::string> holders = holders_of(st);
    l.found = choice.path + " is held by another program" +
              (holders.empty() ? std::string() : " (process " + joined(holders) + ")");
    // The value is an empty JSON string when the lock is held but no process could be named.
    l.facts.push_back({"held_by", json_string(joined(holders))});
    l.hint = "end that program (a terminal, a modem manager, another download) and try again";
    return l;
  }
  l.ok = true;
  l.found = choice.path + ": " + way_text + (group.empty() ? "" : " of group " + group) +
            ", this user may open it, nobody else holds it";
  return l;
}
