// The checksum BIFs: crc32/1,2, crc32_combine/3, adler32/1,2,
// adler32_combine/3 (zlib's arithmetic) and md5/1, md5_init/0,
// md5_update/2, md5_final/1 (an MD5 context is a 92-byte binary holding the
// MD5 code's context record). Their data is an I/O list, fed to the
// checksum a bounded number of bytes per call; the rest is handed to a
// trap export as a new I/O list.
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/term/qrts_code_info.h"

// Makes the trap export quimbo:md5_trap/2. Once at start-up.
void qrts_init_bif_chksum(void);

// Feeds at most budget bytes of an I/O list, in order, to update(context,
// bytes, length) and returns the rest: [] when everything was fed, else an
// I/O list of exactly the bytes not fed, built on the process's heap.
// *processed gets the bytes fed; *error is set (and [] returned) when the
// term is not an I/O list.
typedef void (*ChksumUpdateFn)(void* context, const byte* bytes, Uint length);
Term chksum_iolist_walk(ChksumUpdateFn update, process* p, Term iolist, Sint budget, void* context,
                        Uint* processed, bool* error);

Term crc32_1(process* p, Term* args, QrtsCodePtr I);
Term crc32_2(process* p, Term* args, QrtsCodePtr I);
Term crc32_combine_3(process* p, Term* args, QrtsCodePtr I);
Term adler32_1(process* p, Term* args, QrtsCodePtr I);
Term adler32_2(process* p, Term* args, QrtsCodePtr I);
Term adler32_combine_3(process* p, Term* args, QrtsCodePtr I);
Term md5_1(process* p, Term* args, QrtsCodePtr I);
Term md5_init_0(process* p, Term* args, QrtsCodePtr I);
Term md5_update_2(process* p, Term* args, QrtsCodePtr I);
Term md5_final_1(process* p, Term* args, QrtsCodePtr I);
