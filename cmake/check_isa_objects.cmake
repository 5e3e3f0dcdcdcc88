# Fails the build if an object compiled for a wider instruction set defines
# a weak (inline or template) symbol that names nothing of its own
# namespace: the linker keeps one copy of each such symbol for the whole
# module, so another file's call could land in AVX-512 code on a CPU
# without it.
# Run with -DNM=<nm> -DARCHIVE=<libondavex_core.a>.
execute_process(COMMAND "${NM}" -C --defined-only "${ARCHIVE}" OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "check_isa_objects: ${NM} failed on ${ARCHIVE}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(member "")
set(leaks "")
foreach(line IN LISTS lines)
  if(line MATCHES "^(.+\\.o):$")
    set(member "${CMAKE_MATCH_1}")
  elseif(member MATCHES "^fft_rows_avx(2|512)\\.cpp\\.o$" AND line MATCHES " [WVu] (.*)$")
    set(symbol "${CMAKE_MATCH_1}")
    if(NOT symbol MATCHES "ondavex::fft_avx(2|512)::" AND NOT symbol MATCHES "^DW\\.ref\\.")
      list(APPEND leaks "${member}: ${symbol}")
    endif()
  endif()
endforeach()
if(leaks)
  list(JOIN leaks "\n  " text)
  message(FATAL_ERROR "Weak symbols outside the instruction-set namespace:\n  ${text}")
endif()
