// A chained hash table of HASH_SIZE buckets. The bucket of a key is the 32-bit
// hash of the key modulo HASH_SIZE (plain modulo: sizes such as 8096 are not
// powers of two). New nodes go to the front of their chain, so GetAsList lists
// bucket by bucket and, within a bucket, the most recently pushed key first.
// The array of chain heads exists from the first Push until Clear.
#pragma once

#include "DS_List.h"
#include "KelMemoryOverride.h"

#include <cstdint>

namespace DataStructures {

// One element of a hash table: its bucket and its position along the chain.
struct HashIndex {
    unsigned int primaryIndex = MAX_UNSIGNED_LONG;
    unsigned int secondaryIndex = MAX_UNSIGNED_LONG;
    bool IsInvalid() const { return primaryIndex == MAX_UNSIGNED_LONG; }
    void SetInvalid() {
        primaryIndex = MAX_UNSIGNED_LONG;
        secondaryIndex = MAX_UNSIGNED_LONG;
    }
};

// hashFunction is any function taking const key_type & and returning an
// integer; its value is taken as unsigned 32 bits.
template <class key_type, class data_type, unsigned int HASH_SIZE, auto hashFunction>
class Hash {
    static_assert(HASH_SIZE > 0, "a hash table needs at least one bucket");

  public:
    struct Node {
        Node(const key_type &k, const data_type &d) : string(k), data(d) {}
        key_type string;
        data_type data;
        Node *next = nullptr;
    };

    Hash() = default;
    ~Hash() { Clear(_FILE_AND_LINE_); }
    Hash(const Hash &) = delete;
    Hash &operator=(const Hash &) = delete;

    // Adds a node at the front of the key's chain; an equal key already held
    // is not looked for. False when memory could not be had.
    bool Push(const key_type &key, const data_type &input, const char *file, unsigned int line) {
        if (nodeList == nullptr) {
            nodeList = Kelvor::KelNewArray<Node *>(HASH_SIZE, file, line);
            if (nodeList == nullptr) return false;
            for (unsigned int i = 0; i < HASH_SIZE; ++i) nodeList[i] = nullptr;
        }
        Node *node = Kelvor::KelNew<Node>(file, line, key, input);
        if (node == nullptr) return false;
        const unsigned int bucket = BucketOf(key);
        node->next = nodeList[bucket];
        nodeList[bucket] = node;
        ++size;
        return true;
    }

    // Pointer to the data of the first node with that key, or null.
    data_type *Peek(const key_type &key) {
        Node *node = FindNode(key);
        return node == nullptr ? nullptr : &node->data;
    }

    // Copies the data of the first node with that key out and removes the node.
    bool Pop(data_type &out, const key_type &key, const char *file, unsigned int line) {
        Node **link = FindLink(key);
        if (link == nullptr) return false;
        out = (*link)->data;
        Unlink(link, file, line);
        return true;
    }

    bool Remove(const key_type &key, const char *file, unsigned int line) {
        Node **link = FindLink(key);
        if (link == nullptr) return false;
        Unlink(link, file, line);
        return true;
    }

    bool RemoveAtIndex(HashIndex index, const char *file, unsigned int line) {
        Node **link = LinkAtIndex(index);
        if (link == nullptr) return false;
        Unlink(link, file, line);
        return true;
    }

    // The first node with that key; invalid when none.
    HashIndex GetIndexOf(const key_type &key) const {
        HashIndex index;
        if (nodeList == nullptr) return index;
        const unsigned int bucket = BucketOf(key);
        unsigned int position = 0;
        for (Node *node = nodeList[bucket]; node != nullptr; node = node->next, ++position) {
            if (node->string == key) {
                index.primaryIndex = bucket;
                index.secondaryIndex = position;
                return index;
            }
        }
        return index;
    }

    bool HasData(const key_type &key) const { return !GetIndexOf(key).IsInvalid(); }

    // Data and key of a valid index.
    data_type &ItemAtIndex(const HashIndex &index) { return (*LinkAtIndex(index))->data; }
    key_type &KeyAtIndex(const HashIndex &index) { return (*LinkAtIndex(index))->string; }

    // Frees one chain.
    void ClearIndex(unsigned int bucket, const char *file, unsigned int line) {
        if (nodeList == nullptr || bucket >= HASH_SIZE) return;
        Node *node = nodeList[bucket];
        nodeList[bucket] = nullptr;
        while (node != nullptr) {
            Node *next = node->next;
            Kelvor::KelDelete(node, file, line);
            --size;
            node = next;
        }
    }

    // Frees every chain and the bucket array.
    void Clear(const char *file, unsigned int line) {
        if (nodeList == nullptr) return;
        for (unsigned int i = 0; i < HASH_SIZE; ++i) ClearIndex(i, file, line);
        Kelvor::KelDeleteArray(nodeList, file, line);
        nodeList = nullptr;
        size = 0;
    }

    // Empties both lists, then appends every node's data and key, bucket 0
    // first, each chain from the front. With no bucket array nothing at all
    // is done.
    void GetAsList(List<data_type> &itemList, List<key_type> &keyList, const char *file, unsigned int line) const {
        if (nodeList == nullptr) return;
        itemList.Clear(false, file, line);
        keyList.Clear(false, file, line);
        for (unsigned int i = 0; i < HASH_SIZE; ++i) {
            for (Node *node = nodeList[i]; node != nullptr; node = node->next) {
                itemList.Push(node->data, file, line);
                keyList.Push(node->string, file, line);
            }
        }
    }

    unsigned int Size() const { return size; }

  private:
    static unsigned int BucketOf(const key_type &key) {
        return static_cast<unsigned int>(static_cast<uint32_t>(hashFunction(key)) % HASH_SIZE);
    }

    Node *FindNode(const key_type &key) const {
        Node **link = FindLink(key);
        return link == nullptr ? nullptr : *link;
    }

    // The pointer that links in the first node with that key, or null.
    Node **FindLink(const key_type &key) const {
        if (nodeList == nullptr) return nullptr;
        for (Node **link = &nodeList[BucketOf(key)]; *link != nullptr; link = &(*link)->next)
            if ((*link)->string == key) return link;
        return nullptr;
    }

    Node **LinkAtIndex(const HashIndex &index) const {
        if (nodeList == nullptr || index.primaryIndex >= HASH_SIZE) return nullptr;
        Node **link = &nodeList[index.primaryIndex];
        for (unsigned int i = 0; *link != nullptr; ++i, link = &(*link)->next)
            if (i == index.secondaryIndex) return link;
        return nullptr;
    }

    void Unlink(Node **link, const char *file, unsigned int line) {
        Node *node = *link;
        *link = node->next;
        Kelvor::KelDelete(node, file, line);
        --size;
    }

    Node **nodeList = nullptr;
    unsigned int size = 0;
};

} // namespace DataStructures
