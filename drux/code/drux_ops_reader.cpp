// The instruction reader: compact terms, operands and function heads.
#include "drux/code/drux_ops_reader.h"

#include <cstring>

#include "drux/mem/qrts_alloc.h"
#include "drux/num/qrts_big_conv.h"

// ---------------------------------------------------------------------------
// Compact terms

// The length of a long value is itself a compact term, which may not use the
// long form again: a length that needs more than eight bytes is too large
// anyway, and refusing it keeps the reader from recursing on crafted input.
static bool read_compact(const byte** pp, const byte* end, DruxCompactTerm* t, bool nested)
{
    const byte* p = *pp;
    if (p >= end)
        return false;
    byte b = *p++;
    // The low three bits give the tag; bits 3 and 4 choose among the three encodings below. A
    // nonzero size afterwards means that value is unset and bytes holds the raw number.
    t->tag = b & 7;
    t->size = 0;
    t->bytes = nullptr;
    if (!(b & 0x08)) {
        // Short form, one byte: 0x35 has tag 5 and value 3.
        t->value = b >> 4;
    } else if (!(b & 0x10)) {
        if (p >= end)
            return false;
        // Eleven-bit form: the top three bits of the first byte go above the second byte, so 0x29
        // 0x05 has tag 1 and value 0x105 = 261.
        t->value = ((Uint)(b >> 5) << 8) | *p++;
    } else {
        Uint n;
        if (b < 0xE0) {
            // The top three bits run from 0 to 6 here, giving a length of 2 to 8 bytes.
            n = (Uint)(b >> 5) + 2;
        } else {
            DruxCompactTerm len;
            // The cap keeps n, after adding 9, at or below 0x7FFFFFFE.
            if (nested || !read_compact(&p, end, &len, true) || len.tag != DRUX_TAG_u || len.size ||
                len.value > 0x7FFFFFF5)
                return false;
            n = len.value + 9;
        }
        // Comparing with the bytes left, instead of forming p + n, avoids a pointer past the
        // buffer.
        if ((Uint)(end - p) < n)
            return false;
        if (n <= 8) {
            Uint v = 0;
            for (Uint i = 0; i < n; i++)
                v = (v << 8) | p[i];
            if (t->tag == DRUX_TAG_i) {
                // Moves the top bit of the n-byte number to bit 63 so that the arithmetic shift
                // back extends the sign. Bytes FF FE give v = 0xFFFE, shift 48 and s = -2.
                int shift = (int)(64 - 8 * n);
                Sint s = (Sint)(v << shift) >> shift;
                if (is_small_value(s))
                    t->value = (Uint)s;
                else
                    t->size = n;
            } else if (v >> 63) {
                // Only an eight-byte value can get here. Other tags are unsigned, so a set top bit
                // is reported as oversized; a value that is stored stays below 2^63.
                t->size = n;
            } else {
                t->value = v;
            }
        } else {
            t->size = n;
        }
        // This points into the input and copies nothing, so it is valid only as long as that
        // buffer.
        if (t->size)
            t->bytes = p;
        p += n;
    }
    *pp = p;
    return true;
}

// Advances *p only on success. On failure *term may be partly filled and must not be used.
bool drux_read_compact(const byte** p, const byte* end, DruxCompactTerm* term)
{
    return read_compact(p, end, term, false);
}

// ---------------------------------------------------------------------------
// Operands

// A big integer operand (two's complement, big-endian) becomes a literal;
// one too large for a bignum becomes an overflow operand.
static bool read_bignum(DruxCodeReader* r, const DruxCompactTerm* t, DruxOpArg* arg)
{
    Uint n = t->size;
    byte small_buf[120];
    // The eight spare bytes leave room for the zero padding below, which adds at most seven.
    byte* le = n + 8 <= sizeof small_buf ? small_buf : (byte*)qrts_alloc(QRTS_ALC_T_LOADER_TMP, n + 8);
    Uint words = (n + 7) / 8 + 1;
    Term small_heap[17];
    Term* heap = words <= 17 ? small_heap : (Term*)qrts_alloc(QRTS_ALC_T_LOADER_TMP, (n + 8) * sizeof(Term));
    bool ok = true;

    for (Uint i = 0; i < n; i++)
        le[i] = t->bytes[n - 1 - i];
    // The sign must be taken before the bytes are negated, since bytes_to_big gets a magnitude and
    // a separate flag.
    bool negative = le[n - 1] & 0x80;
    if (negative) {
        unsigned carry = 1;
        for (Uint i = 0; i < n; i++) {
            // Inverts and adds one, lowest byte first. Scaled down to two bytes, FF 00 (-256) is
            // held as 00 FF and becomes 00 01, which is 256.
            unsigned v = (byte)~le[i] + carry;
            le[i] = (byte)v;
            carry = v >> 8;
        }
    }
    // Drops a single zero top byte, which a positive number needs when its next bit is set. With n
    // = 9 this leaves 8 bytes, one word; otherwise the padding would reach 16 and add a zero top
    // word.
    if (le[n - 1] == 0) {
        if (le[n - 2] == 0)
            ok = false;  // a redundant leading byte
        else
            n--;
    }
    if (ok) {
        while (n % 8)
            le[n++] = 0;
        Term big = bytes_to_big(le, n, negative, heap);
        if (is_nil(big)) {
            // The overflow operand carries a pointer to the raw input bytes, not a number.
            arg->type = DRUX_TAG_o;
            arg->val = (Uint)t->bytes;
        } else {
            arg->type = DRUX_TAG_q;
            arg->val = (Uint)druxfile_add_literal(r->file, big, 1);
        }
    }
    if (le != small_buf)
        qrts_free(QRTS_ALC_T_LOADER_TMP, le);
    if (heap != small_heap)
        qrts_free(QRTS_ALC_T_LOADER_TMP, heap);
    return ok;
}

// Reads one unsigned term no greater than limit. Even with a limit of ~0, oversized terms are
// refused through t.size.
static bool read_u(DruxCodeReader* r, Uint limit, Uint* value)
{
    DruxCompactTerm t;
    if (!drux_read_compact(&r->pos, r->end, &t) || t.tag != DRUX_TAG_u || t.size || t.value > limit)
        return false;
    *value = t.value;
    return true;
}

static bool read_register(DruxCodeReader* r, const DruxCompactTerm* t, DruxOpArg* arg)
{
    if (t->size || t->value >= DRUX_MAX_REG)
        return false;
    // The operand type is the tag itself, so x and y registers share this path.
    arg->type = (Uint)t->tag;
    arg->val = t->value;
    return true;
}

// Grows the operand array of op for an extended list of n elements behind
// operand i. Records keep up to DRUX_OP_INLINE_ARGS operands inline; a longer
// instruction moves them to an array of its own, once.
static bool grow_operands(DruxCodeReader* r, DruxOp* op, Uint n)
{
    // Every element takes at least one byte: a count beyond the bytes left is
    // corrupt, and refusing it keeps a crafted count from allocating.
    if (n > (Uint)(r->end - r->pos) || (Uint)op->arity + n > 0x7FFFFFFF)
        return false;
    int arity = op->arity + (int)n;
    if (arity > DRUX_OP_INLINE_ARGS) {
        // Operands that have already moved to their own array are not moved again; a second such
        // growth is refused.
        if (op->a != op->def_args)
            return false;
        DruxOpArg* a = (DruxOpArg*)qrts_alloc(QRTS_ALC_T_LOADER_TMP, (Uint)arity * sizeof(DruxOpArg));
        memcpy(a, op->def_args, (Uint)op->arity * sizeof(DruxOpArg));
        op->a = a;
    }
    // Raising the arity is what gets the list elements read: the loop in read_instruction tests it
    // again on each round and goes on with operand i + 1.
    op->arity = arity;
    return true;
}

static bool read_extended(DruxCodeReader* r, DruxOp* op, int i, Uint ext, DruxOpArg* arg)
{
    Uint v;
    switch (ext) {
    case 1:  // extended list, only as the last declared operand
        if (i != op->arity - 1 || !read_u(r, ~(Uint)0, &v) || !grow_operands(r, op, v))
            return false;
        // Goes through op->a and not arg, because grow_operands may have moved the operands and
        // arg would still point into the inline array.
        op->a[i].type = DRUX_TAG_u;
        op->a[i].val = v;
        return true;
    case 2:  // float register
        if (!read_u(r, DRUX_MAX_REG - 1, &v))
            return false;
        arg->type = DRUX_TAG_l;
        arg->val = v;
        return true;
    case 3: {  // allocation list: words, floats, funs
        Uint pairs, sum = 0;
        if (!read_u(r, 3, &pairs))
            return false;
        for (Uint k = 0; k < pairs; k++) {
            Uint kind, count;
            if (!read_u(r, 0x7FFFFFFF, &kind) || !read_u(r, 715827882, &count))
                return false;
            if (kind == 0)
                sum += count;
            else if (kind == 1 || kind == 2)
                sum += 2 * count;
            else
                return false;
            if (sum > 0x7FFFFFFF)
                return false;
        }
        arg->type = DRUX_TAG_u;
        arg->val = sum;
        return true;
    }
    case 4:  // literal
        if (!read_u(r, ~(Uint)0, &v) || v >= (Uint)r->file->static_literals.count)
            return false;
        arg->type = DRUX_TAG_q;
        arg->val = v;
        return true;
    case 5: {  // typed register
        DruxCompactTerm reg;
        if (!drux_read_compact(&r->pos, r->end, &reg) || (reg.tag != DRUX_TAG_x && reg.tag != DRUX_TAG_y) ||
            !read_register(r, &reg, arg) || !read_u(r, ~(Uint)0, &v))
            return false;
        // The type index is read above even when the file uses fallback types, so that the
        // position stays right for the next operand. Otherwise it is packed above the register
        // number, and users of val must separate the two.
        if (!r->file->types.fallback) {
            if (v >= (Uint)r->file->types.count)
                return false;
            arg->val |= v << DRUX_REG_TYPE_SHIFT;
        }
        return true;
    }
    default:
        return false;
    }
}

static bool read_operand(DruxCodeReader* r, DruxOp* op, int i)
{
    DruxCompactTerm t;
    if (!drux_read_compact(&r->pos, r->end, &t))
        return false;
    DruxOpArg* arg = &op->a[i];
    // Integers are left out because read_bignum can still turn them into literals.
    if (t.size && t.tag != DRUX_TAG_i) {
        // A value too large for any kind: the back end rejects it where it matters.
        arg->type = DRUX_TAG_o;
        arg->val = (Uint)t.bytes;
        return true;
    }
    switch (t.tag) {
    case DRUX_TAG_u:
        arg->type = DRUX_TAG_u;
        arg->val = t.value;
        return true;
    case DRUX_TAG_i:
        if (t.size)
            return read_bignum(r, &t, arg);
        arg->type = DRUX_TAG_i;
        arg->val = t.value;
        return true;
    case DRUX_TAG_a:
        // Atom index 0 stands for NIL and is not looked up in the table.
        if (t.value == 0) {
            arg->type = DRUX_TAG_n;
            arg->val = NIL;
            return true;
        }
        if (t.value >= (Uint)r->file->atoms.count)
            return false;
        arg->type = DRUX_TAG_a;
        // From here on the operand holds the table entry, not the file's index.
        arg->val = r->file->atoms.entries[t.value];
        return true;
    case DRUX_TAG_x:
    case DRUX_TAG_y:
        return read_register(r, &t, arg);
    case DRUX_TAG_f:
        // Label 0 gets a type of its own, so an f operand read here is at least 1 and below
        // label_count.
        if (t.value == 0) {
            arg->type = DRUX_TAG_p;
            arg->val = 0;
            return true;
        }
        if (t.value >= (Uint)r->file->code.label_count)
            return false;
        arg->type = DRUX_TAG_f;
        arg->val = t.value;
        return true;
    case DRUX_TAG_z:
        return read_extended(r, op, i, t.value, arg);
    default:  // h: characters do not occur in module files
        return false;
    }
}

// Returns null both at the end of the data and on bad input. The position is not restored after a
// failure, so reading cannot resume there.
static DruxOp* read_instruction(DruxCodeReader* r)
{
    if (r->pos >= r->end)
        return nullptr;
    int opcode = *r->pos++;
    if (opcode < 1 || opcode > DRUX_MAX_FILE_OPCODE)
        return nullptr;
    DruxOp* op = druxopallocator_new_op(r->allocator);
    op->op = opcode;
    op->arity = gen_opc[opcode].arity;
    for (int i = 0; i < op->arity; i++) {
        if (!read_operand(r, op, i)) {
            druxopallocator_free_op(r->allocator, op);
            return nullptr;
        }
    }
    return op;
}

// ---------------------------------------------------------------------------
// The reader

DruxCodeReader* druxcodereader_new(DruxFile* file, DruxOpAllocator* allocator, const byte* data, Uint size)
{
    DruxCodeReader* r = (DruxCodeReader*)qrts_alloc(QRTS_ALC_T_PREPARED_CODE, sizeof(DruxCodeReader));
    r->pos = data;
    r->end = data + size;
    r->allocator = allocator;
    r->file = file;
    r->pending = nullptr;
    r->func_info_label = -1;
    r->entry_label = -1;
    r->first_function = true;
    return r;
}

DruxCodeReader* druxfile_get_code(DruxFile* file, DruxOpAllocator* allocator)
{
    return druxcodereader_new(file, allocator, file->code.data, file->code.size);
}

// Walking to the tail is cheap: the queue is refilled only when empty and holds at most three
// instructions.
static void append_pending(DruxCodeReader* r, DruxOp* op)
{
    DruxOp** link = &r->pending;
    while (*link)
        link = &(*link)->next;
    op->next = nullptr;
    *link = op;
}

// Closes the function whose labels are stored in the reader; before the first function head there
// is none to close.
static void append_func_end(DruxCodeReader* r)
{
    if (r->first_function)
        return;
    DruxOp* end = druxopallocator_new_op(r->allocator);
    end->op = DRUX_GENOP_int_func_end_2;
    end->arity = 2;
    end->a[0] = {DRUX_TAG_f, (Uint)r->func_info_label};
    end->a[1] = {DRUX_TAG_f, (Uint)r->entry_label};
    append_pending(r, end);
}

static void free_ops(DruxCodeReader* r, DruxOp* ops[], int n)
{
    for (int i = 0; i < n; i++)
        if (ops[i])
            druxopallocator_free_op(r->allocator, ops[i]);
}

// Reads what follows a label: an optional line and one more instruction, and
// turns a function head into int_func_start.
static bool read_after_label(DruxCodeReader* r, DruxOp* label)
{
    // The function owns label from here on: each path either queues a held instruction or frees
    // it.
    DruxOp* held[4] = {label, nullptr, nullptr, nullptr};
    DruxOp* next = read_instruction(r);
    DruxOp* line = nullptr;
    if (next && next->op == DRUX_GENOP_line_1) {
        line = held[1] = next;
        next = read_instruction(r);
    }
    held[2] = next;
    if (!next || next->op == DRUX_GENOP_int_code_end_0) {
        free_ops(r, held, 3);
        return false;
    }
    // Not a function head, so the instructions are queued unchanged in file order.
    if (next->op != DRUX_GENOP_func_info_3) {
        append_pending(r, label);
        if (line)
            append_pending(r, line);
        append_pending(r, next);
        return true;
    }

    // A function head must be followed by its entry label, and both labels need plain numbers
    // because they are stored below.
    DruxOp* entry = held[3] = read_instruction(r);
    if (!entry || entry->op != DRUX_GENOP_label_1 || entry->a[0].type != DRUX_TAG_u ||
        label->a[0].type != DRUX_TAG_u) {
        free_ops(r, held, 4);
        return false;
    }
    DruxOp* start = druxopallocator_new_op(r->allocator);
    start->op = DRUX_GENOP_int_func_start_5;
    start->arity = 5;
    start->a[0] = {DRUX_TAG_u, label->a[0].val};
    start->a[1] = line ? line->a[0] : DruxOpArg{DRUX_TAG_n, NIL};
    start->a[2] = next->a[0];
    start->a[3] = next->a[1];
    start->a[4] = next->a[2];

    // This must come before the labels are overwritten. If the last head had labels 1 and 2 and
    // this one has 3 and 4, the end marker must carry 1 and 2.
    append_func_end(r);
    append_pending(r, start);
    append_pending(r, entry);
    r->func_info_label = (Sint32)label->a[0].val;
    r->entry_label = (Sint32)entry->a[0].val;
    r->first_function = false;
    // Frees label, line and func_info, whose operands were copied into start. The entry label in
    // the fourth slot now belongs to the queue.
    free_ops(r, held, 3);
    return true;
}

// Hands out one instruction per call, which then belongs to the caller. Queued ones go first; on
// failure *out is left untouched.
bool druxcodereader_next(DruxCodeReader* r, DruxOp** out)
{
    if (!r->pending) {
        DruxOp* op = read_instruction(r);
        if (!op)
            return false;
        if (op->op == DRUX_GENOP_int_code_end_0) {
            // The code end has no function head after it, so the last function is closed here.
            append_func_end(r);
            append_pending(r, op);
        } else if (op->op == DRUX_GENOP_label_1) {
            if (!read_after_label(r, op))
                return false;
        } else {
            *out = op;
            return true;
        }
    }
    DruxOp* op = r->pending;
    r->pending = op->next;
    op->next = nullptr;
    *out = op;
    return true;
}

void druxcodereader_close(DruxCodeReader* r)
{
    // Frees only instructions still queued; those already handed out are the caller's.
    while (r->pending) {
        DruxOp* op = r->pending;
        r->pending = op->next;
        druxopallocator_free_op(r->allocator, op);
    }
    qrts_free(QRTS_ALC_T_PREPARED_CODE, r);
}
