# The examples (examples/README.md): each examples/NAME.qasm is assembled
# into NAME.qmb of the folder examples of the build, and each NIF library's
# C source examples/NAME.c is built there as NAME.so, against the public
# NIF API only. In the configuration with the program suite, the test
# examples.NAME runs each one as the README does,
#   drux -- -noshell -pa <build>/examples -s NAME main -s init stop
# and compares its standard output with examples/NAME.expected.
set(examples_src ${CMAKE_SOURCE_DIR}/examples)
set(examples_dir ${CMAKE_BINARY_DIR}/examples)
file(GLOB example_listings CONFIGURE_DEPENDS ${examples_src}/*.qasm)
file(GLOB example_libraries CONFIGURE_DEPENDS ${examples_src}/*.c)
set(example_files)
foreach(listing ${example_listings})
  get_filename_component(module ${listing} NAME_WE)
  drux_assemble(${listing} ${examples_dir}/${module}.qmb)
  list(APPEND example_files ${examples_dir}/${module}.qmb)
endforeach()
set(example_targets)
foreach(source ${example_libraries})
  get_filename_component(library ${source} NAME_WE)
  add_library(${library} SHARED ${source})
  target_include_directories(${library} PRIVATE ${CMAKE_SOURCE_DIR})
  set_target_properties(${library} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${examples_dir})
  list(APPEND example_targets ${library})
endforeach()
add_custom_target(examples ALL DEPENDS ${example_files} ${example_targets})

if(DRUX_TESTS AND DRUX_ARM64)
  foreach(listing ${example_listings})
    get_filename_component(example ${listing} NAME_WE)
    add_test(NAME examples.${example}
             COMMAND ${CMAKE_COMMAND} -DDRUX=$<TARGET_FILE:drux> -DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}
                     -DNAME=${example} -DMODULES=${examples_dir} -DSCRATCH=${examples_dir}/scratch/${example}
                     -DSOURCE=${examples_src} -DEXAMPLE=ON -P ${CMAKE_SOURCE_DIR}/tests/programs/run.cmake)
    set_tests_properties(examples.${example} PROPERTIES TIMEOUT 300)
  endforeach()
endif()
# The README's commands name only files that exist.
if(DRUX_TESTS)
  add_test(NAME readme.commands COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/check_readme.py ${CMAKE_SOURCE_DIR})
endif()
