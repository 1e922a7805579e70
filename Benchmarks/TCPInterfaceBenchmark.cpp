// Loopback throughput of the TCP interface against a plain socket pair in
// the same run, PacketizedTCP's rate of 100-byte messages, and the TCP
// interface over TLS (against an OpenSSL server thread of this program, with
// a certificate made for the run).
#include "KelPlatform.h"
#include "KelSleep.h"
#include "PacketizedTCP.h"
#include "TCPInterface.h"

#include <benchmark/benchmark.h>

#if defined(KELVOR_BENCH_TLS)
#include <openssl/ssl.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace Kelvor;

namespace {

// Each benchmark times moving a fixed load over loopback, 64 MiB or 100,000 messages, and an
// iteration ends once the receiving side has counted all of it, while connecting stays outside the
// timed loop. The plain sockets block and so need a writer thread, whereas the library interfaces
// are fed and drained by the benchmark thread alone. Connected builds the client and server pair,
// and Transfer drives the byte streams. For TLS, a TLSSink takes the server's place and its atomic
// counter stands in for received packets; it has to outlive the client whose closing ends its
// thread.
const size_t TRANSFER_BYTES = 64u * 1024u * 1024u;
// Divides TRANSFER_BYTES exactly, so 64 chunks make one transfer and Transfer queues not a byte
// more. That keeps one iteration's data from spilling into the count of the next.
const size_t CHUNK_BYTES = 1024u * 1024u;

// Takes the port in host order and returns the endpoint with it in network order. Port 0 asks the
// system to choose when the endpoint is bound.
Platform::IPv4Endpoint Loopback(unsigned short port) {
    SystemAddress address("127.0.0.1");
    address.SetPortHostOrder(port);
    return Platform::IPv4Endpoint{address.address.ip, address.GetPortNetworkOrder()};
}

// The reverse of the port conversion in Loopback: network order in, host order out.
unsigned short PortOf(const Platform::IPv4Endpoint &endpoint) {
    SystemAddress address;
    address.SetPortNetworkOrder(endpoint.port);
    return address.GetPort();
}

// A listening socket on 127.0.0.1 and a port the system chose.
Platform::SocketHandle Listen(unsigned short *port) {
    Platform::SocketHandle listener = Platform::SocketOpen(Platform::SOCKET_KIND_STREAM, 0);
    Platform::IPv4Endpoint bound{0, 0};
    Platform::SocketBind(listener, Loopback(0));
    Platform::SocketListen(listener, 4);
    // The bind asked for port 0, so the real number is known only by reading the local endpoint
    // back after binding.
    Platform::SocketLocalEndpoint(listener, &bound);
    *port = PortOf(bound);
    return listener;
}

// Two blocking sockets connected over loopback, with the system's default
// buffers: what any program gets without the library.
void BM_PlainSocketPair(benchmark::State &state) {
    unsigned short port = 0;
    const Platform::SocketHandle listener = Listen(&port);
    const Platform::SocketHandle sender = Platform::SocketOpen(Platform::SOCKET_KIND_STREAM, 0);
    // Connecting before accepting works on one thread because the system completes the handshake
    // for a listening socket, and the accept below then finds the connection waiting.
    Platform::SocketConnect(sender, Loopback(port));
    const Platform::SocketHandle receiver = Platform::SocketAccept(listener, nullptr);
    std::vector<char> out(CHUNK_BYTES, 'k'), in(CHUNK_BYTES);
    for (auto _ : state) {
        // Sending needs its own thread: 64 MiB is far more than the socket buffers normally hold,
        // so a single thread would block in the send with nobody reading.
        std::thread writer([&] {
            for (size_t sent = 0; sent < TRANSFER_BYTES;) {
                const int n = Platform::SocketSend(sender, out.data(), static_cast<int>(CHUNK_BYTES));
                if (n <= 0) break;
                sent += static_cast<size_t>(n);
            }
        });
        for (size_t received = 0; received < TRANSFER_BYTES;) {
            const int n = Platform::SocketReceive(receiver, in.data(), static_cast<int>(CHUNK_BYTES));
            if (n <= 0) break;
            received += static_cast<size_t>(n);
        }
        writer.join();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TRANSFER_BYTES));
    Platform::SocketClose(sender);
    Platform::SocketClose(receiver);
    Platform::SocketClose(listener);
}
// Wall-clock time is used because the writer thread's CPU time does not show in that of the
// benchmark thread.
BENCHMARK(BM_PlainSocketPair)->Unit(benchmark::kMillisecond)->UseRealTime();

// A server and a client of one kind, connected.
template <class Interface>
struct Connected {
    Interface *server = Interface::GetInstance();
    Interface *client = Interface::GetInstance();
    SystemAddress atClient, atServer;

    // Without TLS, returns only when both ends have reported the connection, so the timed loop
    // never includes the handshake. With TLS the client goes to tlsPort instead, and the caller
    // must compare atClient with UNASSIGNED_SYSTEM_ADDRESS to learn whether it connected.
    explicit Connected(bool tls = false, unsigned short tlsPort = 0, const char *trustFile = nullptr) {
        server->Start(0, 1, 1, TCPInterface::NORMAL_PRIORITY, 2, "127.0.0.1");
        client->Start(0, 0, 1);
        if (tls) {
            // The trust file has to be set before connecting, since the handshake checks the
            // certificate against it. The name "localhost" matches the one TLSSink puts in its
            // certificate.
            client->SetTLSTrust(trustFile, nullptr);
            atClient = client->ConnectTLS("127.0.0.1", tlsPort, true, "localhost");
            // Leaves before the waits below: this connection goes to another listener, so the
            // server here would never report it and the loop would not end.
            return;
        }
        atClient = client->Connect("127.0.0.1", server->GetListenPort(), true);
        while ((atServer = server->HasNewIncomingConnection()) == UNASSIGNED_SYSTEM_ADDRESS) KelSleep(0);
        while (client->HasCompletedConnectionAttempt() == UNASSIGNED_SYSTEM_ADDRESS) KelSleep(0);
    }
    ~Connected() {
        Interface::DestroyInstance(client);
        Interface::DestroyInstance(server);
    }
};

// A sender as a streaming application is one: it queues 1 MiB at a time,
// keeping at most QUEUED_BYTES waiting, while the receiver takes what came.
const unsigned int QUEUED_BYTES = 8u * 1024u * 1024u;

// Feeds and drains on the calling thread, polling without sleeping. Pass either a receiver, in
// which case delivered is not called and may be empty, or a null receiver and a delivered that
// returns the bytes arrived since this transfer began.
void Transfer(TCPInterface *sender, const SystemAddress &to, const std::vector<char> &chunk, TCPInterface *receiver,
              const std::function<size_t()> &delivered) {
    size_t queued = 0, received = 0;
    while (received < TRANSFER_BYTES) {
        // The limit is tested before a whole chunk is added, so with 7.5 MiB waiting one more
        // chunk still goes in and makes 8.5 MiB.
        if (queued < TRANSFER_BYTES && sender->GetOutgoingDataBufferSize(to) < QUEUED_BYTES) {
            sender->Send(chunk.data(), static_cast<unsigned int>(chunk.size()), to, false);
            queued += chunk.size();
        }
        if (receiver == nullptr) {
            // Assigned, not added, because delivered returns a running total.
            received = delivered();
            continue;
        }
        // Takes everything that has arrived before queueing more. Packet sizes need not match the
        // chunks sent, so only the sum of lengths counts.
        for (Packet *packet = receiver->Receive(); packet != nullptr; packet = receiver->Receive()) {
            received += packet->length;
            receiver->DeallocatePacket(packet);
        }
    }
}

void BM_TCPInterface(benchmark::State &state) {
    Connected<TCPInterface> pair;
    std::vector<char> chunk(CHUNK_BYTES, 'k');
    for (auto _ : state) Transfer(pair.client, pair.atClient, chunk, pair.server, nullptr);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TRANSFER_BYTES));
}
BENCHMARK(BM_TCPInterface)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PacketizedTCP100ByteMessages(benchmark::State &state) {
    const int messages = 100000;
    Connected<PacketizedTCP> pair;
    char message[100] = {0};
    for (auto _ : state) {
        // All 100,000 messages, 10 MB of payload, are queued before the first is taken, with no
        // limit on the queue as in Transfer. The loop below counts packets, one for each message.
        for (int i = 0; i < messages; ++i) pair.client->Send(message, sizeof(message), pair.atClient, false);
        for (int received = 0; received < messages;) {
            Packet *packet = pair.server->Receive();
            if (packet == nullptr) continue;
            ++received;
            pair.server->DeallocatePacket(packet);
        }
    }
    state.SetItemsProcessed(state.iterations() * messages);
}
BENCHMARK(BM_PacketizedTCP100ByteMessages)->Unit(benchmark::kMillisecond)->UseRealTime();

#if defined(KELVOR_BENCH_TLS)

// A TLS server thread that counts what it reads, with a certificate that
// openssl makes for the run in a temporary directory.
class TLSSink {
  public:
    bool Start() {
        char pattern[] = "/tmp/kelvor-bench-XXXXXX";
        // mkdtemp writes the chosen name into pattern, which must therefore be a writable array.
        // The directory member is set only on success, so the destructor removes nothing that was
        // not created here.
        if (mkdtemp(pattern) == nullptr) return false;
        directory = pattern;
        // The certificate signs itself, so cert.pem serves both as the server's certificate and as
        // the client's trust file. The key is left unencrypted so that loading it asks for no
        // passphrase.
        const std::string command = "openssl req -x509 -days 1 -subj /CN=localhost -addext subjectAltName=DNS:localhost "
                                    "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                                    directory + "/key.pem -out " + directory + "/cert.pem >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) return false;
        context = SSL_CTX_new(TLS_server_method());
        if (SSL_CTX_use_certificate_file(context, (directory + "/cert.pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(context, (directory + "/key.pem").c_str(), SSL_FILETYPE_PEM) != 1)
            return false;
        // The listener and port are set before the thread starts, because Serve uses the listener
        // at once and the caller reads the port as soon as Start returns.
        listener = Listen(&port);
        thread = std::thread([this] { Serve(); });
        return true;
    }
    ~TLSSink() {
        // Joined first because Serve uses the listener and the context released below. The join
        // returns only when the served connection has ended, so the client must be closed by then.
        if (thread.joinable()) thread.join();
        Platform::SocketClose(listener);
        if (context != nullptr) SSL_CTX_free(context);
        if (!directory.empty()) std::system(("rm -rf " + directory).c_str());
    }
    std::string TrustFile() const { return directory + "/cert.pem"; }
    unsigned short Port() const { return port; }
    // Atomic because Serve adds to it while the benchmark thread reads it. It grows over the whole
    // run and is not reset between iterations.
    std::atomic<size_t> received{0};

  private:
    // Serves a single connection and then returns. The read loop stops when SSL_read gives zero or
    // less, which is how the client's closing ends the thread.
    void Serve() {
        const Platform::SocketHandle connection = Platform::SocketAccept(listener, nullptr);
        SSL *ssl = SSL_new(context);
        SSL_set_fd(ssl, static_cast<int>(connection));
        if (SSL_accept(ssl) == 1) {
            std::vector<char> buffer(CHUNK_BYTES);
            for (int n; (n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()))) > 0;)
                received.fetch_add(static_cast<size_t>(n));
        }
        SSL_free(ssl);
        // SSL_free does not close a descriptor given through SSL_set_fd, so the socket is closed
        // separately.
        Platform::SocketClose(connection);
    }

    std::string directory;
    SSL_CTX *context = nullptr;
    Platform::SocketHandle listener = Platform::INVALID_SOCKET_HANDLE;
    unsigned short port = 0;
    std::thread thread;
};

void BM_TCPInterfaceTLS(benchmark::State &state) {
    TLSSink sink;
    if (!sink.Start()) {
        state.SkipWithError("cannot start the TLS server");
        return;
    }
    const std::string trust = sink.TrustFile();
    size_t expected = 0;
    {
        Connected<TCPInterface> pair(true, sink.Port(), trust.c_str());
        if (pair.atClient == UNASSIGNED_SYSTEM_ADDRESS) {
            state.SkipWithError("the TLS connection failed");
            return;
        }
        std::vector<char> chunk(CHUNK_BYTES, 'k');
        for (auto _ : state) {
            // The sink's counter is cumulative, so each iteration subtracts what earlier ones
            // delivered. In the second, before is 64 MiB, and a counter at 96 MiB reads as 32 MiB
            // received.
            const size_t before = expected;
            expected += TRANSFER_BYTES;
            Transfer(pair.client, pair.atClient, chunk, nullptr, [&] { return sink.received.load() - before; });
        }
    } // the client closes, which ends the server thread
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TRANSFER_BYTES));
}
BENCHMARK(BM_TCPInterfaceTLS)->Unit(benchmark::kMillisecond)->UseRealTime();

#endif

} // namespace

BENCHMARK_MAIN();
