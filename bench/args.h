// The pieces of a harness's command line that both harnesses read alike. Every mistake ends the
// program with one line on standard error and exit status 2.
#ifndef QUARN_BENCH_ARGS_H
#define QUARN_BENCH_ARGS_H

#include <string>

namespace quarn_bench {

// The argument after argv[i], the option `what`; advances i past it.
const char* option_value(const char* program, int argc, char** argv, int& i, const char* what);

// `text` as a decimal integer from lo to hi; `what` names it in the message.
int bounded_int(const char* program, const char* text, const char* what, long lo, long hi);

// Ends the program unless `quarnrun` names a program that can be run.
void require_quarnrun(const char* program, const std::string& quarnrun);

}  // namespace quarn_bench

#endif  // QUARN_BENCH_ARGS_H
