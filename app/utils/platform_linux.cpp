// Host facilities only Linux has: the socket waiter on epoll.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "app/utils/platform.h"

namespace norvex {

SocketWaiter::SocketWaiter() : poll_(epoll_create1(EPOLL_CLOEXEC)) {
  if (poll_ < 0) throw std::runtime_error(std::string("epoll_create1: ") + std::strerror(errno));
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) {
    const int error = errno;
    ::close(poll_);
    throw std::runtime_error(std::string("eventfd: ") + std::strerror(error));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_;
  epoll_ctl(poll_, EPOLL_CTL_ADD, wake_, &ev);
}

SocketWaiter::~SocketWaiter() {
  ::close(wake_);
  ::close(poll_);
}

void SocketWaiter::add(int socket) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.fd = socket;
  epoll_ctl(poll_, EPOLL_CTL_ADD, socket, &ev);
}

void SocketWaiter::remove(int socket) { epoll_ctl(poll_, EPOLL_CTL_DEL, socket, nullptr); }

void SocketWaiter::wait(std::chrono::milliseconds timeout, std::vector<int>& ready) {
  epoll_event events[256];
  const int n = epoll_wait(poll_, events, 256, static_cast<int>(timeout.count()));
  // Drained after the wait: a wake() that comes later leaves the counter set,
  // and the next wait returns at once.
  std::uint64_t wakes = 0;
  [[maybe_unused]] const ssize_t drained = ::read(wake_, &wakes, sizeof wakes);
  ready.clear();
  for (int i = 0; i < n; ++i) {
    if (events[i].data.fd != wake_) ready.push_back(events[i].data.fd);
  }
}

void SocketWaiter::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
}

}  // namespace norvex
