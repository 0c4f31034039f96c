#pragma once

// Open connections, the notices and the disk-full question.
//
// Every open connection receives every notice: the one that asked for a run, and every front
// end that listens (none is left without a run's end). The notice target is the connection
// accepted last, or the one that asked for the current run; when it ends, the target falls back
// to the most recent connection still open. Replies need a target (the reply rule); the
// disk-full question goes to the run's asker first. Every record sent to a connection goes out
// under one lock, so a connection is never closed or replaced mid-send.

#include <cstdint>

// Registers an accepted connection and makes it the notice target. Returns its serial (never 0).
uint64_t CM_AddConnection(int fd);
// Forgets the connection: the notice target falls back, and a disk-full question it was asked
// goes to the next open connection, or ends as answered "keep old versions" when none is left.
// The caller closes the descriptor afterwards.
void CM_RemoveConnection(uint64_t serial);
// Serial of an open connection by descriptor; 0 when it is not registered.
uint64_t CM_ConnectionSerial(int fd);
// Makes an open connection the notice target (a run started by its 101).
void CM_SetNoticeTarget(int fd);
// Number of connections open.
int CM_ConnectionCount();

// Sends a notice to every open connection. 0 when it went to one at least; -1 when there is
// none or every send failed (logged once until the next connection is accepted).
int BM_SendNotice(int32_t id, int32_t value = 0, int64_t count = 0, int64_t total = 0);
// A run begins: 137 to every open connection, with the value 1 to the one that asked for it
// (starterFd; -1 for a scheduled run), which the disk-full question then goes to first.
int BM_SendRunStarted(int starterFd);
// Hands a notice for every connection to the sender thread and returns at once (0; -1 when no
// connection is open). It goes out before any record sent after it; a failure is logged as
// above.
int BM_QueueNotice(int32_t id, int32_t value = 0, int64_t count = 0, int64_t total = 0);
// Sends a reply on the given connection. 0 when sent.
int CM_SendReply(int fd, int32_t id, int32_t value = 0);

// End-of-day restart: sends 139 to every connection and shuts them down (their threads then
// close them; the clients connect again to the new daemon).
void CM_RestartNotice();

// Makes the question's semaphore afresh (count 0). It belongs to this process alone, so no other
// daemon (another user's, another port's) can share, block or remove it, and nothing is left
// behind when the process ends.
int CM_CreateDiscardQuestion();
void CM_CloseDiscardQuestion();
// Asks the notice target (else the newest open connection) whether old versions may be
// discarded (112) and waits for the answer while any connection is open to give it. Returns 1
// (discard) or 0 (keep, or no connection left to ask); also stores it in BM_DiscardOldBkup_g.
int CM_AskDiscardQuestion();
// 114 (answer 1) or 115 (answer 0): ends a pending question; ignored when none is pending.
void CM_AnswerDiscardQuestion(int answer);
// True while a question waits for its answer.
bool CM_DiscardQuestionPending();
