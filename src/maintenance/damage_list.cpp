// SPDX-License-Identifier: MIT
// The repair's damage list: a singly linked list with a head node whose
// payload is unused. Nodes are released with free, so a C caller that builds
// its own list through these functions may mix them freely.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "varnik/varnik.h"

// The entry's size in the firmware's interface: C callers allocate by it.
constexpr size_t kDamageEntrySize = 24;
static_assert(sizeof(KQ_DATA_CTX) == kDamageEntrySize, "a damage entry is 24 bytes");

LinkList CreateEmptyLinklist(void) {
    auto* head = static_cast<KQ_LINK_NODE*>(std::calloc(1, sizeof(KQ_LINK_NODE)));
    return head;  // calloc leaves next null
}

void ClearLinklist(LinkList list) {
    if (list == nullptr) return;
    KQ_LINK_NODE* node = list->next;
    while (node != nullptr) {
        KQ_LINK_NODE* next = node->next;
        std::free(node);
        node = next;
    }
    list->next = nullptr;
}

void DestroyLinklist(LinkList list) {
    if (list == nullptr) return;
    ClearLinklist(list);
    std::free(list);
}

int LengthLinklist(LinkList list) {
    if (list == nullptr) return -1;
    int n = 0;
    for (const KQ_LINK_NODE* node = list->next; node != nullptr; node = node->next) ++n;
    return n;
}

int GetLinklist(LinkList list, int index, KQ_DATA_CTX* out) {
    if (list == nullptr || index < 0) return -1;
    const KQ_LINK_NODE* node = list->next;
    for (int i = 0; node != nullptr && i < index; ++i) node = node->next;
    if (node == nullptr) return -1;
    if (out != nullptr) std::memcpy(out, &node->data, sizeof *out);
    return 0;
}

int InsertLinklist(LinkList list, int pos, const KQ_DATA_CTX* entry) {
    if (list == nullptr || pos < 0 || entry == nullptr) return -1;
    auto* node = static_cast<KQ_LINK_NODE*>(std::malloc(sizeof(KQ_LINK_NODE)));
    if (node == nullptr) return -1;
    std::memcpy(&node->data, entry, sizeof node->data);
    // Walk to the node after which the new one goes: the one at pos - 1, or
    // the last node when pos lies at or past the end.
    KQ_LINK_NODE* prev = list;
    for (int i = 0; i < pos && prev->next != nullptr; ++i) prev = prev->next;
    node->next = prev->next;
    prev->next = node;
    return 0;
}

unsigned char* CreateGeneralData(void) { return static_cast<unsigned char*>(std::malloc(1024)); }
