#include "MovingObject.h"

#include <cmath>

namespace KelvorTool {

void WritePosition(Kelvor::BitStream *bs, const ObjectPosition &position) {
    bs->Write(position.x);
    bs->Write(position.y);
}

bool ReadPosition(Kelvor::BitStream *bs, ObjectPosition *position) {
    ObjectPosition read;
    if (!bs->Read(read.x) || !bs->Read(read.y)) return false;
    auto onField = [](float v) { return std::isfinite(v) && v >= 0 && v <= MOVING_OBJECT_FIELD_SIZE; };
    if (!onField(read.x) || !onField(read.y)) return false;
    *position = read;
    return true;
}

} // namespace KelvorTool
