// Doubly linked intrusive list; an element carries its links as a member.
#pragma once

template <class T>
struct TokaListLinks {
    T* next;
    T* prev;
};

template <class T, TokaListLinks<T> T::*L>
struct TokaList {
    T* head = nullptr;
    T* tail = nullptr;

    bool empty() const { return head == nullptr; }
    bool contains(const T* x) const { return (x->*L).prev != nullptr || head == x; }

    // Inserts `x` after `pos`, or at the front when `pos` is null.
    void insert_after(T* pos, T* x) {
        TokaListLinks<T>& l = x->*L;
        l.prev = pos;
        l.next = pos ? (pos->*L).next : head;
        if (l.next) {
            (l.next->*L).prev = x;
        } else {
            tail = x;
        }
        if (pos) {
            (pos->*L).next = x;
        } else {
            head = x;
        }
    }

    void push_back(T* x) { insert_after(tail, x); }

    void remove(T* x) {
        TokaListLinks<T>& l = x->*L;
        if (l.prev) {
            (l.prev->*L).next = l.next;
        } else {
            head = l.next;
        }
        if (l.next) {
            (l.next->*L).prev = l.prev;
        } else {
            tail = l.prev;
        }
        l.next = nullptr;
        l.prev = nullptr;
    }

    T* pop_front() {
        T* x = head;
        if (x) remove(x);
        return x;
    }
};
