# The modules of the server core: one static library per folder, linked only to the modules it
# may use, and a check run as part of the build that fails on an include of any other module.

set(CORVELANE_MODULES "")

# Sets <out> to the modules <deps> and every module they may use; each must be declared already.
function(corvelane_module_closure out)
  set(closure "")
  foreach(dep IN LISTS ARGN)
    if(NOT dep IN_LIST CORVELANE_MODULES)
      message(FATAL_ERROR "Module '${name}' depends on '${dep}', which is not declared before it")
    endif()
    list(APPEND closure ${dep} ${CORVELANE_MODULE_${dep}_ALLOWED})
  endforeach()
  list(REMOVE_DUPLICATES closure)
  set(${out} "${closure}" PARENT_SCOPE)
endfunction()

# corvelane_module(<name> [DIR <folder>] [DEPS <module>...] [ROUTE_DEPS <module>...] [LIBS <library>...])
#
# Declares the module <name> built from the .cpp files of <folder> (default src/server/<name>).
# DEPS are modules declared earlier in the table, so the table's order is the direction; a module
# may include headers of its DEPS and of everything they may use. ROUTE_DEPS are what only the
# module's route files (routes.cpp, routes.hpp, *_routes.cpp, *_routes.hpp) may use besides: a
# service module takes plain values, and only its routes see requests and the server state. A
# module that depends on this one gets its DEPS, never its ROUTE_DEPS. LIBS are outside libraries. A
# folder without .cpp files gives a header-only module; a folder that does not exist yet gives an
# empty one, so a reserved module needs no further edit once its first file lands.
function(corvelane_module name)
  cmake_parse_arguments(PARSE_ARGV 1 M "" "DIR" "DEPS;ROUTE_DEPS;LIBS")
  if(NOT M_DIR)
    set(M_DIR src/server/${name})
  endif()
  set(target server_${name})
  corvelane_module_closure(allowed ${M_DEPS})
  set(CORVELANE_MODULE_${name}_ALLOWED "${allowed}" PARENT_SCOPE)
  corvelane_module_closure(route_allowed ${M_ROUTE_DEPS})
  list(APPEND CORVELANE_MODULES ${name})
  set(CORVELANE_MODULES "${CORVELANE_MODULES}" PARENT_SCOPE)

  file(GLOB cpp CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${M_DIR}/*.cpp)
  file(GLOB hpp CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${M_DIR}/*.hpp)
  set(deps "")
  foreach(dep IN LISTS M_DEPS M_ROUTE_DEPS)
    list(APPEND deps server_${dep})
  endforeach()

  set(stamp ${CMAKE_BINARY_DIR}/modules/${name}.checked)
  string(REPLACE ";" "," allowed_arg "${allowed}")
  string(REPLACE ";" "," route_allowed_arg "${route_allowed}")
  string(REPLACE ";" "," sources_arg "${cpp};${hpp}")
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DMODULE=${name} "-DALLOWED=${allowed_arg}" "-DROUTE_ALLOWED=${route_allowed_arg}"
            "-DSOURCES=${sources_arg}"
            -DSTAMP=${stamp} -P ${CMAKE_SOURCE_DIR}/cmake/check_includes.cmake
    DEPENDS ${cpp} ${hpp} ${CMAKE_SOURCE_DIR}/cmake/check_includes.cmake
    COMMENT "Checking the includes of module ${name}"
    VERBATIM)

  if(cpp)
    add_library(${target} STATIC ${cpp} ${stamp})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC corvelane_options ${deps} ${M_LIBS})
    target_precompile_headers(${target} REUSE_FROM corvelane_pch)
  else()
    add_custom_target(${target}_check DEPENDS ${stamp})
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE corvelane_options ${deps} ${M_LIBS})
    add_dependencies(${target} ${target}_check)
  endif()
endfunction()
