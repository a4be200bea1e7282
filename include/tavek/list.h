// Intrusive doubly linked lists: records embed a list_link, so listing an object never
// allocates. An empty list is a head that points to itself. The typed view (intrusive_list)
// hands back the containing records, so callers never cast by hand.
#pragma once
#include <tavek/types.h>

struct list_link {
    list_link* next;
    list_link* prev;
};

static_assert(sizeof(list_link) == 8);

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
// For records whose null links mean "not listed" (queued tasks, pending timers, waiters).
inline void list_del_null(list_link* item) {
    item->next->prev = item->prev;
    item->prev->next = item->next;
    item->next = item->prev = nullptr;
}
inline void list_move(list_link* item, list_link* head) {
    list_del(item);
    list_add(item, head);
}
inline void list_move_tail(list_link* item, list_link* head) {
    list_del(item);
    list_add_tail(item, head);
}
// Moves every element of `from` to the tail of `to`; `from` is left empty.
inline void list_splice_tail_init(list_link* from, list_link* to) {
    if (list_empty(from)) return;
    list_link* first = from->next;
    list_link* last = from->prev;
    first->prev = to->prev;
    to->prev->next = first;
    last->next = to;
    to->prev = last;
    list_init(from);
}

#define container_of(ptr, type, member) \
    ((type*)((char*)(ptr) - __builtin_offsetof(type, member)))
#define list_entry(ptr, type, member) container_of(ptr, type, member)

#define list_for_each(pos, head) for (list_link* pos = (head)->next; pos != (head); pos = pos->next)

// A typed view of a list whose elements are T records linked through T::*Member.
template <typename T, list_link T::*Member>
struct intrusive_list {
    list_link* head;

    static T* owner(list_link* l) {
        auto offset = reinterpret_cast<uintptr_t>(&(static_cast<T*>(nullptr)->*Member));
        return reinterpret_cast<T*>(reinterpret_cast<uintptr_t>(l) - offset);
    }
    static list_link* link(T* t) { return &(t->*Member); }

    bool empty() const { return list_empty(head); }
    T* first() const { return empty() ? nullptr : owner(head->next); }
    T* next(T* t) const { return link(t)->next == head ? nullptr : owner(link(t)->next); }
    void push_front(T* t) { list_add(link(t), head); }
    void push_back(T* t) { list_add_tail(link(t), head); }

    // Iteration that tolerates removal of the current element.
    struct iterator {
        list_link* cur;
        list_link* nxt;
        T* operator*() const { return owner(cur); }
        iterator& operator++() {
            cur = nxt;
            nxt = cur->next;
            return *this;
        }
        bool operator!=(const iterator& o) const { return cur != o.cur; }
    };
    iterator begin() const { return {head->next, head->next->next}; }
    iterator end() const { return {head, nullptr}; }
};
