// SPDX-License-Identifier: MIT
// A C++ program built against an installed libvarnik through
// find_package(varnik) (scripts/consumer-test.sh): a record through the image
// codec and back, which needs no board.
#include <varnik/varnik.h>

#include <array>
#include <cstdio>

int main() {
    std::array<unsigned char, 128> record{};
    for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<unsigned char>(i * 7 + 3);
    std::array<unsigned char, 1024> image{};
    if (CryptoEncryptFlashData(record.data(), image.data()) != 0) {
        std::fprintf(stderr, "consumer.cpp: the record was not encoded\n");
        return 1;
    }
    std::array<unsigned char, 128> decoded{};
    if (CryptoDecryptFlashData(image.data(), decoded.data()) != 0 || decoded != record) {
        std::fprintf(stderr, "consumer.cpp: the image does not decode to the record\n");
        return 1;
    }
    image[100] ^= 0x01;  // one flipped bit: the image's checks refuse it
    if (CryptoDecryptFlashData(image.data(), decoded.data()) != -1) {
        std::fprintf(stderr, "consumer.cpp: a damaged image decoded\n");
        return 1;
    }
    std::printf("codec round trip through varnik %s\n", VARNIK_CONSUMER_VERSION);
    return 0;
}
