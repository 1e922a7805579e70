// kelvor serve --allow-ids LIST [--on-disallowed drop|kick|ban:MS]
// [--max-time MS]: every new connection goes into one filter set that allows
// only the identifiers listed; what else a client sends is dropped, and with
// kick or ban its connection is closed (ban also keeps its IP address out for
// MS ms). --max-time closes every connection after that long.
#include "Printing.h"
#include "ServeRole.h"

#include "MessageFilter.h"

#include "MessageIdentifiers.h"

#include <set>
#include <string>
#include <vector>

namespace KelvorTool {

using namespace Kelvor;

namespace {

const int FILTER_SET = 0;
const long long MAX_BAN_MS = 0xFFFFFFFFLL;
const long long MAX_TIME_MS = 0x7FFFFFFFLL;

struct IdRange {
    int first, last;
};

// "134-140,200": identifiers and ranges from 0 to 255.
bool ParseIdList(const std::string &text, std::vector<IdRange> *ranges) {
    size_t start = 0;
    do {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        const std::string item = text.substr(start, end - start);
        const size_t dash = item.find('-');
        long long first = 0, last = 0;
        if (dash == std::string::npos) {
            if (!Options::ParseNumber(item, 0, 255, &first)) return false;
            last = first;
        } else if (!Options::ParseNumber(item.substr(0, dash), 0, 255, &first) ||
                   !Options::ParseNumber(item.substr(dash + 1), 0, 255, &last) || last < first) {
            return false;
        }
        ranges->push_back(IdRange{static_cast<int>(first), static_cast<int>(last)});
        start = end + 1;
    } while (start <= text.size());
    return true;
}

// What a disallowed message does.
struct Action {
    bool kick = false;
    bool ban = false;
    TimeMS banMS = 0;

    // "drop", "kick" or "ban:MS" (0: for good).
    bool Parse(const std::string &text) {
        if (text == "drop") return true;
        if (text == "kick") return kick = true;
        long long ms = 0;
        if (text.compare(0, 4, "ban:") != 0 || !Options::ParseNumber(text.substr(4), 0, MAX_BAN_MS, &ms)) return false;
        kick = ban = true;
        banMS = static_cast<TimeMS>(ms);
        return true;
    }
    std::string Describe() const {
        if (ban) return banMS == 0 ? "banned for good and kicked" : "banned for " + std::to_string(banMS) + " ms and kicked";
        return kick ? "kicked" : "dropped";
    }
};

class FilterRole : public ServeRole {
  public:
    ~FilterRole() override {
        if (filter != nullptr) MessageFilter::DestroyInstance(filter);
    }

    bool Wanted(Options &options, std::string *error) override {
        const bool ids = options.Has("allow-ids"), action = options.Has("on-disallowed"),
                   limit = options.Has("max-time");
        if (!ids && !action && !limit) return false;
        idText = options.Text("allow-ids", "");
        if (ids && !ParseIdList(idText, &allowed)) {
            *error = "--allow-ids takes identifiers and ranges from 0 to 255, e.g. 134-140,200";
            return false;
        }
        if (action && !ids) {
            *error = "--on-disallowed needs --allow-ids";
            return false;
        }
        if (action && !onDisallowed.Parse(options.Text("on-disallowed", ""))) {
            *error = "--on-disallowed must be drop, kick or ban:MS";
            return false;
        }
        long long ms = 0;
        if (!options.Number("max-time", 1, MAX_TIME_MS, 0, &ms)) {
            *error = options.Error();
            return false;
        }
        maxTimeMS = static_cast<int>(ms);
        // Without a list every identifier is allowed: only the time limit counts.
        if (!ids) allowed.push_back(IdRange{0, 255});
        return true;
    }

    bool Attach(KelPeerInterface *peer, std::string *error) override {
        filter = MessageFilter::GetInstance();
        if (filter == nullptr) {
            *error = "cannot set up the message filter";
            return false;
        }
        for (const IdRange &range : allowed) filter->SetAllowMessageID(true, range.first, range.last, FILTER_SET);
        filter->SetActionOnDisallowedMessage(onDisallowed.kick, onDisallowed.ban, onDisallowed.banMS, FILTER_SET);
        filter->SetDisallowedMessageCallback(FILTER_SET, this, OnDisallowed);
        if (maxTimeMS > 0) {
            filter->SetFilterMaxTime(maxTimeMS, false, 0, FILTER_SET);
            filter->SetTimeoutCallback(FILTER_SET, this, OnTimeout);
        }
        filter->SetAutoAddNewConnectionsToFilter(FILTER_SET);
        peer->AttachPlugin(filter);
        return true;
    }

    void Started(KelPeerInterface *) override {
        std::string what = "filtering every connection: ";
        what += idText.empty() ? "every identifier allowed" : "identifiers " + idText + " allowed, others " +
                                                                  onDisallowed.Describe();
        if (maxTimeMS > 0) what += "; connections closed after " + std::to_string(maxTimeMS) + " ms";
        Line("%s", what.c_str());
    }

    // A new connection of a system that was being closed is reported again.
    bool OnPacket(Packet *packet) override {
        if (packet->data[0] == ID_NEW_INCOMING_CONNECTION) closing.erase(packet->guid);
        return false;
    }

    void Stop(KelPeerInterface *peer) override {
        if (filter == nullptr) return;
        peer->DetachPlugin(filter);
        MessageFilter::DestroyInstance(filter);
        filter = nullptr;
    }

  private:
    // Messages that were on their way when the first one closed the
    // connection are dropped without a line each.
    static void OnDisallowed(KelPeerInterface *, AddressOrGUID system, int, void *userData, unsigned char id) {
        FilterRole *role = static_cast<FilterRole *>(userData);
        if (role->onDisallowed.kick && !role->closing.insert(system.guid).second) return;
        Line("disallowed message %u from %s: %s", static_cast<unsigned>(id), AddressText(system.systemAddress).c_str(),
             role->onDisallowed.Describe().c_str());
    }

    static void OnTimeout(KelPeerInterface *, AddressOrGUID system, int, void *userData) {
        const FilterRole *role = static_cast<const FilterRole *>(userData);
        Line("time limit of %d ms reached for %s: closed", role->maxTimeMS, AddressText(system.systemAddress).c_str());
    }

    MessageFilter *filter = nullptr;
    std::string idText;
    std::vector<IdRange> allowed;
    Action onDisallowed;
    int maxTimeMS = 0;
    std::set<KelvorGUID> closing;
};

// First among the roles: the filter decides what the others' plugins see.
const ServeRoleRegistration registration({"[--allow-ids LIST] [--on-disallowed drop|kick|ban:MS] [--max-time MS]",
                                          "put every connection into a message filter that allows only the\n"
                                          "identifiers of LIST (e.g. 134-140,200; the connection notices always\n"
                                          "pass): others are dropped, with kick the connection is closed, with\n"
                                          "ban:MS also its IP address refused for MS ms (0: for good); prints\n"
                                          "\"disallowed message N from IP:PORT\"; --max-time closes every\n"
                                          "connection after MS ms",
                                          {"allow-ids", "on-disallowed", "max-time"},
                                          {},
                                          [] { return std::unique_ptr<ServeRole>(new FilterRole); },
                                          -1});

} // namespace

} // namespace KelvorTool
