// BPlusTree against std::map, with the tree's shape checked as it goes: fill
// bounds, key order, separators naming the smallest key to their right, equal
// leaf depth and a leaf chain that visits the leaves in order.
#include "DS_BPlusTree.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

namespace {

// The page capacity in keys; half of it, 8, is the least a page other than the root may hold. The
// tests below spell out counts such as 17 keys or an 8 and 9 split, so they hold for 16 alone.
const int ORDER = 16;
typedef DataStructures::BPlusTree<uint32_t, uint32_t, ORDER> Tree;
typedef Tree::PageType TreePage;

// Walks the tree from the root; failures are reported through gtest.
class ShapeChecker {
  public:
    explicit ShapeChecker(const Tree &t) : tree(t) {}

    // The tree walk has to come first: it collects the leaves in key order, and the chain is then
    // compared with that list.
    void Check(const std::map<uint32_t, uint32_t> &model) {
        const TreePage *root = tree.GetRoot();
        if (model.empty()) {
            EXPECT_EQ(root, nullptr);
            EXPECT_EQ(tree.GetListHead(), nullptr);
            return;
        }
        ASSERT_NE(root, nullptr);
        // Visit appends to leaves and fixes leafDepth at the first leaf, so both start afresh for
        // every call.
        leaves.clear();
        leafDepth = -1;
        uint32_t smallest = 0;
        Visit(root, 0, true, false, 0, false, 0, &smallest);
        // A failed ASSERT in Visit returns from Visit alone. Without this exit the chain would be
        // compared with a half-filled list.
        if (testing::Test::HasFailure()) return;
        EXPECT_EQ(smallest, model.begin()->first);

        // The chain from the list head visits the same leaves, linked both ways.
        const TreePage *leaf = tree.GetListHead();
        const TreePage *previous = nullptr;
        size_t i = 0;
        auto expected = model.begin();
        for (; leaf != nullptr; previous = leaf, leaf = leaf->next, ++i) {
            // Keeps leaves[i] in range and also ends the loop should the chain run in a circle.
            ASSERT_LT(i, leaves.size());
            ASSERT_EQ(leaf, leaves[i]);
            ASSERT_EQ(leaf->previous, previous);
            for (int k = 0; k < leaf->size; ++k, ++expected) {
                // The iterator is tested before it is read, as the chain could hold more keys than
                // the model.
                ASSERT_NE(expected, model.end());
                ASSERT_EQ(leaf->keys[k], expected->first);
                ASSERT_EQ(leaf->data[k], expected->second);
            }
        }
        // Catches a chain that stops early, which the loop itself would accept.
        EXPECT_EQ(i, leaves.size());
        EXPECT_EQ(expected, model.end());
        EXPECT_EQ(tree.Size(), model.size());
    }

  private:
    // Keys of the subtree lie in [low, high) where bounds are given.
    void Visit(const TreePage *page, int depth, bool isRoot, bool hasLow, uint32_t low, bool hasHigh, uint32_t high,
               uint32_t *smallest) {
        // Even the root needs a key once the tree is not empty; the leaf case below reads keys[0]
        // relying on this.
        ASSERT_GE(page->size, 1);
        ASSERT_LE(page->size, ORDER);
        // The root is exempt, since a small tree is one short leaf and a root that has just split
        // holds a single key.
        if (!isRoot) {
            ASSERT_GE(page->size, ORDER / 2) << "underfull page";
        }
        for (int k = 0; k < page->size; ++k) {
            if (k > 0) {
                ASSERT_LT(page->keys[k - 1], page->keys[k]);
            }
            // The low bound is inclusive and the high one exclusive because a separator equals the
            // smallest key on its right: with separator 9, key 8 belongs left and 9 right.
            if (hasLow) {
                ASSERT_GE(page->keys[k], low);
            }
            if (hasHigh) {
                ASSERT_LT(page->keys[k], high);
            }
        }
        if (page->isLeaf) {
            // The first leaf reached sets the depth that the others must match.
            if (leafDepth < 0) leafDepth = depth;
            ASSERT_EQ(depth, leafDepth) << "leaves at different depths";
            // Children are visited left to right, so the leaves are gathered in ascending key
            // order.
            leaves.push_back(page);
            *smallest = page->keys[0];
            return;
        }
        // A page with size keys has size + 1 children. Child c lies between keys[c - 1] and
        // keys[c]; the first and last child take the missing bound from the page's own range.
        for (int c = 0; c <= page->size; ++c) {
            const bool childHasLow = c > 0 || hasLow;
            const uint32_t childLow = c > 0 ? page->keys[c - 1] : low;
            const bool childHasHigh = c < page->size || hasHigh;
            const uint32_t childHigh = c < page->size ? page->keys[c] : high;
            uint32_t childSmallest = 0;
            Visit(page->children[c], depth + 1, false, childHasLow, childLow, childHasHigh, childHigh,
                  &childSmallest);
            // A fatal failure ends just the nested call, so each level has to stop by itself
            // before it uses childSmallest.
            if (testing::Test::HasFatalFailure()) return;
            // No key in this page names its first subtree. That smallest key is handed up, where
            // an ancestor's separator, or the model's first key, is compared with it.
            if (c == 0)
                *smallest = childSmallest;
            else
                ASSERT_EQ(page->keys[c - 1], childSmallest) << "separator does not name its right subtree";
        }
    }

    // Held by reference, so the tree must outlive the checker.
    const Tree &tree;
    std::vector<const TreePage *> leaves;
    // Negative until a leaf has been reached.
    int leafDepth = -1;
};

int LeafCount(const Tree &tree) {
    int n = 0;
    tree.ForEachLeaf([&n](TreePage *) { ++n; });
    return n;
}

TEST(BPlusTree, SeventeenAscendingKeysSplitTheRootLeaf) {
    Tree tree;
    std::map<uint32_t, uint32_t> model;
    // The 17th key exceeds the 16 a leaf can hold: 1 to 8 stay left, 9 to 17 go right, and 9
    // becomes the separator.
    for (uint32_t k = 1; k <= 17; ++k) {
        ASSERT_TRUE(tree.Insert(k, k * 100));
        model[k] = k * 100;
    }
    const TreePage *root = tree.GetRoot();
    ASSERT_FALSE(root->isLeaf);
    ASSERT_EQ(root->size, 1);
    EXPECT_EQ(root->keys[0], 9u);
    EXPECT_EQ(root->children[0]->size, 8);
    EXPECT_EQ(root->children[1]->size, 9);
    EXPECT_EQ(tree.GetListHead(), root->children[0]);
    ShapeChecker(tree).Check(model);

    EXPECT_FALSE(tree.Insert(9, 1)) << "an existing key changes nothing";
    uint32_t out = 0;
    // Reads 900 and not 1, which shows that the refused insert left the stored value alone.
    ASSERT_TRUE(tree.Get(9, out));
    EXPECT_EQ(out, 900u);
    EXPECT_FALSE(tree.Get(18, out));
}

TEST(BPlusTree, FullLeavesPassKeysToNeighboursBeforeSplitting) {
    Tree tree;
    std::map<uint32_t, uint32_t> model;
    // Leaves 10 to 80 on the left and 90 to 170 on the right, with 90 as separator.
    for (uint32_t k = 10; k <= 170; k += 10) {
        tree.Insert(k, k);
        model[k] = k;
    }
    for (uint32_t k = 11; k <= 18; ++k) { // fills the left leaf to 16
        tree.Insert(k, k);
        model[k] = k;
    }
    ASSERT_EQ(tree.GetListHead()->size, 16);
    // No left neighbour: the largest key moves to the right leaf.
    tree.Insert(19, 19);
    model[19] = 19;
    EXPECT_EQ(LeafCount(tree), 2);
    // Key 80 went right to make room for 19, so the separator drops from 90 to 80 and no third
    // leaf appears.
    EXPECT_EQ(tree.GetRoot()->keys[0], 80u);
    ShapeChecker(tree).Check(model);

    // Fill the right leaf; the next key moves its smallest to the left leaf
    // once that has room again.
    for (uint32_t k = 171; k <= 176; ++k) {
        tree.Insert(k, k);
        model[k] = k;
    }
    ASSERT_EQ(LeafCount(tree), 2);
    ASSERT_EQ(tree.GetListHead()->next->size, ORDER);
    uint32_t removed = 0;
    // Brings the left leaf down to 15 keys. Inserting 1000 into the full right leaf can then push
    // 80 back, which makes 90 the separator again.
    ASSERT_TRUE(tree.Delete(11, removed));
    model.erase(11);
    tree.Insert(1000, 1000);
    model[1000] = 1000;
    EXPECT_EQ(LeafCount(tree), 2);
    EXPECT_EQ(tree.GetRoot()->keys[0], 90u);
    ShapeChecker(tree).Check(model);
}

TEST(BPlusTree, AscendingAndDescendingRunsBuildAndEmptyCleanly) {
    for (int direction = 0; direction < 2; ++direction) {
        Tree tree;
        std::map<uint32_t, uint32_t> model;
        const uint32_t n = 5000;
        for (uint32_t i = 0; i < n; ++i) {
            // Keys run from 0 to 4999 in the first pass and from 5000 down to 1 in the second;
            // deletion follows the same order, emptying the tree from one end.
            const uint32_t k = direction == 0 ? i : n - i;
            ASSERT_TRUE(tree.Insert(k, ~k));
            model[k] = ~k;
        }
        ShapeChecker(tree).Check(model);
        std::vector<uint32_t> seen;
        tree.ForEachData([&seen](uint32_t data, int index) {
            EXPECT_EQ(static_cast<size_t>(index), seen.size());
            seen.push_back(data);
        });
        ASSERT_EQ(seen.size(), model.size());
        EXPECT_EQ(seen.front(), model.begin()->second);
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t k = direction == 0 ? i : n - i;
            uint32_t out = 0;
            ASSERT_TRUE(tree.Delete(k, out));
            ASSERT_EQ(out, ~k);
            model.erase(k);
            // A check walks the whole tree, so it is made on every 500th deletion.
            if (i % 500 == 0) ShapeChecker(tree).Check(model);
        }
        EXPECT_TRUE(tree.IsEmpty());
        EXPECT_FALSE(tree.Delete(1));
        ShapeChecker(tree).Check(model);
    }
}

TEST(BPlusTree, MatchesStdMapOverAMillionRandomOperations) {
    std::mt19937 random(47);
    Tree tree;
    std::map<uint32_t, uint32_t> model;
    // Phases lean towards insertion or deletion so the tree grows, shrinks to
    // a few pages and grows again.
    const unsigned int insertPercent[] = {70, 50, 20, 90, 5, 60, 40, 55};
    const int operations = 1000000;
    const int perPhase = operations / 8;
    for (int step = 0; step < operations; ++step) {
        const uint32_t key = random() % 40000;
        const unsigned int roll = random() % 100;
        // Rolls below the phase's percentage insert, the rest up to 96 delete and 97 to 99 look
        // up. At 70 percent that gives 27 percent deletions.
        if (roll < insertPercent[step / perPhase]) {
            const uint32_t value = static_cast<uint32_t>(random());
            // emplace keeps the old value of a key already present and reports false, the same
            // rule the tree's Insert is held to.
            const bool fresh = model.emplace(key, value).second;
            ASSERT_EQ(tree.Insert(key, value), fresh) << "step " << step;
        } else if (roll < 97) {
            uint32_t out = 0;
            auto it = model.find(key);
            ASSERT_EQ(tree.Delete(key, out), it != model.end()) << "step " << step;
            if (it != model.end()) {
                ASSERT_EQ(out, it->second);
                model.erase(it);
            }
        } else {
            uint32_t out = 0;
            auto it = model.find(key);
            ASSERT_EQ(tree.Get(key, out), it != model.end());
            if (it != model.end()) {
                ASSERT_EQ(out, it->second);
            }
        }
        if (step % 20000 == 0) {
            ShapeChecker(tree).Check(model);
            // Check returns normally after a failure, so the loop has to be stopped here.
            ASSERT_FALSE(testing::Test::HasFailure()) << "step " << step;
        }
    }
    ShapeChecker(tree).Check(model);
    // Every key present is found in the leaf GetLeafFromKey names.
    for (const auto &entry : model) {
        const TreePage *leaf = tree.GetLeafFromKey(entry.first);
        ASSERT_NE(leaf, nullptr);
        ASSERT_LE(leaf->keys[0], entry.first);
        ASSERT_GE(leaf->keys[leaf->size - 1], entry.first);
    }
    tree.Clear();
    EXPECT_TRUE(tree.IsEmpty());
    EXPECT_EQ(tree.Size(), 0u);
    EXPECT_TRUE(tree.Insert(3, 3)) << "usable after Clear";
}

} // namespace
