// Stand-in for java, javac and javap. Writes what it was started with to the file named by
// QUARN_RECORD: the CLASSPATH it sees ("unset" or "=" + value), then each argv entry, argv[0]
// included, every item ending in a NUL. Exits with the status in QUARN_RECORD_STATUS (default 0).
// With QUARN_RECORD_ECHO set it also copies its standard input to standard output and writes that
// variable's value to standard error, to show whose standard handles it got.
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  const char* file = std::getenv("QUARN_RECORD");
  if (file == nullptr) return 125;
  std::FILE* out = std::fopen(file, "wb");
  if (out == nullptr) return 126;
  const char* classpath = std::getenv("CLASSPATH");
  if (classpath == nullptr) {
    std::fputs("unset", out);
  } else {
    std::fputc('=', out);
    std::fputs(classpath, out);
  }
  std::fputc('\0', out);
  for (int i = 0; i < argc; ++i) {
    std::fputs(argv[i], out);
    std::fputc('\0', out);
  }
  if (std::fclose(out) != 0) return 126;
  if (const char* echo = std::getenv("QUARN_RECORD_ECHO")) {
    for (int c; (c = std::getchar()) != EOF;)
      std::putchar(c);
    std::fputs(echo, stderr);
  }
  const char* status = std::getenv("QUARN_RECORD_STATUS");
  return status == nullptr ? 0 : std::atoi(status);
}
