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

void rotate_left(rb_node* node, rb_root* root) {
    rb_node* right = node->right;
    node->right = right->left;
    if (right->left) right->left->parent = node;
    right->left = node;
    right->parent = node->parent;
    replace_child(node->parent, node, right, root);
    node->parent = right;
}

void rotate_right(rb_node* node, rb_root* root) {
    rb_node* left = node->left;
    node->left = left->right;
    if (left->right) left->right->parent = node;
    left->right = node;
    left->parent = node->parent;
    replace_child(node->parent, node, left, root);
    node->parent = left;
}

// Deletion fix-up from `child` (possibly null) whose parent is `parent`.
void erase_fixup(rb_node* child, rb_node* parent, rb_root* root) {
    while (child != root->node && is_black(child)) {
        if (parent->left == child) {
            rb_node* w = parent->right;
            if (!is_black(w)) {
                w->colour = RB_BLACK;
                parent->colour = RB_RED;
                rotate_left(parent, root);
                w = parent->right;
            }
            if (is_black(w->left) && is_black(w->right)) {
                w->colour = RB_RED;
                child = parent;
                parent = child->parent;
            } else {
                if (is_black(w->right)) {
                    w->left->colour = RB_BLACK;
                    w->colour = RB_RED;
                    rotate_right(w, root);
                    w = parent->right;
                }
                w->colour = parent->colour;
                parent->colour = RB_BLACK;
                if (w->right) w->right->colour = RB_BLACK;
                rotate_left(parent, root);
                child = root->node;
                break;
            }
        } else {
            rb_node* w = parent->left;
            if (!is_black(w)) {
                w->colour = RB_BLACK;
                parent->colour = RB_RED;
                rotate_right(parent, root);
                w = parent->left;
            }
            if (is_black(w->left) && is_black(w->right)) {
                w->colour = RB_RED;
                child = parent;
                parent = child->parent;
            } else {
                if (is_black(w->left)) {
                    w->right->colour = RB_BLACK;
                    w->colour = RB_RED;
                    rotate_left(w, root);
                    w = parent->left;
                }
                w->colour = parent->colour;
                parent->colour = RB_BLACK;
                if (w->left) w->left->colour = RB_BLACK;
                rotate_right(parent, root);
                child = root->node;
                break;
            }
        }
    }
    if (child) child->colour = RB_BLACK;
}

}  // namespace

asmlinkage void rb_insert_color(rb_node* node, rb_root* root) {
    rb_node* parent;
    while ((parent = node->parent) && parent->colour == RB_RED) {
        rb_node* gparent = parent->parent;
        if (parent == gparent->left) {
            rb_node* uncle = gparent->right;
            if (uncle && uncle->colour == RB_RED) {
                uncle->colour = RB_BLACK;
                parent->colour = RB_BLACK;
                gparent->colour = RB_RED;
                node = gparent;
                continue;
            }
            if (parent->right == node) {
                rotate_left(parent, root);
                rb_node* tmp = parent;
                parent = node;
                node = tmp;
            }
            parent->colour = RB_BLACK;
            gparent->colour = RB_RED;
            rotate_right(gparent, root);
        } else {
            rb_node* uncle = gparent->left;
            if (uncle && uncle->colour == RB_RED) {
                uncle->colour = RB_BLACK;
                parent->colour = RB_BLACK;
                gparent->colour = RB_RED;
                node = gparent;
                continue;
            }
            if (parent->left == node) {
                rotate_right(parent, root);
                rb_node* tmp = parent;
                parent = node;
                node = tmp;
            }
            parent->colour = RB_BLACK;
            gparent->colour = RB_RED;
            rotate_left(gparent, root);
        }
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
