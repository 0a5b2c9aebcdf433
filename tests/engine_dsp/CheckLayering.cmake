# The DSP library stands on the catalogue, the JSON errors and the FFT only: a quoted include
# of anything else from the tree (the rings or other engine code above it) fails.
# cmake -DROOT=<source tree> -P CheckLayering.cmake
file(GLOB _files "${ROOT}/engine/dsp/*")
set(_bad "")
foreach(f ${_files})
  file(STRINGS "${f}" _includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${_includes})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" inc "${line}")
    if(NOT inc MATCHES "^(engine/dsp/|data/catalogue/|data/json/|fft/)" AND NOT inc MATCHES "^[^/]*$")
      list(APPEND _bad "${f}: ${inc}")
    endif()
  endforeach()
endforeach()
if(_bad)
  list(JOIN _bad "\n" _text)
  message(FATAL_ERROR "engine/dsp reaches outside its layer:\n${_text}")
endif()
