#include "UDPForwarder.h"

#include "GetTime.h"
#include "KelMemoryOverride.h"
#include "KelPlatform.h"
#include "WSAStartupSingleton.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

namespace Kelvor {

namespace {

// The longest the thread sleeps when no forwarding is about to expire: it
// wakes for datagrams and commands anyway.
const TimeMS LONGEST_WAIT_MS = 1000;
// Datagrams one entry relays per wake before the others get their turn.
const int DATAGRAMS_PER_TURN = 64;

Platform::IPv4Endpoint EndpointOf(const SystemAddress &address) {
    return Platform::IPv4Endpoint{address.address.ip, address.address.port};
}

SystemAddress AddressOf(const Platform::IPv4Endpoint &endpoint) {
    SystemAddress address;
    address.address.ip = endpoint.address;
    address.SetPortNetworkOrder(endpoint.port);
    return address;
}

uint32_t LoopbackIp() {
    const unsigned char bytes[4] = {127, 0, 0, 1};
    uint32_t ip;
    std::memcpy(&ip, bytes, sizeof(ip));
    return ip;
}

} // namespace

const char *UDPForwarderResultName(int result) {
    switch (result) {
    case UDPFORWARDER_FORWARDING_ALREADY_EXISTS: return "UDPFORWARDER_FORWARDING_ALREADY_EXISTS";
    case UDPFORWARDER_NO_SOCKETS: return "UDPFORWARDER_NO_SOCKETS";
    case UDPFORWARDER_BIND_FAILED: return "UDPFORWARDER_BIND_FAILED";
    case UDPFORWARDER_INVALID_PARAMETERS: return "UDPFORWARDER_INVALID_PARAMETERS";
    case UDPFORWARDER_NOT_RUNNING: return "UDPFORWARDER_NOT_RUNNING";
    case UDPFORWARDER_SUCCESS: return "UDPFORWARDER_SUCCESS";
    default: return "unknown";
    }
}

// One forwarding, owned by the thread.
struct UDPForwarder::ForwardEntry {
    SystemAddress configuredSource, configuredDestination;
    // The exact addresses seen on each side; unassigned until learned.
    SystemAddress actualSource, actualDestination;
    Platform::SocketHandle socket = Platform::INVALID_SOCKET_HANDLE;
    unsigned short localPort = 0;
    TimeMS lastForwardTime = 0;
    unsigned int idleTimeoutMS = 0;

    bool Matches(const SystemAddress &a, const SystemAddress &b) const {
        return (configuredSource == a && configuredDestination == b) ||
               (configuredSource == b && configuredDestination == a);
    }

    // Which side a datagram came from: 1 source, 2 destination, 0 a stranger.
    // An exact address goes first: the learned one, then (for a side not yet
    // learned) the configured one, so that two endpoints behind one NAT,
    // sharing its IP address, are told apart by their ports. Only then does
    // the IP address alone stand for a side not yet learned, whose NAT may
    // have given it another port.
    int SideOf(const SystemAddress &from) const {
        const bool sourceKnown = actualSource != UNASSIGNED_SYSTEM_ADDRESS;
        const bool destinationKnown = actualDestination != UNASSIGNED_SYSTEM_ADDRESS;
        if (sourceKnown && from == actualSource) return 1;
        if (destinationKnown && from == actualDestination) return 2;
        if (!sourceKnown && from == configuredSource) return 1;
        if (!destinationKnown && from == configuredDestination) return 2;
        if (!sourceKnown && from.EqualsExcludingPort(configuredSource)) return 1;
        if (!destinationKnown && from.EqualsExcludingPort(configuredDestination)) return 2;
        return 0;
    }
};

UDPForwarder *UDPForwarder::GetInstance() { return KelNew<UDPForwarder>(_FILE_AND_LINE_); }

void UDPForwarder::DestroyInstance(UDPForwarder *forwarder) { KelDelete(forwarder, _FILE_AND_LINE_); }

UDPForwarder::UDPForwarder()
    : running(false), threadRunning(false), nextInputId(0), maxForwardEntries(DEFAULT_MAX_FORWARD_ENTRIES),
      usedEntries(0), wakeSocket(Platform::INVALID_SOCKET_HANDLE), wakeAddress(0), wakePort(0), thread(nullptr) {
    WSAStartupSingleton::AddRef();
}

UDPForwarder::~UDPForwarder() {
    Shutdown();
    WSAStartupSingleton::Deref();
}

bool UDPForwarder::Startup() {
    {
        std::lock_guard<std::mutex> hold(commandMutex);
        if (running) return true;
    }
    wakeSocket = Platform::SocketOpen(Platform::SOCKET_KIND_DATAGRAM, 0);
    Platform::IPv4Endpoint self{LoopbackIp(), 0};
    if (wakeSocket == Platform::INVALID_SOCKET_HANDLE || !Platform::SocketBind(wakeSocket, self) ||
        !Platform::SocketLocalEndpoint(wakeSocket, &self) || !Platform::SocketSetNonBlocking(wakeSocket, true)) {
        Platform::SocketClose(wakeSocket);
        wakeSocket = Platform::INVALID_SOCKET_HANDLE;
        return false;
    }
    wakeAddress = self.address;
    wakePort = self.port;
    {
        std::lock_guard<std::mutex> hold(commandMutex);
        running = true;
        threadRunning = true;
    }
    if (!Platform::StartThread(&UDPForwarder::ThreadMain, this, Platform::NormalThreadPriority(), true, &thread)) {
        std::lock_guard<std::mutex> hold(commandMutex);
        running = false;
        threadRunning = false;
        thread = nullptr;
        Platform::SocketClose(wakeSocket);
        wakeSocket = Platform::INVALID_SOCKET_HANDLE;
        return false;
    }
    return true;
}

void UDPForwarder::Shutdown() {
    {
        std::lock_guard<std::mutex> hold(commandMutex);
        if (!running) return;
        running = false;
    }
    Wake();
    Platform::JoinThread(thread);
    thread = nullptr;
    // Joined: nothing else touches the entries now.
    while (!forwardList.empty()) Close(static_cast<unsigned int>(forwardList.size() - 1));
    Platform::SocketClose(wakeSocket);
    wakeSocket = Platform::INVALID_SOCKET_HANDLE;
    std::lock_guard<std::mutex> hold(commandMutex);
    // Sends for sockets that are gone mean nothing, and every caller of a
    // start command left has been answered UDPFORWARDER_NOT_RUNNING.
    startCommands.clear();
    sendCommands.clear();
    usedEntries = 0;
}

bool UDPForwarder::IsRunning() const {
    std::lock_guard<std::mutex> hold(commandMutex);
    return running && threadRunning;
}

void UDPForwarder::SetMaxForwardEntries(unsigned short maxEntries) {
    std::lock_guard<std::mutex> hold(commandMutex);
    maxForwardEntries = maxEntries;
}

unsigned short UDPForwarder::GetMaxForwardEntries() const {
    std::lock_guard<std::mutex> hold(commandMutex);
    return maxForwardEntries;
}

int UDPForwarder::GetUsedForwardEntries() const {
    std::lock_guard<std::mutex> hold(commandMutex);
    return usedEntries;
}

void UDPForwarder::Wake() {
    if (wakeSocket == Platform::INVALID_SOCKET_HANDLE) return;
    const char byte = 0;
    Platform::SocketSendTo(wakeSocket, &byte, 1, Platform::IPv4Endpoint{wakeAddress, wakePort});
}

UDPForwarderResult UDPForwarder::StartForwarding(SystemAddress source, SystemAddress destination,
                                                 unsigned int idleTimeoutMS, const char *forceHostAddress,
                                                 unsigned short, unsigned short *forwardingPort,
                                                 unsigned int *forwardingSocket) {
    if (idleTimeoutMS == 0 || idleTimeoutMS > MAX_IDLE_TIMEOUT_MS || source == UNASSIGNED_SYSTEM_ADDRESS ||
        destination == UNASSIGNED_SYSTEM_ADDRESS)
        return UDPFORWARDER_INVALID_PARAMETERS;
    StartCommand command;
    command.source = source;
    command.destination = destination;
    command.idleTimeoutMS = idleTimeoutMS;
    command.forceHostAddress[0] = '\0';
    if (forceHostAddress != nullptr) {
        if (std::strlen(forceHostAddress) >= sizeof(command.forceHostAddress)) return UDPFORWARDER_INVALID_PARAMETERS;
        std::strcpy(command.forceHostAddress, forceHostAddress);
    }

    std::unique_lock<std::mutex> hold(commandMutex);
    if (!running || !threadRunning) return UDPFORWARDER_NOT_RUNNING;
    command.inputId = nextInputId++;
    startCommands.push_back(command);
    hold.unlock();
    Wake();
    hold.lock();

    const unsigned int inputId = command.inputId;
    auto answer = answers.end();
    answered.wait(hold, [&] {
        answer = std::find_if(answers.begin(), answers.end(),
                              [inputId](const StartAnswer &a) { return a.inputId == inputId; });
        return answer != answers.end() || !threadRunning || !running;
    });
    if (answer == answers.end()) {
        // The thread stopped first: the command must not open a forwarding
        // nobody knows of when it starts again.
        startCommands.erase(std::remove_if(startCommands.begin(), startCommands.end(),
                                           [inputId](const StartCommand &c) { return c.inputId == inputId; }),
                            startCommands.end());
        return UDPFORWARDER_NOT_RUNNING;
    }
    const StartAnswer result = *answer;
    answers.erase(answer);
    if (result.result == UDPFORWARDER_SUCCESS || result.result == UDPFORWARDER_FORWARDING_ALREADY_EXISTS) {
        if (forwardingPort != nullptr) *forwardingPort = result.forwardingPort;
        if (forwardingSocket != nullptr) *forwardingSocket = result.forwardingSocket;
    }
    return result.result;
}

void UDPForwarder::StopForwarding(SystemAddress source, SystemAddress destination) {
    {
        std::lock_guard<std::mutex> hold(commandMutex);
        if (!running) return;
        stopCommands.push_back(StopCommand{source, destination});
    }
    Wake();
}

bool UDPForwarder::SendFromForwarding(unsigned short forwardingPort, const SystemAddress &to, const char *data,
                                      unsigned int length) {
    if (length > static_cast<unsigned int>(MAX_DATAGRAM_BYTES) || (data == nullptr && length > 0)) return false;
    {
        std::lock_guard<std::mutex> hold(commandMutex);
        if (!running || sendCommands.size() >= MAX_QUEUED_SENDS) return false;
        SendCommand command;
        command.forwardingPort = forwardingPort;
        command.to = to;
        command.data.assign(data, data + length);
        sendCommands.push_back(std::move(command));
    }
    Wake();
    return true;
}

// ---------------------------------------------------------------- the thread

void UDPForwarder::ThreadMain(void *forwarder) { static_cast<UDPForwarder *>(forwarder)->Run(); }

void UDPForwarder::Run() {
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(commandMutex);
            if (!running) break;
        }
        const TimeMS now = GetTimeMS();
        TakeCommands(now);
        ExpireIdle(now);
        WaitForWork(GetTimeMS());
    }
    std::lock_guard<std::mutex> hold(commandMutex);
    threadRunning = false;
    answered.notify_all();
}

// Sleeps in the socket wait until a datagram arrives on an entry or the
// wake-up socket, or the next entry is due to expire; then relays what came.
void UDPForwarder::WaitForWork(TimeMS now) {
    TimeMS wait = LONGEST_WAIT_MS;
    for (const ForwardEntry *entry : forwardList) {
        const TimeMS idle = ElapsedMS(now, entry->lastForwardTime);
        const TimeMS left = idle >= entry->idleTimeoutMS ? 0 : entry->idleTimeoutMS - idle;
        wait = std::min(wait, left + 1);
    }
    std::vector<Platform::SocketHandle> &sockets = pollSockets;
    sockets.clear();
    sockets.push_back(wakeSocket);
    for (const ForwardEntry *entry : forwardList) sockets.push_back(entry->socket);
    if (pollCapacity < sockets.size()) {
        pollCapacity = sockets.size() * 2;
        pollReadable.reset(new bool[pollCapacity]);
    }
    bool *readable = pollReadable.get();
    const int ready = Platform::SocketPoll(sockets.data(), static_cast<int>(sockets.size()), readable, nullptr,
                                           false, wait);
    if (ready <= 0) return;
    if (readable[0]) {
        char buffer[16];
        Platform::IPv4Endpoint from;
        while (Platform::SocketReceiveFrom(wakeSocket, buffer, sizeof(buffer), &from) >= 0) {
        }
    }
    const TimeMS relayTime = GetTimeMS();
    for (size_t i = 1; i < sockets.size(); ++i)
        if (readable[i]) RelayWaiting(forwardList[i - 1], relayTime);
}

void UDPForwarder::TakeCommands(TimeMS now) {
    std::unique_lock<std::mutex> hold(commandMutex);
    bool answeredAny = false;
    while (!startCommands.empty()) {
        const StartCommand command = startCommands.front();
        startCommands.pop_front();
        const unsigned short limit = maxForwardEntries;
        hold.unlock();
        StartAnswer answer;
        if (forwardList.size() > limit) {
            answer = StartAnswer{0, 0, UDPFORWARDER_NO_SOCKETS, command.inputId};
        } else {
            answer = Open(command, now);
        }
        hold.lock();
        answer.inputId = command.inputId;
        answers.push_back(answer);
        answeredAny = true;
    }
    while (!stopCommands.empty()) {
        const StopCommand command = stopCommands.front();
        stopCommands.pop_front();
        unsigned int index = 0;
        if (FindPair(command.source, command.destination, &index) != nullptr) Close(index);
    }
    std::deque<SendCommand> sends;
    sends.swap(sendCommands);
    usedEntries = static_cast<int>(forwardList.size());
    if (answeredAny) answered.notify_all();
    hold.unlock();

    for (const SendCommand &send : sends) {
        for (const ForwardEntry *entry : forwardList) {
            if (entry->localPort != send.forwardingPort) continue;
            Platform::SocketSendTo(entry->socket, send.data.data(), static_cast<int>(send.data.size()),
                                   EndpointOf(send.to));
            break;
        }
    }
}

UDPForwarder::ForwardEntry *UDPForwarder::FindPair(const SystemAddress &a, const SystemAddress &b,
                                                   unsigned int *index) const {
    for (size_t i = 0; i < forwardList.size(); ++i) {
        if (!forwardList[i]->Matches(a, b)) continue;
        if (index != nullptr) *index = static_cast<unsigned int>(i);
        return forwardList[i];
    }
    return nullptr;
}

UDPForwarder::StartAnswer UDPForwarder::Open(const StartCommand &command, TimeMS now) {
    if (const ForwardEntry *existing = FindPair(command.source, command.destination, nullptr))
        return StartAnswer{existing->localPort, static_cast<unsigned int>(existing->socket),
                           UDPFORWARDER_FORWARDING_ALREADY_EXISTS, command.inputId};

    const StartAnswer bindFailed{0, 0, UDPFORWARDER_BIND_FAILED, command.inputId};
    Platform::IPv4Endpoint local{0, 0};
    if (command.forceHostAddress[0] != '\0') {
        SystemAddress host;
        // A dotted address only: the thread must not wait on a name lookup.
        if (NonNumericHostString(command.forceHostAddress) ||
            !host.FromStringExplicitPort(command.forceHostAddress, 0))
            return bindFailed;
        local.address = host.address.ip;
    }
    const Platform::SocketHandle socket = Platform::SocketOpen(Platform::SOCKET_KIND_DATAGRAM, 0);
    if (socket == Platform::INVALID_SOCKET_HANDLE) return bindFailed;
    Platform::IPv4Endpoint bound;
    if (!Platform::SocketBind(socket, local) || !Platform::SocketLocalEndpoint(socket, &bound) ||
        !Platform::SocketSetNonBlocking(socket, true)) {
        Platform::SocketClose(socket);
        return bindFailed;
    }
    Platform::SocketSetReceiveBufferSize(socket, SOCKET_RECEIVE_BUFFER_BYTES);
    Platform::SocketSetLingerOff(socket);

    ForwardEntry *entry = KelNew<ForwardEntry>(_FILE_AND_LINE_);
    if (entry == nullptr) {
        Platform::SocketClose(socket);
        return StartAnswer{0, 0, UDPFORWARDER_NO_SOCKETS, command.inputId};
    }
    entry->configuredSource = command.source;
    entry->configuredDestination = command.destination;
    entry->socket = socket;
    entry->localPort = AddressOf(bound).GetPort();
    entry->lastForwardTime = now;
    entry->idleTimeoutMS = command.idleTimeoutMS;
    forwardList.push_back(entry);
    return StartAnswer{entry->localPort, static_cast<unsigned int>(socket), UDPFORWARDER_SUCCESS, command.inputId};
}

void UDPForwarder::Close(unsigned int index) {
    ForwardEntry *entry = forwardList[index];
    Platform::SocketClose(entry->socket);
    KelDelete(entry, _FILE_AND_LINE_);
    forwardList[index] = forwardList.back();
    forwardList.pop_back();
}

void UDPForwarder::ExpireIdle(TimeMS now) {
    bool removed = false;
    for (size_t i = 0; i < forwardList.size();) {
        ForwardEntry *entry = forwardList[i];
        if (ElapsedMS(now, entry->lastForwardTime) > entry->idleTimeoutMS &&
            !GreaterThanMS(entry->lastForwardTime, now)) {
            Platform::SocketClose(entry->socket);
            KelDelete(entry, _FILE_AND_LINE_);
            forwardList.erase(forwardList.begin() + static_cast<std::ptrdiff_t>(i));
            removed = true;
        } else {
            ++i;
        }
    }
    if (!removed) return;
    std::lock_guard<std::mutex> hold(commandMutex);
    usedEntries = static_cast<int>(forwardList.size());
}

void UDPForwarder::RelayWaiting(ForwardEntry *entry, TimeMS now) {
    // Whatever waits, taken in batches (one system call each where the
    // platform can), up to a few batches before the other entries get their turn.
    static const int BATCH = 16;
    char buffers[BATCH][MAX_DATAGRAM_BYTES];
    Platform::ReceivedDatagram datagrams[BATCH];
    for (int i = 0; i < BATCH; ++i) {
        datagrams[i].buffer = buffers[i];
        datagrams[i].capacity = MAX_DATAGRAM_BYTES;
    }
    for (int turn = 0; turn < DATAGRAMS_PER_TURN / BATCH; ++turn) {
        const int count = Platform::SocketReceiveWaiting(entry->socket, datagrams, BATCH);
        if (count < 0) {
            std::printf("errno=%i\n", Platform::SocketLastError());
            return;
        }
        for (int i = 0; i < count; ++i) Relay(entry, datagrams[i], now);
        if (count < BATCH) return;
    }
}

void UDPForwarder::Relay(ForwardEntry *entry, const Platform::ReceivedDatagram &datagram, TimeMS now) {
    // Too long for the buffer: dropped whole, never relayed cut.
    if (datagram.length < 0) return;
    const SystemAddress from = AddressOf(datagram.from);
    const int side = entry->SideOf(from);
    if (side == 0) return; // a stranger: dropped without a trace
    SystemAddress to;
    if (side == 1) {
        if (entry->actualSource == UNASSIGNED_SYSTEM_ADDRESS) entry->actualSource = from;
        to = entry->actualDestination != UNASSIGNED_SYSTEM_ADDRESS ? entry->actualDestination
                                                                   : entry->configuredDestination;
    } else {
        if (entry->actualDestination == UNASSIGNED_SYSTEM_ADDRESS) entry->actualDestination = from;
        to = entry->actualSource != UNASSIGNED_SYSTEM_ADDRESS ? entry->actualSource : entry->configuredSource;
    }
    // Sent once, an empty datagram too: a send that reports 0 bytes has
    // sent what it was given.
    Platform::SocketSendTo(entry->socket, datagram.buffer, datagram.length, EndpointOf(to));
    entry->lastForwardTime = now;
}

} // namespace Kelvor
