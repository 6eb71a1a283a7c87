// The intrusive red-black tree of the timer service: random inserts and
// deletes keep the colour rules, the order and the parent links.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "drux/proc/qrts_rbtree.h"

namespace {

struct Node {
    QrtsRbLinks links;  // first: a node is its links
    int key;
};

int key(const QrtsRbLinks* n) { return ((const Node*)n)->key; }

void insert(QrtsRbLinks** root, Node* n)
{
    QrtsRbLinks* parent = nullptr;
    bool right = false;
    for (QrtsRbLinks* x = *root; x; x = right ? x->right : x->left) {
        parent = x;
        right = n->key >= key(x);
    }
    qrts_rb_insert(root, parent, right, &n->links);
}

bool red(const QrtsRbLinks* n) { return n && (n->parent & QRTS_RBL_RED); }

// The black height of the subtree at n; checks order, parent links and that
// a red node has no red child. Appends the keys in order.
int check(const QrtsRbLinks* n, const QrtsRbLinks* parent, std::vector<int>* keys)
{
    if (!n)
        return 1;
    EXPECT_EQ(qrts_rb_parent(n), parent);
    if (red(n)) {
        EXPECT_FALSE(red(n->left) || red(n->right)) << "red node " << key(n) << " with a red child";
    }
    const int left = check(n->left, n, keys);
    keys->push_back(key(n));
    const int right = check(n->right, n, keys);
    EXPECT_EQ(left, right) << "black heights differ below " << key(n);
    return left + (red(n) ? 0 : 1);
}

TEST(RbTree, RandomInsertsAndDeletesKeepTheRules)
{
    std::mt19937 rng(7);
    std::vector<Node> nodes(3000);
    QrtsRbLinks* root = nullptr;
    std::vector<int> model;
    for (size_t i = 0; i < nodes.size(); i++) {
        nodes[i].key = (int)(rng() % 1000);  // duplicates included
        insert(&root, &nodes[i]);
        model.push_back(nodes[i].key);
    }
    std::vector<size_t> order(nodes.size());
    for (size_t i = 0; i < order.size(); i++)
        order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    for (size_t round = 0; round < order.size(); round++) {
        Node* n = &nodes[order[round]];
        qrts_rb_delete(&root, &n->links);
        model.erase(std::find(model.begin(), model.end(), n->key));
        if (round % 100 == 0 || round + 1 == order.size()) {
            std::vector<int> keys;
            EXPECT_FALSE(red(root));
            check(root, nullptr, &keys);
            std::vector<int> expected = model;
            std::sort(expected.begin(), expected.end());
            ASSERT_EQ(keys, expected) << "after " << round + 1 << " deletes";
        }
    }
    EXPECT_EQ(root, nullptr);
}

}  // namespace
