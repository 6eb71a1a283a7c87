/* The export mark of the runtime's public interface.
 *
 * The runtime is built with hidden symbols: nothing outside the executable
 * can link to its internals. The entry points of the APIs that drivers and
 * native libraries call (the driver thread API here; the driver and NIF APIs
 * later) carry this one mark, and the executable exports exactly them to
 * the libraries it loads. */
#pragma once

#define QMB_EXPORT __attribute__((visibility("default")))
