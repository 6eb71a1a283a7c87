// Operand access of the module assembler: loading operands into machine
// registers, storing results to X and Y registers, and the slot register
// cache that lets an emitter reuse a register that already holds a
// register's value instead of loading it again.
//
// The cache describes the machine at one code offset only. Every operation
// here that keeps it correct records the offset behind its instruction;
// anything else emitted moves the offset and so empties the cache.
#include "drux/jit/arm/drux_asm.h"

using namespace asmjit;

// ---------------------------------------------------------------------------
// The cache

const a64::Gp* SlotRegisterCache::find(const arm::Mem& slot) const
{
    // The pointer handed back leads into the entry table, so it holds only until the cache next
    // changes; copy the register if it must outlive that.
    for (int i = 0; i < count; i++) {
        if (entries[i].slot == slot)
            return &entries[i].reg;
    }
    return nullptr;
}

// Keeps at most one entry per slot: a slot already present gets its holder replaced. A slot on
// neither of the two base registers is ignored. A full table gives up its first entry, which costs
// no more than a later reload.
void SlotRegisterCache::remember(const arm::Mem& slot, const a64::Gp& reg)
{
    if (slot.baseId() != bases[0].id() && slot.baseId() != bases[1].id())
        return;
    for (int i = 0; i < count; i++) {
        if (entries[i].slot == slot) {
            entries[i].reg = reg;
            return;
        }
    }
    if (count < CAPACITY)
        entries[count++] = {slot, reg};
    else
        entries[0] = {slot, reg};
}

void SlotRegisterCache::forget(const a64::Gp& reg)
{
    // The index stays put after a removal so that the entry now standing there is tested too: one
    // register can hold several slots, as after being stored as both halves of a pair.
    for (int i = 0; i < count;) {
        if (entries[i].reg == reg)
            remove(i);
        else
            i++;
    }
}

void SlotRegisterCache::forget(const arm::Mem& slot)
{
    for (int i = 0; i < count; i++) {
        if (entries[i].slot == slot) {
            remove(i);
            return;
        }
    }
}

// Follows a base register that moved up by delta bytes. With delta 16, a slot at offset 24 is now
// at 8, while one at 8 would be at -8, below the base, and is dropped. The recorded code offset is
// not updated here.
void SlotRegisterCache::rebase(const a64::Gp& base, Sint64 delta)
{
    for (int i = 0; i < count;) {
        arm::Mem& slot = entries[i].slot;
        if (slot.baseId() == base.id()) {
            Sint64 moved = slot.offset() - delta;
            if (moved < 0) {
                remove(i);
                continue;
            }
            slot.setOffset(moved);
        }
        i++;
    }
}

// Has to run before entries are used or consolidated: consolidating without it would bring back
// entries that other emitted code had made stale.
void DruxModuleAssembler::cache_check()
{
    if (!cache.validAt(offset()))
        cache.reset(offset());
}

void DruxModuleAssembler::slot_cache_remember(const arm::Mem& slot, const Gp& reg)
{
    // ADDR_SCRATCH changes at the next operation: its value is never kept.
    if (reg == ADDR_SCRATCH)
        cache.forget(slot);
    else
        cache.remember(slot, reg);
}

void DruxModuleAssembler::slot_cache_forget_pair(const Gp& r1, const Gp& r2)
{
    cache.forget(r1);
    cache.forget(r2);
}

// Ends in one of three ways: no instruction when reg already holds the slot, a register move when
// another register does, else a load. The first needs no consolidate because the code offset has
// not moved.
void DruxModuleAssembler::load_slot_cached(const Gp& reg, const arm::Mem& slot)
{
    cache_check();
    if (const Gp* holder = cache.find(slot)) {
        if (*holder == reg) {
            comment("%s", "skipped fetching of DRUX register");
            return;
        }
        comment("%s", "simplified fetching of DRUX register");
        a.mov(reg, *holder);
        // The move destroyed what reg held before. The slot stays recorded under its old holder
        // alone, and the holder pointer must not be used past this point.
        cache.forget(reg);
        cache.consolidate(offset());
        return;
    }
    a.ldr(reg, slot);
    // Forgetting comes before remembering; the other way round would delete the entry just made.
    cache.forget(reg);
    slot_cache_remember(slot, reg);
    cache.consolidate(offset());
}

void DruxModuleAssembler::store_and_remember(const Gp& reg, const arm::Mem& slot)
{
    cache_check();
    // The caller may have put a new result in reg, so its links to other slots no longer count.
    cache.forget(reg);
    a.str(reg, slot);
    slot_cache_remember(slot, reg);
    cache.consolidate(offset());
}

void DruxModuleAssembler::mov_and_forget(const Gp& dst, const Gp& src)
{
    // One register is overwritten, so it fills both places for changed registers. Entries held by
    // src remain.
    preserve_cache([&] { a.mov(dst, src); }, dst, dst);
}

void DruxModuleAssembler::mov_small_imm(const Gp& reg, UWord imm)
{
    preserve_cache(
        [&] {
            if (imm == 0)
                a.mov(reg, reg.isGpW() ? Gp(a64::wzr) : Gp(a64::xzr));
            else
                a.mov(reg, asmjit::imm(imm));
        },
        reg, reg);
}

void DruxModuleAssembler::load_pooled_word(const Gp& reg, const arm::Mem& slot)
{
    preserve_cache([&] { a.ldr(reg, slot); }, reg, reg);
}

void DruxModuleAssembler::load_literal(const Gp& reg, const arm::Mem& slot)
{
    preserve_cache([&] { a.ldr(reg, slot); }, reg, reg);
}

// ---------------------------------------------------------------------------
// Loading operands

FetchedArg DruxModuleAssembler::fetch_arg_into(const ArgVal& src, const Gp& reg)
{
    switch (src.kind) {
    case ArgValKind::Word:
    case ArgValKind::Immediate:
        // Up to 32 bits the value needs at most two moves of 16 bits each: 0x12345 is 0x2345, then
        // 1 in the upper half. Wider values are loaded from the constant pool.
        if (src.value <= 0xFFFFFFFF) {
            mov_small_imm(reg, src.value);
            return {reg, arm::Mem()};
        }
        load_pooled_word(reg, embed_constant(src, disp32K));
        return {reg, arm::Mem()};
    case ArgValKind::Label:
    case ArgValKind::Export:
    case ArgValKind::Lambda:
    case ArgValKind::Catch:
    case ArgValKind::BytePtr:
        load_pooled_word(reg, embed_constant(src, disp32K));
        return {reg, arm::Mem()};
    case ArgValKind::Literal:
        load_literal(reg, embed_constant(src, disp32K));
        return {reg, arm::Mem()};
    case ArgValKind::XReg:
    case ArgValKind::YReg:
        if (src.isRegisterBacked()) {
            // The caller may write the register it gets.
            const Gp& machine = XREG[src.regNumber()];
            cache.forget(machine);
            return {machine, arm::Mem()};
        } else {
            // The home goes back with the register so that flush_one can later store a changed
            // value there.
            arm::Mem home = getHome(src);
            load_slot_cached(reg, home);
            return {reg, home};
        }
    default:
        qmb_assert_error("!\"operand of no register or constant kind\"", __func__, __FILE__, __LINE__);
    }
}

// Returns whichever register already holds a memory operand, at no cost, and falls back to
// SCRATCH1 for a load or a constant. Callers must use the register in the result and not assume
// SCRATCH1.
FetchedArg DruxModuleAssembler::fetch_arg(const ArgVal& src)
{
    if (src.isMemoryHomed()) {
        if (cache.validAt(offset())) {
            if (const Gp* holder = cache.find(getHome(src)))
                return fetch_arg_into(src, Gp(*holder));
        } else {
            cache.reset(offset());
        }
    }
    return fetch_arg_into(src, SCRATCH1);
}

std::pair<FetchedArg, FetchedArg> DruxModuleAssembler::fetch_two_args(const ArgVal& a, const Gp& ra,
                                                                      const ArgVal& b, const Gp& rb)
{
    // Equal kinds are required because X3 and Y4 have neighbouring numbers but not neighbouring
    // homes. The lower-numbered operand goes first, so for Y3 and Y2 the registers are swapped and
    // the pair is read from Y2's home.
    if (a.isMemoryHomed() && b.isMemoryHomed() && a.kind == b.kind) {
        if (a.regNumber() + 1 == b.regNumber()) {
            load_pair(ra, rb, getHome(a));
            return {{ra, getHome(a)}, {rb, getHome(b)}};
        }
        if (b.regNumber() + 1 == a.regNumber()) {
            load_pair(rb, ra, getHome(b));
            return {{ra, getHome(a)}, {rb, getHome(b)}};
        }
    }
    // The first operand is written to ra before the second is read, so a second operand backed by
    // a machine register must not live in ra.
    FetchedArg fa = fetch_arg_into(a, ra);
    FetchedArg fb = fetch_arg_into(b, rb);
    return {fa, fb};
}

// The three forms of a pair access by the offset from its base register:
// one instruction, two single accesses, or one access through an address
// computed in ADDR_SCRATCH.
enum class PairForm { One, Two, Computed };

static PairForm pair_form(const arm::Mem& address)
{
    Sint64 d = address.offset();
    if (d >= -504 && d <= 504)
        return PairForm::One;
    // The second access lies 8 bytes further on: the highest multiple of 8 allowed here is 32752,
    // which puts it at 32760, or 4095 * 8, the largest offset a single 64-bit load or store
    // encodes.
    if (d > -32760 && d < 32760)
        return PairForm::Two;
    return PairForm::Computed;
}

void DruxModuleAssembler::access_pair(bool load, const Gp& r1, const Gp& r2, const arm::Mem& address)
{
    InstId pair = load ? a64::Inst::kIdLdp : a64::Inst::kIdStp;
    InstId single = load ? a64::Inst::kIdLdr : a64::Inst::kIdStr;
    switch (pair_form(address)) {
    case PairForm::One:
        a.emit(pair, r1, r2, address);
        break;
    case PairForm::Two: {
        arm::Mem second = address;
        second.addOffset(8);
        // In a load, r1 must not be the base register: the second access still needs the base.
        a.emit(single, r1, address);
        a.emit(single, r2, second);
        break;
    }
    case PairForm::Computed:
        // This overwrites ADDR_SCRATCH before the access, so a store in this form cannot take its
        // data from there.
        add_imm(ADDR_SCRATCH, a64::GpX(address.baseId()), address.offset());
        a.emit(pair, r1, r2, arm::ptr(ADDR_SCRATCH));
        break;
    }
}

void DruxModuleAssembler::load_pair(const Gp& r1, const Gp& r2, const arm::Mem& address)
{
    // Only the single load-pair keeps the cache.
    if (pair_form(address) == PairForm::One)
        preserve_cache([&] { access_pair(true, r1, r2, address); }, r1, r2);
    else
        access_pair(true, r1, r2, address);
}

// ---------------------------------------------------------------------------
// Storing results

void DruxModuleAssembler::store_pair(const Gp& r1, const Gp& r2, const arm::Mem& address)
{
    access_pair(false, r1, r2, address);
}

void DruxModuleAssembler::store_pair_and_remember(const Gp& r1, const Gp& r2, const arm::Mem& address)
{
    cache_check();
    // Consolidating below is right for the three pair forms alike: the only register a pair store
    // may change is ADDR_SCRATCH, which slot_cache_remember does not keep.
    slot_cache_forget_pair(r1, r2);
    store_pair(r1, r2, address);
    arm::Mem second = address;
    second.addOffset(8);
    slot_cache_remember(address, r1);
    slot_cache_remember(second, r2);
    cache.consolidate(offset());
}

void DruxModuleAssembler::store_to_register(const ArgRegister& dst, const Gp& reg)
{
    if (dst.isRegisterBacked()) {
        const Gp& machine = XREG[dst.regNumber()];
        if (reg != machine)
            mov_and_forget(machine, reg);
        // Needed even when no move was emitted: the register has a new value, and it may be
        // recorded as the holder of a slot it was once copied to.
        cache.forget(machine);
    } else {
        store_and_remember(reg, getHome(dst));
    }
}

void DruxModuleAssembler::copy_to_register(const ArgRegister& dst, const ArgVal& src)
{
    if (dst.isRegisterBacked()) {
        const Gp& machine = XREG[dst.regNumber()];
        FetchedArg fetched = fetch_arg_into(src, machine);
        // They differ only when the source is itself backed by another machine register; other
        // sources were loaded straight into the destination.
        if (fetched.reg != machine)
            mov_and_forget(machine, fetched.reg);
        cache.forget(machine);
    } else {
        FetchedArg fetched = fetch_arg_into(src, ADDR_SCRATCH);
        store_and_remember(fetched.reg, getHome(dst));
    }
}

void DruxModuleAssembler::load_memory_to_register(const ArgRegister& dst, const arm::Mem& address)
{
    if (dst.isRegisterBacked()) {
        const Gp& machine = XREG[dst.regNumber()];
        a.ldr(machine, address);
        cache.forget(machine);
    } else {
        // This plain load moves the code offset, so store_and_remember starts from an empty cache.
        a.ldr(ADDR_SCRATCH, address);
        store_and_remember(ADDR_SCRATCH, getHome(dst));
    }
}

void DruxModuleAssembler::flush_one(const FetchedArg& arg)
{
    // Without a home the register is itself the operand's place, and there is nothing to store.
    if (!arg.hasHome())
        cache.forget(arg.reg);  // the register was written
    else
        store_and_remember(arg.reg, arg.home);
}

// Homes on one base register, 8 bytes apart.
static bool pairable(const FetchedArg& a, const FetchedArg& b)
{
    return a.hasHome() && b.hasHome() && a.home.baseId() == b.home.baseId() &&
           (a.home.offset() - b.home.offset() == 8 || b.home.offset() - a.home.offset() == 8);
}

void DruxModuleAssembler::flush_two(const FetchedArg& a, const FetchedArg& b)
{
    if (!pairable(a, b)) {
        flush_one(a);
        flush_one(b);
    } else if (a.home.offset() < b.home.offset()) {
        // A store-pair writes its first register at the lower address: with a's home at 24 and b's
        // at 16, the other branch stores b, then a, from 16.
        store_pair_and_remember(a.reg, b.reg, a.home);
    } else {
        store_pair_and_remember(b.reg, a.reg, b.home);
    }
}

// Looks for one pair among the three and stores the remaining one singly. The order of the stores
// depends on which pair is found, so the homes must differ.
void DruxModuleAssembler::flush_three(const FetchedArg& a, const FetchedArg& b, const FetchedArg& c)
{
    if (pairable(b, c)) {
        flush_two(b, c);
        flush_one(a);
    } else if (pairable(a, c)) {
        flush_two(a, c);
        flush_one(b);
    } else {
        flush_two(a, b);
        flush_one(c);
    }
}

// ---------------------------------------------------------------------------
// Tests

void DruxModuleAssembler::cmp_imm(const Gp& reg, Sint64 imm)
{
    if (imm >= 0 && imm <= 4095) {
        a.cmp(reg, asmjit::imm(imm));
    } else if (imm >= -4095 && imm <= -1) {
        // Adding the negated value sets the flags as the comparison would: comparing with -5
        // becomes reg + 5.
        a.cmn(reg, asmjit::imm(-imm));
    } else {
        // Other values pass through ADDR_SCRATCH, so reg must not be that register here.
        Gp scratch = reg.isGpW() ? Gp(ADDR_SCRATCH.w()) : Gp(ADDR_SCRATCH);
        a.mov(scratch, asmjit::imm(imm));
        a.cmp(reg, scratch);
    }
}

void DruxModuleAssembler::branch_if_not_boxed(Label label, const Gp& reg)
{
    // A boxed term's primary tag is 2: among register values only boxed
    // terms have bit 0 clear. Writes no register.
    bool valid = cache.validAt(offset());
    a.tbnz(reg, 0, label);
    // Validity was read before the branch, whose emission moves the offset. An already stale cache
    // is left stale.
    if (valid)
        cache.consolidate(offset());
}
