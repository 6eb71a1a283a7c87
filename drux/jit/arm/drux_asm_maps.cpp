// Emitters of the map instructions: lookups, construction and updates, and
// the shared fragments they call.
//
// Lookups of immediate keys run entirely in generated code: a backward scan
// of a flatmap's keys compared as words, or a walk down a hashmap's trie by
// the key's map hash, 4 bits per level. The hash of an immediate is computed
// inline and must equal qrts_map_hash (drux/term/qrts_term_hash.h) for every
// immediate. Keys that are compared by value (lists and boxed terms) go to
// the runtime (drux/jit/drux_jit_maps.cpp), as do building and updating,
// except small maps whose keys are a literal, built inline at the heap top.
#include "drux/jit/arm/drux_asm_global.h"
#include "drux/jit/drux_jit_runtime.h"
#include "drux/term/qrts_map.h"

using namespace asmjit;

// The layouts the inline code reads (drux/qmb_term.h): a flatmap's size and
// keys tuple behind its header, a hashmap head's size; a flatmap's header,
// one word whatever its size (a compare's immediate), whose map subtag no
// hashmap header has; a node's bitmap in header bits 16 to 31.
static_assert(offsetof(Flatmap, size) == 8 && offsetof(Flatmap, keys) == 16 && offsetof(Flatmap, values) == 24);
static_assert(MAP_HEADER_FLATMAP < 4096);
static_assert((MAP_HEADER_FLATMAP & 0xFC) == 0x2C && (MAP_HEADER_HAMT_HEAD_ARRAY & 0xFC) != 0x2C);
static_assert((make_hashmap_head_bitmap_header(0) & 0xFC) != 0x2C && (make_hashmap_node_header(0) & 0xFC) != 0x2C);
static_assert(make_hashmap_node_header(0xFFFF) >> 16 == 0xFFFF && MAP_HEADER_HAMT_HEAD_ARRAY >> 16 == 0xFFFF);
static_assert((make_hashmap_node_header(0) & 0x3C) != 0 && (make_arityval(2) & 0x3C) == 0);
static_assert((MAP_HEADER_HAMT_HEAD_ARRAY & 0x3C) != 0 && (make_hashmap_head_bitmap_header(0) & 0x3C) != 0);

// The types whose values may be immediates: atoms, integers, nil, pids and
// ports.
static constexpr Uint32 MAYBE_IMMEDIATE =
    DRUX_TYPE_ATOM | DRUX_TYPE_INTEGER | DRUX_TYPE_NIL | DRUX_TYPE_PID | DRUX_TYPE_PORT;
static_assert(MAYBE_IMMEDIATE == 0x3A1);

// The destination of a lookup whose value is not wanted.
static bool discarded(const ArgVal& dst) { return dst.isXRegister() && dst.regNumber() == DRUX_MAX_REG - 1; }

// One register, whatever the type information of the two operands says.
static bool same_register(const ArgVal& a, const ArgVal& b)
{
    return a.kind == b.kind && (a.isXRegister() || a.isYRegister()) && a.regNumber() == b.regNumber();
}

// ---------------------------------------------------------------------------
// Lookups

void DruxModuleAssembler::emit_i_get_map_element(const ArgLabel& fail, const ArgRegister& src, const ArgRegister& key,
                                                 const ArgRegister& dst)
{
    auto [m, k] = fetch_two_args(src, CARG1, key, CARG2);
    if (getTypeUnion(key) & MAYBE_IMMEDIATE) {
        // An immediate key is looked up inline, straight from the registers
        // that hold the map and the key: a call and return of a fragment
        // cost as much as the scan of a small flatmap or the walk of a
        // hashmap's levels. Other keys go to the fragment, which calls the
        // runtime. The paths of a found key take as few branches as they
        // can: one for a flatmap, then one for a hashmap, whose walk falls
        // into the join; the rarer paths lie between. SCRATCH2 is 0 for a
        // flatmap, and the top two bits of SCRATCH1 for an immediate key
        // (whose primary tag, all ones, a 1 added clears).
        Label other = a.newLabel(), miss = a.newLabel(), slow = a.newLabel(), absent = a.newLabel(),
              found = a.newLabel();
        comment("%s", "inline lookup of an immediate key");
        a.and_(CARG1, m.reg, imm(~(Uint64)7));
        a.ldp(CARG4, CARG5, arm::ptr(CARG1));
        a.sub(SCRATCH2, CARG4, imm(MAP_HEADER_FLATMAP));
        a.add(SCRATCH1, k.reg, imm(1));
        a.lsl(SCRATCH1, SCRATCH1, imm(64 - TAG_PRIMARY_SIZE));
        a.orr(SCRATCH2, SCRATCH2, SCRATCH1);
        a.cbnz(SCRATCH2, other);
        emit_flatmap_get_element(k.reg, &found, &absent);
        check_pending_stubs();
        emit_hashmap_miss(k.reg, miss, &found, &absent);
        a.bind(slow);
        a.add(CARG1, CARG1, imm(TAG_PRIMARY_BOXED));
        if (k.reg != CARG2)
            a.mov(CARG2, k.reg);
        emit_fragment_call(fragment(DruxGlobalLabel::i_get_map_element_shared));
        a.cbz(CARG1, resolve_drux_label(fail, disp1MB));
        a.b(found);
        a.bind(absent);
        a.b(resolve_drux_label(fail, disp128MB));
        a.bind(other);
        a.cbnz(SCRATCH1, slow);
        emit_internal_hash_helper(k.reg);
        emit_hashmap_get_element(k.reg, miss, &found,
                                 embed_constant(ArgVal(ArgValKind::Word, (UWord)qrts_hashmap_bit_counts.data()),
                                                disp32K));
        a.bind(found);
    } else {
        comment("%s", "key is never an immediate: calling the runtime");
        move_to_cargs(m.reg, k.reg);
        call_light_runtime((const void*)get_map_element);
        a.cbz(CARG1, resolve_drux_label(fail, disp1MB));
    }
    if (!discarded(dst))
        store_to_register(dst, CARG1);
}

void DruxModuleAssembler::emit_i_get_map_element_hash(const ArgLabel& fail, const ArgRegister& src,
                                                      const ArgConstant& key, const ArgWord& hash,
                                                      const ArgRegister& dst)
{
    FetchedArg m = fetch_arg_into(src, CARG1);
    if (m.reg != CARG1)
        mov_and_forget(CARG1, m.reg);
    fetch_arg_into(key, CARG2);
    fetch_arg_into(ArgVal(ArgValKind::Word, hash.value), CARG3);
    if (key.isImmed())
        emit_fragment_call(fragment(DruxGlobalLabel::i_get_map_element_hash_shared));
    else
        call_light_runtime((const void*)get_map_element_hash);
    a.cbz(CARG1, resolve_drux_label(fail, disp1MB));
    if (!discarded(dst))
        store_to_register(dst, CARG1);
}

void DruxModuleAssembler::emit_i_get_map_elements(const ArgLabel& fail, const ArgSource& src, const ArgWord& size,
                                                  std::span<const ArgVal> list)
{
    Label generic = a.newLabel(), done = a.newLabel();
    FetchedArg m = fetch_arg_into(src, CARG1);
    if (m.reg != CARG1)
        mov_and_forget(CARG1, m.reg);

    // At most seven immediate keys in a flatmap: one unrolled backward pass
    // over the map's keys finds them all, because the instruction lists its
    // keys in the map's key order. The counter runs down to 0 when a key is
    // missing. The tests set no flags (see the lookup pieces).
    bool simple = list.size() < 24;
    for (size_t i = 0; simple && i < list.size(); i += 3)
        simple = list[i].isImmed();
    if (simple) {
        comment("%s", "simplified multi-element lookup");
        untag_pointer(SCRATCH1, CARG1);
        a.ldp(SCRATCH2, SCRATCH3, arm::ptr(SCRATCH1));
        a.sub(SCRATCH4, SCRATCH2, imm(MAP_HEADER_FLATMAP));
        a.cbnz(SCRATCH4, generic);
        check_pending_stubs();
        a.add(SCRATCH3, SCRATCH3, imm(1));
        a.ldr(SCRATCH2, arm::ptr_pre(SCRATCH1, 16));
        a.and_(SCRATCH2, SCRATCH2, imm(~(Uint64)7));
        for (size_t i = list.size(); i >= 3; i -= 3) {
            const ArgVal &key = list[i - 3], &dst = list[i - 2];
            Label next = a.newLabel();
            a.bind(next);
            a.sub(SCRATCH3, SCRATCH3, imm(1));
            a.cbz(SCRATCH3, resolve_drux_label(fail, disp1MB));
            a.ldr(SCRATCH4, arm::ptr(SCRATCH2, SCRATCH3, arm::lsl(3)));
            sub_imm(SCRATCH4, SCRATCH4, (Sint64)key.value);
            a.cbnz(SCRATCH4, next);
            if (!discarded(dst))
                load_memory_to_register(ArgRegister(dst), arm::ptr(SCRATCH1, SCRATCH3, arm::lsl(3)));
        }
        a.b(done);
    }

    a.bind(generic);
    embed_vararg_rodata(list, CARG5);
    a.mov(CARG3, STOP);
    for (int i = 0; i < DRUX_X_REGS_IN_MACHINE; i += 2)
        a.stp(XREG[i], XREG[i + 1], getXRef(i));
    mov_small_imm(CARG4, list.size() / 3);
    add_imm(CARG2, SCHED_REGS, QRTS_SCHED_REGS_X_REG_OFFSET);
    emit_fragment_call((const void*)drux_jit_get_map_elements);
    for (int i = 0; i < DRUX_X_REGS_IN_MACHINE; i += 2)
        a.ldp(XREG[i], XREG[i + 1], getXRef(i));
    a.cbz(CARG1, resolve_drux_label(fail, disp1MB));
    a.bind(done);
    cache.reset(-1);
}

// ---------------------------------------------------------------------------
// Building

void DruxModuleAssembler::emit_new_map(const ArgRegister& dst, const ArgWord& live, const ArgWord& size,
                                       std::span<const ArgVal> list)
{
    embed_vararg_rodata(list, CARG5);
    mov_small_imm(CARG3, live.value);
    mov_small_imm(CARG4, list.size());
    emit_fragment_call(fragment(DruxGlobalLabel::new_map_shared));
    cache.reset(-1);
    store_to_register(dst, CARG1);
}

void DruxModuleAssembler::emit_i_new_small_map_lit(const ArgRegister& dst, const ArgWord& live, const ArgLiteral& keys,
                                                   const ArgWord& size, std::span<const ArgVal> values)
{
    const Uint n = values.size();
    emit_gc_test(ArgWord(ArgVal(ArgValKind::Word, 0)), ArgWord(ArgVal(ArgValKind::Word, n + 4)), live);

    // The words: header, size, keys tuple, then the values in key order.
    std::vector<ArgVal> words;
    words.reserve(n + 3);
    words.push_back(ArgVal(ArgValKind::Word, MAP_HEADER_FLATMAP));
    words.push_back(ArgVal(ArgValKind::Word, n));
    words.push_back(keys);
    words.insert(words.end(), values.begin(), values.end());

    // When Dst is also a value, it is written only after that value is read.
    bool later = false;
    for (const ArgVal& v : values)
        later |= same_register(v, dst);
    FetchedArg map = later ? FetchedArg{SCRATCH1, arm::Mem()} : value_register(dst, SCRATCH1);
    preserve_cache([&] { a.add(map.reg, HTOP, imm(TAG_PRIMARY_BOXED)); }, map.reg, map.reg);
    if (!later)
        flush_one(map);

    size_t i = 0;
    for (size_t pair = 0; i + 1 < words.size(); i += 2, pair++) {
        if (pair % 64 == 0)
            check_pending_stubs();
        auto fetched = fetch_two_args(words[i], SCRATCH2, words[i + 1], SCRATCH3);
        const auto& w1 = fetched.first;
        const auto& w2 = fetched.second;
        preserve_cache([&] { a.stp(w1.reg, w2.reg, arm::ptr_post(HTOP, 16)); }, HTOP, HTOP);
    }
    if (i < words.size())
        fetch_into_home(arm::ptr_post(HTOP, 8), words[i]);
    if (later)
        store_to_register(dst, SCRATCH1);
}

// ---------------------------------------------------------------------------
// Updating

void DruxModuleAssembler::load_map_update_operands(const ArgVal& key, const ArgVal& value, const ArgVal& map)
{
    FetchedArg k, v, m;
    if (key.isMemoryHomed() && value.isMemoryHomed()) {
        std::tie(k, v) = fetch_two_args(key, CARG2, value, CARG3);
        m = fetch_arg_into(map, CARG4);
    } else if (key.isMemoryHomed()) {
        std::tie(k, m) = fetch_two_args(key, CARG2, map, CARG4);
        v = fetch_arg_into(value, CARG3);
    } else {
        k = fetch_arg_into(key, CARG2);
        std::tie(v, m) = fetch_two_args(value, CARG3, map, CARG4);
    }
    // A register-backed X register arrives in its own register, which no
    // target names.
    for (auto [got, target] : {std::pair{k.reg, CARG2}, std::pair{v.reg, CARG3}, std::pair{m.reg, CARG4}})
        if (got != target)
            mov_and_forget(target, got);
}

void DruxModuleAssembler::emit_update_map_assoc(const ArgSource& src, const ArgRegister& dst, const ArgWord& live,
                                                const ArgWord& size, std::span<const ArgVal> list)
{
    if (list.size() == 2) {
        load_map_update_operands(list[0], list[1], src);
        mov_small_imm(CARG5, live.value);
        emit_fragment_call(fragment(DruxGlobalLabel::update_map_single_assoc_shared));
    } else {
        FetchedArg m = fetch_arg_into(src, SCRATCH1);
        embed_vararg_rodata(list, CARG5);
        store_to_register(ArgXRegister(ArgVal(ArgValKind::XReg, live.value)), m.reg);
        mov_small_imm(CARG3, live.value);
        mov_small_imm(CARG4, list.size());
        emit_fragment_call(fragment(DruxGlobalLabel::update_map_assoc_shared));
    }
    cache.reset(-1);
    store_to_register(dst, CARG1);
}

void DruxModuleAssembler::emit_update_map_exact(const ArgSource& src, const ArgLabel& fail, const ArgRegister& dst,
                                                const ArgWord& live, const ArgWord& size,
                                                std::span<const ArgVal> list)
{
    if (list.size() == 2 && fail.value == 0) {
        load_map_update_operands(list[0], list[1], src);
        mov_small_imm(CARG5, live.value);
        emit_fragment_call(fragment(DruxGlobalLabel::update_map_single_exact_body_shared));
    } else {
        FetchedArg m = fetch_arg_into(src, CARG4);
        embed_vararg_rodata(list, CARG5);
        store_to_register(ArgXRegister(ArgVal(ArgValKind::XReg, live.value)), m.reg);
        mov_small_imm(CARG3, live.value);
        mov_small_imm(CARG4, list.size());
        if (fail.value) {
            emit_fragment_call(fragment(DruxGlobalLabel::update_map_exact_guard_shared));
            a.cbz(CARG1, resolve_drux_label(fail, disp1MB));
        } else {
            emit_fragment_call(fragment(DruxGlobalLabel::update_map_exact_body_shared));
        }
    }
    cache.reset(-1);
    store_to_register(dst, CARG1);
}

// ---------------------------------------------------------------------------
// The lookup fragments

// The multipliers of the 64-bit finaliser that hashes an immediate's term
// word (qrts_fmix64), loaded from constants: one load each, where a move of
// an immediate takes four instructions.
static constexpr Uint64 FMIX64_MULTIPLIERS[2] = {0xFF51AFD7ED558CCDull, 0xC4CEB9FE1A85EC53ull};

void DruxAssembler::emit_internal_hash_mix(const Gp& dst, const Gp& key)
{
    a.eor(dst, key, key, arm::lsr(33));
    a.mul(dst, dst, SCRATCH1);
    a.eor(dst, dst, dst, arm::lsr(33));
    a.mul(dst, dst, SCRATCH2);
    a.eor(dst, dst, dst, arm::lsr(33));
}

void DruxModuleAssembler::emit_internal_hash_helper(const Gp& key)
{
    fetch_arg_into(ArgVal(ArgValKind::Word, FMIX64_MULTIPLIERS[0]), SCRATCH1);
    fetch_arg_into(ArgVal(ArgValKind::Word, FMIX64_MULTIPLIERS[1]), SCRATCH2);
    emit_internal_hash_mix(CARG3, key);
}

// The end of a lookup piece: a jump to label, or, in a fragment, a return.
static void leave_lookup(a64::Assembler& a, const Label* label)
{
    if (label)
        a.b(*label);
    else
        a.ret(a64::x30);
}

// An absent key: to the caller's label, or (a fragment) back with 0 in
// result.
static void leave_absent(a64::Assembler& a, const Label* absent, const a64::Gp& result)
{
    if (!absent)
        a.mov(result, a64::xzr);
    leave_lookup(a, absent);
}

void DruxAssembler::emit_flatmap_get_element(const Gp& key, const Label* found, const Label* absent)
{
    Label loop = a.newLabel(), hit = a.newLabel(), lacks = a.newLabel();
    // Keys are unique: the last match scanning backwards is the match.
    a.ldr(SCRATCH1, arm::ptr_pre(CARG1, 16));
    a.and_(SCRATCH1, SCRATCH1, imm(~(Uint64)7));
    a.cbz(CARG5, lacks);
    a.bind(loop);
    a.ldr(SCRATCH4, arm::ptr(SCRATCH1, CARG5, arm::lsl(3)));
    a.eor(SCRATCH4, SCRATCH4, key);
    a.cbz(SCRATCH4, hit);
    a.sub(CARG5, CARG5, imm(1));
    a.cbnz(CARG5, loop);
    a.bind(lacks);
    leave_absent(a, absent, CARG1);
    a.bind(hit);
    a.ldr(CARG1, arm::ptr(CARG1, CARG5, arm::lsl(3)));
    leave_lookup(a, found);
}

void DruxAssembler::emit_hashmap_get_element(const Gp& key, const Label& miss, const Label* found,
                                             const Mem& bit_counts)
{
    Label indexed = a.newLabel(), partial = a.newLabel(), leaf = a.newLabel();
    // The node in CARG1 (at its children) with its header in CARG4; the
    // child taken in SCRATCH1, tagged. The head's children follow its
    // header and size.
    a.add(CARG1, CARG1, imm(16));
    // Each level starts with the slot's nibble and the test for a node of
    // all 16 children, in slot order: when the bitmap in header bits 16 to
    // 31 is all ones, adding 0x10000 to the header (a map header is below
    // 2^32) sets bit 32. The test closes the loop, once more at the end of
    // a level, so that a full node's level takes no other branch.
    auto level_start = [&] {
        a.and_(SCRATCH6, CARG3, imm(15));
        a.lsr(CARG3, CARG3, imm(4));
        a.add(SCRATCH3, CARG4, imm(0x10000));
    };
    level_start();
    a.tbz(SCRATCH3, 32, partial);
    // A boxed child is an inner node: on to its level, whose header and
    // children are read from the tagged pointer. (A collision node, a
    // tuple, is taken for one too; see the miss.)
    a.bind(indexed);
    a.ldr(SCRATCH1, arm::ptr(CARG1, SCRATCH6, arm::lsl(3)));
    a.tbnz(SCRATCH1, 0, leaf);
    a.ldur(CARG4, arm::ptr(SCRATCH1, -TAG_PRIMARY_BOXED));
    a.add(CARG1, SCRATCH1, imm(8 - TAG_PRIMARY_BOXED));
    level_start();
    a.tbnz(SCRATCH3, 32, indexed);
    // Else the child of a slot sits at the count of bits below its own.
    a.bind(partial);
    a.lsr(SCRATCH3.w(), CARG4.w(), imm(16));
    a.lsr(SCRATCH1, SCRATCH3, SCRATCH6);
    a.tbz(SCRATCH1, 0, miss);
    a.lsl(SCRATCH2, SCRATCH1, SCRATCH6);
    a.eor(SCRATCH1, SCRATCH2, SCRATCH3);
    // The bits below the slot (at most 15) counted by the table: two
    // loads, where a count in general registers takes eight instructions
    // and a round trip through a vector register's count costs more on
    // cores and emulators.
    a.ldr(SCRATCH2, bit_counts);
    a.ldrb(SCRATCH6.w(), arm::ptr(SCRATCH2, SCRATCH1));
    a.b(indexed);

    // A leaf, a list cell of the key and the value; the node that holds it
    // stays in CARG1 and CARG4 for the miss.
    a.bind(leaf);
    a.ldur(SCRATCH5, arm::ptr(SCRATCH1, -TAG_PRIMARY_LIST));
    a.eor(SCRATCH5, SCRATCH5, key);
    a.cbnz(SCRATCH5, miss);
    a.ldur(CARG1, arm::ptr(SCRATCH1, 8 - TAG_PRIMARY_LIST));
    if (!found)
        a.ret(a64::x30);
}

void DruxAssembler::emit_hashmap_miss(const Gp& key, const Label& miss, const Label* found, const Label* absent)
{
    // The walk takes a collision node (the keys that share all 64 bits of
    // their hash, below the 16th level) for an inner node: its header, an
    // arity, has no map subtag and reads as a bitmap of arity >> 10, full
    // only for arities of 2^26 - 2^10 and more (mod 2^26), and whatever
    // child the walk then takes is one of its leaves. So where a slot or
    // leaf lacks the key, a node without the map subtag is a collision
    // node, whose leaves are tried, last first.
    Label collision = a.newLabel(), hit = a.newLabel(), lacks = a.newLabel();
    a.bind(miss);
    a.and_(SCRATCH1, CARG4, imm(0x3C));
    a.cbnz(SCRATCH1, lacks);
    a.lsr(SCRATCH1, CARG4, imm(3));
    a.bind(collision);
    a.sub(SCRATCH1, SCRATCH1, imm(8));
    a.ldr(SCRATCH2, arm::ptr(CARG1, SCRATCH1));
    a.and_(SCRATCH2, SCRATCH2, imm(~(Uint64)7));
    a.ldp(SCRATCH3, SCRATCH4, arm::ptr(SCRATCH2));
    a.eor(SCRATCH3, SCRATCH3, key);
    a.cbz(SCRATCH3, hit);
    a.cbnz(SCRATCH1, collision);
    a.bind(lacks);
    leave_absent(a, absent, CARG1);
    a.bind(hit);
    a.mov(CARG1, SCRATCH4);
    leave_lookup(a, found);
}

void DruxAssembler::branch_to_hashmap(const Gp& map, const Label& hashmap)
{
    a.and_(CARG1, map, imm(~(Uint64)7));
    a.ldp(CARG4, CARG5, arm::ptr(CARG1));
    a.sub(SCRATCH1, CARG4, imm(MAP_HEADER_FLATMAP));
    a.cbnz(SCRATCH1, hashmap);
}

// Map in CARG1, a key compared by value (a list or a boxed term) in CARG2:
// the value in CARG1, 0 when the map lacks the key. The runtime looks it
// up, with X4 and X5 kept (the others live in registers the call
// preserves).
void DruxGlobalAssembler::emit_i_get_map_element_shared()
{
    a.stp(a64::x29, a64::x30, arm::ptr_pre(a64::sp, -16));
    a.mov(a64::x29, a64::sp);
    a.stp(XREG4, XREG5, getXRef(4));
    runtime_call((const void*)get_map_element);
    a.ldp(XREG4, XREG5, getXRef(4));
    a.ldp(a64::x29, a64::x30, arm::ptr_post(a64::sp, 16));
    a.ret(a64::x30);
}

// Map in CARG1, an immediate key in CARG2 and its map hash in CARG3: the
// value in CARG1, 0 when the map lacks the key.
void DruxGlobalAssembler::emit_i_get_map_element_hash_shared()
{
    Label hashmap = a.newLabel(), miss = a.newLabel(), bit_counts = a.newLabel();
    branch_to_hashmap(CARG1, hashmap);
    emit_flatmap_get_element(CARG2, nullptr, nullptr);
    a.bind(hashmap);
    emit_hashmap_get_element(CARG2, miss, nullptr, arm::ptr(bit_counts));
    emit_hashmap_miss(CARG2, miss, nullptr, nullptr);
    a.align(AlignMode::kData, 8);
    a.bind(bit_counts);
    a.embedUInt64((UWord)qrts_hashmap_bit_counts.data());
}

// ---------------------------------------------------------------------------
// The building and updating fragments

void DruxGlobalAssembler::emit_map_gc_call(const void* routine, bool raises)
{
    Label alive = a.newLabel();
    a.stp(a64::x29, a64::x30, arm::ptr_pre(a64::sp, -16));
    a.mov(a64::x29, a64::sp);
    spill_for_runtime_call_with_reductions(DRUX_X_REGS_IN_MACHINE);
    a.mov(CARG1, CUR_PROC);
    add_imm(CARG2, SCHED_REGS, QRTS_SCHED_REGS_X_REG_OFFSET);
    runtime_call(routine);
    reload_after_runtime_call_with_reductions(DRUX_X_REGS_IN_MACHINE);
    a.ldp(a64::x29, a64::x30, arm::ptr_post(a64::sp, 16));
    // A collection can end the process (over its maximum heap size).
    a.ldr(SCRATCH1.w(), getProcRef(DRUX_PROC_STATE_OFFSET));
    a.tbz(SCRATCH1, Support::ctz(QRTS_PSFLG_EXITING), alive);
    a.b(labels[(int)DruxGlobalLabel::do_schedule]);
    a.bind(alive);
    if (raises) {
        Label failed = a.newLabel();
        a.cbz(CARG1, failed);
        a.ret(a64::x30);
        a.bind(failed);
        a.mov(CARG4, ZERO);
        a.b(labels[(int)DruxGlobalLabel::raise_exception]);
    } else {
        a.ret(a64::x30);
    }
}

// The single-pair updates: a call that cannot collect, which takes the
// words from a heap fragment when the heap top lacks them. Without a
// collection point in a loop of updates every later update would take a
// fragment of its own, each fresh memory; so once the fragments outgrow the
// free heap (the test of the light BIF calls), the updated map and the Live
// X registers (CARG5) are collected at once, which moves the fragments into
// a heap sized for them.
void DruxGlobalAssembler::emit_map_light_call(const std::function<void()>& call)
{
    Label failed = a.newLabel(), collect = a.newLabel();
    a.stp(a64::x29, a64::x30, arm::ptr_pre(a64::sp, -16));
    a.mov(a64::x29, a64::sp);
    a.stp(CARG5, ZERO, arm::ptr_pre(a64::sp, -16));
    a.stp(HTOP, STOP, getProcRef(DRUX_PROC_HTOP_OFFSET));
    a.stp(XREG4, XREG5, getXRef(4));
    a.mov(CARG1, CUR_PROC);
    call();
    a.ldp(HTOP, STOP, getProcRef(DRUX_PROC_HTOP_OFFSET));
    a.ldp(XREG4, XREG5, getXRef(4));
    a.ldr(CARG3, arm::ptr_post(a64::sp, 16));
    a.ldp(a64::x29, a64::x30, arm::ptr_post(a64::sp, 16));
    a.cbz(CARG1, failed);
    a.ldr(SCRATCH1, getProcRef(DRUX_PROC_MBUF_WORDS_OFFSET));
    a.sub(SCRATCH2, STOP, HTOP);
    a.cmp(SCRATCH1, SCRATCH2, arm::lsr(3));
    a.b_hi(collect);
    a.ret(a64::x30);
    a.bind(failed);
    a.mov(CARG4, ZERO);
    a.b(labels[(int)DruxGlobalLabel::raise_exception]);

    // The result in CARG4, the live count in CARG3.
    a.bind(collect);
    a.mov(CARG4, CARG1);
    emit_map_gc_call((const void*)drux_jit_map_collect, false);
}

void DruxGlobalAssembler::emit_new_map_shared() { emit_map_gc_call((const void*)qrts_gc_new_map, false); }

// The map in X register Live (CARG3), the list in CARG4 and CARG5. A
// non-map raises badmap: the compiler proves the source a map, listings
// need not.
void DruxGlobalAssembler::emit_update_map_assoc_shared()
{
    emit_map_gc_call((const void*)qrts_gc_update_map_assoc, true);
}

void DruxGlobalAssembler::emit_update_map_exact_guard_shared()
{
    emit_map_gc_call((const void*)qrts_gc_update_map_exact, false);
}

void DruxGlobalAssembler::emit_update_map_exact_body_shared()
{
    emit_map_gc_call((const void*)qrts_gc_update_map_exact, true);
}

// Key in CARG2, value in CARG3, map in CARG4. The put that grows a large
// map, of an immediate key into a hashmap, hashes the key here and calls the
// insertion itself, with the key, value and map where they arrive; other
// puts, and every put while the map hash's test hook is set, go through
// drux_jit_map_put, out of the way.
void DruxGlobalAssembler::emit_update_map_single_assoc_shared()
{
    Label general = a.newLabel(), called = a.newLabel(), hook = a.newLabel();
    Label multipliers[2] = {a.newLabel(), a.newLabel()};
    static_assert(MAP_HEADER_HAMT_HEAD_ARRAY <= 0xFFFFFFFF);
    emit_map_light_call([&] {
        // The key's primary tag and the map's, side by side, are an
        // immediate's and a boxed term's; the map's header is an array
        // head's (a 32-bit move).
        a.and_(SCRATCH1, CARG2, imm(TAG_PRIMARY_MASK));
        a.bfi(SCRATCH1, CARG4, imm(TAG_PRIMARY_SIZE), imm(TAG_PRIMARY_SIZE));
        a.sub(SCRATCH1, SCRATCH1, imm((TAG_PRIMARY_BOXED << TAG_PRIMARY_SIZE) | TAG_PRIMARY_IMMED1));
        a.cbnz(SCRATCH1, general);
        a.ldur(SCRATCH2, arm::ptr(CARG4, -TAG_PRIMARY_BOXED));
        a.mov(SCRATCH3.w(), imm(MAP_HEADER_HAMT_HEAD_ARRAY));
        a.sub(SCRATCH2, SCRATCH2, SCRATCH3);
        a.cbnz(SCRATCH2, general);
        a.ldr(SCRATCH1, arm::ptr(hook));
        a.ldr(SCRATCH1, arm::ptr(SCRATCH1));
        a.cbnz(SCRATCH1, general);
        // qrts_hashmap_put_immediate(c_p, key, value, map, hash).
        a.ldr(SCRATCH1, arm::ptr(multipliers[0]));
        a.ldr(SCRATCH2, arm::ptr(multipliers[1]));
        emit_internal_hash_mix(CARG5, CARG2);
        runtime_call((const void*)qrts_hashmap_put_immediate);
        a.bind(called);
    });
    a.bind(general);
    runtime_call((const void*)drux_jit_map_put);
    a.b(called);
    a.align(AlignMode::kData, 8);
    a.bind(hook);
    a.embedUInt64((UWord)&qrts_map_hash_test_hook);
    for (int i = 0; i < 2; i++) {
        a.bind(multipliers[i]);
        a.embedUInt64(FMIX64_MULTIPLIERS[i]);
    }
}

void DruxGlobalAssembler::emit_update_map_single_exact_body_shared()
{
    emit_map_light_call([&] { runtime_call((const void*)drux_jit_map_update); });
}
