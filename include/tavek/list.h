// Intrusive doubly linked lists: records embed a list_link, so listing an object never
// allocates. An empty list is a head that points to itself.
#pragma once
#include <tavek/types.h>

struct list_link {
    list_link* next;
    list_link* prev;
};

#define LIST_HEAD_INIT(name) {&(name), &(name)}

inline void list_init(list_link* head) { head->next = head->prev = head; }
inline bool list_empty(const list_link* head) { return head->next == head; }

inline void list_insert_between(list_link* item, list_link* prev, list_link* next) {
    next->prev = item;
    item->next = next;
    item->prev = prev;
    prev->next = item;
}
// At the head (stack order).
inline void list_add(list_link* item, list_link* head) {
    list_insert_between(item, head, head->next);
}
// At the tail (queue order).
inline void list_add_tail(list_link* item, list_link* head) {
    list_insert_between(item, head->prev, head);
}
// The unlinked item is left pointing at itself so that a second unlink is harmless.
inline void list_del(list_link* item) {
    item->next->prev = item->prev;
    item->prev->next = item->next;
    item->next = item->prev = item;
}
inline void list_move(list_link* item, list_link* head) {
    list_del(item);
    list_add(item, head);
}
inline void list_move_tail(list_link* item, list_link* head) {
    list_del(item);
    list_add_tail(item, head);
}

#define container_of(ptr, type, member) \
    ((type*)((char*)(ptr) - __builtin_offsetof(type, member)))
#define list_entry(ptr, type, member) container_of(ptr, type, member)

#define list_for_each(pos, head) for (list_link* pos = (head)->next; pos != (head); pos = pos->next)
