// kelvor connect --challenge against kelvor serve --auth-file, both the
// built tool, as separate processes over 127.0.0.1: the outcome each prints
// and its exit status, the files they refuse, and that no password shows in
// anything they print. The passwords are made for the run and written to
// temporary files.
#include "HelperProcess.h"
#include "KelPlatform.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace KelvorTest;

namespace {

// Ten random bytes become 20 hex digits, which contain no space, line break or # that could upset
// the password file. EXPECT is used because ASSERT macros cannot return from a function with a
// result.
std::string FreshSecret() {
    unsigned char bytes[10];
    EXPECT_TRUE(Kelvor::Platform::SecureRandomBytes(bytes, sizeof(bytes)));
    std::string text;
    for (unsigned char byte : bytes) {
        // Two digits and the terminating null.
        char digits[3];
        std::snprintf(digits, sizeof(digits), "%02x", byte);
        text += digits;
    }
    return text;
}

// GoogleTest builds a new fixture for each test, so every test has its own directory, server
// process and password. SetUp writes the password file before starting the server that is given
// it, and learns the port before Connect can use it.
class AuthTool : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(directory.Valid());
        password = FreshSecret();
        // Mixes a comment line, a CRLF ending and a plain LF ending. The client file for seat ends
        // in LF, so the success test passes only if the carriage return is not taken as part of
        // the password.
        ASSERT_TRUE(directory.Write("server", "# who may prove what\nseat " + password + "\r\nspare " + FreshSecret() + "\n"));
        ASSERT_TRUE(server.Start({KELVOR_CLI_PATH, "serve", "--bind", "127.0.0.1", "--port", "0", "--auth-file",
                                  directory.File("server")}));
        std::string line;
        ASSERT_TRUE(server.WaitForLine("serving on 127.0.0.1:", &line)) << server.Output();
        port = std::to_string(std::atoi(line.c_str() + 21));
        // A count of 2 shows that seat and spare were both read and that the comment line was not
        // taken for an entry.
        ASSERT_TRUE(server.WaitForLine("answering password challenges for 2 identifiers", &line)) << server.Output();
    }

    // Returns the exit status of the tool. The tests expect 0 for success, 1 for a failed
    // challenge and 2 for a usage error.
    int Connect(const std::string &file, const std::string &identifier, std::string *output) {
        return RunProgram({KELVOR_CLI_PATH, "connect", "127.0.0.1", port, "--count", "5", "--auth-file",
                           directory.File(file), "--challenge", identifier},
                          output);
    }

    TemporaryDirectory directory;
    HelperProcess server;
    std::string password, port;
};

// Runs two clients against one server, so it also shows that the server still answers after a
// success. Both sides must report each outcome.
TEST_F(AuthTool, TheSamePasswordSucceedsAndAnotherFails) {
    const std::string other = FreshSecret();
    ASSERT_TRUE(directory.Write("same", "seat " + password + "\n"));
    ASSERT_TRUE(directory.Write("other", "seat " + other + "\n"));

    std::string output, line;
    EXPECT_EQ(Connect("same", "seat", &output), 0) << output;
    EXPECT_NE(output.find("auth outgoing seat success\n"), std::string::npos) << output;
    EXPECT_NE(output.find("5 of 5 messages came back intact"), std::string::npos) << output;
    EXPECT_TRUE(server.WaitForLine("auth incoming seat success ", &line)) << server.Output();
    EXPECT_EQ(output.find(password), std::string::npos) << "a password was printed";

    // Output is reused from the successful run, so the check below that no messages came back
    // relies on RunProgram replacing the old text, not appending to it.
    EXPECT_EQ(Connect("other", "seat", &output), 1) << output;
    EXPECT_NE(output.find("auth outgoing seat failure\n"), std::string::npos) << output;
    EXPECT_EQ(output.find("messages came back"), std::string::npos) << "no exchange after a failure:\n" << output;
    EXPECT_TRUE(server.WaitForLine("auth incoming seat failure ", &line)) << server.Output();
    EXPECT_EQ(output.find(other), std::string::npos) << "a password was printed";

    // Stopped before its output is searched, so nothing more can be printed after the check.
    server.Kill();
    EXPECT_EQ(server.Output().find(password), std::string::npos) << "the server printed a password";
    EXPECT_EQ(server.Output().find(other), std::string::npos) << "the server printed a password";
}

// Every refusal must exit with 2, give its reason and leave out the password that the files
// contain.
TEST_F(AuthTool, FilesThatCannotBeUsedAreUsageErrorsNamingTheLine) {
    const std::string secret = FreshSecret();
    ASSERT_TRUE(directory.Write("short", "seat " + secret + "\nlonely\n"));
    ASSERT_TRUE(directory.Write("twice", "seat " + secret + "\nseat " + FreshSecret() + "\n"));
    ASSERT_TRUE(directory.Write("equal", "\n\n" + secret + " " + secret + "\n"));
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"connect", "127.0.0.1", port, "--auth-file", directory.File("short"), "--challenge", "seat"},
         "short line 2: expected IDENTIFIER PASSWORD"},
        {{"connect", "127.0.0.1", port, "--auth-file", directory.File("twice"), "--challenge", "seat"},
         "twice line 2: identifier 'seat' given twice"},
        {{"connect", "127.0.0.1", port, "--auth-file", directory.File("equal"), "--challenge", "seat"},
         "equal line 3: the password equals the identifier"},
        {{"connect", "127.0.0.1", port, "--auth-file", directory.File("absent"), "--challenge", "seat"},
         "cannot read"},
        {{"connect", "127.0.0.1", port, "--auth-file", directory.File("twice")}, "--auth-file and --challenge go together"},
        {{"serve", "--bind", "127.0.0.1", "--port", "0", "--auth-file", directory.File("short")},
         "short line 2: expected IDENTIFIER PASSWORD"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> arguments{KELVOR_CLI_PATH};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        std::string output;
        EXPECT_EQ(RunProgram(arguments, &output), 2) << output;
        EXPECT_NE(output.find(c.message), std::string::npos) << output;
        EXPECT_EQ(output.find(secret), std::string::npos) << "a password was printed:\n" << output;
    }
    // This file is well formed but has no entry for seat, so the refusal comes from the identifier
    // and not from parsing.
    ASSERT_TRUE(directory.Write("known", "other " + secret + "\n"));
    std::string output;
    EXPECT_EQ(Connect("known", "seat", &output), 2) << output;
    EXPECT_NE(output.find("--challenge seat is not in"), std::string::npos) << output;
}

} // namespace
