// KvNetworkCalls.cpp — the public socket calls (Kelvra.h): settings, listening, connecting,
// messages, raw bytes, states and closing.  They start the network layer on first use.

#include <stdio.h>
#include <string.h>

#include "../Kelvra.h"
#include "KvClock.h"
#include "KvLog.h"
#include "KvNetwork.h"
#include "KvNetworkThread.h"

namespace Kelvra {

namespace {

// The record of a handle the program may use: a live socket handle, not the listener and not
// closed by the program.  Logs the call's name otherwise.
SocketRecord* ProgramSocket(int handle, const char* call) {
    // ProgramSocket rejects unknown handles, the listener, handles the program already closed, and
    // records whose valid flag is clear. In every case it logs the call's name and returns null.
    SocketRecord* r = LookupSocketRecord(handle);
    if (r == nullptr || r->listening || r->closing || !r->valid) {
        LogWriteFormat("有効なネットワークハンドルではありません in %s", call);
        return nullptr;
    }
    return r;
}

// Returns the record of a program socket that carries length-framed messages. It returns null,
// after logging, for a raw socket or for any handle ProgramSocket rejects.
SocketRecord* FramedSocket(int handle, const char* call) {
    SocketRecord* r = ProgramSocket(handle, call);
    if (r != nullptr && !r->framed) {
        LogWriteFormat("生データのネットワークハンドルにメッセージは使えません in %s", call);
        return nullptr;
    }
    return r;
}

// Returns the record of a program socket in raw mode. It returns null, after logging, for a framed
// socket or for any handle ProgramSocket rejects.
SocketRecord* RawSocket(int handle, const char* call) {
    SocketRecord* r = ProgramSocket(handle, call);
    if (r != nullptr && r->framed) {
        LogWriteFormat("メッセージのネットワークハンドルに生データは使えません in %s", call);
        return nullptr;
    }
    return r;
}

// Whether a record can still queue data to send.
int CanSend(const SocketRecord* r, const char* call) {
    if (IsSocketOver(r)) {
        LogWriteFormat("接続が切れているので送信できません in %s", call);
        return 0;
    }
    return 1;
}

// Takes the first int of a queue of handles that is still a live handle; -1 when none.
int TakeHandleFrom(ByteRing* queue) {
    // Each entry is a 4-byte int. The loop skips handles whose record is gone or closing, so a
    // queue holding only stale handles empties and ends in -1.
    while (queue->count >= 4) {
        const int handle = static_cast<int>(PeekRingValue(queue));
        DropRingValue(queue);
        if (queue->count == 0) FreeByteRing(queue);  // mostly empty: no buffer kept for it
        if (queue == &g_Network.lost) return handle;  // reported even once it is deleted
        SocketRecord* r = LookupSocketRecord(handle);
        // announced is the same flag ConnectSocket sets on a handle it returns to the program.
        if (r != nullptr && !r->closing) {
            r->announced = 1;
            return handle;
        }
    }
    return -1;
}

// Queues bytes (and, framed, the message's length) and lets them go as far as they can now.
int QueueSend(int handle, SocketRecord* r, const void* data, int size, const char* call) {
    // A size of 0 is accepted with a null pointer. On a framed socket it still queues a length
    // entry of 0.
    if (size < 0 || (size > 0 && data == nullptr)) {
        LogWriteFormat("送信するデータの指定が正しくありません in %s", call);
        return -1;
    }
    if (!CanSend(r, call)) return -1;
    // Both rings are reserved before either is appended to. A failed growth therefore leaves
    // neither ring holding half a message.
    if (ReserveByteRing(&r->sendRing, size) < 0 ||
        (r->framed && ReserveByteRing(&r->sendLengths, 4) < 0)) {
        LogWriteFormat("送信データを保存するリングバッファのリサイズに失敗しました(データサイズ %d byte)", size);
        return -1;
    }
    AppendToRing(&r->sendRing, data, size);
    if (r->framed) AppendRingValue(&r->sendLengths, static_cast<uint32_t>(size));
    // While the socket is resolving or connecting, the bytes stay in sendRing. Only a connected
    // socket tries to send at once.
    if (r->connected) SendSocket(handle);
    return 0;
}

void FormatAddress(const SocketRecord* r, char* out, size_t outSize) {
    const unsigned char* b = r->address;
    // An IPv4 address keeps its four bytes in address[0] to address[3].
    if (!r->ipv6) {
        snprintf(out, outSize, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        return;
    }
    // Ten zero bytes followed by two 0xFF bytes mark an IPv4-mapped IPv6 address. Its last four
    // bytes are printed dotted.
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (memcmp(b, kMapped, sizeof(kMapped)) == 0) {
        snprintf(out, outSize, "::ffff:%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
        return;
    }
    unsigned words[8];
    // The address becomes big-endian 16-bit groups; for example, bytes 0x20 and 0x01 give the word
    // 0x2001.
    for (int i = 0; i < 8; ++i) words[i] = static_cast<unsigned>(b[2 * i]) << 8 | b[2 * i + 1];
    // The longest run of two or more zero words becomes "::" (the first such run on a tie).
    int bestAt = -1, bestLength = 1;
    for (int i = 0; i < 8;) {
        if (words[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && words[j] == 0) ++j;
        // bestLength starts at 1, so a lone zero word is printed as 0 rather than collapsed.
        if (j - i > bestLength) {
            bestAt = i;
            bestLength = j - i;
        }
        i = j;
    }
    char text[48];
    size_t n = 0;
    // Example: the words 2001, db8, 0, 0, 0, 0, 0, 1 give a run at i=2 of length 5. The loop
    // prints "2001", then ":db8", then "::". It jumps i to 6, the loop's ++i makes it 7, and "1"
    // follows with no colon, giving "2001:db8::1".
    for (int i = 0; i < 8; ++i) {
        if (i == bestAt) {
            n += static_cast<size_t>(snprintf(text + n, sizeof(text) - n, "::"));
            i += bestLength - 1;
            continue;
        }
        // No colon is written after the gap, because "::" already ends with one.
        const bool afterGap = bestAt >= 0 && i == bestAt + bestLength;
        n += static_cast<size_t>(snprintf(text + n, sizeof(text) - n, "%s%x",
                                          (i == 0 || afterGap) ? "" : ":", words[i]));
    }
    // snprintf cuts the text to outSize, still zero-terminated, when the caller's buffer is
    // shorter than the address.
    snprintf(out, outSize, "%s", text);
}

}  // namespace

}  // namespace Kelvra

using namespace Kelvra;

extern "C" int SetSocketRawMode(int flag) {
    // ListenSocket and ConnectSocket copy this flag into the framed flag of each record they
    // create later.
    g_Network.rawMode = flag ? 1 : 0;
    return 0;
}

extern "C" int SetKeepLostSockets(int flag) {
    // ConnectSocket reads this flag as the inverse of each new record's autoDelete.
    g_Network.keepLostHandles = flag ? 1 : 0;
    return 0;
}

extern "C" int SetSocketMaxMessageLength(int bytes) {
    // The accepted range is 0 to kMaxMessageLengthLimit inclusive, and the value is stored as
    // given.
    if (bytes < 0 || bytes > kMaxMessageLengthLimit) {
        LogWriteFormat("メッセージの長さの上限 %d byte は設定できません(1 から %d byte まで、0 で既定値)",
                       bytes, kMaxMessageLengthLimit);
        return -1;
    }
    g_Network.maxMessageLength = bytes;
    return 0;
}

extern "C" int ListenSocket(int port, int ipv6) {
    // Port 0 is allowed here, unlike in ConnectSocket; GetListenSocketPort reads back the port the
    // system bound.
    if (port < 0 || port > 65535) {
        LogWriteFormat("待ち受けるポート番号 %d が正しくありません", port);
        return -1;
    }
    // Arguments are checked before StartNetwork, so a bad port does not start the network layer.
    if (StartNetwork() < 0) return -1;
    // Only one listener may exist at a time; a listenHandle of 0 means there is none.
    if (g_Network.listenHandle != 0) {
        LogWrite("既に接続を待ち受けています\n");
        return -1;
    }
    const int handle = IssueHandle(KindSocket, -1);
    if (handle == -1) return -1;
    SocketRecord* r = LookupSocketRecord(handle);
    r->valid = 1;
    r->listening = 1;
    r->ipv6 = ipv6 ? 1 : 0;
    r->framed = g_Network.rawMode ? 0 : 1;
    r->socket = NetOpen(r->ipv6);
    if (r->socket == kNoSocket) {
        NetworkLog("待ち受け用の socket の作成に失敗しました");
        // Every failure after IssueHandle releases the handle, so no half-built record is left
        // behind.
        ReleaseHandle(handle);
        return -1;
    }
    if (NetListen(r->socket, r->ipv6, port) != 0) {
        NetworkLog("ポート %d で接続を待ち受けられません", port);
        ReleaseHandle(handle);
        return -1;
    }
    if (NetSelect(r->socket, g_Network.window, NetEventAccept) != 0) {
        NetworkLog("WSAAsyncSelectのエラー in ListenSocket");
        ReleaseHandle(handle);
        return -1;
    }
    // listenHandle is set only after every step has succeeded. A failed listen leaves it 0, so a
    // later call can try again.
    g_Network.listenHandle = handle;
    return 0;
}

extern "C" int StopListenSocket(void) {
    if (!IsNetworkStarted() || g_Network.listenHandle == 0) return -1;
    ReleaseHandle(g_Network.listenHandle);
    g_Network.listenHandle = 0;
    return 0;
}

extern "C" int GetListenSocketPort(void) {
    SocketRecord* r = LookupSocketRecord(g_Network.listenHandle);
    NetAddress local;
    // Returns -1 when there is no listener record or its local address cannot be read.
    if (r == nullptr || NetLocalAddress(r->socket, &local) != 0) return -1;
    return NetPortOf(&local);
}

extern "C" int TakeAcceptedSocket(void) {
    if (!IsNetworkStarted()) return -1;
    // Returns the oldest accepted handle that is still open, or -1.
    return TakeHandleFrom(&g_Network.accepted);
}

extern "C" int TakeLostSocket(void) {
    if (!IsNetworkStarted()) return -1;
    return TakeHandleFrom(&g_Network.lost);
}

extern "C" int ConnectSocket(const char* host, int port) {
    // This length limit matches what QueueNetLookup copies into a request's host buffer.
    if (host == nullptr || host[0] == '\0' || strlen(host) > static_cast<size_t>(kMaxHostNameLength)) {
        LogWrite("接続先のホスト名が正しくありません\n");
        return -1;
    }
    if (port < 1 || port > 65535) {
        LogWriteFormat("接続先のポート番号 %d が正しくありません", port);
        return -1;
    }
    if (StartNetwork() < 0) return -1;
    const int handle = IssueHandle(KindSocket, -1);
    if (handle == -1) return -1;
    SocketRecord* r = LookupSocketRecord(handle);
    r->valid = 1;
    r->connecting = 1;
    // GetSocketPeerAddress returns -1 while resolving is set.
    r->resolving = 1;
    r->announced = 1;
    r->framed = g_Network.rawMode ? 0 : 1;
    r->autoDelete = g_Network.keepLostHandles ? 0 : 1;
    // The name lookup runs on the network thread. This call returns the handle at once, and
    // GetSocketState reports it as connecting.
    if (QueueNetLookup(g_Network.thread, handle, host, port) != 0) {
        LogWriteFormat("名前解決を待つ接続が多すぎます(%d 件まで)", kMaxPendingLookups);
        ReleaseHandle(handle);
        return -1;
    }
    return handle;
}

extern "C" int GetSocketState(int handle) {
    SocketRecord* r = LookupSocketRecord(handle);
    // This test rejects the same handles ProgramSocket does, but without logging.
    if (r == nullptr || r->listening || r->closing || !r->valid) return -1;
    // error is tested before connected, so a record with error set reports an error whatever its
    // other flags say.
    if (r->error) return SOCKET_STATE_ERROR;
    if (r->connected) return SOCKET_STATE_CONNECTED;
    if (r->connecting || r->resolving) return SOCKET_STATE_CONNECTING;
    // A record that is neither connected nor connecting nor resolving reports its connection as
    // lost.
    return SOCKET_STATE_LOST;
}

extern "C" int SendSocketMessage(int handle, const void* data, int size) {
    SocketRecord* r = FramedSocket(handle, "SendSocketMessage");
    if (r == nullptr) return -1;
    return QueueSend(handle, r, data, size, "SendSocketMessage");
}

extern "C" int GetSocketMessageCount(int handle) {
    SocketRecord* r = FramedSocket(handle, "GetSocketMessageCount");
    // recvLengths holds one 4-byte length per complete message, so count / 4 is the number of
    // messages.
    return r != nullptr ? r->recvLengths.count / 4 : -1;
}

extern "C" int GetSocketMessageSize(int handle) {
    SocketRecord* r = FramedSocket(handle, "GetSocketMessageSize");
    if (r == nullptr || r->recvLengths.count == 0) return -1;
    return static_cast<int>(PeekRingValue(&r->recvLengths));
}

extern "C" int TakeSocketMessage(int handle, void* buffer, int bufferSize) {
    SocketRecord* r = FramedSocket(handle, "TakeSocketMessage");
    if (r == nullptr || r->recvLengths.count == 0) return -1;
    const int length = static_cast<int>(PeekRingValue(&r->recvLengths));
    // A buffer that is too small leaves the message queued. The caller can read
    // GetSocketMessageSize and try again.
    if (length > bufferSize || (length > 0 && buffer == nullptr)) {
        LogWriteFormat("受け取るバッファ(%d byte)がメッセージ(%d byte)より小さいです in TakeSocketMessage",
                       bufferSize, length);
        return -1;
    }
    // Messages come out whole and in order: the payload from recvRing, then the matching length
    // entry.
    ReadByteRing(&r->recvRing, buffer, length, 0);
    DropRingValue(&r->recvLengths);
    r->recvTotal -= length;
    // ShrinkRingIfEmpty is tried only while recvExpected is 0.
    if (r->recvExpected == 0) ShrinkRingIfEmpty(&r->recvRing);
    return length;
}

extern "C" int GetSocketSendPending(int handle) {
    // Example: two queued 10-byte messages, neither started, give 20 + 0 + 8 = 28.
    SocketRecord* r = ProgramSocket(handle, "GetSocketSendPending");
    // Payload bytes, and a header's 4 bytes for every message not started (sendLengths holds 4
    // bytes per message).
    return r != nullptr ? r->sendRing.count + r->sendHeaderUnsent + r->sendLengths.count : -1;
}

extern "C" int SendSocketBytes(int handle, const void* data, int size) {
    SocketRecord* r = RawSocket(handle, "SendSocketBytes");
    if (r == nullptr) return -1;
    return QueueSend(handle, r, data, size, "SendSocketBytes");
}

extern "C" int TakeSocketBytes(int handle, void* buffer, int bufferSize) {
    SocketRecord* r = RawSocket(handle, "TakeSocketBytes");
    if (r == nullptr) return -1;
    if (bufferSize < 0 || (bufferSize > 0 && buffer == nullptr)) {
        LogWrite("受け取るバッファの指定が正しくありません in TakeSocketBytes\n");
        return -1;
    }
    // Raw sockets read straight from the system socket. No socket yet, or a zero-size buffer,
    // gives 0 bytes.
    if (r->socket == kNoSocket || bufferSize == 0) return 0;
    const int n = NetRecv(r->socket, buffer, bufferSize, 0);
    if (n >= 0) return n;
    const int code = NetLastError();
    // Having no data right now is not an error and gives 0. Any other failure returns the value of
    // LogSocketError.
    if (code == kNetErrorWouldBlock) return 0;
    return LogSocketError("受信に失敗しました in TakeSocketBytes\n", code);
}

extern "C" int GetSocketByteCount(int handle) {
    SocketRecord* r = RawSocket(handle, "GetSocketByteCount");
    if (r == nullptr) return -1;
    if (r->socket == kNoSocket) return 0;
    // A failed query counts as no bytes waiting.
    const int n = NetAvailable(r->socket);
    return n < 0 ? 0 : n;
}

extern "C" int GetSocketPeerAddress(int handle, char* text, int textSize, int* port) {
    SocketRecord* r = ProgramSocket(handle, "GetSocketPeerAddress");
    if (r == nullptr) return -1;
    if (r->resolving) return -1;  // no address yet
    // The address text is written only when a buffer is given.
    if (text != nullptr && textSize > 0) FormatAddress(r, text, static_cast<size_t>(textSize));
    if (port != nullptr) {
        // r->port is placed in a NetAddress so that NetPortOf converts it the same way
        // GetListenSocketPort does.
        NetAddress a;
        a.port = r->port;
        *port = NetPortOf(&a);
    }
    return 0;
}

extern "C" int CloseSocketHandle(int handle) {
    SocketRecord* r = ProgramSocket(handle, "CloseSocketHandle");
    if (r == nullptr) return -1;
    // With nothing left to send, or the connection already over, the handle is released at once.
    if (IsSendQueueEmpty(r) || IsSocketOver(r)) return ReleaseHandle(handle);
    // What was queued still goes (once connected, when it is still connecting); the per-frame
    // step lets the socket go once it has.
    r->closing = 1;
    // closeDeadline records the time closing began.
    r->closeDeadline = ElapsedMilliseconds();
    r->autoDelete = 1;
    // This sends what it can now; the rest goes out in later per-frame steps.
    SendSocket(handle);
    return 0;
}
