// SPDX-License-Identifier: MIT
// The burn engine's internal pieces.
#pragma once

namespace varnik::provisioning {

// Storage kind 1 (the EEPROM chip): encode the record and compare it with
// what the chip holds. 0 when the chip matches, -1 otherwise.
int Crypto_Burn_Encrypt(const void* record, int len);

}  // namespace varnik::provisioning
