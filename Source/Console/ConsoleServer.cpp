/*
 * Runs a text console for remote users: it takes connections and lines from one transport and
 * routes commands to the registered parsers. Update drives everything on the caller's thread,
 * going through arrivals, lines and departures in that order. While a password is set, a user's
 * first line goes to CheckPassword, and only admitted users reach Welcome, the help texts and
 * RunCommand. The lists of users and parsers are shared by all these steps; the parsers and the
 * transport are used by pointer and never deleted here, so they must outlive their use.
 */
#include "ConsoleServer.h"

#include "CommandParserInterface.h"
#include "KelMemoryOverride.h"
#include "TransportInterface.h"

#include <cstring>

namespace Kelvor {

namespace {

// New users and departed ones taken per Update, and lines handled per
// Update: enough for any console, and a flood cannot hold the caller.
const unsigned int EVENTS_PER_UPDATE = 64;
// Lines over this count stay with the transport until the next Update.
const unsigned int LINES_PER_UPDATE = 256;

const char *const WELCOME = "Connected to remote command console.\r\nType 'help' for help.\r\n";
const char *const PASSWORD_PROMPT = "Password: ";
const char *const WRONG_PASSWORD = "Wrong password.\r\n";
const char *const UNKNOWN_COMMAND = "Unknown command:  Type 'help' for help.\r\n";

const char *const INSTRUCTIONS[] = {
    "\r\nINSTRUCTIONS:\r\n",
    "Enter commands on your keyboard, using spaces to delineate parameters.\r\n",
    "You can use quotation marks to toggle space delineation.\r\n",
    "You can connect multiple times from the same computer.\r\n",
    "You can direct commands to a parser by prefixing the parser name or number.\r\n",
    "COMMANDS:\r\n",
    "help                                        Show this display.\r\n",
    "help <ParserName>                           Show help on a particular parser.\r\n",
    "help <CommandName>                          Show help on a particular command.\r\n",
    "quit                                        Disconnects from the server.\r\n",
    "[<ParserName>]   <Command> [<Parameters>]   Execute a command\r\n",
    "[<ParserNumber>] <Command> [<Parameters>]   Execute a command\r\n",
};

// Overwrites memory that held a password, in a way the compiler keeps.
void Wipe(void *memory, size_t size) {
    // Writes through a volatile pointer must be carried out, whereas a plain memset just before
    // the memory is freed could be optimized away.
    volatile unsigned char *bytes = static_cast<volatile unsigned char *>(memory);
    for (size_t i = 0; i < size; ++i) bytes[i] = 0;
}

// The copy belongs to the caller, who releases it with KelDeleteArray. The result is null when
// there is no memory.
char *CopyText(const char *text, size_t length) {
    char *copy = KelNewArray<char>(length + 1, _FILE_AND_LINE_);
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

// A parser number: the leading digits' value, held at limit + 1 once it
// passes limit, so that no count of digits overflows.
unsigned int ParserNumber(const char *token, unsigned int limit) {
    unsigned int value = 0;
    for (; *token >= '0' && *token <= '9'; ++token) {
        value = value * 10 + static_cast<unsigned int>(*token - '0');
        // With a limit of 3, "12" reads 1, then 12, and returns 4, which the caller recognizes as
        // greater than the number of parsers.
        if (value > limit) return limit + 1;
    }
    // Reading stops at the first character that is no digit, so "2x" counts as 2.
    return value;
}

void SendParameterCountError(TransportInterface *transport, const SystemAddress &to, const RegisteredCommand &rc) {
    transport->Send(to, "Invalid parameter count.\r\n(%i parms): %s %s\r\n", rc.parameterCount, rc.command,
                    rc.commandHelp);
}

// A command registered with 2 parameters accepts exactly 2. The value 255 is taken by the variable
// marker, so it cannot serve as an exact count.
bool CountFits(const RegisteredCommand &rc, unsigned given) {
    return rc.parameterCount == VARIABLE_NUMBER_OF_PARAMETERS || given == rc.parameterCount;
}

} // namespace

// The instance belongs to the caller and goes back through DestroyInstance, which frees it with
// the matching KelDelete.
ConsoleServer *ConsoleServer::GetInstance() { return KelNew<ConsoleServer>(_FILE_AND_LINE_); }

void ConsoleServer::DestroyInstance(ConsoleServer *server) { KelDelete(server, _FILE_AND_LINE_); }

ConsoleServer::ConsoleServer() : transport(nullptr), prompt(nullptr), password(nullptr), passwordLength(0) {}

// The setters free both texts, and SetPassword also wipes its own. SetPassword then calls SetEcho
// on a transport that was set, so that transport must still exist here.
ConsoleServer::~ConsoleServer() {
    SetPrompt(nullptr);
    SetPassword(nullptr);
}

// ---------------------------------------------------------------- settings

void ConsoleServer::SetTransportProvider(TransportInterface *transportInterface, unsigned short port) {
    if (transportInterface == nullptr) return;
    // The old transport's own parser leaves the list before the transport stops, so that no
    // command is routed to it afterwards.
    if (transport != nullptr) {
        RemoveCommandParser(transport->GetCommandParser());
        transport->Stop();
    }
    users.Clear(false, _FILE_AND_LINE_);
    transport = transportInterface;
    // The echo default is in place before Start, so it already holds for the first user who
    // connects.
    ApplyEchoDefault();
    transport->Start(port, true);
    for (unsigned int i = 0; i < parsers.Size(); ++i) parsers[i]->OnTransportChange(transport);
    // This parser is added after the loop, because AddCommandParser itself tells a new parser of
    // the transport; it would otherwise hear of it twice.
    AddCommandParser(transport->GetCommandParser());
}

void ConsoleServer::AddCommandParser(CommandParserInterface *commandParserInterface) {
    if (commandParserInterface == nullptr) return;
    const char *name = commandParserInterface->GetName();
    for (unsigned int i = 0; i < parsers.Size(); ++i) {
        // A parser added twice, or one whose name is taken in any case, is ignored, since
        // ParserNamed could never reach the second of two equal names. Parsers without a name are
        // let in and can be chosen by number.
        if (parsers[i] == commandParserInterface) return;
        if (name != nullptr && parsers[i]->GetName() != nullptr &&
            CommandParserInterface::CompareIgnoringCase(name, parsers[i]->GetName()) == 0)
            return;
    }
    if (!parsers.Push(commandParserInterface, _FILE_AND_LINE_)) return;
    if (transport != nullptr) commandParserInterface->OnTransportChange(transport);
}

// The numbers users type are positions in this list, so a removal can change the number of a
// parser that stays.
void ConsoleServer::RemoveCommandParser(CommandParserInterface *commandParserInterface) {
    if (commandParserInterface == nullptr) return;
    for (unsigned int i = 0; i < parsers.Size(); ++i) {
        if (parsers[i] != commandParserInterface) continue;
        parsers.RemoveAtIndexFast(i);
        return;
    }
}

// The text is copied, so the caller may free its own. It must not point into the current prompt,
// which is freed first. Null or "" means no prompt.
void ConsoleServer::SetPrompt(const char *text) {
    KelDeleteArray(prompt, _FILE_AND_LINE_);
    prompt = text != nullptr && text[0] != '\0' ? CopyText(text, std::strlen(text)) : nullptr;
}

void ConsoleServer::SetPassword(const char *text) {
    if (password != nullptr) {
        Wipe(password, passwordLength);
        KelDeleteArray(password, _FILE_AND_LINE_);
    }
    password = nullptr;
    passwordLength = 0;
    if (text != nullptr && text[0] != '\0') {
        // A longer password is cut to the longest line HandleLine keeps. A user who types it in
        // full still matches, because the typed line is cut at the same place.
        const size_t length = strnlen(text, MAX_LINE_LENGTH);
        password = CopyText(text, length);
        if (password != nullptr) passwordLength = length;
    }
    // The password may be set before there is a transport; SetTransportProvider then applies the
    // echo default itself.
    if (transport != nullptr) ApplyEchoDefault();
}

// Users start without echo while a password is asked for, so that not even
// a password typed before the console took the user in is shown back.
void ConsoleServer::ApplyEchoDefault() { transport->SetEcho(UNASSIGNED_SYSTEM_ADDRESS, password == nullptr); }

// ---------------------------------------------------------------- update

// New users are greeted before any line is taken, so that what a user
// typed at once (piped input) is echoed and answered after the welcome;
// users who left are told to the parsers after their last lines, so that
// nothing those lines set up (a log subscription) outlives them.
void ConsoleServer::Update() {
    if (transport == nullptr) return;
    for (unsigned int i = 0; i < EVENTS_PER_UPDATE; ++i) {
        const SystemAddress address = transport->HasNewIncomingConnection();
        // The unassigned address means that nobody is waiting. Of 100 users arriving at once, 64
        // are taken now and 36 on the next Update.
        if (address == UNASSIGNED_SYSTEM_ADDRESS) break;
        OnNewUser(address);
    }
    for (unsigned int handled = 0; handled < LINES_PER_UPDATE; ++handled) {
        Packet *line = transport->Receive();
        if (line == nullptr) break;
        HandleLine(line);
        // The packet goes back only after HandleLine, which reads its data and, for a password
        // line, wipes it.
        transport->DeallocatePacket(line);
    }
    for (unsigned int i = 0; i < EVENTS_PER_UPDATE; ++i) {
        const SystemAddress address = transport->HasLostConnection();
        if (address == UNASSIGNED_SYSTEM_ADDRESS) break;
        OnUserLost(address);
    }
}

void ConsoleServer::OnNewUser(const SystemAddress &address) {
    // An address seen again is a new user: the one before it has left.
    if (FindUser(address) != nullptr) OnUserLost(address);
    const bool admitted = password == nullptr;
    // The entry is stored before Welcome runs, so the user is already known when the parsers hear
    // of the arrival.
    users.Push(User{address, admitted}, _FILE_AND_LINE_);
    if (admitted) {
        Welcome(address);
        return;
    }
    // Echo goes off before the prompt is sent, so that what the user types in answer is not shown.
    transport->SetEcho(address, false);
    transport->Send(address, "%s", PASSWORD_PROMPT);
}

void ConsoleServer::OnUserLost(const SystemAddress &address) {
    const User *user = FindUser(address);
    // The pointer leads into the users list, so the flag is read before ForgetUser removes the
    // entry. An address without an entry counts as admitted only when no password is set.
    const bool admitted = user != nullptr ? user->admitted : password == nullptr;
    ForgetUser(address);
    // Parsers hear only of users they were told of.
    if (!admitted) return;
    for (unsigned int i = 0; i < parsers.Size(); ++i) parsers[i]->OnConnectionLost(address, transport);
}

void ConsoleServer::Welcome(const SystemAddress &address) {
    // The parsers hear of the user first, so anything they send on arrival comes before the
    // welcome text.
    for (unsigned int i = 0; i < parsers.Size(); ++i) parsers[i]->OnNewIncomingConnection(address, transport);
    transport->Send(address, "%s", WELCOME);
    ListParsers(address);
    ShowPrompt(address);
}

void ConsoleServer::HandleLine(const Packet *line) {
    // Lines are copied before anything reads them: the copy ends within the
    // line whatever the transport put after it.
    char original[MAX_LINE_LENGTH + 1];
    // A packet without data is handled as an empty line, and the copy is cut so that its
    // terminator always fits.
    size_t length = line->data != nullptr ? line->length : 0;
    if (length > MAX_LINE_LENGTH) length = MAX_LINE_LENGTH;
    if (length > 0) std::memcpy(original, line->data, length);
    original[length] = '\0';
    // A zero byte inside the line ends it: from here on, length covers only the text before that
    // byte.
    length = std::strlen(original);

    const SystemAddress sender = line->systemAddress;
    const User *user = FindUser(sender);
    // A sender without an entry is treated as not admitted. The line is used as a password and
    // nothing else: it is neither split nor routed, and both copies of it are wiped before
    // returning.
    if (password != nullptr && (user == nullptr || !user->admitted)) {
        CheckPassword(sender, original, length);
        Wipe(original, sizeof(original));
        Wipe(line->data, line->length);
        return;
    }

    char tokenized[MAX_LINE_LENGTH + 1];
    // Splitting writes zero bytes into the text, so it works on a second copy, and original still
    // holds the whole line for OnCommand.
    std::memcpy(tokenized, original, length + 1);
    // The extra entry holds the null pointer that ends the list. The tokens point into this stack
    // buffer, so a parser must copy whatever it keeps after OnCommand returns.
    char *tokens[MAX_PARAMETERS + 1];
    unsigned count = 0;
    CommandParserInterface::ParseConsoleString(tokenized, ' ', '"', &count, tokens, MAX_PARAMETERS);
    if (count == 0) return;

    // Only "help" with at most one topic and "quit" alone are built in. "help a b" or "quit now"
    // goes to RunCommand like any other line, so a parser may define such forms.
    if (CommandParserInterface::CompareIgnoringCase(tokens[0], "help") == 0 && count <= 2) {
        if (count == 1) SendHelp(sender);
        else SendTopicHelp(tokens[1], sender);
    } else if (CommandParserInterface::CompareIgnoringCase(tokens[0], "quit") == 0 && count == 1) {
        transport->Send(sender, "Goodbye!\r\n");
        transport->CloseConnection(sender);
    } else {
        RunCommand(count, tokens, sender, original);
    }
    ShowPrompt(sender);
}

void ConsoleServer::CheckPassword(const SystemAddress &address, const char *typed, size_t length) {
    if (!PasswordMatches(typed, length)) {
        transport->Send(address, "%s", WRONG_PASSWORD);
        ForgetUser(address);
        transport->CloseConnection(address);
        return;
    }
    // The user may have no entry, since storing one in OnNewUser can fail, so an admitted entry is
    // added here.
    User *user = FindUser(address);
    if (user != nullptr) user->admitted = true;
    else users.Push(User{address, true}, _FILE_AND_LINE_);
    // Echo returns before Welcome, so that commands typed after the prompt are shown again.
    transport->SetEcho(address, true);
    Welcome(address);
}

// Every byte of the password is compared whatever the typed text, so the
// time taken tells nothing of where a guess went wrong.
bool ConsoleServer::PasswordMatches(const char *typed, size_t length) const {
    // Differences are gathered with OR, so a later match cannot clear an earlier mismatch. Against
    // "abc", "abd" leaves 'c' ^ 'd' = 7, and "abcd" matches in all three bytes but starts at 1 for
    // its length; both are refused.
    unsigned char difference = length == passwordLength ? 0 : 1;
    for (size_t i = 0; i < passwordLength; ++i) {
        const unsigned char given = i < length ? static_cast<unsigned char>(typed[i]) : 0;
        difference |= static_cast<unsigned char>(given ^ static_cast<unsigned char>(password[i]));
    }
    return difference == 0;
}

void ConsoleServer::RunCommand(unsigned count, char **tokens, const SystemAddress &sender, const char *original) {
    CommandParserInterface *selected = nullptr;
    bool invalidIndex = false;
    // A first token can name a parser only when a command follows it; a single token is always
    // looked up as a command.
    if (count > 1) {
        if (tokens[0][0] >= '0' && tokens[0][0] <= '9') {
            const unsigned int number = ParserNumber(tokens[0], parsers.Size());
            if (number > parsers.Size()) {
                transport->Send(sender, "Invalid index.\r\n");
                invalidIndex = true;
            } else if (number > 0) {
                selected = parsers[number - 1];
            }
        } else {
            selected = ParserNamed(tokens[0]);
        }
    }

    bool found = false;
    RegisteredCommand rc;
    if (selected != nullptr) {
        // A chosen parser is the only one asked; if it lacks the command, the others are not
        // tried.
        if (selected->GetRegisteredCommand(tokens[1], &rc)) {
            found = true;
            // The parser and command tokens are not parameters: "2 kick a b" has four tokens and
            // passes two, from tokens + 2 on.
            if (CountFits(rc, count - 2))
                selected->OnCommand(rc.command, count - 2, tokens + 2, transport, sender, original);
            else
                SendParameterCountError(transport, sender, rc);
        }
    } else if (!invalidIndex) {
        // Without a chosen parser, each one that registered the name runs the command, not just
        // the first. Here only the command's own token is taken off, so "kick a b" passes two
        // parameters.
        for (unsigned int i = 0; i < parsers.Size(); ++i) {
            if (!parsers[i]->GetRegisteredCommand(tokens[0], &rc)) continue;
            found = true;
            if (CountFits(rc, count - 1))
                parsers[i]->OnCommand(rc.command, count - 1, tokens + 1, transport, sender, original);
            else
                SendParameterCountError(transport, sender, rc);
        }
    }
    // A wrong parameter count still sets found, so the user gets that error without this text as
    // well.
    if (!found && parsers.Size() > 0) transport->Send(sender, "%s", UNKNOWN_COMMAND);
}

// ---------------------------------------------------------------- texts

void ConsoleServer::SendHelp(const SystemAddress &address) {
    // Send takes a format, so finished texts go through "%s"; a percent sign in them is then
    // printed as it stands.
    for (const char *line : INSTRUCTIONS) transport->Send(address, "%s", line);
    ListParsers(address);
}

void ConsoleServer::SendTopicHelp(const char *topic, const SystemAddress &address) {
    // A parser's name wins over a command of the same name.
    if (CommandParserInterface *parser = ParserNamed(topic)) {
        parser->SendHelp(transport, address);
        transport->Send(address, "COMMAND LIST:\r\n");
        parser->SendCommandList(transport, address);
        transport->Send(address, "\r\n");
        return;
    }
    RegisteredCommand rc;
    for (unsigned int i = 0; i < parsers.Size(); ++i) {
        if (!parsers[i]->GetRegisteredCommand(topic, &rc)) continue;
        if (rc.parameterCount == VARIABLE_NUMBER_OF_PARAMETERS)
            transport->Send(address, "(Variable parms): %s %s\r\n", rc.command, rc.commandHelp);
        else
            transport->Send(address, "(%i parms): %s %s\r\n", rc.parameterCount, rc.command, rc.commandHelp);
        // The first parser that knows the command answers, even if others registered the same
        // name.
        return;
    }
    transport->Send(address, "Unknown help topic: %s.\r\n", topic);
}

void ConsoleServer::ListParsers(const SystemAddress &address) {
    transport->Send(address, "INSTALLED PARSERS:\r\n");
    for (unsigned int i = 0; i < parsers.Size(); ++i) {
        const char *name = parsers[i]->GetName();
        // The number shown is the index plus one, which RunCommand turns back into an index; the
        // two must change together.
        transport->Send(address, "%i. %s\r\n", static_cast<int>(i + 1), name != nullptr ? name : "");
    }
}

void ConsoleServer::ShowPrompt(const SystemAddress &address) {
    if (prompt != nullptr) transport->Send(address, "%s", prompt);
}

// ---------------------------------------------------------------- lookups

CommandParserInterface *ConsoleServer::ParserNamed(const char *name) const {
    for (unsigned int i = 0; i < parsers.Size(); ++i) {
        const char *parserName = parsers[i]->GetName();
        // Parsers without a name are skipped, because the comparison reads both strings.
        if (parserName != nullptr && CommandParserInterface::CompareIgnoringCase(name, parserName) == 0)
            return parsers[i];
    }
    return nullptr;
}

// The result points into the list, so it must not be used after an entry is added or removed.
ConsoleServer::User *ConsoleServer::FindUser(const SystemAddress &address) {
    for (unsigned int i = 0; i < users.Size(); ++i)
        if (users[i].address == address) return &users[i];
    return nullptr;
}

void ConsoleServer::ForgetUser(const SystemAddress &address) {
    for (unsigned int i = 0; i < users.Size(); ++i) {
        if (users[i].address != address) continue;
        users.RemoveAtIndexFast(i);
        // One removal is enough, since OnNewUser drops an address's old entry before storing a new
        // one.
        return;
    }
}

} // namespace Kelvor
