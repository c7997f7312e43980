# Builds each case of textlog_format.cpp with the test compiler: case 0 must
# build, every other case must fail with a message that matches the regular
# expression its comment gives.
# Arguments: -DCXX=compiler -DSOURCE_DIR=repository -DSRC=textlog_format.cpp
file(STRINGS "${SRC}" lines REGEX "^#(el)?if CASE == [0-9]+")
foreach(line IN LISTS lines)
  string(REGEX MATCH "CASE == ([0-9]+)" _ "${line}")
  set(n "${CMAKE_MATCH_1}")
  set(want "")
  if(line MATCHES "// (.+)$")
    set(want "${CMAKE_MATCH_1}")
  endif()
  execute_process(
    COMMAND "${CXX}" -std=c++2b -fsyntax-only "-I${SOURCE_DIR}" "-DCASE=${n}" "${SRC}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(n EQUAL 0)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "case 0 (the good calls) does not build:\n${out}")
    endif()
  elseif(rc EQUAL 0)
    message(FATAL_ERROR "case ${n} builds, but its format must be refused (${want})")
  else()
    if(NOT out MATCHES "${want}")
      message(FATAL_ERROR "case ${n} fails, but not with \"${want}\":\n${out}")
    endif()
    message(STATUS "case ${n} refused: ${want}")
  endif()
endforeach()
