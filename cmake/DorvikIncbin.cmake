# dorvik_incbin(<asm-file> <symbol> <path> [<symbol> <path> ...])
# Writes an assembler source that links each file's bytes into the program with .incbin,
# between the hidden symbols <symbol>_begin and <symbol>_end (a zero byte follows each file,
# outside the range). Add <asm-file> to a library; it is rebuilt when a file changes.
function(dorvik_incbin asm_file)
  set(_pairs ${ARGN})
  list(LENGTH _pairs _n)
  math(EXPR _odd "${_n} % 2")
  if(_n EQUAL 0 OR _odd)
    message(FATAL_ERROR "dorvik_incbin: expected <symbol> <path> pairs")
  endif()
  set(_asm "    .section .rodata.${PROJECT_NAME}_incbin,\"a\",@progbits\n")
  set(_files)
  math(EXPR _last "${_n} - 1")
  foreach(_i RANGE 0 ${_last} 2)
    math(EXPR _j "${_i} + 1")
    list(GET _pairs ${_i} _sym)
    list(GET _pairs ${_j} _path)
    if(NOT EXISTS "${_path}")
      message(FATAL_ERROR "Compiled-in file missing: ${_path}")
    endif()
    list(APPEND _files "${_path}")
    string(APPEND _asm
      "    .balign 16\n"
      "${_sym}_begin:\n"
      "    .incbin \"${_path}\"\n"
      "${_sym}_end:\n"
      "    .byte 0\n"
      "    .global ${_sym}_begin, ${_sym}_end\n"
      "    .hidden ${_sym}_begin, ${_sym}_end\n")
  endforeach()
  string(APPEND _asm "    .section .note.GNU-stack,\"\",@progbits\n")
  # Rewritten only when the content changes, so a reconfigure does not rebuild the blobs.
  file(WRITE "${asm_file}.tmp" "${_asm}")
  file(COPY_FILE "${asm_file}.tmp" "${asm_file}" ONLY_IF_DIFFERENT)
  file(REMOVE "${asm_file}.tmp")
  set_source_files_properties("${asm_file}" PROPERTIES LANGUAGE ASM OBJECT_DEPENDS "${_files}")
endfunction()
