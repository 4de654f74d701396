# Fails when a source of module MODULE includes a header of a module that MODULE may not use.
#
# Run as a script: cmake -DMODULE=<name> -DALLOWED=<a,b,...> [-DROUTE_ALLOWED=<c,d,...>]
#   -DSOURCES=<f1,f2,...> -DSTAMP=<file> [-DINCLUDE_ROOT=<folder>] -P check_includes.cmake
# A quoted include "server/<folder>/..." belongs to module <folder>, "platform/..." to module
# platform; headers are read under INCLUDE_ROOT (default: the src folder beside this script). An
# include of the module itself or of one of ALLOWED passes; any other include of the core, and a
# header directly under server/ other than the precompiled header, fails. A route file may also
# include the modules of ROUTE_ALLOWED. The route headers of a module are for the module itself
# and for module app only. A file is a route file by what it declares, whatever its name: a
# function that takes an `http::Router&` or gives an `http::Router` (a file named routes.cpp,
# *_routes.hpp, ... stays one too). Includes in angle brackets and quoted includes outside
# those two roots are not looked at.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "," ";" allowed "${ALLOWED}")
string(REPLACE "," ";" route_allowed "${ROUTE_ALLOWED}")
string(REPLACE "," ";" sources "${SOURCES}")
list(APPEND allowed "${MODULE}")
if(NOT INCLUDE_ROOT)
  get_filename_component(INCLUDE_ROOT "${CMAKE_CURRENT_LIST_DIR}/../src" ABSOLUTE)
endif()

# Sets <out> to whether the file at <path> declares route registration: a line outside a comment
# with a parameter `http::Router&` or a function that gives an `http::Router`.
function(declares_routes path out)
  set(found FALSE)
  if(EXISTS "${path}")
    file(STRINGS "${path}" routers REGEX "^[^/]*http::Router[ \t]*&|^[^/]*http::Router[ \t]+[A-Za-z_]+[ \t]*\\(")
    if(routers)
      set(found TRUE)
    endif()
  endif()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

set(failures "")
foreach(source IN LISTS sources)
  get_filename_component(file_name "${source}" NAME)
  set(may_use ${allowed})
  set(described "${ALLOWED}")
  declares_routes("${source}" route_file)
  if(route_file OR file_name MATCHES "(^|_)routes\\.(cpp|hpp)$")
    list(APPEND may_use ${route_allowed})
    if(ROUTE_ALLOWED)
      set(described "${ALLOWED},${ROUTE_ALLOWED} in route files")
    endif()
  elseif(ROUTE_ALLOWED)
    set(described "${ALLOWED}; only its route files may use ${ROUTE_ALLOWED}")
  endif()
  file(STRINGS "${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "#[ \t]*include[ \t]*\"([^\"]+)\"")
      continue()
    endif()
    set(header "${CMAKE_MATCH_1}")
    if(header MATCHES "^server/([^/]+)/")
      set(owner "${CMAKE_MATCH_1}")
    elseif(header MATCHES "^platform/")
      set(owner "platform")
    elseif(header MATCHES "^server/" AND NOT header STREQUAL "server/pch.hpp")
      string(APPEND failures "${source}: error: \"${header}\" lies in no module folder\n")
      continue()
    else()
      continue()
    endif()
    set(route_header FALSE)
    if(NOT owner STREQUAL MODULE AND NOT MODULE STREQUAL "app")
      declares_routes("${INCLUDE_ROOT}/${header}" route_header)
      if(header MATCHES "(^|/|_)routes\\.hpp$")
        set(route_header TRUE)
      endif()
    endif()
    if(route_header)
      string(APPEND failures
             "${source}: error: module '${MODULE}' may not include \"${header}\": only module 'app' sees "
             "the routes of another module\n")
    elseif(NOT owner IN_LIST may_use)
      string(APPEND failures
             "${source}: error: module '${MODULE}' may not include \"${header}\" of module '${owner}' "
             "(it may use: ${described})\n")
    endif()
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "Include against the direction of the modules:\n${failures}")
endif()
file(TOUCH "${STAMP}")
