// The runtime's part of the unicode module: characters_to_binary/2 and
// characters_to_list/2 for the input encodings latin1, unicode and utf8
// (other encodings continue in unicode:characters_to_binary_int/2 and
// unicode:characters_to_list_int/2), converting in slices through trap
// exports, and bin_is_7bit/1.
//
// Character data is a binary or a possibly deep list of code points and
// binaries, with a binary allowed as a list tail. Binaries are read as
// UTF-8 (unicode, utf8) or as one character per byte (latin1). Invalid
// code points and invalid or incomplete UTF-8 end a conversion with
// {error, Converted, Rest} or {incomplete, Converted, Rest}; anything that
// is not character data fails with badarg.
#pragma once

#include "drux/proc/qrts_process.h"
#include "drux/term/qrts_code_info.h"

// Sets the loop limit to its default, makes the five trap exports and
// looks up the exports of the two fallbacks. Once at start-up.
void qrts_init_unicode(void);

// The cap of every conversion's budget of work units (10 per reduction):
// 40000 at start; 0 or a negative limit restores that. Returns the old one.
Sint qrts_unicode_set_loop_limit(Sint limit);

Term unicode_characters_to_binary_2(process* p, Term* args, QrtsCodePtr I);
Term unicode_characters_to_list_2(process* p, Term* args, QrtsCodePtr I);
Term unicode_bin_is_7bit_1(process* p, Term* args, QrtsCodePtr I);
