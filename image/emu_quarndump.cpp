// emu-quarndump: prints the master record, one class record and that class's field and method
// tables of an emulator image. Everything goes to standard output.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

#include "image/dump.h"
#include "image/file_io.h"

namespace {

struct LoadedImage {
  unsigned char* bytes = nullptr;
  std::size_t size = 0;
};

LoadedImage loaded_image;

[[noreturn]] void exit_with_message(const char* format, const char* arg) {
  std::printf(format, arg);
  std::fflush(stdout);
  std::exit(1);
}

[[noreturn]] void exit_with_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

[[noreturn]] void exit_with_line(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
  std::exit(1);
}

void load_image(const char* path) {
  const int fd = ::open(path, IMAGE_OPEN_FLAGS);
  if (fd < 0) exit_with_message("Unable to open %s\n", path);

  // A directory opens and seeks on some systems and reports a size it cannot be read to.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    exit_with_line("Fatal: %s is a directory, not an image\n", path);
  }
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
    exit_with_line("Fatal: cannot find the size of %s: %s\n", path, std::strerror(errno));
  }
  const auto size = static_cast<std::size_t>(end);
  // malloc(0) may give null; one spare byte keeps a valid buffer for an empty file.
  auto* bytes = static_cast<unsigned char*>(std::malloc(size + 1));
  if (bytes == nullptr) {
    exit_with_line("Fatal: cannot allocate %lld bytes for %s\n", static_cast<long long>(end), path);
  }
  std::size_t got = 0;
  while (got < size) {
    const auto n = ::read(fd, bytes + got, size - got);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      std::printf("Unexpected EOF\n");
      std::exit(1);
    }
    got += static_cast<std::size_t>(n);
  }

  const ImageBytes image(bytes, size);
  const auto magic = image_read_u16(image, 0, ORDER_LE);
  if (!magic) {
    exit_with_line("Fatal: image of %llu bytes is too short for its magic number.\n",
                   static_cast<unsigned long long>(size));
  }
  if (!image_magic_ok(image, ORDER_LE)) {
    exit_with_line("Fatal: bad magic number: 0x%X. Linked for RCX?\n", unsigned{*magic});
  }
  loaded_image = {bytes, size};
}

void print_dump(const DumpText& dump) {
  std::fwrite(dump.text.data(), 1, dump.text.size(), stdout);
  std::fflush(stdout);
  std::exit(dump.ok ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
  const char* usage = "Use: %s <path> [class|constant] <index>\n";
  if (argc != 4) exit_with_message(usage, argv[0] ? argv[0] : "emu-quarndump");

  load_image(argv[1]);
  const ImageBytes image(loaded_image.bytes, loaded_image.size);

  if (std::strcmp(argv[2], "class") == 0) print_dump(dump_class(image, atoi_rules(argv[3])));
  if (std::strcmp(argv[2], "constant") == 0) {
    atoi_rules(argv[3]);  // read as the command line demands; the index has no use yet
    print_dump(dump_constant(image));
  }
  exit_with_message(usage, argv[0]);
}
