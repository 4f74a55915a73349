// The connection groups that wake subscriber connections when events arrive.
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "broadcast/channel.h"
#include "broadcast/published_event.h"
#include "ws_server/fanout.h"

namespace {

using brinewick::EventPtr;
using brinewick::PublishedEvent;
using brinewick::ws::Fanout;
using Sender = brinewick::broadcast::Sender<PublishedEvent>;

EventPtr event() {
  brinewick::Event e;
  e.did = "did:plc:fanout";
  e.time_us = 1;
  e.kind = brinewick::EventKind::Identity;
  return std::make_shared<const PublishedEvent>(std::move(e));
}

// A connection that takes whatever its receiver holds whenever it is kicked.
class Member final : public Fanout::Member {
 public:
  explicit Member(const Sender& tx) : rx_(tx.subscribe()) {}
  void kick() override {
    std::uint64_t missed = 0;
    rx_.try_recv(received, 64, missed);
  }
  std::vector<EventPtr> received;

 private:
  brinewick::broadcast::Receiver<PublishedEvent> rx_;
};

// A connection's receiver exists before it joins its group, and an event is
// sent in between: the group's wake for it has come and gone. Joining must
// still deliver it, without waiting for a later event.
TEST(Fanout, EventSentBeforeJoiningIsDeliveredWithoutALaterOne) {
  boost::asio::io_context io;
  auto tx = Sender::create(1024);
  auto fanout = Fanout::start(io.get_executor(), tx, 1);
  io.poll();  // the group waits on the channel

  auto member = std::make_shared<Member>(tx);
  tx.send(event());
  io.poll();  // the group wakes and walks its (empty) list
  fanout->add(member);
  io.poll();
  EXPECT_EQ(member->received.size(), 1u);

  tx.send(event());
  io.poll();
  EXPECT_EQ(member->received.size(), 2u) << "later events arrive through the group";
  fanout->remove(member.get());
}

}  // namespace
