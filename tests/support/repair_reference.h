// SPDX-License-Identifier: MIT
// A plain repair of a damaged record image, written straight from the rules
// with nothing kept between tests: every test copies the base image, fetches
// its entries one by one, runs the decoder's full block check and prints
// through the stream, and the single-byte search hashes one candidate at a
// time. Its standard output, result, record and flags are what the library's
// repair must give byte for byte. It arms no alarm: callers keep the number
// of tests small.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "codec/format.h"
#include "varnik/varnik.h"

namespace varnik::testing {

// Rebuilds a record from a damaged 1024-byte image by trying sets of suspect bytes until the whole
// image decodes. run prepares a work copy, collect checks the four quarters and fills entries_
// with a replacement for each suspect byte, and combine applies sets of these to copies of base_.
// The first set that passes CryptoDecrypt leaves the repaired image in base_ and sets success_,
// and run then reads the record from there. run resets this state as it goes, so one object can
// serve several images.
class ReferenceRepair {
public:
    int run(const uint8_t image[1024], uint8_t record[128], uint8_t flags[16]) {
        namespace codec = varnik::codec;
        uint8_t work[1024];
        std::memcpy(work, image, sizeof work);
        // The second half of each quarter's data is known fill, so it is restored up front and
        // damage there yields no mismatch. This has to come before swap_exchange: stored_data_pos
        // addresses the layout as stored, data_pos the one after the exchange.
        for (size_t q = 0; q < 4; ++q)
            for (size_t i = 32; i < 64; ++i)
                work[codec::stored_data_pos(q, i)] = codec::fill_bytes(q)[i - 32];
        codec::swap_exchange(work);
        int zeros = 0;
        int ones = 0;
        for (size_t q = 0; q < 4; ++q)
            for (size_t i = 0; i < 32; ++i) {
                zeros += work[codec::data_pos(q, i)] == 0x00;
                ones += work[codec::data_pos(q, i)] == 0xFF;
            }
        read_out(work, record);
        // The counts cover the 4 * 32 = 128 record bytes as they stand in the image, before
        // read_out takes the MAC offsets off. On this return record has been written but flags has
        // not.
        if (zeros == 128 || ones == 128) {
            std::printf("%s, %d 0x00 or 0xff......\n", kFn, 1422);
            return -1;
        }

        entries_.clear();
        std::memset(flags_, 0xFF, sizeof flags_);
        // A -1 only adds this line to the output: the entries and flags gathered are used all the
        // same.
        if (collect(work) < 0) std::printf("%s, %d CryptoDecryptGetDataFlag get error......\n", kFn, 1459);
        std::memcpy(flags, flags_, 16);
        const int n = static_cast<int>(entries_.size());
        if (n < 1) {
            std::printf("%s, %d Crypto Code Data No destruction,Include Old Data and OR Data.\n", kFn, 1607);
            return 0;
        }
        std::vector<int> arr(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) arr[static_cast<size_t>(i)] = i + 1;
        std::printf("%s,%d\n", kFn, 1495);
        // A mismatch can also mean that the check byte is the damaged one, and its entry would
        // then spoil good data, so smaller sets follow when the full one fails. With 3 entries the
        // sizes are 3, 2 and 1, at most 7 sets; each further entry roughly doubles that.
        for (int k = n; k >= 1; --k) {
            std::vector<int> result(static_cast<size_t>(k));
            std::memcpy(base_, work, sizeof base_);
            success_ = false;
            combine(arr.data(), 0, result.data(), k, k, n);
            if (success_) {
                std::printf("%s, %d Crypto Data Repair Succseful!\n", kFn, 1554);
                read_out(base_, record);
                return 0;
            }
        }
        std::printf("%s, %d Crypto Data badly damaged,CryptoDataRepair failed!\n", kFn, 1594);
        return -1;
    }

private:
    // The names and numbers printed are literals because they belong to the text being compared;
    // __func__ or __LINE__ would change it.
    static constexpr const char* kFn = "CryptoDirectGetFlashData";

    static void read_out(const uint8_t* image, uint8_t record[128]) {
        namespace codec = varnik::codec;
        for (size_t q = 0; q < 4; ++q) std::memcpy(record + 32 * q, image + codec::data_pos(q, 0), 32);
        // The subtraction wraps modulo 256: a stored 0x01 with an offset of 3 would read as 0xFE.
        for (size_t i = 0; i < 6; ++i)
            record[4 + i] = static_cast<uint8_t>(record[4 + i] - codec::kMacOffsets[i]);
    }

    // A quarter that passes its own check adds no entries and keeps its flags at 0xFF. Only
    // quarter 3 decides the result; failures in the other three still return 0.
    int collect(const uint8_t* image) {
        std::printf("%s,%d \n", "CryptoDecryptGetDataFlag", 619);
        uint8_t copy[1024];
        std::memcpy(copy, image, sizeof copy);
        if (CryptoDecrypt_MD5(copy, 0) != 0) or_check(0, copy);
        if (CryptoDecrypt_CRC(copy, 1) != 0) or_check(1, copy);
        if (CryptoDecrypt_CRC(copy, 2) != 0) or_check(2, copy);
        if (CryptoDecrypt_MD5(copy, 3) != 0) {
            std::printf("%s,%d \n", "CryptoDecryptGetDataFlag", 655);
            or_check(3, copy);
            single_byte_search(copy);
            return -1;
        }
        return 0;
    }

    void or_check(size_t q, const uint8_t* image) {
        namespace codec = varnik::codec;
        uint8_t bitmap[16] = {};
        const size_t compared = q == 3 ? 8 : 32;
        for (size_t j = 0; j < compared; ++j) {
            const unsigned d = image[codec::data_pos(q, j)];
            const unsigned e = d ^ codec::kOrMask;
            const unsigned s = image[codec::or_pos(q, j)];
            if (e == s) {
                bitmap[4 * q + j / 8] |= static_cast<uint8_t>(1u << (j % 8));
                continue;
            }
            if (q != 3)
                std::printf("%s,%d tmpval=%d buf[%d]=%x\n", "CryptoDecrypt_OR_Check", 533,
                            static_cast<int>(e), static_cast<int>(codec::or_pos(q, j)), s);
            KQ_DATA_CTX entry{};
            entry.orig = d;
            // The offset is in the exchanged layout, the one combine patches and CryptoDecrypt is
            // given.
            entry.off = static_cast<int32_t>(codec::data_pos(q, j));
            entry.data = s;
            entries_.push_back(entry);
        }
        // A set bit means that data and check byte agree. If only byte 9 of quarter 1 differs,
        // flags byte 4 + 1 = 5 becomes 0xFD. Quarter 3 compares 8 bytes, so its last three flag
        // bytes become 0 here.
        std::memcpy(flags_ + 4 * q, bitmap + 4 * q, 4);
    }

    void single_byte_search(const uint8_t* image) {
        namespace codec = varnik::codec;
        const uint8_t* block = image + codec::data_pos(3, 0);
        const uint8_t* code = image + codec::code_pos(3, 0);
        for (unsigned k = 0; k < 64; ++k) {
            for (unsigned v = 0; v < 256; ++v) {
                uint8_t cand[64];
                std::memcpy(cand, block, sizeof cand);
                cand[k] = static_cast<uint8_t>(v);
                // The addend goes on after the trial value, so when k is the tweaked index, v is
                // still the byte as the image holds it.
                cand[codec::kTweaks[3].index] =
                    static_cast<uint8_t>(cand[codec::kTweaks[3].index] + codec::kTweaks[3].addend);
                KQ_MD5_CTX ctx;
                uint8_t digest[16];
                KQ_MD5_Init(&ctx);
                KQ_MD5_Update(&ctx, cand, sizeof cand);
                KQ_MD5_Final(digest, &ctx);
                // Only the first 8 digest bytes count. The first match ends the search, so it adds
                // at most one entry, after up to 64 * 256 = 16384 hashes.
                if (std::memcmp(digest, code, 8) != 0) continue;
                std::printf("%s,%d\n", "kqrepaeir_zum3", 1289);
                KQ_DATA_CTX entry{};
                entry.orig = v;
                entry.off = static_cast<int32_t>(codec::data_pos(3, k));
                // Masked here so that the XOR in combine gives v back, as it does for the check
                // bytes from or_check.
                entry.data = v ^ codec::kOrMask;
                entries_.push_back(entry);
                std::printf("%s,%d,pDatactx->off=%d,pDatactx->data=%x\n", "kqrepaeir_zum3", 1298, entry.off,
                            entry.data);
                return;
            }
        }
    }

    void combine(const int* arr, int start, int* result, int remaining, int size, int count) {
        if (success_) return;
        // The bound leaves enough higher indices for the places still to fill. result fills from
        // its end and is read backwards, so 3 entries taken 2 at a time come out as 1 2, then 1 3,
        // then 2 3.
        for (int i = start; i <= count - remaining; ++i) {
            result[remaining - 1] = i;
            if (remaining > 1) {
                combine(arr, i + 1, result, remaining - 1, size, count);
                if (success_) return;
                continue;
            }
            for (int j = size - 1; j >= 0; --j) std::printf("%d\t", arr[result[j]]);
            std::printf("\n");
            uint8_t test[1024];
            std::memcpy(test, base_, sizeof test);
            // The order matters when two entries share an offset: the later one wins, and the byte
            // from the search is last in entries_.
            for (int j = size - 1; j >= 0; --j) {
                const KQ_DATA_CTX& e = entries_[static_cast<size_t>(arr[result[j]] - 1)];
                test[e.off] = static_cast<uint8_t>(e.data ^ varnik::codec::kOrMask);
            }
            if (CryptoDecrypt(test, 1) == 0) {
                success_ = true;
                std::memcpy(base_, test, sizeof base_);
                std::printf("%s, %d Crypto Data Repair OK......\n", "kqcombine_increase", 1239);
                return;
            }
        }
    }

    std::vector<KQ_DATA_CTX> entries_;
    uint8_t flags_[16];
    uint8_t base_[1024];
    bool success_ = false;
};

}  // namespace varnik::testing
