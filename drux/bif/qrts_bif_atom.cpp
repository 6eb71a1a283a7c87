// Atom text BIFs.
#include "drux/bif/qrts_bif_atom.h"

#include "drux/bif/qrts_bif.h"
#include "drux/bits/qrts_bin_bytes.h"
#include "drux/bits/qrts_bits.h"
#include "drux/term/qrts_atom.h"
#include "drux/term/qrts_utf8.h"

static Term badarg(process* p) { return qrts_bif_fail(p, QRTS_FREASON_BADARG); }

// The atom's stored text for utf8 and unicode; for latin1 the same when it is
// all ASCII, a new binary of its latin1 bytes when every character is below
// 256, else badarg.
Term atom_to_binary_2(process* p, Term* args, QrtsCodePtr I)
{
    Term atom = args[0], encoding = args[1];
    if (!is_atom(atom))
        return badarg(p);
    const AtomEntry* ae = atom_tab(atom_val(atom));
    if (encoding == am_utf8 || encoding == am_unicode)
        return ae->name;
    if (encoding != am_latin1 || ae->latin1_chars < 0)
        return badarg(p);
    if (ae->latin1_chars == ae->len)
        return ae->name;
    byte* data;
    Term bin = qrts_new_binary(p, (Uint)ae->latin1_chars, &data);
    qrts_utf8_to_latin1(data, qrts_atom_get_name(ae), ae->len);
    return bin;
}

// The text of a binary in an encoding: the bytes and the atom encoding, or
// false for a bad argument.
static bool atom_text_args(Term bin, Term encoding, QrtsAtomEncoding* enc)
{
    if (!qrts_is_binary(bin))
        return false;
    if (encoding == am_latin1)
        *enc = QRTS_ATOM_ENC_LATIN1;
    else if (encoding == am_utf8 || encoding == am_unicode)
        *enc = QRTS_ATOM_ENC_UTF8;
    else
        return false;
    return true;
}

Term binary_to_atom_2(process* p, Term* args, QrtsCodePtr I)
{
    QrtsAtomEncoding enc;
    if (!atom_text_args(args[0], args[1], &enc))
        return badarg(p);
    int ix = qrts_with_binary_bytes(
        args[0], [&](const byte* text, Uint size) { return qrts_atom_put_index(text, (Sint)size, enc, 0); });
    if (ix == ATOM_MAX_CHARS_ERROR)
        return qrts_bif_fail(p, QRTS_FREASON_SYSTEM_LIMIT);
    if (ix < 0)
        return badarg(p);
    return make_atom((Uint)ix);
}

Term binary_to_existing_atom_2(process* p, Term* args, QrtsCodePtr I)
{
    QrtsAtomEncoding enc;
    if (!atom_text_args(args[0], args[1], &enc))
        return badarg(p);
    Term atom;
    bool found = qrts_with_binary_bytes(
        args[0], [&](const byte* text, Uint size) { return qrts_atom_get(text, (Sint)size, &atom, enc); });
    return found ? atom : badarg(p);
}
