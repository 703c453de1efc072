# Sockets: the network layer over the host's POSIX sockets (the same tests as under Wine), and a
# fuzz target over the receive path.
kelvra_native_test(network_tests network/NetworkTests.cpp network/NetworkPeer.cpp)
kelvra_fuzz_target(network_receive fuzz/NetworkReceiveFuzz.cpp)
