// What `kelvor serve --objects` replicates and `kelvor watch` follows: an
// object with a number and a position, moving about a 100 x 100 square.
// Construction data: allocation byte 'O', then the number (32 bits) and the
// position (two floats); its state on channel 0: the position.
#pragma once

#include "BitStream.h"

#include <cstdint>

namespace KelvorTool {

const unsigned char MOVING_OBJECT_ALLOCATION_ID = 'O';
const float MOVING_OBJECT_FIELD_SIZE = 100.0f;

struct ObjectPosition {
    float x = 0;
    float y = 0;
};

void WritePosition(Kelvor::BitStream *bs, const ObjectPosition &position);
// False (position unchanged) when the stream holds none, or one off the field.
bool ReadPosition(Kelvor::BitStream *bs, ObjectPosition *position);

} // namespace KelvorTool
