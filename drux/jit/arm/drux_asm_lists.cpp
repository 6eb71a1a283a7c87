// Emitters of list and tuple instructions, dictionary reads, self and node.
// Builders write at HTOP with post-indexed (paired) stores and rely on a
// heap test emitted before them; readers rely on what the compiler proved of
// their operand's type.
#include <tuple>
#include <vector>

#include "drux/jit/arm/drux_asm.h"
#include "drux/term/qrts_node_tables.h"

using namespace asmjit;

inline constexpr int DRUX_PROC_ID_OFFSET = offsetof(process, id);

// ---------------------------------------------------------------------------
// Helpers

void DruxModuleAssembler::untag_pointer(const Gp& dst, const Gp& src)
{
    // Clearing the low three bits drops the tag: 0x1001 becomes 0x1000. Only dst is named as
    // changed, so what the slot cache knows of other registers stays usable.
    preserve_cache([&] { a.and_(dst, src, imm(~(Uint64)7)); }, dst, dst);
}

// Loads the word at a byte offset from an untagged base, through a scratch address when the offset
// is beyond the reach of one load. The base is left unchanged.
void DruxModuleAssembler::load_tuple_word(const Gp& reg, const Gp& base, Sint64 offset)
{
    preserve_cache(
        [&] {
            // A 64-bit load scales a 12-bit immediate by 8, so 4095 * 8 = 32760 is the last offset
            // it can encode.
            if (offset <= 32760) {
                a.ldr(reg, arm::ptr(base, offset));
            } else {
                add_imm(ADDR_SCRATCH, base, offset);
                a.ldr(reg, arm::ptr(ADDR_SCRATCH));
            }
        },
        reg, reg);
}

void DruxModuleAssembler::branch_if_not_list(const Gp& reg, Label label)
{
    // Bit 1 is clear only in a list pointer (primary tag 01).
    bool valid = cache.validAt(offset());
    // One bit decides without touching the flags: 0x1001 falls through, while a word ending in
    // binary 10 or 11 branches. The label must lie within the 32K reach of this instruction.
    a.tbnz(reg, 1, label);
    // The branch writes no register, so a cache that was valid before it still holds on the
    // fall-through path. Validity had to be read first, as emitting moves the offset.
    if (valid)
        cache.consolidate(offset());
}

// Brings an operand to a given place, either a memory operand or a register. A post-indexed memory
// home also advances its base, which emit_put_tuple2 uses for its last word.
void DruxModuleAssembler::fetch_into_home(const Operand& home, const ArgVal& src)
{
    FetchedArg value = fetch_arg_into(src, ADDR_SCRATCH);
    if (home.isMem()) {
        store_and_remember(value.reg, home.as<arm::Mem>());
    } else {
        const Gp& reg = home.as<Gp>();
        if (value.reg != reg)
            mov_and_forget(reg, value.reg);
        cache.forget(reg);
    }
}

// Calls a C routine with only X4 and X5 saved around it. Arguments must be in place beforehand,
// and callers store the result from CARG1 only afterwards: a destination of X4 or X5 written
// earlier would be undone by the reload.
void DruxModuleAssembler::call_light_runtime(const void* routine)
{
    // X0 .. X3 and the rest of the register map live in registers that
    // survive the call; X4 and X5 do not.
    a.stp(XREG4, XREG5, getXRef(4));
    emit_fragment_call(routine);
    a.ldp(XREG4, XREG5, getXRef(4));
}

// ---------------------------------------------------------------------------
// Taking lists apart

void DruxModuleAssembler::emit_get_list(const ArgRegister& src, const ArgRegister& hd, const ArgRegister& tl)
{
    FetchedArg list = fetch_arg(src);
    // A paired load takes only offsets that are multiples of 8, so the tag cannot be folded into
    // the offset as emit_get_hd and emit_get_tl do.
    untag_pointer(SCRATCH1, list.reg);
    FetchedArg head = value_register(hd, SCRATCH2);
    FetchedArg tail = value_register(tl, SCRATCH3);
    // A paired load into one register twice has no defined result on ARM, so that case needs a
    // load of its own.
    if (head.reg != tail.reg) {
        preserve_cache([&] { a.ldp(head.reg, tail.reg, arm::ptr(SCRATCH1)); }, head.reg, tail.reg);
        flush_two(head, tail);
    } else {
        // One register for both: the tail is the value that stays.
        load_tuple_word(tail.reg, SCRATCH1, 8);
        flush_one(tail);
    }
}

void DruxModuleAssembler::emit_get_hd(const ArgRegister& src, const ArgRegister& hd)
{
    FetchedArg list = fetch_arg(src);
    FetchedArg head = value_register(hd, SCRATCH2);
    // The offset takes away the list tag: for a cell at 0x1000 the pointer is 0x1001, and 0x1001 -
    // 1 is the head.
    preserve_cache([&] { a.ldur(head.reg, arm::ptr(list.reg, -1)); }, head.reg, head.reg);
    flush_one(head);
}

void DruxModuleAssembler::emit_get_tl(const ArgRegister& src, const ArgRegister& tl)
{
    FetchedArg list = fetch_arg(src);
    FetchedArg tail = value_register(tl, SCRATCH2);
    // The tail is the second word of the cell, at 8 less the tag of 1: 0x1001 + 7 = 0x1008.
    preserve_cache([&] { a.ldur(tail.reg, arm::ptr(list.reg, 7)); }, tail.reg, tail.reg);
    flush_one(tail);
}

void DruxModuleAssembler::emit_is_nonempty_list(const ArgLabel& fail, const ArgRegister& src)
{
    FetchedArg list = fetch_arg(src);
    branch_if_not_list(list.reg, resolve_drux_label(fail, disp32K));
}

// ---------------------------------------------------------------------------
// Building lists

void DruxModuleAssembler::emit_put_list(const ArgSource& hd, const ArgSource& tl, const ArgRegister& dst)
{
    // Named pairs, not structured bindings: the lambda below uses them.
    std::pair<FetchedArg, FetchedArg> args = fetch_two_args(hd, SCRATCH1, tl, SCRATCH2);
    const FetchedArg &head = args.first, &tail = args.second;
    FetchedArg cell = value_register(dst, SCRATCH3);
    preserve_cache(
        [&] {
            // The store moves HTOP past the new cell, and the pointer is then worked out
            // backwards. With HTOP at 0x2000 it ends at 0x2010, and 0x2010 - (16 - 1) gives
            // 0x2001, the tagged cell.
            a.stp(head.reg, tail.reg, arm::ptr_post(HTOP, 16));
            a.sub(cell.reg, HTOP, imm(16 - TAG_PRIMARY_LIST));
        },
        cell.reg, cell.reg);
    flush_one(cell);
}

// Builds two cells in one go, innermost first: hd1 goes in front of tl, then hd2 in front of that,
// so the result is [hd2, hd1 | tl]. It takes four words of heap, which an earlier heap test must
// cover.
void DruxModuleAssembler::emit_put_list2(const ArgSource& hd1, const ArgSource& hd2, const ArgSource& tl,
                                         const ArgRegister& dst)
{
    std::pair<FetchedArg, FetchedArg> heads = fetch_two_args(hd1, SCRATCH1, hd2, SCRATCH2);
    const FetchedArg &head1 = heads.first, &head2 = heads.second;
    FetchedArg tail = fetch_arg_into(tl, SCRATCH3);
    FetchedArg cell = value_register(dst, SCRATCH4);
    preserve_cache(
        [&] {
            a.stp(head1.reg, tail.reg, arm::ptr_post(HTOP, 16));
            a.sub(cell.reg, HTOP, imm(16 - TAG_PRIMARY_LIST));
            a.stp(head2.reg, cell.reg, arm::ptr_post(HTOP, 16));
            a.sub(cell.reg, HTOP, imm(16 - TAG_PRIMARY_LIST));
        },
        cell.reg, cell.reg);
    flush_one(cell);
}

// Builds a cell and drops a frame of n words, folding the drop into the load of Y0 where it can
// and otherwise adding to STOP at the end.
void DruxModuleAssembler::emit_put_list_deallocate(const ArgSource& hd, const ArgSource& tl, const ArgRegister& dst,
                                                   const ArgWord& n)
{
    // The frame goes with the load of Y0 when the other operand is no Y
    // register (its slot would move); Dst is then not one either.
    bool fusable = n.value >= 1 && n.value <= 31 && !dst.isYRegister();
    FetchedArg head, tail;
    bool fused = false;
    if (fusable && hd.isYRegister() && hd.regNumber() == 0 && !tl.isYRegister()) {
        // A post-indexed load moves its base by at most 255 bytes, hence the limit of 31 slots: 8
        // * 31 = 248 fits, 8 * 32 = 256 does not. STOP has moved once this has run, so no Y
        // register may be read after it.
        a.ldr(SCRATCH1, arm::ptr_post(STOP, 8 * (Sint64)n.value));
        head = {SCRATCH1, arm::Mem()};
        tail = fetch_arg_into(tl, SCRATCH2);
        fused = true;
    } else if (fusable && tl.isYRegister() && tl.regNumber() == 0 && !hd.isYRegister()) {
        // The mirror case, with Y0 as the tail. It takes SCRATCH2 so that SCRATCH1 stays free for
        // the head.
        a.ldr(SCRATCH2, arm::ptr_post(STOP, 8 * (Sint64)n.value));
        tail = {SCRATCH2, arm::Mem()};
        head = fetch_arg_into(hd, SCRATCH1);
        fused = true;
    } else {
        std::tie(head, tail) = fetch_two_args(hd, SCRATCH1, tl, SCRATCH2);
    }
    FetchedArg cell = value_register(dst, SCRATCH3);
    preserve_cache(
        [&] {
            a.stp(head.reg, tail.reg, arm::ptr_post(HTOP, 16));
            a.sub(cell.reg, HTOP, imm(16 - TAG_PRIMARY_LIST));
        },
        cell.reg, cell.reg);
    // A Y destination is addressed from STOP, so it is stored while the frame still stands; the
    // fused forms have already dropped the frame and exclude such a destination.
    flush_one(cell);
    if (!fused)
        emit_deallocate(n);
}

// ---------------------------------------------------------------------------
// Tuples

void DruxModuleAssembler::emit_load_tuple_ptr(const ArgSource& src)
{
    // Leaves the untagged tuple pointer in CARG1, where the element readers below expect it. They
    // do not look at their own src operand, so CARG1 must survive between this and the last of
    // them.
    FetchedArg tuple = fetch_arg(src);
    untag_pointer(CARG1, tuple.reg);
}

void DruxModuleAssembler::emit_i_get_tuple_element(const ArgSource& src, const ArgWord& position,
                                                   const ArgRegister& dst)
{
    FetchedArg element = value_register(dst, SCRATCH1);
    // The position is a byte offset from the header word, not an index: the first element is at 8.
    load_tuple_word(element.reg, CARG1, (Sint64)position.value);
    flush_one(element);
}

void DruxModuleAssembler::emit_get_tuple_element_swap(const ArgSource& src, const ArgWord& position,
                                                      const ArgRegister& dst, const ArgRegister& other)
{
    // The old value of other must reach dst before the element overwrites it.
    copy_to_register(dst, other);
    emit_i_get_tuple_element(src, position, other);
}

void DruxModuleAssembler::emit_get_two_tuple_elements(const ArgSource& src, const ArgWord& position,
                                                      const ArgRegister& dst1, const ArgRegister& dst2)
{
    FetchedArg e1 = value_register(dst1, SCRATCH1);
    FetchedArg e2 = value_register(dst2, SCRATCH2);
    // Reads two neighbouring words, at position and position + 8.
    load_pair(e1.reg, e2.reg, arm::ptr(CARG1, (Sint64)position.value));
    flush_two(e1, e2);
}

void DruxModuleAssembler::emit_put_tuple2(const ArgRegister& dst, const ArgWord& header,
                                          std::span<const ArgVal> elements)
{
    // The words: the header, then the elements. SCRATCH1 remembers the
    // constant operand it was last loaded with.
    std::vector<ArgVal> words;
    words.reserve(elements.size() + 1);
    words.push_back(ArgVal(ArgValKind::Word, header.value));
    words.insert(words.end(), elements.begin(), elements.end());
    bool held = false;
    ArgVal in_scratch1(ArgValKind::Word, 0);
    auto holds = [&](const ArgVal& v) { return held && v == in_scratch1; };
    auto load_constant = [&](const ArgVal& v) {
        if (!holds(v)) {
            fetch_arg_into(v, SCRATCH1);
            in_scratch1 = v;
            held = true;
        }
    };

    size_t i = 0;
    for (size_t pair = 0; i + 1 < words.size(); i += 2, pair++) {
        // A large tuple emits a long run of code, so pending stubs are checked every 64 pairs,
        // that is every 128 words, and not just once.
        if (pair % 64 == 0)
            check_pending_stubs();
        const ArgVal &w1 = words[i], &w2 = words[i + 1];
        Gp r1, r2;
        // A constant filling both words is loaded once and kept for later words. In a tuple of
        // four equal atoms the pairs are (header, a) and (a, a), and the fifth word reuses
        // SCRATCH1. Registers are never remembered this way.
        if (w1 == w2 && !w1.isRegister()) {
            load_constant(w1);
            r1 = r2 = SCRATCH1;
        } else if (holds(w1)) {
            r1 = SCRATCH1;
            r2 = fetch_arg_into(w2, SCRATCH3).reg;
        } else if (holds(w2)) {
            r1 = fetch_arg_into(w1, SCRATCH2).reg;
            r2 = SCRATCH1;
        } else {
            // Neither word is in SCRATCH1, and the fetches use the other two scratches so that a
            // constant held there outlives this pair.
            auto [f1, f2] = fetch_two_args(w1, SCRATCH2, w2, SCRATCH3);
            r1 = f1.reg;
            r2 = f2.reg;
        }
        preserve_cache([&] { a.stp(r1, r2, arm::ptr_post(HTOP, 16)); }, HTOP, HTOP);
    }
    // An even number of elements makes an odd number of words with the header, leaving one to
    // store alone.
    if (i < words.size()) {
        if (holds(words[i]))
            preserve_cache([&] { a.str(SCRATCH1, arm::ptr_post(HTOP, 8)); }, HTOP, HTOP);
        else
            fetch_into_home(arm::ptr_post(HTOP, 8), words[i]);
    }
    FetchedArg tuple = value_register(dst, SCRATCH1);
    // HTOP now stands just past the tuple. For two elements that is 24 bytes above the header, so
    // subtracting 24 less the tag gives the tagged pointer to the header.
    preserve_cache([&] { a.sub(tuple.reg, HTOP, imm(8 * (Sint64)words.size() - TAG_PRIMARY_BOXED)); }, tuple.reg,
                   tuple.reg);
    flush_one(tuple);
}

void DruxModuleAssembler::emit_set_tuple_element(const ArgSource& value, const ArgRegister& tuple,
                                                 const ArgWord& position)
{
    // Any value not known at load time to be an immediate or a literal may point into the heap, so
    // the process is flagged ahead of the store.
    if (!(value.isImmed() || value.isLiteral()))
        mark_heap_stored();
    FetchedArg t = fetch_arg_into(tuple, SCRATCH1);
    FetchedArg v = fetch_arg_into(value, SCRATCH2);
    Sint64 offset = (Sint64)position.value - TAG_PRIMARY_BOXED;
    // The tag is folded into the offset, which is then no multiple of 8, so the unscaled store is
    // used; it reaches from -256 to 255 bytes.
    if (offset >= -256 && offset <= 255) {
        a.stur(v.reg, arm::ptr(t.reg, offset));
    } else {
        add_imm(ADDR_SCRATCH, t.reg, offset);
        a.stur(v.reg, arm::ptr(ADDR_SCRATCH));
    }
}

// ---------------------------------------------------------------------------
// The dictionary, self, node, jump

void DruxModuleAssembler::emit_i_get(const ArgSource& key, const ArgRegister& dst)
{
    FetchedArg k = fetch_arg_into(key, CARG2);
    if (k.reg != CARG2)
        a.mov(CARG2, k.reg);
    a.mov(CARG1, CUR_PROC);
    call_light_runtime((const void*)qrts_pd_hash_get);
    store_to_register(dst, CARG1);
}

void DruxModuleAssembler::emit_i_get_hash(const ArgConstant& key, const ArgWord& hash, const ArgRegister& dst)
{
    // The hash is already known at load time and goes along as the second argument, ahead of the
    // key.
    mov_small_imm(CARG2, hash.value);
    FetchedArg k = fetch_arg_into(key, CARG3);
    if (k.reg != CARG3)
        a.mov(CARG3, k.reg);
    a.mov(CARG1, CUR_PROC);
    call_light_runtime((const void*)qrts_pd_hash_get_with_hx);
    store_to_register(dst, CARG1);
}

void DruxModuleAssembler::emit_self(const ArgRegister& dst) { load_memory_to_register(dst, getProcRef(DRUX_PROC_ID_OFFSET)); }

void DruxModuleAssembler::emit_node(const ArgRegister& dst)
{
    // The code embeds the address of the variable, not its value, so the current node is read each
    // time the instruction runs.
    a.ldr(SCRATCH1, embed_constant(ArgVal(ArgValKind::Word, (UWord)&qrts_this_node), disp32K));
    a.ldr(SCRATCH1, arm::ptr(SCRATCH1));
    load_memory_to_register(dst, arm::ptr(SCRATCH1, DRUX_NODE_SYSNAME_OFFSET));
}

void DruxModuleAssembler::emit_jump(const ArgLabel& fail)
{
    a.b(resolve_drux_label(fail, disp128MB));
    // Records that control does not run on from here into whatever is emitted next.
    lastNoFallthroughOffset = offset();
}
