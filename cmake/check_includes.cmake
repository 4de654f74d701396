# Fails when a source of module MODULE includes a header of a module that MODULE may not use.
#
# Run as a script: cmake -DMODULE=<name> -DALLOWED=<a,b,...> -DSOURCES=<f1,f2,...> -DSTAMP=<file>
#   -P check_includes.cmake
# A quoted include "server/<folder>/..." belongs to module <folder>, "platform/..." to module
# platform. An include of the module itself or of one of ALLOWED passes; any other include of
# the core, and a header directly under server/ other than the precompiled header, fails. Includes
# in angle brackets and quoted includes outside those two roots are not looked at.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "," ";" allowed "${ALLOWED}")
string(REPLACE "," ";" sources "${SOURCES}")
list(APPEND allowed "${MODULE}")
set(failures "")
foreach(source IN LISTS sources)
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
    if(NOT owner IN_LIST allowed)
      string(APPEND failures
             "${source}: error: module '${MODULE}' may not include \"${header}\" of module '${owner}' "
             "(it may use: ${ALLOWED})\n")
    endif()
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "Include against the direction of the modules:\n${failures}")
endif()
file(TOUCH "${STAMP}")
