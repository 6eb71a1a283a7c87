// File names between programs and the operating system: a name term (an
// atom, or a possibly deep list of character codes) as the bytes the system
// takes in a file-name encoding, and bytes the system gives back as a name
// term. Used by the file-name built-in functions, the environment variables
// and everything else that hands names to the system.
//
// The encodings (the native one is fixed at start-up by the system layer):
//   QRTS_NAME_ENC_LATIN1           one byte per character, characters 1-255
//   QRTS_NAME_ENC_UTF8             UTF-8, names read back as they are
//   QRTS_NAME_ENC_UTF8_COMPOSING   UTF-8, names read back composed
//                                  (decomposed sequences become precomposed
//                                  characters), as a file system that stores
//                                  names decomposed needs
//   QRTS_NAME_ENC_WIDE             16-bit units, low byte first,
//                                  characters up to U+FFFF, for systems
//                                  whose file names are wide; never the
//                                  native encoding here
#pragma once

#include "drux/mem/qrts_alloc.h"
#include "drux/qmb_process.h"
#include "drux/qmb_term.h"

enum QrtsNameEncoding {
    QRTS_NAME_ENC_LATIN1 = 1,
    QRTS_NAME_ENC_UTF8 = 2,
    QRTS_NAME_ENC_UTF8_COMPOSING = 3,
    QRTS_NAME_ENC_WIDE = 4,
};

// Whether the user asked for latin1 file names (-fnl): binaries then go to
// the wide encoding byte by byte even when they are valid UTF-8. Set by the
// system layer at start-up (sys/common/qrts_sys_text.h).
void qrts_filename_set_latin1_requested(bool latin1);
// The native encoding, which the system layer decides at start-up
// (qrts_get_native_filename_encoding) and hands down here.
void qrts_filename_set_native_encoding(int encoding);

// The bytes the name needs in the encoding, without a terminator, or -1
// when it cannot be encoded: any term but an atom or a (deep) list of
// character codes, a character 0, a character the encoding cannot hold
// (above 255 in latin1; above U+10FFFF or a surrogate in UTF-8; above
// U+FFFF in the wide encoding, two bytes a character), an atom whose text
// holds a zero byte.
Sint qrts_native_filename_need(Term name, int encoding);
// Writes those bytes to buffer; the name was accepted by _need.
void qrts_native_filename_put(Term name, int encoding, byte* buffer);

// The name as a zero-terminated byte string in the encoding: in buffer when
// it has room for the bytes, the terminator and extra bytes more, else in a
// new block of memory type alloc_type that the caller frees. A binary name
// (whole bytes) is taken as it is (in the wide encoding converted by
// qrts_convert_filename_to_wchar); the empty list and atoms only when
// allowed. The wide encoding ends the name with two zero bytes and doubles
// extra. *used gets the length with the terminator. Null when the name is
// not acceptable.
char* qrts_convert_filename_to_encoding(Term name, char* buffer, Uint buffer_size, QrtsAlcType alloc_type,
                                        int allow_empty, int allow_atom, int encoding, Uint* used, Uint extra);
// The same in the native encoding, without extra bytes.
char* qrts_convert_filename_to_native(Term name, char* buffer, Uint buffer_size, QrtsAlcType alloc_type,
                                      int allow_empty, int allow_atom, Uint* used);
// A binary name of len bytes in the wide encoding: each UTF-8 character one
// 16-bit unit, or, when the bytes are no valid UTF-8 or latin1 names were
// asked for, each byte one unit; ended by a zero unit. In buffer when it has
// room for that and 2 * extra bytes more, else in a new block of memory
// type alloc_type; *used gets the bytes with the terminator.
char* qrts_convert_filename_to_wchar(const byte* bytes, Uint len, char* buffer, Uint buffer_size,
                                     QrtsAlcType alloc_type, Uint* used, Uint extra);
// Writes one 16-bit unit, low byte first, for each of the chars characters
// of valid UTF-8 text (a character above U+FFFF keeps its low 16 bits).
void qrts_copy_utf8_to_utf16_little(byte* out, const byte* utf8, Uint chars);

// The name term of len bytes read from the system, built on the process's
// heap: in the UTF-8 encodings valid UTF-8 as its code points (composed in
// QRTS_NAME_ENC_UTF8_COMPOSING); in the wide encoding one character per
// byte pair (low byte first; an odd last byte a character of its own); and
// otherwise one character per byte.
Term qrts_convert_native_to_filename(process* p, Uint len, const byte* bytes, int encoding);

// The composed code points of valid UTF-8 text, on the process's heap.
Term qrts_utf8_to_list_composed(process* p, const byte* bytes, Uint len);
