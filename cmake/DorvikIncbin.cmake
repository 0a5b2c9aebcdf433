# dorvik_write_if_changed(<path> <content>): writes the file only when its content changes, so a
# reconfigure does not rebuild what depends on it.
function(dorvik_write_if_changed path content)
  file(WRITE "${path}.tmp" "${content}")
  file(COPY_FILE "${path}.tmp" "${path}" ONLY_IF_DIFFERENT)
  file(REMOVE "${path}.tmp")
endfunction()

# dorvik_incbin(<asm-file> [SECTION <name>] [GENERATED <path>...] FILES <symbol> <path> [...])
# Writes an assembler source that links each file's bytes into the program with .incbin,
# between the hidden symbols <symbol>_begin and <symbol>_end (a zero byte follows each file,
# outside the range), in the read-only section .rodata.<name> (default: the symbol of the
# first file). Every path must exist at configure time unless listed under GENERATED (made
# by a build step). Add <asm-file> to a library; it is rebuilt when a file changes.
function(dorvik_incbin asm_file)
  cmake_parse_arguments(B "" "SECTION" "GENERATED;FILES" ${ARGN})
  list(LENGTH B_FILES _n)
  math(EXPR _odd "${_n} % 2")
  if(_n EQUAL 0 OR _odd)
    message(FATAL_ERROR "dorvik_incbin: expected FILES <symbol> <path> pairs")
  endif()
  if(NOT B_SECTION)
    list(GET B_FILES 0 B_SECTION)
  endif()
  set(_asm "    .section .rodata.${B_SECTION},\"a\",@progbits\n")
  set(_files)
  math(EXPR _last "${_n} - 1")
  foreach(_i RANGE 0 ${_last} 2)
    math(EXPR _j "${_i} + 1")
    list(GET B_FILES ${_i} _sym)
    list(GET B_FILES ${_j} _path)
    if(NOT _path IN_LIST B_GENERATED AND NOT EXISTS "${_path}")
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
  dorvik_write_if_changed("${asm_file}" "${_asm}")
  set_source_files_properties("${asm_file}" PROPERTIES LANGUAGE ASM OBJECT_DEPENDS "${_files}")
endfunction()
