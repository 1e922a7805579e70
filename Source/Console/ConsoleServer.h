/// \file
/// A remote text console for administering a running application. The
/// console takes command lines from a transport (telnet, or text messages
/// over a peer connection), splits each into tokens, routes it to one of its
/// command parsers and lets the parser answer through the same transport.
///
/// Whoever reaches the transport can run every command of every parser, so
/// the transports accept only users on this host unless told otherwise, and
/// a console that others can reach sets a password (SetPassword): a new user
/// then gets only "Password: ", and no line reaches a parser before the
/// right one was typed.
#pragma once

#include "KelvorExport.h"

#include "DS_List.h"
#include "KelvorTypes.h"

#include <cstddef>

namespace Kelvor {

class CommandParserInterface;
class TransportInterface;

class KELVOR_API ConsoleServer {
  public:
    /// The longest line handed to parsers: longer ones keep their first bytes.
    static constexpr size_t MAX_LINE_LENGTH = 2047;
    /// Tokens a line is split into at most.
    static constexpr unsigned MAX_PARAMETERS = 20;

    static ConsoleServer *GetInstance();
    static void DestroyInstance(ConsoleServer *server);

    ConsoleServer();
    ~ConsoleServer();
    ConsoleServer(const ConsoleServer &) = delete;
    ConsoleServer &operator=(const ConsoleServer &) = delete;

    /// Stops the transport set before (and drops its parser), then starts
    /// this one on port (its meaning is the transport's) and tells every
    /// parser. Null does nothing. The transport is not owned.
    void SetTransportProvider(TransportInterface *transportInterface, unsigned short port);
    /// Adds a parser (not owned) unless it is null, already added, or named
    /// like one that is (without regard to case).
    void AddCommandParser(CommandParserInterface *commandParserInterface);
    /// Removes a parser; the last one added takes its place in the list.
    void RemoveCommandParser(CommandParserInterface *commandParserInterface);
    /// Takes new and departed users and every waiting line; call it regularly
    /// from the application's thread.
    void Update();
    /// Sent after every line (as it stands, not as a format); null or empty: none.
    void SetPrompt(const char *prompt);
    /// The password new users must type first; null or empty for none (the
    /// default). Users already in keep their access. The text is kept only
    /// in this object, never sent, shown or logged.
    void SetPassword(const char *password);

  private:
    struct User {
        SystemAddress address;
        bool admitted; // typed the password, or none was needed
    };

    void OnNewUser(const SystemAddress &address);
    void OnUserLost(const SystemAddress &address);
    void Welcome(const SystemAddress &address);
    void HandleLine(const Packet *line);
    void CheckPassword(const SystemAddress &address, const char *typed, size_t length);
    void RunCommand(unsigned count, char **tokens, const SystemAddress &sender, const char *original);
    void SendHelp(const SystemAddress &address);
    void SendTopicHelp(const char *topic, const SystemAddress &address);
    void ListParsers(const SystemAddress &address);
    void ShowPrompt(const SystemAddress &address);
    CommandParserInterface *ParserNamed(const char *name) const;
    User *FindUser(const SystemAddress &address);
    void ForgetUser(const SystemAddress &address);
    bool PasswordMatches(const char *typed, size_t length) const;
    void ApplyEchoDefault();

    TransportInterface *transport;
    DataStructures::List<CommandParserInterface *> parsers;
    char *prompt;
    char *password;
    size_t passwordLength;
    DataStructures::List<User> users;
};

} // namespace Kelvor
