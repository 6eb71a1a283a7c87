// Stored objects: storing, freeing and reading flat and compressed objects.
#include "drux/db/qrts_db_term.h"

#include <cstring>

#include "drux/db/qrts_db.h"
#include "drux/db/qrts_db_term_store.h"
#include "drux/dist/qrts_ext.h"
#include "drux/term/qrts_compare.h"
#include "drux/term/qrts_copy.h"
#include "drux/term/qrts_global_literals.h"
#include "drux/term/qrts_heap_factory.h"
#include "drux/term/qrts_term_build.h"
#include "drux/term/qrts_term_offheap.h"

// The words of the elements' sizes kept on the stack; larger tuples allocate.
#define DB_SIZES_ON_STACK 8

// Takes a signed amount, so shrinking and freeing pass a negative count through the same call.
static QRTS_FORCE_INLINE void db_mem_add(DbTable* tb, Sint bytes)
{
    if (tb)
        qrts_flxctr_add(&tb->counters, DB_COUNTER_MEMORY, bytes);
}

// Resizes an object's block from old_bytes to new_bytes; the object part is
// rewritten by the caller afterwards, so only the node header must survive.
static byte* db_term_realloc(DbTable* tb, byte* block, Uint offset, Uint old_bytes, Uint new_bytes)
{
    // The move is done by hand here, so just the offset bytes of node header are copied; a plain
    // realloc would also carry over object words that the caller is about to overwrite.
    if (qrts_qts_realloc_always_moves) {
        byte* moved = (byte*)qrts_alloc(QRTS_ALC_T_DB_TERM, new_bytes);
        db_mem_add(tb, (Sint)new_bytes);
        memcpy(moved, block, offset);
        db_mem_add(tb, -(Sint)old_bytes);
        qrts_free(QRTS_ALC_T_DB_TERM, block);
        return moved;
    }
    byte* resized = (byte*)qrts_realloc(QRTS_ALC_T_DB_TERM, block, new_bytes);
    db_mem_add(tb, (Sint)new_bytes - (Sint)old_bytes);
    return resized;
}

// A new block of `bytes`, or the old object's block resized to them.
static QRTS_FORCE_INLINE byte* db_term_block(DbTable* tb, DbTerm* old, Uint offset, Uint old_bytes, Uint bytes)
{
    if (!old) {
        byte* block = (byte*)qrts_alloc(QRTS_ALC_T_DB_TERM, bytes);
        db_mem_add(tb, (Sint)bytes);
        return block;
    }
    // An old object is addressed past its node header, so stepping back by offset gives the block
    // start. With equal sizes the block stays where it is; otherwise the result may be a different
    // address and old must not be used again.
    byte* block = (byte*)old - offset;
    return bytes == old_bytes ? block : db_term_realloc(tb, block, offset, old_bytes, bytes);
}

// ---------------------------------------------------------------------------
// Flat layout

// The flat sizes of a tuple's elements (kept on the stack for up to
// DB_SIZES_ON_STACK elements) and the words of the whole flat object.
struct DbFlatSizes {
    Uint on_stack[DB_SIZES_ON_STACK];
    Uint* sizes;
    Uint words;

    explicit DbFlatSizes(const Term* src)
    {
        Uint arity = arityval(src[0]);
        // An arity of 8 still fits the array inside the struct; an arity of 9 takes a temporary
        // block of 9 words.
        sizes = arity <= DB_SIZES_ON_STACK ? on_stack : (Uint*)qrts_alloc(QRTS_ALC_T_TMP, arity * sizeof(Uint));
        words = arity + 1;
        for (Uint i = 1; i <= arity; i++) {
            // For {k, {1,2}, 3} the count starts at 4 words and the inner tuple adds 3, giving 7.
            // A size of 0 marks an element that needs no copying, whether an immediate or the
            // empty tuple.
            sizes[i - 1] = is_immed(src[i]) ? 0 : size_object_x(src[i], nullptr);
            words += sizes[i - 1];
        }
    }
    ~DbFlatSizes()
    {
        // The pointer itself records where the sizes live, so no separate flag is needed.
        if (sizes != on_stack)
            qrts_free(QRTS_ALC_T_TMP, sizes);
    }
    // Copying is disabled because sizes may point into the struct's own array or at a block the
    // destructor frees; a copy would share either one.
    DbFlatSizes(const DbFlatSizes&) = delete;
    DbFlatSizes& operator=(const DbFlatSizes&) = delete;
};

// Writes the flat layout of tuple `src` (arity words at src[1..]) into obj,
// whose size is already set; sizes[i - 1] is element i's flat size.
static void db_copy_flat(DbTerm* obj, const Term* src, const Uint* sizes)
{
    Uint arity = arityval(src[0]);
    // The first free word after the element slots. Each copy_struct_x call moves it on, which
    // places the runs back to back in element order.
    Term* top = obj->tpl + arity + 1;
    OffHeap oh = {nullptr, 0};
    obj->tpl[0] = src[0];
    for (Uint i = 1; i <= arity; i++)
        obj->tpl[i] = sizes[i - 1] ? copy_struct_x(src[i], sizes[i - 1], &top, &oh, nullptr, nullptr) : src[i];
    // The object takes over the list of off-heap entries gathered while copying; a list left unset
    // here could not be released later.
    obj->first_oh = oh.first;
}

// Sizing needs a frame that new objects of immediates do not: out of line.
QRTS_NOINLINE void* db_store_term_sized(DbTable* tb, DbTerm* old, Uint offset, const Term* src)
{
    // The source is measured before the old object is touched, because the new block size depends
    // on the total.
    DbFlatSizes sizes(src);
    Uint old_bytes = 0;
    if (old) {
        // The old list has to be released while the old block is intact, since its entries lie in
        // the words that are about to be resized or overwritten. The old size is read here for the
        // same reason.
        qrts_cleanup_offheap_list(old->first_oh);
        old_bytes = db_flat_bytes(offset, old->size);
    }
    byte* block = db_term_block(tb, old, offset, old_bytes, db_flat_bytes(offset, sizes.words));
    DbTerm* obj = (DbTerm*)(block + offset);
    obj->size = sizes.words;
    db_copy_flat(obj, src, sizes.sizes);
    return block;
}

void* db_store_term(DbTable* tb, DbTerm* old, Uint offset, Term tuple)
{
    // A replacement goes straight to the sizing store, because only that one can reuse a block and
    // release old references.
    return old ? db_store_term_sized(tb, old, offset, tuple_val(tuple)) : db_store_new_term(tb, offset, tuple);
}

Uint db_element_size(DbTerm* obj, Uint pos)
{
    Term e = obj->tpl[pos];
    return is_immed(e) ? 0 : size_object_x(e, nullptr);
}

// ---------------------------------------------------------------------------
// Compressed layout

// An element stored encoded: its slot's byte offset from tpl[0].
QRTS_FORCE_INLINE bool db_is_encoded(Term slot) { return is_header(slot); }
// With arity 2 and an immediate key, the encodings start at word 4, byte 32, so the first slot
// holds 32 << 2 = 128, and shifting right by 2 gives 32 back. The offset counts bytes because
// encodings need not start on a word boundary.
QRTS_FORCE_INLINE Term db_encoded_slot(const Term* tpl, const byte* at) { return (Term)((at - (const byte*)tpl) << 2); }
QRTS_FORCE_INLINE const byte* db_encoded_bytes(const Term* tpl, Term slot) { return (const byte*)tpl + (slot >> 2); }

// Bytes of the compressed object of the tuple (node header not included).
static Uint db_comp_size(Term tuple, int keypos)
{
    Term* src = tuple_val(tuple);
    Uint arity = arityval(src[0]);
    // The 32 fixed bytes are the two DbTerm head words, the tuple header and the allocation-size
    // word; each element adds an 8-byte slot. This must stay in step with what db_copy_to_comp
    // writes.
    Uint bytes = 8 * arity + 32;
    for (Uint i = 1; i <= arity; i++) {
        if ((int)i == keypos)
            bytes += is_immed(src[i]) ? 0 : sizeof(Term) * size_object_x(src[i], nullptr);
        else if (!is_immed(src[i]))
            bytes += qrts_encode_ext_size_qts(src[i]);
    }
    // Encodings can end at any byte, so the total is rounded up to whole words: 53 becomes 56,
    // while 56 stays 56.
    return (bytes + 7) & ~(Uint)7;
}

// The allocation-size word: the block's total bytes.
QRTS_FORCE_INLINE Uint db_comp_alloc_bytes(const DbTerm* obj) { return obj->tpl[arityval(obj->tpl[0]) + 1]; }

// Writes the compressed layout of tuple into obj, whose block has
// alloc_bytes bytes in all.
static void db_copy_to_comp(int keypos, Term tuple, DbTerm* obj, Uint alloc_bytes)
{
    Term* src = tuple_val(tuple);
    Uint arity = arityval(src[0]);
    // One list serves both the key copy and the encoder, so a single walk from first_oh reaches
    // the entries of both.
    OffHeap oh = {nullptr, 0};
    obj->tpl[0] = src[0];
    obj->tpl[arity + 1] = alloc_bytes;
    // Word arity + 1 is taken by the allocation size, so the key copy starts one word further on.
    Term* top = obj->tpl + arity + 2;
    Term key = src[keypos];
    Uint key_size = is_immed(key) ? 0 : size_object_x(key, nullptr);
    obj->tpl[keypos] = key_size ? copy_struct_x(key, key_size, &top, &oh, nullptr, nullptr) : key;
    // Taken after the key copy has advanced top, so the encodings begin right behind the key's
    // words, or right behind the size word when the key needs none.
    byte* at = (byte*)top;
    for (Uint i = 1; i <= arity; i++) {
        if ((int)i == keypos)
            continue;
        if (is_immed(src[i])) {
            obj->tpl[i] = src[i];
        } else {
            // The slot is written before encoding, while at still marks the start of this element;
            // the encoder then returns the position for the next one.
            obj->tpl[i] = db_encoded_slot(obj->tpl, at);
            at = qrts_encode_ext_qts(src[i], at, &oh);
        }
    }
    obj->first_oh = oh.first;
}

void* db_store_term_comp(DbTable* tb, int keypos, DbTerm* old, Uint offset, Term tuple)
{
    Uint bytes = offset + db_comp_size(tuple, keypos);
    Uint old_bytes = 0;
    if (old) {
        // The old byte count is stored inside the object, so it is read before the block can be
        // resized or rewritten.
        old_bytes = db_comp_alloc_bytes(old);
        db_cleanup_offheap_comp(old);
    }
    byte* block = db_term_block(tb, old, offset, old_bytes, bytes);
    DbTerm* obj = (DbTerm*)(block + offset);
    // This is the flat size, not the compressed one; the readers use it to size the buffer they
    // expand into.
    obj->size = size_object_x(tuple, nullptr);
    db_copy_to_comp(keypos, tuple, obj, bytes);
    return block;
}

void db_cleanup_offheap_comp(DbTerm* obj)
{
    // The entries inside encodings may lie at any byte address: each is read
    // through an aligned copy, which is released as a one-element list.
    for (QrtsOffHeapHeader* u = obj->first_oh; u;) {
        QrtsOffHeapHeader entry;
        memcpy(&entry, u, sizeof(entry));
        // The link is saved before it is cleared in the copy; with the link left in place, the
        // cleanup would go on into the rest of the list by itself.
        u = entry.next;
        entry.next = nullptr;
        qrts_cleanup_offheap_list(&entry);
    }
    // Emptying the list makes a second call on the same object do nothing.
    obj->first_oh = nullptr;
}

Term db_copy_from_comp(DbTable* tb, DbTerm* obj, Term** hpp, OffHeap* oh)
{
    Term* hp = *hpp;
    const Term* src = obj->tpl;
    Uint arity = arityval(src[0]);
    hp[0] = src[0];
    Term* top = hp + arity + 1;
    // The key is a plain term, so it is copied first and on its own; the loop below skips it, as
    // its slot would otherwise be copied as a pointer into the stored object.
    Term key = src[tb->keypos];
    Uint key_size = is_immed(key) ? 0 : size_object_x(key, nullptr);
    hp[tb->keypos] = key_size ? copy_struct_x(key, key_size, &top, oh, nullptr, nullptr) : key;
    QrtsHeapFactory factory;
    // The decoder gets what is left of the caller's obj->size words. For {1,[2],[3]} with key
    // position 1 the size is 8 and the header and slots use 4, which leaves 4 for the two list
    // cells.
    qrts_factory_static_init(&factory, top, obj->size - (Uint)(top - hp), oh);
    for (Uint i = 1; i <= arity; i++) {
        if ((int)i == tb->keypos)
            continue;
        hp[i] = db_is_encoded(src[i]) ? qrts_decode_ext_qts(&factory, db_encoded_bytes(src, src[i])) : src[i];
    }
    *hpp = factory.hp;
    qrts_factory_close(&factory);
    return make_boxed(hp);
}

Term db_copy_object_from_qts(DbTable* tb, process* p, DbTerm* obj, Term** hpp)
{
    if (tb->compressed)
        return db_copy_from_comp(tb, obj, hpp, &p->off_heap);
    // A flat object is one contiguous run, so it can be copied whole by its word count without
    // visiting the elements.
    return make_boxed(copy_shallow_x(obj->tpl, obj->size, hpp, &p->off_heap));
}

Term db_copy_element_from_qts(DbTable* tb, process* p, DbTerm* obj, Uint pos, Term** hpp, Uint extra)
{
    Term e = obj->tpl[pos];
    if (is_immed(e)) {
        *hpp = qrts_halloc(p, extra, 0);
        return e;
    }
    // In a compressed object the key is the one compound element that is not encoded, so it is
    // measured and copied like a flat element.
    if (tb->compressed && (int)pos == tb->keypos) {
        Uint size = size_object_x(e, nullptr);
        Term* hp = qrts_halloc(p, extra + size, 0);
        Term copy = size ? copy_struct_x(e, size, &hp, &p->off_heap, nullptr, nullptr) : e;
        *hpp = hp;
        return copy;
    }
    if (tb->compressed) {
        const byte* ext = db_encoded_bytes(obj->tpl, e);
        // An encoding's own length is not recorded, so the block's total bytes serve as the limit
        // for the size scan.
        Sint words = qrts_decode_ext_size_qts(ext, db_comp_alloc_bytes(obj));
        QRTS_ASSERT(words >= 0);
        QrtsHeapFactory factory;
        // The copy and the caller's extra words are claimed together, so the extra words can
        // follow directly behind the decoded term.
        qrts_factory_proc_prealloc_init(&factory, p, extra + (Uint)words);
        Term copy = qrts_decode_ext_qts(&factory, ext);
        *hpp = qrts_reserve_heap(&factory, extra);
        // Moves past the reserved words before closing, so the factory counts them as used.
        factory.hp += extra;
        qrts_factory_close(&factory);
        return copy;
    }
    Uint size = db_element_size(obj, pos);
    Term* hp = qrts_halloc(p, extra + size, 0);
    // A size of 0 here means the shared empty tuple, whose term is returned as it is.
    Term copy = size ? copy_struct_x(e, size, &hp, &p->off_heap, nullptr, nullptr) : e;
    *hpp = hp;
    return copy;
}

int db_eq_comp(DbTable* tb, Term obj, DbTerm* dbterm)
{
    // The stored flat size is exactly the number of words the expansion writes.
    Term* words = (Term*)qrts_alloc(QRTS_ALC_T_TMP, dbterm->size * sizeof(Term));
    Term* hp = words;
    OffHeap oh = {nullptr, 0};
    Term expanded = db_copy_from_comp(tb, dbterm, &hp, &oh);
    int equal = qrts_eq(obj, expanded);
    // The expansion took off-heap references of its own, and their entries lie in words, so they
    // are dropped before that buffer is freed.
    qrts_cleanup_offheap(&oh);
    qrts_free(QRTS_ALC_T_TMP, words);
    return equal;
}

DbTerm* db_alloc_tmp_uncompressed(DbTable* tb, DbTerm* org)
{
    DbTerm* res = (DbTerm*)qrts_alloc(QRTS_ALC_T_TMP, sizeof(DbTerm) + sizeof(Term) * (org->size + 1));
    // Expanding straight into tpl yields an object with plain term slots in a single block. The
    // key's words come first, so the runs need not be in element order.
    Term* hp = res->tpl;
    OffHeap oh = {nullptr, 0};
    db_copy_from_comp(tb, org, &hp, &oh);
    res->first_oh = oh.first;
    res->size = org->size;
    return res;
}

void db_free_tmp_uncompressed(DbTerm* obj)
{
    // The list entries are inside this block, so they are released before it is freed.
    qrts_cleanup_offheap_list(obj->first_oh);
    qrts_free(QRTS_ALC_T_TMP, obj);
}

// ---------------------------------------------------------------------------
// Freeing

static Uint db_block_bytes(int compressed, DbTerm* obj, Uint offset)
{
    // The compressed total already includes the node header, so offset matters just for the flat
    // layout.
    return compressed ? db_comp_alloc_bytes(obj) : db_flat_bytes(offset, obj->size);
}

static void db_release_offheap(int compressed, DbTerm* obj)
{
    if (compressed)
        db_cleanup_offheap_comp(obj);
    else
        qrts_cleanup_offheap_list(obj->first_oh);
}

Uint db_term_size(DbTable* tb, void* block, Uint offset)
{
    return db_block_bytes(tb->compressed, (DbTerm*)((byte*)block + offset), offset);
}

void db_free_term(DbTable* tb, void* block, Uint offset)
{
    DbTerm* obj = (DbTerm*)((byte*)block + offset);
    // The size is read from the object, so it must be taken before the block is freed.
    Uint bytes = db_block_bytes(tb->compressed, obj, offset);
    db_release_offheap(tb->compressed, obj);
    db_mem_add(tb, -(Sint)bytes);
    qrts_free(QRTS_ALC_T_DB_TERM, block);
}

void db_free_term_no_tab(int compressed, void* block, Uint offset)
{
    // With no table to ask, the caller states the layout, and no memory counter changes.
    db_release_offheap(compressed, (DbTerm*)((byte*)block + offset));
    qrts_free(QRTS_ALC_T_DB_TERM, block);
}

Term db_getkey(int keypos, Term obj)
{
    if (!is_tuple(obj))
        return THE_NON_VALUE;
    Term* t = tuple_val(obj);
    // Position 0 would yield the header word, so it is refused along with negative ones. For
    // {a,b}, position 2 gives b and position 3 gives THE_NON_VALUE.
    return keypos >= 1 && (Uint)keypos <= arityval(t[0]) ? t[keypos] : THE_NON_VALUE;
}

// ---------------------------------------------------------------------------
// Updating in place

// Swaps the compressed object of the update for a temporary expanded copy,
// which the rebuild at the end compresses again.
static void db_expand_for_update(DbElementUpdate* upd)
{
    upd->dbterm = db_alloc_tmp_uncompressed(upd->tb, upd->dbterm);
    // For a compressed table this flag also records that dbterm is now the temporary copy, which
    // prevents a second expansion and obliges db_finalize_resize to free it.
    upd->flags |= DB_MUST_RESIZE;
}

Term db_do_read_element(DbElementUpdate* upd, Sint pos)
{
    Term e = upd->dbterm->tpl[pos];
    // Immediates and the key are readable in either layout, so reading them does not force an
    // expansion. The result still points into the object and is not a copy.
    if (!db_is_encoded(e))
        return e;
    QRTS_ASSERT(upd->tb->compressed && !(upd->flags & DB_MUST_RESIZE));
    db_expand_for_update(upd);
    return upd->dbterm->tpl[pos];
}

// A bignum, float or heap bitstring: a term that is one object of its
// header's arity + 1 words.
static bool db_is_self_contained(Term t)
{
    if (!is_boxed(t))
        return false;
    switch (boxed_subtag(t)) {
    case POS_BIG_SUBTAG:
    case NEG_BIG_SUBTAG:
    case FLOAT_SUBTAG:
    case HEAP_BITS_SUBTAG:
        return true;
    // Tuples, for instance, end up here: their words can point at other terms, so copying those
    // words alone would not copy the whole term.
    default:
        return false;
    }
}

static Uint db_term_words(Term t) { return is_immed(t) ? 0 : size_object_x(t, nullptr); }

void db_do_update_element(DbElementUpdate* upd, Sint pos, Term value)
{
    Term old = upd->dbterm->tpl[pos];
    // Neither side takes words outside the slot, so the size stays as it is and even a compressed
    // object can be changed without expanding.
    if (is_immed(value) && is_immed(old)) {
        upd->dbterm->tpl[pos] = value;
        return;
    }
    Uint old_size, new_size;
    // Once a rebuild is pending, a slot may already point at an earlier value on the caller's
    // heap, and overwriting through it would change the caller's term.
    if (!(upd->flags & DB_MUST_RESIZE) && !upd->tb->compressed && db_is_self_contained(value)) {
        // The same-sized replacement of a number or small bitstring is
        // written over the old words; nothing moves.
        new_size = header_arity_bits(boxed_header(value)) + 1;
        if (db_is_self_contained(old)) {
            old_size = header_arity_bits(boxed_header(old)) + 1;
            if (old_size == new_size) {
                // The header word is copied too, so a one-digit bignum can replace a float, both
                // being 2 words. The slot keeps its pointer.
                memcpy(boxed_val(old), boxed_val(value), new_size * sizeof(Term));
                return;
            }
        } else {
            old_size = db_term_words(old);
        }
    } else {
        if (!(upd->flags & DB_MUST_RESIZE) && upd->tb->compressed) {
            // An encoded slot cannot be measured as a term, so the object is expanded and the old
            // element is read again from the copy.
            db_expand_for_update(upd);
            old = upd->dbterm->tpl[pos];
        }
        new_size = db_term_words(value);
        old_size = db_term_words(old);
    }
    // Replacing a 2-word element in an 8-word object by a 3-word one gives 8 + 3 - 2 = 9. The
    // running total lets several updates share one rebuild.
    upd->new_size = upd->new_size + new_size - old_size;
    upd->flags |= DB_MUST_RESIZE;
    // Until db_finalize_resize copies it, the slot refers to the caller's own term, which must
    // therefore stay alive and unmoved.
    upd->dbterm->tpl[pos] = value;
}

void db_finalize_resize(DbElementUpdate* upd, Uint offset)
{
    QRTS_ASSERT(upd->flags & DB_MUST_RESIZE);
    DbTable* tb = upd->tb;
    DbTerm* cur = upd->dbterm;
    // A new block with the old node header.
    auto install = [&](Uint bytes) {
        byte* block = (byte*)qrts_alloc(QRTS_ALC_T_DB_TERM, bytes);
        db_mem_add(tb, (Sint)bytes);
        // The node header is copied before bp is redirected, since bp is the way to the old block
        // here. Nothing in this function frees that block.
        memcpy(block, *upd->bp, offset);
        *upd->bp = block;
        DbTerm* obj = (DbTerm*)(block + offset);
        obj->size = upd->new_size;
        return obj;
    };
    if (tb->compressed) {
        Uint bytes = offset + db_comp_size(make_boxed(cur->tpl), tb->keypos);
        db_copy_to_comp(tb->keypos, make_boxed(cur->tpl), install(bytes), bytes);
        // The temporary copy is the source of the compression, so it goes last; the new object
        // holds its own off-heap references by then.
        db_free_tmp_uncompressed(cur);
        return;
    }
    // The slots may now mix terms in the old block with values on the caller's heap, so the
    // elements are measured afresh and copied together into one run.
    DbFlatSizes sizes(cur->tpl);
    // The total kept by db_do_update_element has to match the measured one, because install writes
    // it as the object's size while the block is allocated from the measured words.
    QRTS_ASSERT(sizes.words == upd->new_size);
    db_copy_flat(install(db_flat_bytes(offset, sizes.words)), cur->tpl, sizes.sizes);
}
