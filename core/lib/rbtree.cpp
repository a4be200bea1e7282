// Red-black tree balancing for intrusive trees.
#include <tavek/rbtree.h>

namespace {

inline bool is_black(const rb_node* n) { return !n || n->colour == RB_BLACK; }

void replace_child(rb_node* parent, rb_node* old_child, rb_node* new_child, rb_root* root) {
    if (!parent)
        root->node = new_child;
    else if (parent->left == old_child)
        parent->left = new_child;
    else
        parent->right = new_child;
}

// A child pointer by side: every balancing step has a mirror image with the sides swapped.
using side = rb_node* rb_node::*;

// Lifts `node`'s child on the `far` side into its place; with near = left, far = right this
// is the left rotation.
void rotate(rb_node* node, side near, side far, rb_root* root) {
    rb_node* up = node->*far;
    node->*far = up->*near;
    if (up->*near) (up->*near)->parent = node;
    up->*near = node;
    up->parent = node->parent;
    replace_child(node->parent, node, up, root);
    node->parent = up;
}

// One pass of the insertion fix-up with the parent on the `near` side of the grandparent.
void insert_step(rb_node*& node, rb_node* parent, rb_node* gparent, side near, side far,
                 rb_root* root) {
    rb_node* uncle = gparent->*far;
    if (uncle && uncle->colour == RB_RED) {
        uncle->colour = RB_BLACK;
        parent->colour = RB_BLACK;
        gparent->colour = RB_RED;
        node = gparent;
        return;
    }
    if (parent->*far == node) {
        rotate(parent, near, far, root);
        rb_node* tmp = parent;
        parent = node;
        node = tmp;
    }
    parent->colour = RB_BLACK;
    gparent->colour = RB_RED;
    rotate(gparent, far, near, root);
}

// One pass of the deletion fix-up with `child` on the `near` side of `parent`; false when
// the tree is balanced again.
bool erase_step(rb_node*& child, rb_node*& parent, side near, side far, rb_root* root) {
    rb_node* w = parent->*far;
    if (!is_black(w)) {
        w->colour = RB_BLACK;
        parent->colour = RB_RED;
        rotate(parent, near, far, root);
        w = parent->*far;
    }
    if (is_black(w->*near) && is_black(w->*far)) {
        w->colour = RB_RED;
        child = parent;
        parent = child->parent;
        return true;
    }
    if (is_black(w->*far)) {
        (w->*near)->colour = RB_BLACK;
        w->colour = RB_RED;
        rotate(w, far, near, root);
        w = parent->*far;
    }
    w->colour = parent->colour;
    parent->colour = RB_BLACK;
    if (w->*far) (w->*far)->colour = RB_BLACK;
    rotate(parent, near, far, root);
    child = root->node;
    return false;
}

// Deletion fix-up from `child` (possibly null) whose parent is `parent`.
void erase_fixup(rb_node* child, rb_node* parent, rb_root* root) {
    while (child != root->node && is_black(child)) {
        bool more = parent->left == child
                        ? erase_step(child, parent, &rb_node::left, &rb_node::right, root)
                        : erase_step(child, parent, &rb_node::right, &rb_node::left, root);
        if (!more) break;
    }
    if (child) child->colour = RB_BLACK;
}

}  // namespace

asmlinkage void rb_insert_color(rb_node* node, rb_root* root) {
    rb_node* parent;
    while ((parent = node->parent) && parent->colour == RB_RED) {
        rb_node* gparent = parent->parent;
        if (parent == gparent->left)
            insert_step(node, parent, gparent, &rb_node::left, &rb_node::right, root);
        else
            insert_step(node, parent, gparent, &rb_node::right, &rb_node::left, root);
    }
    root->node->colour = RB_BLACK;
}

asmlinkage void rb_erase(rb_node* node, rb_root* root) {
    rb_node* child;
    rb_node* parent;
    int colour;

    if (!node->left || !node->right) {
        child = node->left ? node->left : node->right;
        parent = node->parent;
        colour = node->colour;
        if (child) child->parent = parent;
        replace_child(parent, node, child, root);
    } else {
        // The successor node itself takes the erased node's place.
        rb_node* succ = node->right;
        while (succ->left) succ = succ->left;
        child = succ->right;
        parent = succ->parent;
        colour = succ->colour;
        if (child) child->parent = parent;
        replace_child(parent, succ, child, root);
        if (parent == node) parent = succ;

        succ->parent = node->parent;
        succ->colour = node->colour;
        succ->right = node->right;
        succ->left = node->left;
        replace_child(node->parent, node, succ, root);
        succ->left->parent = succ;
        if (succ->right) succ->right->parent = succ;
    }
    if (colour == RB_BLACK) erase_fixup(child, parent, root);
}
