// KvNetwork.h — TCP sockets as handles of kind 10, driven by the network window's notifications,
// carrying framed messages: a 32-bit little-endian length, then that many bytes, collected into
// and sent from a ByteRing per direction.
//
// The layer starts on first use (StartNetwork: the socket system, the handle kind, the network
// window, the network thread that looks names up) and ends with the library (EndNetwork).  Its
// work happens in the message pump: the per-frame step ProcessNetMessages dispatches the network
// window's notifications to HandleSocketNotification, which receives (RecvSocket), sends
// (SendSocket) and accepts (AcceptNetWork).  Sockets never block: a slow or silent peer only
// leaves its record waiting.  Main thread only, apart from the network thread, which touches
// nothing here but its own queue.
#pragma once

#include <stdint.h>

#include "KvBase.h"
#include "KvHandle.h"
#include "KvNetworkThread.h"
#include "KvRingBuffer.h"
#include "KvSocket.h"

namespace Kelvra {

// Longest message a peer may announce unless the program sets another: 16 MiB.  A longer one
// closes the connection before anything is allocated for it.
constexpr int kDefaultMaxMessageLength = 16 * 1024 * 1024;
// The largest maximum a program may set (the rings count in 32-bit signed sizes).
constexpr int kMaxMessageLengthLimit = 1024 * 1024 * 1024;
// Handles of kind 10 that can exist at once.
constexpr int kSocketCapacity = 4096;
// Notifications one step dispatches at most, so a flood of them cannot hold the frame loop.
constexpr int kMaxNotificationsPerStep = 256;
// How long a socket closed by the program may still send what it had queued.
constexpr int kLingerMilliseconds = 10000;

struct NetworkState {
    int listenHandle;        // the listening socket's handle, 0 when none
    int started;
    void* window;            // the network window
    int rawMode;             // new sockets carry no framing
    int keepLostHandles;     // lost sockets are not deleted automatically
    int windowDestroyed;
    NetResolver* thread;     // the network thread with its stop request and ended flag
    int maxMessageLength;    // 0: kDefaultMaxMessageLength
    ByteRing accepted;       // handles accepted and not yet taken by the program (int each)
    ByteRing lost;           // handles whose connection ended, not yet taken (int each)
    int frame;               // per-frame steps run (for the lost marks' one-frame grace)
};
extern NetworkState g_Network;

struct SocketRecord {
    HandleHeader header;
    int busy;                // notifications are only recorded (pendingRead, pendingWrite)
    int valid;
    int ipv6;
    int error;
    int connecting;
    int connected;
    int lost;                // the connection is over and nothing of it is left to take
    int framed;              // 1 unless raw mode was set when the socket was made
    int autoDelete;          // 1 unless keep-lost-handles was set when the socket was made
    NetSocket socket;

    // receive side
    int32_t recvExpected;    // bytes still expected of the message being received
    ByteRing recvRing;
    uint32_t recvLength;     // the length of that message
    int64_t recvTotal;       // the lengths of the completed messages not yet taken, summed
    ByteRing recvLengths;    // the completed messages' lengths, oldest first (int32 each)

    // send side
    ByteRing sendRing;
    uint32_t sendRemaining;  // bytes still to send of the current message; itself the header
    int sendHeaderUnsent;    // header bytes not sent yet
    ByteRing sendLengths;    // lengths of the queued messages not started yet (int32 each)

    // the peer
    unsigned char address[16];  // 4 bytes (IPv4) or eight 16-bit words (IPv6)
    uint16_t port;              // network byte order

    int pendingRead;
    int pendingWrite;

    // the layer's own bookkeeping
    int listening;           // the listening socket
    int announced;           // the program knows the handle (connected by it, or taken)
    int lostReported;        // queued for TakeLostSocket
    int lostFrame;           // frame at which the lost mark was set
    int closing;             // closed by the program; goes once its queue has left
    int closeDeadline;       // ElapsedMilliseconds after which a closing socket goes anyway
    int resolving;           // the name is being looked up
    int partialReported;     // the log has said that the peer closed in mid-message
    int headerWaitFrame;     // frame in which a header was found not yet whole
    int headerWaitBytes;     // and how many of its bytes had come
    int candidateCount;
    int candidateNext;
    NetAddress candidates[kMaxConnectAddresses];
};

// Counters of the paths the transfer took; tests read them.
struct NetworkCounters {
    int64_t recvWrapped;      // payloads received in two pieces around the ring's end
    int64_t sendWrapped;      // payloads sent in two pieces
    int64_t headersWaited;    // reads that found a header not yet whole
    int64_t dispatched;       // notifications dispatched
};
extern NetworkCounters g_NetworkCounters;

// ---------------------------------------------------------------- the layer's life
// Starts the layer once: 0, or -1 (logged; nothing is left started).  Needs the library started.
int StartNetwork();
// Ends the layer: 0; does nothing (0) when it was never started.
int EndNetwork();
int IsNetworkStarted();

// ---------------------------------------------------------------- the notification path
// The per-frame step: deleteLost = 1 from the message pump, 0 from the operations below.  0.
int ProcessNetMessages(int deleteLost);
// The network window's (and the main window's) handler of message 0x0505.  1, 0 for a socket
// no record owns, or AcceptNetWork's result.
intptr_t HandleSocketNotification(void* window, unsigned message, uintptr_t wParam, intptr_t lParam);
int AcceptNetWork();
int RecvSocket(int handle);
int SendSocket(int handle);
// Writes "ネットワークログ。%s[%d]" with the text and the last socket error.  -1.
int NetworkLog(const char* format, ...) KV_PRINTF_FORMAT(1, 2);
// Writes line and, one tab deeper, the socket error code with its name when known.  -1.
int LogSocketError(const char* line, int code);

// ---------------------------------------------------------------- for the public calls and tests
// The record of a live socket handle (closing and listening ones included), or null.
SocketRecord* LookupSocketRecord(int handle);
// Makes a framed or raw record for a connected socket (accepted, or a test's), registers it
// with the network window and returns its handle, or -1 (the socket is then closed).
int AdoptConnectedSocket(NetSocket socket, const NetAddress* peer);
// The longest message a peer may announce now.
int CurrentMaxMessageLength();
// 1 when the connection has failed or ended (it is neither connected nor on its way).
int IsSocketOver(const SocketRecord* r);
// 1 when nothing of the record is left to send.
int IsSendQueueEmpty(const SocketRecord* r);

// ---------------------------------------------------------------- ring helpers
// A producer's write of n bytes for which room was reserved (ReserveByteRing).
void AppendToRing(ByteRing* ring, const void* data, int32_t n);
// The queues of lengths and handles hold 32-bit little-endian values.
void AppendRingValue(ByteRing* ring, uint32_t value);
uint32_t PeekRingValue(ByteRing* ring);
void DropRingValue(ByteRing* ring);
// An emptied ring larger than 256 KiB gives its buffer back, so one big message does not keep
// its memory for the life of the connection.
void ShrinkRingIfEmpty(ByteRing* ring);

}  // namespace Kelvra
