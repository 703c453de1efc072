// KvNetwork.cpp — the network layer: start and end, the per-frame step, the notification
// handler, framed receiving and sending, and the lost-connection bookkeeping.  The public calls
// are in KvNetworkCalls.cpp.
//
// Framing on the wire: a 32-bit little-endian length, then that many bytes.  Each record keeps,
// beside its two rings, the lengths of the messages it has completed (receive side) and of those
// still queued (send side), so a message the program sends is the message the peer receives.
//
// A connection is over when it failed (error) or is no longer connected.  Once nothing of it is
// left for the program to take it gets the lost mark (and goes on the lost list when the program
// knows the handle); a frame later the per-frame step deletes it, unless keep-lost-handles was
// set when it was made.

#include "KvNetwork.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "KvClock.h"
#include "KvLibraryState.h"
#include "KvLog.h"
#include "KvMemory.h"
#include "KvNetworkThread.h"
#include "KvWindow.h"

namespace Kelvra {

NetworkState g_Network;
NetworkCounters g_NetworkCounters;

namespace {

// RecvSocket and SendSocket refuse re-entry through their own message dispatch.
int g_Receiving;
int g_Sending;

constexpr int kHeaderBytes = 4;
// A ring emptied while larger than this gives its buffer back, so one big message does not
// keep its memory for the life of the connection.
constexpr int32_t kKeptRingBytes = 256 * 1024;
// How long the end waits for the network thread to leave a name lookup.
constexpr int kThreadStopWaitMs = 3000;

uint32_t ReadLe32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void WriteLe32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// The socket kind's lock, held while the kind is open.
class KindLock {
public:
    KindLock() : table_(GetHandleTable(KindSocket)) {
        if (table_ != nullptr && table_->opened) {
            KV_LOCK(&table_->lock);
        } else {
            table_ = nullptr;
        }
    }
    ~KindLock() { Release(); }
    void Release() {
        if (table_ != nullptr) KV_UNLOCK(&table_->lock);
        table_ = nullptr;
    }

private:
    HandleTable* table_;
};

// Calls f for every record; f may delete the record it is given.
template <typename F>
void ForEachSocket(F f) {
    HandleTable* t = GetHandleTable(KindSocket);
    if (t == nullptr || !t->opened) return;
    for (int i = t->lowestUsed; t->opened && t->liveCount > 0 && i <= t->highestUsed; ++i) {
        HandleHeader* h = t->slots[i];
        if (h != nullptr) f(reinterpret_cast<SocketRecord*>(h));
    }
}

SocketRecord* FindBySocket(uintptr_t socket) {
    if (socket == kNoSocket) return nullptr;
    SocketRecord* found = nullptr;
    ForEachSocket([&](SocketRecord* r) {
        if (found == nullptr && r->socket == socket) found = r;
    });
    return found;
}

// ---------------------------------------------------------------- record states


int NothingToTake(const SocketRecord* r) {
    if (r->framed) return r->recvLengths.count == 0;
    return r->socket == kNoSocket || NetAvailable(r->socket) <= 0;
}

void CopyPeer(SocketRecord* r, const NetAddress* peer) {
    r->ipv6 = peer->ipv6;
    memset(r->address, 0, sizeof(r->address));
    memcpy(r->address, peer->bytes, peer->ipv6 ? 16 : 4);
    r->port = peer->port;
}

// Ends a connection that cannot go on: the error flag, and the socket closed at once so the peer
// learns it.  What the record had completed stays to be taken.  line (when given) is logged.
void FailConnection(SocketRecord* r, const char* line) {
    if (line != nullptr) LogWrite(line);
    r->error = 1;
    r->connected = 0;
    r->connecting = 0;
    r->resolving = 0;
    if (r->socket != kNoSocket) {
        NetCloseSocket(r->socket, g_Network.window);
        r->socket = kNoSocket;
    }
}

// Tries the record's next address; when none is left the connection has failed.
void ConnectNextAddress(SocketRecord* r) {
    while (r->candidateNext < r->candidateCount) {
        const NetAddress* a = &r->candidates[r->candidateNext++];
        const NetSocket s = NetOpen(a->ipv6);
        if (s == kNoSocket) {
            NetworkLog("socket の作成に失敗しました");
            continue;
        }
        if (NetSelect(s, g_Network.window,
                      NetEventConnect | NetEventRead | NetEventWrite | NetEventClose) != 0) {
            NetworkLog("WSAAsyncSelectのエラー in ConnectSocket");
            NetCloseSocket(s, g_Network.window);
            continue;
        }
        r->socket = s;
        CopyPeer(r, a);
        if (NetConnect(s, a) == 0) return;
        NetworkLog("connect に失敗しました");
        NetCloseSocket(s, g_Network.window);
        r->socket = kNoSocket;
    }
    FailConnection(r, "接続先のどのアドレスにも接続できませんでした\n");
}

// ---------------------------------------------------------------- the per-frame work

// Connections whose name lookup has finished start connecting.
void TakeLookups() {
    NetLookupResult result;
    while (TakeNetLookup(g_Network.thread, &result)) {
        SocketRecord* r = LookupSocketRecord(result.handle);
        if (r == nullptr || !r->resolving) continue;  // closed meanwhile
        r->resolving = 0;
        if (result.count == 0) {
            char line[kMaxHostNameLength + 64];
            snprintf(line, sizeof(line), "ホスト名 %s を解決できませんでした\n", result.host);
            LogSocketError(line, result.error);
            FailConnection(r, nullptr);
            continue;
        }
        r->candidateCount = result.count;
        r->candidateNext = 0;
        memcpy(r->candidates, result.addresses, sizeof(result.addresses[0]) * result.count);
        ConnectNextAddress(r);
    }
}

// Notifications recorded while a record was busy, or refused while another receive or send
// ran, are carried out here: Winsock tells of new data only after the next recv, so a dropped
// read notification would leave the data waiting for ever.
void ServicePending() {
    ForEachSocket([](SocketRecord* r) {
        if (r->busy) return;
        const int handle = r->header.handle;
        if (r->pendingRead) {
            r->pendingRead = 0;
            RecvSocket(handle);
        }
        r = LookupSocketRecord(handle);
        if (r != nullptr && r->pendingWrite) {
            r->pendingWrite = 0;
            SendSocket(handle);
        }
    });
}

void ReportLost(SocketRecord* r) {
    if (!r->announced || r->lostReported) return;
    if (ReserveByteRing(&g_Network.lost, 4) < 0) return;
    AppendRingValue(&g_Network.lost, static_cast<uint32_t>(r->header.handle));
    r->lostReported = 1;
}

// Deletes the connections marked lost in an earlier step, then marks those that are over and
// have nothing left to take, and lets closed ones go once their queue has left.
void SweepLost() {
    ForEachSocket([](SocketRecord* r) {
        if (!r->valid || r->listening) return;
        if (r->closing) {
            if (IsSendQueueEmpty(r) || IsSocketOver(r) ||
                MillisecondsSince(r->closeDeadline) > kLingerMilliseconds) {
                ReleaseHandle(r->header.handle);
            }
            return;
        }
        if ((r->error || !r->connected) && r->lost && r->autoDelete &&
            r->lostFrame != g_Network.frame) {
            ReleaseHandle(r->header.handle);
            return;
        }
        if (r->lost || !IsSocketOver(r) || r->pendingRead || !NothingToTake(r)) return;
        if (r->framed && r->recvExpected > 0 && !r->partialReported) {
            LogWriteFormat("メッセージの途中で接続が切れました(%d byte のうち %d byte を受け取れませんでした)",
                           static_cast<int>(r->recvLength), r->recvExpected);
            r->partialReported = 1;
        }
        r->lost = 1;
        r->lostFrame = g_Network.frame;
        ReportLost(r);
    });
}

// ---------------------------------------------------------------- notifications

void OnConnect(SocketRecord* r, int code) {
    if (!r->connecting) return;
    if (code == 0) {
        r->connected = 1;
        r->connecting = 0;
        // Anything queued while connecting goes as soon as the socket can take it.
        r->pendingWrite = 1;
        return;
    }
    char line[96];
    snprintf(line, sizeof(line), "接続に失敗しました(アドレス %d 件のうち %d 件目)\n",
             r->candidateCount, r->candidateNext);
    LogSocketError(line, code);
    NetCloseSocket(r->socket, g_Network.window);
    r->socket = kNoSocket;
    ConnectNextAddress(r);
}

void OnClose(int handle, int code) {
    // What the peer sent before it closed is still waiting in the socket.
    RecvSocket(handle);
    SocketRecord* r = LookupSocketRecord(handle);
    if (r == nullptr) return;
    r->connected = 0;
    r->lost = 0;
    if (code != 0) LogSocketError("接続が切れました\n", code);
}

intptr_t NetworkWindowNotify(uintptr_t wParam, intptr_t lParam) {
    return HandleSocketNotification(g_Network.window, kSocketNotifyMessage, wParam, lParam);
}

void NetworkWindowDestroyed() { g_Network.windowDestroyed = 1; }

const NetWindowCalls kWindowCalls = {NetworkWindowNotify, NetworkWindowDestroyed};

// The library's own window hands message 0x0505 to the handler too.
int MainWindowSocketMessage(uintptr_t wParam, intptr_t lParam, intptr_t* result) {
    *result = HandleSocketNotification(MainWindow(), kSocketNotifyMessage, wParam, lParam);
    return 1;
}

void InstallWindowHook() {
    WindowMessageHooks hooks = *GetWindowMessageHooks();
    hooks.socketMessage = MainWindowSocketMessage;
    SetWindowMessageHooks(&hooks);
}

void RemoveWindowHook() {
    WindowMessageHooks hooks = *GetWindowMessageHooks();
    if (hooks.socketMessage != MainWindowSocketMessage) return;
    hooks.socketMessage = nullptr;
    SetWindowMessageHooks(&hooks);
}

// ---------------------------------------------------------------- handle kind

void OnSocketCreate(HandleHeader* header) {
    reinterpret_cast<SocketRecord*>(header)->socket = kNoSocket;
}

int OnSocketDelete(HandleHeader* header) {
    SocketRecord* r = reinterpret_cast<SocketRecord*>(header);
    if (r->socket != kNoSocket) {
        NetCloseSocket(r->socket, g_Network.window);
        r->socket = kNoSocket;
    }
    FreeByteRing(&r->recvRing);
    FreeByteRing(&r->recvLengths);
    FreeByteRing(&r->sendRing);
    FreeByteRing(&r->sendLengths);
    if (g_Network.listenHandle == r->header.handle) g_Network.listenHandle = 0;
    return 0;
}

// Sets a record up for a connected socket, as accepted sockets start.
void SetUpConnected(SocketRecord* r, NetSocket socket, const NetAddress* peer) {
    r->busy = 0;
    r->error = 0;
    r->valid = 1;
    r->connecting = 0;
    r->connected = 1;
    r->lost = 0;
    r->framed = g_Network.rawMode ? 0 : 1;
    r->autoDelete = g_Network.keepLostHandles ? 0 : 1;
    if (r->framed) {
        ClearByteRing(&r->recvRing);
        ClearByteRing(&r->sendRing);
        r->recvExpected = 0;
        r->recvLength = 0;
        r->recvTotal = 0;
        r->sendRemaining = 0;
        r->sendHeaderUnsent = 0;
    }
    r->socket = socket;
    if (peer != nullptr) CopyPeer(r, peer);
}

// ---------------------------------------------------------------- receiving and sending

int ReceiveFramed(int handle) {
    SocketRecord* r = LookupSocketRecord(handle);
    for (;;) {
        if (r->recvExpected == 0) {
            unsigned char header[kHeaderBytes];
            const int peeked = NetRecv(r->socket, header, kHeaderBytes, 1);
            if (peeked < kHeaderBytes) {
                if (peeked > 0) {
                    g_NetworkCounters.headersWaited += 1;
                    r->headerWaitFrame = g_Network.frame;
                    r->headerWaitBytes = peeked;
                }
                break;
            }
            if (NetRecv(r->socket, header, kHeaderBytes, 0) < kHeaderBytes) {
                FailConnection(r, "受信したメッセージの長さを読み取れませんでした\n");
                return -1;
            }
            const uint32_t length = ReadLe32(header);
            const int maximum = CurrentMaxMessageLength();
            if (length > static_cast<uint32_t>(maximum)) {
                // Nothing is allocated for the peer's number: the connection ends here.
                LogWriteFormat("受信したメッセージの長さ %u byte が上限の %d byte を超えているので接続を閉じます",
                               length, maximum);
                FailConnection(r, nullptr);
                return -1;
            }
            r->recvExpected = static_cast<int32_t>(length);
            r->recvLength = length;
            if (ReserveByteRing(&r->recvRing, r->recvExpected) < 0 ||
                ReserveByteRing(&r->recvLengths, 4) < 0) {
                LogWriteFormat("受信データを保存するリングバッファのリサイズに失敗しました(データサイズ %d byte)",
                               static_cast<int>(length));
                FailConnection(r, nullptr);
                return -1;
            }
        }

        ByteRing* ring = &r->recvRing;
        WrapByteRing(ring);
        int received = 0;
        if (r->recvExpected > 0) {
            const int32_t toEnd = ring->size - ring->writePosition;
            if (r->recvExpected > toEnd) {
                const int n = NetRecv(r->socket, ring->data + ring->writePosition, toEnd, 0);
                if (n < 0) break;
                received = n;
                if (n < toEnd) {
                    ring->writePosition += n;
                } else {
                    const int m = NetRecv(r->socket, ring->data, r->recvExpected - n, 0);
                    const int second = m < 0 ? 0 : m;
                    received += second;
                    ring->writePosition = second;
                    g_NetworkCounters.recvWrapped += 1;
                }
            } else {
                const int n = NetRecv(r->socket, ring->data + ring->writePosition, r->recvExpected, 0);
                if (n < 0) break;
                received = n;
                ring->writePosition += n;
            }
        }
        ring->count += received;
        r->recvExpected -= received;
        const int complete = r->recvExpected == 0;
        if (complete) {
            AppendRingValue(&r->recvLengths, r->recvLength);  // room reserved with the header
            r->recvTotal += r->recvLength;
        }

        ProcessNetMessages(0);
        r = LookupSocketRecord(handle);
        if (r == nullptr || r->socket == kNoSocket) break;
        if (!complete || received == 0) break;
    }
    return 0;
}

// One message per queued message: a header of its length, then its bytes.  Goes on while
// anything is left and the socket takes bytes, so it ends either with the queue empty or on a
// send that would block, after which the system posts a write notification.
void SendFramed(int handle) {
    SocketRecord* r = LookupSocketRecord(handle);
    for (;;) {
        const NetSocket s = r->socket;
        ByteRing* ring = &r->sendRing;
        int went = 0;
        int failed = 0;
        do {
            if (r->sendHeaderUnsent > 0) {
                unsigned char header[kHeaderBytes];
                WriteLe32(header, r->sendRemaining);
                const int k = r->sendHeaderUnsent;
                const int n = NetSend(s, header + kHeaderBytes - k, k);
                if (n < 0) {
                    failed = 1;
                    break;
                }
                r->sendHeaderUnsent -= n;
                went += n;
                if (r->sendHeaderUnsent > 0) break;
            } else if (r->sendRemaining == 0) {
                if (r->sendLengths.count == 0) break;
                const uint32_t length = PeekRingValue(&r->sendLengths);
                unsigned char header[kHeaderBytes];
                WriteLe32(header, length);
                const int n = NetSend(s, header, kHeaderBytes);
                if (n < 0) {
                    failed = 1;  // the message stays queued whole
                    break;
                }
                DropRingValue(&r->sendLengths);
                r->sendRemaining = length;
                went += n;
                if (n < kHeaderBytes) {
                    r->sendHeaderUnsent = kHeaderBytes - n;
                    break;
                }
            }

            WrapByteRing(ring);
            int sent = 0;
            if (r->sendRemaining > 0) {
                const int32_t want = static_cast<int32_t>(r->sendRemaining);
                const int32_t toEnd = ring->size - ring->readPosition;
                if (want > toEnd) {
                    const int n = NetSend(s, ring->data + ring->readPosition, toEnd);
                    if (n < 0) {
                        failed = 1;
                    } else if (n < toEnd) {
                        ring->readPosition += n;
                        sent = n;
                    } else {
                        sent = n;
                        const int m = NetSend(s, ring->data, want - n);
                        if (m < 0) {
                            ring->readPosition = 0;
                            failed = 1;
                        } else {
                            ring->readPosition = m;
                            sent += m;
                        }
                        g_NetworkCounters.sendWrapped += 1;
                    }
                } else {
                    const int n = NetSend(s, ring->data + ring->readPosition, want);
                    if (n < 0) {
                        failed = 1;
                    } else {
                        ring->readPosition += n;
                        sent = n;
                    }
                }
            }
            ring->count -= sent;
            r->sendRemaining -= static_cast<uint32_t>(sent);
            went += sent;
        } while (0);

        ShrinkRingIfEmpty(ring);
        ProcessNetMessages(0);
        r = LookupSocketRecord(handle);
        if (r == nullptr || r->socket == kNoSocket || r->error) return;
        if (failed || went == 0 || IsSendQueueEmpty(r)) return;
    }
}

// A raw record sends its ring's bytes as they stand.
void SendRaw(SocketRecord* r) {
    ByteRing* ring = &r->sendRing;
    while (ring->count > 0) {
        WrapByteRing(ring);
        const int32_t toEnd = ring->size - ring->readPosition;
        const int32_t piece = ring->count < toEnd ? ring->count : toEnd;
        const int n = NetSend(r->socket, ring->data + ring->readPosition, piece);
        if (n <= 0) break;
        ring->readPosition += n;
        ring->count -= n;
    }
    ShrinkRingIfEmpty(ring);
}

// What RecvSocket and SendSocket share: the started layer, a live handle, a record that is not
// busy and no transfer of the same direction running (one that is refused is left pending for
// the next per-frame step), the dispatch of waiting notifications, then a valid record without
// the error flag.  The running flag is cleared on every way out.
int GuardedTransfer(int handle, int* running, int SocketRecord::*pending, const char* invalidText,
                    const char* errorText, int (*transfer)(int handle, SocketRecord* r)) {
    if (!g_Network.started) return -1;
    SocketRecord* r = LookupSocketRecord(handle);
    if (r == nullptr) return -1;
    if (r->busy || *running) {
        r->*pending = 1;
        return -1;
    }
    *running = 1;
    ProcessNetMessages(0);
    int result = -1;
    r = LookupSocketRecord(handle);
    if (r == nullptr) {
        result = -1;
    } else if (!r->valid) {
        result = LogWrite(invalidText);
    } else if (r->error) {
        result = LogWrite(errorText);
    } else {
        result = transfer(handle, r);
    }
    *running = 0;
    return result;
}

}  // namespace

// ---------------------------------------------------------------- ring helpers

// Appends n bytes for which room was reserved.
void AppendToRing(ByteRing* ring, const void* data, int32_t n) {
    if (n <= 0) return;
    WrapByteRing(ring);
    const unsigned char* from = static_cast<const unsigned char*>(data);
    const int32_t toEnd = ring->size - ring->writePosition;
    if (n <= toEnd) {
        memcpy(ring->data + ring->writePosition, from, static_cast<size_t>(n));
        ring->writePosition += n;
    } else {
        memcpy(ring->data + ring->writePosition, from, static_cast<size_t>(toEnd));
        memcpy(ring->data, from + toEnd, static_cast<size_t>(n - toEnd));
        ring->writePosition = n - toEnd;
    }
    ring->count += n;
}

// Appends a value for which room was reserved.
void AppendRingValue(ByteRing* ring, uint32_t value) {
    unsigned char bytes[4];
    WriteLe32(bytes, value);
    AppendToRing(ring, bytes, 4);
}

uint32_t PeekRingValue(ByteRing* ring) {
    unsigned char bytes[4] = {0, 0, 0, 0};
    ReadByteRing(ring, bytes, 4, 1);
    return ReadLe32(bytes);
}

void DropRingValue(ByteRing* ring) {
    unsigned char bytes[4];
    ReadByteRing(ring, bytes, 4, 0);
}

void ShrinkRingIfEmpty(ByteRing* ring) {
    if (ring->count == 0 && ring->size > kKeptRingBytes) FreeByteRing(ring);
}

int IsSocketOver(const SocketRecord* r) {
    return r->error || (!r->connected && !r->connecting && !r->resolving);
}

int IsSendQueueEmpty(const SocketRecord* r) {
    return r->sendRing.count == 0 && r->sendHeaderUnsent == 0 && r->sendRemaining == 0 &&
           r->sendLengths.count == 0;
}

// ---------------------------------------------------------------- start and end

int IsNetworkStarted() { return g_Network.started; }

int CurrentMaxMessageLength() {
    return g_Network.maxMessageLength > 0 ? g_Network.maxMessageLength : kDefaultMaxMessageLength;
}

int StartNetwork() {
    if (g_Network.started) return 0;
    if (!IsLibraryInitialised()) {
        LogWrite("ライブラリが初期化されていないのでネットワーク機能を使えません\n");
        return -1;
    }
    LogWrite("ネットワーク機能の初期化... ");
    if (NetSystemStart() < 0) return -1;
    if (OpenHandleKind(KindSocket, static_cast<int>(sizeof(SocketRecord)), kSocketCapacity,
                       OnSocketCreate, OnSocketDelete, "ネットワーク") < 0) {
        LogWrite("ネットワークハンドルの準備に失敗しました\n");
        NetSystemEnd();
        return -1;
    }
    g_Network.windowDestroyed = 0;
    g_Network.window = NetWindowCreate(&kWindowCalls);
    if (g_Network.window == nullptr) {
        CloseHandleKind(KindSocket);
        NetSystemEnd();
        return -1;
    }
    g_Network.thread = StartNetResolver();
    if (g_Network.thread == nullptr) {
        NetWindowDestroy(g_Network.window);
        g_Network.window = nullptr;
        CloseHandleKind(KindSocket);
        NetSystemEnd();
        return -1;
    }
    InstallWindowHook();
    g_Network.started = 1;
    LogWrite("成功しました\n");
    return 0;
}

int EndNetwork() {
    if (!g_Network.started) return 0;
    LogWrite("ネットワーク関連の終了処理を行います \n");
    if (g_Network.thread != nullptr) {
        StopNetResolver(g_Network.thread, kThreadStopWaitMs);
        g_Network.thread = nullptr;
    }
    CloseHandleKind(KindSocket);
    FreeByteRing(&g_Network.accepted);
    FreeByteRing(&g_Network.lost);
    if (g_Network.window != nullptr) {
        NetWindowPostClose(g_Network.window);
        while (!g_Network.windowDestroyed && ProcessNetMessages(0) >= 1) {
        }
        NetWindowDestroy(g_Network.window);
    }
    RemoveWindowHook();
    memset(&g_Network, 0, sizeof(g_Network));
    g_Receiving = 0;
    g_Sending = 0;
    NetSystemEnd();
    LogWrite("ネットワーク関連の終了処理は完了しました\n");
    return 0;
}

// ---------------------------------------------------------------- the notification path

int ProcessNetMessages(int deleteLost) {
    if (g_Network.window == nullptr || !g_Network.started) return 0;
    KindLock lock;
    if (deleteLost) {
        g_Network.frame += 1;
        TakeLookups();
        ServicePending();
        SweepLost();
    }
    g_NetworkCounters.dispatched += NetWindowDispatch(g_Network.window, kMaxNotificationsPerStep);
    return 0;
}

intptr_t HandleSocketNotification(void*, unsigned, uintptr_t wParam, intptr_t lParam) {
    KindLock lock;
    SocketRecord* r = FindBySocket(wParam);
    if (r == nullptr) {
        lock.Release();
        LogWrite("通信エラー No.1\n");
        return 0;
    }
    const int event = static_cast<int>(lParam & 0xFFFF);
    const int code = static_cast<int>((lParam >> 16) & 0xFFFF);
    const int handle = r->header.handle;
    intptr_t result = 1;
    if (!r->busy) {
        switch (event) {
            case NetEventRead:
                // The peek that found a header not yet whole makes the system post the read
                // notification again at once, for as long as the rest stays away: within one
                // frame such a socket is read again only when more has come, else in the next
                // frame.
                if (r->headerWaitFrame == g_Network.frame && r->headerWaitFrame != 0 &&
                    NetAvailable(r->socket) <= r->headerWaitBytes) {
                    r->pendingRead = 1;
                } else {
                    RecvSocket(handle);
                }
                break;
            case NetEventWrite: SendSocket(handle); break;
            case NetEventAccept: result = AcceptNetWork(); break;
            case NetEventConnect: OnConnect(r, code); break;
            case NetEventClose: OnClose(handle, code); break;
            default: break;
        }
    } else if (event == NetEventRead) {
        r->pendingRead = 1;
    } else if (event == NetEventWrite) {
        r->pendingWrite = 1;
    }
    return result;
}

int AcceptNetWork() {
    if (!g_Network.started) return -1;
    KindLock lock;
    ProcessNetMessages(0);
    SocketRecord* listener = LookupSocketRecord(g_Network.listenHandle);
    if (listener == nullptr || !listener->listening) return -1;
    const int ipv6 = listener->ipv6;
    const NetSocket listenSocket = listener->socket;

    const int handle = IssueHandle(KindSocket, -1);
    if (handle == -1) {
        LogWrite("accept 用のハンドル作成に失敗しました \n");
        // The waiting peer is turned away: a listener whose connection is never accepted is
        // not told of the next one.
        NetAddress ignored;
        const NetSocket s = NetAcceptOne(listenSocket, &ignored);
        if (s != kNoSocket) NetCloseSocket(s, g_Network.window);
        return -1;
    }
    SocketRecord* r = LookupSocketRecord(handle);
    SetUpConnected(r, kNoSocket, nullptr);
    r->ipv6 = ipv6;

    NetAddress peer;
    memset(&peer, 0, sizeof(peer));
    const NetSocket s = NetAcceptOne(listenSocket, &peer);
    if (s == kNoSocket) {
        NetworkLog("acceptに失敗しました");
        ReleaseHandle(handle);
        return -1;
    }
    r->socket = s;
    CopyPeer(r, &peer);
    if (NetSelect(s, g_Network.window, NetEventRead | NetEventWrite | NetEventClose) != 0) {
        NetworkLog("WSAAsyncSelectのエラー in AcceptNetWork");
        ReleaseHandle(handle);
        return -1;
    }
    if (ReserveByteRing(&g_Network.accepted, 4) < 0) {
        ReleaseHandle(handle);
        return -1;
    }
    AppendRingValue(&g_Network.accepted, static_cast<uint32_t>(handle));
    return 1;
}

int RecvSocket(int handle) {
    return GuardedTransfer(handle, &g_Receiving, &SocketRecord::pendingRead,
                           "有効なネットワークハンドルではありません in RecvSocket\n",
                           "このネットワークハンドルにはエラーが発生しています in RecvSocket\n",
                           [](int h, SocketRecord* r) {
                               // A record that is not framed receives nothing here.
                               return r->framed && r->socket != kNoSocket ? ReceiveFramed(h) : 0;
                           });
}

int SendSocket(int handle) {
    return GuardedTransfer(handle, &g_Sending, &SocketRecord::pendingWrite,
                           "有効なネットワークハンドルではありません in SendSocket\n",
                           "このネットワークハンドルにはエラーが発生しています in SendSocket\n",
                           [](int h, SocketRecord* r) {
                               if (r->socket == kNoSocket || !r->connected) return 0;
                               if (r->framed) {
                                   SendFramed(h);
                               } else {
                                   SendRaw(r);
                               }
                               return 0;
                           });
}

int NetworkLog(const char* format, ...) {
    const int code = NetLastError();
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    LogWriteFormat("ネットワークログ。%s[%d]", text, code);
    return -1;
}

namespace {

struct NamedCode {
    int code;
    const char* name;
};

const NamedCode kSocketErrors[] = {
    {10004, "WSAEINTR"},          {10013, "WSAEACCES"},         {10022, "WSAEINVAL"},
    {10024, "WSAEMFILE"},         {10035, "WSAEWOULDBLOCK"},    {10036, "WSAEINPROGRESS"},
    {10038, "WSAENOTSOCK"},       {10047, "WSAEAFNOSUPPORT"},   {10048, "WSAEADDRINUSE"},
    {10049, "WSAEADDRNOTAVAIL"},  {10050, "WSAENETDOWN"},       {10051, "WSAENETUNREACH"},
    {10053, "WSAECONNABORTED"},   {10054, "WSAECONNRESET"},     {10055, "WSAENOBUFS"},
    {10057, "WSAENOTCONN"},       {10058, "WSAESHUTDOWN"},      {10060, "WSAETIMEDOUT"},
    {10061, "WSAECONNREFUSED"},   {10064, "WSAEHOSTDOWN"},      {10065, "WSAEHOSTUNREACH"},
    {10091, "WSASYSNOTREADY"},    {10092, "WSAVERNOTSUPPORTED"}, {10093, "WSANOTINITIALISED"},
    {11001, "WSAHOST_NOT_FOUND"}, {11002, "WSATRY_AGAIN"},      {11003, "WSANO_RECOVERY"},
    {11004, "WSANO_DATA"},
};

}  // namespace

int LogSocketError(const char* line, int code) {
    LogWrite(line);
    const char* name = nullptr;
    for (const NamedCode& n : kSocketErrors) {
        if (n.code == code) name = n.name;
    }
    LogTabAdd();
    if (name != nullptr) {
        LogWriteFormat("WSA error %d (%s)", code, name);
    } else {
        LogWriteFormat("WSA error %d", code);
    }
    LogTabSub();
    return -1;
}

// ---------------------------------------------------------------- for the public calls

SocketRecord* LookupSocketRecord(int handle) {
    if (!g_Network.started || HandleKindOf(handle) != KindSocket) return nullptr;
    return reinterpret_cast<SocketRecord*>(LookupHandle(handle));
}

int AdoptConnectedSocket(NetSocket socket, const NetAddress* peer) {
    if (StartNetwork() < 0) {
        NetCloseSocket(socket, nullptr);
        return -1;
    }
    const int handle = IssueHandle(KindSocket, -1);
    if (handle == -1) {
        NetCloseSocket(socket, g_Network.window);
        return -1;
    }
    SocketRecord* r = LookupSocketRecord(handle);
    SetUpConnected(r, socket, peer);
    r->announced = 1;
    if (NetSelect(socket, g_Network.window, NetEventRead | NetEventWrite | NetEventClose) != 0) {
        NetworkLog("WSAAsyncSelectのエラー in AdoptConnectedSocket");
        ReleaseHandle(handle);
        return -1;
    }
    return handle;
}

int NetPortOf(const NetAddress* address) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&address->port);
    return p[0] << 8 | p[1];
}

void NetSetPort(NetAddress* address, int port) {
    unsigned char* p = reinterpret_cast<unsigned char*>(&address->port);
    p[0] = static_cast<unsigned char>(port >> 8);
    p[1] = static_cast<unsigned char>(port);
}

}  // namespace Kelvra
