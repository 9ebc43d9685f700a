#pragma once
// What the kernel knows about this process's own TCP connections, for tests that must act only
// once the code under test has reached a point that it does not report itself.
namespace kv::test {

// Whether a TCP socket of this process connected to 127.0.0.1:port has received bytes and its
// reader has taken every one of them (nothing left in its receive queue).
bool receivedAndReadAll(int port);

}  // namespace kv::test
