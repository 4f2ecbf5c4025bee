/*
 * Implements the list on caller-owned nodes. Each insert checks that the node is unlinked, sets
 * its list back-pointer and increments count. Each removal goes through unlink, which repairs the
 * neighbours or head and tail and clears the node's links and back-pointer. That back-pointer is
 * what lets inserts refuse a linked node and Cos_list_NodeRmv refuse a node from another list. The
 * walk functions save the next node in the iterator before returning the current payload, so the
 * current node can be removed mid-walk.
 */
#include "liveQos/qos/cos_list.h"

namespace {

// Clearing node->list is what makes the node acceptable to a later add or insert.
void unlink(CosList* list, CosListNode* node) {
    if (node->prev) node->prev->next = node->next;
    else list->head = node->next;
    if (node->next) node->next->prev = node->prev;
    else list->tail = node->prev;
    node->next = node->prev = nullptr;
    node->list = nullptr;
    --list->count;
}

}  // namespace

int Cos_list_NodeInit(CosListNode* node, void* data) {
    if (!node) return COS_LIST_NULL;
    if (node->list) return COS_LIST_REFUSED;
    node->next = node->prev = nullptr;
    node->data = data;
    return COS_LIST_OK;
}

int Cos_List_NodeAddHead(CosList* list, CosListNode* node) {
    if (!list || !node) return COS_LIST_NULL;
    if (node->list) return COS_LIST_REFUSED;
    node->prev = nullptr;
    node->next = list->head;
    if (list->head) list->head->prev = node;
    else list->tail = node;
    list->head = node;
    node->list = list;
    ++list->count;
    return COS_LIST_OK;
}

int Cos_List_NodeAddTail(CosList* list, CosListNode* node) {
    if (!list || !node) return COS_LIST_NULL;
    if (node->list) return COS_LIST_REFUSED;
    node->next = nullptr;
    node->prev = list->tail;
    if (list->tail) list->tail->next = node;
    else list->head = node;
    list->tail = node;
    node->list = list;
    ++list->count;
    return COS_LIST_OK;
}

// A null payload is returned exactly as an empty list would be, so a loop on the result stops at
// such a node.
void* Cos_list_NodeRmvHead(CosList* list) {
    if (!list || !list->head) return nullptr;
    CosListNode* node = list->head;
    unlink(list, node);
    return node->data;
}

void* Cos_list_NodeRmvTail(CosList* list) {
    if (!list || !list->tail) return nullptr;
    CosListNode* node = list->tail;
    unlink(list, node);
    return node->data;
}

int Cos_list_NodeRmv(CosList* list, CosListNode* node) {
    if (!list || !node) return COS_LIST_NULL;
    if (node->list != list) return COS_LIST_REFUSED;
    unlink(list, node);
    return COS_LIST_OK;
}

// Inserting before the head goes through AddHead so that head is updated; otherwise ref->prev is
// non-null, because ref belongs to the list and is not its head.
int Cos_List_NodeInsertPre(CosList* list, CosListNode* ref, CosListNode* node) {
    if (!list || !ref || !node) return COS_LIST_NULL;
    if (ref->list != list || node->list) return COS_LIST_REFUSED;
    if (ref == list->head) return Cos_List_NodeAddHead(list, node);
    node->prev = ref->prev;
    node->next = ref;
    ref->prev->next = node;
    ref->prev = node;
    node->list = list;
    ++list->count;
    return COS_LIST_OK;
}

int Cos_List_NodeInsertNext(CosList* list, CosListNode* ref, CosListNode* node) {
    if (!list || !ref || !node) return COS_LIST_NULL;
    if (ref->list != list || node->list) return COS_LIST_REFUSED;
    // Inserting after the tail goes through AddTail so that tail is updated; otherwise ref->next
    // is non-null.
    if (ref == list->tail) return Cos_List_NodeAddTail(list, node);
    node->next = ref->next;
    node->prev = ref;
    ref->next->prev = node;
    ref->next = node;
    node->list = list;
    ++list->count;
    return COS_LIST_OK;
}

CosListNode* Cos_list_GetNext(CosListNode* node) { return node ? node->next : nullptr; }

CosListNode* Cos_list_GetPrv(CosListNode* node) { return node ? node->prev : nullptr; }

// A walk also ends at any node whose payload is null, since null is the end marker.
void* Cos_ListLoopHead(CosList* list, CosListIterator* it) {
    if (!list || !it) return nullptr;
    it->current = list->head;
    it->following = it->current ? it->current->next : nullptr;
    return it->current ? it->current->data : nullptr;
}

// Advances to the successor saved on the previous step, not current->next, because Cos_ListLoopRmv
// may have unlinked current and cleared its links.
void* Cos_ListLoopNext(CosList* list, CosListIterator* it) {
    if (!list || !it) return nullptr;
    it->current = it->following;
    it->following = it->current ? it->current->next : nullptr;
    return it->current ? it->current->data : nullptr;
}

void* Cos_ListLoopTail(CosList* list, CosListIterator* it) {
    if (!list || !it) return nullptr;
    it->current = list->tail;
    it->following = it->current ? it->current->prev : nullptr;
    return it->current ? it->current->data : nullptr;
}

void* Cos_ListLoopNextRev(CosList* list, CosListIterator* it) {
    if (!list || !it) return nullptr;
    it->current = it->following;
    it->following = it->current ? it->current->prev : nullptr;
    return it->current ? it->current->data : nullptr;
}

// Only current is cleared; following is kept, so the next step of the walk goes on.
int Cos_ListLoopRmv(CosList* list, CosListIterator* it) {
    if (!list || !it || !it->current) return COS_LIST_NULL;
    const int rc = Cos_list_NodeRmv(list, it->current);
    if (rc == COS_LIST_OK) it->current = nullptr;
    return rc;
}
