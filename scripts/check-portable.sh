#!/usr/bin/env bash
# Fails when what CMake builds by default on POSIX would not build on macOS or the BSDs, or a
# source leans on another header for std::min and its kind. Three checks:
#
# 1. The calls. Every object of the default build in BUILD_DIR (default build/, built when it is
#    not) is read with `nm -u`; each name it takes from the C library (glibc's libc.so.6 and
#    libm.so.6 here) must be on scripts/posix-calls.txt, the reviewed list of POSIX names and
#    the few that macOS and every BSD have too. So a GNU or Linux call (pipe2, accept4, dup3,
#    the *_np functions, epoll, memfd_create, ...) fails whatever header declared it.
# 2. The headers and constants that only Linux has (<linux/...>, <sys/epoll.h>, O_PATH,
#    CLOCK_BOOTTIME, TIOCGEXCL, CMSPAR, ...): nm cannot see a constant, so the sources are
#    searched. A file may name such a constant where it tests for it (#ifdef NAME, #if
#    defined(NAME)), which is how a platform file keeps a Linux refinement.
# 3. Include what you use: a file that calls std::min, std::copy, std::move, std::function,
#    std::unique_ptr, ... includes <algorithm>, <utility>, <functional>, <memory>, ... itself
#    (or its own header does). libstdc++ brings <algorithm> in through <string>; libc++ and
#    others do not.
#
# Targets that need Linux itself are defined only on Linux and named with quarn_linux_only() in
# CMake (BUILD_DIR/linux-only-targets.txt and linux-only-sources.txt); a source named *_linux.cpp
# is a Linux platform file. Checks 1 and 2 pass over both.
#
# Usage: scripts/check-portable.sh [BUILD_DIR]
set -euo pipefail
export LC_ALL=C  # one collation for sort and comm
cd "$(dirname "$0")/.."
build=${1:-build}
failed=0
fail() {
  echo "check-portable: $*" >&2
  failed=1
}

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j "${JOBS:-8}" >/dev/null
linux_only_sources=" "
if [ -f "$build/linux-only-sources.txt" ]; then
  linux_only_sources+=$(tr '\n' ' ' <"$build/linux-only-sources.txt")
fi

# The sources CMake builds by default on POSIX (the Windows and Cygwin files are not), and those
# of them that are not Linux-only.
mapfile -t sources < <(git ls-files -- '*.cpp' '*.h' '*.c' '*.cc' |
  grep -E '^(bench|downloader|firmware|fuzz|image|launchers|tests|tools|tower)/')
posix_sources=()
for f in "${sources[@]}"; do
  case "$f" in
    *_win32.* | *_cygwin.* | tests/wine/standin/* | *_linux.*) ;;
    *) [[ "$linux_only_sources" == *" $f "* ]] || posix_sources+=("$f") ;;
  esac
done

# --- 2. Linux-only headers and constants -----------------------------------------------------
linux_headers='linux/|asm/|sys/sysmacros\.h|sys/epoll\.h|sys/inotify\.h|sys/signalfd\.h|'
linux_headers+='sys/timerfd\.h|sys/eventfd\.h|sys/prctl\.h|sys/mount\.h|sys/sysinfo\.h|sys/vfs\.h|'
linux_headers+='sys/statfs\.h|sys/sendfile\.h|sys/auxv\.h|sys/personality\.h|sys/fsuid\.h|'
linux_headers+='sys/klog\.h|sys/io\.h|mntent\.h|pty\.h|features\.h|gnu/|bits/|error\.h|malloc\.h|'
linux_headers+='alloca\.h|endian\.h|byteswap\.h|argp\.h|obstack\.h|printf\.h|shadow\.h'
# An include inside a test for Linux (#ifdef __linux__, #if __has_include(...)) is a refinement.
if hits=$(HEADERS="^[[:space:]]*#[[:space:]]*include[[:space:]]*<($linux_headers)" awk '
  BEGIN { headers = ENVIRON["HEADERS"] }
  FNR == 1 { depth = 0 }
  /^[[:space:]]*#[[:space:]]*if/ { cond[++depth] = $0; next }
  /^[[:space:]]*#[[:space:]]*elif/ { cond[depth] = $0; next }
  /^[[:space:]]*#[[:space:]]*endif/ { if (depth > 0) depth--; next }
  $0 ~ headers {
    for (i = 1; i <= depth; i++) if (cond[i] ~ /__linux__|__linux|__GLIBC__|__has_include/) next
    print FILENAME ":" FNR ":" $0
  }' "${posix_sources[@]}") && [ -n "$hits" ]; then
  while IFS= read -r hit; do
    fail "$hit: a header only Linux (or glibc) has: test for it (#ifdef __linux__) or use a POSIX one"
  done <<<"$hits"
fi

linux_names=(O_PATH O_TMPFILE O_NOATIME O_DIRECT O_LARGEFILE CLOCK_REALTIME_COARSE
  CLOCK_MONOTONIC_COARSE CLOCK_MONOTONIC_RAW CLOCK_BOOTTIME CLOCK_TAI CLOCK_REALTIME_ALARM
  CLOCK_BOOTTIME_ALARM CMSPAR TIOCGEXCL TIOCGSERIAL TIOCSSERIAL TCGETS2 TCSETS2 BOTHER termios2
  SOCK_CLOEXEC SOCK_NONBLOCK MSG_NOSIGNAL F_SETPIPE_SZ F_GETPIPE_SZ AT_EMPTY_PATH RTLD_DEEPBIND
  PR_SET_PDEATHSIG PR_SET_NAME MAP_POPULATE MAP_LOCKED MREMAP_MAYMOVE SIGRTMIN SIGRTMAX B460800
  B500000 B576000 B921600 B1000000 B1152000 B1500000 B2000000 B2500000 B3000000 B3500000 B4000000
  TEMP_FAILURE_RETRY program_invocation_name program_invocation_short_name)
for name in "${linux_names[@]}"; do
  for f in $(grep -lwF -- "$name" "${posix_sources[@]}" 2>/dev/null || true); do
    # Named only where the file tests for it: a refinement with a fallback.
    if grep -qE "^[[:space:]]*#[[:space:]]*(ifn?def[[:space:]]+$name\\b|(el)?if.*defined[[:space:]]*\\(?[[:space:]]*$name\\b)" "$f"; then
      continue
    fi
    fail "$f: $name is Linux's own: test for it (#ifdef $name) with a fallback, or use a POSIX form"
  done
done

# --- 3. Include what you use -------------------------------------------------------------------
algorithm='min|max|minmax|clamp|sort|stable_sort|partial_sort|nth_element|find|find_if|'
algorithm+='find_if_not|find_end|find_first_of|adjacent_find|search|search_n|count|count_if|'
algorithm+='mismatch|equal|lexicographical_compare|copy|copy_n|copy_if|copy_backward|fill|fill_n|'
algorithm+='generate|generate_n|transform|replace|replace_if|remove_if|remove_copy|unique|reverse|'
algorithm+='rotate|shuffle|any_of|all_of|none_of|for_each|lower_bound|upper_bound|equal_range|'
algorithm+='binary_search|max_element|min_element|minmax_element|is_sorted|includes|partition|'
algorithm+='set_union|set_intersection|set_difference|merge|is_permutation|next_permutation'
# header | what in it is used, as std::NAME (a call or a template)
iwyu=(
  "algorithm|(ranges::)?($algorithm)[[:space:]]*[(<]"
  "utility|(move|forward|swap|exchange|pair|make_pair|declval|as_const|in_place)\\b"
  "numeric|(accumulate|iota|reduce|partial_sum|inner_product|adjacent_difference|gcd|lcm)\\b"
  "memory|(unique_ptr|shared_ptr|weak_ptr|make_unique|make_shared)\\b"
  "functional|(function|bind|ref|cref|hash|invoke)\\b"
)
for f in "${sources[@]}"; do
  own_header=""
  case "$f" in *.cpp | *.cc | *.c) own_header="${f%.*}.h" ;; esac
  # Code only: comments say "std::min" too.
  code=$(sed -e 's://.*$::' "$f")
  for entry in "${iwyu[@]}"; do
    header=${entry%%|*}
    pattern=${entry#*|}
    # std::remove(path) is <cstdio>'s; the algorithm is named remove_if here and std::ranges.
    used=$(grep -oE "std::$pattern" <<<"$code" | sed -E 's/[[:space:](<]+$//' | sort -u |
      tr '\n' ' ' || true)
    [ -z "$used" ] && continue
    if grep -qE "^[[:space:]]*#[[:space:]]*include[[:space:]]*<$header>" "$f"; then continue; fi
    if [ -n "$own_header" ] && [ -f "$own_header" ] &&
      grep -qE "^[[:space:]]*#[[:space:]]*include[[:space:]]*<$header>" "$own_header"; then
      continue
    fi
    fail "$f: uses ${used% } but does not include <$header>"
  done
done

# --- 1. The calls: what the objects take from the C library -----------------------------------
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
libs=()
for lib in libc.so.6 libm.so.6; do
  path=$("${cxx:-c++}" -print-file-name="$lib")
  [ -f "$path" ] && libs+=("$(readlink -f "$path")")
done
if [ ${#libs[@]} -eq 0 ]; then
  echo "check-portable: no glibc here to tell the C library's names: the calls are not checked"
else
  libc_names=$(mktemp)
  trap 'rm -f "$libc_names"' EXIT
  nm -D --defined-only "${libs[@]}" | awk 'NF >= 3 { sub(/@.*/, "", $3); print $3 }' |
    sort -u >"$libc_names"
  allowed=$(sed -e 's/#.*//' -e 's/[[:space:]]//g' -e '/^$/d' scripts/posix-calls.txt | sort -u)
  skip_dirs=()
  if [ -f "$build/linux-only-targets.txt" ]; then
    while IFS= read -r t; do
      [ -n "$t" ] && skip_dirs+=("/$t.dir/")
    done <"$build/linux-only-targets.txt"
  fi
  objects=0
  bad_objects=0
  while IFS= read -r obj; do
    for d in "${skip_dirs[@]}"; do
      [[ "$obj" == *"$d"* ]] && continue 2
    done
    [[ "$obj" == *_linux.cpp.o ]] && continue
    objects=$((objects + 1))
    # glibc's headers rename a few POSIX calls (the ISO C scanf and strtol forms, the fortified
    # *_chk forms, the large-file *64 forms): judge them by the name the source wrote.
    bad=$(nm -u --format=posix "$obj" | awk '{ print $1 }' | sort -u |
      comm -12 - "$libc_names" |
      sed -E -e 's/^__isoc(99|23)_//' -e 's/^__(.*)_chk$/\1/' \
        -e 's/^(open|fopen|fstat|stat|lstat|lseek|mmap|ftruncate|pread|pwrite|readdir|creat)64$/\1/' |
      sort -u | comm -23 - <(echo "$allowed") | tr '\n' ' ')
    if [ -n "$bad" ]; then
      bad_objects=$((bad_objects + 1))
      fail "${obj#"$build"/}: calls ${bad% }: not on scripts/posix-calls.txt (POSIX, or on macOS and every BSD)"
    fi
  done < <(find "$build" -path '*/CMakeFiles/*.dir/*' -name '*.o' | sort)
  [ "$objects" -eq 0 ] && fail "no objects under $build: is it built?"
  [ "$bad_objects" -eq 0 ] &&
    echo "check-portable: $objects objects call only the listed C library names"
fi

[ "$failed" -eq 0 ] || exit 1
echo "check-portable: ${#posix_sources[@]} POSIX sources clean of Linux-only headers and names," \
  "and each includes the standard headers it uses"
