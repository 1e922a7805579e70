// kelvor serve --packet-log PREFIX: a CSV line for every datagram and
// message the server sends and receives.
#include "PacketLogOption.h"
#include "Printing.h"
#include "ServeRole.h"

#include <string>

namespace KelvorTool {

using namespace Kelvor;

namespace {

class PacketLogRole : public ServeRole {
  public:
    bool Wanted(Options &options, std::string *error) override {
        if (!options.Has("packet-log")) return false;
        prefix = options.Text("packet-log", "");
        if (!prefix.empty()) return true;
        *error = "--packet-log needs a file name prefix, or - for standard output";
        return false;
    }

    bool Attach(KelPeerInterface *peer, std::string *error) override {
        if (!log.Open(prefix, error)) return false;
        log.Attach(peer);
        return true;
    }

    void Started(KelPeerInterface *) override { Line("%s", log.Where().c_str()); }

    void Stop(KelPeerInterface *peer) override { log.Detach(peer); }

  private:
    std::string prefix;
    PacketLog log;
};

const ServeRoleRegistration registration({"[--packet-log PREFIX]",
                                          "write a CSV line for every datagram and message into\n"
                                          "PREFIX_<clock>.csv (- for standard output)",
                                          {"packet-log"},
                                          {},
                                          [] { return std::unique_ptr<ServeRole>(new PacketLogRole); }});

} // namespace

} // namespace KelvorTool
