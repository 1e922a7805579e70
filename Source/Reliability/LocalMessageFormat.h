// The messages a reliability layer makes for its own application. They never
// cross the network; their integers are in the host's byte order.
//
//   send receipt    ID_SND_RECEIPT_ACKED or ID_SND_RECEIPT_LOSS, receipt serial (4 bytes)
//   split progress  ID_DOWNLOAD_PROGRESS, parts received so far (4), part count (4),
//                   byte length n of part 0 (4), then part 0's n payload bytes
#pragma once

#include "KelvorTypes.h"

#include <cstdint>

namespace Kelvor {

const unsigned int SEND_RECEIPT_MESSAGE_BYTES = 5;
const unsigned int SPLIT_PROGRESS_HEADER_BYTES = 13;

void WriteSendReceiptMessage(unsigned char *out, MessageID messageId, uint32_t serial);
// out must hold SPLIT_PROGRESS_HEADER_BYTES + part0Bytes bytes.
void WriteSplitProgressMessage(unsigned char *out, uint32_t partsReceived, uint32_t partCount,
                               const unsigned char *part0, uint32_t part0Bytes);

// Whether a message with this first byte is one the layer makes itself; such
// messages arriving from the network are forgeries and are dropped.
bool IsLocallyMadeMessageId(unsigned char messageId);

} // namespace Kelvor
