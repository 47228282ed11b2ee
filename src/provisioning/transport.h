// SPDX-License-Identifier: MIT
// The server transport records' decoders without their lines: the exported
// KqServerDateDecToFlashDate and KqMacServerDateDecToFlashDate run these and
// print the line of the check that refused; the tool asks them which check
// refused a record, instead of reading the lines.
#pragma once

#include <cstdint>

#include "common/tool_api.h"
#include "provisioning/transport_format.h"

namespace varnik::provisioning::transport {

// The checks, in the order the decoders run them.
enum class Check : uint8_t {
    none,            // the record decodes
    version_tag,     // the tag ("KQV101" or "KQV801") is wrong
    bank_code,       // a bank's code does not match its bytes (index: the bank)
    copies,          // the copies of an image byte disagree (index: the byte, 0-1023)
    mac_copies,      // the copies of a MAC byte disagree (index: the byte)
    oem_mac_copies,  // the copies of an OEM MAC byte disagree (index: the byte)
    md5_code,        // an MD5 code over the MAC copies does not match (index: its byte)
    crc_code,        // a CRC code over the MAC copies does not match (index: its byte)
};

// Which check refused, where, and the line the exported decoder prints for
// it (its number tells the refusing place apart where one check has two).
struct Refusal {
    Check check = Check::none;
    unsigned index = 0;
    int line = 0;
    unsigned first = 0, second = 0;  // the two copies' values (identity record, second half)
};

// The same checks and outputs as the exported decoders, silently.
VARNIK_TOOL_API Refusal decode_identity(const unsigned char transport[kIdentityRecordSize],
                                        unsigned char image[kImageSize]);
VARNIK_TOOL_API Refusal decode_mac(const unsigned char transport[kMacRecordSize],
                                   unsigned char mac[kMacBytes], unsigned char oem_mac[kMacBytes]);

// The check's name as the tool shows it ("bank_code", ...).
VARNIK_TOOL_API const char* check_name(Check c);

}  // namespace varnik::provisioning::transport
