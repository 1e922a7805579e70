#include "PacketLogger.h"

#include "GetTime.h"
#include "InternalPacket.h"
#include "KelMemoryOverride.h"
#include "KelPeerInterface.h"
#include "MessageIdentifiers.h"

#include <cstdio>
#include <cstring>

namespace Kelvor {

namespace {

// Split and ordering fields of a line that is not about a message.
const unsigned int NOT_A_MESSAGE = 0xFFFFFFFFu;
// The reliable number of a message that has none.
const unsigned int NO_RELIABLE_NUMBER = 0xFFFFFFFFu;
// The clock column: there is no local clock text.
const char *const CLOCK_TEXT = "";
// ID_TIMESTAMP, the 8-byte time, then the real identifier.
const unsigned int TIMESTAMPED_IDENTIFIER_OFFSET = 1 + 8;

// Room for a text field of at most n characters, quoted with every quote doubled.
constexpr size_t QuotedSize(size_t n) { return 2 * n + 3; }

bool NeedsQuotes(const char *text, size_t length) {
    for (size_t i = 0; i < length; ++i)
        if (text[i] == ',' || text[i] == '"' || text[i] == '\n' || text[i] == '\r') return true;
    return false;
}

// The first maxChars characters of text as one CSV field: as they stand, or
// quoted when they hold a separator, a quote or a line break. out holds
// QuotedSize(maxChars) characters.
const char *CsvField(const char *text, size_t maxChars, char *out) {
    if (text == nullptr) text = "";
    const size_t length = strnlen(text, maxChars);
    if (!NeedsQuotes(text, length)) {
        std::memcpy(out, text, length);
        out[length] = 0;
        return out;
    }
    size_t at = 0;
    out[at++] = '"';
    for (size_t i = 0; i < length; ++i) {
        if (text[i] == '"') out[at++] = '"';
        out[at++] = text[i];
    }
    out[at++] = '"';
    out[at] = 0;
    return out;
}

void CopyBounded(char *to, size_t size, const char *from) {
    if (from == nullptr) from = "";
    const size_t length = strnlen(from, size - 1);
    std::memcpy(to, from, length);
    to[length] = 0;
}

struct AddressText {
    explicit AddressText(const SystemAddress &address) { address.ToString(true, text); }
    char text[SystemAddress::TEXT_SIZE];
};

bool IsSplit(unsigned int splitPacketCount) { return splitPacketCount != 0 && splitPacketCount != NOT_A_MESSAGE; }

} // namespace

const char *const PacketLogger::HEADER =
    "Clock,S|R,Typ,Reliable#,Frm #,PktID,BitLn,Time     ,Local IP:Port   ,RemoteIP:Port,SPID,SPIN,SPCO,OI,Suffix,"
    "Miscellaneous\n";

PacketLogger *PacketLogger::GetInstance() { return KelNew<PacketLogger>(_FILE_AND_LINE_); }

void PacketLogger::DestroyInstance(PacketLogger *logger) { KelDelete(logger, _FILE_AND_LINE_); }

PacketLogger::PacketLogger() : printId(true), printAcks(true), logDirectMessages(true) {
    prefix[0] = 0;
    suffix[0] = 0;
}

PacketLogger::~PacketLogger() = default;

// ---------------------------------------------------------------- callbacks

void PacketLogger::OnDirectSocketSend(const char *data, BitSize_t bitsUsed, SystemAddress remoteSystemAddress) {
    if (!logDirectMessages) return;
    char line[LINE_SIZE];
    const SystemAddress local = LocalAddressFor(remoteSystemAddress);
    const unsigned long long time = GetTimeMS();
    if (data != nullptr && bitsUsed >= 8)
        FormatLine(line, "Snd", "Raw", 0, 0, static_cast<unsigned char>(data[0]), bitsUsed, time, local,
                   remoteSystemAddress, NOT_A_MESSAGE, NOT_A_MESSAGE, NOT_A_MESSAGE, NOT_A_MESSAGE);
    else
        FormatLine(line, "Snd", "Raw", 0, 0, "", bitsUsed, time, local, remoteSystemAddress, NOT_A_MESSAGE,
                   NOT_A_MESSAGE, NOT_A_MESSAGE, NOT_A_MESSAGE);
    AddToLog(line);
}

void PacketLogger::OnDirectSocketReceive(const char *data, BitSize_t bitsUsed, SystemAddress remoteSystemAddress) {
    if (!logDirectMessages) return;
    char line[LINE_SIZE];
    const SystemAddress local = LocalAddress();
    const unsigned long long time = GetTime();
    if (data != nullptr && bitsUsed >= 8)
        FormatLine(line, "Rcv", "Raw", 0, 0, static_cast<unsigned char>(data[0]), bitsUsed, time, local,
                   remoteSystemAddress, NOT_A_MESSAGE, NOT_A_MESSAGE, NOT_A_MESSAGE, NOT_A_MESSAGE);
    else
        FormatLine(line, "Rcv", "Raw", 0, 0, "", bitsUsed, time, local, remoteSystemAddress, NOT_A_MESSAGE,
                   NOT_A_MESSAGE, NOT_A_MESSAGE, NOT_A_MESSAGE);
    AddToLog(line);
}

void PacketLogger::OnReliabilityLayerNotification(const char *errorMessage, BitSize_t bitsUsed,
                                                  SystemAddress remoteSystemAddress, bool isError) {
    char line[LINE_SIZE];
    FormatLine(line, isError ? "RcvErr" : "RcvWrn", errorMessage != nullptr ? errorMessage : "", 0, 0, "", bitsUsed,
               GetTime(), LocalAddress(), remoteSystemAddress, NOT_A_MESSAGE, NOT_A_MESSAGE, NOT_A_MESSAGE,
               NOT_A_MESSAGE);
    AddToLog(line);
}

void PacketLogger::OnInternalPacket(InternalPacket *internalPacket, unsigned frameNumber,
                                    SystemAddress remoteSystemAddress, TimeMS time, int isSend) {
    if (internalPacket == nullptr) return;
    LogMessageRecord(*internalPacket, frameNumber, remoteSystemAddress, time, isSend != 0);
}

void PacketLogger::LogMessageRecord(const InternalPacket &packet, unsigned frameNumber, const SystemAddress &remote,
                                    TimeMS time, bool isSend) {
    const unsigned int reliable = IsForgottenAfterSend(packet.reliability) ? NO_RELIABLE_NUMBER
                                                                           : packet.messageNumber.val;
    // The identifier is read only from bytes the message has: a timestamped
    // message too short to carry one logs an empty identifier.
    const unsigned int bytes = packet.payloadBits / 8;
    const unsigned char *data = packet.data;
    const bool timestamped = data != nullptr && bytes >= 1 && data[0] == ID_TIMESTAMP;
    const unsigned int idOffset = timestamped ? TIMESTAMPED_IDENTIFIER_OFFSET : 0;
    const bool hasIdentifier = data != nullptr && bytes > idOffset;
    const char *dir = isSend ? "Snd" : "Rcv";
    const char *type = timestamped ? "Tms" : "Nrm";
    const SystemAddress local = LocalAddressFor(remote);
    char line[LINE_SIZE];
    if (hasIdentifier)
        FormatLine(line, dir, type, reliable, frameNumber, data[idOffset], packet.payloadBits, time, local, remote,
                   packet.splitId, packet.splitIndex, packet.splitCount, packet.orderingIndex.val);
    else
        FormatLine(line, dir, type, reliable, frameNumber, printId && IsSplit(packet.splitCount) ? "(SPLIT PACKET)" : "",
                   packet.payloadBits, time, local, remote, packet.splitId, packet.splitIndex, packet.splitCount,
                   packet.orderingIndex.val);
    AddToLog(line);
}

void PacketLogger::OnAck(unsigned messageNumber, SystemAddress remoteSystemAddress, TimeMS time) {
    // Written whatever SetPrintAcks says.
    char line[LINE_SIZE];
    const AddressText local(LocalAddressFor(remoteSystemAddress));
    const AddressText remote(remoteSystemAddress);
    std::snprintf(line, sizeof(line), "%s,Rcv,Ack,%i,,,,%llu,%s,%s,,,,,,", CLOCK_TEXT, static_cast<int>(messageNumber),
                  static_cast<unsigned long long>(time), local.text, remote.text);
    AddToLog(line);
}

void PacketLogger::OnPushBackPacket(const char *data, BitSize_t bitsUsed, SystemAddress remoteSystemAddress) {
    char line[LINE_SIZE];
    char id[QuotedSize(MAX_TEXT_FIELD)];
    CsvField(data != nullptr && bitsUsed >= 8 ? IDTOString(static_cast<unsigned char>(data[0])) : "", MAX_TEXT_FIELD,
             id);
    const AddressText local(LocalAddressFor(remoteSystemAddress));
    const AddressText remote(remoteSystemAddress);
    std::snprintf(line, sizeof(line), "%s,Lcl,PBP,,,%s,%i,%llu,%s,%s,,,,,,", CLOCK_TEXT, id, static_cast<int>(bitsUsed),
                  static_cast<unsigned long long>(GetTimeMS()), local.text, remote.text);
    AddToLog(line);
}

// ---------------------------------------------------------------- lines

void PacketLogger::FormatLine(char *into, const char *dir, const char *type, unsigned int reliableMessageNumber,
                              unsigned int frame, unsigned char messageIdentifier, BitSize_t bitLen,
                              unsigned long long time, const SystemAddress &local, const SystemAddress &remote,
                              unsigned int splitPacketId, unsigned int splitPacketIndex, unsigned int splitPacketCount,
                              unsigned int orderingIndex) {
    char number[16];
    const char *idToPrint;
    if (!printId) {
        std::snprintf(number, sizeof(number), "%5u", static_cast<unsigned int>(messageIdentifier));
        idToPrint = number;
    } else if (IsSplit(splitPacketCount)) {
        idToPrint = "(SPLIT PACKET)";
    } else {
        idToPrint = IDTOString(messageIdentifier);
    }
    FormatLine(into, dir, type, reliableMessageNumber, frame, idToPrint, bitLen, time, local, remote, splitPacketId,
               splitPacketIndex, splitPacketCount, orderingIndex);
}

void PacketLogger::FormatLine(char *into, const char *dir, const char *type, unsigned int reliableMessageNumber,
                              unsigned int frame, const char *idToPrint, BitSize_t bitLen, unsigned long long time,
                              const SystemAddress &local, const SystemAddress &remote, unsigned int splitPacketId,
                              unsigned int splitPacketIndex, unsigned int splitPacketCount,
                              unsigned int orderingIndex) {
    if (into == nullptr) return;
    char direction[PREFIX_SIZE + 16];
    std::snprintf(direction, sizeof(direction), "%s%s", prefix, dir != nullptr ? dir : "");
    char directionField[QuotedSize(sizeof(direction))];
    char typeField[QuotedSize(MAX_TEXT_FIELD)];
    char idField[QuotedSize(MAX_TEXT_FIELD)];
    char suffixField[QuotedSize(PREFIX_SIZE)];
    char reliable[16];
    if (reliableMessageNumber == NO_RELIABLE_NUMBER)
        std::snprintf(reliable, sizeof(reliable), "N/A");
    else
        std::snprintf(reliable, sizeof(reliable), "%5u", reliableMessageNumber);
    const AddressText localText(local);
    const AddressText remoteText(remote);
    std::snprintf(into, LINE_SIZE, "%s,%s,%s,%s,%5u,%s,%u,%llu,%s,%s,%i,%i,%i,%i,%s,", CLOCK_TEXT,
                  CsvField(direction, sizeof(direction), directionField), CsvField(type, MAX_TEXT_FIELD, typeField),
                  reliable, frame, CsvField(idToPrint, MAX_TEXT_FIELD, idField), static_cast<unsigned int>(bitLen),
                  time, localText.text, remoteText.text, static_cast<int>(splitPacketId),
                  static_cast<int>(splitPacketIndex), static_cast<int>(splitPacketCount), static_cast<int>(orderingIndex),
                  CsvField(suffix, PREFIX_SIZE, suffixField));
}

void PacketLogger::LogHeader() { WriteLog(HEADER); }

void PacketLogger::WriteLog(const char *str) {
    if (str == nullptr) return;
    std::printf("%s\n", str);
}

void PacketLogger::WriteMiscellaneous(const char *header, const char *text) {
    char line[LINE_SIZE];
    FormatMiscellaneous(line, header, text);
    AddToLog(line);
}

void PacketLogger::FormatMiscellaneous(char *into, const char *header, const char *text) const {
    char headerField[QuotedSize(MAX_TEXT_FIELD)];
    // The note takes what room the rest of the line leaves.
    constexpr size_t NOTE_CHARACTERS = (LINE_SIZE - QuotedSize(MAX_TEXT_FIELD) - 128) / 2 - 2;
    char textField[QuotedSize(NOTE_CHARACTERS)];
    const AddressText local(LocalAddress());
    std::snprintf(into, LINE_SIZE, "%s,Lcl,%s,,,,,%llu,%s,,,,,,,%s", CLOCK_TEXT,
                  CsvField(header, MAX_TEXT_FIELD, headerField), static_cast<unsigned long long>(GetTimeMS()),
                  local.text, CsvField(text, NOTE_CHARACTERS, textField));
}

void PacketLogger::SetPrintID(bool print) { printId = print; }

void PacketLogger::SetPrintAcks(bool print) { printAcks = print; }

void PacketLogger::SetPrefix(const char *text) { CopyBounded(prefix, sizeof(prefix), text); }

void PacketLogger::SetSuffix(const char *text) { CopyBounded(suffix, sizeof(suffix), text); }

void PacketLogger::AddToLog(const char *str) { WriteLog(str); }

const char *PacketLogger::UserIDTOString(unsigned char id) {
    // Lines are made on several threads at once: each has its own text.
    static thread_local char text[8];
    std::snprintf(text, sizeof(text), "%u", static_cast<unsigned int>(id));
    return text;
}

const char *PacketLogger::IDTOString(unsigned char id) {
    const char *name = BaseIDTOString(id);
    return name != nullptr ? name : UserIDTOString(id);
}

// ---------------------------------------------------------------- addresses

SystemAddress PacketLogger::LocalAddressFor(const SystemAddress &remote) const {
    return peerInterface != nullptr ? peerInterface->GetExternalID(remote) : UNASSIGNED_SYSTEM_ADDRESS;
}

SystemAddress PacketLogger::LocalAddress() const {
    return peerInterface != nullptr ? peerInterface->GetInternalID() : UNASSIGNED_SYSTEM_ADDRESS;
}

} // namespace Kelvor
