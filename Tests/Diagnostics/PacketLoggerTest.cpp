// The packet loggers: every kind of line against its exact text, the header
// and the file a file logger makes, lines from real traffic (split messages,
// acknowledgements, a password-protected connection whose password must
// appear nowhere), the thread-safe logger fed by several threads at once,
// the debugger output, and the NAT debug sinks.
#include "GetTime.h"
#include "InternalPacket.h"
#include "KelPlatform.h"
#include "MessageIdentifiers.h"
#include "NatPunchthroughClient.h"
#include "NatPunchthroughDebugInterface_PacketLogger.h"
#include "PacketConsoleLogger.h"
#include "PacketFileLogger.h"
#include "PacketLogger.h"
#include "PacketOutputWindowLogger.h"
#include "PeerTestSupport.h"
#include "ThreadsafePacketLogger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace Kelvor;
using namespace KelvorTest;

namespace {

// Sixteen columns, and the tests address them by index from 0: S|R is 1, Typ 2, PktID 5, Time 7,
// the remote address 9, SPIN 11, SPCO 12, Miscellaneous 15. A column added or moved here shifts
// all those indexes and the expected lines too.
const char *const HEADER_LINE = "Clock,S|R,Typ,Reliable#,Frm #,PktID,BitLn,Time     ,Local IP:Port   ,RemoteIP:Port,"
                                "SPID,SPIN,SPCO,OI,Suffix,Miscellaneous\n";
// An upper bound, reached only on failure: a wait ends as soon as its condition holds.
const unsigned int WAIT_MS = 30000;

// The fields of one CSV line, quotes taken off.
std::vector<std::string> Fields(const std::string &line) {
    // Starts with one empty field, so back() is valid from the first character and an empty line
    // still gives one field. A line with 15 unquoted commas therefore gives 16 fields, empty ones
    // included.
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        // Inside quotes a doubled quote stands for one literal quote, and the extra ++i steps over
        // the second. In "to 1, ""two""" the last three quotes are read as one such pair and then
        // the closing quote, giving to 1, "two".
        if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
            fields.back() += '"';
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            // A trailing comma also opens a field, so an empty last column is counted.
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

// Splits text at newlines and drops them along with blank lines, so a count of lines is a count of
// written records. A caller that compares with HEADER_LINE must put the newline back.
std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// The line with field `index` (counted from 0, quotes respected) replaced by text.
std::string ReplaceField(const std::string &line, size_t index, const std::string &text) {
    size_t field = 0, start = 0;
    bool quoted = false;
    // Runs one step past the last character, so that the end of the line closes the last field
    // just as a comma does.
    for (size_t i = 0; i <= line.size(); ++i) {
        // A doubled quote flips the state twice and leaves it as it was, so no special case is
        // needed here, unlike in Fields.
        if (i < line.size() && line[i] == '"') quoted = !quoted;
        if (i < line.size() && (line[i] != ',' || quoted)) continue;
        // With "a,b,c", index 1 and "{T}": the comma at 1 ends field 0 and sets start to 2, the
        // comma at 3 ends field 1, and the result is "a," + "{T}" + ",c". Any quotes around the
        // old field go with it.
        if (field == index) return line.substr(0, start) + text + line.substr(i);
        ++field;
        start = i + 1;
    }
    // Reached when the line has too few fields; it comes back unchanged.
    return line;
}

// Polls condition every millisecond, the peers' cycles running, until it
// holds or WAIT_MS pass.
bool WaitFor(const std::function<bool()> &condition) {
    const TimeMS start = GetTimeMS();
    // The condition is tested before the clock, so it runs at least once and one that already
    // holds costs no pause. Callers may give it side effects, such as receiving packets, which
    // then happen once per poll.
    while (!condition()) {
        if (ElapsedMS(GetTimeMS(), start) > WAIT_MS) return false;
        Pause(1);
    }
    return true;
}

// Opened in text mode, so line ends arrive as a plain newline on Windows too. A file that cannot
// be opened reads as an empty string, which the callers' line counts and searches then report.
std::string ReadFile(const std::string &path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Keeps every line instead of printing it; names identifier 200 itself.
class LineCatcher : public PacketLogger {
  public:
    void WriteLog(const char *line) override {
        // Lines can come from a peer's update thread while the test thread reads them, so both
        // sides take the lock.
        std::lock_guard<std::mutex> hold(mutex);
        lines.emplace_back(line);
    }
    const char *UserIDTOString(unsigned char id) override {
        // Only 200 gets a name of its own; the base class still names the library's identifiers,
        // so the table can check both routes.
        return id == 200 ? "MY_MESSAGE" : PacketLogger::UserIDTOString(id);
    }
    // Returns a copy made under the lock, so a test can walk the result while further lines are
    // being added.
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> hold(mutex);
        return lines;
    }

  private:
    std::mutex mutex;
    std::vector<std::string> lines;
};

// A message record as a reliability layer holds it.
struct Record {
    // packet.data points into bytes, and a copied Record would still point into the source's
    // buffer. Whoever copies one must set packet.data again before use, as the send helper in the
    // line table does.
    InternalPacket packet;
    std::vector<unsigned char> bytes;

    Record(std::vector<unsigned char> payload, PacketReliability reliability, unsigned int number = 7)
        : bytes(std::move(payload)) {
        packet.reliability = reliability;
        packet.messageNumber = number;
        // Set whatever the reliability, so the OI column reads 3 in all lines made from a Record,
        // unreliable ones included.
        packet.orderingIndex = 3;
        // The record counts bits: 8 bytes give the 64 seen in the BitLn column.
        packet.payloadBits = static_cast<BitSize_t>(bytes.size() * 8);
        packet.data = bytes.data();
    }
    // Returns the record itself so the call can be chained onto a temporary; the result must be
    // copied before the full expression ends.
    Record &Split(unsigned short id, unsigned int index, unsigned int count) {
        packet.splitId = id;
        packet.splitIndex = index;
        packet.splitCount = count;
        return *this;
    }
};

// The size must be at least 1, because the identifier is written to the first byte. The remaining
// bytes are filler.
std::vector<unsigned char> Message(unsigned char id, size_t size) {
    std::vector<unsigned char> bytes(size, 0x11);
    bytes[0] = id;
    return bytes;
}

// The real identifier follows the timestamp: byte 0 is ID_TIMESTAMP, bytes 1 to 8 are a zero time,
// byte 9 is id, and one byte follows. The 11 bytes appear as 88 bits in the expected line.
std::vector<unsigned char> TimestampedMessage(unsigned char id) {
    std::vector<unsigned char> bytes(11, 0);
    bytes[0] = ID_TIMESTAMP;
    bytes[9] = id;
    return bytes;
}

const SystemAddress REMOTE("10.0.0.5", 60000);

// One row of the table: act drives a fresh logger, and expected is the single line that must come
// out of it. The name labels a failure.
struct Golden {
    const char *name;
    std::function<void(LineCatcher &)> act;
    // "{T}" stands for a time read from the clock (column 8), "{internal}"
    // for the peer's own address; empty: no line at all.
    std::string expected;
};

// Each callback's line, exact; the local address comes from a real peer.
TEST(PacketLoggerLines, EveryKindOfLineToTheCharacter) {
    LoopbackPeer peer;
    ASSERT_EQ(peer.Outcome(), STARTUP_OK);
    // Asked of the peer at run time, since it depends on the machine; it later replaces {internal}
    // in the expected lines.
    const std::string internal = peer->GetInternalID().ToString();
    const std::string U = "UNASSIGNED_SYSTEM_ADDRESS";
    // Builds an action that logs one message record. The defaults, frame 5, sent, time 1234, are
    // what most rows show, and since the time is passed in, those rows need no {T}.
    const auto send = [](Record record, unsigned frame = 5, int isSend = 1, TimeMS time = 1234) {
        return [record, frame, isSend, time](LineCatcher &l) mutable {
            // The record was copied into the lambda, so its data pointer still refers to the
            // source's buffer, which for a row built from a temporary is already gone. It is
            // pointed at the captured bytes at each call, which is why the lambda is mutable.
            record.packet.data = record.bytes.data();
            l.OnInternalPacket(&record.packet, frame, REMOTE, time, isSend);
        };
    };
    const Record ordered(Message(ID_USER_PACKET_ENUM, 8), DELIVER_RELIABLE_ORDERED);
    const std::vector<unsigned char> ping = Message(ID_UNCONNECTED_PING, 9);
    // Expected lines begin with a comma because the Clock column stays empty. Rows made from a
    // Record that was not split show 0,0,0 for SPID, SPIN and SPCO.
    const std::vector<Golden> table = {
        {"reliable ordered message of 8 bytes", send(ordered),
         ",Snd,Nrm,    7,    5,134,64,1234," + U + ",10.0.0.5|60000,0,0,0,3,,"},
        {"received", send(ordered, 6, 0, 99),
         ",Rcv,Nrm,    7,    6,134,64,99," + U + ",10.0.0.5|60000,0,0,0,3,,"},
        {"unreliable: no reliable number", send(Record(Message(ID_USER_PACKET_ENUM, 8), DELIVER_UNRELIABLE_SEQUENCED)),
         ",Snd,Nrm,N/A,    5,134,64,1234," + U + ",10.0.0.5|60000,0,0,0,3,,"},
        {"a library identifier by name", send(Record(Message(ID_CONNECTION_REQUEST_ACCEPTED, 4), DELIVER_RELIABLE)),
         ",Snd,Nrm,    7,    5,ID_CONNECTION_REQUEST_ACCEPTED,32,1234," + U + ",10.0.0.5|60000,0,0,0,3,,"},
        {"the last library identifier", send(Record(Message(ID_RESERVED_9, 1), DELIVER_RELIABLE)),
         ",Snd,Nrm,    7,    5,ID_RESERVED_9,8,1234," + U + ",10.0.0.5|60000,0,0,0,3,,"},
        {"an application's own name", send(Record(Message(200, 2), DELIVER_RELIABLE)),
         ",Snd,Nrm,    7,    5,MY_MESSAGE,16,1234," + U + ",10.0.0.5|60000,0,0,0,3,,"},
        {"identifiers by number",
         [&](LineCatcher &l) {
             // By number the identifier is padded to five characters, "  134", whereas with names
             // on, an identifier without a name is printed as a bare "134".
             l.SetPrintID(false);
             send(ordered)(l);
         },
         ",Snd,Nrm,    7,    5,  134,64,1234," + U + ",10.0.0.5|60000,0,0,0,3,,"},
        {"part of a split message", send(Record(Message(0x86, 100), DELIVER_RELIABLE_ORDERED, 8).Split(9, 1, 4)),
         ",Snd,Nrm,    8,    5,(SPLIT PACKET),800,1234," + U + ",10.0.0.5|60000,9,1,4,3,,"},
        {"part of a split message, by number",
         [&](LineCatcher &l) {
             // With names off, a split part shows its first byte, 0x86 or 134, instead of (SPLIT
             // PACKET). Split(9, 1, 4) fills SPID, SPIN and SPCO in that order, and 100 bytes give
             // 800 bits.
             l.SetPrintID(false);
             send(Record(Message(0x86, 100), DELIVER_RELIABLE_ORDERED, 8).Split(9, 1, 4))(l);
         },
         ",Snd,Nrm,    8,    5,  134,800,1234," + U + ",10.0.0.5|60000,9,1,4,3,,"},
        {"timestamped", send(Record(TimestampedMessage(ID_RPC_PLUGIN), DELIVER_RELIABLE)),
         ",Snd,Tms,    7,    5,ID_RPC_PLUGIN,88,1234," + U + ",10.0.0.5|60000,0,0,0,3,,"},
        {"timestamped, too short for an identifier", send(Record({ID_TIMESTAMP, 1, 2}, DELIVER_RELIABLE)),
         ",Snd,Tms,    7,    5,,24,1234," + U + ",10.0.0.5|60000,0,0,0,3,,"},
        {"no payload", send(Record({}, DELIVER_RELIABLE)),
         ",Snd,Nrm,    7,    5,,0,1234," + U + ",10.0.0.5|60000,0,0,0,3,,"},
        {"prefix and suffix",
         [&](LineCatcher &l) {
             // The prefix is joined to the direction without a separator, giving ASnd, while the
             // suffix has a column of its own.
             l.SetPrefix("A");
             l.SetSuffix("B");
             send(ordered)(l);
         },
         ",ASnd,Nrm,    7,    5,134,64,1234," + U + ",10.0.0.5|60000,0,0,0,3,B,"},
        {"a prefix with a comma is quoted",
         [&](LineCatcher &l) {
             l.SetPrefix("a,b ");
             send(ordered)(l);
         },
         ",\"a,b Snd\",Nrm,    7,    5,134,64,1234," + U + ",10.0.0.5|60000,0,0,0,3,,"},
        {"acknowledgement, without prefix or suffix",
         [](LineCatcher &l) {
             // Both are set to show that they leave no trace: the expected line has plain Rcv and
             // an empty Suffix column.
             l.SetPrefix("A");
             l.SetSuffix("B");
             l.SetPrintAcks(false); // written all the same
             l.OnAck(7, REMOTE, 1234);
         },
         ",Rcv,Ack,7,,,,1234," + U + ",10.0.0.5|60000,,,,,,"},
        {"packet pushed back", [](LineCatcher &l) { l.OnPushBackPacket("\x86\x01", 16, REMOTE); },
         ",Lcl,PBP,,,134,16,{T}," + U + ",10.0.0.5|60000,,,,,,"},
        {"miscellaneous", [](LineCatcher &l) { l.WriteMiscellaneous("Note", "x"); },
         ",Lcl,Note,,,,,{T},{internal},,,,,,,x"},
        {"miscellaneous, quoted",
         [](LineCatcher &l) {
             // The prefix must not show, so the direction stays Lcl. The text holds a comma and
             // quotes, so the whole field is quoted and its inner quotes are doubled.
             l.SetPrefix("A");
             l.WriteMiscellaneous("Nat", "to 1, \"two\"");
         },
         ",Lcl,Nat,,,,,{T},{internal},,,,,,,\"to 1, \"\"two\"\"\""},
        {"reliability-layer error", [](LineCatcher &l) { l.OnReliabilityLayerNotification("dhf.isValid==false", 96, REMOTE, true); },
         ",RcvErr,dhf.isValid==false,    0,    0,,96,{T},{internal},10.0.0.5|60000,-1,-1,-1,-1,,"},
        {"reliability-layer warning", [](LineCatcher &l) { l.OnReliabilityLayerNotification("late", 8, REMOTE, false); },
         ",RcvWrn,late,    0,    0,,8,{T},{internal},10.0.0.5|60000,-1,-1,-1,-1,,"},
        {"datagram sent", [&](LineCatcher &l) {
             // The length is given in bits: the 9 bytes of ping are 72. A sent datagram shows the
             // unassigned address in the local column, a received one the peer's own.
             l.OnDirectSocketSend(reinterpret_cast<const char *>(ping.data()), 72, REMOTE);
         },
         ",Snd,Raw,    0,    0,ID_UNCONNECTED_PING,72,{T}," + U + ",10.0.0.5|60000,-1,-1,-1,-1,,"},
        {"datagram received", [](LineCatcher &l) { l.OnDirectSocketReceive("\x1C\x00", 16, REMOTE); },
         ",Rcv,Raw,    0,    0,ID_UNCONNECTED_PONG,16,{T},{internal},10.0.0.5|60000,-1,-1,-1,-1,,"},
        {"empty datagram", [](LineCatcher &l) { l.OnDirectSocketSend(nullptr, 0, REMOTE); },
         ",Snd,Raw,    0,    0,,0,{T}," + U + ",10.0.0.5|60000,-1,-1,-1,-1,,"},
        {"datagrams not logged",
         [&](LineCatcher &l) {
             // One switch silences both directions, so two calls are made and no line may follow.
             l.SetLogDirectMessages(false);
             l.OnDirectSocketSend(reinterpret_cast<const char *>(ping.data()), 72, REMOTE);
             l.OnDirectSocketReceive("\x1C\x00", 16, REMOTE);
         },
         ""},
    };
    for (const Golden &golden : table) {
        SCOPED_TRACE(golden.name);
        // A new logger for each row, so that prefixes, suffixes and switches set by one row do not
        // reach the next.
        LineCatcher logger;
        // Without the peer the logger could not print the local address that {internal} stands
        // for.
        logger.SetKelPeerInterface(peer.Get());
        // Both clocks are read before and after the action, so a time taken inside it must fall
        // within one of the two ranges.
        const Time before = GetTime();
        const TimeMS beforeMS = GetTimeMS();
        golden.act(logger);
        const Time after = GetTime();
        const TimeMS afterMS = GetTimeMS();
        const std::vector<std::string> lines = logger.Lines();
        if (golden.expected.empty()) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        // Stops the test rather than going on, since lines[0] is read next.
        ASSERT_EQ(lines.size(), 1u);
        std::vector<std::string> fields = Fields(lines[0]);
        ASSERT_EQ(fields.size(), 16u) << lines[0];
        std::string expected = golden.expected;
        const size_t clock = expected.find("{T}");
        std::string line = lines[0];
        if (clock != std::string::npos) {
            // Either clock, 64-bit or 32-bit, as the line kind takes it.
            const unsigned long long time = std::strtoull(fields[7].c_str(), nullptr, 10);
            EXPECT_TRUE((time >= before && time <= after) || (time >= beforeMS && time <= afterMS)) << fields[7];
            // The checked time is replaced by the placeholder, so that the rest of the line can
            // still be compared to the character. Rows without {T} keep their fixed time in the
            // comparison.
            line = ReplaceField(line, 7, "{T}");
        }
        const size_t at = expected.find("{internal}");
        // 10 is the length of "{internal}".
        if (at != std::string::npos) expected.replace(at, 10, internal);
        EXPECT_EQ(line, expected);
    }
}

TEST(PacketLoggerLines, HeaderAndTheFileLoggersFile) {
    LineCatcher catcher;
    catcher.LogHeader();
    ASSERT_EQ(catcher.Lines().size(), 1u);
    EXPECT_EQ(catcher.Lines()[0], HEADER_LINE);
    EXPECT_EQ(Fields(HEADER_LINE).size(), 16u);

    // A folder of its own beside the test, on either platform.
    const std::string folder = "PacketLoggerTest_" + std::to_string(GetTimeUS());
    ASSERT_TRUE(Platform::MakeDirectory(folder.c_str()));
    // The name is the given prefix, an underscore, the clock value and .csv.
    const std::string first = folder + "/log_123456.csv", second = folder + "/log_-1.csv";
    {
        PacketFileLogger logger;
        EXPECT_FALSE(logger.IsLogging());
        ASSERT_TRUE(logger.StartLogAt((folder + "/log").c_str(), 123456));
        EXPECT_EQ(logger.GetFileName(), first);
        logger.WriteMiscellaneous("Note", "x");
        // The file is complete at every line, not only once closed.
        const std::vector<std::string> lines = Lines(ReadFile(first));
        // The header, which StartLogAt writes by itself, and the one note.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0] + "\n", HEADER_LINE);
        EXPECT_EQ(lines[1].substr(0, 10), ",Lcl,Note,");

        // A second log closes the first; the clock value is printed signed.
        ASSERT_TRUE(logger.StartLogAt((folder + "/log").c_str(), 0xFFFFFFFFu));
        EXPECT_EQ(logger.GetFileName(), second);
        logger.WriteMiscellaneous("Note", "y");
        // Still two lines: the second note went to the new file only.
        EXPECT_EQ(Lines(ReadFile(first)).size(), 2u);
        EXPECT_EQ(Lines(ReadFile(second)).size(), 2u);

        // A log that cannot be opened says so and writes nothing.
        EXPECT_FALSE(logger.StartLogAt((folder + "/missing/log").c_str(), 1));
        EXPECT_FALSE(logger.IsLogging());
        logger.WriteMiscellaneous("Note", "z");
        EXPECT_EQ(Lines(ReadFile(second)).size(), 2u);

        // No prefix: PacketLog_<clock>.csv.
        ASSERT_TRUE(logger.StartLogAt(nullptr, 42));
        EXPECT_STREQ(logger.GetFileName(), "PacketLog_42.csv");
        // This file lies in the working directory, not in the test's folder, so it is closed and
        // removed here on its own.
        logger.StopLog();
        EXPECT_TRUE(Platform::RemoveFile("PacketLog_42.csv"));
    }
    EXPECT_TRUE(Platform::RemoveFile(first.c_str()));
    EXPECT_TRUE(Platform::RemoveFile(second.c_str()));
    // Works only on an empty folder, so both logs have to be removed first.
    EXPECT_TRUE(Platform::RemoveEmptyDirectory(folder.c_str()));
}

// ---------------------------------------------------------------- real traffic

// Sends bytes from client to server and waits until the server's application has them.
bool Deliver(KelPeerInterface *client, KelPeerInterface *server, const std::vector<unsigned char> &bytes,
             const SystemAddress &to) {
    client->Send(reinterpret_cast<const char *>(bytes.data()), static_cast<int>(bytes.size()), PRIORITY_HIGH,
                 DELIVER_RELIABLE_ORDERED, 0, to, false);
    // Matches on length and first byte, so other packets that reach the server, such as connection
    // notices, are not taken for the message.
    Packet *packet = WaitForPacket(
        server, [&](const Packet *p) { return p->length == bytes.size() && p->data[0] == bytes[0]; }, WAIT_MS);
    server->DeallocatePacket(packet);
    return packet != nullptr;
}

TEST(PacketLoggerTraffic, SplitMessageAndItsAcknowledgements) {
    LoopbackPeer server, client;
    LineCatcher logger;
    client->AttachPlugin(&logger);
    ASSERT_TRUE(ConnectPeers(client.Get(), server.Get(), server.Port()));
    ASSERT_TRUE(Deliver(client.Get(), server.Get(), Message(ID_USER_PACKET_ENUM, 6000), server.Address()));
    // The acknowledgements of the parts come back to the client.
    const auto count = [&](const std::function<bool(const std::vector<std::string> &)> &match) {
        int n = 0;
        for (const std::string &line : logger.Lines())
            if (match(Fields(line))) ++n;
        return n;
    };
    const auto isPart = [](const std::vector<std::string> &f) {
        return f.size() == 16 && f[1] == "Snd" && f[5] == "(SPLIT PACKET)";
    };
    const auto isAck = [](const std::vector<std::string> &f) { return f.size() == 16 && f[1] == "Rcv" && f[2] == "Ack"; };
    // Every part is a reliable message of its own, and each is acknowledged.
    const auto partCount = [&] {
        for (const std::string &line : logger.Lines())
            if (isPart(Fields(line))) return std::atoi(Fields(line)[12].c_str());
        return 0;
    };
    EXPECT_TRUE(WaitFor([&] {
        if (Packet *p = client->Receive()) client->DeallocatePacket(p);
        // Without the first test, 0 acknowledgements would satisfy 0 parts at once.
        // Acknowledgements of other reliable messages are counted as well, hence at least rather
        // than exactly.
        return partCount() > 0 && count(isAck) >= partCount();
    }));
    // The logger is declared after the peers and so destroyed before them; it must be detached
    // while it still exists.
    client->DetachPlugin(&logger);
    int parts = 0;
    for (const std::string &line : logger.Lines()) {
        const std::vector<std::string> f = Fields(line);
        ASSERT_EQ(f.size(), 16u) << line;
        if (!isPart(f)) continue;
        ++parts;
        EXPECT_EQ(f[2], "Nrm");
        EXPECT_GE(std::atoi(f[12].c_str()), 5) << line;                               // SPCO
        // Part numbers count from 0, so with 5 parts the highest is 4.
        EXPECT_LT(std::atoi(f[11].c_str()), std::atoi(f[12].c_str())) << line;          // SPIN
        EXPECT_EQ(f[9], server.Address().ToString()) << line;
    }
    EXPECT_GE(parts, 5);
}

std::string FileText(const PacketFileLogger &logger) { return ReadFile(logger.GetFileName()); }

// Every logger on both sides of a connection made with a password: the
// handshake is logged, the password never.
TEST(PacketLoggerTraffic, PasswordAppearsInNoLoggersOutput) {
    // Holds no comma or quote, so CSV quoting could not change it and a plain search would find it
    // in any output.
    const std::string password = "kelvor-secret-7f3a";
    struct Loggers {
        PacketLogger standardOutput;
        PacketFileLogger file;
        ThreadsafePacketLogger threadsafe;
        PacketOutputWindowLogger outputWindow;
        PacketConsoleLogger console;
        // The pointers lead into the struct itself, which is declared outside the peers' scope and
        // so outlives them.
        std::vector<PluginInterface2 *> All() { return {&standardOutput, &file, &threadsafe, &outputWindow, &console}; }
    } serverLoggers, clientLoggers;
    const std::string prefix = "PacketLoggerPassword_" + std::to_string(GetTimeUS());
    ASSERT_TRUE(serverLoggers.file.StartLogAt((prefix + "_server").c_str(), 1));
    ASSERT_TRUE(clientLoggers.file.StartLogAt((prefix + "_client").c_str(), 1));

    // Capture starts before the peers exist, so the whole handshake falls within it.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        LoopbackPeer server, client;
        // Set before the client connects, so that the handshake has to carry the password.
        server->SetIncomingPassword(password.data(), static_cast<int>(password.size()));
        for (PluginInterface2 *logger : serverLoggers.All()) server->AttachPlugin(logger);
        for (PluginInterface2 *logger : clientLoggers.All()) client->AttachPlugin(logger);
        EXPECT_TRUE(ConnectPeers(client.Get(), server.Get(), server.Port(), password.data(),
                                 static_cast<int>(password.size())));
        EXPECT_TRUE(Deliver(client.Get(), server.Get(), Message(ID_USER_PACKET_ENUM, 40), server.Address()));
        // Both peers shut down while the loggers are still attached, so lines written on closing
        // are searched too.
        client->Shutdown(300);
        server->Shutdown(0);
        for (PluginInterface2 *logger : serverLoggers.All()) server->DetachPlugin(logger);
        for (PluginInterface2 *logger : clientLoggers.All()) client->DetachPlugin(logger);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string serverFile = FileText(serverLoggers.file), clientFile = FileText(clientLoggers.file);
    serverLoggers.file.StopLog();
    clientLoggers.file.StopLog();
    // The name is still asked for after StopLog, so this relies on the logger keeping it.
    EXPECT_TRUE(Platform::RemoveFile(serverLoggers.file.GetFileName()));
    EXPECT_TRUE(Platform::RemoveFile(clientLoggers.file.GetFileName()));

    std::vector<std::pair<const char *, const std::string *>> outputs = {
        {"standard output", &out}, {"server file", &serverFile}, {"client file", &clientFile}};
#if !defined(_WIN32) // elsewhere the output window is the debugger's
    outputs.push_back({"standard error", &err});
#endif
    for (const auto &output : outputs) {
        SCOPED_TRACE(output.first);
        // Guards the next check: an output that logged nothing would also lack the password. The
        // commas on both sides demand the whole field, so ID_CONNECTION_REQUEST_ACCEPTED does not
        // count.
        EXPECT_NE(output.second->find(",ID_CONNECTION_REQUEST,"), std::string::npos);
        EXPECT_EQ(output.second->find(password), std::string::npos);
    }
}

// ---------------------------------------------------------------- threads

// Keeps what the thread-safe logger writes: on the thread that calls Receive.
class QueuedLineCatcher : public ThreadsafePacketLogger {
  public:
    void WriteLog(const char *line) override {
        // Shows that queued lines are written by the receiving thread alone; lines needs no lock
        // for the same reason.
        EXPECT_EQ(std::this_thread::get_id(), receiver);
        lines.emplace_back(line);
    }
    // Initialised on the thread that constructs the logger, so that thread must also be the one
    // that calls Receive.
    std::thread::id receiver = std::this_thread::get_id();
    std::vector<std::string> lines;
};

// Two application threads ping while the connection carries messages (lines
// from the update thread): every line arrives whole, each ping once.
TEST(PacketLoggerThreads, ThreadsafeLoggerTakesLinesFromSeveralThreads) {
    const int PINGS = 10000;
    LoopbackPeer server, client;
    QueuedLineCatcher logger;
    client->AttachPlugin(&logger);
    ASSERT_TRUE(ConnectPeers(client.Get(), server.Get(), server.Port()));
    std::atomic<int> running{2};
    const auto pinger = [&] {
        for (int i = 0; i < PINGS; ++i) client->Ping("127.0.0.1", server.Port(), false);
        // Lowered only after a thread's last ping, so the loop below keeps traffic running until
        // both are done.
        --running;
    };
    std::thread first(pinger), second(pinger);
    const std::vector<unsigned char> message = Message(ID_USER_PACKET_ENUM, 20);
    while (running.load() > 0) {
        client->Send(reinterpret_cast<const char *>(message.data()), static_cast<int>(message.size()), PRIORITY_HIGH,
                     DELIVER_RELIABLE_ORDERED, 0, server.Address(), false);
        DrivePeers();
        // Receiving is what writes the queued lines out, so the client is drained on every round
        // while the pingers fill the queue.
        for (Packet *p = client->Receive(); p != nullptr; p = client->Receive()) client->DeallocatePacket(p);
        for (Packet *p = server->Receive(); p != nullptr; p = server->Receive()) server->DeallocatePacket(p);
        Pause(1);
    }
    first.join();
    second.join();
    // Counts only pings logged as sent datagrams, which leaves out every other kind of line. It
    // reads lines without a lock, on the receiving thread.
    const auto pings = [&] {
        int n = 0;
        for (const std::string &line : logger.lines)
            if (line.find(",Snd,Raw,") != std::string::npos && line.find(",ID_UNCONNECTED_PING,") != std::string::npos)
                ++n;
        return n;
    };
    // Lines may still be queued after the threads have ended. The result is not needed: the exact
    // comparison below fails if lines are missing after the wait, and also if there are more than
    // 20000.
    WaitFor([&] {
        if (Packet *p = client->Receive()) client->DeallocatePacket(p);
        return pings() >= 2 * PINGS;
    });
    client->DetachPlugin(&logger);
    EXPECT_EQ(pings(), 2 * PINGS);
    EXPECT_EQ(logger.GetDroppedLineCount(), 0u);
    bool messagesSeen = false;
    for (const std::string &line : logger.lines) {
        const std::vector<std::string> f = Fields(line);
        // Two lines run together or one cut short would show up as a wrong number of fields or a
        // wrong direction.
        ASSERT_EQ(f.size(), 16u) << line;
        EXPECT_TRUE(f[1] == "Snd" || f[1] == "Rcv") << line;
        messagesSeen = messagesSeen || (f[1] == "Snd" && f[2] == "Nrm" && f[5] == "134");
    }
    // Proves that the connection's own messages were logged in the same run, not just the pings.
    EXPECT_TRUE(messagesSeen);
}

// ---------------------------------------------------------------- other outputs

// On Windows the lines go to the debugger (WINEDEBUG=+debugstr shows them
// under Wine); elsewhere to standard error.
TEST(PacketLoggerOutputs, OutputWindowLoggerWritesTheDebuggerOutput) {
    // Has no peer, and the line's time and address vary, so only its start and its end are
    // compared.
    PacketOutputWindowLogger logger;
#if defined(_WIN32)
    logger.WriteMiscellaneous("Note", "a line for the output window");
    GTEST_SKIP() << "the line went to the debugger output, which a test cannot read";
#else
    testing::internal::CaptureStderr();
    logger.WriteMiscellaneous("Note", "a line for the output window");
    const std::string err = testing::internal::GetCapturedStderr();
    const std::vector<std::string> lines = Lines(err);
    ASSERT_EQ(lines.size(), 1u) << err;
    EXPECT_EQ(lines[0].substr(0, 10), ",Lcl,Note,");
    const std::string ending = ",a line for the output window\n";
    // Keeps the subtraction below from wrapping around if the output is shorter than the ending.
    ASSERT_GE(err.size(), ending.size());
    // Compares the raw output, newline included, because Lines drops blank lines and would not
    // notice a second newline.
    EXPECT_EQ(err.substr(err.size() - ending.size()), ending);
#endif
}

TEST(PacketLoggerOutputs, NatDebugSinksWriteNatLines) {
    LoopbackPeer facilitator, client;
    LineCatcher logger;
    // The logger gets the peer but is not attached as a plugin, so the connection's traffic stays
    // out of it and exactly three lines can be demanded.
    logger.SetKelPeerInterface(client.Get());
    NatPunchthroughDebugInterface_PacketLogger clientSink(&logger);
    NatPunchthroughServerDebugInterface_PacketLogger serverSink(&logger);
    NatPunchthroughClient punch;
    // Set before connecting, because the first expected line is written when the connection is
    // made.
    punch.SetDebugInterface(&clientSink);
    client->AttachPlugin(&punch);
    ASSERT_TRUE(ConnectPeers(client.Get(), facilitator.Get(), facilitator.Port()));
    punch.FindRouterPortStride(facilitator.Address());
    // Handed straight to the server sink, which shares the logger with the client sink; the text
    // must come through unchanged.
    serverSink.OnServerMessage("Sending ID_NAT_CONNECT_AT_TIME to recipient systemAddress 1.2.3.4|5 guid 6");
    NatPunchthroughDebugInterface_PacketLogger unset;
    unset.OnClientMessage("dropped: no logger"); // nothing to write to
    // The plugin is destroyed before the peer, being declared later, so it is detached first.
    client->DetachPlugin(&punch);

    const std::vector<std::string> lines = logger.Lines();
    ASSERT_EQ(lines.size(), 3u);
    for (const std::string &line : lines) {
        const std::vector<std::string> f = Fields(line);
        ASSERT_EQ(f.size(), 16u) << line;
        EXPECT_EQ(f[1], "Lcl");
        EXPECT_EQ(f[2], "Nat");
    }
    // Over loopback no router changes the port, so the external port is the client's own.
    EXPECT_EQ(Fields(lines[0])[15],
              "OnNewConnection mostRecentExternalPort first time set to " + std::to_string(client.Port()));
    EXPECT_EQ(Fields(lines[1])[15], std::string("Calculating port stride from ") + facilitator.Address().ToString());
    EXPECT_EQ(Fields(lines[2])[15], "Sending ID_NAT_CONNECT_AT_TIME to recipient systemAddress 1.2.3.4|5 guid 6");
}

} // namespace
