#include "tests/launchers/launcher_tree.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "tests/support/run_process.h"

namespace fs = std::filesystem;

namespace launcher_test {

const std::vector<std::string> kLaunchers = {"quarnlink", "emu-quarnlink", "quarnc",
                                             "quarnp",    "quarnjc",       "quarnjp"};

const std::vector<std::string> kArchives = {"morvane.jar", "tessily.jar", "quillon.jar"};

void write_empty_archive(const std::string& path) {
  // A zip's end-of-central-directory record alone: its signature, then 18 zero bytes.
  const std::string empty_zip = std::string("PK\x05\x06") + std::string(18, '\0');
  std::ofstream(path, std::ios::binary) << empty_zip;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quarn-launchers-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs the writable buffer, and templ holds the real
  // name only after this call.
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  // With an error code, a failed removal is ignored instead of throwing out of a destructor, which
  // would end the process.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

RunResult run(const std::string& file, const std::vector<std::string>& argv,
              const std::vector<std::string>& env, const std::string& cwd) {
  quarn_test::ProcessOptions options;
  options.program = file;
  options.env = env;
  options.cwd = cwd;
  options.timeout_ms = 120000;  // a wide limit, only to stop a hang
  const quarn_test::ProcessResult r = quarn_test::run_process(argv, options);
  return {r.exit_status, r.signal, r.timed_out, r.out, r.err};
}

void install_copy(const std::string& from, const std::string& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                  fs::perm_options::replace);
}

// dir_ is declared after the public strings and so is constructed after them; the paths can be
// derived from it only here in the body.
Tree::Tree() {
  root = dir_.path() + "/quarn";
  bin = root + "/bin";
  lib = root + "/lib";
  tools = dir_.path() + "/tools";
  record = dir_.path() + "/record";
  fs::create_directories(bin);
  fs::create_directories(lib);
  fs::create_directories(tools);
  for (const auto& name : kLaunchers)
    install_copy(std::string(QUARN_BIN_DIR) + "/" + name, bin + "/" + name);
  for (const auto& archive : kArchives)
    write_empty_archive(lib + "/" + archive);
  for (const char* tool : {"java", "javac", "javap", "other-java"})
    install_copy(QUARN_RECORDER, tools + "/" + tool);
}

std::vector<std::string> sanitizer_env() {
  std::vector<std::string> result;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) result.push_back(std::string(name) + "=" + value);
  }
  return result;
}

std::vector<std::string> Tree::env(const std::vector<std::string>& extra) const {
  std::vector<std::string> result = sanitizer_env();
  result.push_back("QUARN_RECORD=" + record);
  // A name in `extra` that is already present becomes a second entry; it does not replace the
  // first.
  result.insert(result.end(), extra.begin(), extra.end());
  return result;
}

RunResult Tree::launch(const std::string& name, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, std::optional<std::string> argv0,
                       const std::string& cwd) const {
  std::error_code ec;
  fs::remove(record, ec);
  std::vector<std::string> argv{argv0.value_or(bin + "/" + name)};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(bin + "/" + name, argv, env, cwd);
}

Recording Tree::recording() const {
  return read_recording(record);
}

// Items each end in a NUL, and bytes after the last NUL are dropped. The items "=a.jar", "java"
// and "-version" give classpath "a.jar" and argv {"java", "-version"}. A file that can't be opened
// or has no NUL leaves ran false.
Recording read_recording(const std::string& file) {
  Recording result;
  std::ifstream in(file, std::ios::binary);
  if (!in) return result;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> items;
  std::size_t start = 0;
  for (std::size_t end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1)
    items.push_back(bytes.substr(start, end - start));
  if (items.empty()) return result;
  result.ran = true;
  // The one-character prefix keeps a CLASSPATH whose value is "unset", or empty, distinct from a
  // missing one.
  if (items[0] != "unset") result.classpath = items[0].substr(1);
  result.argv.assign(items.begin() + 1, items.end());
  return result;
}

}  // namespace launcher_test
