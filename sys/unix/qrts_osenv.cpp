// The environment map: a red-black tree keyed by the raw name bytes.
//
// Invariants (checked by qrts_osenv_check): the root is black; a red node has
// no red child; every path from a node down to a missing child passes the
// same number of black nodes; names are strictly ordered left to right;
// variable_count and content_size describe exactly the nodes in the tree.
#include "sys/unix/qrts_osenv.h"

#include <cstring>

#include "drux/mem/qrts_alloc.h"

// The name and value pointers point into the node's own block, so one free releases the whole
// entry. A node cannot be moved by struct assignment: the copy's pointers would still lead into
// the old block.
struct QrtsOsEnvNode {
    QrtsOsEnvNode* parent;
    QrtsOsEnvNode* left;
    QrtsOsEnvNode* right;
    Uint32 red;  // 1 red, 0 black
    QrtsOsEnvBytes name;   // bytes stored right after the header
    QrtsOsEnvBytes value;  // bytes stored right after the name
};

// Orders by the first differing byte, and by length only when the shorter name is a prefix of the
// other: "AB" against "ABC" compares two equal bytes, then gives -1. An empty name sorts first and
// skips memcmp, so its data pointer is not read.
static int osenv_compare(const QrtsOsEnvBytes* a, const QrtsOsEnvBytes* b)
{
    Uint common = a->length < b->length ? a->length : b->length;
    int c = common ? memcmp(a->data, b->data, common) : 0;
    if (c != 0)
        return c;
    if (a->length == b->length)
        return 0;
    return a->length < b->length ? -1 : 1;
}

// Allocates header and bytes together. For a 4-byte name and a 3-byte value the block is the
// header plus 7, with the value at offset 4 after the header. No terminators are added; the
// lengths alone delimit the bytes. The node starts red and unlinked, because a red leaf leaves the
// black counts unchanged.
static QrtsOsEnvNode* osenv_make_node(const QrtsOsEnvBytes* name, const QrtsOsEnvBytes* value)
{
    Uint size = sizeof(QrtsOsEnvNode) + name->length + value->length;
    QrtsOsEnvNode* node = (QrtsOsEnvNode*)qrts_alloc(QRTS_ALC_T_ENVIRONMENT, size);
    byte* bytes = (byte*)(node + 1);
    node->parent = node->left = node->right = nullptr;
    node->red = 1;
    node->name.length = name->length;
    node->name.data = bytes;
    if (name->length)
        memcpy(bytes, name->data, name->length);
    node->value.length = value->length;
    node->value.data = bytes + name->length;
    if (value->length)
        memcpy(bytes + name->length, value->data, value->length);
    return node;
}

static void osenv_free_node(QrtsOsEnvNode* node)
{
    qrts_free(QRTS_ALC_T_ENVIRONMENT, node);
}

static QrtsOsEnvNode* osenv_find(const QrtsOsEnv* env, const QrtsOsEnvBytes* name)
{
    QrtsOsEnvNode* x = env->root;
    while (x) {
        int c = osenv_compare(name, &x->name);
        if (c == 0)
            return x;
        x = c < 0 ? x->left : x->right;
    }
    return nullptr;
}

// Puts y in x's place under x's parent.
static void osenv_replace_child(QrtsOsEnv* env, QrtsOsEnvNode* x, QrtsOsEnvNode* y)
{
    QrtsOsEnvNode* p = x->parent;
    if (!p)
        env->root = y;
    else if (p->left == x)
        p->left = y;
    else
        p->right = y;
    if (y)
        y->parent = p;
}

// The two sides of a node. Every balancing step below comes in two mirror
// images; each is written once for a side and its opposite.
enum OsEnvSide { OSENV_LEFT, OSENV_RIGHT };

// Returns a reference, so callers can assign the link as well as read it. Callers write the
// opposite side as !side, which relies on the enum values being 0 and 1.
static QrtsOsEnvNode*& osenv_child(QrtsOsEnvNode* n, int side)
{
    return side == OSENV_LEFT ? n->left : n->right;
}

// Moves x down to its `side`: its child on the other side takes its place.
static void osenv_rotate(QrtsOsEnv* env, QrtsOsEnvNode* x, int side)
{
    // y must exist, since its inner child is read next. That inner subtree lies between x and y in
    // name order, so it can change parents without breaking the order.
    QrtsOsEnvNode* y = osenv_child(x, !side);
    QrtsOsEnvNode* inner = osenv_child(y, side);
    osenv_child(x, !side) = inner;
    if (inner)
        inner->parent = x;
    // Must come before x->parent is overwritten, because it finds the slot to fill through x's old
    // parent.
    osenv_replace_child(env, x, y);
    osenv_child(y, side) = x;
    x->parent = y;
}

static bool osenv_is_red(const QrtsOsEnvNode* n)
{
    return n && n->red;
}

// On entry z is red and the one possible fault is a red parent above it. A red uncle is solved by
// recolouring, which may move the fault two levels up; otherwise one or two rotations end the
// loop.
static void osenv_insert_fixup(QrtsOsEnv* env, QrtsOsEnvNode* z)
{
    while (osenv_is_red(z->parent)) {
        QrtsOsEnvNode* p = z->parent;
        QrtsOsEnvNode* g = p->parent;  // exists: a red node is never the root
        const int side = p == g->left ? OSENV_LEFT : OSENV_RIGHT;  // p's side under g
        QrtsOsEnvNode* uncle = osenv_child(g, !side);
        if (osenv_is_red(uncle)) {
            p->red = 0;
            uncle->red = 0;
            g->red = 1;
            z = g;
            continue;
        }
        // z is an inner grandchild and must first be turned to the outside. With g=30, p=10 and
        // z=20, rotating 10 to the left puts 20 above it; the rotation of g below then leaves 20
        // on top of 10 and 30.
        if (z == osenv_child(p, !side)) {
            z = p;
            osenv_rotate(env, z, side);
            p = z->parent;
        }
        p->red = 0;
        g->red = 1;
        osenv_rotate(env, g, !side);
    }
    // The first node arrives red, and recolouring can redden the root. Blackening it adds one to
    // all paths alike.
    env->root->red = 0;
}

// Restores the black height after removing a black node; x (possibly
// missing) took the removed node's place under parent.
static void osenv_delete_fixup(QrtsOsEnv* env, QrtsOsEnvNode* x, QrtsOsEnvNode* parent)
{
    // Paths through x are one black node short. The parent is passed separately because x may be
    // missing. When the last entry was removed, x and the root are both null and the loop is
    // skipped.
    while (x != env->root && !osenv_is_red(x)) {
        const int side = x == parent->left ? OSENV_LEFT : OSENV_RIGHT;  // x's side under parent
        QrtsOsEnvNode* w = osenv_child(parent, !side);
        // The sibling w exists, since its side has more black nodes than x's. If it is red, this
        // rotation gives x a black sibling and a red parent, which the cases below expect.
        if (osenv_is_red(w)) {
            w->red = 0;
            parent->red = 1;
            osenv_rotate(env, parent, side);
            w = osenv_child(parent, !side);
        }
        // Reddening w takes one black from its side too, so both sides agree and the shortage
        // moves up to the parent.
        if (!osenv_is_red(w->left) && !osenv_is_red(w->right)) {
            w->red = 1;
            x = parent;
            parent = x->parent;
        } else {
            // The red child is on x's side of w; this rotation moves the red to the far side,
            // where the final rotation needs it.
            if (!osenv_is_red(osenv_child(w, !side))) {
                osenv_child(w, side)->red = 0;
                w->red = 1;
                osenv_rotate(env, w, !side);
                w = osenv_child(parent, !side);
            }
            w->red = parent->red;
            parent->red = 0;
            osenv_child(w, !side)->red = 0;
            osenv_rotate(env, parent, side);
            // The rotation has supplied the missing black node, so setting x to the root ends the
            // loop.
            x = env->root;
        }
    }
    if (x)
        x->red = 0;
}

void qrts_osenv_init(QrtsOsEnv* env)
{
    env->root = nullptr;
    env->variable_count = 0;
    env->content_size = 0;
}

// Recurses to the left and loops to the right, so the right link must be saved before the node is
// freed.
static void osenv_free_subtree(QrtsOsEnvNode* n)
{
    while (n) {
        osenv_free_subtree(n->left);
        QrtsOsEnvNode* right = n->right;
        osenv_free_node(n);
        n = right;
    }
}

void qrts_osenv_clear(QrtsOsEnv* env)
{
    osenv_free_subtree(env->root);
    qrts_osenv_init(env);
}

int qrts_osenv_put_native(QrtsOsEnv* env, const QrtsOsEnvBytes* name, const QrtsOsEnvBytes* value)
{
    // The bytes are copied before anything is unlinked, and the arguments are last read before the
    // old node is freed, so they may point into the entry being replaced.
    QrtsOsEnvNode* node = osenv_make_node(name, value);
    QrtsOsEnvNode* parent = nullptr;
    QrtsOsEnvNode** link = &env->root;
    while (*link) {
        QrtsOsEnvNode* x = *link;
        int c = osenv_compare(name, &x->name);
        if (c == 0) {
            // The new node takes the old one's place, links and colour.
            node->red = x->red;
            node->left = x->left;
            node->right = x->right;
            if (node->left)
                node->left->parent = node;
            if (node->right)
                node->right->parent = node;
            osenv_replace_child(env, x, node);
            env->content_size -= x->name.length + x->value.length;
            env->content_size += name->length + value->length;
            osenv_free_node(x);
            return 1;
        }
        parent = x;
        link = c < 0 ? &x->left : &x->right;
    }
    node->parent = parent;
    *link = node;
    env->variable_count++;
    env->content_size += name->length + value->length;
    osenv_insert_fixup(env, node);
    return 1;
}

// Returns 1 when the name was removed and 0 when it was absent. Nodes are relinked rather than
// having their contents copied; z is freed last because its links, colour and lengths are needed
// until then.
int qrts_osenv_unset_native(QrtsOsEnv* env, const QrtsOsEnvBytes* name)
{
    QrtsOsEnvNode* z = osenv_find(env, name);
    if (!z)
        return 0;
    QrtsOsEnvNode* x;
    QrtsOsEnvNode* x_parent;
    Uint32 removed_red;
    if (!z->left || !z->right) {
        x = z->left ? z->left : z->right;
        x_parent = z->parent;
        removed_red = z->red;
        osenv_replace_child(env, z, x);
    } else {
        // y, the successor of z, has no left child; it takes z's place.
        QrtsOsEnvNode* y = z->right;
        while (y->left)
            y = y->left;
        // y will take over z's colour, so the colour that disappears from the tree is y's own.
        removed_red = y->red;
        x = y->right;
        // Here x stays below y, so its parent is y and not z, which is about to be freed.
        if (y->parent == z) {
            x_parent = y;
        } else {
            x_parent = y->parent;
            osenv_replace_child(env, y, x);
            y->right = z->right;
            y->right->parent = y;
        }
        osenv_replace_child(env, z, y);
        y->left = z->left;
        y->left->parent = y;
        y->red = z->red;
    }
    if (!removed_red)
        osenv_delete_fixup(env, x, x_parent);
    env->variable_count--;
    env->content_size -= z->name.length + z->value.length;
    osenv_free_node(z);
    return 1;
}

// On entry value->length is the capacity of the buffer, on success the stored length. Returns 0
// when the name is absent and -1 when the buffer is too small, leaving value unchanged in both
// cases. A null value merely asks whether the name exists.
int qrts_osenv_get_native(const QrtsOsEnv* env, const QrtsOsEnvBytes* name, QrtsOsEnvBytes* value)
{
    const QrtsOsEnvNode* node = osenv_find(env, name);
    if (!node)
        return 0;
    if (!value)
        return 1;
    if (node->value.length > value->length)
        return -1;
    if (node->value.length)
        memcpy(value->data, node->value.data, node->value.length);
    value->length = node->value.length;
    return 1;
}

// Visits both subtrees before the node, so the order is not by name: a root B with children A and
// C gives A, C, B. An fn that adds or removes names in this same tree may rotate nodes under the
// walk.
static void osenv_foreach_subtree(const QrtsOsEnvNode* n, void* state, QrtsOsEnvForeachFn fn)
{
    if (!n)
        return;
    osenv_foreach_subtree(n->left, state, fn);
    osenv_foreach_subtree(n->right, state, fn);
    fn(state, &n->name, &n->value);
}

void qrts_osenv_foreach_native(const QrtsOsEnv* env, void* state, QrtsOsEnvForeachFn fn)
{
    osenv_foreach_subtree(env->root, state, fn);
}

struct OsEnvMergeState {
    QrtsOsEnv* destination;
    int overwrite;
};

static void osenv_merge_one(void* state, const QrtsOsEnvBytes* name, const QrtsOsEnvBytes* value)
{
    OsEnvMergeState* s = (OsEnvMergeState*)state;
    // The null value makes this a plain existence test, so a long value cannot produce -1 here.
    if (!s->overwrite && qrts_osenv_get_native(s->destination, name, nullptr))
        return;
    qrts_osenv_put_native(s->destination, name, value);
}

void qrts_osenv_merge(QrtsOsEnv* destination, const QrtsOsEnv* source, int overwrite)
{
    OsEnvMergeState state = {destination, overwrite};
    qrts_osenv_foreach_native(source, &state, osenv_merge_one);
}

struct OsEnvCheck {
    Uint32 count;
    Uint64 content;
    const QrtsOsEnvBytes* previous;
    bool ok;
};

// Returns the black height, counting a missing child as 1, so a single black node gives 2. It
// walks in name order, because previous must hold the preceding name when a node is compared.
// Faults clear ok and the walk goes on.
static int osenv_check_subtree(const QrtsOsEnvNode* n, OsEnvCheck* c)
{
    if (!n)
        return 1;
    if (n->red && (osenv_is_red(n->left) || osenv_is_red(n->right)))
        c->ok = false;
    if ((n->left && n->left->parent != n) || (n->right && n->right->parent != n))
        c->ok = false;
    int lh = osenv_check_subtree(n->left, c);
    if (c->previous && osenv_compare(c->previous, &n->name) >= 0)
        c->ok = false;
    c->previous = &n->name;
    c->count++;
    c->content += n->name.length + n->value.length;
    int rh = osenv_check_subtree(n->right, c);
    if (lh != rh)
        c->ok = false;
    return lh + (n->red ? 0 : 1);
}

// Returns the black height, which is 1 for an empty map, or -1 when a rule is broken or the totals
// differ from those recounted.
int qrts_osenv_check(const QrtsOsEnv* env)
{
    OsEnvCheck c = {0, 0, nullptr, true};
    if (osenv_is_red(env->root) || (env->root && env->root->parent))
        return -1;
    int height = osenv_check_subtree(env->root, &c);
    if (!c.ok || c.count != env->variable_count || c.content != env->content_size)
        return -1;
    return height;
}
