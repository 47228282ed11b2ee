// SPDX-License-Identifier: MIT
// The damaged-image repair and the unchecked MAC readers. An input whose
// first byte is odd is the image itself; otherwise the rest of it is XORed
// over a good image, which keeps most inputs close to images the repair can
// mend. The combination search is cut short by an alarm of microseconds.
#include "fuzz_support.h"
#include "seed_images.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static varnik::fuzz::ShortAlarmBoard board;
    static const std::vector<uint8_t> good = varnik::fuzz::good_image();
    if (size == 0) return 0;
    auto image = varnik::fuzz::fixed(data + 1, size - 1, 1024);
    if ((data[0] & 1) == 0)
        for (size_t i = 0; i < image.size(); ++i) image[i] ^= good[i];
    unsigned char record[128], flags[16], mac[6];
    CryptoDirectGetFlashData(image.data(), record, flags);
    CryptoDirectGetMac(image.data(), mac);
    CryptoDirectGetMac2(image.data(), mac);
    return 0;
}
