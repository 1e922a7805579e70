#include "LocalMessageFormat.h"

#include "MessageIdentifiers.h"

#include <cstring>

namespace Kelvor {

void WriteSendReceiptMessage(unsigned char *out, MessageID messageId, uint32_t serial) {
    out[0] = messageId;
    std::memcpy(out + 1, &serial, sizeof(serial));
}

void WriteSplitProgressMessage(unsigned char *out, uint32_t partsReceived, uint32_t partCount,
                               const unsigned char *part0, uint32_t part0Bytes) {
    out[0] = ID_DOWNLOAD_PROGRESS;
    std::memcpy(out + 1, &partsReceived, 4);
    std::memcpy(out + 5, &partCount, 4);
    std::memcpy(out + 9, &part0Bytes, 4);
    if (part0Bytes > 0) std::memcpy(out + SPLIT_PROGRESS_HEADER_BYTES, part0, part0Bytes);
}

bool IsLocallyMadeMessageId(unsigned char messageId) {
    return messageId == ID_SND_RECEIPT_ACKED || messageId == ID_SND_RECEIPT_LOSS || messageId == ID_DOWNLOAD_PROGRESS;
}

} // namespace Kelvor
