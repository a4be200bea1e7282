// Red-black trees: random insertions and erasures against a sorted-array model, with the
// colour and black-height rules checked after every step.
#include <tavek/rbtree.h>
#include <tavek/ktest.h>

namespace {

// The node is embedded, so rb_entry gets from a node back to its item. in_tree is the test's own
// mark and the tree code does not see it.
struct item {
    rb_node node;
    int key;
    bool in_tree;
};

// Black height of the subtree, or -1 when a rule is broken below it.
int check_subtree(const rb_node* n, const rb_node* parent) {
    // An empty subtree counts 1, which keeps every valid height above 0 and apart from -1.
    if (!n) return 1;
    if (n->parent != parent) return -1;
    if (n->colour == RB_RED && ((n->left && n->left->colour == RB_RED) ||
                                (n->right && n->right->colour == RB_RED)))
        return -1;
    int l = check_subtree(n->left, n), r = check_subtree(n->right, n);
    if (l < 0 || r < 0 || l != r) return -1;
    // A black leaf has two empty sides of height 1 and so returns 2; a red leaf returns 1.
    return l + (n->colour == RB_BLACK);
}

bool tree_valid(const rb_root* root) {
    if (root->node && root->node->colour != RB_BLACK) return false;
    // An empty tree passes, because its height is 1.
    return check_subtree(root->node, nullptr) > 0;
}

void insert(rb_root* root, item* it) {
    rb_node** link = &root->node;
    rb_node* parent = nullptr;
    while (*link) {
        parent = *link;
        // An equal key goes right, so a duplicate lands after those already there. link ends at
        // the null pointer to fill, which is the root's own pointer when the tree is empty.
        link = it->key < rb_entry(parent, item, node)->key ? &parent->left : &parent->right;
    }
    // The node has to be linked as a leaf before rb_insert_color can recolour and rotate around
    // it.
    rb_link_node(&it->node, parent, link);
    rb_insert_color(&it->node, root);
    it->in_tree = true;
}

// In-order keys into out; returns how many.
int collect(const rb_node* n, int* out, int at) {
    if (!n) return at;
    // The next free index is handed through the recursion: left subtree, this node, then the right
    // subtree, so out fills in ascending key order.
    at = collect(n->left, out, at);
    out[at++] = rb_entry(n, item, node)->key;
    return collect(n->right, out, at);
}

constexpr int pool_size = 256;
item pool[pool_size];
int model[pool_size];
int seen[pool_size];

unsigned long rng_state;
unsigned next_random() {
    rng_state = rng_state * 1103515245 + 12345;
    // The low bits of such a generator repeat quickly: the lowest eight have a period of at most
    // 256. They are dropped before the callers take a remainder.
    return unsigned(rng_state >> 8);
}

}  // namespace

KTEST(rbtree, random_insert_erase_matches_sorted_model) {
    rb_root root = {nullptr};
    int model_len = 0;
    rng_state = 7;
    for (auto& it : pool) it.in_tree = false;

    for (int step = 0; step < 4000; ++step) {
        // Drawing an item toggles it: one outside the tree goes in with a new key, one inside
        // comes out.
        item* it = &pool[next_random() % pool_size];
        if (!it->in_tree) {
            it->key = int(next_random() % 100);  // duplicates on purpose
            insert(&root, it);
            // One step of insertion sort: larger keys move up a place until the new one fits.
            int i = model_len++;
            while (i > 0 && model[i - 1] > it->key) model[i] = model[i - 1], --i;
            model[i] = it->key;
        } else {
            rb_erase(&it->node, &root);
            it->in_tree = false;
            // With duplicates this may stand for another item of equal key, which makes no
            // difference because the model holds bare keys.
            int i = 0;
            while (model[i] != it->key) ++i;
            for (; i < model_len - 1; ++i) model[i] = model[i + 1];
            --model_len;
        }
        if (!tree_valid(&root)) {
            KT_EXPECT_EQ(step, -1);  // names the first step that broke a rule
            return;
        }
        int n = collect(root.node, seen, 0);
        KT_EXPECT_EQ(n, model_len);
        for (int i = 0; i < n; ++i)
            if (seen[i] != model[i]) {
                KT_EXPECT_EQ(seen[i], model[i]);
                return;
            }
    }
}

KTEST(rbtree, keys_in_order_then_all_erased) {
    item items[7];
    rb_root root = {nullptr};
    // Ascending keys always go in at the right edge, so the tree stays balanced only through
    // rotations.
    for (int i = 0; i < 7; ++i) {
        items[i].key = i + 1;
        insert(&root, &items[i]);
        KT_EXPECT(tree_valid(&root));
    }
    for (int i = 0; i < 7; ++i) {
        rb_erase(&items[i].node, &root);
        KT_EXPECT(tree_valid(&root));
    }
    KT_EXPECT(root.node == nullptr);
}

KTEST(rbtree, erase_with_two_children_moves_successor_node) {
    // 2 at the top with 1 and 3 below: erasing 2 puts the record of 3 at the top.
    item items[3];
    rb_root root = {nullptr};
    for (int i = 0; i < 3; ++i) {
        items[i].key = i + 1;
        insert(&root, &items[i]);
    }
    KT_EXPECT(root.node == &items[1].node);
    rb_erase(&items[1].node, &root);
    KT_EXPECT(root.node == &items[2].node);
    // The checks compare node addresses, not keys: the successor's own record must take the place,
    // since copying its key into the erased item would leave the tree pointing at a record its
    // owner may reuse.
    KT_EXPECT(items[2].node.left == &items[0].node);
    KT_EXPECT(items[0].node.parent == &items[2].node);
    KT_EXPECT(tree_valid(&root));
}
