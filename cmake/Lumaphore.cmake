# Helpers shared by every target of the project.
#
#   lumaphore_library(NAME <target> [HEADER_ONLY] SOURCES ... DEPS ... PRIVATE_DEPS ...)
#       A library in the current folder with public headers under include/.
#   lumaphore_tests(NAME <target> SOURCES ... DEPS ... [LABELS ...])
#       A GoogleTest executable; each test becomes a ctest entry.
#       Give LABELS threads for suites that also run under ThreadSanitizer.
#   lumaphore_fuzzer(NAME <target> SOURCES ... DEPS ... [RUNS n])
#       A libFuzzer target (fuzz build only), run by ctest over fuzz/corpus/<name>.
#   lumaphore_bench(NAME <target> SOURCES ... DEPS ...)
#       A Google Benchmark executable (bench build only).
#   lumaphore_qt_headers(<target> [TESTS])
#       Precompiles Qt's module headers (and QtTest's and GoogleTest's with
#       TESTS) for a target built on Qt.
#
# With -DLUMAPHORE_PCH=ON (GCC and clang), at the end of the configure step every static
# library and every GoogleTest executable of the project reuses one
# precompiled header of the configuration (the standard library, fmt, spdlog, nlohmann-json, the core of
# Boost.Asio; GoogleTest for the test programs). A target opts out by having
# its own (target_precompile_headers), or with
# set_target_properties(<target> PROPERTIES LUMAPHORE_NO_PCH ON). Targets built
# on Qt (those given to lumaphore_qt_headers and those linking Qt or a library
# of ours built on it) reuse a second one that adds Qt's module headers.
#
# LUMAPHORE_TEST_LABELS limits the suites of a configuration to those labels;
# the target lumaphore_test_suites builds every test program defined.

# Warnings are errors only where asked for: the test command turns this on.
# Off by default, so that a build configured by hand, optimised or with another
# compiler, builds: GCC's optimiser warns inside the standard library's string
# code and Asio's coroutine frames (-Wrestrict, -Wstringop-overflow,
# -Warray-bounds, -Wmismatched-new-delete) at -O2 and above.
option(LUMAPHORE_WERROR "Turn warnings into errors" OFF)
set(LUMAPHORE_WARNINGS -Wall -Wextra)
if(LUMAPHORE_WERROR)
  list(APPEND LUMAPHORE_WARNINGS -Werror)
endif()

# The start of an end-to-end test's command that runs it in a network
# namespace of its own, with loopback and a private link besides: the engine
# gathers candidates as the product does (no loopback). The first word after
# it is the program, the rest its arguments.
set(LUMAPHORE_WITH_LINK unshare -n sh -c "ip link set lo up && ip link add lma type veth peer name lmb && ip addr add 10.213.0.1/24 dev lma && ip addr add 10.213.0.2/24 dev lmb && ip link set lma up && ip link set lmb up && exec \"$0\" \"$@\"")

# Asio without its deprecated handler hooks allocates its operations another
# way: every source of a program has to see the same Asio, or the linker keeps
# one of two different definitions of the same inline functions.
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED)

# Off by default: with full debug information (-g) the shared header is over
# 200 MB and made small sources slower to compile. The scripts' clang builds
# use it, with line tables only (-g1); GCC reads all of it into every source,
# which costs more than it saves once a target is one unity source.
option(LUMAPHORE_PCH "Share a precompiled header between the targets of a build" OFF)
if(LUMAPHORE_PCH)
  # The header is valid only where the macros it tests are the same: the
  # packages found through pkg-config compile with -pthread (_REENTRANT), so
  # every source does.
  add_compile_options(-pthread)
endif()
# Every source compiled alone, stopping after the checks (-fsyntax-only):
# the test command builds the objects of such a configuration, without the
# shared header and without unity batches, so that a source that does not
# include what it uses fails there, whatever the other builds' shared header
# or batch partners bring in. Nothing is written, so nothing can be linked:
# build only the objects (scripts/test.sh names them). The fuzz targets'
# sources are compiled too.
#
# The test programs of such a configuration share one precompiled
# GoogleTest (and GoogleMock) header: every test source includes them, and
# parsing them took a good part of the check's time. Like the shared header
# of LUMAPHORE_PCH, it asks every source for -pthread (it changes no
# declaration) and every test program that reuses it for -fPIC.
option(LUMAPHORE_SYNTAX_ONLY "Only check the syntax of every source" OFF)
if(LUMAPHORE_SYNTAX_ONLY)
  add_compile_options(-fsyntax-only)
  if(NOT LUMAPHORE_PCH)
    add_compile_options(-pthread)
  endif()
endif()
set(LUMAPHORE_TEST_LABELS "" CACHE STRING "Only define the test suites with one of these labels (all when empty)")

# Every test of a GoogleTest program is a test of its own by default, so
# `ctest -R <test>` picks one. The test command runs each program whole
# instead (LUMAPHORE_WHOLE_TEST_PROGRAMS=ON): a sanitized program takes a
# quarter to half a second to start and to check for leaks at its exit, and
# about a thousand starts cost more than the tests themselves.
option(LUMAPHORE_WHOLE_TEST_PROGRAMS "One ctest entry per GoogleTest program, not per test" OFF)

# Compile options of the GoogleTest programs alone (and of the precompiled
# headers they share), after the build type's: an optimised build compiles
# its test programs with -O0 this way, since only the libraries they test
# are the product.
set(LUMAPHORE_TEST_PROGRAM_OPTIONS "" CACHE STRING "Extra compile options of the test programs")

# A unity build (-DCMAKE_UNITY_BUILD=ON, as the scripts build) compiles the
# sources of a target in batches; the sources then are not the main file, for
# which GCC warns about types with members of file-local types.
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-subobject-linkage)
endif()

# LLVM's linker links the test programs several times faster than the GNU one.
find_program(LUMAPHORE_LLD ld.lld)
option(LUMAPHORE_USE_LLD "Link with ld.lld when it is installed" ON)
if(LUMAPHORE_USE_LLD AND LUMAPHORE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

if(LUMAPHORE_SANITIZE)
  add_compile_options(-fsanitize=${LUMAPHORE_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  if(LUMAPHORE_SANITIZE MATCHES "undefined" AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Clang 14 cannot emit the function-type check's prologue for the parts of
    # a coroutine ("Cannot represent a difference across sections"); GCC has
    # no such check, so both compilers check the same.
    add_compile_options(-fno-sanitize=function)
  endif()
  add_link_options(-fsanitize=${LUMAPHORE_SANITIZE})
  # Programs are linked at a fixed address: a sanitized test program holds
  # millions of pointers the loader would otherwise relocate at every start,
  # and every test is a start of its program.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
  # The sanitizer runtimes of clang 14 and GCC 12 find a library's
  # thread-local block by a header glibc no longer writes. glibc allocates
  # the block with malloc when the library was loaded after start, as
  # GnuTLS (under libnice) and com_err (under libsoup) are by the WebRTC
  # stack's plugins; a block that starts 16 bytes into a page is then read as
  # a garbage range. The leak check at exit crashes scanning it ("Tracer
  # caught signal 11"); ThreadSanitizer resets shadow memory over it.
  # Programs load these libraries at start instead, which puts their blocks
  # in the static area the runtimes know.
  find_library(LUMAPHORE_GNUTLS_RUNTIME libgnutls.so.30)
  find_library(LUMAPHORE_COM_ERR_RUNTIME libcom_err.so.2)
  set(startup_libraries "")
  foreach(found IN ITEMS LUMAPHORE_GNUTLS_RUNTIME LUMAPHORE_COM_ERR_RUNTIME)
    if(${found})
      list(APPEND startup_libraries ${${found}})
    endif()
  endforeach()
  if(startup_libraries)
    list(JOIN startup_libraries "," startup_libraries)
    add_link_options(
      "$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:LINKER:--push-state,--no-as-needed,${startup_libraries},--pop-state>")
  endif()
endif()
if(LUMAPHORE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "LUMAPHORE_FUZZ needs clang (CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

function(lumaphore_library)
  cmake_parse_arguments(L "HEADER_ONLY" "NAME" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(L_HEADER_ONLY)
    add_library(${L_NAME} INTERFACE)
    target_include_directories(${L_NAME} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${L_NAME} INTERFACE ${L_DEPS})
  else()
    add_library(${L_NAME} STATIC ${L_SOURCES})
    target_include_directories(${L_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                         PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${L_NAME} PUBLIC ${L_DEPS} PRIVATE ${L_PRIVATE_DEPS})
    target_compile_options(${L_NAME} PRIVATE ${LUMAPHORE_WARNINGS})
  endif()
endfunction()

function(lumaphore_tests)
  cmake_parse_arguments(T "" "NAME" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT LUMAPHORE_TESTS OR LUMAPHORE_FUZZ OR NOT T_SOURCES)
    return()
  endif()
  if(LUMAPHORE_TEST_LABELS)
    set(wanted FALSE)
    foreach(label IN LISTS T_LABELS)
      if(label IN_LIST LUMAPHORE_TEST_LABELS)
        set(wanted TRUE)
      endif()
    endforeach()
    if(NOT wanted)
      return()
    endif()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_options(${T_NAME} PRIVATE ${LUMAPHORE_WARNINGS} ${LUMAPHORE_TEST_PROGRAM_OPTIONS})
  if(LUMAPHORE_WHOLE_TEST_PROGRAMS)
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    if(T_LABELS)
      set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
    endif()
  else()
    set(props "")
    if(T_LABELS)
      set(props PROPERTIES LABELS "${T_LABELS}")
    endif()
    gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 ${props})
  endif()
  set_property(GLOBAL APPEND PROPERTY LUMAPHORE_TEST_SUITES ${T_NAME})
endfunction()

function(lumaphore_fuzzer)
  cmake_parse_arguments(F "" "NAME;RUNS" "SOURCES;DEPS" ${ARGN})
  if(LUMAPHORE_SYNTAX_ONLY AND NOT LUMAPHORE_FUZZ)
    # Its sources are checked with the others' (compiled, never linked).
    add_library(${F_NAME} OBJECT ${F_SOURCES})
    target_link_libraries(${F_NAME} PRIVATE ${F_DEPS})
    target_compile_options(${F_NAME} PRIVATE ${LUMAPHORE_WARNINGS})
    return()
  endif()
  if(NOT LUMAPHORE_FUZZ)
    return()
  endif()
  if(NOT F_RUNS)
    set(F_RUNS ${LUMAPHORE_FUZZ_RUNS})
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_DEPS})
  target_compile_options(${F_NAME} PRIVATE ${LUMAPHORE_WARNINGS})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  set(corpus ${PROJECT_SOURCE_DIR}/fuzz/corpus/${F_NAME})
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}.corpus)
  # The committed seeds are read only; new inputs go to a scratch folder.
  # Length control is off so large inputs are tried from the start (parsers
  # of JSON replies only show their depth and size faults on long inputs);
  # the time cap keeps a slow machine inside the test's time-out.
  add_test(NAME fuzz.${F_NAME}
           COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
                   $<TARGET_FILE:${F_NAME}> -runs=${F_RUNS} -seed=1 -max_len=65536
                   -len_control=0 -max_total_time=420
                   -rss_limit_mb=2048 ${work} ${corpus})
  set_tests_properties(fuzz.${F_NAME} PROPERTIES TIMEOUT 600 LABELS fuzz
                       FIXTURES_REQUIRED fuzzdir.${F_NAME})
  add_test(NAME fuzzdir.${F_NAME} COMMAND ${CMAKE_COMMAND} -E make_directory ${work} ${corpus})
  set_tests_properties(fuzzdir.${F_NAME} PROPERTIES FIXTURES_SETUP fuzzdir.${F_NAME})
  set_property(GLOBAL APPEND PROPERTY LUMAPHORE_FUZZERS ${F_NAME})
endfunction()

function(lumaphore_qt_headers target)
  cmake_parse_arguments(Q "TESTS" "" "" ${ARGN})
  if(LUMAPHORE_PCH)
    return()  # the end of the configure step gives it the build's shared Qt header
  endif()
  if(LUMAPHORE_SYNTAX_ONLY)
    # The check gives every such target one shared header of the same modules
    # at the end of the configure step.
    if(Q_TESTS)
      set_property(GLOBAL APPEND PROPERTY LUMAPHORE_CHECK_QT_TEST_USERS ${target})
    else()
      set_property(GLOBAL APPEND PROPERTY LUMAPHORE_CHECK_QT_USERS ${target})
    endif()
    return()
  endif()
  set(headers <QtCore/QtCore> <QtGui/QtGui> <QtWidgets/QtWidgets>)
  if(Q_TESTS)
    list(APPEND headers <QtTest/QtTest> <gtest/gtest.h>)
  endif()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()

function(lumaphore_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT LUMAPHORE_BENCH)
    return()
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_DEPS} benchmark::benchmark)
  target_compile_options(${B_NAME} PRIVATE ${LUMAPHORE_WARNINGS})
  set_property(GLOBAL APPEND PROPERTY LUMAPHORE_BENCHES ${B_NAME})
endfunction()

# ---------------------------------------------------------------------------
# End of the configure step (deferred to the end of the top-level CMakeLists).

# Every build-system target of <dir> and of the folders below it.
function(_lumaphore_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _lumaphore_targets_below(${sub} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The headers every target may precompile: what many sources include and what
# is slow to parse. Only headers of packages that are found.
function(_lumaphore_pch_setup)
  set(headers
    <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint>
    <cstdlib> <cstring> <deque> <filesystem> <fstream> <functional> <map> <memory>
    <mutex> <optional> <set> <span> <string> <string_view> <thread> <utility>
    <variant> <vector>)
  set(deps "")
  set(defs "")
  foreach(pkg fmt spdlog nlohmann_json)
    find_package(${pkg} QUIET)
  endforeach()
  find_package(Boost 1.81 QUIET)
  if(TARGET fmt::fmt)
    list(APPEND headers <fmt/format.h>)
    list(APPEND deps fmt::fmt)
  endif()
  if(TARGET spdlog::spdlog)
    list(APPEND headers <spdlog/spdlog.h>)
    list(APPEND deps spdlog::spdlog)
  endif()
  if(TARGET nlohmann_json::nlohmann_json)
    list(APPEND headers <nlohmann/json.hpp>)
    list(APPEND deps nlohmann_json::nlohmann_json)
  endif()
  if(TARGET Boost::headers)
    list(APPEND headers
      <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
      <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
      <boost/asio/experimental/awaitable_operators.hpp> <boost/asio/io_context.hpp>
      <boost/asio/ip/tcp.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp>
      <boost/asio/strand.hpp> <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>)
    list(APPEND deps Boost::headers)
  endif()
  # Macros the packages' headers test must be the same in every target that
  # reuses the header, or GCC ignores it: every reuser gets the packages' own.
  foreach(dep IN LISTS deps)
    get_target_property(dep_defs ${dep} INTERFACE_COMPILE_DEFINITIONS)
    if(dep_defs)
      list(APPEND defs ${dep_defs})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES defs)

  set(anchor ${CMAKE_BINARY_DIR}/lumaphore_pch.cpp)
  file(CONFIGURE OUTPUT ${anchor} CONTENT "// Anchor of the shared precompiled header.\n")
  set(tsan_opts "")
  if(LUMAPHORE_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set(tsan_opts -Wno-tsan)
  endif()

  # Static libraries are built with -fPIC.
  add_library(lumaphore_pch OBJECT EXCLUDE_FROM_ALL ${anchor})
  target_link_libraries(lumaphore_pch PRIVATE ${deps})
  target_compile_definitions(lumaphore_pch PRIVATE ${defs})
  target_compile_options(lumaphore_pch PRIVATE ${LUMAPHORE_WARNINGS} ${tsan_opts})
  target_precompile_headers(lumaphore_pch PRIVATE ${headers})
  set_property(GLOBAL PROPERTY LUMAPHORE_PCH_DEFS ${defs})

  # Test programs are executables (-fPIE) and add GoogleTest.
  if(TARGET GTest::gtest_main)
    add_executable(lumaphore_pch_tests EXCLUDE_FROM_ALL ${anchor})
    target_link_libraries(lumaphore_pch_tests PRIVATE ${deps} GTest::gtest_main)
    target_compile_definitions(lumaphore_pch_tests PRIVATE ${defs})
    target_compile_options(lumaphore_pch_tests PRIVATE ${LUMAPHORE_WARNINGS} ${tsan_opts})
    target_compile_options(lumaphore_pch_tests PRIVATE -fPIC ${LUMAPHORE_TEST_PROGRAM_OPTIONS})
    target_precompile_headers(lumaphore_pch_tests PRIVATE ${headers} <gtest/gtest.h>)
  endif()

  # The same with Qt's module headers, for the targets built on Qt (Qt makes
  # its users -fPIC, libraries and programs alike).
  find_package(Qt6 QUIET COMPONENTS Core Gui Widgets)
  if(TARGET Qt6::Widgets)
    set(qt_defs QT_CORE_LIB QT_GUI_LIB QT_WIDGETS_LIB)
    set(qt_headers ${headers} <QtCore/QtCore> <QtGui/QtGui> <QtWidgets/QtWidgets>)
    add_library(lumaphore_qt_pch OBJECT EXCLUDE_FROM_ALL ${anchor})
    target_link_libraries(lumaphore_qt_pch PRIVATE ${deps} Qt6::Widgets)
    target_compile_definitions(lumaphore_qt_pch PRIVATE ${defs} ${qt_defs})
    target_compile_options(lumaphore_qt_pch PRIVATE ${LUMAPHORE_WARNINGS} ${tsan_opts})
    target_precompile_headers(lumaphore_qt_pch PRIVATE ${qt_headers})
    set_property(GLOBAL PROPERTY LUMAPHORE_QT_PCH_DEFS ${defs} ${qt_defs})
    # Not QtTest: its users define the folder of each test program.
    if(TARGET GTest::gtest_main)
      add_executable(lumaphore_qt_pch_tests EXCLUDE_FROM_ALL ${anchor})
      target_link_libraries(lumaphore_qt_pch_tests PRIVATE ${deps} Qt6::Widgets GTest::gtest_main)
      target_compile_definitions(lumaphore_qt_pch_tests PRIVATE ${defs} ${qt_defs})
      target_compile_options(lumaphore_qt_pch_tests PRIVATE ${LUMAPHORE_WARNINGS} ${tsan_opts} -fPIC
                             ${LUMAPHORE_TEST_PROGRAM_OPTIONS})
      target_precompile_headers(lumaphore_qt_pch_tests PRIVATE ${qt_headers} <gtest/gtest.h>)
      set_property(GLOBAL PROPERTY LUMAPHORE_QT_PCH_TESTS_DEFS ${defs} ${qt_defs})
    endif()
  endif()
endfunction()

# _lumaphore_use_pch(<target> <owner> [<property naming the owner's definitions>])
function(_lumaphore_use_pch target owner)
  if(ARGC GREATER 2)
    get_property(defs GLOBAL PROPERTY ${ARGV2})
    target_compile_definitions(${target} PRIVATE ${defs})
  endif()
  set_target_properties(${target} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM ${owner})
  add_dependencies(${target} ${owner})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    # Qt's targets make their users -fPIC; the header and every program that
    # reuses it are compiled alike.
    target_compile_options(${target} PRIVATE -fPIC)
  endif()
endfunction()

# The syntax check's Qt headers: one precompiled header of Qt's module
# headers for the libraries and programs built on Qt, and one that adds
# GoogleTest's for their test programs, instead of one for each target as a
# build configured by hand makes (each took seconds to write). Not QtTest:
# its users define the folder of each test program, so a test source includes
# it itself, as the builds with the shared header need.
function(_lumaphore_check_qt_headers)
  find_package(Qt6 QUIET COMPONENTS Core Gui Widgets)
  foreach(kind QT QT_TEST)
    get_property(users GLOBAL PROPERTY LUMAPHORE_CHECK_${kind}_USERS)
    if(NOT users OR NOT TARGET Qt6::Widgets)
      continue()
    endif()
    string(TOLOWER "lumaphore_check_${kind}" owner)
    set(anchor ${CMAKE_BINARY_DIR}/${owner}.cpp)
    file(CONFIGURE OUTPUT ${anchor} CONTENT "// Anchor of a precompiled header of the syntax check.\n")
    set(headers <QtCore/QtCore> <QtGui/QtGui> <QtWidgets/QtWidgets>)
    add_library(${owner} OBJECT EXCLUDE_FROM_ALL ${anchor})
    target_link_libraries(${owner} PRIVATE Qt6::Widgets)
    if(kind STREQUAL "QT_TEST")
      target_link_libraries(${owner} PRIVATE GTest::gmock GTest::gtest)
      list(APPEND headers <gtest/gtest.h> <gmock/gmock.h>)
    endif()
    target_compile_options(${owner} PRIVATE ${LUMAPHORE_WARNINGS})
    target_precompile_headers(${owner} PRIVATE ${headers})
    foreach(target IN LISTS users)
      _lumaphore_use_pch(${target} ${owner})
    endforeach()
  endforeach()
endfunction()

# The syntax check's GoogleTest header, reused by every GoogleTest program
# among `targets` that has no precompiled header of its own (those built on
# Qt precompile GoogleTest with Qt's module headers, as a build configured
# by hand does).
function(_lumaphore_check_gtest_header targets)
  if(NOT TARGET GTest::gmock)
    return()
  endif()
  set(anchor ${CMAKE_BINARY_DIR}/lumaphore_check_gtest.cpp)
  file(CONFIGURE OUTPUT ${anchor} CONTENT "// Anchor of the syntax check's GoogleTest header.\n")
  add_library(lumaphore_check_gtest OBJECT EXCLUDE_FROM_ALL ${anchor})
  target_link_libraries(lumaphore_check_gtest PRIVATE GTest::gmock GTest::gtest)
  target_compile_options(lumaphore_check_gtest PRIVATE ${LUMAPHORE_WARNINGS} -fPIC)
  target_precompile_headers(lumaphore_check_gtest PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(links ${target} LINK_LIBRARIES)
    get_target_property(own ${target} PRECOMPILE_HEADERS)
    get_target_property(reuse ${target} PRECOMPILE_HEADERS_REUSE_FROM)
    if(NOT type STREQUAL "EXECUTABLE" OR NOT links MATCHES "GTest::" OR own OR reuse)
      continue()
    endif()
    _lumaphore_use_pch(${target} lumaphore_check_gtest)
  endforeach()
endfunction()

function(_lumaphore_finish)
  _lumaphore_targets_below(${CMAKE_SOURCE_DIR} targets)

  # Every GoogleTest program gets the test programs' options, those made
  # without lumaphore_tests too (the end-to-end programs); the test programs'
  # shared header below is compiled with them.
  get_property(suites GLOBAL PROPERTY LUMAPHORE_TEST_SUITES)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(links ${target} LINK_LIBRARIES)
    if(type STREQUAL "EXECUTABLE" AND links MATCHES "GTest::" AND NOT target IN_LIST suites)
      target_compile_options(${target} PRIVATE ${LUMAPHORE_TEST_PROGRAM_OPTIONS})
    endif()
  endforeach()

  if(LUMAPHORE_PCH)
    _lumaphore_pch_setup()
    # What links one of these is built on Qt.
    set(qt_users "Qt6::|lumaphore::(toolkit|toolkit_testing|ui_kit|app)(;|$)|lumaphore_(toolkit|ui_kit|app|shell_core)(;|$)")
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      get_target_property(imported ${target} IMPORTED)
      get_target_property(own ${target} PRECOMPILE_HEADERS)
      get_target_property(reuse ${target} PRECOMPILE_HEADERS_REUSE_FROM)
      get_target_property(automoc ${target} AUTOMOC)
      get_target_property(autouic ${target} AUTOUIC)
      get_target_property(opt_out ${target} LUMAPHORE_NO_PCH)
      get_target_property(sources ${target} SOURCES)
      get_target_property(links ${target} LINK_LIBRARIES)
      get_target_property(visibility ${target} CXX_VISIBILITY_PRESET)
      if(imported OR own OR reuse OR autouic OR opt_out OR NOT sources
         OR target MATCHES "^lumaphore_(qt_)?pch")
        continue()
      endif()
      # Clang takes a header only where the default symbol visibility is the
      # same as when it was compiled.
      if(visibility AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        continue()
      endif()
      # C sources would need a C header of their own.
      list(FILTER sources INCLUDE REGEX "\\.c$")
      if(sources)
        continue()
      endif()
      set(gtest FALSE)
      if(type STREQUAL "EXECUTABLE" AND links MATCHES "GTest::")
        set(gtest TRUE)
      endif()
      if(automoc OR links MATCHES "${qt_users}")
        if(NOT TARGET lumaphore_qt_pch)
          continue()
        endif()
        if(gtest AND TARGET lumaphore_qt_pch_tests)
          _lumaphore_use_pch(${target} lumaphore_qt_pch_tests LUMAPHORE_QT_PCH_TESTS_DEFS)
        elseif(type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$")
          _lumaphore_use_pch(${target} lumaphore_qt_pch LUMAPHORE_QT_PCH_DEFS)
        endif()
      elseif(type STREQUAL "STATIC_LIBRARY")
        _lumaphore_use_pch(${target} lumaphore_pch LUMAPHORE_PCH_DEFS)
      elseif(gtest AND TARGET lumaphore_pch_tests)
        _lumaphore_use_pch(${target} lumaphore_pch_tests LUMAPHORE_PCH_DEFS)
      endif()
    endforeach()
  endif()

  if(LUMAPHORE_SYNTAX_ONLY AND NOT LUMAPHORE_PCH)
    _lumaphore_check_qt_headers()
    _lumaphore_check_gtest_header("${targets}")
  endif()

  # Every test program of the configuration: the suites and, unless the
  # suites are limited to some labels, the other GoogleTest programs.
  get_property(suites GLOBAL PROPERTY LUMAPHORE_TEST_SUITES)
  if(NOT LUMAPHORE_TEST_LABELS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      get_target_property(links ${target} LINK_LIBRARIES)
      if(type STREQUAL "EXECUTABLE" AND links MATCHES "GTest::" AND NOT target MATCHES "^lumaphore_pch")
        list(APPEND suites ${target})
      endif()
    endforeach()
    list(REMOVE_DUPLICATES suites)
  endif()
  add_custom_target(lumaphore_test_suites)
  if(suites)
    add_dependencies(lumaphore_test_suites ${suites})
  endif()
endfunction()

cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _lumaphore_finish)
