/*
 * Implements a reference-counted string: copies share one record, and an in-place edit first calls
 * Clone to get a record of its own. IsEmpty merely compares the record pointer with a static empty
 * record, so edits that may leave no text must switch back to that record. Records come from a
 * mutex-guarded free list through Allocate and return to it through Release when the last
 * reference drops. Operations that rebuild the text, such as the URL and SQL conversions, fill a
 * second string and then assign it, so a failed allocation leaves the original alone.
 */
#include "KelString.h"

#include <atomic>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>

#include "BitStream.h"
#include "KelMemoryOverride.h"
#include "KelPlatform.h"
#include "StringCompressor.h"

namespace Kelvor {

// One shared text. refCount counts the strings pointing here; a record with
// no strings sits in the free list. text points at inlineBuffer, or at
// heapBuffer when more than INLINE_BYTES are needed.
struct KelString::SharedString {
    // Stays 0 while the record is idle; Allocate sets it to 1 when it hands the record to a
    // string.
    std::atomic<uint32_t> refCount;
    uint32_t capacity; // bytes available at text
    char *heapBuffer;
    char *text;
    // Link for idle records, guarded by the pool mutex; its value means nothing while strings hold
    // the record.
    SharedString *nextFree;
    char inlineBuffer[INLINE_BYTES];
};

namespace {

using Record = KelString::SharedString;

// Every empty string points here; it is never counted, locked or freed.
char emptyText[1] = {0};
// All threads read this record without a lock, so nothing may write to it. Code that counts
// references or edits text has to test for it first.
Record emptyRecord = {{0}, 0, nullptr, emptyText, nullptr, {}};

const unsigned int RECORDS_PER_REFILL = 128;
const unsigned int FORMAT_BUFFER_BYTES = 512;

// ---------------------------------------------------------------- record pool

// The pool mutex is made on first use and never destroyed, so strings that
// are released by other statics at exit can still lock it.
std::mutex &PoolMutex() {
    // Raw storage with placement new leaves no destructor to run at exit. Initialization of the
    // static pointer is thread-safe, so the mutex is constructed exactly once.
    alignas(std::mutex) static unsigned char storage[sizeof(std::mutex)];
    static std::mutex *mutex = new (storage) std::mutex();
    return *mutex;
}

// Creates a record in its idle state: no references, no heap buffer, text on the inline buffer.
// The hook returns raw memory, so placement new has to construct the atomic.
Record *NewRecord() {
    void *block = kelMalloc_Ex(sizeof(Record), _FILE_AND_LINE_);
    if (block == nullptr) {
        notifyOutOfMemory(_FILE_AND_LINE_);
        return nullptr;
    }
    Record *record = new (block) Record();
    record->capacity = KelString::INLINE_BYTES;
    record->text = record->inlineBuffer;
    return record;
}

// Undoes NewRecord. The heap buffer is not freed here, so it must have been released before.
void DeleteRecord(Record *record) {
    record->~Record();
    kelFree_Ex(record, _FILE_AND_LINE_);
}

// Idle records. Its destructor (at exit) frees them; records released after
// that are freed at once.
struct FreeList {
    Record *head = nullptr;
    // Set by the destructor under the pool mutex; from then on TakeRecord and ReturnRecord bypass
    // the list.
    bool closed = false;

    // A constexpr constructor lets the list be initialized before any dynamic initializer runs, so
    // other statics can already build strings.
    constexpr FreeList() = default;
    ~FreeList() {
        std::lock_guard<std::mutex> lock(PoolMutex());
        DeleteAllLocked();
        closed = true;
    }
    FreeList(const FreeList &) = delete;
    FreeList &operator=(const FreeList &) = delete;

    // The caller must hold the pool mutex, which is not recursive and so cannot be taken again
    // here.
    void DeleteAllLocked() {
        while (head != nullptr) {
            // Read the link first: DeleteRecord destroys the record that holds it.
            Record *next = head->nextFree;
            DeleteRecord(head);
            head = next;
        }
    }
};
FreeList freeList;

// Pops an idle record, refilling an empty list first; null means that not even one record could be
// had. Allocation runs under the pool mutex, so code called from there must not create or release
// nonempty strings, which would lock it again.
Record *TakeRecord() {
    std::lock_guard<std::mutex> lock(PoolMutex());
    if (freeList.closed) return NewRecord();
    if (freeList.head == nullptr) {
        for (unsigned int i = 0; i < RECORDS_PER_REFILL; ++i) {
            Record *record = NewRecord();
            // A refill that stops part way still counts: the records linked so far serve this call
            // and later ones.
            if (record == nullptr) break;
            record->nextFree = freeList.head;
            freeList.head = record;
        }
    }
    Record *record = freeList.head;
    if (record != nullptr) freeList.head = record->nextFree;
    return record;
}

// Expects a record whose heap buffer is gone and whose text points at the inline buffer. Allocate
// relies on that state when it takes the record again, and DeleteRecord would not free a heap
// buffer.
void ReturnRecord(Record *record) {
    std::lock_guard<std::mutex> lock(PoolMutex());
    if (freeList.closed) {
        DeleteRecord(record);
        return;
    }
    record->nextFree = freeList.head;
    freeList.head = record;
}

// Drops one reference; the last one recycles the record.
void Release(Record *record) {
    // The static record is not counted; a decrement would wrap its 0 to 4294967295.
    if (record == &emptyRecord) return;
    // fetch_sub returns the count before the decrement, so 1 marks the last holder. The
    // acquire-release order makes the other holders' accesses finish before the buffer is freed.
    if (record->refCount.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // The heap block is given up at once, so an idle record keeps no more than its inline bytes.
    if (record->heapBuffer != nullptr) {
        kelFree_Ex(record->heapBuffer, _FILE_AND_LINE_);
        record->heapBuffer = nullptr;
    }
    record->text = record->inlineBuffer;
    record->capacity = KelString::INLINE_BYTES;
    ReturnRecord(record);
}

// Heap sizes beyond what a 32-bit capacity (or size_t) can describe fail.
bool HeapSizeFor(size_t bytes, size_t &size) {
    if (bytes > 0x7FFFFFFFu) return false;
    size = KelString::GetSizeToAllocate(bytes);
    return true;
}

bool IsAsciiAlphanumeric(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Hex digit value; any other character c gives (c - '0') modulo 256, as
// URLDecode has always read them.
unsigned char HexValue(unsigned char c) {
    // For example 'b' gives 11 and '7' gives 7, while 'g' (103) falls through to 103 - 48 = 55.
    if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
    return static_cast<unsigned char>(c - '0');
}

bool StartsWith(const char *text, const char *prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// Bytes of the UTF-8 character whose lead byte is c.
size_t Utf8Step(unsigned char c) {
    // The high bits of the lead byte decide: 0xE2 shifts to 0xE and gives 3. Whatever is left,
    // stray continuation bytes included, counts as 2, so callers clip the step at the end of the
    // text.
    if (c < 0x80) return 1;
    if ((c >> 4) == 0xE) return 3;
    if ((c >> 4) == 0xF) return 4;
    return 2;
}

// ToWideChar returns this for an empty string, and DeallocWideChar recognizes it by address so
// that it is not freed.
wchar_t emptyWideText[1] = {0};

} // namespace

// ---------------------------------------------------------------- record mechanics

bool KelString::Allocate(size_t bytes) {
    // Gives this string a fresh record for the requested bytes, terminator included, with one
    // reference. The record held before is not released here, so the caller must have saved or
    // released it. On failure the string is left empty.
    sharedString = &emptyRecord;
    size_t heapSize = 0;
    // Up to INLINE_BYTES fit in the record itself; heapSize then stays 0 and no heap block is
    // requested.
    if (bytes > INLINE_BYTES && !HeapSizeFor(bytes, heapSize)) {
        notifyOutOfMemory(_FILE_AND_LINE_);
        return false;
    }
    Record *record = TakeRecord();
    if (record == nullptr) return false;
    if (heapSize > 0) {
        record->heapBuffer = static_cast<char *>(kelMalloc_Ex(heapSize, _FILE_AND_LINE_));
        if (record->heapBuffer == nullptr) {
            notifyOutOfMemory(_FILE_AND_LINE_);
            // The record is still in its idle state, so it can go back without passing through
            // Release.
            ReturnRecord(record);
            return false;
        }
        record->text = record->heapBuffer;
        record->capacity = static_cast<uint32_t>(heapSize);
    }
    // Relaxed order is enough, as no other thread can reach this record yet.
    record->refCount.store(1, std::memory_order_relaxed);
    // A recycled record still holds old characters. Until the caller fills in text, the string has
    // empty text on a real record, which IsEmpty does not report as empty.
    record->text[0] = 0;
    sharedString = record;
    return true;
}

// Detaches from the record before dropping the reference, so the string is already valid and empty
// while the record is recycled.
void KelString::Free() {
    Record *record = sharedString;
    sharedString = &emptyRecord;
    Release(record);
}

// Makes the record exclusive before an in-place edit. False means that the caller must not write:
// the string is empty and points at the static record, or the copy could not be allocated and the
// old, possibly shared text stays.
bool KelString::Clone() {
    Record *shared = sharedString;
    if (shared == &emptyRecord) return false;
    // A count of 1 is this string's own reference. The acquire load pairs with the decrement in
    // Release, so former holders are done reading before the caller writes.
    if (shared->refCount.load(std::memory_order_acquire) == 1) return true;
    // Copy first, release after: the reference held until then keeps the
    // text alive even when every other holder lets go meanwhile.
    const size_t length = std::strlen(shared->text);
    if (!Allocate(length + 1)) {
        // Allocate has already pointed the string at the empty record; put the old one back.
        sharedString = shared;
        return false;
    }
    std::memcpy(sharedString->text, shared->text, length + 1);
    Release(shared);
    return true;
}

// Grows the buffer in place, so the record must be exclusive; AppendRaw calls Clone first for that
// reason. The record's fields change only after the new block has been obtained.
bool KelString::Realloc(size_t bytes) {
    Record *record = sharedString;
    if (record->capacity >= bytes) return true;
    size_t size;
    if (!HeapSizeFor(bytes, size)) {
        notifyOutOfMemory(_FILE_AND_LINE_);
        return false;
    }
    char *block;
    if (record->heapBuffer == nullptr) {
        block = static_cast<char *>(kelMalloc_Ex(size, _FILE_AND_LINE_));
        // All of the inline bytes: appended raw bytes may hold zeros.
        if (block != nullptr) std::memcpy(block, record->inlineBuffer, INLINE_BYTES);
    } else {
        block = static_cast<char *>(kelRealloc_Ex(record->heapBuffer, size, _FILE_AND_LINE_));
    }
    if (block == nullptr) {
        notifyOutOfMemory(_FILE_AND_LINE_);
        return false;
    }
    record->heapBuffer = block;
    record->text = block;
    record->capacity = static_cast<uint32_t>(size);
    return true;
}

void KelString::Assign(const char *text, size_t length) {
    // The old record goes last: text may point into it.
    Record *old = sharedString;
    // Allocate overwrites the pointer without releasing anything, and old keeps the reference
    // meanwhile. A length of 0 or a failed allocation leaves the string empty.
    sharedString = &emptyRecord;
    if (length > 0 && Allocate(length + 1)) {
        std::memcpy(sharedString->text, text, length);
        sharedString->text[length] = 0;
        ClearIfTextEmpty();
    }
    Release(old);
}

// Restores the rule that empty text means the static record. Edits that can put a zero byte at
// position 0 end with this call; without it IsEmpty would answer false for an empty text.
void KelString::ClearIfTextEmpty() {
    if (sharedString->text[0] == 0) Clear();
}

// Write through this only after Clone or Allocate returned true; otherwise the record may be
// shared or the static one.
char *KelString::MutableText() { return sharedString->text; }

bool KelString::PointsIntoText(const char *p) const {
    if (IsEmpty()) return false;
    const char *begin = sharedString->text;
    // std::less_equal orders pointers into unrelated objects too, which the built-in operator does
    // not guarantee.
    const std::less_equal<const char *> notAfter;
    // The whole capacity counts, not just the text, because the buffer moves as one block.
    return notAfter(begin, p) && notAfter(p, begin + sharedString->capacity);
}

// Does not look for overlap: bytes must lie outside this string's buffer, which AppendBytes
// ensures for its callers. When memory runs out, the text stays as it was.
void KelString::AppendRaw(const char *bytes, size_t count) {
    if (count == 0) return;
    if (IsEmpty()) {
        if (Allocate(count + 1)) {
            std::memcpy(sharedString->text, bytes, count);
            sharedString->text[count] = 0;
        }
        return;
    }
    const size_t length = GetLength();
    // Comparing with the difference avoids an overflow in length + count.
    if (count > 0x7FFFFFFFu - length) {
        notifyOutOfMemory(_FILE_AND_LINE_);
        return;
    }
    // Clone has to come first, since Realloc could otherwise move a buffer that other strings
    // still read.
    if (!Clone() || !Realloc(length + count + 1)) return;
    std::memcpy(sharedString->text + length, bytes, count);
    sharedString->text[length + count] = 0;
}

// Frees idle records; strings in use keep theirs, and TakeRecord refills the list on demand.
void KelString::FreeMemory() {
    std::lock_guard<std::mutex> lock(PoolMutex());
    freeList.DeleteAllLocked();
}

// ---------------------------------------------------------------- construction

KelString::KelString() : sharedString(&emptyRecord) {}

KelString::KelString(char c) : sharedString(&emptyRecord) { *this = c; }

KelString::KelString(unsigned char c) : sharedString(&emptyRecord) { *this = static_cast<char>(c); }

// The text is a printf format, so a '%' in it is interpreted; NonVariadic takes text literally.
KelString::KelString(const char *format, ...) : sharedString(&emptyRecord) {
    if (format == nullptr || format[0] == 0) return;
    va_list arguments;
    va_start(arguments, format);
    VSet(format, arguments);
    va_end(arguments);
}

// An unsigned-character format cannot carry the compiler's format check, so
// clang sees an unchecked format here; the callers of this form answer for it.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-nonliteral"
#endif
KelString::KelString(const unsigned char *format, ...) : sharedString(&emptyRecord) {
    if (format == nullptr || format[0] == 0) return;
    va_list arguments;
    va_start(arguments, format);
    VSet(reinterpret_cast<const char *>(format), arguments);
    va_end(arguments);
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

// Sharing costs one increment and no copy of the text. Relaxed order is enough because rhs holds
// its own reference meanwhile.
KelString::KelString(const KelString &rhs) : sharedString(rhs.sharedString) {
    if (sharedString != &emptyRecord) sharedString->refCount.fetch_add(1, std::memory_order_relaxed);
}

KelString::~KelString() { Free(); }

// Assignment from a char pointer copies without formatting, so "50%" stays "50%".
KelString KelString::NonVariadic(const char *text) {
    KelString result;
    result = text;
    return result;
}

KelString &KelString::operator=(const KelString &rhs) {
    Record *incoming = rhs.sharedString;
    // Covers self-assignment and two strings that already share a record; the count is right as it
    // is.
    if (incoming == sharedString) return *this;
    if (incoming != &emptyRecord) incoming->refCount.fetch_add(1, std::memory_order_relaxed);
    Free();
    sharedString = incoming;
    return *this;
}

KelString &KelString::operator=(const char *text) {
    // Null and "" both give length 0, which Assign turns into the empty string.
    Assign(text, text == nullptr ? 0 : std::strlen(text));
    return *this;
}

KelString &KelString::operator=(char c) {
    // A zero character gives the empty string, not a one-byte text.
    Assign(&c, c == 0 ? 0 : 1);
    return *this;
}

void KelString::Set(const char *format, ...) {
    if (format == nullptr || format[0] == 0) {
        Clear();
        return;
    }
    va_list arguments;
    va_start(arguments, format);
    VSet(format, arguments);
    va_end(arguments);
}

// Formats before anything is released, so arguments may be this string's
// own text.
void KelString::VSet(const char *format, va_list arguments) {
    // The first vsnprintf uses up arguments, so a second pass needs its own copy.
    va_list again;
    va_copy(again, arguments);
    char buffer[FORMAT_BUFFER_BYTES];
    // The result excludes the terminator: 511 characters still fit the 512-byte buffer, while 512
    // need the second pass.
    const int needed = std::vsnprintf(buffer, sizeof(buffer), format, arguments);
    if (needed < 0) {
        Clear();
    } else if (static_cast<unsigned int>(needed) < sizeof(buffer)) {
        Assign(buffer, static_cast<size_t>(needed));
    } else {
        KelString formatted;
        if (formatted.Allocate(static_cast<size_t>(needed) + 1)) {
            // The length is now known exactly. Writing into a separate string keeps this one's
            // text intact, as it may be among the arguments.
            std::vsnprintf(formatted.MutableText(), static_cast<size_t>(needed) + 1, format, again);
            *this = formatted;
        } else {
            Assign(buffer, sizeof(buffer) - 1); // what fitted, when no more memory could be had
        }
    }
    va_end(again);
}

void KelString::Clear() { Free(); }

// ---------------------------------------------------------------- access

const char *KelString::C_String() const { return sharedString->text; }

// No length is stored, so each call scans up to the first zero byte; that is why methods keep the
// result in a local.
size_t KelString::GetLength() const { return std::strlen(sharedString->text); }

bool KelString::IsEmpty() const { return sharedString == &emptyRecord; }

// ---------------------------------------------------------------- concatenation

KelString &KelString::operator+=(const KelString &rhs) {
    if (rhs.IsEmpty()) return *this;
    // An empty string shares the record of rhs instead of copying its text.
    if (IsEmpty()) return *this = rhs;
    // rhs may be this very string or share its record; AppendBytes notices that from the address.
    AppendBytes(rhs.C_String(), static_cast<unsigned int>(rhs.GetLength()));
    return *this;
}

KelString &KelString::operator+=(const char *text) {
    if (text == nullptr || text[0] == 0) return *this;
    const size_t length = std::strlen(text);
    // Keeps the length within the unsigned int that AppendBytes takes; a longer text is not
    // appended at all.
    if (length > 0x7FFFFFFFu) return *this;
    AppendBytes(text, static_cast<unsigned int>(length));
    return *this;
}

KelString &KelString::operator+=(char c) {
    // A zero character is skipped, as it would end the text without lengthening it.
    if (c != 0) AppendRaw(&c, 1);
    return *this;
}

void KelString::AppendBytes(const char *bytes, unsigned int count) {
    if (bytes == nullptr || count == 0) return;
    if (PointsIntoText(bytes)) {
        // Growing may move or recycle the bytes: take a copy first.
        KelString copy;
        copy.AppendRaw(bytes, count);
        // Passing count rather than the copy's text length keeps zero bytes inside the block. An
        // empty copy means that its allocation failed, and then nothing is appended.
        if (!copy.IsEmpty()) AppendRaw(copy.C_String(), count);
        return;
    }
    AppendRaw(bytes, count);
}

KelString operator+(const KelString &lhs, const KelString &rhs) {
    // With one side empty the result shares the other's record, and no text is copied.
    if (lhs.IsEmpty()) return rhs;
    if (rhs.IsEmpty()) return lhs;
    const size_t lhsLength = lhs.GetLength();
    const size_t rhsLength = rhs.GetLength();
    KelString result;
    // If this fails, the result is the empty string rather than part of the text.
    if (result.Allocate(lhsLength + rhsLength + 1)) {
        char *text = result.MutableText();
        std::memcpy(text, lhs.C_String(), lhsLength);
        std::memcpy(text + lhsLength, rhs.C_String(), rhsLength + 1);
    }
    return result;
}

// ---------------------------------------------------------------- comparison

bool KelString::operator==(const KelString &rhs) const {
    // Strings that share a record are equal without a look at the text.
    return sharedString == rhs.sharedString || std::strcmp(C_String(), rhs.C_String()) == 0;
}

bool KelString::operator==(const char *text) const { return std::strcmp(C_String(), text == nullptr ? "" : text) == 0; }

int KelString::StrCmp(const KelString &rhs) const { return std::strcmp(C_String(), rhs.C_String()); }

int KelString::StrNCmp(const KelString &rhs, size_t count) const {
    return std::strncmp(C_String(), rhs.C_String(), count);
}

int KelString::StrICmp(const KelString &rhs) const {
    const unsigned char *a = reinterpret_cast<const unsigned char *>(C_String());
    const unsigned char *b = reinterpret_cast<const unsigned char *>(rhs.C_String());
    for (;; ++a, ++b) {
        const int difference = ToLower(*a) - ToLower(*b);
        // Equal bytes with *a zero mean that both texts ended together. A shorter text already
        // differs at its terminator, so neither pointer runs past its end.
        if (difference != 0 || *a == 0) return difference;
    }
}

// ---------------------------------------------------------------- editing

unsigned char KelString::ToLower(unsigned char c) {
    // Folds ASCII letters whatever the locale; bytes from 0x80 up pass unchanged, so UTF-8
    // sequences stay whole.
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

unsigned char KelString::ToUpper(unsigned char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

const char *KelString::ToLower() {
    // Clone is false for an empty string as well, so the loop never writes to the static record.
    if (Clone())
        for (char *p = MutableText(); *p != 0; ++p) *p = static_cast<char>(ToLower(static_cast<unsigned char>(*p)));
    return C_String();
}

const char *KelString::ToUpper() {
    if (Clone())
        for (char *p = MutableText(); *p != 0; ++p) *p = static_cast<char>(ToUpper(static_cast<unsigned char>(*p)));
    return C_String();
}

// A position at or past the end is ignored. Writing 0 ends the text there, and at position 0 makes
// the string empty.
void KelString::SetChar(unsigned int index, unsigned char c) {
    if (index >= GetLength() || !Clone()) return;
    MutableText()[index] = static_cast<char>(c);
    ClearIfTextEmpty();
}

// Replaces one character by a whole string: "cat" with index 1 and "oa" becomes "c" + "oa" + "t" =
// "coat". The result is assembled separately, so s may be this string itself.
void KelString::SetChar(unsigned int index, const KelString &s) {
    if (index >= GetLength()) return;
    KelString result = SubStr(0, index);
    result += s;
    result += C_String() + index + 1;
    *this = result;
}

void KelString::Replace(unsigned int index, unsigned int count, unsigned char c) {
    const size_t length = GetLength();
    if (index >= length || count == 0 || !Clone()) return;
    // For "hello" with index 3 and count 10 this gives 2. The subtraction cannot wrap, because
    // index is below length here.
    const size_t clipped = count < length - index ? count : length - index;
    std::memset(MutableText() + index, c, clipped);
    ClearIfTextEmpty();
}

void KelString::Truncate(unsigned int length) {
    // Lengths at or past the end change nothing, so this never makes the text longer.
    if (length >= GetLength()) return;
    if (length == 0) {
        Clear();
        return;
    }
    if (Clone()) MutableText()[length] = 0;
}

// Walks whole characters to find a byte position, so a multi-byte character is not cut in half. An
// "a", a 2-byte character and a "b" limited to 2 characters keep 1 + 2 = 3 bytes.
void KelString::TruncateUTF8(unsigned int characters) {
    const unsigned char *text = reinterpret_cast<const unsigned char *>(C_String());
    const size_t length = GetLength();
    size_t position = 0;
    for (unsigned int counted = 0; counted < characters && position < length; ++counted) {
        const size_t step = Utf8Step(text[position]);
        // A lead byte may announce more bytes than are left; the position then stops at the end.
        position = step < length - position ? position + step : length;
    }
    Truncate(static_cast<unsigned int>(position));
}

KelString KelString::SubStr(unsigned int index, unsigned int count) const {
    KelString result;
    const size_t length = GetLength();
    if (index >= length || count == 0) return result;
    result.AppendRaw(C_String() + index, count < length - index ? count : length - index);
    return result;
}

void KelString::Erase(unsigned int index, unsigned int count) {
    const size_t length = GetLength();
    if (index >= length || count == 0 || !Clone()) return;
    const size_t clipped = count < length - index ? count : length - index;
    char *text = MutableText();
    // The extra byte moves the terminator too. Erasing 2 at index 1 of "hello" moves 5 - 1 - 2 + 1
    // = 3 bytes and leaves "hlo". The ranges can overlap, hence memmove.
    std::memmove(text + index, text + index + clipped, length - index - clipped + 1);
    ClearIfTextEmpty();
}

void KelString::TerminateAtLastCharacter(char c) {
    // The character itself goes too: "a.b.c" cut at '.' becomes "a.b". For 0 the search finds the
    // terminator, and Truncate changes nothing.
    const char *found = std::strrchr(C_String(), c);
    if (found != nullptr) Truncate(static_cast<unsigned int>(found - C_String()));
}

void KelString::TerminateAtFirstCharacter(char c) {
    if (GetLength() < 2) return;
    // The search starts at the second character, so a leading match is kept: "/a/b" cut at '/'
    // becomes "/a".
    const char *found = std::strchr(C_String() + 1, c);
    if (found != nullptr) Truncate(static_cast<unsigned int>(found - C_String()));
}

void KelString::StartAfterLastCharacter(char c) {
    // A search for 0 would find the terminator, and found[1] would then lie past the text.
    if (c == 0) return;
    const char *found = std::strrchr(C_String(), c);
    // A match at the very end leaves the string unchanged instead of emptying it.
    if (found == nullptr || found[1] == 0) return;
    // In "a/b/c" the last '/' is at 3, so 4 bytes go and "c" remains.
    Erase(0, static_cast<unsigned int>(found - C_String()) + 1);
}

void KelString::StartAfterFirstCharacter(char c) {
    if (c == 0) return;
    const char *found = std::strchr(C_String(), c);
    if (found == nullptr || found[1] == 0) return;
    // Here the first match counts: "a/b/c" becomes "b/c".
    Erase(0, static_cast<unsigned int>(found - C_String()) + 1);
}

unsigned int KelString::GetCharacterCount(char c) const {
    unsigned int count = 0;
    if (c == 0) return 0;
    for (const char *p = C_String(); *p != 0; ++p)
        if (*p == c) ++count;
    return count;
}

void KelString::RemoveCharacter(char c) {
    // Searching before Clone spares a shared record the copy when there is nothing to remove.
    if (c == 0 || std::strchr(C_String(), c) == nullptr || !Clone()) return;
    char *write = MutableText();
    // Compacts in place: write never gets ahead of read, so no unread character is overwritten.
    for (const char *read = write; *read != 0; ++read)
        if (*read != c) *write++ = *read;
    *write = 0;
    ClearIfTextEmpty();
}

unsigned int KelString::Find(const char *text, unsigned int position) const {
    if (text == nullptr || text[0] == 0 || position >= GetLength()) return NOT_FOUND;
    const char *found = std::strstr(C_String() + position, text);
    // The index counts from the start of the text, not from position: "c" in "abcabc" searched
    // from 3 gives 5.
    return found == nullptr ? NOT_FOUND : static_cast<unsigned int>(found - C_String());
}

// ---------------------------------------------------------------- checks

size_t KelString::GetLengthUTF8() const {
    const unsigned char *text = reinterpret_cast<const unsigned char *>(C_String());
    const size_t length = GetLength();
    size_t characters = 0;
    for (size_t position = 0; position < length; ++characters) {
        const size_t step = Utf8Step(text[position]);
        position = step < length - position ? position + step : length;
    }
    return characters;
}

bool KelString::ContainsNonprintableExceptSpaces() const {
    for (const char *p = C_String(); *p != 0; ++p) {
        // As signed values, bytes from 0x80 up are negative, so multi-byte UTF-8 text is reported
        // as nonprintable too.
        const signed char c = static_cast<signed char>(*p);
        if (c < 32 || c == 127) return true;
    }
    return false;
}

bool KelString::IsEmailAddress() const {
    const size_t length = GetLength();
    if (length <= 5) return false;
    const char *text = C_String();
    if (text[length - 4] != '.' && text[length - 3] != '.') return false;
    unsigned int ats = 0;
    bool dot = false;
    for (const char *p = text; *p != 0; ++p) {
        // The signed comparison rejects spaces, control characters and bytes from 0x80 up in one
        // test.
        const signed char c = static_cast<signed char>(*p);
        if (c < '!' || c == 127) return false;
        if (c == '@') ++ats;
        if (c == '.') dot = true;
    }
    return ats == 1 && dot;
}

bool KelString::IPAddressMatch(const char *ip) const {
    // A dotted IPv4 address has at most 15 characters.
    if (ip == nullptr || ip[0] == 0 || std::strlen(ip) >= 16) return false;
    const char *pattern = C_String();
    for (size_t i = 0;; ++i) {
        if (pattern[i] == ip[i]) {
            if (pattern[i] == 0) return true;
            continue;
        }
        // At the first difference a '*' in the pattern accepts the rest of ip, of which at least
        // one character must be left; what follows the '*' is not read.
        return pattern[i] == '*' && ip[i] != 0;
    }
}

// ---------------------------------------------------------------- text protocols

KelString &KelString::URLEncode() {
    const size_t length = GetLength();
    if (length == 0) return *this;
    KelString encoded;
    // In the worst case each byte becomes three. "a b" reserves 10 bytes and uses 6 for "a%20b"
    // and its terminator.
    if (!encoded.Allocate(length * 3 + 1)) return *this;
    static const char hexDigits[] = "0123456789abcdef";
    char *out = encoded.MutableText();
    // Unsigned bytes keep *p >> 4 within 0 to 15, the range of the digit table.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(C_String()); *p != 0; ++p) {
        if (IsAsciiAlphanumeric(*p)) {
            *out++ = static_cast<char>(*p);
        } else {
            *out++ = '%';
            *out++ = hexDigits[*p >> 4];
            *out++ = hexDigits[*p & 15];
        }
    }
    *out = 0;
    return *this = encoded;
}

KelString &KelString::URLDecode() {
    const size_t length = GetLength();
    if (length == 0) return *this;
    KelString decoded;
    // Decoding never lengthens the text, so the old length is enough.
    if (!decoded.Allocate(length + 1)) return *this;
    const unsigned char *text = reinterpret_cast<const unsigned char *>(C_String());
    char *out = decoded.MutableText();
    for (size_t i = 0; i < length; ++i) {
        // A '%' needs two characters after it; near the end it stays as it is.
        if (text[i] == '%' && i + 2 < length) {
            *out++ = static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            // The loop's own increment passes the third character. "%41" gives 4 * 16 + 1 = 65, an
            // "A".
            i += 2;
        } else {
            *out++ = static_cast<char>(text[i]);
        }
    }
    *out = 0;
    decoded.ClearIfTextEmpty(); // "%00" decodes to nothing
    return *this = decoded;
}

// The outputs are cleared before this string's text is read, so none of them may be this string.
void KelString::SplitURI(KelString &header, KelString &domain, KelString &path) const {
    header.Clear();
    domain.Clear();
    path.Clear();
    const char *text = C_String();
    size_t headerLength = 0;
    if (StartsWith(text, "http://"))
        headerLength = 7;
    else if (StartsWith(text, "https://"))
        headerLength = 8;
    else if (StartsWith(text, "www."))
        headerLength = 4;
    if (headerLength > 0) header.AppendRaw(text, headerLength);

    const char *rest = text + headerLength;
    const char *slash = std::strchr(rest, '/');
    const size_t domainLength = slash == nullptr ? std::strlen(rest) : static_cast<size_t>(slash - rest);
    if (domainLength > 0) domain.AppendRaw(rest, domainLength);
    // The path keeps its leading slash. Without a slash it stays empty, and the request builders
    // then return an empty string.
    if (slash != nullptr) path = slash;
}

KelString KelString::FormatForGET(const char *uri, const char *extraHeaders) {
    KelString header, host, path;
    KelString::NonVariadic(uri).SplitURI(header, host, path);
    KelString request;
    if (host.IsEmpty() || path.IsEmpty()) return request;
    // The extra headers get a line break after them here. They must not end in one of their own,
    // since the blank line would end the header section before Host.
    if (extraHeaders != nullptr && extraHeaders[0] != 0)
        request.Set("GET %s HTTP/1.1\r\n%s\r\nHost: %s\r\n\r\n", path.C_String(), extraHeaders, host.C_String());
    else
        request.Set("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n", path.C_String(), host.C_String());
    return request;
}

KelString KelString::FormatForDELETE(const char *uri, const char *extraHeaders) {
    KelString header, host, path;
    KelString::NonVariadic(uri).SplitURI(header, host, path);
    KelString request;
    if (host.IsEmpty() || path.IsEmpty()) return request;
    // The same rule for extra headers applies as in FormatForGET.
    if (extraHeaders != nullptr && extraHeaders[0] != 0)
        request.Set("DELETE %s HTTP/1.1\r\n%s\r\nContent-Length: 0\r\nHost: %s\r\nConnection: close\r\n\r\n",
                    path.C_String(), extraHeaders, host.C_String());
    else
        request.Set("DELETE %s HTTP/1.1\r\nContent-Length: 0\r\nHost: %s\r\nConnection: close\r\n\r\n",
                    path.C_String(), host.C_String());
    return request;
}

namespace {

// Common builder for POST and PUT, which differ in the method word alone. An empty result means
// that the URI had no host or no path.
KelString FormatWithBody(const char *method, const char *uri, const char *contentType, const char *body,
                         const char *extraHeaders) {
    KelString header, host, path;
    KelString::NonVariadic(uri).SplitURI(header, host, path);
    KelString request;
    if (host.IsEmpty() || path.IsEmpty()) return request;
    if (contentType == nullptr) contentType = "";
    if (body == nullptr) body = "";
    // The length is that of the text up to its first zero byte, just what "%s" writes, so the
    // header matches the body.
    const unsigned int bodyLength = static_cast<unsigned int>(std::strlen(body));
    if (extraHeaders != nullptr && extraHeaders[0] != 0)
        request.Set("%s %s HTTP/1.1\r\n%s\r\nHost: %s\r\nContent-Type: %s\r\nContent-Length: %u\r\n\r\n%s", method,
                    path.C_String(), extraHeaders, host.C_String(), contentType, bodyLength, body);
    else
        request.Set("%s %s HTTP/1.1\r\nHost: %s\r\nContent-Type: %s\r\nContent-Length: %u\r\n\r\n%s", method,
                    path.C_String(), host.C_String(), contentType, bodyLength, body);
    return request;
}

} // namespace

KelString KelString::FormatForPOST(const char *uri, const char *contentType, const char *body,
                                   const char *extraHeaders) {
    return FormatWithBody("POST", uri, contentType, body, extraHeaders);
}

KelString KelString::FormatForPUT(const char *uri, const char *contentType, const char *body,
                                  const char *extraHeaders) {
    return FormatWithBody("PUT", uri, contentType, body, extraHeaders);
}

KelString &KelString::SQLEscape() {
    const size_t length = GetLength();
    // Counting first gives the exact size: "it's" has one special character and needs 4 + 1 + 1 =
    // 6 bytes. With none the string keeps its record.
    size_t specials = 0;
    for (const char *p = C_String(); *p != 0; ++p)
        if (*p == '\'' || *p == '"' || *p == '\\') ++specials;
    if (specials == 0) return *this;
    KelString escaped;
    if (!escaped.Allocate(length + specials + 1)) return *this;
    char *out = escaped.MutableText();
    for (const char *p = C_String(); *p != 0; ++p) {
        if (*p == '\'' || *p == '"' || *p == '\\') *out++ = '\\';
        *out++ = *p;
    }
    *out = 0;
    return *this = escaped;
}

KelString &KelString::MakeFilePath() {
    if (IsEmpty() || !Clone()) return *this;
    for (char *p = MutableText(); *p != 0; ++p)
        if (*p == '/') *p = '\\';
    // The string is not empty here, so the last index is valid. "a/b" ends up with both a
    // converted and an added backslash.
    if (C_String()[GetLength() - 1] != '\\') *this += '\\';
    return *this;
}

// ---------------------------------------------------------------- wide characters

wchar_t *KelString::ToWideChar() const {
    if (IsEmpty()) return emptyWideText;
    const size_t capacity = GetLength() + 1; // a UTF-8 byte never makes more than one wide character
    wchar_t *wide = KelNewArray<wchar_t>(capacity, _FILE_AND_LINE_);
    if (wide == nullptr) return nullptr;
    if (Platform::Utf8ToWide(C_String(), wide, capacity) < 0) {
        KelDeleteArray(wide, _FILE_AND_LINE_);
        return nullptr;
    }
    return wide;
}

void KelString::DeallocWideChar(wchar_t *wide) {
    if (wide == nullptr || wide == emptyWideText) return;
    KelDeleteArray(wide, _FILE_AND_LINE_);
}

void KelString::FromWideChar(const wchar_t *wide) {
    // Cleared first, so each early return below leaves the string empty.
    Clear();
    if (wide == nullptr || wide[0] == 0) return;
    const size_t length = std::wcslen(wide);
    // This bound keeps the size below within HeapSizeFor's limit: 0x1FFFFFFF * 4 + 1 = 0x7FFFFFFD.
    if (length > 0x1FFFFFFFu) return;
    KelString narrow;
    if (!narrow.Allocate(length * 4 + 1)) return;
    if (Platform::WideToNarrow(wide, narrow.MutableText(), length * 4 + 1) <= 0) return;
    *this = narrow;
}

KelString KelString::FromWideChar_S(const wchar_t *wide) {
    KelString result;
    result.FromWideChar(wide);
    return result;
}

// ---------------------------------------------------------------- numbers

uint32_t KelString::ToInteger(const char *text) {
    // A multiplicative hash modulo 2^32, not a number parser: "ab" gives 97 * 65599 + 98 =
    // 6363201. Null and empty text give 0. Going through signed char gives the same hash where
    // plain char is unsigned.
    uint32_t hash = 0;
    if (text == nullptr) return hash;
    for (const char *p = text; *p != 0; ++p)
        hash = hash * 65599u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
    return hash;
}

int KelString::ReadIntFromSubstring(const char *text, size_t position, size_t count) {
    // At most 31 characters fit beside the terminator. "id=42" with position 3 and count 2 gives
    // 42.
    if (text == nullptr || count >= 32 || position > std::strlen(text)) return 0;
    char digits[32];
    size_t copied = 0;
    for (const char *p = text + position; copied < count && *p != 0; ++p) digits[copied++] = *p;
    digits[copied] = 0;
    return std::atoi(digits);
}

namespace {

// The buffers are shared by all threads, so a result lasts until 64 further calls, from whichever
// thread, have come round to its slot.
const unsigned int TO_STRING_BUFFERS = 64;
const unsigned int TO_STRING_BYTES = 64;
char toStringBuffers[TO_STRING_BUFFERS][TO_STRING_BYTES];
std::atomic<unsigned int> toStringNext{0};

// The atomic increment gives concurrent callers different slots. The counter may wrap: 2^32 is a
// multiple of 64, so the cycle goes on without a jump.
char *NextToStringBuffer() { return toStringBuffers[toStringNext.fetch_add(1) % TO_STRING_BUFFERS]; }

} // namespace

const char *KelString::ToString(int64_t value) {
    char *buffer = NextToStringBuffer();
    // The longest 64-bit value has 20 characters, sign included, so nothing is cut.
    std::snprintf(buffer, TO_STRING_BYTES, "%" PRId64, value);
    return buffer;
}

const char *KelString::ToString(uint64_t value) {
    char *buffer = NextToStringBuffer();
    std::snprintf(buffer, TO_STRING_BYTES, "%" PRIu64, value);
    return buffer;
}

// ---------------------------------------------------------------- output

void KelString::Printf() const { std::fputs(C_String(), stdout); }

void KelString::FPrintf(FILE *file) const {
    if (file != nullptr) std::fputs(C_String(), file);
}

// ---------------------------------------------------------------- serialization

void KelString::Serialize(BitStream *bs) const { Serialize(C_String(), bs); }

void KelString::Serialize(const char *text, BitStream *bs) {
    size_t length = text == nullptr ? 0 : std::strlen(text);
    // The length field has 16 bits: longer texts send their first 65535
    // bytes, so the length always matches the bytes that follow.
    if (length > MAX_PLAIN_LENGTH) length = MAX_PLAIN_LENGTH;
    // Length, alignment, then raw bytes: both plain Deserialize functions read in this order, so a
    // change here has to be made there too.
    bs->Write(static_cast<unsigned short>(length));
    bs->AlignWriteToByteBoundary();
    bs->Write(text, static_cast<unsigned int>(length));
}

bool KelString::Deserialize(BitStream *bs) {
    Clear();
    unsigned short length;
    if (!bs->Read(length)) return false;
    bs->AlignReadToByteBoundary();
    if (length == 0) return true;
    // Checked before allocating, so a length that the stream cannot back costs no memory. The
    // product is at most 8 * 65535 = 524280.
    if (bs->GetNumberOfUnreadBits() < 8u * length) return false;
    if (!Allocate(static_cast<size_t>(length) + 1)) {
        // Skips the text, so the stream stands at the next field even though this one could not be
        // stored.
        bs->IgnoreBytes(length);
        return false;
    }
    char *text = MutableText();
    bs->Read(text, length);
    text[length] = 0;
    // The bytes may begin with a zero, which makes the text empty.
    ClearIfTextEmpty();
    return true;
}

// The buffer must have room for the longest text and its terminator, 65536 bytes.
bool KelString::Deserialize(char *buffer, BitStream *bs) {
    buffer[0] = 0;
    unsigned short length;
    if (!bs->Read(length)) return false;
    bs->AlignReadToByteBoundary();
    if (length == 0) return true;
    if (bs->GetNumberOfUnreadBits() < 8u * length) return false;
    bs->Read(buffer, length);
    buffer[length] = 0;
    return true;
}

void KelString::SerializeCompressed(BitStream *bs, unsigned char languageId, bool writeLanguageId) const {
    SerializeCompressed(C_String(), bs, languageId, writeLanguageId);
}

void KelString::SerializeCompressed(const char *text, BitStream *bs, unsigned char languageId,
                                    bool writeLanguageId) {
    // The reader must pass the matching readLanguageId, or it would take the id for string data or
    // the reverse.
    if (writeLanguageId) bs->WriteCompressed(languageId);
    StringCompressor *compressor = StringCompressor::Instance();
    if (compressor != nullptr) compressor->EncodeString(text, MAX_COMPRESSED_CHARS, bs, languageId);
}

bool KelString::DeserializeCompressed(BitStream *bs, bool readLanguageId) {
    Clear();
    // Without an id in the stream the text is decoded as language 0.
    unsigned char languageId = 0;
    if (readLanguageId && !bs->ReadCompressed(languageId)) return false;
    StringCompressor *compressor = StringCompressor::Instance();
    return compressor != nullptr && compressor->DecodeString(*this, MAX_COMPRESSED_CHARS, bs, languageId);
}

bool KelString::DeserializeCompressed(char *buffer, BitStream *bs, bool readLanguageId) {
    // Ended at once, so the buffer holds an empty string if reading the id fails or there is no
    // compressor.
    buffer[0] = 0;
    unsigned char languageId = 0;
    if (readLanguageId && !bs->ReadCompressed(languageId)) return false;
    StringCompressor *compressor = StringCompressor::Instance();
    return compressor != nullptr && compressor->DecodeString(buffer, MAX_COMPRESSED_CHARS, bs, languageId);
}

} // namespace Kelvor
