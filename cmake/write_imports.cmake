# Writes the symbols that LIBRARY takes from outside, one a line, to OUTPUT;
# the file is left untouched (and its time) when the list is the same, so the
# programs that link LIBRARY are relinked only when it changes.
execute_process(COMMAND ${NM} -D --undefined-only --format=just-symbols ${LIBRARY}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
set(previous "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} previous)
endif()
if(NOT symbols STREQUAL previous)
  file(WRITE ${OUTPUT} "${symbols}")
endif()
