// The network layer with real TCP connections on the loopback address: framed messages both
// ways in random pieces, the receive ring's growth, notifications for sockets nobody owns,
// hostile and silent peers, connecting by address and name, lost connections, raw mode and
// closing.  The same tests run under Wine (Winsock, the network window) and natively (POSIX
// sockets under the sanitizers); the peer is plain sockets on threads of the test.

#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include "Host/KvSocketHost.h"
#endif

#include "Kelvra.h"
#include "KvLog.h"
#include "KvMemory.h"
#include "KvNetwork.h"
#include "KvWindow.h"
#include "NetworkPeer.h"
#include "TestSupport.h"

using namespace Kelvra;
using namespace NetTest;

namespace {

constexpr int kWaitMs = 20000;  // how long any one step may take before the test gives up

// Pumps until done() holds or kWaitMs pass; work() (when given) runs after every pump.
bool PumpUntil(const std::function<bool()>& done, int waitMs = kWaitMs) {
    // done() is checked before the deadline, so it gets one last look after the final pump. A
    // nonzero PumpMessages result also ends the wait as a failure.
    const int start = ElapsedMilliseconds();
    while (!done()) {
        if (ElapsedMilliseconds() - start > waitMs) return false;
        if (PumpMessages() != 0) return false;
        PeerSleep(1);
    }
    return true;
}

// PumpFor ignores PumpMessages' result and always runs every frame. This gives the library a fixed
// number of chances to act when a test checks that something does not happen.
void PumpFor(int frames) {
    for (int i = 0; i < frames; ++i) {
        PumpMessages();
        PeerSleep(1);
    }
}

// The window is set to windowed 320 by 240 with 32-bit colour before InitLibrary. The value
// returned is InitLibrary's, which SetUp requires to be 0.
int StartLibrary() {
    ChangeWindowMode(1);
    SetScreenMode(320, 240, 32, 0);
    return InitLibrary();
}

// Takes the next connection the library accepted.
int AcceptOne() {
    // handle keeps the last TakeAcceptedSocket result, so it is -1 when kWaitMs pass with no
    // connection.
    int handle = -1;
    PumpUntil([&] { return (handle = TakeAcceptedSocket()) != -1; });
    return handle;
}

std::vector<unsigned char> Bytes(const char* text) {
    return std::vector<unsigned char>(text, text + strlen(text));
}

std::vector<unsigned char> Framed(const std::vector<unsigned char>& payload) {
    std::vector<unsigned char> out;
    AppendFramed(&out, payload.data(), static_cast<uint32_t>(payload.size()));
    return out;
}

// Only the 4 length bytes are written, so tests can announce a length that differs from what
// follows.
std::vector<unsigned char> Header(uint32_t length) {
    std::vector<unsigned char> out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(length >> (8 * i)));
    return out;
}

// Takes one message (waiting for it) as bytes; an empty vector and a failure when none came.
std::vector<unsigned char> TakeMessage(int handle) {
    std::vector<unsigned char> message;
    const bool came = PumpUntil([&] { return GetSocketMessageCount(handle) > 0; });
    EXPECT_TRUE(came) << "no message arrived";
    if (!came) return message;
    // The size is read only after the count showed a message. An empty message gives an empty
    // vector, and the take is expected to return 0.
    message.resize(static_cast<size_t>(GetSocketMessageSize(handle)));
    EXPECT_EQ(TakeSocketMessage(handle, message.data(), static_cast<int>(message.size())),
              static_cast<int>(message.size()));
    return message;
}

class NetworkTest : public ::testing::Test {
protected:
    void SetUp() override {
        PeerStartup();
        ASSERT_EQ(StartLibrary(), 0);
    }
    void TearDown() override {
        EndLibrary();
        // Every socket record, ring and queue is gone with the library.
        EXPECT_TRUE(KvTest::LogContains("Total size:0(0.000kb)  Alloc num:0"));
        EXPECT_TRUE(KvTest::LogContains("ネットワーク関連の終了処理は完了しました"));
    }
    // Listens on a port of the system's choice and connects a peer to it.
    PeerSocket ConnectPeer(int* handle, const char* address = "127.0.0.1") {
        // listenHandle 0 means not yet listening, so only the first call in a test starts the
        // listener, using IPv6 when the address has a colon. Later calls reuse that listener and
        // its port.
        if (g_Network.listenHandle == 0) {
            EXPECT_EQ(ListenSocket(0, strchr(address, ':') != nullptr), 0);
        }
        // A loopback connect completes in the system's backlog without pumping. AcceptOne then
        // pumps until the library hands over the accepted handle.
        const PeerSocket peer = PeerConnect(address, GetListenSocketPort());
        EXPECT_NE(peer, kNoPeer);
        *handle = AcceptOne();
        EXPECT_NE(*handle, -1);
        return peer;
    }
};

// ---------------------------------------------------------------- without start-up

TEST(NetworkWithoutStartTest, TheFrameStepAndTheEndDoNothing) {
    // Before InitLibrary, ListenSocket refuses. Afterwards nothing here starts the network layer,
    // and every call below answers 0 or -1 without starting it.
    PeerStartup();
    EXPECT_EQ(ListenSocket(0, 0), -1) << "the library is not started";
    ASSERT_EQ(StartLibrary(), 0);
    PumpFor(5);
    EXPECT_EQ(IsNetworkStarted(), 0);
    EXPECT_EQ(ProcessNetMessages(1), 0);
    EXPECT_EQ(ProcessNetMessages(0), 0);
    EXPECT_EQ(EndNetwork(), 0);
    EXPECT_EQ(TakeAcceptedSocket(), -1);
    EXPECT_EQ(TakeLostSocket(), -1);
    // KindSocket << 26 is a handle value that no socket record received.
    EXPECT_EQ(GetSocketState(KindSocket << 26), -1);
    EXPECT_EQ(AcceptNetWork(), -1);
    EXPECT_EQ(RecvSocket(KindSocket << 26), -1);
    EXPECT_EQ(SendSocket(KindSocket << 26), -1);
    EndLibrary();
    // The absence of any network line in the log shows that EndLibrary did no network shutdown.
    EXPECT_FALSE(KvTest::LogContains("ネットワーク"));
    EXPECT_TRUE(KvTest::LogContains("Total size:0(0.000kb)  Alloc num:0"));
}

// ---------------------------------------------------------------- notifications

TEST_F(NetworkTest, ANotificationForASocketNobodyOwnsIsLoggedAndAnswered0) {
    ASSERT_EQ(ListenSocket(0, 0), 0);  // starts the layer
    // 0x7777 was never given to a socket record, so the notification names a socket nobody owns.
    // The handler still answers 0 and logs error No.1.
    const uintptr_t stranger = 0x7777;
    EXPECT_EQ(HandleSocketNotification(g_Network.window, kSocketNotifyMessage, stranger, NetEventRead), 0);
    EXPECT_TRUE(KvTest::LogContains("通信エラー No.1"));

    // Through the network window, as the system posts it.
    InitLog();
    // InitLog cleared the log just before, so a match here comes from the posted message alone.
    ASSERT_EQ(NetWindowPost(g_Network.window, stranger, NetEventClose), 0);
    PumpFor(3);
    EXPECT_TRUE(KvTest::LogContains("通信エラー No.1"));
#ifdef _WIN32
    // And through the library's own window, which hands message 0x0505 on.
    InitLog();
    // SendMessageA delivers synchronously, so the log can be checked without pumping.
    EXPECT_EQ(SendMessageA(static_cast<HWND>(MainWindow()), kSocketNotifyMessage, stranger, NetEventRead), 0);
    EXPECT_TRUE(KvTest::LogContains("通信エラー No.1"));
#endif
}

// ---------------------------------------------------------------- framed messages

// The library and the peer exchange a stream each way; returns "" or what went wrong.
struct Exchange {
    PeerSocket peer;
    int handle;
    uint32_t inStream, outStream;  // what the peer sends, what the library sends
    int count;
    // received is atomic because the writer thread's halfHeader reads it while Step on the main
    // thread updates it. It is also the index of the next message the library expects.
    std::atomic<int> received{0};
    // sent counts messages handed to SendSocketMessage; only the main thread touches it.
    int sent = 0;
    std::string libraryError;
    std::string peerError;
    // The reader thread sets peerDone once PeerCheckStream returned, whatever its result, so Done
    // can see the peer's side is over.
    std::atomic<int> peerDone{0};
    std::thread writer, reader;
    // Step uses one buffer for both taking and sending, on the main thread only.
    std::vector<unsigned char> buffer;

    Exchange(PeerSocket p, int h, uint32_t in, uint32_t out, int n)
        : peer(p), handle(h), inStream(in), outStream(out), count(n) {}

    void StartPeer(uint64_t splitSeed) {
        // At a half-sent header the writer waits until the library has taken every earlier
        // message, so the library finds the header's first two bytes alone.
        auto halfHeader = [this](int index) {
            // The loop waits up to about kWaitMs in 1 ms steps, then 20 ms more, so the library
            // pumps while only the two header bytes are present.
            for (int waited = 0; received.load() < index && waited < kWaitMs; waited += 1) PeerSleep(1);
            PeerSleep(20);
        };
        // Both threads capture this, so the Exchange must outlive them. Join must run before
        // destruction, because a std::thread still joinable when destroyed terminates the program.
        writer = std::thread([this, splitSeed, halfHeader] {
            if (PeerSendStream(peer, inStream, 0, count, splitSeed, halfHeader) != 0) peerError = "peer send failed";
        });
        reader = std::thread([this] {
            const std::string e = PeerCheckStream(peer, outStream, count, kWaitMs);
            if (!e.empty()) peerError = e;
            peerDone = 1;
        });
    }
    // One frame's work of the library's side; true when it did something.
    bool Step() {
        bool progress = false;
        int size;
        // GetSocketMessageSize is -1 when no message waits. The loop therefore drains every
        // message completed by this frame and stops at the first error.
        while (libraryError.empty() && (size = GetSocketMessageSize(handle)) >= 0) {
            const int index = received.load();
            // The size is checked against the stream before taking, so a wrong frame boundary is
            // reported by index rather than as a content mismatch.
            if (static_cast<uint32_t>(size) != MessageSize(inStream, index)) {
                libraryError = "message " + std::to_string(index) + " has " + std::to_string(size) + " bytes";
                break;
            }
            // One extra byte keeps data() pointing at storage even for an empty message.
            buffer.resize(static_cast<size_t>(size) + 1);
            if (TakeSocketMessage(handle, buffer.data(), size) != size) {
                libraryError = "take failed";
                break;
            }
            const long at = FirstDifference(inStream, index, buffer.data(), static_cast<size_t>(size));
            if (at >= 0) libraryError = "message " + std::to_string(index) + " differs at " + std::to_string(at);
            // received advances even after a content mismatch. The libraryError just set stops
            // this loop and makes Done true.
            received = index + 1;
            progress = true;
        }
        // The library's queue is topped up only while under 4 MiB is pending, so at most 4 MiB
        // plus one message of up to 1 MiB waits there while the peer's reader drains it.
        while (sent < count && GetSocketSendPending(handle) < static_cast<int>(4 * kMiB)) {
            const uint32_t size = MessageSize(outStream, sent);
            buffer.resize(size + 1);
            FillMessage(outStream, sent, buffer.data(), size);
            if (SendSocketMessage(handle, buffer.data(), static_cast<int>(size)) != 0) {
                libraryError = "send failed";
                break;
            }
            ++sent;
            progress = true;
        }
        return progress;
    }
    bool Done() const {
        // Any library error ends the exchange at once. Otherwise it ends only when every message
        // was taken, every one was queued and the peer's check finished.
        return !libraryError.empty() || (received.load() == count && sent == count && peerDone);
    }
    void Join() {
        writer.join();
        reader.join();
    }
};

// Runs exchanges until all are done (or the time is up); false on a time-out.
bool RunExchanges(std::vector<Exchange*> exchanges, int waitMs) {
    // Each round steps every exchange and then pumps once. It sleeps 1 ms only when no exchange
    // made progress, so busy streams never wait.
    const int start = ElapsedMilliseconds();
    for (;;) {
        bool all = true, progress = false;
        for (Exchange* e : exchanges) {
            if (e->Step()) progress = true;
            if (!e->Done()) all = false;
        }
        if (all) return true;
        if (ElapsedMilliseconds() - start > waitMs) return false;
        if (PumpMessages() != 0) return false;
        if (!progress) PeerSleep(1);
    }
}

TEST_F(NetworkTest, TenThousandMessagesOf0BytesTo1MiBGoBothWaysWholeInRandomPieces) {
    int handle;
    const PeerSocket peer = ConnectPeer(&handle);
    ASSERT_NE(handle, -1);
    char address[64] = "";
    int port = 0;
    ASSERT_EQ(GetSocketPeerAddress(handle, address, sizeof(address), &port), 0);
    EXPECT_STREQ(address, "127.0.0.1");
    EXPECT_GT(port, 0);

    // The counters are copied first, so the checks below see only this test's increments.
    const NetworkCounters before = g_NetworkCounters;
    // The peer sends stream 11 and the library sends stream 12, 10000 messages each, split with
    // seed 99. Half-sent headers come at 250, 750, ..., 9750, which makes 20 of them.
    Exchange e(peer, handle, 11, 12, 10000);
    e.StartPeer(99);
    // 600000 ms allows ten minutes for the whole exchange.
    const bool finished = RunExchanges({&e}, 600000);
    if (!finished) PeerClose(peer);  // lets the peer's threads end
    e.Join();
    EXPECT_TRUE(finished) << "received " << e.received.load() << ", sent " << e.sent;
    EXPECT_EQ(e.libraryError, "");
    EXPECT_EQ(e.peerError, "");
    EXPECT_EQ(e.received.load(), 10000);
    // The paths that matter were taken: headers that came in pieces, payloads that wrapped
    // around the end of a ring on both sides.
    EXPECT_GT(g_NetworkCounters.headersWaited, before.headersWaited);
    EXPECT_GT(g_NetworkCounters.recvWrapped, before.recvWrapped);
    EXPECT_GT(g_NetworkCounters.sendWrapped, before.sendWrapped);
    // The connection is still open on the library's side after the whole exchange.
    EXPECT_EQ(GetSocketState(handle), SOCKET_STATE_CONNECTED);
    PeerClose(peer);
}

TEST_F(NetworkTest, SeveralConnectionsExchangeAtOnce) {
    std::vector<Exchange*> exchanges;
    std::vector<PeerSocket> peers;
    for (int i = 0; i < 3; ++i) {
        int handle;
        peers.push_back(ConnectPeer(&handle));
        ASSERT_NE(handle, -1);
        // Streams 100/101, 102/103 and 104/105 keep each connection's data distinct, so a mix-up
        // shows as a size or byte mismatch. Each Exchange is allocated separately because its
        // atomics and threads cannot be moved.
        exchanges.push_back(new Exchange(peers.back(), handle, 100 + 2 * i, 101 + 2 * i, 1000));
    }
    // The split seeds are 7, 8 and 9.
    for (size_t i = 0; i < exchanges.size(); ++i) exchanges[i]->StartPeer(7 + i);
    const bool finished = RunExchanges(exchanges, 600000);
    // On a time-out the peers are closed before joining, so blocked peer threads return. On
    // success they are closed only after the joins.
    for (PeerSocket p : peers) {
        if (!finished) PeerClose(p);
    }
    for (Exchange* e : exchanges) {
        e->Join();
        EXPECT_EQ(e->libraryError, "");
        EXPECT_EQ(e->peerError, "");
        EXPECT_EQ(e->received.load(), 1000);
        delete e;
    }
    EXPECT_TRUE(finished);
    if (finished) {
        for (PeerSocket p : peers) PeerClose(p);
    }
}

TEST_F(NetworkTest, AHeaderInPiecesIsNotTakenBeforeItIsWhole) {
    int handle;
    const PeerSocket peer = ConnectPeer(&handle);
    ASSERT_NE(handle, -1);
    const std::vector<unsigned char> message = Framed(Bytes("hello"));
    const int64_t waitedBefore = g_NetworkCounters.headersWaited;
    // Only the first two of the four length bytes go out.
    ASSERT_EQ(PeerSend(peer, message.data(), 2), 0);
    SocketRecord* r = LookupSocketRecord(handle);
    ASSERT_NE(r, nullptr);
    // NetAvailable reports bytes still waiting in the system's socket buffer. Waiting until it
    // shows 2 makes sure they arrived before the checks.
    PumpUntil([&] { return NetAvailable(r->socket) == 2; });
    PumpFor(20);
    EXPECT_EQ(NetAvailable(r->socket), 2) << "the two header bytes stay in the socket";
    // recvExpected 0 shows no length was read from the partial header, and headersWaited counts
    // the times the library found it incomplete.
    EXPECT_EQ(r->recvExpected, 0);
    EXPECT_EQ(GetSocketMessageCount(handle), 0);
    EXPECT_GT(g_NetworkCounters.headersWaited, waitedBefore);

    // With three of four header bytes present the library must still wait.
    ASSERT_EQ(PeerSend(peer, message.data() + 2, 1), 0);
    PumpFor(20);
    EXPECT_EQ(GetSocketMessageCount(handle), 0);
    // The last header byte and the five payload bytes complete the message.
    ASSERT_EQ(PeerSend(peer, message.data() + 3, message.size() - 3), 0);
    EXPECT_EQ(TakeMessage(handle), Bytes("hello"));
    PeerClose(peer);
}

TEST_F(NetworkTest, TheReceiveRingGrowsToLengthPlusOneAndAHalfTimesTheHeldBytesPlus1000) {
    int handle;
    const PeerSocket peer = ConnectPeer(&handle);
    ASSERT_NE(handle, -1);
    std::vector<unsigned char> first(1000), second(3000);
    // FillMessage only supplies content here; the sizes 1000 and 3000 are the test's own.
    FillMessage(1, 1, first.data(), first.size());
    FillMessage(1, 2, second.data(), second.size());

    std::vector<unsigned char> bytes = Framed(first);
    ASSERT_EQ(PeerSend(peer, bytes.data(), bytes.size()), 0);
    ASSERT_TRUE(PumpUntil([&] { return GetSocketMessageCount(handle) == 1; }));
    SocketRecord* r = LookupSocketRecord(handle);
    // Length 1000 with nothing held gives 1000 + 1.5 × 0 + 1000 = 2000.
    EXPECT_EQ(r->recvRing.size, 1000 + 0 + 1000);

    // The first message is still held: 1000 bytes free, 3000 needed.
    bytes = Framed(second);
    ASSERT_EQ(PeerSend(peer, bytes.data(), bytes.size()), 0);
    ASSERT_TRUE(PumpUntil([&] { return GetSocketMessageCount(handle) == 2; }));
    // Length 3000 with 1000 held gives 3000 + 1.5 × 1000 + 1000 = 5500.
    EXPECT_EQ(r->recvRing.size, 3000 + 1500 + 1000);
    // recvTotal counts held payload bytes, 1000 + 3000, without the headers.
    EXPECT_EQ(r->recvTotal, 4000);
    EXPECT_EQ(TakeMessage(handle), first);
    EXPECT_EQ(TakeMessage(handle), second);
    EXPECT_EQ(r->recvTotal, 0);
    PeerClose(peer);
}

TEST_F(NetworkTest, TakingAMessageNeedsABufferLargeEnough) {
    int handle;
    const PeerSocket peer = ConnectPeer(&handle);
    ASSERT_NE(handle, -1);
    const std::vector<unsigned char> bytes = Framed(Bytes("twelve bytes"));
    ASSERT_EQ(PeerSend(peer, bytes.data(), bytes.size()), 0);
    ASSERT_TRUE(PumpUntil([&] { return GetSocketMessageCount(handle) == 1; }));
    char small[11];
    // "twelve bytes" is 12 bytes, one more than the buffer holds, so the take returns -1.
    EXPECT_EQ(TakeSocketMessage(handle, small, sizeof(small)), -1);
    EXPECT_EQ(GetSocketMessageCount(handle), 1) << "the message stays";
    EXPECT_EQ(TakeMessage(handle), Bytes("twelve bytes"));
    EXPECT_EQ(TakeSocketMessage(handle, small, sizeof(small)), -1) << "none waiting";
    EXPECT_EQ(GetSocketMessageSize(handle), -1);
    PeerClose(peer);
}

// ---------------------------------------------------------------- hostile and silent peers

TEST_F(NetworkTest, APeerAnnouncingAHugeLengthIsDisconnectedWithoutAllocatingIt) {
    int handle;
    const PeerSocket peer = ConnectPeer(&handle);
    ASSERT_NE(handle, -1);
    std::vector<unsigned char> bytes = Framed(Bytes("before"));
    // 0xFFFFFFF0 is 4294967280, above the 16 MiB default limit the log names. 100 bytes of 0xAB
    // follow, so the header is not the last data sent.
    const std::vector<unsigned char> huge = Header(0xFFFFFFF0u);
    bytes.insert(bytes.end(), huge.begin(), huge.end());
    bytes.insert(bytes.end(), 100, 0xAB);
    ASSERT_EQ(PeerSend(peer, bytes.data(), bytes.size()), 0);

    // most tracks the highest AllocTotalSize seen during the pumps. Staying under 8 MiB shows the
    // library never sized a buffer by the announced length.
    uint32_t most = AllocTotalSize();
    ASSERT_TRUE(PumpUntil([&] {
        if (AllocTotalSize() > most) most = AllocTotalSize();
        return GetSocketState(handle) == SOCKET_STATE_ERROR;
    }));
    EXPECT_LT(most, 8 * kMiB) << "nothing near the peer's number was allocated";
    EXPECT_TRUE(KvTest::LogContains("受信したメッセージの長さ 4294967280 byte が上限の 16777216 byte を超えているので接続を閉じます"));
    EXPECT_EQ(TakeMessage(handle), Bytes("before")) << "what came whole before stays";

    bool closed = false;
    // The peer reads until the library closes its end.
    PeerRecvUntilClosed(peer, kWaitMs, &closed);
    EXPECT_TRUE(closed) << "the peer is disconnected";
    int lost = -1;
    // The socket is reported as lost once, and then its handle is released, as the check for state
    // -1 shows.
    ASSERT_TRUE(PumpUntil([&] { return (lost = TakeLostSocket()) != -1; }));
    EXPECT_EQ(lost, handle);
    EXPECT_TRUE(PumpUntil([&] { return GetSocketState(handle) == -1; })) << "released";
    PeerClose(peer);
}

TEST_F(NetworkTest, TheLongestMessageIsASetting) {
    struct Case {
        int maximum;
        uint32_t length;
        bool kept;
    };
    // Maximum 1000 takes a 1000-byte message and refuses 1001. Maximum 0 stands for the default,
    // which takes exactly 16 MiB and refuses one byte more.
    const Case cases[] = {{1000, 1000, true}, {1000, 1001, false}, {0, 16 * kMiB, true}, {0, 16 * kMiB + 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.maximum) + " / " + std::to_string(c.length));
        ASSERT_EQ(SetSocketMaxMessageLength(c.maximum), 0);
        int handle;
        const PeerSocket peer = ConnectPeer(&handle);
        ASSERT_NE(handle, -1);
        // A refused length is judged by its header: the peer sends only the start of the
        // payload, since a blocking send of the rest was seen never to return under Wine once
        // the connection had been cut.
        std::vector<unsigned char> payload(c.kept ? c.length : 100, 0x5A);
        std::vector<unsigned char> bytes = Header(c.length);
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        // The send runs on its own thread because a 16 MiB blocking send cannot finish until the
        // library reads, and the library reads only while this thread pumps.
        std::thread sender([&] { PeerSend(peer, bytes.data(), bytes.size()); });
        // The wait ends on either outcome, and the branches below check which one happened.
        ASSERT_TRUE(PumpUntil([&] {
            return GetSocketMessageCount(handle) == 1 || GetSocketState(handle) == SOCKET_STATE_ERROR;
        }));
        if (c.kept) {
            EXPECT_EQ(TakeMessage(handle), payload);
            // The whole payload arrived, so the sender's send has already returned before the
            // join.
            PeerClose(peer);
            sender.join();
        } else {
            EXPECT_EQ(GetSocketState(handle), SOCKET_STATE_ERROR);
            bool closed = false;
            PeerRecvUntilClosed(peer, kWaitMs, &closed);
            EXPECT_TRUE(closed) << "the peer is disconnected";
            sender.join();
            PeerClose(peer);
        }
        // Each round closes its handle. The limit set at the top of the loop applies to the next
        // connection, which reuses the same listener.
        CloseSocketHandle(handle);
    }
    // Negative values and anything above kMaxMessageLengthLimit are refused.
    EXPECT_EQ(SetSocketMaxMessageLength(-1), -1);
    EXPECT_EQ(SetSocketMaxMessageLength(kMaxMessageLengthLimit + 1), -1);
}

TEST_F(NetworkTest, APeerClosingInMidMessageLosesOnlyThatMessage) {
    int handle;
    const PeerSocket peer = ConnectPeer(&handle);
    ASSERT_NE(handle, -1);
    std::vector<unsigned char> bytes = Framed(Bytes("complete"));
    // The second frame announces 1000 bytes, but only 10 follow before the peer closes. That
    // leaves the 990 missing bytes the log line states.
    const std::vector<unsigned char> header = Header(1000);
    bytes.insert(bytes.end(), header.begin(), header.end());
    bytes.insert(bytes.end(), 10, 0x11);
    ASSERT_EQ(PeerSend(peer, bytes.data(), bytes.size()), 0);
    PeerClose(peer);

    ASSERT_TRUE(PumpUntil([&] { return GetSocketState(handle) == SOCKET_STATE_LOST; }));
    PumpFor(5);
    EXPECT_EQ(GetSocketState(handle), SOCKET_STATE_LOST) << "kept while a message waits";
    EXPECT_EQ(TakeLostSocket(), -1);
    EXPECT_EQ(TakeMessage(handle), Bytes("complete"));
    int lost = -1;
    // Once the last whole message is taken, the loss is reported.
    ASSERT_TRUE(PumpUntil([&] { return (lost = TakeLostSocket()) != -1; }));
    EXPECT_EQ(lost, handle);
    EXPECT_TRUE(KvTest::LogContains("メッセージの途中で接続が切れました(1000 byte のうち 990 byte を受け取れませんでした)"));
    EXPECT_TRUE(PumpUntil([&] { return GetSocketState(handle) == -1; }));
}

TEST_F(NetworkTest, SilentAndStalledPeersNeverHoldTheFrameLoop) {
    int silent, partial, deaf, good;
    const PeerSocket silentPeer = ConnectPeer(&silent);
    const PeerSocket partialPeer = ConnectPeer(&partial);
    const PeerSocket deafPeer = ConnectPeer(&deaf);  // never reads
    const PeerSocket goodPeer = ConnectPeer(&good);
    ASSERT_TRUE(silent != -1 && partial != -1 && deaf != -1 && good != -1);
    const std::vector<unsigned char> bytes = Framed(Bytes("half"));
    ASSERT_EQ(PeerSend(partialPeer, bytes.data(), 2), 0);  // half a header, then nothing
    // The half header is looked at about once a frame, not in a loop of notifications.
    PumpFor(5);
    // dispatched counts handled notifications. Fewer than 200 over 50 frames means under four per
    // frame on average across the four connections.
    const int64_t dispatched = g_NetworkCounters.dispatched;
    PumpFor(50);
    EXPECT_LT(g_NetworkCounters.dispatched - dispatched, 50 * 4);
    ASSERT_EQ(PeerSend(partialPeer, bytes.data() + 2, 4), 0);  // the header and two bytes

    // 32 MiB to a peer that reads nothing: queued, never waited for.
    std::vector<unsigned char> big(kMiB, 0x33);
    // Each of the 32 calls queues 1 MiB and returns 0 at once, although the peer never reads, so
    // some of the data stays queued.
    for (int i = 0; i < 32; ++i) ASSERT_EQ(SendSocketMessage(deaf, big.data(), static_cast<int>(big.size())), 0);
    EXPECT_GT(GetSocketSendPending(deaf), 0);

    // Meanwhile the well-behaved peer is answered as usual.
    for (int round = 0; round < 20; ++round) {
        // The payloads run from 0 to 1900 bytes, and round 0 sends an empty message.
        std::vector<unsigned char> payload(round * 100);
        FillMessage(5, round, payload.data(), payload.size());
        ASSERT_EQ(SendSocketMessage(good, payload.data(), static_cast<int>(payload.size())), 0);
        std::vector<unsigned char> echoed(payload.size() + 4);
        // Pumping until the queue is empty must come before PeerRecv, which blocks this thread and
        // so stops the library from pumping.
        ASSERT_TRUE(PumpUntil([&] { return GetSocketSendPending(good) == 0; }));
        ASSERT_EQ(PeerRecv(goodPeer, echoed.data(), echoed.size(), kWaitMs), 0);
        // The peer sends back the whole frame it received, header included, so the library parses
        // it as the same message.
        ASSERT_EQ(PeerSend(goodPeer, echoed.data(), echoed.size()), 0);
        EXPECT_EQ(TakeMessage(good), payload);
    }
    EXPECT_EQ(GetSocketState(silent), SOCKET_STATE_CONNECTED);
    EXPECT_EQ(GetSocketState(partial), SOCKET_STATE_CONNECTED);
    EXPECT_EQ(GetSocketState(deaf), SOCKET_STATE_CONNECTED);
    // Only two of the four payload bytes arrived, so the message stays incomplete.
    EXPECT_EQ(GetSocketMessageCount(partial), 0);
    EXPECT_GT(GetSocketSendPending(deaf), 0);
    for (PeerSocket p : {silentPeer, partialPeer, deafPeer, goodPeer}) PeerClose(p);
    // Their ends are seen; the deaf peer's queue is dropped with its connection.
    EXPECT_TRUE(PumpUntil([&] {
        return GetSocketState(silent) == -1 && GetSocketState(partial) == -1 &&
               GetSocketState(deaf) == -1 && GetSocketState(good) == -1;
    }));
}

// ---------------------------------------------------------------- connecting

TEST_F(NetworkTest, ConnectsByAddressAndByNameToItsOwnListener) {
    ASSERT_EQ(ListenSocket(0, 1), 0);  // IPv6, taking IPv4 too
    const int port = GetListenSocketPort();
    ASSERT_GT(port, 0);
    struct Case {
        const char* host;
        const char* seenFromTheListener;
    };
    // On the dual-stack listener an IPv4 client shows as an IPv4-mapped IPv6 address.
    std::vector<Case> cases = {{"127.0.0.1", "::ffff:127.0.0.1"}, {"::1", "::1"}};
#ifndef _WIN32
    cases.push_back({"localhost", "::ffff:127.0.0.1"});  // the hosts file's entry
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        const int client = ConnectSocket(c.host, port);
        ASSERT_NE(client, -1);
        // ConnectSocket returns before the connection exists, leaving the socket CONNECTING.
        EXPECT_EQ(GetSocketState(client), SOCKET_STATE_CONNECTING);
        // Queued before the connection exists; leaves once it does.
        ASSERT_EQ(SendSocketMessage(client, "", 0), 0);
        ASSERT_EQ(SendSocketMessage(client, "ping", 4), 0);
        const int server = AcceptOne();
        ASSERT_NE(server, -1);
        ASSERT_TRUE(PumpUntil([&] { return GetSocketState(client) == SOCKET_STATE_CONNECTED; }));
        char text[64];
        ASSERT_EQ(GetSocketPeerAddress(server, text, sizeof(text), nullptr), 0);
        EXPECT_STREQ(text, c.seenFromTheListener);
        // Messages leave in queue order: the empty one first, then "ping".
        EXPECT_TRUE(TakeMessage(server).empty());
        EXPECT_EQ(TakeMessage(server), Bytes("ping"));
        ASSERT_EQ(SendSocketMessage(server, "pong", 4), 0);
        EXPECT_EQ(TakeMessage(client), Bytes("pong"));
        EXPECT_EQ(CloseSocketHandle(client), 0);
        // Closing takes the client's handle away at once. The server side sees the end and is
        // released while pumping.
        EXPECT_EQ(GetSocketState(client), -1);
        EXPECT_TRUE(PumpUntil([&] { return GetSocketState(server) == -1; }));
    }
    EXPECT_EQ(StopListenSocket(), 0);
    EXPECT_EQ(GetListenSocketPort(), -1);
    // An empty host, port 0 and a 300-character host are all refused without giving a handle.
    EXPECT_EQ(ConnectSocket("", port), -1);
    EXPECT_EQ(ConnectSocket("127.0.0.1", 0), -1);
    EXPECT_EQ(ConnectSocket(std::string(300, 'a').c_str(), port), -1);
}

TEST_F(NetworkTest, ARefusedConnectionEndsInTheErrorState) {
    int port = 0;
    // Binding and then closing a listener yields a loopback port where nothing listens, so the
    // connect is refused.
    const PeerSocket closedPort = PeerListen(0, &port);
    PeerClose(closedPort);  // nobody listens there now
    const int client = ConnectSocket("127.0.0.1", port);
    ASSERT_NE(client, -1);
    EXPECT_EQ(SendSocketMessage(client, "x", 1), 0) << "queued while connecting";
    ASSERT_TRUE(PumpUntil([&] { return GetSocketState(client) == SOCKET_STATE_ERROR; }));
    EXPECT_TRUE(KvTest::LogContains("WSAECONNREFUSED"));
    // In the error state the socket accepts no new messages.
    EXPECT_EQ(SendSocketMessage(client, "x", 1), -1);
    // The refused connection is also reported as lost.
    ASSERT_TRUE(PumpUntil([&] { return TakeLostSocket() == client; }));
}

#ifndef _WIN32
// The host's resolver is replaced so no name server is ever asked.
std::atomic<int> g_LookupRelease{0};

// The stub sets error 11001, which the log names WSAHOST_NOT_FOUND, and fails without touching the
// address output.
int FailingLookup(const char*, int, NetAddress*, int, int* error) {
    *error = 11001;
    return -1;
}

// The stub loops in 5 ms steps until g_LookupRelease is set, keeping the network thread inside the
// lookup.
int HangingLookup(const char*, int, NetAddress*, int, int* error) {
    while (!g_LookupRelease.load()) PeerSleep(5);
    *error = 11002;
    return -1;
}

TEST_F(NetworkTest, ANameThatDoesNotResolveEndsInTheErrorState) {
    HostSetResolveFunction(FailingLookup);
    const int client = ConnectSocket("nowhere.example", 80);
    ASSERT_NE(client, -1);
    ASSERT_TRUE(PumpUntil([&] { return GetSocketState(client) == SOCKET_STATE_ERROR; }));
    HostSetResolveFunction(nullptr);
    EXPECT_TRUE(KvTest::LogContains("ホスト名 nowhere.example を解決できませんでした"));
    EXPECT_TRUE(KvTest::LogContains("WSA error 11001 (WSAHOST_NOT_FOUND)"));
}

TEST_F(NetworkTest, TheEndDoesNotWaitForeverForAHangingLookup) {
    // The flag is global, so it is reset before this test relies on it.
    g_LookupRelease = 0;
    HostSetResolveFunction(HangingLookup);
    const int client = ConnectSocket("slow.example", 80);
    ASSERT_NE(client, -1);
    PumpFor(20);
    // The lookup never returns, so the socket stays CONNECTING.
    EXPECT_EQ(GetSocketState(client), SOCKET_STATE_CONNECTING);
    EndLibrary();  // gives up on the network thread after a while
    EXPECT_TRUE(KvTest::LogContains("ネットワークスレッドが名前解決から戻らないので待たずに進みます"));
    g_LookupRelease = 1;  // the thread finishes alone and frees its record
    // 100 ms lets the released thread return from HangingLookup before the resolver is cleared.
    PeerSleep(100);
    HostSetResolveFunction(nullptr);
}

TEST_F(NetworkTest, BusyRecordsRecordNotificationsAndCatchUpLater) {
    int handle;
    const PeerSocket peer = ConnectPeer(&handle);
    ASSERT_NE(handle, -1);
    SocketRecord* r = LookupSocketRecord(handle);
    // Marking the record busy makes the library note the read in pendingRead instead of taking the
    // data.
    r->busy = 1;
    const std::vector<unsigned char> bytes = Framed(Bytes("later"));
    ASSERT_EQ(PeerSend(peer, bytes.data(), bytes.size()), 0);
    ASSERT_TRUE(PumpUntil([&] { return r->pendingRead == 1; }));
    PumpFor(5);
    EXPECT_EQ(GetSocketMessageCount(handle), 0);
    // Clearing busy lets the noted read run, and the message arrives with nothing new sent by the
    // peer.
    r->busy = 0;
    EXPECT_EQ(TakeMessage(handle), Bytes("later"));
    PeerClose(peer);
}
#endif

// ---------------------------------------------------------------- lost connections and closing

TEST_F(NetworkTest, LostConnectionsAreReportedAndReleasedUnlessKept) {
    // The keep setting and the listener from the first pass both carry into the second pass.
    for (int keep = 0; keep <= 1; ++keep) {
        SCOPED_TRACE(keep ? "kept" : "released");
        ASSERT_EQ(SetKeepLostSockets(keep), 0);
        int handle;
        const PeerSocket peer = ConnectPeer(&handle);
        ASSERT_NE(handle, -1);
        std::vector<unsigned char> bytes = Framed(Bytes("one"));
        const std::vector<unsigned char> two = Framed(Bytes("two"));
        bytes.insert(bytes.end(), two.begin(), two.end());
        ASSERT_EQ(PeerSend(peer, bytes.data(), bytes.size()), 0);
        PeerClose(peer);
        ASSERT_TRUE(PumpUntil([&] { return GetSocketState(handle) == SOCKET_STATE_LOST; }));
        EXPECT_EQ(SendSocketMessage(handle, "x", 1), -1) << "nothing goes to an ended connection";
        EXPECT_EQ(TakeMessage(handle), Bytes("one"));
        PumpFor(5);
        EXPECT_EQ(TakeLostSocket(), -1) << "not reported while a message waits";
        EXPECT_EQ(TakeMessage(handle), Bytes("two"));
        int lost = -1;
        ASSERT_TRUE(PumpUntil([&] { return (lost = TakeLostSocket()) != -1; }));
        EXPECT_EQ(lost, handle);
        // Ten frames give the library time to release the record when lost sockets are not kept.
        PumpFor(10);
        if (keep) {
            // A kept record stays LOST until it is closed explicitly.
            EXPECT_EQ(GetSocketState(handle), SOCKET_STATE_LOST);
            EXPECT_EQ(CloseSocketHandle(handle), 0);
        }
        EXPECT_EQ(GetSocketState(handle), -1);
        // A closed or released handle cannot be closed a second time.
        EXPECT_EQ(CloseSocketHandle(handle), -1);
    }
}

TEST_F(NetworkTest, ClosingSendsWhatWasQueuedFirst) {
    int port = 0;
    const PeerSocket listener = PeerListen(0, &port);
    ASSERT_NE(listener, kNoPeer);
    std::vector<unsigned char> got;
    std::atomic<int> done{0};
    bool closed = false, accepted = false;
    // The peer accepts on its own thread and reads until the library closes, while the main thread
    // pumps.
    std::thread reader([&] {
        const PeerSocket peer = PeerAccept(listener, kWaitMs);
        accepted = peer != kNoPeer;
        if (accepted) got = PeerRecvUntilClosed(peer, kWaitMs, &closed);
        PeerClose(peer);
        done = 1;
    });
    // The 4 MiB payload cannot leave before the connection exists, so it must still be sent after
    // CloseSocketHandle returned.
    std::vector<unsigned char> payload(4 * kMiB);
    FillMessage(3, 3, payload.data(), payload.size());
    // Queued and closed while still connecting: it connects, sends, and only then lets go.
    const int client = ConnectSocket("127.0.0.1", port);
    ASSERT_NE(client, -1);
    ASSERT_EQ(SendSocketMessage(client, payload.data(), static_cast<int>(payload.size())), 0);
    ASSERT_EQ(CloseSocketHandle(client), 0);
    EXPECT_EQ(GetSocketState(client), -1) << "unusable at once";
    EXPECT_TRUE(PumpUntil([&] { return done.load() == 1; }));
    reader.join();
    EXPECT_TRUE(accepted);
    EXPECT_TRUE(closed);
    // The bytes must equal one framed message: the 4-byte length followed by the payload.
    EXPECT_TRUE(got == Framed(payload)) << got.size() << " bytes";
    PeerClose(listener);
}

TEST_F(NetworkTest, RawSocketsCarryBytesAsTheyCome) {
    // Raw mode is set before the connection is accepted, so the new socket carries unframed bytes.
    ASSERT_EQ(SetSocketRawMode(1), 0);
    int handle;
    const PeerSocket peer = ConnectPeer(&handle);
    ASSERT_NE(handle, -1);
    EXPECT_EQ(SendSocketMessage(handle, "x", 1), -1) << "no messages on a raw socket";
    EXPECT_EQ(GetSocketMessageCount(handle), -1);
    // SendSocketBytes adds no length header, so the peer receives exactly the 9 bytes.
    ASSERT_EQ(SendSocketBytes(handle, "raw bytes", 9), 0);
    char got[16] = "";
    ASSERT_EQ(PeerRecv(peer, got, 9, kWaitMs), 0);
    EXPECT_EQ(std::string(got, 9), "raw bytes");

    ASSERT_EQ(PeerSend(peer, "abcdef", 6), 0);
    ASSERT_TRUE(PumpUntil([&] { return GetSocketByteCount(handle) == 6; }));
    char in[4];
    // TakeSocketBytes takes up to the buffer's size and returns how many it took: with 6 waiting,
    // it gives 4, then 2, then 0.
    EXPECT_EQ(TakeSocketBytes(handle, in, 4), 4);
    EXPECT_EQ(std::string(in, 4), "abcd");
    EXPECT_EQ(TakeSocketBytes(handle, in, 4), 2);
    EXPECT_EQ(std::string(in, 2), "ef");
    EXPECT_EQ(TakeSocketBytes(handle, in, 4), 0) << "nothing waiting";
    PeerClose(peer);
    EXPECT_TRUE(PumpUntil([&] { return GetSocketState(handle) == -1; }));
}

}  // namespace
