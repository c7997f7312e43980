// The relay that serves a checked connection: only data that the checked
// process wrote, while it still passes the checks that can change as it
// runs, gets through to the server.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "base/context/context.h"
#include "cmd/vek-admind/ipc/peercheck_internal.h"
#include "cmd/vek-admind/logger/logger.h"

namespace vek::ipc {

namespace {

// A local user can bring this about at will (by running the application
// with its connection passed on), so it is logged once an episode.
void LogRefusal(const CheckedPeer& peer, pid_t sender, const errors::Error& why) {
  logger::PerEpisode(logger::ServerLogger())
      .Error(context::Background(), "refused IPC data that the desktop application did not send",
             {logger::Int("pid", peer.pid()), logger::Int("uid", peer.uid()), logger::Int("sender_pid", sender),
              logger::Error(why)});
}

// Sends what fd takes now of buf and drops that from buf; false on a failure.
bool SendSome(int fd, std::string& buf) {
  ssize_t n = ::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  buf.erase(0, static_cast<size_t>(n));
  return true;
}

}  // namespace

namespace peercheck {

// Copies between the peer's connection and the server's end of the pair
// until either ends or the peer's data fails the check. A peer that takes
// none of the server's data for stall ends the connection, as the server
// itself would end it: the relay's buffers must not hide a stuck peer.
void Relay(int conn, int local, const CheckedPeer& peer, std::chrono::milliseconds stall) {
  using Clock = std::chrono::steady_clock;
  std::string in, out;  // peer to server, server to peer
  bool connEOF = false, localEOF = false, shutLocal = false;
  Clock::time_point outSince{};  // when the peer last took data, while out is pending
  char buf[4096];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  for (;;) {
    if (connEOF && in.empty() && !shutLocal) {
      ::shutdown(local, SHUT_WR);
      shutLocal = true;
    }
    if (localEOF && out.empty()) return;
    int wait = -1;
    if (!out.empty()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(outSince + stall - Clock::now());
      if (left.count() <= 0) return;
      wait = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60'000));
    }
    pollfd p[2] = {{conn, 0, 0}, {local, 0, 0}};
    if (!connEOF && in.empty()) p[0].events |= POLLIN;
    if (!out.empty()) p[0].events |= POLLOUT;
    if (!localEOF && out.empty()) p[1].events |= POLLIN;
    if (!in.empty()) p[1].events |= POLLOUT;
    for (auto& f : p)
      if (f.events == 0) f.fd = -1;
    if (p[0].fd < 0 && p[1].fd < 0) return;
    if (::poll(p, 2, wait) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((p[0].revents | p[1].revents) & POLLNVAL) return;

    if (p[0].revents & (POLLIN | POLLHUP | POLLERR) && (p[0].events & POLLIN)) {
      iovec iov{buf, sizeof(buf)};
      msghdr mh{};
      mh.msg_iov = &iov;
      mh.msg_iovlen = 1;
      mh.msg_control = control;
      mh.msg_controllen = sizeof(control);
      ssize_t n = ::recvmsg(conn, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
      if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) return;
      } else if (n == 0) {
        connEOF = true;
      } else {
        pid_t sender = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
          if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
              c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            ucred cr{};
            std::memcpy(&cr, CMSG_DATA(c), sizeof(cr));
            sender = cr.pid;
          } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            // Descriptors are never taken from the peer.
            size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
              int passed = -1;
              std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
              if (passed >= 0) ::close(passed);
            }
          }
        }
        if (sender != peer.pid()) {
          LogRefusal(peer, sender, errors::New("the data was written by another process"));
          return;
        }
        if (auto why = peer.Recheck()) {
          LogRefusal(peer, sender, why);
          return;
        }
        in.append(buf, static_cast<size_t>(n));
      }
    } else if (p[0].revents & POLLERR) {
      return;
    }
    if (p[0].revents & POLLOUT) {
      const size_t before = out.size();
      if (!SendSome(conn, out)) return;
      if (out.size() != before) outSince = Clock::now();
    }

    if (p[1].revents & (POLLIN | POLLHUP | POLLERR) && (p[1].events & POLLIN)) {
      ssize_t n = ::recv(local, buf, sizeof(buf), MSG_DONTWAIT);
      if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) return;
      } else if (n == 0) {
        localEOF = true;
      } else {
        if (out.empty()) outSince = Clock::now();
        out.append(buf, static_cast<size_t>(n));
      }
    } else if (p[1].revents & (POLLHUP | POLLERR)) {
      return;  // the server has closed its end; nothing more can be delivered
    }
    if ((p[1].revents & POLLOUT) && !SendSome(local, in)) return;
  }
}

}  // namespace peercheck

Result<io::Fd> GuardConnection(io::Fd fd, std::shared_ptr<CheckedPeer> peer, std::chrono::milliseconds stall) {
  int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &one, sizeof(one)) != 0)
    return Fail(peercheck::Sys("setsockopt SO_PASSCRED", errno));
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return Fail(peercheck::Sys("socketpair", errno));
  io::Fd server(pair[0]), relayEnd(pair[1]);
  // Small buffers on the pair, so that a peer that stops reading holds up
  // the server's writes at once and their time limit applies as without
  // the relay.
  for (int end : pair) {
    int small = 4096;
    (void)::setsockopt(end, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    (void)::setsockopt(end, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  }
  try {
    std::thread([conn = std::move(fd), local = std::move(relayEnd), peer = std::move(peer), stall] {
      peercheck::Relay(conn.get(), local.get(), *peer, stall);
    }).detach();
  } catch (const std::system_error& e) {
    return Fail(errors::New(fmt::format("start relay: {}", e.what())));
  }
  return server;
}

}  // namespace vek::ipc
