// A B+ tree of unique keys. Data lives in the leaves, which are chained in key
// order from the leftmost one (GetListHead), so the whole tree can be walked
// page by page. Every page but the root holds between order / 2 and order
// keys. A branch key is the smallest key of the subtree to its right: an equal
// key leads to the child after it.
//
// Insertion prefers moving a key into a neighbouring leaf to splitting a full
// one; deletion prefers borrowing from a neighbour to merging. Pages come from
// a MemoryPool.
#pragma once

#include "DS_MemoryPool.h"
#include "DS_Queue.h"

#include <new>
#include <utility>

namespace DataStructures {

template <class KeyType, class DataType, int order>
struct Page {
    // Leaves use keys, data, next and previous; branches keys and children.
    bool isLeaf;
    int size; // number of keys
    KeyType keys[order];
    DataType data[order];
    Page<KeyType, DataType, order> *next;
    Page<KeyType, DataType, order> *previous;
    Page<KeyType, DataType, order> *children[order + 1];
};

template <class KeyType, class DataType, int order>
class BPlusTree {
    static_assert(order >= 4 && order % 2 == 0, "the order must be even and at least 4");

  public:
    typedef Page<KeyType, DataType, order> PageType;

    BPlusTree() = default;
    ~BPlusTree() { Clear(); }
    BPlusTree(const BPlusTree &) = delete;
    BPlusTree &operator=(const BPlusTree &) = delete;

    // Byte size of the page pool's pages.
    void SetPoolPageSize(int size) { pagePool.SetPageSize(size); }

    bool Get(const KeyType key, DataType &out) const {
        PageType *leaf = GetLeafFromKey(key);
        if (leaf == nullptr) return false;
        int index = 0;
        if (!Find(leaf, key, &index)) return false;
        out = leaf->data[index];
        return true;
    }

    // The leaf that holds the key or would hold it; null for an empty tree.
    PageType *GetLeafFromKey(const KeyType key) const {
        PageType *page = root;
        while (page != nullptr && !page->isLeaf) page = page->children[ChildIndex(page, key)];
        return page;
    }

    // Adds a key; false, and nothing changed, when the key is present or no
    // page could be had.
    bool Insert(const KeyType key, const DataType &data) {
        // Every page a split could need is taken before anything changes.
        if (!FillReserve(Height() + 1)) return false;
        if (root == nullptr) {
            root = TakePage(true);
            root->size = 1;
            root->keys[0] = key;
            root->data[0] = data;
            leftmostLeaf = root;
            return true;
        }
        InsertResult result = InsertInto(root, key, data);
        if (result.outcome == GROWN) {
            // The root split: a new root branch over the two halves.
            PageType *newRoot = TakePage(false);
            newRoot->size = 1;
            newRoot->keys[0] = result.separator;
            newRoot->children[0] = root;
            newRoot->children[1] = result.newPage;
            root = newRoot;
        }
        return result.outcome != DUPLICATE;
    }

    bool Delete(const KeyType key) {
        DataType ignored;
        return Delete(key, ignored);
    }

    // Removes a key, copying its data out; false when absent.
    bool Delete(const KeyType key, DataType &out) {
        if (root == nullptr) return false;
        if (!DeleteFrom(root, key, out, nullptr)) return false;
        if (root->size == 0) {
            PageType *old = root;
            if (root->isLeaf) {
                root = nullptr;
                leftmostLeaf = nullptr;
            } else {
                root = root->children[0];
            }
            FreePage(old);
        }
        return true;
    }

    // Returns every page to the pool, visiting the tree breadth first.
    void Clear() {
        if (root != nullptr) {
            Queue<PageType *> pending;
            pending.Push(root, _FILE_AND_LINE_);
            while (!pending.IsEmpty()) {
                PageType *page = pending.Pop();
                if (!page->isLeaf)
                    for (int i = 0; i <= page->size; ++i) pending.Push(page->children[i], _FILE_AND_LINE_);
                FreePage(page);
            }
        }
        reserveSize = 0; // raw pages of the pool, freed with it
        root = nullptr;
        leftmostLeaf = nullptr;
        pagePool.Clear(_FILE_AND_LINE_);
    }
    void FreePages() { Clear(); }

    bool IsEmpty() const { return root == nullptr; }

    // Number of keys, counted along the leaf chain.
    unsigned int Size() const {
        unsigned int count = 0;
        for (PageType *leaf = leftmostLeaf; leaf != nullptr; leaf = leaf->next)
            count += static_cast<unsigned int>(leaf->size);
        return count;
    }

    // The leftmost leaf, head of the leaf chain; null for an empty tree.
    PageType *GetListHead() const { return leftmostLeaf; }
    PageType *GetRoot() const { return root; }

    // Data of the smallest key (the tree must not be empty).
    DataType GetDataHead() const { return leftmostLeaf->data[0]; }

    // fn(leaf) for every leaf in key order.
    template <class Function>
    void ForEachLeaf(Function fn) const {
        for (PageType *leaf = leftmostLeaf; leaf != nullptr; leaf = leaf->next) fn(leaf);
    }

    // fn(data, index) for every element in key order, index counting from 0.
    template <class Function>
    void ForEachData(Function fn) const {
        int index = 0;
        for (PageType *leaf = leftmostLeaf; leaf != nullptr; leaf = leaf->next)
            for (int i = 0; i < leaf->size; ++i) fn(leaf->data[i], index++);
    }

  private:
    static const int MIN_KEYS = order / 2;

    enum Outcome { DUPLICATE, INSERTED, GROWN };
    struct InsertResult {
        Outcome outcome;
        PageType *newPage; // GROWN: the right half of a split page
        KeyType separator; // GROWN: the key that goes up to the parent
    };

    // Pages between the root and the leaves, plus one; 0 for an empty tree.
    int Height() const {
        int height = 0;
        for (PageType *page = root; page != nullptr; page = page->isLeaf ? nullptr : page->children[0]) ++height;
        return height;
    }

    bool FillReserve(int pagesNeeded) {
        if (pagesNeeded > MAX_RESERVE) return false;
        while (reserveSize < pagesNeeded) {
            PageType *page = pagePool.Allocate(_FILE_AND_LINE_);
            if (page == nullptr) return false;
            reserve[reserveSize++] = page;
        }
        return true;
    }

    PageType *TakePage(bool isLeaf) {
        PageType *page = new (reserve[--reserveSize]) PageType;
        page->isLeaf = isLeaf;
        page->size = 0;
        page->next = nullptr;
        page->previous = nullptr;
        return page;
    }

    void FreePage(PageType *page) {
        page->~PageType();
        pagePool.Release(page, _FILE_AND_LINE_);
    }

    // Binary search in one page: true with the index of an equal key, else
    // false with the insertion point.
    static bool Find(const PageType *page, const KeyType &key, int *index) {
        int low = 0;
        int high = page->size - 1;
        while (low <= high) {
            const int middle = low + (high - low) / 2;
            if (key < page->keys[middle])
                high = middle - 1;
            else if (page->keys[middle] < key)
                low = middle + 1;
            else {
                *index = middle;
                return true;
            }
        }
        *index = low;
        return false;
    }

    static int ChildIndex(const PageType *branch, const KeyType &key) {
        int index = 0;
        return Find(branch, key, &index) ? index + 1 : index;
    }

    // ---------------------------------------------------------- insertion

    static void LeafInsertAt(PageType *leaf, int index, const KeyType &key, const DataType &data) {
        for (int i = leaf->size; i > index; --i) {
            leaf->keys[i] = std::move(leaf->keys[i - 1]);
            leaf->data[i] = std::move(leaf->data[i - 1]);
        }
        leaf->keys[index] = key;
        leaf->data[index] = data;
        ++leaf->size;
    }

    static void LeafRemoveAt(PageType *leaf, int index) {
        for (int i = index + 1; i < leaf->size; ++i) {
            leaf->keys[i - 1] = std::move(leaf->keys[i]);
            leaf->data[i - 1] = std::move(leaf->data[i]);
        }
        --leaf->size;
    }

    // Inserts a separator and the child to its right into a branch with room.
    static void BranchInsertAt(PageType *branch, int index, const KeyType &key, PageType *rightChild) {
        for (int i = branch->size; i > index; --i) {
            branch->keys[i] = std::move(branch->keys[i - 1]);
            branch->children[i + 1] = branch->children[i];
        }
        branch->keys[index] = key;
        branch->children[index + 1] = rightChild;
        ++branch->size;
    }

    // A full leaf child of parent takes the key by passing its smallest key
    // to the left neighbour or its largest to the right one, when that
    // neighbour has room. The separator between them is updated.
    static bool RotateIntoNeighbour(PageType *parent, int childIndex, const KeyType &key, const DataType &data,
                                    int insertAt) {
        PageType *child = parent->children[childIndex];
        if (childIndex > 0 && parent->children[childIndex - 1]->size < order) {
            PageType *left = parent->children[childIndex - 1];
            if (insertAt == 0) {
                // Cannot happen while separators name the smallest key of
                // their right subtree; kept so the tree stays sorted anyway.
                LeafInsertAt(left, left->size, key, data);
            } else {
                LeafInsertAt(left, left->size, child->keys[0], child->data[0]);
                LeafRemoveAt(child, 0);
                LeafInsertAt(child, insertAt - 1, key, data);
            }
            parent->keys[childIndex - 1] = child->keys[0];
            return true;
        }
        if (childIndex < parent->size && parent->children[childIndex + 1]->size < order) {
            PageType *right = parent->children[childIndex + 1];
            if (insertAt == order) {
                LeafInsertAt(right, 0, key, data);
            } else {
                LeafInsertAt(right, 0, child->keys[order - 1], child->data[order - 1]);
                --child->size;
                LeafInsertAt(child, insertAt, key, data);
            }
            parent->keys[childIndex] = right->keys[0];
            return true;
        }
        return false;
    }

    // Splits a full leaf that must take one more key: order / 2 keys stay,
    // the rest and the new key go to a new leaf linked in after it.
    InsertResult SplitLeaf(PageType *leaf, int insertAt, const KeyType &key, const DataType &data) {
        PageType *right = TakePage(true);
        const int leftCount = MIN_KEYS;
        // Of the order + 1 keys, positions [0, leftCount) stay on the left.
        const bool goesRight = insertAt >= leftCount;
        const int firstMoved = goesRight ? leftCount : leftCount - 1;
        for (int i = firstMoved; i < order; ++i) {
            right->keys[i - firstMoved] = std::move(leaf->keys[i]);
            right->data[i - firstMoved] = std::move(leaf->data[i]);
        }
        right->size = order - firstMoved;
        leaf->size = firstMoved;
        if (goesRight)
            LeafInsertAt(right, insertAt - leftCount, key, data);
        else
            LeafInsertAt(leaf, insertAt, key, data);

        right->next = leaf->next;
        right->previous = leaf;
        if (leaf->next != nullptr) leaf->next->previous = right;
        leaf->next = right;

        return InsertResult{GROWN, right, right->keys[0]};
    }

    // Splits a full branch that must take one more separator and child:
    // order / 2 separators on each side, the middle one moves up.
    InsertResult SplitBranch(PageType *branch, int insertAt, const KeyType &key, PageType *rightChild) {
        PageType *right = TakePage(false);
        // Lay the order + 1 separators and order + 2 children out in one row.
        KeyType keys[order + 1];
        PageType *children[order + 2];
        for (int i = 0, k = 0; i <= order; ++i) keys[i] = i == insertAt ? key : std::move(branch->keys[k++]);
        for (int i = 0, c = 0; i <= order + 1; ++i)
            children[i] = i == insertAt + 1 ? rightChild : branch->children[c++];
        branch->size = MIN_KEYS;
        for (int i = 0; i < MIN_KEYS; ++i) branch->keys[i] = std::move(keys[i]);
        for (int i = 0; i <= MIN_KEYS; ++i) branch->children[i] = children[i];
        right->size = order - MIN_KEYS;
        for (int i = 0; i < right->size; ++i) right->keys[i] = std::move(keys[MIN_KEYS + 1 + i]);
        for (int i = 0; i <= right->size; ++i) right->children[i] = children[MIN_KEYS + 1 + i];

        return InsertResult{GROWN, right, std::move(keys[MIN_KEYS])};
    }

    InsertResult InsertInto(PageType *page, const KeyType &key, const DataType &data) {
        InsertResult result{INSERTED, nullptr, KeyType()};
        int index = 0;
        if (page->isLeaf) {
            if (Find(page, key, &index)) {
                result.outcome = DUPLICATE;
                return result;
            }
            if (page->size < order) {
                LeafInsertAt(page, index, key, data);
                return result;
            }
            return SplitLeaf(page, index, key, data);
        }

        if (Find(page, key, &index)) {
            // Separators are keys held in the leaves.
            result.outcome = DUPLICATE;
            return result;
        }
        PageType *child = page->children[index];
        if (child->isLeaf && child->size == order) {
            int insertAt = 0;
            if (Find(child, key, &insertAt)) {
                result.outcome = DUPLICATE;
                return result;
            }
            if (RotateIntoNeighbour(page, index, key, data, insertAt)) return result;
        }

        InsertResult below = InsertInto(child, key, data);
        if (below.outcome != GROWN) return below;
        if (page->size < order) {
            BranchInsertAt(page, index, below.separator, below.newPage);
            return result;
        }
        return SplitBranch(page, index, below.separator, below.newPage);
    }

    // ---------------------------------------------------------- deletion

    // Removes the key from the subtree of page. namingKey is the separator,
    // higher up, that names the smallest key of this subtree (null for the
    // leftmost subtree); it follows when that key is deleted.
    bool DeleteFrom(PageType *page, const KeyType &key, DataType &out, KeyType *namingKey) {
        int index = 0;
        if (page->isLeaf) {
            if (!Find(page, key, &index)) return false;
            out = page->data[index];
            LeafRemoveAt(page, index);
            if (index == 0 && page->size > 0 && namingKey != nullptr) *namingKey = page->keys[0];
            return true;
        }
        const int childIndex = ChildIndex(page, key);
        PageType *child = page->children[childIndex];
        KeyType *childNaming = childIndex > 0 ? &page->keys[childIndex - 1] : namingKey;
        if (!DeleteFrom(child, key, out, childNaming)) return false;
        if (child->size < MIN_KEYS) Repair(page, childIndex);
        return true;
    }

    // Child childIndex of parent has fallen below order / 2 keys: borrow from
    // the left neighbour, else from the right one, when it can spare a key;
    // else merge with a neighbour.
    void Repair(PageType *parent, int childIndex) {
        PageType *child = parent->children[childIndex];
        PageType *left = childIndex > 0 ? parent->children[childIndex - 1] : nullptr;
        PageType *right = childIndex < parent->size ? parent->children[childIndex + 1] : nullptr;
        if (left != nullptr && left->size > MIN_KEYS) {
            BorrowFromLeft(parent, childIndex, left, child);
        } else if (right != nullptr && right->size > MIN_KEYS) {
            BorrowFromRight(parent, childIndex, child, right);
        } else if (childIndex == parent->size) {
            Merge(parent, childIndex - 1);
        } else {
            Merge(parent, childIndex);
        }
    }

    static void BorrowFromLeft(PageType *parent, int childIndex, PageType *left, PageType *child) {
        KeyType &separator = parent->keys[childIndex - 1];
        if (child->isLeaf) {
            LeafInsertAt(child, 0, left->keys[left->size - 1], left->data[left->size - 1]);
            --left->size;
            separator = child->keys[0];
            return;
        }
        for (int i = child->size; i > 0; --i) child->keys[i] = std::move(child->keys[i - 1]);
        for (int i = child->size + 1; i > 0; --i) child->children[i] = child->children[i - 1];
        child->keys[0] = std::move(separator);
        child->children[0] = left->children[left->size];
        ++child->size;
        separator = std::move(left->keys[left->size - 1]);
        --left->size;
    }

    static void BorrowFromRight(PageType *parent, int childIndex, PageType *child, PageType *right) {
        KeyType &separator = parent->keys[childIndex];
        if (child->isLeaf) {
            LeafInsertAt(child, child->size, right->keys[0], right->data[0]);
            LeafRemoveAt(right, 0);
            separator = right->keys[0];
            return;
        }
        child->keys[child->size] = std::move(separator);
        child->children[child->size + 1] = right->children[0];
        ++child->size;
        separator = std::move(right->keys[0]);
        for (int i = 1; i < right->size; ++i) right->keys[i - 1] = std::move(right->keys[i]);
        for (int i = 1; i <= right->size; ++i) right->children[i - 1] = right->children[i];
        --right->size;
    }

    // Child leftIndex + 1 moves into child leftIndex; their separator comes
    // down between them in a branch, and the emptied page is freed.
    void Merge(PageType *parent, int leftIndex) {
        PageType *left = parent->children[leftIndex];
        PageType *right = parent->children[leftIndex + 1];
        if (left->isLeaf) {
            for (int i = 0; i < right->size; ++i) {
                left->keys[left->size + i] = std::move(right->keys[i]);
                left->data[left->size + i] = std::move(right->data[i]);
            }
            left->size += right->size;
            left->next = right->next;
            if (right->next != nullptr) right->next->previous = left;
            if (leftmostLeaf == right) leftmostLeaf = left;
        } else {
            left->keys[left->size] = std::move(parent->keys[leftIndex]);
            for (int i = 0; i < right->size; ++i) left->keys[left->size + 1 + i] = std::move(right->keys[i]);
            for (int i = 0; i <= right->size; ++i) left->children[left->size + 1 + i] = right->children[i];
            left->size += right->size + 1;
        }
        for (int i = leftIndex + 1; i < parent->size; ++i) {
            parent->keys[i - 1] = std::move(parent->keys[i]);
            parent->children[i] = parent->children[i + 1];
        }
        --parent->size;
        FreePage(right);
    }

    // Enough for any height a tree of 2^32 keys can reach.
    static const int MAX_RESERVE = 64;

    PageType *root = nullptr;
    PageType *leftmostLeaf = nullptr;
    PageType *reserve[MAX_RESERVE];
    int reserveSize = 0;
    MemoryPool<PageType> pagePool;
};

} // namespace DataStructures
