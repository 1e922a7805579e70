// SHA-1 (FIPS 180-1) and an HMAC over it.
//
// Usage: Reset (done by the constructor), Update any number of times, Final,
// then read the 20-byte digest with GetHash or ReportHash. Final wipes the
// working state, so hashing again starts with Reset.
#pragma once

#include "KelvorExport.h"

#include <cstdint>
#include <string>

class KELVOR_API CSHA1 {
  public:
    static const unsigned int HASH_LENGTH = 20;
    static const unsigned int BLOCK_LENGTH = 64;
    // A ReportHash text is at most 80 bytes with its NUL (REPORT_DIGIT).
    static const unsigned int REPORT_LENGTH = 80;

    enum ReportType {
        REPORT_HEX = 0,      // "A9 99 3E ..."
        REPORT_DIGIT = 1,    // "169 153 62 ..."
        REPORT_HEX_SHORT = 2 // "A9993E..."
    };

    CSHA1();
    ~CSHA1();

    static CSHA1 *GetInstance();
    static void DestroyInstance(CSHA1 *instance);

    void Reset();
    void Update(const unsigned char *data, unsigned int length);
    void Final();

    // Hashes a whole file into Update (the caller still calls Final); true
    // when the end of the file was reached.
    bool HashFile(const char *path);

    // The digest of the last Final.
    const unsigned char *GetHash() const;
    // Copies the digest; false for a null target.
    bool GetHash(unsigned char *out) const;

    // Writes the digest as text into a buffer of at least REPORT_LENGTH
    // bytes; false for a null buffer or an unknown type.
    bool ReportHash(char *text, unsigned char type = REPORT_HEX) const;
    template <class Traits, class Allocator>
    bool ReportHashStl(std::basic_string<char, Traits, Allocator> &out, unsigned char type = REPORT_HEX) const {
        char text[REPORT_LENGTH];
        if (!ReportHash(text, type)) return false;
        out = text;
        return true;
    }

    // HMAC-SHA1 into digestOut (20 bytes). A key longer than one block is cut
    // to its first 64 bytes rather than hashed first, so keys that agree in
    // their first 64 bytes give the same result.
    static void HMAC(const unsigned char *key, unsigned int keyLength, const unsigned char *text,
                     unsigned int textLength, unsigned char *digestOut);

  private:
    void Transform(const unsigned char *block);

    uint32_t chain[5];
    uint32_t bitCountLow;
    uint32_t bitCountHigh;
    unsigned char buffer[BLOCK_LENGTH];
    unsigned char digest[HASH_LENGTH];
};
