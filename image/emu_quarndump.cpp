// emu-quarndump: prints the master record, one class record and that class's field and method
// tables of an emulator image. The dump and its failures go to standard output; the help and the
// version too, and a usage error to standard error.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "common/version.h"
#include "image/dump.h"
#include "image/dump_command.h"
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
  // Only the part that the records can reach is read: whatever lies beyond it cannot show in a
  // dump, and a file of any size then needs no more memory than the largest image.
  const auto file_size = static_cast<unsigned long long>(end);
  const auto size = static_cast<std::size_t>(file_size < IMAGE_REACH ? file_size : IMAGE_REACH);
  // malloc(0) may give null; one spare byte keeps a valid buffer for an empty file.
  auto* bytes = static_cast<unsigned char*>(std::malloc(size + 1));
  if (bytes == nullptr) {
    exit_with_line("Fatal: cannot allocate %llu bytes for %s\n",
                   static_cast<unsigned long long>(size), path);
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

[[noreturn]] void print_dump(const DumpText& dump) {
  std::fwrite(dump.text.data(), 1, dump.text.size(), stdout);
  std::fflush(stdout);
  std::exit(dump.ok ? 0 : 1);
}

[[noreturn]] void usage_error(const DumpCommand& command, const char* program) {
  if (command.error.empty()) {
    std::fputs(dump_usage(program).c_str(), stderr);
  } else {
    std::fprintf(stderr, "%s\n", command.error.c_str());
  }
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "emu-quarndump";
  const DumpCommand command =
      parse_dump_command(program, std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  switch (command.action) {
    case DumpAction::kHelp:
      std::fputs(dump_help(program).c_str(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    case DumpAction::kVersion:
      std::printf("%s\n", version_line("emu-quarndump").c_str());
      return std::fflush(stdout) == 0 ? 0 : 1;
    case DumpAction::kUsage:
      usage_error(command, program);
    case DumpAction::kDump:
      break;
  }

  load_image(command.path.c_str());
  const ImageBytes image(loaded_image.bytes, loaded_image.size);

  if (command.subcommand == "class")
    print_dump(dump_class(image, atoi_rules(command.index.c_str())));
  if (command.subcommand == "constant") {
    // Read as the command line demands; the index has no use yet.
    atoi_rules(command.index.c_str());
    print_dump(dump_constant(image));
  }
  usage_error(DumpCommand{}, program);
}
