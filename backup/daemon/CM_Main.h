#pragma once

// The daemon's message server and life cycle: start-up, the listener, one thread per client
// connection, the message dispatcher and the end-of-day restart.

#include <cstdint>

// Starts the daemon and serves until the end-of-day restart or a stop signal. 0 when the service
// ended for a restart or was stopped (the running backup stopped at a safe point and every list
// written); -1 when start-up failed (the process should then exit non-zero so that the service
// manager starts it again).
int CM_Main();

// Handles one message of a connection (fd -1: a start-up call, nothing is sent). 0 keeps the
// connection, -1 ends it.
int CM_CheckMessage(int32_t id, int32_t value, int fd);

// Opens the listening socket on the server address, or takes the one the previous image handed
// over (LISTEN_FDS); -1 (with a diagnostic) when it cannot.
int CM_OpenListener(int* pSock);
// The listening socket the end-of-day restart kept open for the next image, or -1.
int CM_KeptListener();
// Listener thread (its argument: the listening socket) and connection thread bodies.
void* CM_StartListening(void* pArg);
void* CM_SendRecvFunc(void* pArg);

// Starts a detached worker thread running routine(arg). 0 when started.
int CM_StartThread(void* (*routine)(void*), void* arg);

// Starts a backup run with the connection (or -1) as its notice target, unless one runs or the
// restore lock is held. The destination, options and enabled flag are read from the catalogue
// first. 0 started, 2 backup disabled, 134 restore lock held, -1 a run exists, 1 it could not
// start.
int CM_StartBackupRun(int fd, bool bScheduled);

// The end-of-day restart: 139 to the notice target, its connection and the listening socket
// shut, and the service loop told to end; from then on no backup run starts. false (nothing
// done) while a backup run exists.
bool CM_EndOfDayRestart();

// Signals that end the daemon cleanly (SIGTERM, SIGINT): the caller blocks them in every thread
// before CM_Main starts any; CM_Main waits for them on a thread of its own.
void CM_BlockStopSignals();

// Clears the pause state and releases the pause gates.
void CM_ResetPause();
// The run's last act: clears the pause state and the run's thread mark in one step (a later 105
// finds no run), then the running flag.
void CM_EndRun();
