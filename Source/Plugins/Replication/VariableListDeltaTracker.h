// The last value sent of each variable of one object to one remote system
// (or to all, for a shared history), by the variable's position in write
// order, so that only the variables that changed are written again.
#pragma once

#include "BitStream.h"
#include "DS_List.h"
#include "KelvorExport.h"

#include <cstdint>

namespace Kelvor {

class KELVOR_API VariableListDeltaTracker {
  public:
    struct VariableLastValueNode {
        VariableLastValueNode() : lastBytes(nullptr), lastLength(0), mustResend(false) {}
        // Takes a copy of the bytes; null when memory could not be had.
        VariableLastValueNode(const unsigned char *bytes, BitSize_t bits);

        unsigned char *lastBytes; // owned by the tracker
        BitSize_t lastLength;     // in bits
        bool mustResend;          // written again next time whatever its value
    };

    VariableListDeltaTracker() : writePosition(0) {}
    ~VariableListDeltaTracker();
    VariableListDeltaTracker(const VariableListDeltaTracker &) = delete;
    VariableListDeltaTracker &operator=(const VariableListDeltaTracker &) = delete;

    // A serialization starts again at the first variable.
    void StartWrite() { writePosition = 0; }
    uint32_t GetWritePosition() const { return writePosition; }
    unsigned int GetVariableCount() const { return lastValues.Size(); }

    // Takes the wire bits of the variable at the write position and moves
    // on; true when they must be sent (a new position, a changed value, or
    // one flagged to be sent again), and they are then the last value.
    bool Track(const BitStream &value);
    // Flags for sending again every position i below positionCount whose
    // bit is set (bit 7 - i % 8 of byte i / 8).
    void FlagDirtyFromBitArray(const unsigned char *bits, uint32_t positionCount);
    bool IsDirty(uint32_t position) const { return position < lastValues.Size() && lastValues[position].mustResend; }

  private:
    DataStructures::List<VariableLastValueNode> lastValues;
    uint32_t writePosition;
};

} // namespace Kelvor
