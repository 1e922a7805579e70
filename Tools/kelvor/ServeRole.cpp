#include "ServeRole.h"

#include <cstring>

namespace KelvorTool {

namespace {

std::vector<ServeRoleInfo> &Registry() {
    static std::vector<ServeRoleInfo> roles;
    return roles;
}

} // namespace

ServeRoleRegistration::ServeRoleRegistration(const ServeRoleInfo &info) {
    std::vector<ServeRoleInfo> &roles = Registry();
    auto after = roles.begin();
    while (after != roles.end() && after->order <= info.order) ++after;
    roles.insert(after, info);
}

const std::vector<ServeRoleInfo> &AllServeRoles() { return Registry(); }

void PrintServeRoles(FILE *to) {
    for (const ServeRoleInfo &role : Registry()) {
        std::fprintf(to, "    %s\n", role.synopsis);
        for (const char *line = role.description; *line != '\0';) {
            const char *end = std::strchr(line, '\n');
            const size_t length = end != nullptr ? static_cast<size_t>(end - line) : std::strlen(line);
            std::fprintf(to, "        %.*s\n", static_cast<int>(length), line);
            line += length + (end != nullptr ? 1 : 0);
        }
    }
}

} // namespace KelvorTool
