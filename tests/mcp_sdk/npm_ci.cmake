# Installs the SDK client test into a folder of the build tree:
#   cmake -DSRC=<tests/mcp_sdk> -DDST=<build folder> -P npm_ci.cmake
# Each build tree gets its own node_modules, so two build trees testing at
# once never reinstall under each other's feet, and the source tree stays
# clean. An install newer than the lock is kept; a change to the lock
# installs again.
cmake_minimum_required(VERSION 3.25)

foreach(var SRC DST)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "npm_ci.cmake needs -D${var}=...")
  endif()
endforeach()

# Copying keeps the files' times, so the lock's time is the source's.
file(COPY "${SRC}/package.json" "${SRC}/package-lock.json" "${SRC}/client.mjs"
     DESTINATION "${DST}")

set(installed "${DST}/node_modules/.package-lock.json")
if(EXISTS "${installed}" AND NOT "${DST}/package-lock.json" IS_NEWER_THAN "${installed}")
  message(STATUS "node_modules in ${DST} is up to date")
  return()
endif()

find_program(NPM npm)
if(NOT NPM)
  message(FATAL_ERROR "npm not found on PATH: the MCP SDK client test needs Node.js 20.19 or "
                      "later with npm (scripts/install-deps.sh checks for it)")
endif()
# Nothing in the lock needs an install script; an update must not bring one in unseen.
execute_process(COMMAND "${NPM}" ci --no-audit --no-fund --ignore-scripts
                WORKING_DIRECTORY "${DST}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "npm ci in ${DST} failed (${rc})")
endif()
