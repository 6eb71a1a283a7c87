# Runs one program of the suite through the executable and compares what it
# did with what it should do (tests/programs/README.md):
#   cmake -DDRUX=<drux> [-DEMULATOR=<runner>] [-DSCHEDULERS=<n>] -DNAME=<program>
#         -DMODULES=<dir> -DSCRATCH=<dir> -DSOURCE=<tests/programs> -P run.cmake
# With SCHEDULERS the runtime runs that many schedulers (-S n), else as
# many as the machine has processors.
# The scratch folder is made empty first and removed when the run passes.
# The runtime writes a carriage return before each newline of its standard
# streams (the terminal may be in raw mode); standard output is compared
# with those taken out. Standard error must stay empty.
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})
file(READ ${SOURCE}/${NAME}.expected expected_out)
file(STRINGS ${SOURCE}/${NAME}.status expected_status LIMIT_COUNT 1)
set(schedulers "")
if(SCHEDULERS)
  set(schedulers -S ${SCHEDULERS})
endif()

string(REPLACE "|" ";" flags "${FLAGS}")
execute_process(
  COMMAND ${EMULATOR} ${DRUX} ${schedulers} -- -noshell -pa ${MODULES} -run ${NAME} main ${MODULES} ${SCRATCH} -s init stop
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
