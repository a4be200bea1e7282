// The map from unit numbers to units: a 32-way radix tree whose in-use bits also mark full
// subtrees, so that the lowest free number is found without a scan.
#include "drivers/net/ppp_internal.h"
#include <tavek/slab.h>
#include <tavek/string.h>
#include <tavek/errno.h>

namespace {

unit_map_node* new_node(unsigned shift, unit_map_node* parent) {
    auto* n = static_cast<unit_map_node*>(kmalloc(sizeof(unit_map_node), gfp_kernel));
    if (!n) return nullptr;
    memset(n, 0, sizeof *n);
    n->shift = shift;
    n->parent = parent;
    return n;
}

}  // namespace

extern "C" {

void* unit_map_get(unit_map_node* node, unsigned number) {
    while (node) {
        unsigned i = number >> node->shift;
        if (i >= 32) return nullptr;
        if (node->shift == 0) return node->slots[i];
        number &= ~(31u << node->shift);
        node = static_cast<unit_map_node*>(node->slots[i]);
    }
    return nullptr;
}

// Missing nodes are made before anything changes, so a failed allocation leaves the map as
// it was (apart from empty nodes, which the map tolerates).
int unit_map_set(unit_map_node** root, unsigned number, void* value) {
    while (!*root || (number >> (*root)->shift) >= 32) {
        if (!value) return 0;  // clearing a number the map never reached
        unsigned shift = *root ? (*root)->shift + 5 : 0;
        unit_map_node* up = new_node(shift, nullptr);
        if (!up) return -ENOMEM;
        if (*root) {
            up->slots[0] = *root;
            (*root)->parent = up;
            if ((*root)->inuse == 0xffffffffu) up->inuse |= 1;
        }
        *root = up;
    }
    unit_map_node* n = *root;
    while (n->shift) {
        unsigned i = (number >> n->shift) & 31;
        if (!n->slots[i]) {
            if (!value) return 0;
            n->slots[i] = new_node(n->shift - 5, n);
            if (!n->slots[i]) return -ENOMEM;
        }
        if (!value) n->inuse &= ~(1u << i);
        n = static_cast<unit_map_node*>(n->slots[i]);
    }
    unsigned i = number & 31;
    n->slots[i] = value;
    if (value)
        n->inuse |= 1u << i;
    else
        n->inuse &= ~(1u << i);
    return 0;
}

unsigned unit_map_first_free(unit_map_node* root) {
    if (!root) return 0;
    unit_map_node* n = root;
    unsigned number = 0;
    for (;;) {
        if (n->inuse == 0xffffffffu) {
            if (!n->parent) return 32u << n->shift;
            unit_map_node* p = n->parent;
            p->inuse |= 1u << ((number >> p->shift) & 31);
            n = p;
            number &= ~((32u << p->shift) - 1);
            continue;
        }
        unsigned i = unsigned(__builtin_ctz(~n->inuse));
        number = (number & ~((32u << n->shift) - 1)) | (i << n->shift);
        if (n->shift == 0 || !n->slots[i]) return number;
        n = static_cast<unit_map_node*>(n->slots[i]);
    }
}

void unit_map_destroy(unit_map_node** root) {
    unit_map_node* n = *root;
    while (n) {
        unit_map_node* child = nullptr;
        if (n->shift) {
            for (auto& s : n->slots) {
                if (s) {
                    child = static_cast<unit_map_node*>(s);
                    s = nullptr;
                    break;
                }
            }
        }
        if (child) {
            n = child;
            continue;
        }
        unit_map_node* parent = n->parent;
        kfree(n);
        n = parent;
    }
    *root = nullptr;
}

}  // extern "C"
