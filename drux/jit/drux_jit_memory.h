// Executable memory, its write access and the instruction cache: the one
// place where the JIT meets the platform's interfaces for generated code.
//
// Executable memory is dual-mapped: each block is one anonymous
// shared-memory object mapped twice, an executable view that is readable
// and executable only (where code runs and to which it is relocated) and a
// separate writable view that is readable and writable only (through which
// it is written and patched). No mapping is ever writable and executable at
// once. Code handed to the runtime is an executable-view address; every
// write goes through the writable view. This stands for the per-thread
// write protection of single-mapped memory that other platforms have: the
// write-access switch below has no effect here, and its calls stay where a
// per-thread protection needs them.
//
// One memory serves the whole runtime; every function here may be called
// from any thread.
#pragma once

#include <cstddef>

#include <asmjit/core.h>

// Blocks of executable memory are taken from the system 32 MiB at a time (a
// larger request gets a block of its own).
#define DRUX_JIT_BLOCK_SIZE (32u << 20)

// Whether the platform gives dual-mapped executable memory: a probe
// allocation whose two views are distinct.
bool drux_jit_memory_usable(void);

// Allocates size bytes (at least 1): their executable and writable views.
// kErrorTooManyHandles when no shared-memory object could be had for want
// of file descriptors, kErrorOutOfMemory for any other failure.
asmjit::Error drux_jit_alloc(size_t size, void** executable, void** writable);

// Releases an allocation by its executable address; its bytes may be
// handed out again.
void drux_jit_release(const void* executable);

// Opens (writable true) or closes write access to JIT memory for the calling
// thread.
void drux_jit_write_access(bool writable);

// Makes instructions written through the writable view to
// [start, start + size) of the executable view visible to instruction
// fetch on every processor; called after code is written or patched and
// before it runs.
void drux_jit_flush_icache(const void* start, size_t size);
