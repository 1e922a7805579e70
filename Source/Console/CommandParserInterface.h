/// \file
/// The base of every console command parser. A parser names itself, keeps
/// the commands it understands (name, help text, parameter count) and runs
/// the ones the console routes to it, answering through the transport.
#pragma once

#include "KelvorExport.h"

#include "DS_OrderedList.h"
#include "KelvorTypes.h"

namespace Kelvor {

class TransportInterface;

/// One command a parser understands. Both texts are kept by pointer: they
/// must live as long as the parser (literals do).
struct RegisteredCommand {
    const char *command;
    const char *commandHelp;
    unsigned char parameterCount;
};

/// A parameterCount that takes any number of parameters.
constexpr unsigned char VARIABLE_NUMBER_OF_PARAMETERS = 255;

/// Orders command names without regard to case.
KELVOR_API int RegisteredCommandComp(const char *const &key, const RegisteredCommand &data);

class KELVOR_API CommandParserInterface {
  public:
    CommandParserInterface() = default;
    virtual ~CommandParserInterface() = default;
    CommandParserInterface(const CommandParserInterface &) = delete;
    CommandParserInterface &operator=(const CommandParserInterface &) = delete;

    /// The parser's name; the console keeps names unique without regard to case.
    virtual const char *GetName() const = 0;
    /// A user arrived (after the console password, when one is set).
    virtual void OnNewIncomingConnection(const SystemAddress &systemAddress, TransportInterface *transport);
    /// A user the parser was told of left.
    virtual void OnConnectionLost(const SystemAddress &systemAddress, TransportInterface *transport);
    /// Sends the parser's help text to the user.
    virtual void SendHelp(TransportInterface *transport, const SystemAddress &systemAddress) = 0;
    /// Runs a registered command. command is the registered name;
    /// parameterList holds numParameters tokens (then a null pointer);
    /// originalString is the whole line as typed (at most 2047 bytes).
    virtual bool OnCommand(const char *command, unsigned numParameters, char **parameterList,
                           TransportInterface *transport, const SystemAddress &systemAddress,
                           const char *originalString) = 0;
    /// The console's transport changed (or was set).
    virtual void OnTransportChange(TransportInterface *transport);
    /// Looks command up without regard to case; when found copies its entry.
    virtual bool GetRegisteredCommand(const char *command, RegisteredCommand *rc);
    /// The registered names, separated by ", ", then "\r\n" (or "No registered commands\r\n").
    virtual void SendCommandList(TransportInterface *transport, const SystemAddress &systemAddress);
    /// Adds a command in name order; a name already registered (in any case) is ignored.
    virtual void RegisterCommand(unsigned char parameterCount, const char *command, const char *commandHelp);

    // Answers in the forms every parser shares, to the given user.

    /// "<command> returned true." or "... false."
    virtual void ReturnResult(bool res, const char *command, TransportInterface *transport,
                              const SystemAddress &systemAddress);
    /// "<command> returned <res>."
    virtual void ReturnResult(const char *res, const char *command, TransportInterface *transport,
                              const SystemAddress &systemAddress);
    /// "<command> returned <user's IP> <res's IP>:<res's port>"
    virtual void ReturnResult(SystemAddress res, const char *command, TransportInterface *transport,
                              const SystemAddress &systemAddress);
    /// "<command> returned <res>."
    virtual void ReturnResult(int res, const char *command, TransportInterface *transport,
                              const SystemAddress &systemAddress);
    /// "Successfully called <command>."
    virtual void ReturnResult(const char *command, TransportInterface *transport, const SystemAddress &systemAddress);

    /// Splits str in place: every delineator outside a toggled stretch, every
    /// delineatorToggle and every line break becomes a zero byte; then a
    /// pointer to each non-empty run goes into parameterList (at most
    /// parameterListLength of them, then a null pointer: the list holds
    /// parameterListLength + 1 entries) and their count into *numParameters.
    static void ParseConsoleString(char *str, char delineator, unsigned char delineatorToggle,
                                   unsigned *numParameters, char **parameterList, unsigned parameterListLength);
    /// strcmp without regard to (ASCII) case.
    static int CompareIgnoringCase(const char *a, const char *b);

  protected:
    DataStructures::OrderedList<const char *, RegisteredCommand, RegisteredCommandComp> registeredCommands;
};

} // namespace Kelvor
