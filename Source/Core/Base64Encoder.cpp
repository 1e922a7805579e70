#include "Base64Encoder.h"

#include "KelMemoryOverride.h"

#include <cstddef>

namespace Kelvor {

namespace {

const int LINE_LENGTH = 76;

// Writes encoded characters and, when breaking lines, breaks the line after
// every 76 of them.
struct LineWriter {
    char *out;
    int written;
    int onLine;
    bool breakLines;

    void Data(unsigned int sixBits) {
        out[written++] = Base64Map()[sixBits & 0x3F];
        if (breakLines && ++onLine == LINE_LENGTH) {
            LineBreak();
            onLine = 0;
        }
    }
    void Padding() { out[written++] = '='; }
    void LineBreak() {
        out[written++] = '\r';
        out[written++] = '\n';
    }
};

} // namespace

const char *Base64Map() { return "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"; }

namespace {

int Encode(const unsigned char *input, int length, char *output, bool breakLines) {
    LineWriter writer = {output, 0, 0, breakLines};
    const int whole = length > 0 ? length / 3 : 0;
    for (int i = 0; i < whole; ++i) {
        const unsigned char *group = input + 3 * i;
        writer.Data(group[0] >> 2);
        writer.Data((group[0] << 4) | (group[1] >> 4));
        writer.Data((group[1] << 2) | (group[2] >> 6));
        writer.Data(group[2]);
    }
    const int tail = length > 0 ? length % 3 : 0;
    if (tail == 1) {
        const unsigned char *rest = input + 3 * whole;
        writer.Data(rest[0] >> 2);
        writer.Data(rest[0] << 4);
        writer.Padding();
        writer.Padding();
    } else if (tail == 2) {
        const unsigned char *rest = input + 3 * whole;
        writer.Data(rest[0] >> 2);
        writer.Data((rest[0] << 4) | (rest[1] >> 4));
        writer.Data(rest[1] << 2);
        writer.Padding();
    }
    if (breakLines) writer.LineBreak();
    output[writer.written] = 0;
    return writer.written;
}

} // namespace

int Base64Encoding(const unsigned char *input, int length, char *output) {
    return Encode(input, length, output, true);
}

int Base64EncodingOneLine(const unsigned char *input, int length, char *output) {
    return Encode(input, length, output, false);
}

int Base64Encoding(const unsigned char *input, int length, char **output) {
    const size_t count = length > 0 ? static_cast<size_t>(length) : 0;
    // On a 32-bit system length * 2 + 6 can exceed size_t.
    const bool tooLarge = count > (static_cast<size_t>(-1) - 6) / 2;
    *output = tooLarge ? nullptr : static_cast<char *>(kelMalloc_Ex(count * 2 + 6, _FILE_AND_LINE_));
    if (*output == nullptr) {
        notifyOutOfMemory(_FILE_AND_LINE_);
        return 0;
    }
    return Base64Encoding(input, length, *output);
}

} // namespace Kelvor
