/*
 * Implements doubly linked lists and parent-child trees over nodes that the callers allocate.
 * Linking and unlinking happen in InsertListItem, PushTail and RemoveListItem; the push and pop
 * variants pass through them, and the child variants run on parent->child and set the parent link.
 * The searches compare data bytes, not node addresses. Neither a tail nor a count is stored, so
 * asking for either walks the list.
 */
#include "TreeList.h"

#include <cstdlib>
#include <cstring>

int TreeList::GetListSize(treeNode* head)
{
    int n = 0;
    for (treeNode* p = head; p; p = p->next)
        ++n;
    return n;
}

treeNode* TreeList::GetListItem(treeNode* head, int index)
{
    if (index < 0)
        return nullptr;
    treeNode* p = head;
    // Ends at the index or at the end of the list, whichever comes first: index 2 in a list of two
    // nodes leaves p null.
    for (int i = 0; p && i < index; ++i)
        p = p->next;
    return p;
}

treeNode* TreeList::GetTail(treeNode* head)
{
    treeNode* p = head;
    while (p && p->next)
        p = p->next;
    return p;
}

// Overwrites the data pointer without freeing it, so a node that owns a block must give that up
// first.
void TreeList::InitNode(treeNode* node)
{
    if (node)
        std::memset(node, 0, sizeof *node);
}

bool TreeList::InitNodeWithDataSize(treeNode* node, uint32_t size)
{
    if (!node)
        return false;
    InitNode(node);
    // malloc(0) may answer null, which would look like a lack of memory; one byte is requested
    // while the node's size stays 0.
    void* block = std::malloc(size ? size : 1);
    if (!block)
        return false;
    node->data = block;
    node->size = size;
    return true;
}

bool TreeList::InitNodeWithDataPtr(treeNode* node, const void* source, uint32_t size, bool copy)
{
    if (!node)
        return false;
    if (!copy) {
        InitNode(node);
        // The node only borrows these bytes: they must outlive it, and the node must not be passed
        // to code that frees data.
        node->data = const_cast<void*>(source);
        node->size = size;
        return true;
    }
    if (!InitNodeWithDataSize(node, size))
        return false;
    // A null source leaves the new block uninitialised and still counts as success.
    if (source && size)
        std::memcpy(node->data, source, size);
    return true;
}

int TreeList::InsertListItem(treeNode** head, treeNode* node, int index)
{
    if (!node || !head)
        return -1;
    // An empty list takes this branch whatever the index, so the code below can count on a first
    // node.
    if (!*head || index == 0) {
        node->next = *head;
        if (*head)
            (*head)->previous = node;
        node->previous = nullptr;
        *head = node;
        return 0;
    }
    const int size = GetListSize(*head);
    // With three nodes, index 5 and index -1 both append and answer 3, the new node's position.
    if (index < 0 || index >= size) {
        PushTail(head, node);
        return size;
    }
    // The index is now between 1 and size - 1, so a predecessor exists and the head pointer stays
    // as it is.
    treeNode* before = GetListItem(*head, index - 1);
    node->next = before->next;
    node->previous = before;
    if (before->next)
        before->next->previous = node;
    before->next = node;
    return index;
}

int TreeList::PushHead(treeNode** head, treeNode* node)
{
    return InsertListItem(head, node, 0);
}

void TreeList::PushTail(treeNode** head, treeNode* node)
{
    if (!node || !head)
        return;
    if (!*head) {
        *head = node;
        node->previous = nullptr;
        node->next = nullptr;
        return;
    }
    treeNode* tail = GetTail(*head);
    tail->next = node;
    node->previous = tail;
    node->next = nullptr;
}

treeNode* TreeList::RemoveListItem(treeNode** head, int index)
{
    if (!head)
        return nullptr;
    treeNode* node = GetListItem(*head, index);
    if (!node)
        return nullptr;
    // A null previous marks the first node; only then does the caller's head pointer have to move.
    if (node->previous) {
        node->previous->next = node->next;
        if (node->next)
            node->next->previous = node->previous;
    } else {
        *head = node->next;
        if (*head)
            (*head)->previous = nullptr;
    }
    node->next = nullptr;
    node->previous = nullptr;
    // The child link is kept: a removed node takes its own subtree along, and code that frees the
    // node must free that too.
    node->parent = nullptr;
    return node;
}

treeNode* TreeList::PopHead(treeNode** head)
{
    return RemoveListItem(head, 0);
}

treeNode* TreeList::PopTail(treeNode** head)
{
    if (!head || !*head)
        return nullptr;
    return RemoveListItem(head, GetListSize(*head) - 1);
}

void TreeList::PushChildHead(treeNode* parent, treeNode* node)
{
    if (!parent || !node)
        return;
    PushHead(&parent->child, node);
    node->parent = parent;
}

void TreeList::PushChildTail(treeNode* parent, treeNode* node)
{
    if (!parent || !node)
        return;
    PushTail(&parent->child, node);
    node->parent = parent;
}

treeNode* TreeList::PopChildHead(treeNode* parent)
{
    return parent ? PopHead(&parent->child) : nullptr;
}

treeNode* TreeList::PopChildTail(treeNode* parent)
{
    return parent ? PopTail(&parent->child) : nullptr;
}

treeNode* TreeList::IsDataInList(treeNode* head, const void* data, uint32_t dataSize)
{
    if (!data || dataSize == 0)
        return nullptr;
    for (treeNode* p = head; p; p = p->next) {
        // A prefix is enough: four given bytes match a ten-byte node that starts with them, while
        // ten given bytes cannot match a four-byte node.
        if (p->data && p->size != 0 && p->size >= dataSize && std::memcmp(p->data, data, dataSize) == 0)
            return p;
    }
    return nullptr;
}

treeNode* TreeList::IsNodeInList(treeNode* head, treeNode* node)
{
    // Looks for equal bytes, so the answer may be a different node with the same beginning, and a
    // node with no data is not found even when it is linked.
    return node ? IsDataInList(head, node->data, node->size) : nullptr;
}

treeNode* TreeList::IsDataAChildOf(treeNode* node, const void* data, uint32_t dataSize)
{
    return node ? IsDataInList(node->child, data, dataSize) : nullptr;
}

treeNode* TreeList::IsNodeAChildOf(treeNode* node, treeNode* child)
{
    return node ? IsNodeInList(node->child, child) : nullptr;
}

treeNode* TreeList::IsDataParentOf(treeNode* node, const void* data, uint32_t dataSize)
{
    if (!node || !node->data || !node->parent || !data)
        return nullptr;
    treeNode* parent = node->parent;
    // Unlike the list search, this needs equal sizes; a matching prefix is not enough.
    if (!parent->data || parent->size != dataSize)
        return nullptr;
    return std::memcmp(parent->data, data, dataSize) == 0 ? parent : nullptr;
}

treeNode* TreeList::IsNodeParentOf(treeNode* node, treeNode* parent)
{
    return parent ? IsDataParentOf(node, parent->data, parent->size) : nullptr;
}
