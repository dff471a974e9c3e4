# Build step of the web dashboard (see CMakeLists.txt beside it).
#   cmake -DUI_DIR=<ui folder> -DNPM=<npm> -P build.cmake

if(NOT DEFINED UI_DIR OR NOT DEFINED NPM)
  message(FATAL_ERROR "build.cmake needs UI_DIR and NPM")
endif()

set(_modules "${UI_DIR}/node_modules")
set(_lock_mark "${_modules}/.corvantis-lock.sha256")
set(_build_mark "${_modules}/.corvantis-build.sha256")

function(_read_mark path out)
  set(_v "")
  if(EXISTS "${path}")
    file(READ "${path}" _v)
  endif()
  set(${out} "${_v}" PARENT_SCOPE)
endfunction()

function(_run what)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "web dashboard: ${what} failed (${_rc})")
  endif()
endfunction()

file(SHA256 "${UI_DIR}/package-lock.json" _lock)
_read_mark("${_lock_mark}" _installed)
if(NOT _lock STREQUAL _installed)
  message(STATUS "web dashboard: installing the locked packages (npm ci)")
  _run("npm ci" "${NPM}" ci --no-audit --no-fund --loglevel=error)
  file(WRITE "${_lock_mark}" "${_lock}")
endif()

# One digest over every input of the build, names included, so that a renamed or removed
# file counts as a change too.
file(GLOB_RECURSE _inputs LIST_DIRECTORIES false RELATIVE "${UI_DIR}" "${UI_DIR}/src/*")
list(APPEND _inputs index.html vite.config.ts tsconfig.json package.json package-lock.json)
list(SORT _inputs)
set(_all "")
foreach(_f IN LISTS _inputs)
  file(SHA256 "${UI_DIR}/${_f}" _h)
  string(APPEND _all "${_f} ${_h}\n")
endforeach()
string(SHA256 _sources "${_all}")
_read_mark("${_build_mark}" _built)
file(GLOB _dist_files "${UI_DIR}/dist/assets/*")
if(NOT _sources STREQUAL _built OR NOT EXISTS "${UI_DIR}/dist/index.html" OR NOT _dist_files)
  message(STATUS "web dashboard: building (npm run build)")
  file(REMOVE "${_build_mark}")
  _run("npm run build" "${NPM}" run build --silent)
  file(WRITE "${_build_mark}" "${_sources}")
endif()
