// The broadcast channel: one bounded ring of shared, immutable elements that
// every receiver reads independently.
//
// A send never waits: it overwrites the oldest slot once the ring is full.
// The ring may also be bounded in bytes: each element's footprint is taken
// when it is sent, and once the elements held take more than the bound
// together the oldest are dropped, as if lapped. A receiver that falls behind
// the oldest element still held is told how many elements it missed and
// continues with that one. Elements are shared by reference, so a send costs
// the same whatever the number of receivers; receivers can take every ready
// element in one step.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>

namespace brinewick::broadcast {

// Capacity of the ring for a configured buffer size: at least 1024, rounded up
// to a power of two.
std::size_t capacity_for(std::uint64_t requested);

namespace detail {

// What an element takes in memory, for the byte bound: its own estimate when
// it has one (computed once, it is read under the send lock), else its size.
template <class T>
std::uint64_t footprint_of(const T& value) {
  if constexpr (requires { { value.footprint() } -> std::convertible_to<std::uint64_t>; }) {
    return value.footprint();
  } else {
    return sizeof(T);
  }
}

// A tiny lock guarding one slot. Held for a pointer copy only, so receivers
// reading the same slot at once wait nanoseconds, never across I/O.
class SpinLock {
 public:
  void lock() {
    while (flag_.exchange(true, std::memory_order_acquire)) {
      while (flag_.load(std::memory_order_relaxed)) __builtin_ia32_pause();
    }
  }
  void unlock() { flag_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> flag_{false};
};

}  // namespace detail

template <class T>
class Receiver;
template <class T>
class Sender;

// Outcome of one Receiver::try_recv call.
enum class RecvStatus { Items, Lagged, Empty, Closed };

template <class T>
class Channel {
 public:
  using Ptr = std::shared_ptr<const T>;

  // max_bytes: what the held elements may take together; 0 for no bound.
  explicit Channel(std::size_t capacity, std::uint64_t max_bytes = 0)
      : mask_(capacity - 1), max_bytes_(max_bytes), slots_(std::make_unique<Cell[]>(capacity)) {}

  std::size_t capacity() const { return mask_ + 1; }
  std::uint64_t max_bytes() const { return max_bytes_; }

 private:
  friend class Sender<T>;
  friend class Receiver<T>;

  // The seq of a slot whose element was dropped for the byte bound (or that
  // never held one).
  static constexpr std::uint64_t kNoElement = UINT64_MAX;

  struct alignas(64) Cell {
    detail::SpinLock lock;
    std::uint64_t seq = kNoElement;
    Ptr value;
    std::uint64_t bytes = 0;  // the element's footprint; written under send_mu_ only
  };

  // A receiver parked until the next send or the close.
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  // Held in an optional and never move-assigned: move assignment of
  // any_completion_handler recurses without end in Boost 1.81.
  struct Waiter {
    std::optional<Handler> handler;
    boost::asio::any_io_executor executor;  // where the handler runs
    bool parked = false;
  };

  bool send(Ptr value) {
    thread_local std::vector<Ptr> old;
    {
      std::lock_guard send_lock(send_mu_);
      publish(std::move(value), old);
    }
    wake_all(boost::system::error_code{});
    old.clear();  // released outside every lock
    return receivers_.load(std::memory_order_relaxed) > 0;
  }

  // Sends the values in order, as send() would one by one, taking the send
  // lock and waking the receivers once for all of them.
  bool send_all(std::vector<Ptr>& values) {
    if (values.empty()) return receivers_.load(std::memory_order_relaxed) > 0;
    thread_local std::vector<Ptr> old;
    {
      std::lock_guard send_lock(send_mu_);
      for (Ptr& value : values) publish(std::move(value), old);
    }
    values.clear();
    wake_all(boost::system::error_code{});
    old.clear();  // released outside every lock
    return receivers_.load(std::memory_order_relaxed) > 0;
  }

  // Puts the value in the next slot, publishes the new tail, and drops the
  // oldest elements while the byte bound is exceeded; what leaves the ring is
  // appended to `old`. The newest element always stays, however large.
  //
  // The head moves past an element before its slot changes, and the slot's
  // lock orders the two for a receiver: one that finds its next slot changed
  // then reads a head past its position, so the gap it reports is exact and
  // never zero (a lapping sender fills the slot before it publishes the new
  // tail, which a count from the tail would miss). REQUIRES: send_mu_ held.
  void publish(Ptr value, std::vector<Ptr>& old) {
    const std::uint64_t seq = tail_.load(std::memory_order_relaxed);
    const std::uint64_t bytes = value ? detail::footprint_of(*value) : 0;
    Cell& slot = slots_[seq & mask_];
    if (seq > mask_ && head_.load(std::memory_order_relaxed) <= seq - capacity()) {
      head_.store(seq - mask_, std::memory_order_release);  // lapped: seq - capacity leaves
    }
    held_bytes_.store(held_bytes_.load(std::memory_order_relaxed) - slot.bytes + bytes, std::memory_order_relaxed);
    slot.lock.lock();
    old.push_back(std::move(slot.value));
    slot.value = std::move(value);
    slot.seq = seq;
    slot.bytes = bytes;
    slot.lock.unlock();
    tail_.store(seq + 1, std::memory_order_seq_cst);
    if (max_bytes_ == 0) return;
    while (held_bytes_.load(std::memory_order_relaxed) > max_bytes_ && head_.load(std::memory_order_relaxed) < seq) {
      drop_oldest(old);
    }
  }

  // Drops the oldest element held. REQUIRES: send_mu_ held; one is held
  // besides the newest.
  void drop_oldest(std::vector<Ptr>& old) {
    const std::uint64_t head = head_.load(std::memory_order_relaxed);
    Cell& slot = slots_[head & mask_];
    head_.store(head + 1, std::memory_order_release);
    held_bytes_.store(held_bytes_.load(std::memory_order_relaxed) - slot.bytes, std::memory_order_relaxed);
    slot.lock.lock();
    old.push_back(std::move(slot.value));
    slot.value = nullptr;
    slot.seq = kNoElement;
    slot.bytes = 0;
    slot.lock.unlock();
  }

  // The count of elements sent and the newest of them, read together under
  // the send lock.
  std::pair<std::uint64_t, Ptr> sent_with_newest() {
    std::lock_guard send_lock(send_mu_);
    const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    if (tail == 0) return {0, nullptr};
    // The newest element always stays in its slot (see publish), and its
    // slot changes only under the send lock.
    return {tail, slots_[(tail - 1) & mask_].value};
  }

  void close() {
    closed_.store(true, std::memory_order_release);
    wake_all(boost::system::error_code{});
  }

  void wake_all(boost::system::error_code ec) {
    // Pairs with the seq_cst store in Receiver::park (a waiter that parks
    // after this load sees the new tail and does not sleep).
    if (!has_waiters_.load(std::memory_order_seq_cst)) return;
    // Handlers are collected under the lock and completed outside it, so
    // receivers re-parking never wait behind a long wake-up.
    thread_local std::vector<std::pair<Handler, boost::asio::any_io_executor>> batch;
    {
      std::lock_guard lock(wait_mu_);
      for (Waiter* w : waiters_) {
        w->parked = false;
        batch.emplace_back(std::move(*w->handler), std::move(w->executor));
        w->handler.reset();
      }
      waiters_.clear();
      has_waiters_.store(false, std::memory_order_relaxed);
    }
    for (auto& [h, ex] : batch) complete(std::move(h), ex, ec);
    batch.clear();
  }

  static void complete(Handler h, const boost::asio::any_io_executor& ex, boost::system::error_code ec) {
    boost::asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
  }

  const std::size_t mask_;
  const std::uint64_t max_bytes_;
  std::unique_ptr<Cell[]> slots_;
  std::atomic<std::uint64_t> tail_{0};
  // The oldest element held; every one in [head_, tail_) is in its slot.
  std::atomic<std::uint64_t> head_{0};
  // The footprints of the elements held, together; written under send_mu_.
  std::atomic<std::uint64_t> held_bytes_{0};
  std::atomic<std::size_t> senders_{0};
  std::atomic<std::size_t> receivers_{0};
  std::atomic<bool> closed_{false};
  std::mutex send_mu_;

  std::mutex wait_mu_;
  std::atomic<bool> has_waiters_{false};
  std::vector<Waiter*> waiters_;
};

// A sending handle. Handles are counted; the channel closes for receivers
// when the last one is released.
template <class T>
class Sender {
 public:
  using Ptr = typename Channel<T>::Ptr;

  // Creates a channel with the given capacity (a power of two) and byte bound
  // (0: none) and returns its first sending handle. The channel starts with
  // no receivers.
  static Sender create(std::size_t capacity, std::uint64_t max_bytes = 0) {
    return Sender(std::make_shared<Channel<T>>(capacity, max_bytes));
  }

  Sender(const Sender& o) : ch_(o.ch_) {
    if (ch_) ch_->senders_.fetch_add(1, std::memory_order_relaxed);
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(ch_, o.ch_);
    return *this;
  }
  ~Sender() { reset(); }

  void reset() {
    if (ch_ && ch_->senders_.fetch_sub(1, std::memory_order_acq_rel) == 1) ch_->close();
    ch_.reset();
  }

  // Never waits. Returns false when no receiver existed (the element is then
  // simply overwritten later).
  bool send(Ptr value) const { return ch_->send(std::move(value)); }
  // Sends every value of `values` in order and empties it.
  bool send_all(std::vector<Ptr>& values) const { return ch_->send_all(values); }

  // A receiver that sees only elements sent after this call.
  Receiver<T> subscribe() const { return Receiver<T>(ch_); }

  std::size_t receiver_count() const { return ch_->receivers_.load(std::memory_order_relaxed); }
  // How many elements were sent so far: the sequence number the next one gets.
  std::uint64_t sent() const { return ch_->tail_.load(std::memory_order_acquire); }
  // sent() together with the newest element sent (null when none was): no
  // send comes between the two. Takes the send lock, which senders hold
  // only while they fill slots.
  std::pair<std::uint64_t, Ptr> sent_with_newest() const { return ch_->sent_with_newest(); }
  std::size_t capacity() const { return ch_->capacity(); }
  std::uint64_t max_bytes() const { return ch_->max_bytes(); }
  // The oldest element still held: the sequence number a receiver lapped now
  // would continue with.
  std::uint64_t head() const { return ch_->head_.load(std::memory_order_acquire); }
  // The footprints of the elements held, together.
  std::uint64_t held_bytes() const { return ch_->held_bytes_.load(std::memory_order_relaxed); }

 private:
  explicit Sender(std::shared_ptr<Channel<T>> ch) : ch_(std::move(ch)) {
    ch_->senders_.fetch_add(1, std::memory_order_relaxed);
  }
  std::shared_ptr<Channel<T>> ch_;
};

template <class T>
class Receiver {
 public:
  using Ptr = typename Channel<T>::Ptr;

  explicit Receiver(std::shared_ptr<Channel<T>> ch)
      : ch_(std::move(ch)), waiter_(std::make_unique<typename Channel<T>::Waiter>()) {
    ch_->receivers_.fetch_add(1, std::memory_order_relaxed);
    next_ = ch_->tail_.load(std::memory_order_acquire);
  }
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) = delete;
  Receiver(const Receiver&) = delete;
  // A wait still pending is dropped, not completed: its owner is going away
  // (the receiver is often destroyed while the event loops themselves are
  // torn down, when nothing may be posted to them any more).
  ~Receiver() {
    if (!ch_) return;
    auto dropped = unpark();
    ch_->receivers_.fetch_sub(1, std::memory_order_relaxed);
  }

  // Takes up to `max` ready elements, appending them to out (Items). When the
  // receiver was lapped, or its next elements were dropped for the byte
  // bound, it reports the number of missed elements in `missed` (Lagged) and
  // moves on to the oldest element still held. Empty when nothing is ready;
  // Closed when nothing is ready and every sender is gone.
  RecvStatus try_recv(std::vector<Ptr>& out, std::size_t max, std::uint64_t& missed) {
    auto& ch = *ch_;
    std::uint64_t tail = ch.tail_.load(std::memory_order_acquire);
    if (next_ == tail) {
      if (!ch.closed_.load(std::memory_order_acquire)) return RecvStatus::Empty;
      // Re-read: a final send may have landed just before the close.
      if (next_ == ch.tail_.load(std::memory_order_acquire)) return RecvStatus::Closed;
      tail = ch.tail_.load(std::memory_order_acquire);
    }
    std::size_t taken = 0;
    while (next_ < tail && taken < max) {
      auto& slot = ch.slots_[next_ & ch.mask_];
      slot.lock.lock();
      const std::uint64_t held = slot.seq;
      if (held == next_) {
        out.push_back(slot.value);
        slot.lock.unlock();
        ++next_;
        ++taken;
        continue;
      }
      slot.lock.unlock();
      // The slot holds a newer element, or none: we were lapped, or the
      // element was dropped for the byte bound. Either way the head moved
      // past next_ before the slot changed (see Channel::publish).
      if (taken > 0) return RecvStatus::Items;
      const std::uint64_t head = ch.head_.load(std::memory_order_acquire);
      missed = head - next_;
      next_ = head;
      return RecvStatus::Lagged;
    }
    return RecvStatus::Items;
  }

  // Moves past everything sent so far without taking it: a receiver used
  // only to wait for the next send.
  void skip_to_latest() { next_ = ch_->tail_.load(std::memory_order_acquire); }

  // How many elements were sent so far.
  std::uint64_t sent() const { return ch_->tail_.load(std::memory_order_acquire); }

  // The oldest element the channel still holds.
  std::uint64_t head() const { return ch_->head_.load(std::memory_order_acquire); }

  // The sequence number of the next element this receiver takes (elements
  // are numbered from 0 in the order they were sent).
  std::uint64_t next() const { return next_; }

  // Whether every sender is gone.
  bool closed() const { return ch_->closed_.load(std::memory_order_acquire); }

  // Completes (with no error) once try_recv may have something new to say:
  // an element, a lag report or the close. Completes with
  // operation_aborted when cancel() is called. One wait at a time.
  template <class Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { park(std::move(handler)); }, token);
  }

  // Completes a pending async_wait with operation_aborted.
  void cancel() {
    if (auto w = unpark()) Channel<T>::complete(std::move(w->first), w->second, boost::asio::error::operation_aborted);
  }

 private:
  // Takes the pending wait's handler and executor out of the channel, if
  // there is a pending wait.
  std::optional<std::pair<typename Channel<T>::Handler, boost::asio::any_io_executor>> unpark() {
    std::optional<std::pair<typename Channel<T>::Handler, boost::asio::any_io_executor>> h;
    std::lock_guard lock(ch_->wait_mu_);
    if (!waiter_->parked) return h;
    auto& ws = ch_->waiters_;
    for (std::size_t i = 0; i < ws.size(); ++i) {
      if (ws[i] == waiter_.get()) {
        ws[i] = ws.back();
        ws.pop_back();
        break;
      }
    }
    waiter_->parked = false;
    h.emplace(std::move(*waiter_->handler), std::move(waiter_->executor));
    waiter_->handler.reset();
    return h;
  }

  bool ready() const {
    return ch_->tail_.load(std::memory_order_seq_cst) != next_ || ch_->closed_.load(std::memory_order_seq_cst);
  }

  template <class Handler>
  void park(Handler&& handler) {
    auto& ch = *ch_;
    boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
    {
      std::lock_guard lock(ch.wait_mu_);
      ch.has_waiters_.store(true, std::memory_order_seq_cst);
      if (!ready()) {
        waiter_->executor = std::move(ex);
        waiter_->handler.emplace(std::forward<Handler>(handler));
        waiter_->parked = true;
        ch.waiters_.push_back(waiter_.get());
        return;
      }
    }
    Channel<T>::complete(typename Channel<T>::Handler(std::forward<Handler>(handler)), ex, {});
  }

  std::shared_ptr<Channel<T>> ch_;
  std::unique_ptr<typename Channel<T>::Waiter> waiter_;
  std::uint64_t next_ = 0;
};

}  // namespace brinewick::broadcast
