# Runs one program of the suite through the executable and compares what it
# did with what it should do (tests/programs/README.md):
#   cmake -DDRUX=<drux> [-DEMULATOR=<runner>] -DNAME=<program> -DMODULES=<dir>
#         -DSCRATCH=<dir> [-DSCHEDULERS=<n>] -DSOURCE=<tests/programs> -P run.cmake
# SCHEDULERS, when given, runs the program on that many schedulers (-S).
# The scratch folder is made empty first and removed when the run passes.
# The runtime writes a carriage return before each newline of its standard
# streams (the terminal may be in raw mode); standard output is compared
# with those taken out. Standard error must stay empty.
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})
file(READ ${SOURCE}/${NAME}.expected expected_out)
file(STRINGS ${SOURCE}/${NAME}.status expected_status LIMIT_COUNT 1)

set(scheduler_flags "")
if(SCHEDULERS)
  set(scheduler_flags -S ${SCHEDULERS})
endif()
execute_process(
  COMMAND ${EMULATOR} ${DRUX} ${scheduler_flags} -- -noshell -pa ${MODULES} -run ${NAME} main ${MODULES} ${SCRATCH} -s init stop
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err
  RESULT_VARIABLE status)
string(REPLACE "\r\n" "\n" out "${out}")

set(failures "")
if(NOT "${status}" STREQUAL "${expected_status}")
  string(APPEND failures "exit status ${status}, expected ${expected_status}\n")
endif()
if(NOT "${out}" STREQUAL "${expected_out}")
  string(APPEND failures "standard output:\n${out}-- expected (${NAME}.expected):\n${expected_out}--\n")
endif()
if(NOT "${err}" STREQUAL "")
  string(APPEND failures "standard error:\n${err}--\n")
endif()
if(failures)
  message(FATAL_ERROR "${NAME}: ${failures}")
endif()
file(REMOVE_RECURSE ${SCRATCH})
