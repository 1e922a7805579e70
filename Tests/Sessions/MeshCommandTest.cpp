// kelvor mesh end to end: five processes on 127.0.0.1, each naming only
// the one started before it, end fully connected with one host, one host
// order and their ready event complete; when the host is stopped the other
// four agree on the next. The processes run in the background of a shell;
// their output goes to files the test reads as they grow.
#include "GetTime.h"
#include "KelSleep.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Kelvor::ElapsedMS;
using Kelvor::GetTimeMS;
using Kelvor::TimeMS;

std::string ReadFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The last line that starts with prefix, without the prefix; empty if none.
std::string Last(const std::vector<std::string> &lines, const std::string &prefix) {
    for (auto line = lines.rbegin(); line != lines.rend(); ++line)
        if (line->compare(0, prefix.size(), prefix) == 0) return line->substr(prefix.size());
    return "";
}

size_t Words(const std::string &text) {
    std::istringstream in(text);
    size_t count = 0;
    for (std::string word; in >> word;) ++count;
    return count;
}

// Polls every 10 ms until done() holds or 60 s pass.
bool Eventually(const std::function<bool()> &done) {
    const TimeMS start = GetTimeMS();
    while (!done()) {
        if (ElapsedMS(GetTimeMS(), start) > 60000) return false;
        Kelvor::KelSleep(10);
    }
    return true;
}

class MeshProcess {
  public:
    MeshProcess(const std::string &directory, int index, const std::string &arguments)
        : base(directory + "/mesh" + std::to_string(index)) {
        // The subshell waits for kelvor so that its exit status is kept.
        const std::string command = "(" KELVOR_CLI_PATH " mesh " + arguments + " >" + base + ".out 2>&1 & echo $! >" +
                                    base + ".pid; wait $!; echo $? >" + base + ".status) &";
        started = std::system(command.c_str()) == 0;
    }
    ~MeshProcess() {
        if (!Exited()) Signal("KILL");
    }

    bool Started() const { return started; }
    std::vector<std::string> Output() const { return Lines(ReadFile(base + ".out")); }
    std::string Guid() const { return Last(Output(), "guid "); }
    std::string Port() const { return Last(Output(), "listening on 127.0.0.1:"); }
    std::string Host() const {
        const std::string host = Last(Output(), "host ");
        return host.substr(0, host.find(' '));
    }
    std::string LastHostLine() const { return Last(Output(), "host "); }
    std::string Order() const { return Last(Output(), "order "); }
    std::string Ready() const { return Last(Output(), "ready 7 "); }
    void Signal(const char *name) const {
        const std::string command = "kill -" + std::string(name) + " $(cat " + base + ".pid) 2>/dev/null";
        if (std::system(command.c_str()) != 0) std::fprintf(stderr, "kill -%s failed\n", name);
    }
    bool Exited() const { return !ReadFile(base + ".status").empty(); }
    int Status() const { return std::atoi(ReadFile(base + ".status").c_str()); }
    std::string Log() const { return ReadFile(base + ".out"); }

  private:
    std::string base;
    bool started = false;
};

std::string Logs(const std::vector<std::unique_ptr<MeshProcess>> &processes) {
    std::string text;
    for (size_t i = 0; i < processes.size(); ++i) text += "--- mesh " + std::to_string(i) + "\n" + processes[i]->Log();
    return text;
}

// The processes agree: each one's latest host is host and its latest order
// is the same list of size systems, host first.
bool Agree(const std::vector<MeshProcess *> &members, const std::string &host, size_t size) {
    const std::string order = members.front()->Order();
    if (Words(order) != size || order.compare(0, host.size(), host) != 0) return false;
    for (const MeshProcess *member : members)
        if (member->Host() != host || member->Order() != order) return false;
    return true;
}

TEST(MeshCommand, FivePeersNamingOnlyTheirPredecessorAgreeOnAHostAndOnTheNext) {
    const std::string directory = ::testing::TempDir() + "kelvor_mesh_" + std::to_string(Kelvor::GetTimeUS());
    ASSERT_EQ(std::system(("mkdir -p " + directory).c_str()), 0);
    std::vector<std::unique_ptr<MeshProcess>> processes;
    TimeMS lastStarted = 0;
    for (int i = 0; i < 5; ++i) {
        std::string arguments = "--bind 127.0.0.1 --port 0 --ready 7";
        if (i > 0) arguments += " --peers 127.0.0.1:" + processes.back()->Port();
        // 300 ms between starts: the election compares how long each has run.
        if (i > 0) Kelvor::KelSleep(300);
        lastStarted = GetTimeMS();
        processes.push_back(std::make_unique<MeshProcess>(directory, i, arguments));
        ASSERT_TRUE(processes.back()->Started());
        ASSERT_TRUE(Eventually([&] { return !processes.back()->Port().empty(); })) << Logs(processes);
    }

    std::vector<MeshProcess *> all;
    for (const auto &process : processes) all.push_back(process.get());
    const std::string first = processes[0]->Guid(), second = processes[1]->Guid();
    ASSERT_TRUE(Eventually([&] {
        if (!Agree(all, first, 5)) return false;
        for (const MeshProcess *member : all)
            if (member->Ready() != "complete") return false;
        return true;
    })) << Logs(processes);
    const TimeMS agreed = ElapsedMS(GetTimeMS(), lastStarted);
    std::printf("five kelvor mesh processes agreed on one host and order %u ms after the fifth started\n", agreed);
    RecordProperty("agreement_ms", static_cast<int>(agreed));
    const std::string agreedOrder = processes[0]->Order();

    // The host leaves; the four others agree on the second, which has been
    // in the session longest of them.
    processes[0]->Signal("TERM");
    ASSERT_TRUE(Eventually([&] { return processes[0]->Exited(); }));
    EXPECT_EQ(processes[0]->Status(), 0);
    EXPECT_EQ(processes[0]->Order(), agreedOrder) << "the order printed at the end";
    std::vector<MeshProcess *> rest(all.begin() + 1, all.end());
    ASSERT_TRUE(Eventually([&] { return Agree(rest, second, 4); })) << Logs(processes);
    for (const MeshProcess *member : rest) EXPECT_EQ(member->LastHostLine(), second + " previous " + first);

    for (const MeshProcess *member : rest) member->Signal("TERM");
    for (const MeshProcess *member : rest) {
        ASSERT_TRUE(Eventually([&] { return member->Exited(); }));
        EXPECT_EQ(member->Status(), 0);
        EXPECT_EQ(member->Output().back().compare(0, 6, "order "), 0) << "the last line is the host order";
    }
    processes.clear();
    EXPECT_EQ(std::system(("rm -rf " + directory).c_str()), 0);
}

TEST(MeshCommand, WrongUsageExitsWithTwo) {
    for (const char *arguments : {"--port 0 --peers nonsense", "--port 0 --peers 127.0.0.1:0", "--peers 127.0.0.1:1",
                                  "--port 0 --ready x"}) {
        const std::string command = KELVOR_CLI_PATH " mesh " + std::string(arguments) + " >/dev/null 2>&1; exit $?";
        const int status = std::system(command.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << arguments;
    }
}

} // namespace
