// The socket code that the POSIX and the Windows socket APIs take alike,
// written once for the two platform files (and for them alone).
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <memory>
#include <string>

namespace platform::sockets {

using Addresses = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// The local addresses to listen on for TCP at `host` (empty: every one) and
// `port`; none (a null pointer) when the host cannot be resolved.
inline Addresses listening_addresses(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found) != 0) {
    found = nullptr;
  }
  return Addresses(found, freeaddrinfo);
}

// The port of an IPv4 or IPv6 socket address.
inline int port_of(const sockaddr_storage& address) {
  return ntohs(address.ss_family == AF_INET6
                   ? reinterpret_cast<const sockaddr_in6&>(address).sin6_port
                   : reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

// The address as digits ("127.0.0.1", "::1"); empty when it has none.
inline std::string numeric_host(const sockaddr_storage& address, socklen_t length) {
  char host[NI_MAXHOST] = "";
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, nullptr,
                  0, NI_NUMERICHOST) != 0) {
    return std::string();
  }
  return host;
}

}  // namespace platform::sockets
