# Shared by the build scripts: the project root, the job count and a configure helper.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)

# configure <build dir> [cmake args...]
configure() {
  local dir=$1; shift
  cmake -S "$root" -B "$root/$dir" -G Ninja -Wno-dev "$@" >/dev/null
}

# The build flavours, the same in every script so a build folder is never
# reconfigured with other flags. Line tables (-g1) are all that stack traces
# and sanitizer reports need; with them, the precompiled header shared by the
# targets of a build (Boost.Asio, fmt, spdlog, JSON, GoogleTest) cuts the
# compile time of a Boost-heavy test program to between a quarter and a
# sixth. A unity build compiles the sources of a target in batches of eight,
# so what they share is parsed and instantiated once per batch; with one
# shared Qt header and LLVM's linker it halved the normal build again. The
# fuzz build (clang) uses neither.
fast_build=(-DLUMAPHORE_PCH=ON -DCMAKE_UNITY_BUILD=ON)
release_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "${fast_build[@]}"
               "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
               "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
debug_flags=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1)
asan_flags=("${debug_flags[@]}" "${fast_build[@]}" -DLUMAPHORE_SANITIZE=address,undefined)
tsan_flags=("${debug_flags[@]}" "${fast_build[@]}" -DLUMAPHORE_SANITIZE=thread -DLUMAPHORE_TEST_LABELS=threads)
