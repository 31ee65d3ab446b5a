# Writes a linker dynamic list of every name in the TLS and users module's
# dynamic symbol table, defined there or not: the daemon, linked with it,
# exports those of them it defines.
# Usage: cmake -DNM=nm -DMODULE=korvo-secure.so -DOUTPUT=list -P export_list.cmake
execute_process(COMMAND ${NM} -D --format=posix ${MODULE} OUTPUT_VARIABLE _table RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${NM} -D ${MODULE} failed")
endif()
string(REPLACE "\n" ";" _lines "${_table}")
set(_names)
foreach(_line IN LISTS _lines)
  # "name type [value size]"; a versioned reference reads "name@VERSION".
  if(_line MATCHES "^([^ @]+)(@[^ ]*)? ")
    list(APPEND _names "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(REMOVE_DUPLICATES _names)
list(SORT _names)
set(_text "{\n")
foreach(_name IN LISTS _names)
  string(APPEND _text "  \"${_name}\";\n")
endforeach()
string(APPEND _text "};\n")
file(WRITE ${OUTPUT}.tmp "${_text}")
# Rewritten only when it changes, so the daemon is not linked again for nothing.
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUTPUT}.tmp ${OUTPUT})
