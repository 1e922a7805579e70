// A sorted map: an OrderedList of (key, data) nodes ordered by a key
// comparison. Every lookup searches; nothing is cached between calls.
#pragma once

#include "DS_OrderedList.h"

namespace DataStructures {

template <class key_type>
int defaultMapKeyComparison(const key_type &a, const key_type &b) {
    if (a < b) return -1;
    if (a == b) return 0;
    return 1;
}

template <class key_type, class data_type,
          int (*key_comparison_func)(const key_type &, const key_type &) = defaultMapKeyComparison<key_type>>
class Map {
  public:
    struct MapNode {
        MapNode() = default;
        MapNode(key_type key, data_type data) : mapNodeKey(key), mapNodeData(data) {}
        key_type mapNodeKey{};
        data_type mapNodeData{};
    };

    static int NodeComparisonFunc(const key_type &a, const MapNode &b) { return key_comparison_func(a, b.mapNodeKey); }

    // The data of the key, which must be present (test with Has first).
    data_type &Get(const key_type &key) const {
        bool exists = false;
        const unsigned int index = mapNodeList.GetIndexFromKey(key, &exists);
        return mapNodeList[index].mapNodeData;
    }

    // Index of the key's node, or of the place it would take when absent.
    unsigned int GetIndexAtKey(const key_type &key) const {
        bool exists = false;
        return mapNodeList.GetIndexFromKey(key, &exists);
    }

    bool Has(const key_type &key) const { return mapNodeList.HasData(key); }

    // Overwrites the data of an existing key, else inserts a new node.
    void Set(const key_type &key, const data_type &data, const char *file = __FILE__, unsigned int line = __LINE__) {
        bool exists = false;
        const unsigned int index = mapNodeList.GetIndexFromKey(key, &exists);
        if (exists)
            mapNodeList[index].mapNodeData = data;
        else
            mapNodeList.InsertAtIndex(MapNode(key, data), index, file, line);
    }

    // Inserts a node; the caller guarantees that the key is absent.
    void SetNew(const key_type &key, const data_type &data, const char *file = __FILE__,
                unsigned int line = __LINE__) {
        mapNodeList.Insert(key, MapNode(key, data), true, file, line);
    }

    // false when the key is absent.
    bool Delete(const key_type &key) {
        bool exists = false;
        const unsigned int index = mapNodeList.GetIndexFromKey(key, &exists);
        if (!exists) return false;
        mapNodeList.RemoveAtIndex(index);
        return true;
    }

    data_type &operator[](unsigned int index) const { return mapNodeList[index].mapNodeData; }
    key_type GetKeyAtIndex(unsigned int index) const { return mapNodeList[index].mapNodeKey; }
    void RemoveAtIndex(unsigned int index) { mapNodeList.RemoveAtIndex(index); }
    void Clear(bool doNotDeallocateSmallBlocks = true, const char *file = __FILE__, unsigned int line = __LINE__) {
        mapNodeList.Clear(doNotDeallocateSmallBlocks, file, line);
    }
    unsigned int Size() const { return mapNodeList.Size(); }

  private:
    OrderedList<key_type, MapNode, Map::NodeComparisonFunc> mapNodeList;
};

} // namespace DataStructures
