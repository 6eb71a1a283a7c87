// Executable memory, its write access and the instruction cache: the one
// place where the JIT meets the platform's interfaces for generated code.
//
// Executable memory is single-mapped: each allocation is readable, writable
// and executable at one address, so its executable view (where code runs and
// to which it is relocated) and its writable view (through which it is
// written and patched) coincide. Callers still keep the two apart: code
// handed to the runtime is an executable-view address, writes go through the
// writable view. Write access is switched per thread where the platform
// protects JIT memory per thread; on Linux the switch has no effect, and the
// calls stay where a per-thread protection needs them.
#pragma once

#include <cstddef>

#include <asmjit/core.h>

// Blocks of executable memory are taken from the system 32 MiB at a time.
#define DRUX_JIT_BLOCK_SIZE (32u << 20)

// A new allocator of executable memory with single-mapped blocks, or null
// when the platform gives no memory that is writable and executable at once.
asmjit::JitAllocator* drux_jit_new_allocator(void);

// Opens (writable true) or closes write access to JIT memory for the calling
// thread.
void drux_jit_write_access(bool writable);

// Makes instructions written to [start, start + size) visible to instruction
// fetch on every processor; called after code is written and before it runs.
void drux_jit_flush_icache(const void* start, size_t size);
