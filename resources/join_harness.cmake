# cmake -DDIR=<folder> -DPARTS=<a,b,...> -DOUT=<file> -P join_harness.cmake
#
# Writes DIR/a.js, DIR/b.js, ... to OUT one after the other, with a blank line
# between two. The text goes through a temporary file, so that a failed join
# never leaves a partial script that looks up to date.
string(REPLACE "," ";" parts "${PARTS}")
set(joined "")
set(separator "")
foreach(part IN LISTS parts)
  file(READ "${DIR}/${part}.js" text)
  if(NOT text MATCHES "\n$")
    message(FATAL_ERROR "${DIR}/${part}.js does not end with a line feed")
  endif()
  string(APPEND joined "${separator}${text}")
  set(separator "\n")
endforeach()
file(WRITE "${OUT}.tmp" "${joined}")
file(RENAME "${OUT}.tmp" "${OUT}")
