// Helpers of the console tests: a transport held in memory, whose users the
// test makes arrive, type and leave, and which keeps what the console sent
// each of them; and a parser that records what it is asked to run.
#pragma once

#include "CommandParserInterface.h"
#include "KelvorTypes.h"
#include "TransportInterface.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace KelvorTest {

class MemoryTransport : public Kelvor::TransportInterface {
  public:
    ~MemoryTransport() override { Stop(); }

    bool Start(unsigned short, bool) override {
        ++starts;
        return true;
    }
    void Stop() override {
        for (Kelvor::Packet *packet : lines) DeallocatePacket(packet);
        lines.clear();
    }
    // Formats as printf does, so a text passed as a format shows here.
    KELVOR_PRINTF_FORMAT(3, 4) void Send(Kelvor::SystemAddress to, const char *format, ...) override {
        char text[4096];
        va_list arguments;
        va_start(arguments, format);
        const int length = std::vsnprintf(text, sizeof(text), format, arguments);
        va_end(arguments);
        if (length <= 0) return;
        const size_t kept = static_cast<size_t>(length) < sizeof(text) ? static_cast<size_t>(length) : sizeof(text) - 1;
        output[Key(to)].append(text, kept);
    }
    void CloseConnection(Kelvor::SystemAddress address) override {
        closed.push_back(address);
        departing.push_back(address);
    }
    Kelvor::Packet *Receive() override {
        if (lines.empty()) return nullptr;
        Kelvor::Packet *packet = lines.front();
        lines.pop_front();
        return packet;
    }
    void DeallocatePacket(Kelvor::Packet *packet) override {
        delete[] packet->data;
        delete packet;
    }
    Kelvor::SystemAddress HasNewIncomingConnection() override { return Next(&arriving); }
    Kelvor::SystemAddress HasLostConnection() override { return Next(&departing); }
    Kelvor::CommandParserInterface *GetCommandParser() override { return nullptr; }
    void SetEcho(const Kelvor::SystemAddress &address, bool on) override { echo[Key(address)] = on; }

    // The test's side.
    void Arrive(const Kelvor::SystemAddress &user) { arriving.push_back(user); }
    void Leave(const Kelvor::SystemAddress &user) { departing.push_back(user); }
    // A line of exactly these bytes (then a zero byte beyond length).
    void Type(const Kelvor::SystemAddress &user, const std::string &bytes) {
        Kelvor::Packet *packet = new Kelvor::Packet();
        packet->data = new unsigned char[bytes.size() + 1];
        std::memcpy(packet->data, bytes.data(), bytes.size());
        packet->data[bytes.size()] = 0;
        packet->length = static_cast<uint32_t>(bytes.size());
        packet->bitSize = packet->length * 8;
        packet->systemAddress = user;
        lines.push_back(packet);
    }
    // What the user was sent since the last call.
    std::string Take(const Kelvor::SystemAddress &user) {
        std::string text;
        text.swap(output[Key(user)]);
        return text;
    }
    bool EchoOf(const Kelvor::SystemAddress &user) const {
        const auto found = echo.find(Key(user));
        return found == echo.end() || found->second;
    }

    std::vector<Kelvor::SystemAddress> closed;
    int starts = 0;

  private:
    static std::string Key(const Kelvor::SystemAddress &address) { return address.ToString(true); }
    static Kelvor::SystemAddress Next(std::deque<Kelvor::SystemAddress> *queue) {
        if (queue->empty()) return Kelvor::UNASSIGNED_SYSTEM_ADDRESS;
        const Kelvor::SystemAddress address = queue->front();
        queue->pop_front();
        return address;
    }

    std::deque<Kelvor::Packet *> lines;
    std::deque<Kelvor::SystemAddress> arriving, departing;
    std::map<std::string, std::string> output;
    std::map<std::string, bool> echo;
};

// Registers "say" (any number of parameters) and "0" (one), and answers
// each call with "<command>[token][token]...\r\n".
class RecordingParser : public Kelvor::CommandParserInterface {
  public:
    explicit RecordingParser(const char *parserName = "Test") : name(parserName) {
        RegisterCommand(Kelvor::VARIABLE_NUMBER_OF_PARAMETERS, "say", "<words> - says them");
        RegisterCommand(1, "0", "<word> - a command named by a digit");
    }
    const char *GetName() const override { return name; }
    void SendHelp(Kelvor::TransportInterface *transport, const Kelvor::SystemAddress &to) override {
        transport->Send(to, "Test help.\r\n");
    }
    bool OnCommand(const char *command, unsigned count, char **parameters, Kelvor::TransportInterface *transport,
                   const Kelvor::SystemAddress &to, const char *original) override {
        std::string answer = command;
        for (unsigned i = 0; i < count; ++i) answer += std::string("[") + parameters[i] + "]";
        transport->Send(to, "%s\r\n", answer.c_str());
        originals.push_back(original);
        return true;
    }
    void OnNewIncomingConnection(const Kelvor::SystemAddress &, Kelvor::TransportInterface *) override { ++arrivals; }
    void OnConnectionLost(const Kelvor::SystemAddress &, Kelvor::TransportInterface *) override { ++departures; }

    std::vector<std::string> originals;
    int arrivals = 0;
    int departures = 0;

  private:
    const char *name;
};

} // namespace KelvorTest
