/*
 * Checks the host, URL and guard functions against addresses and names that must or must not count
 * as local. Names that are neither literals nor localhost names go to the system resolver, so
 * those cases depend on the machine's name service, which should find nothing under .invalid.
 */
#include "base/http/local_network.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

namespace tarsk::base::http {
namespace {

TEST(LocalNetwork, HostsOfThisMachineAndOfPrivateNetworks) {
  for (const char* host :
       {"localhost", "LocalHost", "localhost.", "api.localhost", "127.0.0.1", "127.1.2.3", "[::1]",
        "::1", "10.0.0.8", "169.254.169.254", "[::ffff:192.168.1.1]", "[64:ff9b::a9fe:a9fe]"}) {
    EXPECT_TRUE(is_local_network_host(host)) << host;
  }
  for (const char* host : {"8.8.8.8", "[2001:db8::1]", "", "no-such-host.invalid",
                           "localhost.invalid", "notlocalhost.invalid"}) {
    EXPECT_FALSE(is_local_network_host(host)) << host;
  }
  // A name that resolves to this machine: its own name, where the hosts
  // file maps it to a loopback address (as on the machines we test on).
  char name[256] = {};
  // The size less one leaves the last byte zero, so a name that fills the buffer still ends in a
  // null.
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  const auto addresses = resolve_host_addresses(name);
  if (std::any_of(addresses.begin(), addresses.end(),
                  [](const IpAddress& a) { return a.text().starts_with("127."); })) {
    EXPECT_TRUE(is_local_network_host(name)) << name;
  }
}

TEST(LocalNetwork, UrlsAreReadAsTheTransportReadsThem) {
  for (const char* url : {"http://127.0.0.1:8080/x", "https://[::1]/", "127.0.0.1:9/no-scheme",
                          "http://user:pw@10.1.1.1/", "HTTP://LOCALHOST/", "http://0x7f000001/",
                          "http://2130706433/", "http://127.1/"}) {
    EXPECT_TRUE(url_reaches_local_network(url)) << url;
  }
  for (const char* url : {"http://8.8.8.8/", "not a url", "http://example.invalid/"}) {
    EXPECT_FALSE(url_reaches_local_network(url)) << url;
  }
}

TEST(LocalNetwork, TheGuardRefusesTheirAddressesOnly) {
  const ConnectGuard guard = local_network_guard("not there");
  // Each literal here has to be one parse_ip_address accepts, because its result is dereferenced
  // directly.
  EXPECT_EQ(guard(*parse_ip_address("127.0.0.1")), "not there");
  EXPECT_EQ(guard(*parse_ip_address("fe80::1")), "not there");
  EXPECT_EQ(guard(*parse_ip_address("93.184.216.34")), std::nullopt);
}

}  // namespace
}  // namespace tarsk::base::http
