// SPDX-License-Identifier: MIT
// The damage list's operations, as a C caller sees them.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <vector>

#include "varnik/varnik.h"

namespace {

KQ_DATA_CTX entry(int off) {
    KQ_DATA_CTX e{};
    e.orig = static_cast<uint32_t>(off + 1);
    e.off = off;
    e.data = static_cast<uint32_t>(off + 2);
    e.oroff = off + 3;
    return e;
}

// The offs of the list's entries in list order, read through GetLinklist.
std::vector<int> offs(LinkList list) {
    std::vector<int> out;
    const int n = LengthLinklist(list);
    for (int i = 0; i < n; ++i) {
        KQ_DATA_CTX e{};
        EXPECT_EQ(GetLinklist(list, i, &e), 0);
        out.push_back(e.off);
    }
    return out;
}

}  // namespace

TEST(DamageList, LayoutIsPayloadThenNext) {
    EXPECT_EQ(sizeof(KQ_DATA_CTX), 24u);
    EXPECT_EQ(offsetof(KQ_DATA_CTX, orig), 0u);
    EXPECT_EQ(offsetof(KQ_DATA_CTX, off), 4u);
    EXPECT_EQ(offsetof(KQ_DATA_CTX, data), 8u);
    EXPECT_EQ(offsetof(KQ_DATA_CTX, oroff), 12u);
    EXPECT_EQ(offsetof(KQ_LINK_NODE, next), 24u);
}

TEST(DamageList, InsertPlacesBeforeTheNodeAtPosAndAppendsPastTheEnd) {
    LinkList list = CreateEmptyLinklist();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->next, nullptr);
    EXPECT_EQ(LengthLinklist(list), 0);

    KQ_DATA_CTX e = entry(10);
    EXPECT_EQ(InsertLinklist(list, 0, &e), 0);  // into the empty list
    e = entry(30);
    EXPECT_EQ(InsertLinklist(list, 1, &e), 0);  // at the end
    e = entry(20);
    EXPECT_EQ(InsertLinklist(list, 1, &e), 0);  // before the node at 1
    e = entry(40);
    EXPECT_EQ(InsertLinklist(list, 99, &e), 0);  // far past the end: appended
    e = entry(5);
    EXPECT_EQ(InsertLinklist(list, 0, &e), 0);  // before the first
    e.off = 777;                                // the list keeps its own copy
    EXPECT_EQ(offs(list), (std::vector<int>{5, 10, 20, 30, 40}));
    EXPECT_EQ(LengthLinklist(list), 5);

    KQ_DATA_CTX out{};
    ASSERT_EQ(GetLinklist(list, 2, &out), 0);
    EXPECT_EQ(out.orig, 21u);
    EXPECT_EQ(out.off, 20);
    EXPECT_EQ(out.data, 22u);
    EXPECT_EQ(out.oroff, 23);
    EXPECT_EQ(GetLinklist(list, 4, nullptr), 0);  // exists, nothing copied

    ClearLinklist(list);
    EXPECT_EQ(LengthLinklist(list), 0);
    EXPECT_EQ(list->next, nullptr);
    e = entry(1);
    EXPECT_EQ(InsertLinklist(list, 3, &e), 0);  // a cleared list is usable again
    EXPECT_EQ(offs(list), (std::vector<int>{1}));
    DestroyLinklist(list);
}

TEST(DamageList, RefusesNullListNegativeIndexAndMissingNode) {
    LinkList list = CreateEmptyLinklist();
    ASSERT_NE(list, nullptr);
    KQ_DATA_CTX e = entry(7);
    KQ_DATA_CTX out = entry(99);

    EXPECT_EQ(InsertLinklist(nullptr, 0, &e), -1);
    EXPECT_EQ(InsertLinklist(list, -1, &e), -1);
    EXPECT_EQ(LengthLinklist(list), 0);
    EXPECT_EQ(GetLinklist(list, 0, &out), -1);  // empty: no node 0
    ASSERT_EQ(InsertLinklist(list, 0, &e), 0);
    EXPECT_EQ(GetLinklist(list, 1, &out), -1);
    EXPECT_EQ(GetLinklist(list, -1, &out), -1);
    EXPECT_EQ(GetLinklist(nullptr, 0, &out), -1);
    EXPECT_EQ(out.off, 99);  // refused fetches copy nothing
    EXPECT_EQ(LengthLinklist(nullptr), -1);

    ClearLinklist(nullptr);  // ignored
    DestroyLinklist(nullptr);
    DestroyLinklist(list);
}

TEST(DamageList, GeneralDataIsAFreeableImageBuffer) {
    unsigned char* buf = CreateGeneralData();
    ASSERT_NE(buf, nullptr);
    for (int i = 0; i < 1024; ++i) buf[i] = static_cast<unsigned char>(i);  // all 1024 bytes are ours
    std::free(buf);
}
