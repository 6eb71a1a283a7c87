# cmake -DOBJDUMP=<objdump> -DFILE=<object file or archive> -P check_inline_atomics.cmake
#
# Fails when FILE calls one of the compiler's outline-atomics helpers
# (__aarch64_cas*, __aarch64_ldadd*, ...), naming the calls: built for
# processors with the large-system extensions, every atomic read-modify-write
# is an inline instruction.
execute_process(COMMAND ${OBJDUMP} -d ${FILE} OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT listing MATCHES "Disassembly of section")
  message(FATAL_ERROR "${OBJDUMP} -d ${FILE} failed")
endif()
string(REGEX MATCHALL "<__aarch64_(cas|swp|ldadd|ldclr|ldeor|ldset)[0-9a-z_]*>" calls "${listing}")
if(calls)
  list(REMOVE_DUPLICATES calls)
  list(JOIN calls " " calls)
  message(FATAL_ERROR "${FILE} calls outline-atomics helpers: ${calls}")
endif()
