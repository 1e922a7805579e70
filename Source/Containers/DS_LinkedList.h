// Doubly linked rings of nodes with a first node (the root), a current
// position and a count. CircularLinkedList moves round the ring; LinkedList
// stops at the last node instead of wrapping to the root.
#pragma once

#include "KelMemoryOverride.h"

namespace DataStructures {

template <class CircularLinkedListType>
class CircularLinkedList {
  public:
    struct node {
        explicit node(const CircularLinkedListType &i) : item(i) {}
        CircularLinkedListType item;
        node *previous = nullptr;
        node *next = nullptr;
    };

    CircularLinkedList() = default;
    ~CircularLinkedList() { Clear(); }
    CircularLinkedList(const CircularLinkedList &) = delete;
    CircularLinkedList &operator=(const CircularLinkedList &) = delete;

    // Into an empty list: the node becomes root and current. Otherwise the
    // node goes before the current one; inserting before the root makes the
    // new node root and current. False when memory could not be had.
    bool Insert(const CircularLinkedListType &input, const char *file, unsigned int line) {
        node *fresh = Kelvor::KelNew<node>(file, line, input);
        if (fresh == nullptr) return false;
        if (list_size == 0) {
            MakeOnly(fresh);
            return true;
        }
        LinkBefore(fresh, position);
        if (position == root) root = position = fresh;
        ++list_size;
        return true;
    }
    bool Insert(const CircularLinkedListType &input) { return Insert(input, _FILE_AND_LINE_); }

    // Into an empty list as Insert; otherwise the node goes after the current
    // one and the position stays.
    bool Add(const CircularLinkedListType &input, const char *file, unsigned int line) {
        node *fresh = Kelvor::KelNew<node>(file, line, input);
        if (fresh == nullptr) return false;
        if (list_size == 0) {
            MakeOnly(fresh);
            return true;
        }
        LinkBefore(fresh, position->next);
        ++list_size;
        return true;
    }
    bool Add(const CircularLinkedListType &input) { return Add(input, _FILE_AND_LINE_); }

    // Removes the current node; its successor becomes current (and root when
    // the root was removed).
    void Del() {
        if (list_size == 0) return;
        node *removed = position;
        if (list_size == 1) {
            root = position = nullptr;
        } else {
            removed->previous->next = removed->next;
            removed->next->previous = removed->previous;
            position = removed->next;
            if (removed == root) root = position;
        }
        --list_size;
        Kelvor::KelDelete(removed, _FILE_AND_LINE_);
    }

    // The current item (the list must not be empty).
    CircularLinkedListType &Peek() { return position->item; }
    CircularLinkedListType Pop() {
        CircularLinkedListType item = position->item;
        Del();
        return item;
    }

    void Beginning() { position = root; }
    void End() {
        if (root != nullptr) position = root->previous;
    }

    // Moves the current position to the next node, round the ring.
    CircularLinkedList &operator++() {
        if (list_size != 0) position = position->next;
        return *this;
    }
    CircularLinkedList &operator--() {
        if (list_size != 0) position = position->previous;
        return *this;
    }

    // Makes the first node equal to input current; false when none is.
    bool Find(const CircularLinkedListType &input) {
        node *walk = root;
        for (unsigned int i = 0; i < list_size; ++i, walk = walk->next) {
            if (walk->item == input) {
                position = walk;
                return true;
            }
        }
        return false;
    }

    void Clear() {
        node *walk = root;
        for (unsigned int i = 0; i < list_size; ++i) {
            node *next = walk->next;
            Kelvor::KelDelete(walk, _FILE_AND_LINE_);
            walk = next;
        }
        root = position = nullptr;
        list_size = 0;
    }

    unsigned int Size() const { return list_size; }

  protected:
    void MakeOnly(node *fresh) {
        fresh->next = fresh->previous = fresh;
        root = position = fresh;
        list_size = 1;
    }

    static void LinkBefore(node *fresh, node *successor) {
        fresh->next = successor;
        fresh->previous = successor->previous;
        successor->previous->next = fresh;
        successor->previous = fresh;
    }

    node *root = nullptr;
    node *position = nullptr;
    unsigned int list_size = 0;
};

template <class LinkedListType>
class LinkedList : public CircularLinkedList<LinkedListType> {
  public:
    // Moves to the next node unless that is the root: the walk ends at the
    // last node.
    LinkedList &operator++() {
        if (this->list_size != 0 && this->position->next != this->root) this->position = this->position->next;
        return *this;
    }
    // Moves to the previous node unless the current one is the root.
    LinkedList &operator--() {
        if (this->list_size != 0 && this->position != this->root) this->position = this->position->previous;
        return *this;
    }
};

} // namespace DataStructures
