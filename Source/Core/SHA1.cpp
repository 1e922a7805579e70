/*
 * Computes SHA-1 digests of data given in pieces, and keyed digests built from two such passes.
 * Update collects bytes in a 64-byte buffer and hands each full block to Transform, which folds it
 * into the five chain words. Final sends its padding through Update as well, then stores the chain
 * as the digest. The bit count serves both as the message length and as the position in the
 * buffer.
 */
#include "SHA1.h"

#include "KelMemoryOverride.h"

#include <cstdio>
#include <cstring>

namespace {

const size_t FILE_CHUNK_BYTES = 524800;

// Needs bits from 1 to 31, as a shift by 32 is undefined.
uint32_t RotateLeft(uint32_t value, unsigned int bits) { return (value << bits) | (value >> (32 - bits)); }

uint32_t ReadBigEndian32(const unsigned char *p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

void WriteBigEndian32(uint32_t value, unsigned char *p) {
    p[0] = static_cast<unsigned char>(value >> 24);
    p[1] = static_cast<unsigned char>(value >> 16);
    p[2] = static_cast<unsigned char>(value >> 8);
    p[3] = static_cast<unsigned char>(value);
}

// Zeroes memory in a way the optimiser may not drop as a dead store.
void Wipe(void *p, size_t length) {
    volatile unsigned char *bytes = static_cast<volatile unsigned char *>(p);
    while (length--) *bytes++ = 0;
}

} // namespace

CSHA1::CSHA1() {
    // Reset leaves the digest alone, so it is zeroed here and a read before the first Final gives
    // zeros.
    std::memset(digest, 0, sizeof(digest));
    Reset();
}

CSHA1::~CSHA1() { Wipe(buffer, sizeof(buffer)); }

CSHA1 *CSHA1::GetInstance() { return Kelvor::KelNew<CSHA1>(_FILE_AND_LINE_); }
void CSHA1::DestroyInstance(CSHA1 *instance) { Kelvor::KelDelete(instance, _FILE_AND_LINE_); }

void CSHA1::Reset() {
    chain[0] = 0x67452301u;
    chain[1] = 0xEFCDAB89u;
    chain[2] = 0x98BADCFEu;
    chain[3] = 0x10325476u;
    chain[4] = 0xC3D2E1F0u;
    bitCountLow = 0;
    bitCountHigh = 0;
    std::memset(buffer, 0, sizeof(buffer));
}

// Expands the 16 block words to 80, runs 80 rounds on a copy of the chain and adds the outcome to
// the chain. The order of blocks therefore matters.
void CSHA1::Transform(const unsigned char *block) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) w[i] = ReadBigEndian32(block + 4 * i);
    for (int i = 16; i < 80; ++i) w[i] = RotateLeft(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);

    uint32_t a = chain[0], b = chain[1], c = chain[2], d = chain[3], e = chain[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999u;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1u;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDCu;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6u;
        }
        const uint32_t next = RotateLeft(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = RotateLeft(b, 30);
        b = a;
        a = next;
    }
    chain[0] += a;
    chain[1] += b;
    chain[2] += c;
    chain[3] += d;
    chain[4] += e;
    Wipe(w, sizeof(w));
}

void CSHA1::Update(const unsigned char *data, unsigned int length) {
    if (data == nullptr || length == 0) return;
    // Bytes already waiting in the buffer: after 70 bytes the count is 560 bits, and 70 & 63 gives
    // 6.
    unsigned int used = (bitCountLow >> 3) & (BLOCK_LENGTH - 1);

    // The 64-bit bit count is kept as two halves; carry into the high one.
    const uint32_t addedBits = length << 3;
    bitCountLow += addedBits;
    // A sum smaller than what was added means the low half wrapped.
    if (bitCountLow < addedBits) ++bitCountHigh;
    // These are the three top bits that the shift by 3 pushed out. For 2^29 bytes addedBits is 0
    // and the high half gains 1.
    bitCountHigh += length >> 29;

    unsigned int consumed = 0;
    // With 60 bytes waiting and 100 new ones, 4 complete the buffer, 64 are hashed straight from
    // data, and the last 32 are stored for later.
    if (used + length >= BLOCK_LENGTH) {
        consumed = BLOCK_LENGTH - used;
        std::memcpy(buffer + used, data, consumed);
        Transform(buffer);
        for (; consumed + BLOCK_LENGTH <= length; consumed += BLOCK_LENGTH) Transform(data + consumed);
        used = 0;
    }
    std::memcpy(buffer + used, data + consumed, length - consumed);
}

void CSHA1::Final() {
    // The length is saved before padding, because Update counts the padding bytes too.
    unsigned char length[8];
    WriteBigEndian32(bitCountHigh, length);
    WriteBigEndian32(bitCountLow, length + 4);

    const unsigned char marker = 0x80;
    const unsigned char zero = 0;
    // The marker and zeros bring the buffer to 56 bytes, so the 8 length bytes complete a block
    // and trigger the last Transform. A 60-byte message has no room for them and takes a second
    // block.
    Update(&marker, 1);
    while (((bitCountLow >> 3) & (BLOCK_LENGTH - 1)) != 56) Update(&zero, 1);
    Update(length, 8);

    for (int i = 0; i < 5; ++i) WriteBigEndian32(chain[i], digest + 4 * i);

    Wipe(buffer, sizeof(buffer));
    // The digest has to be written out before this point.
    Wipe(chain, sizeof(chain));
    bitCountLow = 0;
    bitCountHigh = 0;
}

// Adds to whatever was hashed before, since it does not reset. After a failed read, the bytes
// already read remain in the hash.
bool CSHA1::HashFile(const char *path) {
    if (path == nullptr) return false;
    std::FILE *file = std::fopen(path, "rb");
    if (file == nullptr) return false;
    unsigned char *chunk = static_cast<unsigned char *>(kelMalloc_Ex(FILE_CHUNK_BYTES, _FILE_AND_LINE_));
    if (chunk == nullptr) {
        notifyOutOfMemory(_FILE_AND_LINE_);
        std::fclose(file);
        return false;
    }
    size_t read;
    while ((read = std::fread(chunk, 1, FILE_CHUNK_BYTES, file)) > 0) Update(chunk, static_cast<unsigned int>(read));
    // fread returns 0 at the end and on an error alike, so the end flag decides, and must be read
    // before the file is closed. An empty file counts as success.
    const bool reachedEnd = std::feof(file) != 0;
    kelFree_Ex(chunk, _FILE_AND_LINE_);
    std::fclose(file);
    return reachedEnd;
}

// Points into the object, so the next Final changes the bytes behind it.
const unsigned char *CSHA1::GetHash() const { return digest; }

bool CSHA1::GetHash(unsigned char *out) const {
    if (out == nullptr) return false;
    std::memcpy(out, digest, HASH_LENGTH);
    return true;
}

bool CSHA1::ReportHash(char *text, unsigned char type) const {
    if (text == nullptr) return false;
    if (type != REPORT_HEX && type != REPORT_DIGIT && type != REPORT_HEX_SHORT) return false;
    static const char HEX_DIGITS[] = "0123456789ABCDEF";
    size_t used = 0;
    for (unsigned int i = 0; i < HASH_LENGTH; ++i) {
        if (i > 0 && type != REPORT_HEX_SHORT) text[used++] = ' ';
        if (type == REPORT_DIGIT) {
            // Twenty numbers of up to three digits, 19 spaces and the NUL make 80 bytes at most.
            used += static_cast<size_t>(std::snprintf(text + used, REPORT_LENGTH - used, "%u",
                                                      static_cast<unsigned int>(digest[i])));
        } else {
            text[used++] = HEX_DIGITS[digest[i] >> 4];
            text[used++] = HEX_DIGITS[digest[i] & 0x0F];
        }
    }
    text[used] = 0;
    return true;
}

// Hashes the inner pad and text, then the outer pad and that digest. A null key acts as an empty
// one, and null text adds nothing.
void CSHA1::HMAC(const unsigned char *key, unsigned int keyLength, const unsigned char *text, unsigned int textLength,
                 unsigned char *digestOut) {
    if (digestOut == nullptr) return;
    unsigned char innerPad[BLOCK_LENGTH];
    unsigned char outerPad[BLOCK_LENGTH];
    // Shorter keys are filled up with zeros to a full block.
    std::memset(innerPad, 0, sizeof(innerPad));
    if (key != nullptr) std::memcpy(innerPad, key, keyLength < BLOCK_LENGTH ? keyLength : BLOCK_LENGTH);
    std::memcpy(outerPad, innerPad, sizeof(outerPad));
    for (unsigned int i = 0; i < BLOCK_LENGTH; ++i) {
        innerPad[i] ^= 0x36;
        outerPad[i] ^= 0x5C;
    }

    CSHA1 sha;
    sha.Update(innerPad, BLOCK_LENGTH);
    sha.Update(text, textLength);
    sha.Final();
    unsigned char innerDigest[HASH_LENGTH];
    sha.GetHash(innerDigest);

    // Final wiped the chain, so the second pass needs its start values restored.
    sha.Reset();
    sha.Update(outerPad, BLOCK_LENGTH);
    sha.Update(innerDigest, HASH_LENGTH);
    sha.Final();
    sha.GetHash(digestOut);

    Wipe(innerPad, sizeof(innerPad));
    Wipe(outerPad, sizeof(outerPad));
    Wipe(innerDigest, sizeof(innerDigest));
}
