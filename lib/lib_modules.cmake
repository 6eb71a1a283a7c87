# The library modules: each lib/<name>.qasm is assembled into <name>.qmb of
# the folder lib beside the executable, where init finds them at start-up.
# Building the executable builds them.
set(DRUX_LIB_MODULES error_handler zstd prim_tty dist_conn)

set(lib_files)
foreach(name ${DRUX_LIB_MODULES})
  drux_assemble(lib/${name}.qasm ${CMAKE_BINARY_DIR}/lib/${name}.qmb)
  list(APPEND lib_files ${CMAKE_BINARY_DIR}/lib/${name}.qmb)
endforeach()
add_custom_target(drux_lib DEPENDS ${lib_files})
add_dependencies(drux drux_lib)
