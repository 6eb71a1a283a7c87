/* The export mark of the runtime's public interface.
 *
 * The runtime is built with hidden symbols: nothing outside the executable
 * can link to its internals. The entry points of the APIs that drivers and
 * native libraries call (the NIF API and the driver thread API) carry this
 * one mark, and the executable exports exactly them to the libraries it
 * loads. The build finds them by reading the headers of this folder: each
 * exported declaration begins its line with QMB_EXPORT (after
 * QMB_DRV_NORETURN), with the function's name before its first parenthesis
 * (cmake/drux_exports.cmake). */
#pragma once

#define QMB_EXPORT __attribute__((visibility("default")))
