// Intrusive red-black trees. The caller walks to where its key belongs, links the new node
// as a leaf with rb_link_node, then calls rb_insert_color; the library only recolours and
// rotates. Nodes move on erase, keys are never copied.
#pragma once
#include <tavek/types.h>
#include <tavek/compiler.h>
#include <tavek/list.h>

enum : int { RB_RED = 0, RB_BLACK = 1 };

struct rb_node {
    rb_node* parent;
    int colour;
    rb_node* right;
    rb_node* left;
};
static_assert(sizeof(rb_node) == 16);

struct rb_root {
    rb_node* node;
};

asmlinkage void rb_insert_color(rb_node* node, rb_root* root);
asmlinkage void rb_erase(rb_node* node, rb_root* root);

inline void rb_link_node(rb_node* node, rb_node* parent, rb_node** link) {
    node->parent = parent;
    node->colour = RB_RED;
    node->left = node->right = nullptr;
    *link = node;
}

#define rb_entry(ptr, type, member) container_of(ptr, type, member)
