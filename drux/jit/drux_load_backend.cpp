// The loader back end: assembles one module from the specific instructions
// the loader chooses, keeps the bookkeeping those instructions need (labels,
// functions, line records, coverage, debug locations), lays the module's
// tables out in the generated code, and installs the code when the load is
// finished.
//
// Ownership. Until finishing, the loader state owns the assembler, the
// header under construction (with the native-function flags, the coverage
// arrays and the literal area it points to) and the generated code. Code
// generation copies the header's words into the code; installing hands the
// code, its header and everything the header points to to the module
// instance and clears the state's references, so that dropping the state
// afterwards frees only what is its own.
#include <cstring>

#include "drux/code/drux_load.h"
#include "drux/code/drux_load_settings.h"
#include "drux/code/qrts_code_ix.h"
#include "drux/code/qrts_export.h"
#include "drux/code/qrts_fun.h"
#include "drux/code/qrts_ranges.h"
#include "drux/dist/qrts_ext.h"
#include "drux/jit/drux_jit_main.h"
#include "drux/jit/drux_load_loops.h"
#include "drux/mem/qrts_alloc.h"

// ---------------------------------------------------------------------------
// Operand kinds after conversion (the code generator's ArgVal kinds; the
// kinds an operand keeps have the reader's numbers).

enum DruxArgKind : Uint {
    // These three kinds reuse the reader's tag numbers, so an operand such as a failure label can
    // pass through convert_operand with its kind unchanged. The kinds below have letter codes and
    // arise only from conversion.
    ARG_WORD = DRUX_TAG_u,
    ARG_LABEL = DRUX_TAG_f,
    ARG_FREG = DRUX_TAG_l,
    ARG_EXPORT = 'E',
    ARG_LAMBDA = 'F',
    ARG_CATCH = 'H',
    ARG_IMMEDIATE = 'I',
    ARG_BYTE_PTR = 'M',
};

// Evaluates to false after reporting, so a check can report and fail in one return statement. It
// expects a variable named stp in the calling scope.
#define REPORT(line, ...) (drux_load_report_error(line, stp, __VA_ARGS__), false)

// ---------------------------------------------------------------------------
// Preparing

// The module's coverage mode: the file can ask for line counters itself;
// a module compiled without executable-line information gets no line
// coverage.
static UWord coverage_mode(const DruxFile* file)
{
    // The file's own request wins over the run-time setting. Otherwise the setting applies, except
    // that a line mode needs flag bit 1: flags of 0 turn line coverage into none but leave
    // function coverage as it is.
    if (file->lines.flags & 2)
        return DRUX_COVERAGE_LINE_COUNTERS;
    if ((qrts_coverage_mode == DRUX_COVERAGE_LINE || qrts_coverage_mode == DRUX_COVERAGE_LINE_COUNTERS) &&
        !(file->lines.flags & 1))
        return DRUX_COVERAGE_NONE;
    return (UWord)qrts_coverage_mode;
}

static void* alloc_zeroed(QrtsAlcType type, Uint count, Uint size)
{
    // A count of zero gives null instead of an empty block. Users of such arrays therefore test
    // the pointer, or are bounded by the same zero count.
    if (count == 0)
        return nullptr;
    void* p = qrts_alloc(type, count * size);
    memset(p, 0, count * size);
    return p;
}

// Sizes the coverage arrays by functions or by line instructions, depending on the mode. The
// arrays are made before emission because druxasm_emit_coverage puts their addresses into the
// code, so they must not move or be reallocated later.
static void alloc_coverage(drux_code_header* hdr, const DruxFile* file)
{
    hdr->coverage_mode = coverage_mode(file);
    const Uint lines = file->lines.instruction_count, functions = (Uint)file->code.function_count;
    switch (hdr->coverage_mode) {
    case DRUX_COVERAGE_FUNCTION:
        hdr->coverage = alloc_zeroed(QRTS_ALC_T_CODE_COVERAGE, functions, 1);
        break;
    case DRUX_COVERAGE_FUNCTION_COUNTERS:
        hdr->coverage = alloc_zeroed(QRTS_ALC_T_CODE_COVERAGE, functions, 8);
        break;
    // Line counters also record a line number per entry, then share the rest with plain line
    // coverage. With 10 line instructions this gives 40 bytes of line numbers, 80 bytes of
    // counters and 10 validity bytes.
    case DRUX_COVERAGE_LINE_COUNTERS:
        hdr->line_coverage_lines = (Uint32*)alloc_zeroed(QRTS_ALC_T_CODE_COVERAGE, lines, sizeof(Uint32));
        [[fallthrough]];
    case DRUX_COVERAGE_LINE:
        // The element size here, and in the function modes above, must agree with counter_size,
        // which tells the assembler how wide a counter to update.
        hdr->coverage = alloc_zeroed(QRTS_ALC_T_CODE_COVERAGE, lines,
                                     hdr->coverage_mode == DRUX_COVERAGE_LINE ? 1 : 8);
        hdr->line_coverage_valid = (byte*)alloc_zeroed(QRTS_ALC_T_CODE_COVERAGE, lines, 1);
        break;
    default:
        break;
    }
}

// Label numbers the file names outside its label table.
static bool label_in_range(const DruxPreparedCode* stp, Uint label)
{
    // Label 0 is excluded because convert_operand uses it to mean that an instruction has no
    // failure label.
    return label > 0 && label < (Uint)stp->file.code.label_count;
}

// Every label an operand names must be placed before code is generated.
static void note_reference(DruxPreparedCode* stp, Uint label)
{
    // Only a mark is made, since a label may be used before it is placed. check_labels compares
    // the marks with the placed labels once the whole module has been emitted.
    if (label < (Uint)stp->file.code.label_count)
        stp->labels[label].referenced = 1;
}

// Shared by the lambda check in prepare, the placing of a label in convert_operand and the export
// check in check_labels.
#define LINE_BAD_LABEL 521
#define TEXT_BAD_LABEL "invalid label num %u (0 < label < %u)"

// Builds the state that emission needs: assembler, header, label table, lambda and import lookups,
// and line records. On failure it returns with the state partly built. Nothing is undone here,
// because drux_load_prepared_dtor frees whichever fields have been set.
bool drux_load_prepare_emit(DruxPreparedCode* stp)
{
    const DruxFile* file = &stp->file;
    const Sint32 num_labels = file->code.label_count, num_functions = file->code.function_count;

    // The assembler binds each lambda without free variables to its label
    // when it is created.
    for (int i = 0; i < file->lambdas.count; i++) {
        // This check also keeps the later uses of lambda labels as indices into stp->labels in
        // bounds, both further down and in check_labels.
        const Uint label = (Uint)file->lambdas.entries[i].label;
        if (!label_in_range(stp, label))
            return REPORT(LINE_BAD_LABEL, TEXT_BAD_LABEL, (unsigned)label, (unsigned)num_labels);
    }
    // The spare labels are numbered after the module's own and exist only in the assembler;
    // stp->labels has no entries for them.
    stp->assembler = druxasm_new_assembler(stp->module, num_labels + DRUX_LOOP_SPARE_LABELS, num_functions, file);

    // The state counts one more than the module has, while the header keeps the plain count. The
    // header's function table likewise ends with an extra entry, which fill_line_table reads as
    // the end of the instructions.
    stp->num_functions = num_functions + 1;
    stp->load_hdr = (drux_code_header*)alloc_zeroed(QRTS_ALC_T_PREPARED_CODE, 1,
                                                    drux_code_header_size((Uint)num_functions));
    stp->load_hdr->num_functions = (UWord)num_functions;
    stp->load_hdr->debugger_flags = (UWord)qrts_debugger_flags;
    alloc_coverage(stp->load_hdr, file);
    drux_loop_clone_start(stp);

    stp->labels = (DruxLoadLabel*)alloc_zeroed(QRTS_ALC_T_PREPARED_CODE, (Uint)num_labels, sizeof(DruxLoadLabel));
    // Zero is a valid lambda index, so the zeroed memory would claim that every label starts
    // lambda 0. The value -1 stands for no lambda.
    for (int i = 0; i < num_labels; i++)
        stp->labels[i].lambda = -1;
    stp->lambda_literals = (Sint*)alloc_zeroed(QRTS_ALC_T_PREPARED_CODE, (Uint)file->lambdas.count, sizeof(Sint));
    for (int i = 0; i < file->lambdas.count; i++) {
        DruxLoadLabel* label = &stp->labels[file->lambdas.entries[i].label];
        // A label entry has room for a single lambda index, so two lambdas that share a label
        // cannot both be represented and the module is refused.
        if (label->lambda != -1)
            return REPORT(156,
                          "lambda already defined for label %i. To fix this, please recompile this module with "
                          "an KIV 28 compiler.",
                          (int)file->lambdas.entries[i].label);
        label->lambda = i;
    }

    stp->bif_imports =
        (const BifEntry**)alloc_zeroed(QRTS_ALC_T_PREPARED_CODE, (Uint)file->imports.count, sizeof(BifEntry*));
    // Imports are looked up in the code that is active now, just to learn which of them are BIFs.
    // The addresses for calls are patched in later, by drux_load_finalize_code.
    const unsigned code_ix = qrts_active_code_ix();
    for (int i = 0; i < file->imports.count; i++) {
        const DruxFileImport& imp = file->imports.entries[i];
        const export_* ep = qrts_find_export_entry(imp.module, imp.function, (Uint)imp.arity, code_ix);
        // An import that is not found, or is found but is not a BIF, keeps its null entry. The 'b'
        // operand conversion refuses such an import.
        if (ep && ep->bif_number >= 0) {
            stp->bif_imports[i] = &bif_table[ep->bif_number];
            if (ep->bif_number == BIF_quimbo_load_nif_2)
                stp->may_load_nif = 1;
        }
    }

    // Without line items the records pointer stays null, which turns add_line_record into a
    // successful no-op and leaves the module without a line table.
    if (file->lines.item_count > 0) {
        // The capacity equals the length of the line coverage arrays, so a record number below it
        // is a valid index into those arrays as well.
        stp->lines.capacity = (Sint32)file->lines.instruction_count;
        stp->lines.records = (DruxLineRecord*)alloc_zeroed(QRTS_ALC_T_PREPARED_CODE, (Uint)stp->lines.capacity,
                                                           sizeof(DruxLineRecord));
        stp->lines.func_first =
            (Sint32*)alloc_zeroed(QRTS_ALC_T_PREPARED_CODE, (Uint)num_functions, sizeof(Sint32));
    }
    return true;
}

// ---------------------------------------------------------------------------
// Emitting

static bool bad_tag(DruxPreparedCode* stp, int line, const DruxOpArg& arg, int expected)
{
    return REPORT(line, "bad tag %d; expected %d", (int)arg.type, expected);
}

// The kinds named by a letter are reported as their letters.
static bool bad_letter(DruxPreparedCode* stp, int line, const DruxOpArg& arg, char expected)
{
    // Both values are printed as character codes, so an expected 'a' shows up as 97 in the
    // message.
    return REPORT(line, "bad tag %d; expected %d", (int)DRUX_TAG_LETTERS[arg.type], (int)expected);
}

static void set(DruxOpArg& arg, Uint kind, Uint value)
{
    arg.type = kind;
    arg.val = value;
}

// Turns an integer, atom or empty-list operand into its immediate term;
// false for any other kind.
static bool make_immediate(DruxOpArg& arg)
{
    // An atom operand already holds its term, so just its kind changes. An integer still has to be
    // tagged as a small, and the empty list takes the constant NIL. Other kinds are left
    // untouched, so the caller can go on to examine them.
    switch (arg.type) {
    case DRUX_TAG_i:
        set(arg, ARG_IMMEDIATE, make_small((Sint)arg.val));
        return true;
    case DRUX_TAG_a:
        arg.type = ARG_IMMEDIATE;
        return true;
    case DRUX_TAG_n:
        set(arg, ARG_IMMEDIATE, NIL);
        return true;
    default:
        return false;
    }
}

// A local process or port identifier: what register markers look like.
static bool looks_like_register(Term term)
{
    // Just the low four bits count: 0x23 ends in 3 and matches, while 0x2B ends in 0xB and does
    // not.
    return (term & 0xF) == 0x3 || (term & 0xF) == 0x7;
}

// Converts the operand for signature letter `letter` in place.
static bool convert_operand(DruxPreparedCode* stp, char letter, DruxOpArg& arg)
{
    const DruxFile* file = &stp->file;
    // Copies of the original kind and value, because the conversions overwrite arg.
    const Uint kind = arg.type, value = arg.val;
    switch (letter) {
    // The word is shifted into place here, at load time: an operand of 3 becomes 192.
    case 'A':
        if (kind != DRUX_TAG_u)
            return bad_tag(stp, 486, arg, 0);
        set(arg, ARG_WORD, value << 6);
        return true;
    case 'F':
        if (kind != DRUX_TAG_u)
            return bad_tag(stp, 561, arg, 0);
        // An index that passes here is later used by druxasm_patch_lambda's loop as the lambda's
        // number, so it has to lie within the lambda table.
        if (value >= (Uint)file->lambdas.count)
            return REPORT(562, "invalid lambda table index %d", (int)value);
        set(arg, ARG_LAMBDA, value);
        return true;
    case 'H':
        if (kind != DRUX_TAG_f)
            return bad_tag(stp, 565, arg, DRUX_TAG_f);
        // A catch refers to a label just as a jump does, so its target must be placed as well.
        note_reference(stp, value);
        set(arg, ARG_CATCH, value);
        return true;
    case 'I':
    case 'W':
    case 't':
        if (kind != DRUX_TAG_u)
            return bad_tag(stp, 483, arg, 0);
        set(arg, ARG_WORD, value);
        return true;
    case 'L':
        if (kind != DRUX_TAG_u)
            return bad_tag(stp, 514, arg, 0);
        // The range is checked before the label table is touched, since value indexes that table
        // in the next test.
        if (!label_in_range(stp, value))
            return REPORT(LINE_BAD_LABEL, TEXT_BAD_LABEL, (unsigned)value, (unsigned)file->code.label_count);
        // Placing a label twice would leave jumps to it with two possible targets. The mark is set
        // during conversion, so it is already there when the instruction itself is emitted.
        if (stp->labels[value].defined)
            return REPORT(526, "label %d defined more than once", (int)value);
        stp->labels[value].defined = 1;
        set(arg, ARG_LABEL, value);
        return true;
    case 'M':
        if (value > file->strings.size)
            return REPORT(468, "invalid string table offset %lu", (unsigned long)value);
        set(arg, ARG_BYTE_PTR, value);
        return true;
    // Becomes a byte count with one extra word: with 8-byte terms, an operand of 2 gives 24.
    case 'P':
        if (kind != DRUX_TAG_u)
            return bad_tag(stp, 550, arg, 0);
        set(arg, ARG_WORD, (value + 1) * sizeof(Term));
        return true;
    case 'S':
    case 'd':
        if (kind != DRUX_TAG_x && kind != DRUX_TAG_y)
            return REPORT(461, "bad tag %d for destination", (int)kind);
        return true;
    case 'a':
        if (kind != DRUX_TAG_a)
            return bad_letter(stp, 392, arg, 'a');
        arg.type = ARG_IMMEDIATE;
        return true;
    case 'b':
        if (kind != DRUX_TAG_u)
            return bad_tag(stp, 540, arg, 0);
        if (value >= (Uint)file->imports.count)
            return REPORT(542, "invalid import table index %d", (int)value);
        // The operand turns from an import index into the address of the BIF's function. This is
        // possible at load time because a null entry, meaning no BIF, has just been ruled out.
        if (!stp->bif_imports[value])
            return REPORT(544, "import %d not a BIF", (int)value);
        set(arg, ARG_WORD, (UWord)stp->bif_imports[value]->f);
        return true;
    case 'c':
        // A literal keeps its kind and its index, because the literal's final address is unknown
        // until install_literals has moved it.
        if (make_immediate(arg) || kind == DRUX_TAG_q)
            return true;
        return REPORT(413, "bad tag %d for tagged constant", (int)kind);
    // The value stays an import index. drux_load_finalize_code patches the code for that same
    // index once it has the export entry.
    case 'e':
        if (kind != DRUX_TAG_u)
            return bad_tag(stp, 532, arg, 0);
        if (value >= (Uint)file->imports.count)
            return REPORT(534, "invalid import table index %d", (int)value);
        arg.type = ARG_EXPORT;
        return true;
    case 'f':
        if (kind != DRUX_TAG_f)
            return bad_letter(stp, 491, arg, 'f');
        note_reference(stp, value);
        return true;
    case 'i':
        arg.type = ARG_IMMEDIATE;
        return true;
    case 'j':
        // An absent failure label becomes label 0. It cannot be mistaken for a real label, since
        // label_in_range refuses to place 0.
        if (kind == DRUX_TAG_p) {
            set(arg, ARG_LABEL, 0);
            return true;
        }
        if (kind != DRUX_TAG_f)
            return REPORT(506, "bad tag %d; expected %d or %d", (int)kind, (int)DRUX_TAG_f, (int)DRUX_TAG_p);
        note_reference(stp, value);
        return true;
    // Scales a register index by eight: 3 becomes 24.
    case 'l':
        if (kind != DRUX_TAG_l)
            return bad_letter(stp, 554, arg, 'l');
        set(arg, ARG_FREG, value << 3);
        return true;
    case 'n':
        if (kind != DRUX_TAG_n)
            return bad_letter(stp, 385, arg, 'n');
        set(arg, ARG_IMMEDIATE, NIL);
        return true;
    case 'q':
        if (kind != DRUX_TAG_q)
            return bad_tag(stp, 558, arg, DRUX_TAG_q);
        return true;
    case 's':
        if (make_immediate(arg))
            return true;
        switch (kind) {
        case DRUX_TAG_x:
        case DRUX_TAG_y:
            return true;
        // A general source can be a register or a constant. A literal whose term has the bit
        // pattern of a register marker could not be told apart from one, so it is refused here.
        case DRUX_TAG_q: {
            Term term = druxfile_get_literal(file, (Sint)value);
            if (looks_like_register(term))
                return REPORT(443, "the term '%T' would be confused with a register", term);
            return true;
        }
        default:
            return REPORT(449, "bad tag %d for general source", (int)kind);
        }
    case 'x':
    case 'y':
        if (kind != (letter == 'x' ? DRUX_TAG_x : DRUX_TAG_y))
            return bad_letter(stp, 389, arg, letter);
        return true;
    default:
        return REPORT(575, "bad argument tag: %d", (int)letter);
    }
}

// Converts an element of an operand list, by its kind.
static bool convert_list_element(DruxPreparedCode* stp, DruxOpArg& arg)
{
    // List elements have no signature letter to check against, so whatever kind the file gives
    // decides the conversion.
    switch (arg.type) {
    case DRUX_TAG_f:
        note_reference(stp, arg.val);
        return true;
    case DRUX_TAG_x:
    case DRUX_TAG_y:
    case DRUX_TAG_q:
    case DRUX_TAG_u:
        return true;
    case DRUX_TAG_v:
        arg.type = ARG_IMMEDIATE;
        return true;
    default:
        if (make_immediate(arg))
            return true;
        return REPORT(617, "unsupported primitive type '%c'", DRUX_TAG_LETTERS[arg.type]);
    }
}

// Records that the code emitted next belongs to line item `item`. A record
// that repeats the previous record's item adds nothing unless forced.
static bool add_line_record(DruxPreparedCode* stp, Uint item, bool force)
{
    if (!stp->lines.records)
        return true;
    const Sint32 count = stp->lines.count;
    // Besides refusing a bad module, this keeps fill_line_table within the item array, which it
    // indexes with the stored number.
    if (item >= (Uint)stp->file.lines.item_count)
        return REPORT(331, "line instruction index overflow (%u/%u)", (unsigned)item,
                      (unsigned)stp->file.lines.item_count);
    // Items 4, 4, 5 give two records when not forced and three when forced.
    if (!force && count > 0 && stp->lines.records[count - 1].loc == item)
        return true;
    if (count >= stp->lines.capacity)
        return REPORT(339, "line instruction table overflow (%u/%u)", (unsigned)count,
                      (unsigned)stp->lines.capacity);
    // The position is the assembler's current offset, that is, where the next instruction will
    // start. fill_line_table turns it into an address by adding the code's base.
    stp->lines.records[count] = {(Uint32)druxasm_get_offset(stp->assembler), (Uint32)item};
    stp->lines.count = count + 1;
    return true;
}

static bool is_line_coverage(UWord mode)
{
    return mode == DRUX_COVERAGE_LINE || mode == DRUX_COVERAGE_LINE_COUNTERS;
}

// The size of one coverage counter of the mode.
static Uint counter_size(UWord mode)
{
    // Must agree with the element sizes that alloc_coverage used for the same mode.
    return mode == DRUX_COVERAGE_FUNCTION_COUNTERS || mode == DRUX_COVERAGE_LINE_COUNTERS ? 8 : 1;
}

// What the loader keeps track of before an instruction is emitted.
static bool before_emit(DruxPreparedCode* stp, DruxOp* op)
{
    // Runs after the operands are converted, so the values read from op->a below are already in
    // their final form.
    drux_code_header* hdr = stp->load_hdr;
    switch (stp->specific) {
    case DRUX_OP_empty_func_line:
    case DRUX_OP_func_line_I:
        // The head of function number function_number follows.
        if (stp->lines.records && stp->function_number < stp->file.code.function_count)
            stp->lines.func_first[stp->function_number] = stp->lines.count;
        return true;
    case DRUX_OP_i_func_info_IaaI:
        // Tested before counting, so function_number never exceeds the declared count. That keeps
        // function_number - 1 a valid index into the per-function arrays.
        if (stp->function_number >= stp->file.code.function_count)
            return REPORT(627, "too many functions in module (header said %u)",
                          (unsigned)stp->file.code.function_count);
        stp->function_number++;
        stp->function = op->a[2].val;
        stp->arity = (int)op->a[3].val;
        // An arity of 255 is the largest accepted.
        if (op->a[3].val >= 256)
            return REPORT(637, "too many arguments: %d", stp->arity);
        return true;
    case DRUX_OP_nif_start:
        // The flags are allocated at the first such instruction, so a module without any keeps a
        // null pointer. function_number was already raised by the function's i_func_info, hence
        // the index one below it.
        if (stp->function_number > 0) {
            if (!hdr->are_nifs)
                hdr->are_nifs =
                    (const byte*)alloc_zeroed(QRTS_ALC_T_PREPARED_CODE, (Uint)stp->file.code.function_count, 1);
            ((byte*)hdr->are_nifs)[stp->function_number - 1] = 1;
        }
        return true;
    default:
        return true;
    }
}

// Empties the window: its records go back to the allocator.
static void drop_window(DruxPreparedCode* stp)
{
    while (DruxOp* op = stp->window) {
        // The head moves on before the record is freed, since the link to the next record lies
        // inside it.
        stp->window = op->next;
        druxopallocator_free_op(&stp->op_allocator, op);
    }
}

// What the loader keeps track of after an instruction is emitted.
static bool after_emit(DruxPreparedCode* stp, DruxOp* op)
{
    // Line records are made here, after the instruction's code is out, so that their positions
    // point at the code that follows the instruction.
    drux_code_header* hdr = stp->load_hdr;
    const UWord mode = hdr->coverage_mode;
    switch (stp->specific) {
    case DRUX_OP_executable_line_II:
        if (!add_line_record(stp, op->a[0].val, false))
            return false;
        // The newest record's number doubles as the index of the counter, so the arrays and the
        // line table can be matched up entry by entry. The count is zero here when the module has
        // no line records.
        if (is_line_coverage(mode) && stp->lines.count > 0) {
            const Uint record = (Uint)stp->lines.count - 1;
            hdr->line_coverage_valid[record] = 1;
            if (mode == DRUX_COVERAGE_LINE_COUNTERS)
                hdr->line_coverage_lines[record] = (Uint32)op->a[1].val;
            druxasm_emit_coverage(stp->assembler, hdr->coverage, record, counter_size(mode));
        }
        return true;
    // Forced because before_emit has already stored this record's number in func_first. If the
    // record were dropped for repeating the previous function's last item, that number would
    // belong to some later record.
    case DRUX_OP_func_line_I:
        return add_line_record(stp, op->a[0].val, true);
    // Forced so that the debug item gets a record of its own for location_index to refer to.
    case DRUX_OP_i_debug_line_IIt: {
        if (!add_line_record(stp, op->a[0].val, true))
            return false;
        const Uint item = op->a[1].val;
        // Debug items are numbered from 1 in the instruction and from 0 in the array: item 1 is
        // items[0].
        if (item < 1 || item > (Uint)stp->file.debug.item_count)
            return REPORT(674, "invalid debug item index %u", (unsigned)item);
        if (stp->lines.count > 0)
            stp->file.debug.items[item - 1].location_index = stp->lines.count - 1;
        return true;
    }
    // The counter belongs to the function begun last. Before the first function there is none to
    // count, hence the test on function_number.
    case DRUX_OP_i_test_yield:
        if ((mode == DRUX_COVERAGE_FUNCTION || mode == DRUX_COVERAGE_FUNCTION_COUNTERS) && stp->function_number > 0)
            druxasm_emit_coverage(stp->assembler, hdr->coverage, (Uint)stp->function_number - 1,
                                  counter_size(mode));
        return true;
    case DRUX_OP_line_I:
        return add_line_record(stp, op->a[0].val, false);
    case DRUX_OP_int_code_end:
        // before_emit has already refused too many functions, so a difference here means too few.
        if (stp->function_number != stp->file.code.function_count)
            return REPORT(737, "too few functions (%u) in module (header said %u)", (unsigned)stp->function_number,
                          (unsigned)stp->file.code.function_count);
        // Emission is over, so the per-function and per-instruction state is reset and the queued
        // records and the loop bookkeeping are released.
        stp->function = THE_NON_VALUE;
        drop_window(stp);
        drux_loop_clone_free(stp);
        stp->specific = -1;
        // The length covers the entries in use, which can be fewer than the allocated ones when
        // repeated items were dropped.
        if (is_line_coverage(mode))
            hdr->line_coverage_len = (UWord)stp->lines.count;
        return true;
    default:
        return true;
    }
}

// Takes one specific instruction through its stages: operand conversion, bookkeeping that must
// come first, emission, and bookkeeping that needs the resulting position. The order matters,
// because before_emit and the assembler both read converted operands. A failing stage reports its
// error and ends the load of the module.
bool drux_load_emit_op(DruxPreparedCode* stp, DruxOp* op)
{
    const char* sign = opc[stp->specific].sign;
    int i = 0;
    // The signature has one letter per fixed operand, and what lies beyond it is an operand list.
    // With three letters and an arity of 7, operands 0 to 2 go by letter and 3 to 6 by their
    // kinds.
    for (; sign[i] && i < op->arity; i++)
        if (!convert_operand(stp, sign[i], op->a[i]))
            return false;
    for (; i < op->arity; i++)
        if (!convert_list_element(stp, op->a[i]))
            return false;
    if (!before_emit(stp, op))
        return false;
    // Left unset here, so the watch has to set it whenever it returns true. If it comes back true,
    // this function does not emit the instruction, but after_emit still runs for it.
    bool cloned;
    if (!drux_loop_clone_watch(stp, op, &cloned))
        return false;
    if (!cloned && !druxasm_emit(stp->assembler, (unsigned)stp->specific, op))
        return REPORT(665, "failed to emit asm for %d", stp->specific);
    return after_emit(stp, op);
}

// Emits an instruction whose operands are already converted. Conversion and before_emit are left
// out on purpose: a second pass would convert values twice, report labels as defined more than
// once and count functions again.
bool drux_load_emit_again(DruxPreparedCode* stp, int specific, DruxOp* op)
{
    const int current = stp->specific;
    // after_emit chooses its work by stp->specific, so the field is switched for the duration and
    // put back even when emission fails.
    stp->specific = specific;
    bool ok = druxasm_emit(stp->assembler, (unsigned)specific, op);
    if (!ok)
        REPORT(665, "failed to emit asm for %d", specific);
    ok = ok && after_emit(stp, op);
    stp->specific = current;
    return ok;
}

// ---------------------------------------------------------------------------
// Finishing

static Uint line_table_size(const DruxPreparedCode* stp)
{
    // Must match the layout that fill_line_table writes: functions + 1 pointers, records + 1
    // addresses, the names, then records + 1 locations. With 10 records, 3 functions, 2 names,
    // 2-byte locations and 8-byte pointers, that is 17 * 8 + 11 * 2 = 158 bytes after the fixed
    // fields.
    const Uint records = (Uint)stp->lines.count, functions = (Uint)stp->file.code.function_count,
               names = (Uint)stp->file.lines.name_count;
    return (records + 1 + functions + 1 + names) * sizeof(void*) +
           (records + 1) * (Uint)stp->file.lines.location_size + offsetof(DruxLineTable, func_tab);
}

static Uint debug_table_size(const DruxFile* file)
{
    // Must cover what fill_debug_table writes: the fixed fields, then the terms, then the item
    // records.
    return sizeof(DruxDebugTable) + (Uint)file->debug.term_count * sizeof(Term) +
           (Uint)file->debug.item_count * sizeof(DruxDebugItemRecord);
}

// The writable address of a block of the generated code.
static void* writable_block(const DruxPreparedCode* stp, const char* name)
{
    // The assembler gives addresses in the executable mapping. The same offset into the writable
    // mapping reaches the same bytes, so a block at 0x400 in one is at 0x400 in the other. Both
    // regions must exist, so this works only after code generation.
    const char* exec = (const char*)druxasm_get_rodata(stp->assembler, name);
    return (char*)stp->writable_region + (exec - (const char*)stp->executable_region);
}

// A location as the line table stores it; 0 (none) when it does not fit.
static Uint32 location_of(const DruxFileLineItem& item, int size)
{
    // Two-byte locations hold the line alone, without a file number.
    if (size == 2)
        return (Uint32)item.line;
    if (item.file > 254 || item.line > 0xFFFFFE)
        return QRTS_LOC_NONE;
    return ((Uint32)item.file << 24) | (Uint32)item.line;
}

// Fills the block reserved under the name "line". Writes go through the writable mapping, but the
// pointers stored in the table are executable addresses, because readers use that mapping once the
// module is sealed.
static void fill_line_table(DruxPreparedCode* stp, const drux_code_header* exec_hdr)
{
    const DruxFile* file = &stp->file;
    const Uint records = (Uint)stp->lines.count, functions = (Uint)file->code.function_count,
               names = (Uint)file->lines.name_count;
    const int loc_size = file->lines.location_size;
    const char* exec_table = (const char*)druxasm_get_rodata(stp->assembler, "line");
    auto* table = (DruxLineTable*)writable_block(stp, "line");
    // The executable address of a position in the block.
    auto exec_of = [&](const void* p) { return exec_table + ((const char*)p - (const char*)table); };

    // The variable parts follow one another: function pointers, addresses, file names, locations.
    // Each start is computed from the end of the part before it, so a change here needs the same
    // change in line_table_size.
    const void** addresses = (const void**)&table->func_tab[functions + 1];
    Term* fnames = (Term*)&addresses[records + 1];
    void* locations = &fnames[names];

    table->fname_ptr = (const Term*)exec_of(fnames);
    table->loc_size = (Uint32)loc_size;
    table->loc_tab.p2 = (const Uint16*)exec_of(locations);
    const char* base = (const char*)druxasm_get_base(stp->assembler);
    // A function's records run from its own pointer up to the next function's. With func_first 0
    // and 4 and 9 records, the first function has records 0 to 3 and the second 4 to 8, closed by
    // the extra last pointer.
    for (Uint f = 0; f < functions; f++)
        table->func_tab[f] = (const void**)exec_of(&addresses[stp->lines.func_first[f]]);
    table->func_tab[functions] = (const void**)exec_of(&addresses[records]);
    for (Uint r = 0; r < records; r++) {
        const DruxLineRecord& rec = stp->lines.records[r];
        addresses[r] = base + rec.pos;
        const Uint32 loc = location_of(file->lines.items[rec.loc], loc_size);
        if (loc_size == 2)
            ((Uint16*)locations)[r] = (Uint16)loc;
        else
            ((Uint32*)locations)[r] = loc;
    }
    // The end of the module's instructions (the last entry of the header's
    // function table); the final location is the block's zero.
    addresses[records] = exec_hdr->functions[functions];
    // The names are literal indices, so this has to run after install_literals for the table to
    // hold the terms' final places.
    for (Uint n = 0; n < names; n++)
        fnames[n] = druxfile_get_literal(file, file->lines.names[n]);
}

static void fill_debug_table(DruxPreparedCode* stp)
{
    const DruxFile* file = &stp->file;
    const char* exec_table = (const char*)druxasm_get_rodata(stp->assembler, "debug");
    auto* table = (DruxDebugTable*)writable_block(stp, "debug");
    const Uint terms = (Uint)file->debug.term_count;
    auto* items = (DruxDebugItemRecord*)&table->terms[terms];
    // Items point into the table's own copy of the terms, by its executable address.
    const Term* exec_terms = (const Term*)(exec_table + offsetof(DruxDebugTable, terms));

    table->count = (Uint32)file->debug.item_count;
    table->items = (const DruxDebugItemRecord*)(exec_table + ((char*)items - (char*)table));
    // The term list mixes literal indices with immediate terms, and is_literal tells which an
    // entry is. Literals are resolved here, after they have been moved.
    for (Uint t = 0; t < terms; t++)
        table->terms[t] =
            file->debug.is_literal[t] ? druxfile_get_literal(file, (Sint)file->debug.terms[t]) : file->debug.terms[t];
    for (Sint32 i = 0; i < file->debug.item_count; i++) {
        const DruxFileDebugItem& item = file->debug.items[i];
        // Set by after_emit when the matching debug line was emitted.
        items[i].location_index = (Uint32)item.location_index;
        items[i].frame_size = (Sint16)item.frame_size;
        items[i].num_vars = (Uint16)item.num_vars;
        // The item's pointer into the file's term array becomes the same index in the table's
        // copy: terms + 5 becomes exec_terms + 5.
        items[i].first = exec_terms + (item.first - file->debug.terms);
    }
}

// Moves every literal into the module's literal area and patches the
// literals into the code.
static void install_literals(DruxPreparedCode* stp, drux_code_header* rw_hdr)
{
    DruxFile* file = &stp->file;
    // One area holds both kinds of literals, so it is sized for the sum of their heaps. The move
    // advances hp, which then marks the end of the words really used.
    const Uint words = file->static_literals.heap_size + file->dynamic_literals.heap_size;
    auto* area = (QrtsLiteralArea*)qrts_alloc(QRTS_ALC_T_LITERAL, sizeof(QrtsLiteralArea) + words * sizeof(Term));
    Term* hp = area->start;
    OffHeap off_heap = {};
    druxfile_move_literals(file, &hp, &off_heap);
    area->end = hp;
    area->off_heap = off_heap.first;
    // Code generation has already copied the header, so both copies need the pointer. The state's
    // copy lets the destructor release the area if the module is never installed.
    stp->load_hdr->literal_area = area;
    rw_hdr->literal_area = area;

    char* rw = (char*)stp->writable_region;
    for (Sint i = 0; i < file->static_literals.count; i++)
        druxasm_patch_literal(stp->assembler, rw, i, druxfile_get_literal(file, i));
    // Dynamic literals are numbered downwards from -1, so j = 0 is literal -1 and j = 1 is literal
    // -2. They cannot clash with the static ones, which count up from 0.
    for (Sint j = 0; j < file->dynamic_literals.count; j++)
        druxasm_patch_literal(stp->assembler, rw, -(j + 1), druxfile_get_literal(file, -(j + 1)));
}

// An embedded chunk in the external term format, and the heap words its
// term needs; false when it does not decode.
static bool set_ext_chunk(const DruxPreparedCode* stp, const char* name, const DruxFileRawChunk& chunk,
                          const byte** ptr, UWord* size, UWord* heap_size)
{
    // An absent chunk is no error; the header fields keep the zeros they were allocated with.
    if (chunk.size == 0)
        return true;
    *ptr = (const byte*)druxasm_get_rodata(stp->assembler, name);
    *size = chunk.size;
    // Only the size is computed now. A negative result means that the chunk is malformed.
    const Sint words = qrts_decode_ext_size(chunk.data, chunk.size);
    if (words < 0)
        return false;
    *heap_size = (UWord)words;
    return true;
}

// Code cannot be generated with a jump to a label that was never placed,
// nor installed with an export whose label was not.
static bool check_labels(DruxPreparedCode* stp)
{
    const DruxFile* file = &stp->file;
    for (int i = 0; i < file->exports.count; i++) {
        const Uint label = (Uint)file->exports.entries[i].label;
        if (!label_in_range(stp, label))
            return REPORT(LINE_BAD_LABEL, TEXT_BAD_LABEL, (unsigned)label, (unsigned)file->code.label_count);
        // An export counts as a use, because drux_load_finalize_code asks the assembler for the
        // address of its label.
        stp->labels[label].referenced = 1;
    }
    for (int i = 0; i < file->lambdas.count; i++)
        stp->labels[file->lambdas.entries[i].label].referenced = 1;
    // Starts at 1, since label 0 is never placed.
    for (Sint32 l = 1; l < file->code.label_count; l++)
        if (stp->labels[l].referenced && !stp->labels[l].defined)
            return REPORT(1004, "label %d is used but never defined", (int)l);
    return true;
}

// Reserves the module's tables, generates the code around them, then fills in what depends on
// final addresses. Data must be embedded before druxasm_codegen to become part of the code, while
// line and debug tables can be written only after it, when positions have become addresses.
bool drux_load_finish_emit(DruxPreparedCode* stp)
{
    DruxFile* file = &stp->file;
    DruxModuleAssembler* ma = stp->assembler;
    if (!check_labels(stp))
        return false;

    // Just the space is reserved here; the contents need addresses and moved literals, which do
    // not exist yet.
    if (stp->lines.count > 0)
        druxasm_embed_bss(ma, "line", line_table_size(stp));
    if (file->debug.item_count > 0)
        druxasm_embed_bss(ma, "debug", debug_table_size(file));
    druxasm_embed_rodata(ma, "str", (const char*)file->strings.data, file->strings.size);
    druxasm_embed_rodata(ma, "attr", (const char*)file->attributes.data, file->attributes.size);
    druxasm_embed_rodata(ma, "compile", (const char*)file->compile_info.data, file->compile_info.size);
    druxasm_embed_rodata(ma, "md5", (const char*)file->checksum, sizeof file->checksum);

    drux_code_header* rw_hdr;
    if (const char* error = druxasm_codegen(ma, &stp->executable_region, &stp->writable_region, stp->load_hdr,
                                            &stp->code_hdr, &rw_hdr))
        return REPORT(1106, "code generation failed: %s", error);
    stp->on_load = druxasm_get_on_load(ma);
    stp->code_size = druxasm_get_offset(ma);

    // Comes before the tables, because both of them store literal terms.
    install_literals(stp, rw_hdr);
    if (stp->lines.count > 0) {
        fill_line_table(stp, stp->code_hdr);
        rw_hdr->line_table = (const DruxLineTable*)druxasm_get_rodata(ma, "line");
    }
    if (file->debug.item_count > 0) {
        fill_debug_table(stp);
        rw_hdr->debug = druxasm_get_rodata(ma, "debug");
    }

    // From here on a failure is remembered instead of returned at once, so that the module is
    // sealed either way. The destructor later drops the code of a failed load.
    bool ok = true;
    if (!set_ext_chunk(stp, "attr", file->attributes, &rw_hdr->attr_ptr, &rw_hdr->attr_size,
                       &rw_hdr->attr_size_on_heap))
        ok = REPORT(1080, "bad external term representation of module attributes");
    else if (!set_ext_chunk(stp, "compile", file->compile_info, &rw_hdr->compile_ptr, &rw_hdr->compile_size,
                            &rw_hdr->compile_size_on_heap))
        ok = REPORT(1097, "bad external term representation of compilation information");
    if (ok) {
        rw_hdr->md5_ptr = (const byte*)druxasm_get_rodata(ma, "md5");
        if (file->strings.size > 0)
            druxasm_patch_strings(ma, (char*)stp->writable_region,
                                  (const byte*)druxasm_get_rodata(ma, "str"));
    }
    druxasm_seal_module(stp->executable_region, stp->writable_region, stp->code_size);
    return ok;
}

// ---------------------------------------------------------------------------
// Installing

void qrts_unseal_module(QrtsModuleInstance* inst)
{
    // The regions and the length are taken from the instance, so they must be filled in before
    // this is called. The flag lets others see that the code is writable at the moment.
    druxasm_unseal_module(inst->executable_region, inst->writable_region, inst->code_length);
    inst->unsealed = 1;
}

void qrts_seal_module(QrtsModuleInstance* inst)
{
    // The code was changed through a different mapping, so the instruction cache may still hold
    // old bytes. It is flushed before the module counts as sealed.
    druxasm_flush_icache(inst->executable_region, inst->code_length);
    druxasm_seal_module(inst->executable_region, inst->writable_region, inst->code_length);
    inst->unsealed = 0;
}

// Connects the generated code to the running system: exports, imports and funs are entered under
// the staging code index and their addresses patched into the code. It expects a successful
// drux_load_finish_emit. No step here reports an error, so the result is 0.
int drux_load_finalize_code(DruxPreparedCode* stp, QrtsModuleInstance* inst)
{
    DruxFile* file = &stp->file;
    DruxModuleAssembler* ma = stp->assembler;
    const Term module = stp->module;
    const unsigned code_ix = qrts_staging_code_ix();

    const drux_code_header* hdr;
    const size_t size = druxasm_get_header(ma, &hdr);
    qrts_total_code_size += size;

    // These fields come first because qrts_unseal_module reads them from the instance.
    inst->executable_region = stp->executable_region;
    inst->writable_region = stp->writable_region;
    inst->code_hdr = hdr;
    inst->code_length = (Uint32)size;
    qrts_unseal_module(inst);
    char* rw = (char*)inst->writable_region;

    qrts_update_ranges(hdr, size);
    inst->catches = druxasm_patch_catches(ma, rw);

    for (int i = 0; i < file->exports.count; i++) {
        const DruxFileExport& e = file->exports.entries[i];
        const void* address = druxasm_get_code(ma, e.label);
        export_* ep = qrts_export_put(module, e.function, (Uint)e.arity);
        // With an on_load function the address is kept in the trampoline and the staging slot is
        // left alone, so the export does not lead to the new code yet.
        if (stp->on_load)
            ep->trampoline.address = address;
        else
            ep->addresses[code_ix] = address;
    }
    for (int i = 0; i < file->imports.count; i++) {
        const DruxFileImport& imp = file->imports.entries[i];
        // The number i is the import index that an 'e' operand carried through conversion.
        druxasm_patch_import(ma, rw, i, qrts_export_put(imp.module, imp.function, (Uint)imp.arity));
    }
    for (int i = 0; i < file->lambdas.count; i++) {
        const DruxFileLambda& lambda = file->lambdas.entries[i];
        // The entry's arity counts only the arguments a caller passes: arity 3 with 1 free
        // variable gives 2.
        qmb_fun_entry* fe = qrts_fun_entry_put(module, (Sint32)lambda.old_uniq, i, file->checksum, lambda.index,
                                               (Uint)(lambda.arity - lambda.num_free));
        // A lambda without free variables may exist as a ready-made fun in the literals. Its entry
        // pointer could not be known when the literal was built, so it is stored now, directly in
        // the literal area.
        if (lambda.num_free == 0 && stp->lambda_literals[i] != DRUX_NO_LAMBDA_LITERAL) {
            Term fun = druxfile_get_literal(file, stp->lambda_literals[i]);
            ((FunThing*)boxed_val(fun))->entry.fe = fe;
        }
        qrts_set_fun_code(fe, code_ix, druxasm_get_lambda(ma, i));
        druxasm_patch_lambda(ma, rw, i, fe);
    }

    druxasm_register_metadata(ma, hdr);
    // Sealing comes after the last patch, since the patches above write through the writable
    // mapping.
    qrts_seal_module(inst);

    // Everything the header points to belongs to the module now.
    drux_code_header* load_hdr = stp->load_hdr;
    // Cleared so that drux_load_prepared_dtor does not free what the instance now uses. The header
    // block itself stays with the state and is freed there, as the code has its own copy.
    load_hdr->literal_area = nullptr;
    load_hdr->are_nifs = nullptr;
    load_hdr->coverage = nullptr;
    load_hdr->line_coverage_valid = nullptr;
    load_hdr->line_coverage_lines = nullptr;
    stp->code_hdr = nullptr;
    // A null region also tells the destructor that there is no code to purge.
    stp->executable_region = nullptr;
    stp->writable_region = nullptr;
    return 0;
}

// ---------------------------------------------------------------------------
// Dropping

static void free_coverage(const drux_code_header* hdr)
{
    // Serves both an abandoned load and the purge of an installed module. The pointers are not
    // cleared, so it must run just once for a given set of arrays.
    if (hdr->coverage)
        qrts_free(QRTS_ALC_T_CODE_COVERAGE, hdr->coverage);
    if (hdr->line_coverage_valid)
        qrts_free(QRTS_ALC_T_CODE_COVERAGE, hdr->line_coverage_valid);
    if (hdr->line_coverage_lines)
        qrts_free(QRTS_ALC_T_CODE_COVERAGE, hdr->line_coverage_lines);
}

template <typename T>
static void free_owned(T*& p)
{
    // The pointer is reset after freeing, so a second pass over the same field finds nothing to
    // free.
    if (p)
        qrts_free(QRTS_ALC_T_PREPARED_CODE, (void*)p);
    p = nullptr;
}

// Frees whatever the state still owns, at any stage of a load: after a failed prepare, after
// generation, or after installing, when the handed-over pointers are null.
int drux_load_prepared_dtor(Binary* bin)
{
    DruxPreparedCode* stp = drux_load_state(qrts_binary_as_magic(bin));
    druxfile_free(&stp->file);
    druxopallocator_dtor(&stp->op_allocator);
    // Leaves an empty, initialised allocator in place of the destroyed one, so that the state
    // stays consistent if it is looked at again.
    druxopallocator_init(&stp->op_allocator);
    if (drux_code_header* hdr = stp->load_hdr) {
        // What the header points to goes first, since the pointers are lost with the header block.
        qrts_release_literal_area(hdr->literal_area);
        free_owned(hdr->are_nifs);
        free_coverage(hdr);
        free_owned(stp->load_hdr);
    }
    drux_loop_clone_free(stp);
    free_owned(stp->labels);
    free_owned(stp->lambda_literals);
    free_owned(stp->lines.records);
    free_owned(stp->lines.func_first);
    free_owned(stp->bif_imports);
    if (stp->assembler) {
        druxasm_delete_assembler(stp->assembler);
        stp->assembler = nullptr;
    }
    // Still set only when code was generated but not installed, in which case the state has to
    // give the code back itself.
    if (stp->executable_region) {
        druxasm_purge_module(stp->executable_region);
        stp->executable_region = nullptr;
        stp->writable_region = nullptr;
        stp->code_hdr = nullptr;
    }
    return 1;
}

void drux_load_prepared_free(MagicBinary* mb)
{
    // The contents are released at once, even if others still hold the binary; the binary's own
    // memory waits for the last reference.
    drux_load_prepared_dtor(qrts_magic_binary_as_binary(mb));
    // acq_rel: the last holder's free follows every other holder's use.
    if (mb->refc.fetch_sub(1, std::memory_order_acq_rel) == 1)
        qrts_ref_bin_free(qrts_magic_binary_as_binary(mb));
}

// Frees the coverage arrays of an installed module, which drux_load_finalize_code took away from
// the loader state. The header must still be readable at this point, so it has to run before the
// code that contains the header is released.
void drux_load_purge_aux(const drux_code_header* hdr)
{
    free_coverage(hdr);
}

void drux_load_release_code(const void* executable) { druxasm_purge_module(executable); }
