# The headers that most sources include: the standard library's and Asio's coroutine core (Beast,
# which two sources use, stays out). They are parsed once into a precompiled header on kv_base,
# which the libraries that use Asio, the service and their benchmarks reuse; the tests have one of
# their own with GoogleTest added (tests/CMakeLists.txt). Code without Asio (json, chunking,
# metrics) is left without it: a header of Asio brings its error categories' initialisers into
# every file that includes it. It saves parsing only: each file still includes what it uses.
set(KV_PCH_HEADERS
  <algorithm> <array> <atomic> <charconv> <chrono> <cstddef> <cstdint> <exception> <functional>
  <map> <memory> <mutex> <optional> <span> <string> <string_view> <utility> <variant> <vector>
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/deferred.hpp> <boost/asio/experimental/parallel_group.hpp>
  <boost/asio/ip/tcp.hpp> <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp>
  <boost/asio/use_awaitable.hpp>)

# Release builds (the package, scripts/run, the benchmarks) compile each file on its own: through a
# precompiled header g++ 12 at -O3 reports stringop-overflow in std::string code that the same
# file compiled alone does not, and the shipped binary is built exactly from its files. So every
# package check also shows that each file includes what it uses.
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  set(CMAKE_DISABLE_PRECOMPILE_HEADERS ON)
endif()

# kv_reuse_pch(TARGET): compile TARGET with kv_base's precompiled header. GCC checks that the
# header fits each compile (-Winvalid-pch, an error here), so flags that differ are seen at once.
function(kv_reuse_pch target)
  target_precompile_headers(${target} REUSE_FROM kv_base)
endfunction()

# kv_library(NAME [ASIO] DEPS dep...): one static library per source folder, made of every .cpp in
# it (a folder of headers only gives an interface library). ASIO: its code uses Asio, and is
# compiled with the precompiled header (the property KV_ASIO says so to its tests and benchmarks).
function(kv_library name)
  cmake_parse_arguments(ARG "ASIO" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    if(name STREQUAL "kv_base")
      target_precompile_headers(kv_base PRIVATE ${KV_PCH_HEADERS})
    elseif(ARG_ASIO)
      kv_reuse_pch(${name})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  set_target_properties(${name} PROPERTIES KV_ASIO "${ARG_ASIO}")
endfunction()
