# Shared by the build scripts: the project root, the job count and a configure helper.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)

# configure <build dir> [cmake args...]
configure() {
  local dir=$1; shift
  # A folder configured with another compiler starts afresh: CMake would
  # otherwise drop its cache and with it the settings given here.
  local cache="$root/$dir/CMakeCache.txt" want=${CXX:-c++} have arg
  for arg in "$@"; do
    case $arg in -DCMAKE_CXX_COMPILER=*) want=${arg#*=} ;; esac
  done
  if [ -f "$cache" ]; then
    have=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$cache")
    if [ "$(readlink -f "$(command -v "$want")")" != "$(readlink -f "$have")" ]; then
      rm -rf "$cache" "$root/$dir/CMakeFiles"
    fi
  fi
  cmake -S "$root" -B "$root/$dir" -G Ninja -Wno-dev "$@" >/dev/null
}

# Builds run with glibc's malloc asking for transparent huge pages (2 MB)
# for its heap: a compiler takes gigabytes in small steps, and on a virtual
# machine the first touch of each 4 kB page is a costly fault. Clang then
# takes about a fifth less time (a syntax check of every source: 1093 s of
# processor time without, 800 s with); GCC, which keeps most of its memory
# outside malloc, about a tenth. Only the builds get it, not the programs
# the tests run.
build_tunables="GLIBC_TUNABLES=${GLIBC_TUNABLES:+$GLIBC_TUNABLES:}glibc.malloc.hugetlb=1"

# build <build dir> [cmake --build args...]
build() {
  local dir=$1; shift
  env "$build_tunables" cmake --build "$root/$dir" -j "$jobs" "$@"
}

# The build flavours, the same in every script so a build folder is never
# reconfigured with other flags. Line tables (-g1) are all that stack traces
# and sanitizer reports need. A unity build compiles all the sources of a
# target as one, so what they share is parsed and instantiated once (the
# interface library: 84 s as one, 133 s in batches of eight); with LLVM's
# linker it halved the normal build. The clang builds also share one
# precompiled header among their targets (Boost.Asio, fmt, spdlog, JSON,
# GoogleTest; Qt's module headers for the targets built on Qt): clang reads
# only what a source uses of it and instantiates its templates once, in the
# header. The normal build (GCC) precompiles nothing: GCC maps the whole
# header into every source (440 MB with Qt's) and instantiates at the end of
# each what the header's inline functions use, about 3 s a source even for
# an empty one; with every target one source, that cost more than it saved
# (four targets and what they need: 862 processor-s with the shared header,
# 452 s without).
#
# The normal build compiles its test programs with -O0 and without line
# tables: only the libraries they test are the product, and GCC takes about
# half the time for them (the sanitizer builds' reports keep their lines).
# Every build runs each test program whole (one start, one leak check)
# rather than once per test.
#
# The sanitizer builds compile with clang: unoptimised and instrumented, the
# Asio and Beast coroutine code takes clang under half of GCC's time (the
# WebSocket source: 88 s against 222 s), which halves both builds. The normal
# build stays on GCC, so every change is compiled by both.
# The test command's builds turn warnings into errors (LUMAPHORE_WERROR); a
# build configured by hand, and the one scripts/run.sh makes for a user, does
# not, so that a warning of another compiler or optimiser never stops it.
# The normal build's folder is shared with scripts/run.sh: only the test
# scripts name the option there, and the cache keeps it.
werror=(-DLUMAPHORE_WERROR=ON)
fast_build=(-DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=0 -DLUMAPHORE_WHOLE_TEST_PROGRAMS=ON)
shared_header=(-DLUMAPHORE_PCH=ON)
no_header=(-DLUMAPHORE_PCH=OFF -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON)
clang_build=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
release_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "${fast_build[@]}" "${no_header[@]}"
               "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
               "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
               "-DLUMAPHORE_TEST_PROGRAM_OPTIONS=-O0;-g0")
debug_flags=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1)
asan_flags=("${debug_flags[@]}" "${fast_build[@]}" "${shared_header[@]}" "${clang_build[@]}" "${werror[@]}" -DLUMAPHORE_SANITIZE=address,undefined)
tsan_flags=("${debug_flags[@]}" "${fast_build[@]}" "${shared_header[@]}" "${clang_build[@]}" "${werror[@]}" -DLUMAPHORE_SANITIZE=thread
            -DLUMAPHORE_TEST_LABELS=threads)
# Every source compiled alone and only checked (-fsyntax-only), as a build
# configured by hand with nothing but `cmake -S . -B build` compiles it:
# without the shared precompiled header and without unity batches (only
# Qt's module headers are precompiled, as such a build does for the targets
# built on Qt, and GoogleTest's; the check shares each among the targets):
# a source that does not include what it uses, which the other
# builds' shared header or batch partners would hide, fails here. Tests,
# tools, benchmarks and fuzz targets included; nothing is linked. The
# launcher leaves an empty object behind, so a later run checks only the
# sources whose text or headers changed.
includes_flags=("${clang_build[@]}" "${werror[@]}" -DCMAKE_UNITY_BUILD=OFF
                -DLUMAPHORE_SYNTAX_ONLY=ON -DLUMAPHORE_BENCH=ON
                "-DCMAKE_CXX_COMPILER_LAUNCHER=$root/scripts/syntax-only-cc"
                "-DCMAKE_C_COMPILER_LAUNCHER=$root/scripts/syntax-only-cc")
# Each fuzz target runs a fixed number of inputs. Optimised a little, as
# libFuzzer advises, it gets through them about five times faster than
# unoptimised; assertions stay on. The shared header and one unity source
# per target cut its build by a third.
fuzz_flags=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1"
            -DLUMAPHORE_PCH=ON -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=0
            "${clang_build[@]}" "${werror[@]}" -DLUMAPHORE_FUZZ=ON -DLUMAPHORE_TESTS=OFF)

# build_objects <build dir>: builds the object files of the targets and
# nothing else (the syntax check's objects are empty and cannot be linked):
# one for each source (a library source that a fuzz target compiles again
# is checked once), none for the sources Qt's code generators write.
build_objects() {
  local dir="$root/$1"
  # <folder>/CMakeFiles/<target>.dir/<source path from the folder, ".." as "__">.o
  ninja -C "$dir" -t targets all |
    sed -n -e '/_autogen\//d' -e '/\/\.rcc\//d' -e 's/^\([^:]*\.o\): C[X]*_COMPILER__.*/\1/p' |
    awk '{
      split($0, at, "/CMakeFiles/"); rel = at[2]; sub(/^[^\/]*\.dir\//, "", rel)
      n = split(at[1] "/" rel, part, "/"); depth = 0
      for (i = 1; i <= n; i++) {
        if (part[i] == "__") depth--; else if (part[i] != "" && part[i] != ".") path[++depth] = part[i]
      }
      key = ""; for (i = 1; i <= depth; i++) key = key "/" path[i]
      if (!(key in seen)) { seen[key] = 1; print }
    }' > "$dir/objects.txt"
  xargs -a "$dir/objects.txt" env "$build_tunables" ninja -C "$dir" -j "$jobs"
}
