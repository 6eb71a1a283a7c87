# Runs a fuzz target under ctest: FUZZER with the options in ARGS (separated
# by "|") over an empty directory FOUND, into which it writes the inputs it
# finds, and its seed directories SEEDS (separated by "|"). FOUND is emptied
# first, so that each run reads only the seeds and its time is bounded by the
# count of inputs alone: inputs kept from earlier runs made every later run
# longer, until a long-lived build folder's run outgrew its time limit.
string(REPLACE "|" ";" args "${ARGS}")
string(REPLACE "|" ";" seeds "${SEEDS}")
file(REMOVE_RECURSE "${FOUND}")
file(MAKE_DIRECTORY "${FOUND}")
execute_process(COMMAND "${FUZZER}" ${args} "${FOUND}" ${seeds} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${FUZZER} ended with ${status}")
endif()
