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

# The build flavours, the same in every script so a build folder is never
# reconfigured with other flags. Line tables (-g1) are all that stack traces
# and sanitizer reports need; with them, the precompiled header shared by the
# targets of a build (Boost.Asio, fmt, spdlog, JSON, GoogleTest) cuts the
# compile time of a Boost-heavy test program to between a quarter and a
# sixth. A unity build compiles all the sources of a target as one, so what
# they share is parsed and instantiated once (the interface library: 84 s as
# one, 133 s in batches of eight); with one shared Qt header and LLVM's
# linker it halved the normal build again. The clang builds share their
# headers the same way (clang also instantiates the header's templates once,
# in the header).
#
# The normal build compiles its test programs with -O0: only the libraries
# they test are the product, and GCC takes about half the time for them.
# Every build runs each test program whole (one start, one leak check)
# rather than once per test.
#
# The sanitizer builds compile with clang: unoptimised and instrumented, the
# Asio and Beast coroutine code takes clang under half of GCC's time (the
# WebSocket source: 88 s against 222 s), which halves both builds. The normal
# build stays on GCC, so every change is compiled by both.
fast_build=(-DLUMAPHORE_PCH=ON -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=0
            -DLUMAPHORE_WHOLE_TEST_PROGRAMS=ON)
clang_build=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
release_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "${fast_build[@]}"
               "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
               "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
               -DLUMAPHORE_TEST_PROGRAM_OPTIONS=-O0)
debug_flags=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1)
asan_flags=("${debug_flags[@]}" "${fast_build[@]}" "${clang_build[@]}" -DLUMAPHORE_SANITIZE=address,undefined)
tsan_flags=("${debug_flags[@]}" "${fast_build[@]}" "${clang_build[@]}" -DLUMAPHORE_SANITIZE=thread
            -DLUMAPHORE_TEST_LABELS=threads)
# Each fuzz target runs a fixed number of inputs. Optimised a little, as
# libFuzzer advises, it gets through them about five times faster than
# unoptimised; assertions stay on. The shared header and one unity source
# per target cut its build by a third.
fuzz_flags=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1"
            -DLUMAPHORE_PCH=ON -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=0
            "${clang_build[@]}" -DLUMAPHORE_FUZZ=ON -DLUMAPHORE_TESTS=OFF)
