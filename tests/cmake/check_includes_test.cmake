# The include check on a small tree of its own: a route header is known by what it declares,
# whatever its name, and only module app may include another module's.
#
# cmake -DCHECK=<check_includes.cmake> -DWORK=<scratch folder> -P check_includes_test.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK}")
set(root "${WORK}/src")
file(WRITE "${root}/server/alpha/router.hpp" "http::Router router(const State& state);\n")
file(WRITE "${root}/server/alpha/message.hpp" "void add_route(http::Router& table, const State& state);\n")
file(WRITE "${root}/server/alpha/routes.hpp" "// by its name\nvoid nothing();\n")
file(WRITE "${root}/server/alpha/plain.hpp"
     "// Mentions http::Router& only in a comment.\nint plain();\n")
file(WRITE "${root}/server/gamma/tool.hpp" "int tool();\n")
file(WRITE "${root}/server/beta/registers.cpp"
     "#include \"server/gamma/tool.hpp\"\nvoid add_routes(http::Router& table, const State& state);\n")
file(WRITE "${root}/server/beta/service.cpp" "#include \"server/gamma/tool.hpp\"\n")

# Runs the check of module <module> (allowed: <allowed>, in route files also gamma) on <source>;
# sets <out> to its error text on one line, empty when it passed.
function(check module allowed source out)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DMODULE=${module} -DALLOWED=${allowed} -DROUTE_ALLOWED=gamma
            -DSOURCES=${source} -DSTAMP=${WORK}/stamp -DINCLUDE_ROOT=${root} -P ${CHECK}
    RESULT_VARIABLE code ERROR_VARIABLE error)
  if(code EQUAL 0)
    set(error "")
  elseif(error STREQUAL "")
    set(error "failed without a message")
  endif()
  # The message is wrapped at any blank: compare it as one line.
  string(REGEX REPLACE "[ \t\n]+" " " error "${error}")
  set(${out} "${error}" PARENT_SCOPE)
endfunction()

set(problems "")
foreach(header router.hpp message.hpp routes.hpp plain.hpp)
  set(source "${WORK}/beta_${header}.cpp")
  file(WRITE "${source}" "#include \"server/alpha/${header}\"\n")
  check(beta alpha "${source}" error)
  if(header STREQUAL "plain.hpp")
    if(NOT error STREQUAL "")
      string(APPEND problems "a plain header was refused: ${error}\n")
    endif()
  elseif(NOT error MATCHES "only module 'app' sees the routes of another module")
    string(APPEND problems "the route header ${header} was let through: '${error}'\n")
  endif()
  check(app alpha "${source}" error)
  if(NOT error STREQUAL "")
    string(APPEND problems "module app was refused ${header}: ${error}\n")
  endif()
endforeach()

# A source that registers routes has the route modules, whatever its name; another has not.
check(beta alpha "${root}/server/beta/registers.cpp" error)
if(NOT error STREQUAL "")
  string(APPEND problems "a source that registers routes was refused gamma: ${error}\n")
endif()
check(beta alpha "${root}/server/beta/service.cpp" error)
if(NOT error MATCHES "only its route files may use gamma")
  string(APPEND problems "a service source was let use gamma: '${error}'\n")
endif()

if(problems)
  message(FATAL_ERROR "${problems}")
endif()
