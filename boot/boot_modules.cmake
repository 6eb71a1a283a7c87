# The boot modules, in the order start-up loads them: each boot/<name>.qasm
# is assembled into <name>.qmb of the build folder, and the module files are
# written as byte arrays into one generated source of the runtime, the
# boot-module table (sys/posix/qrts_preload.h offers it). Included by the
# top-level CMakeLists.txt once the assembler's build rule exists: the
# generated source belongs to the runtime's library, whose directory must
# hold the rules that make it.
set(DRUX_BOOT_MODULES
  qrts_code_purger qmb_init init prim_buffer prim_eval prim_inet prim_file zlib socket_registry prim_socket
  prim_net prim_zip qmb_prim_loader quimbo qrts_internal qmb_tracer qrts_literal_area_collector
  qrts_trace_cleaner qrts_dirty_process_signal_handler atomics counters persistent_term qmb_ddll)

set(boot_dir ${CMAKE_BINARY_DIR}/boot)
set(boot_files)
foreach(name ${DRUX_BOOT_MODULES})
  drux_assemble(boot/${name}.qasm ${boot_dir}/${name}.qmb)
  list(APPEND boot_files ${boot_dir}/${name}.qmb)
endforeach()

set(boot_table ${boot_dir}/qrts_boot_table.cpp)
add_custom_command(
  OUTPUT ${boot_table}
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${boot_table} -DDIR=${boot_dir} "-DMODULES=${DRUX_BOOT_MODULES}"
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_boot_modules.cmake
  DEPENDS ${boot_files} ${CMAKE_SOURCE_DIR}/cmake/embed_boot_modules.cmake
  COMMENT "Embedding the boot modules"
  VERBATIM)
target_sources(druxrt PRIVATE ${boot_table})
