// The file-name BIFs: prim_file:internal_name2native/1,
// internal_native2name/1, internal_normalize_utf8/1 and is_translatable/1,
// file:native_name_encoding/0 and io:printable_range/0, over the native
// file-name encoding fixed at start-up (sys/common/qrts_sys_text.h) and the
// conversions of drux/term/qrts_filename.h.
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/term/qrts_code_info.h"

Term prim_file_internal_name2native_1(process* p, Term* args, QrtsCodePtr I);
Term prim_file_internal_native2name_1(process* p, Term* args, QrtsCodePtr I);
Term prim_file_internal_normalize_utf8_1(process* p, Term* args, QrtsCodePtr I);
Term prim_file_is_translatable_1(process* p, Term* args, QrtsCodePtr I);
Term file_native_name_encoding_0(process* p, Term* args, QrtsCodePtr I);
Term io_printable_range_0(process* p, Term* args, QrtsCodePtr I);
