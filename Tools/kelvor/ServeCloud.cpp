// kelvor serve --cloud: runs a cloud key/value server beside echoing. It
// stores what connected clients post and answers their queries; there is no
// filter, so any connected system may post, read and watch any key, which
// the start line says. Each request is one line.
#include "Printing.h"
#include "ServeRole.h"

#include "CloudServer.h"

#include <string>

namespace KelvorTool {

using namespace Kelvor;

namespace {

// Primary and secondary part joined by a slash: primary "scores" with secondary 7 reads
// "scores/7". The length is passed along, and Printable escapes what the client chose as a name.
std::string KeyText(const CloudKey &key) {
    return Printable(reinterpret_cast<const unsigned char *>(key.primary.C_String()), key.primary.GetLength()) + "/" +
           std::to_string(key.secondary);
}

// Keeps a request with many keys on one short line: six keys print as the first four and " and 2
// more", four keys print without a suffix, and an empty list gives empty text.
std::string KeysText(const DataStructures::List<CloudKey> &keys) {
    std::string text;
    const unsigned int shown = keys.Size() < 4 ? keys.Size() : 4;
    for (unsigned int i = 0; i < shown; ++i) text += (i > 0 ? ", " : "") + KeyText(keys[i]);
    if (keys.Size() > shown) text += " and " + std::to_string(keys.Size() - shown) + " more";
    return text;
}

std::string Who(KelvorGUID guid, SystemAddress address) {
    return AddressText(address) + " (guid " + GuidText(guid) + ")";
}

// Lets every request through, saying what it was. Values are not printed.
class RequestLog : public CloudServerQueryFilter {
  public:
    // The return value is the decision and the printing a side effect: true lets the post through.
    // The data pointer has no name because its contents are not used.
    bool AllowPost(KelvorGUID guid, SystemAddress address, const CloudKey *key, uint32_t length,
                   const unsigned char *) override {
        Line("cloud: %s posts %s, %u bytes", Who(guid, address).c_str(), KeyText(*key).c_str(), length);
        return true;
    }
    bool AllowRelease(KelvorGUID guid, SystemAddress address, const DataStructures::List<CloudKey> &keys) override {
        Line("cloud: %s releases %s", Who(guid, address).c_str(), KeysText(keys).c_str());
        return true;
    }
    // The unnamed list of systems that the query is narrowed to is left out of the line; the keys
    // alone are shown.
    bool AllowGet(KelvorGUID guid, SystemAddress address, const DataStructures::List<CloudKey> &keys,
                  const DataStructures::List<KelvorGUID> &) override {
        Line("cloud: %s asks for %s", Who(guid, address).c_str(), KeysText(keys).c_str());
        return true;
    }
    bool AllowUnsubscribe(KelvorGUID guid, SystemAddress address, const DataStructures::List<CloudKey> &keys,
                          const DataStructures::List<KelvorGUID> &) override {
        Line("cloud: %s stops watching %s", Who(guid, address).c_str(), KeysText(keys).c_str());
        return true;
    }
};

// Wanted settles the limit, Attach configures the server and hands it to the peer, and Stop takes
// it back. The server and its filter are members, so the peer and the server hold pointers into
// this object: it must outlive the attachment, which is why ServeCommand calls Stop before the
// roles are destroyed.
class ServeCloud : public ServeRole {
  public:
    bool Wanted(Options &options, std::string *error) override {
        if (!options.Has("cloud")) {
            // Without --cloud the limit would have no effect, so it is reported as an error.
            // Returning false with *error filled makes ChooseRoles give up; false with it empty
            // just leaves this role out.
            if (options.Has("upload-limit")) *error = "--upload-limit goes with --cloud";
            return false;
        }
        long long limit = 0;
        // Accepts 0 up to 2 to the power 50 (1125899906842624) bytes, with 0 as the default.
        if (!options.Number("upload-limit", 0, 1LL << 50, 0, &limit)) {
            *error = options.Error();
            return false;
        }
        // The range check has ruled out negative numbers, so the unsigned value is the one that
        // was typed.
        uploadLimit = static_cast<uint64_t>(limit);
        return true;
    }
    bool Attach(KelPeerInterface *peer, std::string *) override {
        // Limit and filter are set before the plugin is attached, so they hold from the first
        // request on.
        server.SetMaxUploadBytesPerClient(uploadLimit);
        server.AddQueryFilter(&log);
        peer->AttachPlugin(&server);
        return true;
    }
    void Started(KelPeerInterface *) override {
        // 0 stands for no cap and gets its own wording, since "at most 0 bytes" would say the
        // opposite.
        const std::string limit = uploadLimit == 0 ? std::string("no upload limit")
                                                   : "at most " + std::to_string(uploadLimit) + " bytes per client";
        Line("cloud: key/value store on, %s; any connected system may post, read and watch any key", limit.c_str());
    }
    // Nothing is destroyed here: the server is a member and goes with the role.
    void Stop(KelPeerInterface *peer) override { peer->DetachPlugin(&server); }

  private:
    uint64_t uploadLimit = 0;
    CloudServer server;
    RequestLog log;
};

// "upload-limit" is listed as taking a value, "cloud" as a plain flag; the parser in ServeCommand
// merges both lists with its own.
const ServeRoleRegistration registration({"[--cloud [--upload-limit BYTES]]",
                                          "store values that connected clients post (kelvor cloud) and answer\n"
                                          "their queries; any connected system may read and write any key;\n"
                                          "--upload-limit caps the bytes one client may hold (0: no cap)",
                                          {"upload-limit"},
                                          {"cloud"},
                                          [] { return std::unique_ptr<ServeRole>(new ServeCloud); }});

} // namespace

} // namespace KelvorTool
