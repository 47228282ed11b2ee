// SPDX-License-Identifier: MIT
// Burns of what server-issued transport records carry. The record is checked
// whole (transport checks, then the image decode) before the process lock is
// taken, so a bad record never touches the board.
#include <cstdio>

#include "codec/format.h"
#include "common/log.h"
#include "provisioning/burn_modes.h"
#include "provisioning/transport_format.h"
#include "record/layout.h"
#include "record/process_lock.h"
#include "varnik/varnik.h"

namespace {
namespace transport = varnik::provisioning::transport;
using varnik::provisioning::BurnMode;
using varnik::provisioning::kBurnStrict;
using varnik::provisioning::kBurnTolerant;
constexpr int kIdentityTransportSize = static_cast<int>(transport::kIdentityRecordSize);
constexpr int kMacTransportSize = static_cast<int>(transport::kMacRecordSize);
constexpr varnik::record::LockLines kHwidLines{varnik::log::kCryptoUnit, 1702, 1713, 1725};
constexpr varnik::record::LockLines kMacLines{varnik::log::kCryptoUnit, 1767, 1778, 1803};
// Lines of the refusals and failures the activations print or log.
constexpr int kIdentityLengthLine = 1680;
constexpr int kIdentityTransportLine = 1687;  // the transport record refused
constexpr int kIdentityImageLine = 1695;      // its image does not decode
constexpr int kMacLengthLine = 1752;
constexpr int kMacTransportLine = 1760;  // the transport record refused
constexpr int kMacBurnLine = 1787;
constexpr int kOemMacBurnLine = 1794;
}  // namespace

using namespace varnik;

extern "C" {

int CryptoBurnHWIDActivation(const unsigned char* data, int len) {
    if (len != kIdentityTransportSize || data == nullptr) {
        std::printf("CryptoBurnHWIDActivation:%d %s,%d fail!\n", len, "CryptoBurnHWIDActivation",
                    kIdentityLengthLine);
        return -1;
    }
    unsigned char image[codec::kImageSize] = {};
    if (KqServerDateDecToFlashDate(data, image) < 0) {
        std::printf("KqServerDateDecToFlashDate:%s,%d fail!\n", "CryptoBurnHWIDActivation",
                    kIdentityTransportLine);
        return -1;
    }
    unsigned char rec[record::kRecordSize] = {};
    if (CryptoDecryptFlashData(image, rec) < 0) {
        std::printf("CryptoDecryptFlashData:%s,%d fail!\n", "CryptoBurnHWIDActivation", kIdentityImageLine);
        return -1;
    }
    record::ProcessLock lock(kHwidLines);
    if (!lock.held()) return -1;
    // Whole record, tolerant reload: a blank or damaged slot still takes it.
    int result =
        CryptoBurnHWIDMode(static_cast<int>(BurnMode::whole), rec, record::kRecordSize, kBurnTolerant);
    lock.release();
    return result;
}

int CryptoBurnMacActivation(const unsigned char* data, int len) {
    if (len != kMacTransportSize || data == nullptr) {
        std::printf("len = %d %s,%d fail!\n", len, "CryptoBurnMacActivation", kMacLengthLine);
        return -1;
    }
    unsigned char mac[record::kMacSize] = {};
    unsigned char oem_mac[record::kMacSize] = {};
    if (KqMacServerDateDecToFlashDate(data, mac, oem_mac) < 0) {
        std::printf("KqMacServerDateDecToFlashDate: %s,%d fail!\n", "CryptoBurnMacActivation",
                    kMacTransportLine);
        return -1;
    }
    record::ProcessLock lock(kMacLines);
    if (!lock.held()) return -1;
    // Two burns, each persisted on its own: the second starts from the record
    // that already carries the new MAC.
    int result = CryptoBurnHWIDMode(static_cast<int>(BurnMode::mac), mac, record::kMacSize, kBurnStrict);
    if (result < 0) {
        log::error(log::kCryptoUnit, kMacBurnLine, "BURN_MAC fail %d\n", result);
        lock.release();
        return result;
    }
    result = CryptoBurnHWIDMode(static_cast<int>(BurnMode::oem_mac), oem_mac, record::kMacSize, kBurnStrict);
    if (result < 0) {
        log::error(log::kCryptoUnit, kOemMacBurnLine, "BURN_OEM_MAC fail %d\n", result);
        lock.release();
        return result;
    }
    return lock.release() ? 0 : -1;
}

}  // extern "C"
