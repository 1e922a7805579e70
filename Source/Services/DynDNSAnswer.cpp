#include "DynDNSAnswer.h"

#include "KelvorTypes.h"

#include <cstdio>
#include <cstring>

namespace Kelvor {

namespace {

const char *const RESULT_TEXTS[] = {
    "DNS update success.\nPlease wait up to 60 seconds for the change to take effect.\n",
    "No action needed",
    "No change",
    "Paid account feature",
    "No such host in system",
    "Username/password pair bad",
    "This host exists, but does not belong to you",
    "Host has been blocked. You will need to contact DynDNS to reenable.",
    "TCP failed to start",
    "Could not connect to DynDNS",
    "DynDNS returned unknown result",
    "Parsing failure on returned string from DynDNS",
    "Connection lost to DynDNS during GET operation",
    "Useragent is blocked",
    "Bad system parameter",
    "DNS inconsistency",
    "Invalid hostname format",
    "Serious error",
    "911",
    "DynDNS did not respond",
};

struct AnswerWord {
    const char *word;
    int code;
};

// Matched in this order; no word is a prefix of another, so the first whole
// match is final however much more text follows.
const AnswerWord ANSWER_WORDS[] = {
    {"good", 0},     {"nochg", 2},  {"abuse", 7},    {"badagent", 13}, {"badauth", 5}, {"badsys", 14}, {"dnserr", 15},
    {"!donator", 3}, {"nohost", 4}, {"notfqdn", 16}, {"numhost", 17},  {"!yours", 6},  {"911", 18},
};

const char *const ANCHOR = "Connection: close";
const char *const CHECK_MARKER = "Current IP Address: ";
// A dotted IPv4 address is at most 15 characters; a longer run is no address.
const size_t MOST_ADDRESS_CHARACTERS = 15;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

const char *Find(const char *text, const char *end, const char *what) {
    const size_t length = std::strlen(what);
    for (const char *at = text; at + length <= end; ++at)
        if (std::memcmp(at, what, length) == 0) return at;
    return nullptr;
}

// Reads the address that starts at start. True once decided: the run of
// digits and dots has ended before the text does, or the text is final.
// address is empty when the run is no IPv4 address.
bool ReadAddress(const char *start, const char *end, bool final, char *address, size_t addressSize) {
    address[0] = 0;
    const char *at = start;
    while (at < end && (IsDigit(*at) || *at == '.') && static_cast<size_t>(at - start) <= MOST_ADDRESS_CHARACTERS) ++at;
    if (at == end && !final) return false;
    const size_t length = static_cast<size_t>(at - start);
    if (length == 0 || length > MOST_ADDRESS_CHARACTERS) return true;
    char run[MOST_ADDRESS_CHARACTERS + 1];
    std::memcpy(run, start, length);
    run[length] = 0;
    SystemAddress parsed;
    // Only digits and dots: a numeric address, never a name to resolve.
    if (parsed.FromString(run)) {
        // Any port: with none, 0.0.0.0 would read as the unassigned
        // address and be written as that name instead of its digits.
        parsed.SetPortHostOrder(1);
        char text[64];
        parsed.ToString(false, text);
        std::snprintf(address, addressSize, "%s", text);
    }
    return true;
}

} // namespace

const char *DynDNSResultText(int code) {
    const int count = static_cast<int>(sizeof(RESULT_TEXTS) / sizeof(RESULT_TEXTS[0]));
    return code >= 0 && code < count ? RESULT_TEXTS[code] : nullptr;
}

bool ReadUpdateAnswer(const char *text, size_t length, bool final, int *code, char *address, size_t addressSize) {
    address[0] = 0;
    const char *end = text + length;
    const char *anchor = Find(text, end, ANCHOR);
    if (anchor == nullptr) {
        if (!final) return false;
        *code = 11;
        return true;
    }
    const char *answer = anchor + std::strlen(ANCHOR);
    while (answer < end && (*answer == '\r' || *answer == '\n' || *answer == ' ')) ++answer;
    const size_t rest = static_cast<size_t>(end - answer);
    bool couldGrow = false;
    for (const AnswerWord &row : ANSWER_WORDS) {
        const size_t wordLength = std::strlen(row.word);
        if (rest < wordLength) {
            couldGrow = couldGrow || std::memcmp(answer, row.word, rest) == 0;
            continue;
        }
        if (std::memcmp(answer, row.word, wordLength) != 0) continue;
        *code = row.code;
        if (row.code != 0) return true;
        // "good" is followed by the address now registered, if it says one.
        const char *digit = answer + wordLength;
        while (digit < end && !IsDigit(*digit)) ++digit;
        if (digit == end) return final;
        return ReadAddress(digit, end, final, address, addressSize);
    }
    if (couldGrow && !final) return false;
    *code = 10;
    return true;
}

bool ReadCheckPage(const char *text, size_t length, bool final, char *address, size_t addressSize) {
    address[0] = 0;
    const char *end = text + length;
    const char *marker = Find(text, end, CHECK_MARKER);
    if (marker == nullptr) return final;
    return ReadAddress(marker + std::strlen(CHECK_MARKER), end, final, address, addressSize);
}

} // namespace Kelvor
