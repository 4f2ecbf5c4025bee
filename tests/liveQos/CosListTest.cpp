/*
 * Tests an intrusive doubly linked list in which each Item embeds a CosListNode that is
 * initialised with its own Item as owner, and the loop and removal calls hand back that owner
 * pointer. The fixture initialises six nodes before each test. The tests then build lists from
 * both ends and around existing nodes, check that a node sits in one list at a time, check answers
 * to null and empty input, and remove nodes in the middle of a walk. A last test checks the
 * zero-filling allocator.
 */
#include <gtest/gtest.h>

#include <vector>

#include "liveQos/qos/cos.h"
#include "liveQos/qos/cos_list.h"

namespace {

// The node is a member, so the list links the Item itself, and the owner pointer given to
// Cos_list_NodeInit is what the loop calls return.
struct Item {
    int value;
    CosListNode node;
};

// Walks from the head through an iterator until the next call yields null, collecting each owner's
// value.
std::vector<int> forward(CosList& list) {
    std::vector<int> values;
    CosListIterator it;
    for (void* p = Cos_ListLoopHead(&list, &it); p; p = Cos_ListLoopNext(&list, &it)) values.push_back(static_cast<Item*>(p)->value);
    return values;
}

// The same walk from the tail, so comparing both directions checks that the backward links match
// the forward ones.
std::vector<int> backward(CosList& list) {
    std::vector<int> values;
    CosListIterator it;
    for (void* p = Cos_ListLoopTail(&list, &it); p; p = Cos_ListLoopNextRev(&list, &it)) values.push_back(static_cast<Item*>(p)->value);
    return values;
}

class CosListTest : public ::testing::Test {
protected:
    // Each node must be initialised with its owner before any list call, or the loop calls would
    // have no Item to hand back.
    void SetUp() override {
        for (int i = 0; i < 6; ++i) {
            items[i].value = i;
            ASSERT_EQ(Cos_list_NodeInit(&items[i].node, &items[i]), COS_LIST_OK);
        }
    }
    Item items[6]{};
    // Used as declared; the tests expect it to start empty, with count 0 and a null tail.
    CosList list;
};

}  // namespace

TEST_F(CosListTest, BuildsInOrderFromBothEndsAndAroundANode) {
    // Trace: [1], then [0,1], then [0,1,3]; inserting 2 after 1 gives [0,1,2,3], 5 after 3 gives
    // [0,1,2,3,5], and 4 before 5 fills the gap.
    ASSERT_EQ(Cos_List_NodeAddHead(&list, &items[1].node), COS_LIST_OK);
    ASSERT_EQ(Cos_List_NodeAddHead(&list, &items[0].node), COS_LIST_OK);
    ASSERT_EQ(Cos_List_NodeAddTail(&list, &items[3].node), COS_LIST_OK);
    ASSERT_EQ(Cos_List_NodeInsertNext(&list, &items[1].node, &items[2].node), COS_LIST_OK);
    ASSERT_EQ(Cos_List_NodeInsertNext(&list, &items[3].node, &items[5].node), COS_LIST_OK);
    ASSERT_EQ(Cos_List_NodeInsertPre(&list, &items[5].node, &items[4].node), COS_LIST_OK);
    EXPECT_EQ(forward(list), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(backward(list), (std::vector<int>{5, 4, 3, 2, 1, 0}));
    EXPECT_EQ(list.count, 6u);
    // GetNext and GetPrv return nodes rather than owners, and the head has no previous node.
    EXPECT_EQ(Cos_list_GetNext(&items[2].node), &items[3].node);
    EXPECT_EQ(Cos_list_GetPrv(&items[0].node), nullptr);

    // The removal calls return the removed node's owner; taking 0, 5 and then 3 from the middle
    // leaves 1, 2, 4.
    EXPECT_EQ(static_cast<Item*>(Cos_list_NodeRmvHead(&list))->value, 0);
    EXPECT_EQ(static_cast<Item*>(Cos_list_NodeRmvTail(&list))->value, 5);
    ASSERT_EQ(Cos_list_NodeRmv(&list, &items[3].node), COS_LIST_OK);
    EXPECT_EQ(forward(list), (std::vector<int>{1, 2, 4}));
    EXPECT_EQ(list.count, 3u);
}

TEST_F(CosListTest, NodesBelongToOneListAtATime) {
    CosList other;
    ASSERT_EQ(Cos_List_NodeAddTail(&list, &items[0].node), COS_LIST_OK);
    // A linked node is refused by another list and by its own, and a list refuses to remove or
    // insert around a node it does not hold.
    EXPECT_EQ(Cos_List_NodeAddTail(&other, &items[0].node), COS_LIST_REFUSED);
    EXPECT_EQ(Cos_List_NodeAddHead(&list, &items[0].node), COS_LIST_REFUSED);
    EXPECT_EQ(Cos_list_NodeRmv(&other, &items[0].node), COS_LIST_REFUSED);
    EXPECT_EQ(Cos_List_NodeInsertNext(&other, &items[0].node, &items[1].node), COS_LIST_REFUSED);
    // Re-initialising the linked node, here with a null owner, is refused as well.
    EXPECT_EQ(Cos_list_NodeInit(&items[0].node, nullptr), COS_LIST_REFUSED);
    // Refused calls leave both counts as they were.
    EXPECT_EQ(list.count, 1u);
    EXPECT_EQ(other.count, 0u);
    // Once removed, the node may join another list.
    ASSERT_EQ(Cos_list_NodeRmv(&list, &items[0].node), COS_LIST_OK);
    EXPECT_EQ(Cos_List_NodeAddTail(&other, &items[0].node), COS_LIST_OK);
}

TEST_F(CosListTest, NullArgumentsAnswerTwoOrNull) {
    CosListIterator it;
    EXPECT_EQ(Cos_list_NodeInit(nullptr, nullptr), COS_LIST_NULL);
    EXPECT_EQ(Cos_List_NodeAddHead(nullptr, &items[0].node), COS_LIST_NULL);
    EXPECT_EQ(Cos_List_NodeAddTail(&list, nullptr), COS_LIST_NULL);
    EXPECT_EQ(Cos_list_NodeRmv(&list, nullptr), COS_LIST_NULL);
    EXPECT_EQ(Cos_List_NodeInsertPre(&list, nullptr, &items[0].node), COS_LIST_NULL);
    EXPECT_EQ(Cos_List_NodeInsertNext(nullptr, &items[0].node, &items[1].node), COS_LIST_NULL);
    EXPECT_EQ(Cos_list_NodeRmvHead(nullptr), nullptr);
    // An empty list answers null, the same as a null list.
    EXPECT_EQ(Cos_list_NodeRmvTail(&list), nullptr);  // empty
    EXPECT_EQ(Cos_list_GetNext(nullptr), nullptr);
    EXPECT_EQ(Cos_ListLoopHead(nullptr, &it), nullptr);
    EXPECT_EQ(Cos_ListLoopHead(&list, nullptr), nullptr);
    // With no walk in progress on the empty list, removing through the iterator answers
    // COS_LIST_NULL rather than OK.
    EXPECT_EQ(Cos_ListLoopRmv(&list, &it), COS_LIST_NULL);
}

TEST_F(CosListTest, RemovingDuringAWalkKeepsWalking) {
    for (auto& item : items) ASSERT_EQ(Cos_List_NodeAddTail(&list, &item.node), COS_LIST_OK);
    CosListIterator it;
    std::vector<int> visited;
    for (void* p = Cos_ListLoopHead(&list, &it); p; p = Cos_ListLoopNext(&list, &it)) {
        visited.push_back(static_cast<Item*>(p)->value);
        if (static_cast<Item*>(p)->value % 2 == 0) {
            // Removing the current node through the iterator still lets the next call advance, so
            // all six values are visited while 0, 2 and 4 leave.
            ASSERT_EQ(Cos_ListLoopRmv(&list, &it), COS_LIST_OK);
        }
    }
    EXPECT_EQ(visited, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(forward(list), (std::vector<int>{1, 3, 5}));

    visited.clear();
    for (void* p = Cos_ListLoopTail(&list, &it); p; p = Cos_ListLoopNextRev(&list, &it)) {
        visited.push_back(static_cast<Item*>(p)->value);
        // Removing every node on a backward walk also leaves the head and tail null.
        ASSERT_EQ(Cos_ListLoopRmv(&list, &it), COS_LIST_OK);
    }
    EXPECT_EQ(visited, (std::vector<int>{5, 3, 1}));
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(list.head, nullptr);
    EXPECT_EQ(list.tail, nullptr);
}

TEST(Cos, MallocClrIsZeroFilledAndNullForNothing) {
    EXPECT_EQ(Cos_MallocClr(0), nullptr);
    auto block = Cos_MallocClr(13);  // rounded up to 16
    ASSERT_NE(block, nullptr);
    // All 16 bytes are read, relying on the rounding noted above.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(block[i], std::byte{0});
}
