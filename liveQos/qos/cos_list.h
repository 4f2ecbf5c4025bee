#pragma once
// Intrusive doubly linked list: the nodes live inside the objects they carry, the list owns
// nothing. Every call answers 2 (or null) for a null argument; a node is linked into at most
// one list at a time and is removed only from the list that owns it.

#include <cstdint>

struct CosList;

struct CosListNode {
    CosListNode* next = nullptr;  // towards the tail
    CosListNode* prev = nullptr;  // towards the head
    CosList* list = nullptr;      // owning list, null while unlinked
    void* data = nullptr;         // payload
};

struct CosList {
    uint32_t count = 0;
    CosListNode* tail = nullptr;
    CosListNode* head = nullptr;
};

// Iteration state: the current node and the one to visit next, so that the current node may
// be removed (Cos_ListLoopRmv) without ending the walk.
struct CosListIterator {
    CosListNode* current = nullptr;
    CosListNode* following = nullptr;
};

enum : int { COS_LIST_OK = 0, COS_LIST_REFUSED = 1, COS_LIST_NULL = 2 };

// Unlinks nothing: only sets the payload and clears the links; refused for a node still in a list.
int Cos_list_NodeInit(CosListNode* node, void* data);
int Cos_List_NodeAddHead(CosList* list, CosListNode* node);
int Cos_List_NodeAddTail(CosList* list, CosListNode* node);
// Both return the payload of the removed node, null when the list is empty.
void* Cos_list_NodeRmvHead(CosList* list);
void* Cos_list_NodeRmvTail(CosList* list);
int Cos_list_NodeRmv(CosList* list, CosListNode* node);
// Inserts node before / after ref, which must belong to list.
int Cos_List_NodeInsertPre(CosList* list, CosListNode* ref, CosListNode* node);
int Cos_List_NodeInsertNext(CosList* list, CosListNode* ref, CosListNode* node);
// Neighbour nodes (towards the tail / towards the head), null at the ends.
CosListNode* Cos_list_GetNext(CosListNode* node);
CosListNode* Cos_list_GetPrv(CosListNode* node);

// Walks: each answers the payload of the node reached, null at the end.
void* Cos_ListLoopHead(CosList* list, CosListIterator* it);
void* Cos_ListLoopNext(CosList* list, CosListIterator* it);
void* Cos_ListLoopTail(CosList* list, CosListIterator* it);
void* Cos_ListLoopNextRev(CosList* list, CosListIterator* it);
// Removes the node the walk stands on; the walk continues with the node it would have reached.
int Cos_ListLoopRmv(CosList* list, CosListIterator* it);
