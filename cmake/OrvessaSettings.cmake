# Installation settings fixed at build time. Nothing of them is written in the sources.

set(ORVESSA_INITIAL_PASSWORD "" CACHE STRING "Initial login password: exactly six decimal digits (drawn at random when empty)")
set(ORVESSA_UPDATE_HOST "update.orvessa.example" CACHE STRING "Host, or host:port, of the update server")

if(ORVESSA_INITIAL_PASSWORD STREQUAL "")
  # Draw from the operating system's random source; reject the top of the range so every value is equally likely.
  set(_drawn "")
  foreach(_try RANGE 20)
    execute_process(COMMAND od -An -N4 -tu4 /dev/urandom OUTPUT_VARIABLE _raw OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "Cannot read /dev/urandom to draw ORVESSA_INITIAL_PASSWORD; pass -DORVESSA_INITIAL_PASSWORD=NNNNNN")
    endif()
    string(STRIP "${_raw}" _raw)
    if(_raw LESS 4294000000)
      math(EXPR _value "${_raw} % 1000000")
      string(LENGTH "${_value}" _len)
      while(_len LESS 6)
        set(_value "0${_value}")
        string(LENGTH "${_value}" _len)
      endwhile()
      set(_drawn "${_value}")
      break()
    endif()
  endforeach()
  set(ORVESSA_INITIAL_PASSWORD "${_drawn}" CACHE STRING
      "Initial login password: exactly six decimal digits (drawn at random when empty)" FORCE)
  # The value itself stays out of the output: configure logs end up in CI logs.
  message(STATUS "Drew the initial password at random (kept in CMakeCache.txt as ORVESSA_INITIAL_PASSWORD)")
endif()

if(NOT ORVESSA_INITIAL_PASSWORD MATCHES "^[0-9][0-9][0-9][0-9][0-9][0-9]$")
  message(FATAL_ERROR "ORVESSA_INITIAL_PASSWORD must be exactly six decimal digits, got '${ORVESSA_INITIAL_PASSWORD}'")
endif()
if(ORVESSA_UPDATE_HOST STREQUAL "" OR ORVESSA_UPDATE_HOST MATCHES "[/?#@ \t\"\\\\]")
  message(FATAL_ERROR "ORVESSA_UPDATE_HOST must be a host or host:port, got '${ORVESSA_UPDATE_HOST}'")
endif()

set(ORVESSA_VERSION "${PROJECT_VERSION}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/BuildSettings.h.in ${CMAKE_BINARY_DIR}/generated/orvessa/BuildSettings.h @ONLY)
