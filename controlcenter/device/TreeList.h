#pragma once

#include <cstdint>

// A node of a doubly linked list; any node can carry a list of child nodes. A node either owns
// its data block (malloc'd) or points at bytes its creator owns. Nodes themselves are
// allocated and freed by the callers.
struct treeNode {
    void* data;
    uint32_t size;
    treeNode* next;
    treeNode* parent;   // set only for nodes in a child list
    treeNode* previous;
    treeNode* child;    // first node of this node's child list
};

// List operations over treeNode chains. A list is its first node (nullptr when empty);
// operations that may change the first node take the address of that pointer. No method frees
// memory and there is no lock: the owner of a list guards it.
class TreeList
{
public:
    static int GetListSize(treeNode* head);
    // The node at a 0-based index; nullptr beyond the end.
    static treeNode* GetListItem(treeNode* head, int index);
    static treeNode* GetTail(treeNode* head);

    static void InitNode(treeNode* node);
    // Clears the node and gives it a new, uncleared data block. False when memory runs out.
    static bool InitNodeWithDataSize(treeNode* node, uint32_t size);
    // copy: a new block holding a copy of source; else the node points at source.
    static bool InitNodeWithDataPtr(treeNode* node, const void* source, uint32_t size, bool copy);

    // -1 for no node; 0 for an empty list or index 0; at or past the end (negative counts as
    // past) appends and answers the old size; otherwise inserts before the node at index.
    static int InsertListItem(treeNode** head, treeNode* node, int index);
    static int PushHead(treeNode** head, treeNode* node);
    static void PushTail(treeNode** head, treeNode* node);

    // Unlinks and answers the node at index (links cleared); nullptr when there is none.
    static treeNode* RemoveListItem(treeNode** head, int index);
    static treeNode* PopHead(treeNode** head);
    static treeNode* PopTail(treeNode** head);

    static void PushChildHead(treeNode* parent, treeNode* node);
    static void PushChildTail(treeNode* parent, treeNode* node);
    static treeNode* PopChildHead(treeNode* parent);
    static treeNode* PopChildTail(treeNode* parent);

    // The first node whose data begin with the dataSize given bytes (shorter data never match).
    static treeNode* IsDataInList(treeNode* head, const void* data, uint32_t dataSize);
    static treeNode* IsNodeInList(treeNode* head, treeNode* node);
    static treeNode* IsDataAChildOf(treeNode* node, const void* data, uint32_t dataSize);
    static treeNode* IsNodeAChildOf(treeNode* node, treeNode* child);
    // node's parent when its data are exactly the dataSize given bytes.
    static treeNode* IsDataParentOf(treeNode* node, const void* data, uint32_t dataSize);
    static treeNode* IsNodeParentOf(treeNode* node, treeNode* parent);
};
