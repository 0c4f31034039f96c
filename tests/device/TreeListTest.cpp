/*
 * Checks the doubly linked treeNode list: inserting, removing, searching by data or node, child
 * links and recursive freeing. Nodes gives each node its own index as data, so that order() can
 * turn a list into a vector of ints to compare. The first three tests link nodes that live on the
 * stack or in vectors and never free them; the last allocates its nodes with malloc, because it
 * hands them to ZTLLibrary to free.
 */
#include "TreeList.h"
#include "ZTLLibrary.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Nodes pointing at their own index, on the stack of the test.
struct Nodes {
    // Both vectors get their full size here and must not grow later: the nodes point into ids, and
    // the lists point into nodes.
    explicit Nodes(int n) : nodes(static_cast<size_t>(n)), ids(static_cast<size_t>(n))
    {
        for (int i = 0; i < n; ++i) {
            ids[size_t(i)] = i;
            TreeList::InitNodeWithDataPtr(&nodes[size_t(i)], &ids[size_t(i)], sizeof(int), false);
        }
    }
    treeNode* operator[](int i) { return &nodes[size_t(i)]; }
    std::vector<treeNode> nodes;
    std::vector<int> ids;
};

// Works only on nodes whose data is an int. The head must have a null previous, since last starts
// as null.
std::vector<int> order(treeNode* head)
{
    std::vector<int> out;
    treeNode* last = nullptr;
    for (treeNode* p = head; p; p = p->next) {
        EXPECT_EQ(p->previous, last) << "broken back link";
        out.push_back(*static_cast<int*>(p->data));
        last = p;
    }
    return out;
}

} // namespace

TEST(TreeList, InsertAnswersAndLinks)
{
    struct Case {
        int index;
        int answer;
        std::vector<int> expected; // order after inserting node 9 into 0,1,2
    };
    // Index 5 lies past the end, 3 equals the length and -1 is negative: all three append and
    // answer 3, the position the node really takes.
    const Case cases[] = {
        {5, 3, {0, 1, 2, 9}},
        {3, 3, {0, 1, 2, 9}},
        {-1, 3, {0, 1, 2, 9}},
        {0, 0, {9, 0, 1, 2}},
        {1, 1, {0, 9, 1, 2}},
        {2, 2, {0, 1, 9, 2}},
    };
    for (const Case& c : cases) {
        // Inserting changes the links, so each case builds its list from fresh nodes.
        Nodes n(10);
        treeNode* head = nullptr;
        for (int i = 0; i < 3; ++i)
            TreeList::PushTail(&head, n[i]);
        EXPECT_EQ(TreeList::InsertListItem(&head, n[9], c.index), c.answer) << "index " << c.index;
        EXPECT_EQ(order(head), c.expected) << "index " << c.index;
        EXPECT_EQ(TreeList::GetTail(head), TreeList::GetListItem(head, 3));
    }
    treeNode* empty = nullptr;
    // A null node is refused with -1. The list stays empty, so the insertion at 7 below lands at 0
    // and becomes the head.
    EXPECT_EQ(TreeList::InsertListItem(&empty, nullptr, 0), -1);
    Nodes one(1);
    EXPECT_EQ(TreeList::InsertListItem(&empty, one[0], 7), 0);
    EXPECT_EQ(empty, one[0]);
}

TEST(TreeList, RemovalAndEmptyLists)
{
    treeNode* head = nullptr;
    EXPECT_EQ(TreeList::PopHead(&head), nullptr);
    EXPECT_EQ(TreeList::PopTail(&head), nullptr);
    EXPECT_EQ(TreeList::GetTail(head), nullptr);
    EXPECT_EQ(TreeList::GetListSize(head), 0);

    Nodes n(4);
    for (int i = 0; i < 4; ++i)
        TreeList::PushTail(&head, n[i]);
    // Four nodes have indexes 0 to 3, so 4 is the first one out of range.
    EXPECT_EQ(TreeList::GetListItem(head, 4), nullptr);
    EXPECT_EQ(TreeList::RemoveListItem(&head, 4), nullptr);

    treeNode* mid = TreeList::RemoveListItem(&head, 2);
    ASSERT_EQ(mid, n[2]);
    // A removed node must not keep links into the list it left.
    EXPECT_EQ(mid->next, nullptr);
    EXPECT_EQ(mid->previous, nullptr);
    EXPECT_EQ(order(head), (std::vector<int>{0, 1, 3}));
    EXPECT_EQ(TreeList::PopHead(&head), n[0]);
    EXPECT_EQ(head->previous, nullptr);
    EXPECT_EQ(TreeList::PopTail(&head), n[3]);
    EXPECT_EQ(order(head), (std::vector<int>{1}));
    EXPECT_EQ(TreeList::PopTail(&head), n[1]);
    EXPECT_EQ(head, nullptr);
}

TEST(TreeList, DataSearches)
{
    char abc[] = "abc";
    char ab[] = "ab";
    char abd[] = "abd";
    treeNode shortNode, longNode;
    // The sizes leave out the terminating zero, so the nodes hold exactly 2 and 3 bytes.
    TreeList::InitNodeWithDataPtr(&shortNode, ab, 2, false);
    TreeList::InitNodeWithDataPtr(&longNode, abc, 3, false);
    treeNode* head = nullptr;
    TreeList::PushTail(&head, &shortNode);
    TreeList::PushTail(&head, &longNode);

    // Prefix matches; shorter data never match.
    EXPECT_EQ(TreeList::IsDataInList(head, "ab", 2), &shortNode);
    EXPECT_EQ(TreeList::IsDataInList(head, "abc", 3), &longNode);
    // Same length as the long node's data, but the third byte differs.
    EXPECT_EQ(TreeList::IsDataInList(head, abd, 3), nullptr);
    EXPECT_EQ(TreeList::IsDataInList(head, nullptr, 3), nullptr);
    EXPECT_EQ(TreeList::IsDataInList(head, "ab", 0), nullptr);
    EXPECT_EQ(TreeList::IsNodeInList(head, &longNode), &longNode);

    // Children and parents: the parent must hold exactly the given bytes.
    treeNode parent, child;
    TreeList::InitNodeWithDataPtr(&parent, abc, 3, false);
    TreeList::InitNodeWithDataPtr(&child, ab, 2, false);
    TreeList::PushChildTail(&parent, &child);
    EXPECT_EQ(child.parent, &parent);
    EXPECT_EQ(TreeList::IsDataAChildOf(&parent, "a", 1), &child);
    EXPECT_EQ(TreeList::IsNodeAChildOf(&parent, &child), &child);
    EXPECT_EQ(TreeList::IsDataParentOf(&child, "abc", 3), &parent);
    // "ab" is a prefix of the parent's "abc", which is enough for a child search but not for a
    // parent search.
    EXPECT_EQ(TreeList::IsDataParentOf(&child, "ab", 2), nullptr);
    EXPECT_EQ(TreeList::IsNodeParentOf(&child, &parent), &parent);
    EXPECT_EQ(TreeList::PopChildHead(&parent), &child);
    EXPECT_EQ(child.parent, nullptr);
    EXPECT_EQ(parent.child, nullptr);
}

TEST(TreeList, FreeListTakesChildrenAndOwnedData)
{
    // Run under LeakSanitizer this shows that every node, child and data block is freed.
    auto owned = [](const char* text) {
        // The node is malloc'ed because freeList and freeNode release it. Its data includes the
        // terminating zero, which the strcmp below relies on.
        auto* n = static_cast<treeNode*>(std::malloc(sizeof(treeNode)));
        EXPECT_TRUE(TreeList::InitNodeWithDataPtr(n, text, uint32_t(std::strlen(text) + 1), true));
        return n;
    };
    treeNode* head = nullptr;
    for (const char* t : {"one", "two"}) {
        treeNode* n = owned(t);
        treeNode* c = owned("child");
        TreeList::PushChildTail(c, owned("grandchild"));
        TreeList::PushChildTail(n, c);
        TreeList::PushChildHead(n, owned("first child"));
        TreeList::PushTail(&head, n);
    }
    EXPECT_EQ(std::strcmp(static_cast<char*>(head->data), "one"), 0);
    // Only direct children count: "first child" and "child", not the grandchild.
    EXPECT_EQ(TreeList::GetListSize(head->child), 2);
    ZTLLibrary::freeList(&head);
    EXPECT_EQ(head, nullptr);

    treeNode* single = owned("x");
    ZTLLibrary::freeNode(&single);
    EXPECT_EQ(single, nullptr);
    ZTLLibrary::freeNode(&single); // a cleared reference is left alone
}
