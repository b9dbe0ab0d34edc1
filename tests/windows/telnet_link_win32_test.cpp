// The telnet link over Winsock, against a peer on a loopback port.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <thread>

#include "links/telnet_link.h"
#include "links/telnet_protocol.h"

namespace tarvex {
namespace {

using asio::ip::tcp;

TEST(TelnetLinkOnWinsock, NegotiatesLogsInAndDeliversTheRecordsUnchanged) {
  asio::io_context peerLoop;
  tcp::acceptor acceptor(peerLoop, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const int port = acceptor.local_endpoint().port();
  const std::string records("0001 10:06 T1001 5551234\r\n\x80\xFE" "0002\r\n", 34);
  // Everything but the telnet commands reaches the channel, the prompt too.
  const std::string expected = "login: " + records;
  std::string fromLink;
  std::thread peer([&] {
    tcp::socket socket(peerLoop);
    acceptor.accept(socket);
    using namespace telnet;
    const std::string offer{static_cast<char>(kIac), static_cast<char>(kDo), static_cast<char>(kTerminalType),
                            static_cast<char>(kIac), static_cast<char>(kWill), static_cast<char>(kEcho)};
    asio::write(socket, asio::buffer(offer + "login: "));
    // The answers to the offer, then the user and the password lines.
    asio::error_code ec;
    std::array<char, 256> buffer{};
    while (fromLink.find("secret\r") == std::string::npos && !ec) {
      const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
      fromLink.append(buffer.data(), n);
    }
    asio::write(socket, asio::buffer(records), ec);
    socket.read_some(asio::buffer(buffer), ec);  // until the link closes
  });

  asio::io_context loop;
  TelnetLink link(loop);
  link.SetHost("127.0.0.1");
  link.SetPort(port);
  std::string received;
  std::string error = "not called";
  // Done once the login has finished and every record is in.
  auto check = [&] {
    if (error != "not called" && received.size() >= expected.size()) loop.stop();
  };
  link.OnData([&](std::string_view data) {
    received.append(data);
    check();
  });
  TelnetLogin login;
  login.user = [] { return std::string("pbxuser"); };
  login.password = [] { return std::string("secret"); };
  login.wait = std::chrono::milliseconds(200);
  link.ConnectAndLogIn(login, [&](const std::string& e) {
    error = e;
    check();
  });
  auto guard = asio::make_work_guard(loop);
  asio::steady_timer deadline(loop, std::chrono::seconds(20));
  deadline.async_wait([&](const asio::error_code&) { loop.stop(); });
  loop.run();
  link.Close();
  peer.join();

  EXPECT_EQ(error, "");
  EXPECT_EQ(received, expected);
  using namespace telnet;
  const std::string answers{static_cast<char>(kIac), static_cast<char>(kWill), static_cast<char>(kTerminalType),
                            static_cast<char>(kIac), static_cast<char>(kDo), static_cast<char>(kEcho)};
  EXPECT_EQ(fromLink.substr(0, answers.size()), answers);
  EXPECT_NE(fromLink.find("pbxuser\r"), std::string::npos);
  EXPECT_NE(fromLink.find("secret\r"), std::string::npos);
}

}  // namespace
}  // namespace tarvex
