#!/usr/bin/env bash
# Builds the fuzz targets with clang under AddressSanitizer and UndefinedBehaviorSanitizer and
# runs each for the given number of seconds, all at once. The seed corpora in fuzz/corpus/ are
# read, never written: what a run discovers goes into build-fuzz/corpus/, and an input that breaks
# a target into build-fuzz/artifacts/. Inputs kept in fuzz/findings/<target>/ are replayed by the
# unit tests (tests/regressions/) and here.
#   fuzz/run.sh [seconds per target] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift || true
build=${FUZZ_BUILD:-build-fuzz}
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(fuzz_rcx_decode fuzz_image_dump fuzz_quarnrun_options
  fuzz_launcher_paths fuzz_srec)

cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQUARN_FUZZ=ON \
  -DQUARN_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target "${targets[@]}" >/dev/null

mkdir -p "$build/artifacts" "$build/logs"
export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t"
  "$build/fuzz/$t" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" \
    "$build/corpus/$t" "fuzz/corpus/$t" $(ls -d "fuzz/findings/$t" 2>/dev/null) >"$build/logs/$t.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then status=ok; else status=FAILED; failed=1; fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/logs/$t.log")
  cov=$(grep -o 'cov: [0-9]*' "$build/logs/$t.log" | tail -1 | cut -d' ' -f2)
  units=$(find "$build/corpus/$t" -type f | wc -l)
  printf '%-24s %-6s %10s runs  cov %-5s corpus %s\n' "$t" "$status" "${runs:-?}" "${cov:-?}" "$units"
  if [ "$status" = FAILED ]; then
    grep -E 'ERROR|property failed|runtime error|Test unit written' "$build/logs/$t.log" | head -5
    echo "  (log: $build/logs/$t.log; once fixed, keep the input in fuzz/findings/$t/)"
  fi
done
exit $failed
