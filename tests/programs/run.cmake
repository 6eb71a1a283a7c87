# Runs one program of the suite through the executable and compares what it
# did with what it should do (tests/programs/README.md):
#   cmake -DDRUX=<drux> [-DEMULATOR=<runner>] [-DSCHEDULERS=<n>] -DNAME=<program>
#         -DMODULES=<dir> -DSCRATCH=<dir> -DSOURCE=<tests/programs> -P run.cmake
# With SCHEDULERS the runtime runs that many schedulers (-S n), else as
# many as the machine has processors. FLAGS ("|" between them, from
# NAME.flags) go to the runtime too. With EXAMPLE the program is an example
# (examples/README.md), started as a user starts one, -s NAME main, in the
# scratch folder as its working directory; without NAME.status it must end
# with status 0.
# The scratch folder is made empty first and removed when the run passes.
# The runtime writes a carriage return before each newline of its standard
# streams (the terminal may be in raw mode); standard output is compared
# with those taken out. Standard error must stay empty.
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})
file(READ ${SOURCE}/${NAME}.expected expected_out)
set(expected_status 0)
if(NOT EXAMPLE OR EXISTS ${SOURCE}/${NAME}.status)
  file(STRINGS ${SOURCE}/${NAME}.status expected_status LIMIT_COUNT 1)
endif()
set(schedulers "")
if(SCHEDULERS)
  set(schedulers -S ${SCHEDULERS})
endif()

string(REPLACE "|" ";" flags "${FLAGS}")
set(call -run ${NAME} main ${MODULES} ${SCRATCH})
set(workdir ${CMAKE_CURRENT_BINARY_DIR})
if(EXAMPLE)
  set(call -s ${NAME} main)
  set(workdir ${SCRATCH})
endif()

# A program that hangs is stopped before the test's own time limit, so
# that the failure shows what it wrote until then.
execute_process(
  COMMAND ${EMULATOR} ${DRUX} ${schedulers} ${flags} -- -noshell -pa ${MODULES} ${call} -s init stop
  WORKING_DIRECTORY ${workdir}
  TIMEOUT 270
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
