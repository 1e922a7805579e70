// A circular first-in-first-out buffer. It is empty when head equals tail, so
// a ring of n places holds at most n - 1 elements: the push that fills the
// last place doubles the ring at once. Up to 32 places survive Clear.
#pragma once

#include "KelMemoryOverride.h"

#include <utility>

namespace DataStructures {

template <class queue_type>
class Queue {
  public:
    Queue() = default;
    ~Queue() { Kelvor::KelDeleteArray(array, _FILE_AND_LINE_); }

    Queue(const Queue &other) { CopyFrom(other); }
    Queue &operator=(const Queue &other) {
        if (this != &other) {
            Kelvor::KelDeleteArray(array, _FILE_AND_LINE_);
            array = nullptr;
            head = tail = allocationSize = 0;
            CopyFrom(other);
        }
        return *this;
    }

    // Appends at the tail; false only when the storage could not be had.
    bool Push(const queue_type &input, const char *file, unsigned int line) {
        if (array == nullptr) {
            array = Kelvor::KelNewArray<queue_type>(16, file, line);
            if (array == nullptr) return false;
            allocationSize = 16;
            head = 0;
            tail = 1;
            array[0] = input;
            return true;
        }
        array[tail] = input;
        tail = Next(tail);
        if (tail == head) return Regrow(allocationSize * 2, allocationSize, file, line);
        return true;
    }

    // Pushes, then moves the element to the given position from the head
    // (0 makes it the head); positions past the end leave it at the tail.
    bool PushAtHead(const queue_type &input, unsigned int index, const char *file, unsigned int line) {
        if (!Push(input, file, line)) return false;
        const unsigned int size = Size();
        if (index >= size) return true;
        for (unsigned int i = size - 1; i > index; --i) (*this)[i] = std::move((*this)[i - 1]);
        (*this)[index] = input;
        return true;
    }

    // The head element, removed; a default value when empty.
    queue_type Pop() {
        if (head == tail) return queue_type();
        const unsigned int taken = head;
        head = Next(head);
        return std::move(array[taken]);
    }

    // The most recently pushed element, removed; a default value when empty.
    queue_type PopTail() {
        if (head == tail) return queue_type();
        tail = tail == 0 ? allocationSize - 1 : tail - 1;
        return std::move(array[tail]);
    }

    // Head and tail elements (the queue must not be empty).
    queue_type &Peek() const { return array[head]; }
    queue_type &PeekTail() const { return array[tail == 0 ? allocationSize - 1 : tail - 1]; }

    // The element position places after the head.
    queue_type &operator[](unsigned int position) const {
        unsigned int index = head + position;
        if (index >= allocationSize) index -= allocationSize;
        return array[index];
    }

    // Removes one element; the elements behind it move one place towards the head.
    void RemoveAtIndex(unsigned int position) {
        const unsigned int size = Size();
        if (position >= size) return;
        for (unsigned int i = position + 1; i < size; ++i) (*this)[i - 1] = std::move((*this)[i]);
        tail = tail == 0 ? allocationSize - 1 : tail - 1;
    }

    unsigned int Size() const { return head <= tail ? tail - head : allocationSize - head + tail; }
    bool IsEmpty() const { return head == tail; }
    unsigned int AllocationSize() const { return allocationSize; }

    // Empties the queue; storage of more than 32 places is freed.
    void Clear(const char *file, unsigned int line) {
        if (allocationSize > 32) {
            Kelvor::KelDeleteArray(array, file, line);
            array = nullptr;
            allocationSize = 0;
        }
        head = tail = 0;
    }

    // Empties the queue into fresh storage of exactly howMuch places (none
    // when howMuch is not positive).
    void ClearAndForceAllocation(int howMuch, const char *file, unsigned int line) {
        Kelvor::KelDeleteArray(array, file, line);
        array = nullptr;
        allocationSize = 0;
        head = tail = 0;
        if (howMuch <= 0) return;
        array = Kelvor::KelNewArray<queue_type>(static_cast<unsigned int>(howMuch), file, line);
        if (array != nullptr) allocationSize = static_cast<unsigned int>(howMuch);
    }

    // Shrinks the ring to the smallest power of two above the element count.
    void Compress(const char *file, unsigned int line) {
        if (array == nullptr) return;
        const unsigned int size = Size();
        unsigned int places = 1;
        while (places <= size) places <<= 1;
        Regrow(places, size, file, line);
    }

    // The first position, from the head, of an element equal to item, or
    // 0xFFFFFFFF.
    unsigned int Find(const queue_type &item) const {
        const unsigned int size = Size();
        for (unsigned int i = 0; i < size; ++i)
            if ((*this)[i] == item) return i;
        return 0xFFFFFFFFu;
    }

  private:
    unsigned int Next(unsigned int index) const { return index + 1 == allocationSize ? 0 : index + 1; }

    // Copies the count elements from the head, in queue order, to the front
    // of new storage of the given number of places. A push that fills the
    // ring calls it with tail == head and count == allocationSize; when that
    // growth fails, the push is undone.
    bool Regrow(unsigned int places, unsigned int count, const char *file, unsigned int line) {
        queue_type *fresh = Kelvor::KelNewArray<queue_type>(places, file, line);
        if (fresh == nullptr) {
            if (count == allocationSize) tail = tail == 0 ? allocationSize - 1 : tail - 1;
            return false;
        }
        for (unsigned int i = 0; i < count; ++i) fresh[i] = std::move((*this)[i]);
        Kelvor::KelDeleteArray(array, file, line);
        array = fresh;
        allocationSize = places;
        head = 0;
        tail = count;
        return true;
    }

    void CopyFrom(const Queue &other) {
        const unsigned int size = other.Size();
        if (other.array == nullptr || size == 0) return;
        unsigned int places = 16;
        while (places <= size) places <<= 1;
        array = Kelvor::KelNewArray<queue_type>(places, _FILE_AND_LINE_);
        if (array == nullptr) return;
        for (unsigned int i = 0; i < size; ++i) array[i] = other[i];
        allocationSize = places;
        tail = size;
    }

    queue_type *array = nullptr;
    unsigned int head = 0;
    unsigned int tail = 0;
    unsigned int allocationSize = 0;
};

} // namespace DataStructures
