# Fails when a source of module MODULE includes a header of a module that MODULE may not use.
#
# Run as a script: cmake -DMODULE=<name> -DALLOWED=<a,b,...> [-DROUTE_ALLOWED=<c,d,...>]
#   -DSOURCES=<f1,f2,...> -DSTAMP=<file> -P check_includes.cmake
# A quoted include "server/<folder>/..." belongs to module <folder>, "platform/..." to module
# platform. An include of the module itself or of one of ALLOWED passes; any other include of
# the core, and a header directly under server/ other than the precompiled header, fails. A route
# file (routes.cpp, *_routes.hpp, ...) may also include the modules of ROUTE_ALLOWED. The route
# headers of a module are for the module itself and for module app only. Includes
# in angle brackets and quoted includes outside those two roots are not looked at.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "," ";" allowed "${ALLOWED}")
string(REPLACE "," ";" route_allowed "${ROUTE_ALLOWED}")
string(REPLACE "," ";" sources "${SOURCES}")
list(APPEND allowed "${MODULE}")
set(failures "")
foreach(source IN LISTS sources)
  get_filename_component(file_name "${source}" NAME)
  set(may_use ${allowed})
  set(described "${ALLOWED}")
  if(file_name MATCHES "(^|_)routes\\.(cpp|hpp)$")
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
    get_filename_component(header_name "${header}" NAME)
    if(NOT owner STREQUAL MODULE AND NOT MODULE STREQUAL "app" AND header_name MATCHES "(^|_)routes\\.hpp$")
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
