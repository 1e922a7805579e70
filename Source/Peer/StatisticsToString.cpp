/*
 * Formats one connection's counters into the caller's buffer through a small writer that cuts the
 * text at the buffer's end but keeps adding up the full length. A call with size zero therefore
 * just measures. The elapsed time is read from the clock on each call, so the length can differ
 * slightly between measuring and printing.
 */
#include "StatisticsToString.h"

#include "GetTime.h"

#include <cstdarg>
#include <cstdio>

namespace Kelvor {

namespace {

// Appends formatted text without ever writing past the buffer; counts what
// the whole text would need.
class TextWriter {
  public:
    // With zero capacity the buffer is not touched and may be null. Otherwise it is terminated at
    // once, so it holds a valid string before the first Append.
    TextWriter(char *destination, size_t capacity) : buffer(destination), size(capacity), needed(0) {
        if (size > 0) buffer[0] = 0;
    }

    // The attribute counts the implicit this as argument 1, so the format is 2 and its values
    // start at 3.
    void Append(const char *format, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
    {
        va_list arguments;
        va_start(arguments, format);
        // Once needed reaches the capacity, vsnprintf gets a null pointer and size 0 and only
        // measures. With capacity 10, a text of 5 characters leaves 5 bytes; a following text of 8
        // stores 4 characters and the terminator, and needed becomes 13.
        const size_t offset = needed < size ? needed : size;
        const int written = std::vsnprintf(size > offset ? buffer + offset : nullptr, size > offset ? size - offset : 0,
                                           format, arguments);
        va_end(arguments);
        // vsnprintf returns the length before any cut, or a negative value on an error, which is
        // not counted.
        if (written > 0) needed += static_cast<size_t>(written);
    }

    size_t Needed() const { return needed; }

  private:
    char *buffer;
    size_t size;
    size_t needed;
};

typedef unsigned long long ull;

} // namespace

size_t StatisticsToString(const KelvorStatistics *s, char *buffer, size_t bufferSize, int verbosityLevel) {
    TextWriter out(buffer, bufferSize);
    if (s == nullptr) {
        // The message goes through the writer as well, so truncation and the returned length
        // follow the same rules as for real statistics.
        out.Append("stats is a NULL pointer in statsToString\n");
        return out.Needed();
    }
    // Microseconds to whole seconds, rounded down: 2500000 gives 2.
    const ull elapsed = static_cast<ull>((GetTimeUS() - s->countersStartTime) / 1000000);
    // Read as unsigned long long to match %llu even where the platform's 64-bit type is unsigned
    // long; the assertion below checks that the sizes agree.
    const ull *second = reinterpret_cast<const ull *>(s->lastSecondValues);
    const ull *total = reinterpret_cast<const ull *>(s->lifetimeTotals);
    static_assert(sizeof(ull) == sizeof(s->lastSecondValues[0]), "64-bit counters print as %llu");

    if (verbosityLevel == 0) {
        out.Append("Bytes per second sent     %llu\n", second[ACTUAL_BYTES_SENT]);
        out.Append("Bytes per second received %llu\n", second[ACTUAL_BYTES_RECEIVED]);
        // The loss rate is a fraction: 0.025 prints as 2.5%.
        out.Append("Current packetloss        %.1f%%\n", s->lossRateLastSecond * 100.0);
        // Level 0 returns here and so leaves out the capacity and limit lines that can follow the
        // other levels.
        return out.Needed();
    }
    if (verbosityLevel == 1) {
        out.Append("Actual bytes per second sent       %llu\n", second[ACTUAL_BYTES_SENT]);
        out.Append("Actual bytes per second received   %llu\n", second[ACTUAL_BYTES_RECEIVED]);
        out.Append("Message bytes per second pushed    %llu\n", second[USER_MESSAGE_BYTES_PUSHED]);
        out.Append("Total actual bytes sent            %llu\n", total[ACTUAL_BYTES_SENT]);
        out.Append("Total actual bytes received        %llu\n", total[ACTUAL_BYTES_RECEIVED]);
        out.Append("Total message bytes pushed         %llu\n", total[USER_MESSAGE_BYTES_PUSHED]);
        out.Append("Current packetloss                 %.1f%%\n", s->lossRateLastSecond * 100.0);
        out.Append("Average packetloss                 %.1f%%\n", s->lossRateLifetime * 100.0);
        out.Append("Elapsed connection time in seconds %llu\n", elapsed);
    } else {
        // Any level other than 0 and 1 ends up here, negative ones included.
        out.Append("Actual bytes per second sent         %llu\n", second[ACTUAL_BYTES_SENT]);
        out.Append("Actual bytes per second received     %llu\n", second[ACTUAL_BYTES_RECEIVED]);
        out.Append("Message bytes per second sent        %llu\n", second[USER_MESSAGE_BYTES_SENT]);
        out.Append("Message bytes per second resent      %llu\n", second[USER_MESSAGE_BYTES_RESENT]);
        out.Append("Message bytes per second pushed      %llu\n", second[USER_MESSAGE_BYTES_PUSHED]);
        out.Append("Message bytes per second returned\t  %llu\n", second[USER_MESSAGE_BYTES_RECEIVED_PROCESSED]);
        out.Append("Message bytes per second ignored     %llu\n", second[USER_MESSAGE_BYTES_RECEIVED_IGNORED]);
        out.Append("Total bytes sent                     %llu\n", total[ACTUAL_BYTES_SENT]);
        out.Append("Total bytes received                 %llu\n", total[ACTUAL_BYTES_RECEIVED]);
        out.Append("Total message bytes sent             %llu\n", total[USER_MESSAGE_BYTES_SENT]);
        out.Append("Total message bytes resent           %llu\n", total[USER_MESSAGE_BYTES_RESENT]);
        out.Append("Total message bytes pushed           %llu\n", total[USER_MESSAGE_BYTES_PUSHED]);
        out.Append("Total message bytes returned\t\t  %llu\n", total[USER_MESSAGE_BYTES_RECEIVED_PROCESSED]);
        out.Append("Total message bytes ignored          %llu\n", total[USER_MESSAGE_BYTES_RECEIVED_IGNORED]);
        // Arguments passed through an ellipsis are not converted to fit the format, so the casts
        // supply the int that %i reads.
        out.Append("Messages in send buffer, by priority %i,%i,%i,%i\n", static_cast<int>(s->queuedMessagesByPriority[0]),
                   static_cast<int>(s->queuedMessagesByPriority[1]), static_cast<int>(s->queuedMessagesByPriority[2]),
                   static_cast<int>(s->queuedMessagesByPriority[3]));
        out.Append("Bytes in send buffer, by priority    %i,%i,%i,%i\n", static_cast<int>(s->queuedBytesByPriority[0]),
                   static_cast<int>(s->queuedBytesByPriority[1]), static_cast<int>(s->queuedBytesByPriority[2]),
                   static_cast<int>(s->queuedBytesByPriority[3]));
        out.Append("Messages in resend buffer            %i\n", static_cast<int>(s->unackedMessages));
        out.Append("Bytes in resend buffer               %llu\n", static_cast<ull>(s->unackedBytes));
        out.Append("Current packetloss                   %.1f%%\n", s->lossRateLastSecond * 100.0);
        out.Append("Average packetloss                   %.1f%%\n", s->lossRateLifetime * 100.0);
        out.Append("Elapsed connection time in seconds   %llu\n", elapsed);
    }
    // Zero omits the line, which also keeps zero out of the divisor. Sending 50000 bytes per
    // second against a limit of 200000 shows 25%.
    if (s->congestionLimitBytesPerSecond != 0)
        out.Append("Send capacity                    %llu bytes per second (%.0f%%)\n",
                   static_cast<ull>(s->congestionLimitBytesPerSecond),
                   100.0 * static_cast<double>(second[ACTUAL_BYTES_SENT]) /
                       static_cast<double>(s->congestionLimitBytesPerSecond));
    // Tested apart from the congestion limit, so either line can appear without the other.
    if (s->bandwidthCapBytesPerSecond != 0)
        out.Append("Send limit                       %llu (%.0f%%)\n", static_cast<ull>(s->bandwidthCapBytesPerSecond),
                   100.0 * static_cast<double>(second[ACTUAL_BYTES_SENT]) /
                       static_cast<double>(s->bandwidthCapBytesPerSecond));
    return out.Needed();
}

} // namespace Kelvor
