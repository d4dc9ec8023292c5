# Generates the user interface's engine bindings from the engine's function
# table (LUMAPHORE_ENGINE_FUNCTIONS in the shared boundary header) and the
# list of bound functions (engine_bindings.txt): the argument records, the
# abstract API, its implementation over the C boundary, the fake API for
# screen tests and the free functions of the identity, input and video files.
# Types are not spelled here: the generated code names them through
# Function<id> of the boundary's C++ view, so they cannot drift.
#
#   lumaphore_generate_engine_bindings(<boundary.h> <bound list> <output dir>)

function(_lumaphore_camel out snake upper_first)
  string(REPLACE "_" ";" parts "${snake}")
  set(result "")
  set(first TRUE)
  foreach(part IN LISTS parts)
    if(first AND NOT upper_first)
      string(APPEND result "${part}")
    else()
      string(SUBSTRING "${part}" 0 1 head)
      string(SUBSTRING "${part}" 1 -1 tail)
      string(TOUPPER "${head}" head)
      string(APPEND result "${head}${tail}")
    endif()
    set(first FALSE)
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

function(_lumaphore_write_if_changed path content)
  set(tmp "${path}.tmp")
  file(WRITE "${tmp}" "${content}")
  configure_file("${tmp}" "${path}" COPYONLY)
  file(REMOVE "${tmp}")
endfunction()

function(lumaphore_generate_engine_bindings boundary_header bound_list out_dir)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${boundary_header}" "${bound_list}")
  file(READ "${boundary_header}" header)
  string(REPLACE "\\\n" " " header "${header}")
  string(REGEX MATCHALL "X\\(([0-9]+), ([a-z_]+), ([A-Z]+), \\(([^)]*)\\),[ ]+([^,]+), ([^,]+),[ ]+\"([^\"]*)\"\\)"
         rows "${header}")
  foreach(row IN LISTS rows)
    string(REGEX MATCH "X\\(([0-9]+), ([a-z_]+), ([A-Z]+), \\(([^)]*)\\),[ ]+([^,]+), ([^,]+),[ ]+\"([^\"]*)\"\\)"
           _ "${row}")
    set(fn_${CMAKE_MATCH_2}_id "${CMAKE_MATCH_1}")
    set(fn_${CMAKE_MATCH_2}_mode "${CMAKE_MATCH_3}")
    set(fn_${CMAKE_MATCH_2}_args "${CMAKE_MATCH_4}")
    set(fn_${CMAKE_MATCH_2}_names "${CMAKE_MATCH_7}")
  endforeach()

  file(STRINGS "${bound_list}" bound_lines REGEX "^[a-z]")
  set(banner "// Generated from the engine's function table by generate_bindings.cmake; do not edit.\n")
  set(args_structs "")
  set(api_decls "")
  set(impl_decls "")
  set(impl_defs "")
  set(fake_handlers "")
  set(fake_calls "")
  set(fake_streams "")
  set(fake_defs "")
  set(ids "")
  set(names "")
  set(free_identity "")
  set(free_input "")
  set(free_video "")
  foreach(line IN LISTS bound_lines)
    string(REGEX MATCH "^([a-z_]+)[ ]+([a-z-]+)" _ "${line}")
    set(name "${CMAKE_MATCH_1}")
    set(file "${CMAKE_MATCH_2}")
    if(NOT DEFINED fn_${name}_id)
      message(FATAL_ERROR "engine_bindings.txt: ${name} is not in the engine's function table")
    endif()
    set(id "${fn_${name}_id}")
    _lumaphore_camel(camel "${name}" FALSE)
    _lumaphore_camel(pascal "${name}" TRUE)
    set(args_type "${pascal}Args")
    string(APPEND ids "${id}, ")
    string(APPEND names "\"${camel}\", ")

    # The kind of call and its return type.
    if(fn_${name}_args MATCHES "^stream<")
      set(kind stream)
      set(ret "toolkit::Stream<StreamItem<${id}>>")
    elseif(fn_${name}_mode STREQUAL "SYNC")
      set(kind sync)
      set(ret "EngineResult<Ok<${id}>>")
    else()
      set(kind async)
      set(ret "toolkit::Future<EngineResult<Ok<${id}>>>")
    endif()

    # Named parameters: one field per argument, in wire order.
    set(fields "")
    set(pass "")
    set(all_optional TRUE)
    set(has_params FALSE)
    if(NOT kind STREQUAL "stream" AND NOT fn_${name}_names STREQUAL "")
      set(has_params TRUE)
      string(REPLACE "," ";" arg_names "${fn_${name}_names}")
      string(REGEX MATCHALL "[a-zA-Z0-9_]+(<[a-zA-Z0-9_]+>)?" arg_types "${fn_${name}_args}")
      set(index 0)
      foreach(arg IN LISTS arg_names)
        list(GET arg_types ${index} type)
        if(NOT type MATCHES "^opt<")
          set(all_optional FALSE)
        endif()
        _lumaphore_camel(param "${arg}" FALSE)
        string(APPEND fields "  Arg<${id}, ${index}> ${param}{};\n")
        if(pass STREQUAL "")
          set(pass "a.${param}")
        else()
          string(APPEND pass ", a.${param}")
        endif()
        math(EXPR index "${index} + 1")
      endforeach()
    endif()
    string(APPEND args_structs "// ${name} (${id})\nstruct ${args_type} {\n${fields}  bool operator==(const ${args_type}&) const = default;\n};\n")

    if(has_params)
      set(params "const ${args_type}& args")
      set(params_a "const ${args_type}& a")
      set(call_args "args")
      if(all_optional)
        set(free_params "const ${args_type}& args = {}")
      else()
        set(free_params "const ${args_type}& args")
      endif()
      set(handler_sig "${ret}(const ${args_type}&)")
      set(record "calls.${camel}.push_back(a);")
      set(handler_call "handlers.${camel}(a)")
    else()
      set(params "")
      set(params_a "")
      set(call_args "")
      set(free_params "")
      set(handler_sig "${ret}()")
      set(record "calls.${camel}.push_back({});")
      set(handler_call "handlers.${camel}()")
    endif()

    string(APPEND api_decls "  virtual ${ret} ${camel}(${params}) = 0;\n")
    string(APPEND impl_decls "  ${ret} ${camel}(${params}) override;\n")
    if(kind STREQUAL "stream")
      string(APPEND impl_defs "${ret} EngineApiImpl::${camel}() { return call_stream<${id}>(); }\n")
    else()
      string(APPEND impl_defs "${ret} EngineApiImpl::${camel}(${params_a}) { return call_${kind}<${id}>(${pass}); }\n")
    endif()

    string(APPEND fake_calls "    std::vector<${args_type}> ${camel};\n")
    string(APPEND fake_handlers "    std::function<${handler_sig}> ${camel};\n")
    if(kind STREQUAL "stream")
      string(APPEND fake_streams "    toolkit::StreamController<StreamItem<${id}>> ${camel};\n")
      string(APPEND fake_defs "  ${ret} ${camel}() override {\n    recorded(\"${camel}\", [&] { ${record} });\n    return streams.${camel}.stream();\n  }\n")
    else()
      string(APPEND fake_defs "  ${ret} ${camel}(${params_a}) override {\n    recorded(\"${camel}\", [&] { ${record} });\n    if (handlers.${camel}) return ${handler_call};\n    return fake_${kind}_default<Ok<${id}>>();\n  }\n")
    endif()

    if(NOT file STREQUAL "-")
      if(kind STREQUAL "stream")
        set(fallback "not_initialised_stream<StreamItem<${id}>>()")
      else()
        set(fallback "not_initialised_${kind}<Ok<${id}>>()")
      endif()
      string(APPEND free_${file} "// ${name} (${id}, ${fn_${name}_mode})\ninline ${ret} ${camel}(${free_params}) {\n  if (auto* api = EngineLib::instance().api()) return api->${camel}(${call_args});\n  return ${fallback};\n}\n\n")
    endif()
  endforeach()

  set(ns_open "namespace lumaphore::app::engine {\n\n")
  set(ns_close "}  // namespace lumaphore::app::engine\n")

  _lumaphore_write_if_changed("${out_dir}/lumaphore/app/engine/bridge_generated.hpp"
"#pragma once\n\n${banner}
// The bound engine functions: one argument record per function (its named
// parameters, in wire order) and the abstract API the screens depend on.

#include <cstdint>
#include <string_view>

#include \"lumaphore/app/engine/types.hpp\"
#include \"lumaphore/toolkit/future.hpp\"
#include \"lumaphore/toolkit/stream.hpp\"

${ns_open}${args_structs}
// One operation per bound engine function.
class EngineLibApi {
 public:
  virtual ~EngineLibApi() = default;
${api_decls}};

// Ids and user-interface names of the bound functions, in the same order.
inline constexpr std::int32_t kBoundFunctionIds[] = {${ids}};
inline constexpr std::string_view kBoundFunctionNames[] = {${names}};

${ns_close}")

  _lumaphore_write_if_changed("${out_dir}/lumaphore/app/engine/engine_api_impl.hpp"
"#pragma once\n\n${banner}
#include \"lumaphore/app/engine/bridge_generated.hpp\"
#include \"lumaphore/app/engine/engine_caller.hpp\"

${ns_open}// The API over the engine's C boundary.
class EngineApiImpl final : public EngineLibApi, private EngineCaller {
 public:
  using EngineCaller::EngineCaller;
${impl_decls}};

${ns_close}")

  _lumaphore_write_if_changed("${out_dir}/lumaphore/app/engine/engine_api_impl.cpp"
"${banner}
#include \"lumaphore/app/engine/engine_api_impl.hpp\"

${ns_open}${impl_defs}
${ns_close}")

  _lumaphore_write_if_changed("${out_dir}/lumaphore/app/engine/fake_engine_api.hpp"
"#pragma once\n\n${banner}
// The engine API for screen tests: scriptable and recording, no engine.
//
//   auto fake = std::make_shared<FakeEngineApi>();
//   fake->handlers.listDevices = [](const ListDevicesArgs&) {
//     return FakeEngineApi::ready(std::vector<DeviceDto>{...});
//   };
//   fake->handlers.requestSessionConnect = [](const RequestSessionConnectArgs&) {
//     return FakeEngineApi::fails<ConnectDto>(EngineError::connect(SessionConnectFailure::hostDenied));
//   };
//   EngineLib::instance().init_with_api(fake);      // or hand the fake to the screen
//   ... the screen calls the engine ...
//   EXPECT_EQ(fake->calls.listDevices.size(), 1u);  // every call's named parameters
//   EXPECT_EQ(fake->log(), (std::vector<std::string>{\"isLoggedIn\", \"listDevices\"}));
//   fake->streams.hostCursorStream.add(frame);      // push stream items (every caller shares one stream)
//
// Without a handler a sync function answers the default value of its result
// (false, 0, absent, idle, an empty record) and an async one a completed
// future with that value. A handler may return a pending future and complete
// it later (a toolkit::Promise it keeps). Sync functions may be called from
// another thread (the stored-account reads): the records are written under a
// lock and the handler runs outside it; read the records once the calls are
// over.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include \"lumaphore/app/engine/bridge_generated.hpp\"

${ns_open}class FakeEngineApi : public EngineLibApi {
 public:
  // What each function answers; empty: the default answer.
  struct Handlers {
${fake_handlers}  };
  // The named parameters of every call, per function, in call order.
  struct Calls {
${fake_calls}  };
  // The one stream behind each stream function.
  struct Streams {
${fake_streams}  };

  Handlers handlers;
  Calls calls;
  Streams streams;

  // The names of all calls, in order.
  const std::vector<std::string>& log() const { return log_; }
  void clear_log() { log_.clear(); }

  template <class T>
  static toolkit::Future<EngineResult<T>> ready(T value) {
    return toolkit::Future<EngineResult<T>>::ready(EngineResult<T>(std::move(value)));
  }
  static toolkit::Future<EngineResult<void>> ready() {
    return toolkit::Future<EngineResult<void>>::ready(EngineResult<void>());
  }
  template <class T>
  static toolkit::Future<EngineResult<T>> fails(EngineError error) {
    return toolkit::Future<EngineResult<T>>::ready(EngineResult<T>(Err(std::move(error))));
  }

${fake_defs}
 private:
  template <class T>
  static EngineResult<T> fake_sync_default() {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return T{};
    }
  }
  template <class T>
  static toolkit::Future<EngineResult<T>> fake_async_default() {
    return toolkit::Future<EngineResult<T>>::ready(fake_sync_default<T>());
  }
  template <class F>
  void recorded(const char* name, F&& record) {
    std::lock_guard lock(record_mutex_);
    log_.push_back(name);
    record();
  }
  std::mutex record_mutex_;
  std::vector<std::string> log_;
};

${ns_close}")

  foreach(file identity input video)
    _lumaphore_write_if_changed("${out_dir}/lumaphore/app/engine/api/${file}.hpp"
"#pragma once\n\n${banner}
// The bound engine functions of the ${file} file: each takes its named
// parameters (designated initialisers: listDevices({.coordinatorUrl = url}))
// and calls the initialised bindings' API; before EngineLib::init completed
// it fails with EngineError::not_initialised and reaches no engine.

#include \"lumaphore/app/engine/engine_lib.hpp\"

namespace lumaphore::app::engine::api {

${free_${file}}}  // namespace lumaphore::app::engine::api
")
  endforeach()
endfunction()
