// The consistency checks and memory printers of qrts_heap_checks.h. The
// walk over heap words is the collector's checker's (qrts_gc_find_wild_word),
// so both agree on which words are terms.
#include "drux/gc/qrts_heap_checks.h"

#include <cstdio>

#include "base/qrts_printf.h"
#include "drux/gc/qrts_gc.h"
#include "drux/term/qrts_local_ids.h"
#include "drux/proc/qrts_proc_dict.h"
#include "drux/sig/qrts_message.h"
#include "drux/sig/qrts_signal_queue.h"
#include "sys/posix/qrts_exit.h"

// The first of the three numbers is the constant 0, so number 57 with serial 2 prints as <0.57.2>.
// The arguments read p->id, so p must not be null.
#define PID_FORMAT "<%lu.%lu.%lu>"
#define PID_ARGS(p) 0UL, (unsigned long)internal_pid_number((p)->id), (unsigned long)internal_pid_serial((p)->id)
// Hex digits of a 64-bit word. With the "0x" prefix an address takes 18 characters, the length of
// one dashes piece, so the table frames depend on this value.
#define WORD_DIGITS 16

// Looks only at the first used_size words of each fragment, so a pointer into its unused rest does
// not count as inside. An empty list gives false.
static bool in_frags(const HeapFragment* hf, const Term* ptr)
{
    for (; hf; hf = hf->next)
        if (ptr >= hf->mem && ptr < hf->mem + hf->used_size)
            return true;
    return false;
}

// Whether the word w is valid for p; extra: fragments the word may also
// point into (a message's data), or null.
static bool valid_word(const process* p, Term w, const HeapFragment* extra)
{
    // Only list and boxed terms carry an address; every other word passes without a lookup.
    if (!is_list(w) && !is_boxed(w))
        return true;
    // Tests where the pointer leads, not what lies there. Without a process no pointer can be
    // valid.
    return p && (qrts_gc_points_home(p, w) || in_frags(extra, ptr_val(w)));
}

// The stack lies at the high end of the young block, from stop up to hend. Both bounds are tested
// before the walk, which needs stop <= hend to be a real range. stop == htop passes: the block is
// then full but nothing overlaps.
void qrts_check_stack(process* p)
{
    if (p->hend < p->stop)
        qrts_exit(QRTS_EXIT_ERROR, PID_FORMAT ": Stack underflow\n", PID_ARGS(p));
    if (p->stop < p->htop)
        qrts_exit(QRTS_EXIT_ERROR, PID_FORMAT ": Stack overflow\n", PID_ARGS(p));
    if (qrts_gc_find_wild_word(p, p->stop, p->hend, true))
        qrts_exit(QRTS_EXIT_ERROR, PID_FORMAT ": Wild stack pointer\n", PID_ARGS(p));
}

// Ends the runtime at the first wild word the walk returns, so later ones in the range go
// unreported.
void qrts_check_memory(process* p, const Term* start, const Term* end)
{
    if (const Term* wild = qrts_gc_find_wild_word(p, start, end, false))
        qrts_exit(QRTS_EXIT_ERROR, "Wild pointer found @ 0x%0*lx!\n", WORD_DIGITS, (unsigned long)wild);
}

// Each area is walked only up to its allocation pointer or used size, since the words beyond hold
// no terms yet.
void qrts_check_heap(process* p)
{
    qrts_check_memory(p, p->heap, p->htop);
    if (p->old_heap)
        qrts_check_memory(p, p->old_heap, p->old_top);
    for (HeapFragment* hf = p->heap_frags; hf; hf = hf->next)
        qrts_check_memory(p, hf->mem, hf->mem + hf->used_size);
}

// Ends the runtime when w is invalid; what names the kind of root in the message.
static void check_root(process* p, Term w, const HeapFragment* extra, const char* what)
{
    if (!valid_word(p, w, extra))
        qrts_exit(QRTS_EXIT_ERROR, "Wild pointer found in %s of %T!\n", what, p->id);
}

static void verify_messages(process* p, qmb_mesg* first)
{
    for (qmb_mesg* m = first; m; m = m->next) {
        if (qrts_proc_sig_is_non_msg(m))
            continue;
        // A queued message's terms may still lie in its own fragments, outside the process's heap,
        // so these are accepted as targets for this message alone.
        const HeapFragment* data = qrts_msg_data_frags(m);
        // A message whose first word is the non-value has no term to check here, but its token is
        // checked all the same.
        if (is_value(m->m[0]))
            check_root(p, m->m[0], data, "message term");
        check_root(p, qrts_msg_token(m), data, "message token");
    }
}

// The stack check comes first because it establishes htop <= stop, which the heap walk up to htop
// relies on.
void verify_process(process* p)
{
    qrts_check_stack(p);
    qrts_check_heap(p);
    verify_process_roots(p);
}

void verify_process_roots(process* p)
{
    verify_messages(p, p->priv_queues.msgq_first);
    verify_messages(p, p->priv_queues.middle_first);
    // Covers all array_size slots, so a slot without an entry must still hold a valid term.
    if (const QrtsProcDict* pd = p->dictionary)
        for (Uint i = 0; i < pd->array_size; i++)
            check_root(p, pd->data[i], nullptr, "dictionary");
    check_root(p, p->seq_token, nullptr, "seq trace token");
    check_root(p, p->group_leader, nullptr, "group leader");
    check_root(p, p->fvalue, nullptr, "fvalue");
    check_root(p, p->ftrace, nullptr, "ftrace");
}

// ---------------------------------------------------------------------------
// Printers

static const char dashes[] = "------------------";  // one 18-dash piece
static const char equals[] = "======================================";  // 38

// Prints raw words, four to a row, and follows none of them, so it also suits a range whose terms
// are damaged. An empty range gives just the frame and titles.
void print_untagged_memory(const Term* start, const Term* end)
{
    qrts_printf("+-%s-+-%s-%s-%s-%s-+\n", dashes, dashes, dashes, dashes, dashes);
    qrts_printf("| %*s   | Range: 0x%0*lx - 0x%0*lx%*s|\n", WORD_DIGITS, "", WORD_DIGITS, (unsigned long)start,
                WORD_DIGITS, (unsigned long)end, 2 * (WORD_DIGITS + 2) + 9, "");
    // The contents column is 4 * 19 - 1 = 75 wide: four words of 18 characters and the three
    // spaces between them.
    qrts_printf("| %-*s | %-*s |\n", WORD_DIGITS + 2, "Address", 4 * (WORD_DIGITS + 3) - 1, "Contents");
    qrts_printf("|-%s-|-%s-%s-%s-%s-|\n", dashes, dashes, dashes, dashes, dashes);
    for (const Term* row = start; row < end; row += 4) {
        qrts_printf("| 0x%0*lx | ", WORD_DIGITS, (unsigned long)row);
        // Slots past end become 19 blanks, the width of a word and its space, to keep the right
        // border in line. Six words give two rows, the second with two words and 38 blanks.
        for (int i = 0; i < 4; i++) {
            if (row + i < end)
                qrts_printf("0x%0*lx ", WORD_DIGITS, (unsigned long)row[i]);
            else
                qrts_printf("%19s", "");
        }
        qrts_printf("|\n");
    }
    qrts_printf("+-%s-+-%s-%s-%s-%s-+\n", dashes, dashes, dashes, dashes, dashes);
}

// The number of words after a header that are no terms, as the checks skip
// them.
static Uint thing_words(const Term* q) { return (Uint)(qrts_gc_skip_object(q) - q) - 1; }

// Prints one word per row, decoded by its tag. Unlike the untagged printer it reads through list
// and boxed pointers, so these must lead to readable memory.
void print_tagged_memory(const Term* start, const Term* end)
{
    qrts_printf("+-%s-+-%s-+\n", dashes, dashes);
    qrts_printf("| 0x%0*lx - 0x%0*lx |\n", WORD_DIGITS, (unsigned long)start, WORD_DIGITS, (unsigned long)end);
    qrts_printf("| %-*s   | %-*s   |\n", WORD_DIGITS, "Address", WORD_DIGITS, "Contents");
    qrts_printf("|-%s-|-%s-|\n", dashes, dashes);
    for (const Term* q = start; q < end; q++) {
        Term w = *q;
        qrts_printf("| 0x%0*lx | 0x%0*lx | ", WORD_DIGITS, (unsigned long)q, WORD_DIGITS, (unsigned long)w);
        // Tested before the general header case: the elements of a tuple are terms, and the outer
        // loop decodes each on its own row.
        if (is_header(w) && is_arity_value(w)) {
            qrts_printf("Arity(%lu)", (unsigned long)arityval(w));
        } else if (is_header(w)) {
            Uint n = thing_words(q);
            qrts_printf("Thing Arity(%u) Tag(%lu)", (unsigned)n, (unsigned long)header_kind(w));
            // Advances q itself and leaves it on the last payload word; the outer q++ then reaches
            // the next object. With a header at index 10 and n = 3, rows 11 to 13 are payload and
            // decoding resumes at 14. The test against end stops an object that runs past the
            // range.
            for (Uint i = 1; i <= n && q + 1 < end; i++) {
                q++;
                qrts_printf("\n| 0x%0*lx | 0x%0*lx | THING", WORD_DIGITS, (unsigned long)q, WORD_DIGITS,
                            (unsigned long)*q);
            }
        } else if (is_boxed(w) && !is_header(*boxed_val(w))) {
            // An object still in place starts with a header, so anything else there is the
            // forwarding mark of a move. The copy's term is printed raw, tag included.
            qrts_printf("Moved -> 0x%0*lx", WORD_DIGITS, (unsigned long)*boxed_val(w));
        } else if (is_list(w) && list_val(w)[0] == 0) {
            qrts_printf("Moved -> 0x%0*lx", WORD_DIGITS, (unsigned long)list_val(w)[1]);
        } else {
            // Moved objects were caught above, so the term printer is not handed a forwarding mark
            // as w itself.
            qrts_printf("%.30T", w);
        }
        qrts_printf("\n");
    }
    qrts_printf("+-%s-+-%s-+\n", dashes, dashes);
}

// Roots are shown as raw hex rather than as terms, so the dump does not follow them.
void print_memory(process* p)
{
    if (!p)
        return;
    qrts_printf("==============================\n|| Memory info for %T ||\n==============================\n",
                p->id);
    qrts_printf("-- %-*s ---%s-%s-%s-%s--\n", WORD_DIGITS, "PCB", dashes, dashes, dashes, dashes);
    qrts_printf("  Message Queue:\n");
    // Other signals share this queue and are skipped, as only a message has a term and token to
    // show.
    for (qmb_mesg* m = p->priv_queues.msgq_first; m; m = m->next)
        if (!qrts_proc_sig_is_non_msg(m))
            qrts_printf("| 0x%0*lx | 0x%0*lx |\n", WORD_DIGITS, (unsigned long)m->m[0], WORD_DIGITS,
                        (unsigned long)qrts_msg_token(m));
    qrts_printf("  Dictionary: ");
    // NIL slots are left out, so a value's place in the output does not tell its slot.
    if (const QrtsProcDict* pd = p->dictionary)
        for (Uint i = 0; i < pd->array_size; i++)
            if (pd->data[i] != NIL)
                qrts_printf("0x%0*lx ", WORD_DIGITS, (unsigned long)pd->data[i]);
    qrts_printf("\n  Argument Registers: ");
    // Only the first live_args registers count; these are also the ones hibernation passes to the
    // collector as roots.
    for (Uint i = 0; i < p->live_args; i++)
        qrts_printf("0x%0*lx ", WORD_DIGITS, (unsigned long)p->arg_regs[i]);
    qrts_printf("\n  Trace Token: 0x%0*lx\n", WORD_DIGITS, (unsigned long)p->seq_token);
    qrts_printf("  Group Leader: 0x%0*lx\n", WORD_DIGITS, (unsigned long)p->group_leader);
    qrts_printf("  Fvalue: 0x%0*lx\n", WORD_DIGITS, (unsigned long)p->fvalue);
    qrts_printf("  Ftrace: 0x%0*lx\n", WORD_DIGITS, (unsigned long)p->ftrace);
    qrts_printf("-- Stack: 0x%0*lx - 0x%0*lx\n", WORD_DIGITS, (unsigned long)p->stop, WORD_DIGITS,
                (unsigned long)p->hend);
    print_untagged_memory(p->stop, p->hend);
    // The four addresses are the block's start, the high mark, the allocation top and the block's
    // end. The dump below stops at htop, leaving out the free words and the stack.
    qrts_printf("-- Heap: 0x%0*lx - 0x%0*lx - 0x%0*lx - 0x%0*lx\n", WORD_DIGITS, (unsigned long)p->heap,
                WORD_DIGITS, (unsigned long)p->high_mark, WORD_DIGITS, (unsigned long)p->htop, WORD_DIGITS,
                (unsigned long)p->hend);
    print_untagged_memory(p->heap, p->htop);
    if (p->old_heap) {
        qrts_printf("-- Old Heap: 0x%0*lx - 0x%0*lx - 0x%0*lx\n", WORD_DIGITS, (unsigned long)p->old_heap,
                    WORD_DIGITS, (unsigned long)p->old_top, WORD_DIGITS, (unsigned long)p->old_end);
        print_untagged_memory(p->old_heap, p->old_top);
    }
    if (p->heap_frags) {
        qrts_printf("-- heap fragments\n");
        for (HeapFragment* hf = p->heap_frags; hf; hf = hf->next)
            print_untagged_memory(hf->mem, hf->mem + hf->used_size);
    }
}

// Shows only the bounds of the heaps and reads no heap word, so it works whatever their contents.
// A null p gives a bare title and the closing line.
void print_memory_info(process* p)
{
    if (!p) {
        qrts_printf("=================\n|| Memory info ||\n=================\n");
    } else {
        qrts_printf("%s\n|| Memory info for %-12T ||\n%s\n", equals, p->id, equals);
        qrts_printf("+- local heap ----%s-%s-%s-%s-+\n", dashes, dashes, dashes, dashes);
        qrts_printf("| Young | 0x%0*lx - (0x%0*lx) - 0x%0*lx - 0x%0*lx |\n", WORD_DIGITS, (unsigned long)p->heap,
                    WORD_DIGITS, (unsigned long)p->high_mark, WORD_DIGITS, (unsigned long)p->htop, WORD_DIGITS,
                    (unsigned long)p->hend);
        // The old heap has three addresses to the young one's four; blanks fill the fourth place,
        // so both rows come to 95 characters, as wide as the frame.
        if (p->old_heap)
            qrts_printf("| Old   | 0x%0*lx - 0x%0*lx - 0x%0*lx   %*s     |\n", WORD_DIGITS,
                        (unsigned long)p->old_heap, WORD_DIGITS, (unsigned long)p->old_top, WORD_DIGITS,
                        (unsigned long)p->old_end, WORD_DIGITS, "");
    }
    qrts_printf("+-----------------%s-%s-%s-%s-+\n", dashes, dashes, dashes, dashes);
}
