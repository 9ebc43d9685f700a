/*
 * Walks the process's own open descriptors for TCP connections to a loopback port and asks the
 * kernel whether one has received bytes and has none left unread.
 */
#include "socket_probe.hpp"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace kv::test {

bool receivedAndReadAll(int port) {
  std::error_code ec;
  // If the listing fails, the loop has no turns and the answer is false.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET ||
        ntohs(peer.sin_port) != port || peer.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
      continue;
    }
    tcp_info info{};
    socklen_t infoLen = sizeof info;
    int unread = 0;
    // An older kernel may fill in a shorter tcp_info, so the returned length must cover the field
    // before it counts.
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &infoLen) == 0 &&
        infoLen >= offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received && info.tcpi_bytes_received > 0 &&
        ::ioctl(fd, SIOCINQ, &unread) == 0 && unread == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace kv::test
