// The process runner of the harnesses, as the tests name it.
#ifndef QUARN_TESTS_SUPPORT_RUN_PROCESS_H
#define QUARN_TESTS_SUPPORT_RUN_PROCESS_H

#include "bench/run_process.h"

namespace quarn_test {

using quarn_bench::environment_with;
using quarn_bench::ProcessOptions;
using quarn_bench::ProcessResult;
using quarn_bench::run_process;

}  // namespace quarn_test

#endif  // QUARN_TESTS_SUPPORT_RUN_PROCESS_H
