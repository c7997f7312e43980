// The DNS filter without a network: the device id in tag order, tagging a
// query (the client's own copy of the tag dropped), the health-probe query
// on the wire, the protocol map with bad resolver entries, and the
// handler's refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/textlog/textlog.h"
#include "common/dns/message.h"
#include "common/dnsfilter/dnsfilter.h"
#include "cmd/common/constant/fixed_hosts.h"
#include "common/dnsfilter/tag.h"
#include "tests/unit/dnsfilter_wire.h"

namespace {

using namespace vek;
using namespace std::chrono_literals;

std::string Hex(const dnsfilter::DeviceTag& t) { return dnsfilter::tagHex(t); }

// The 65012 options of a message as it goes on the wire.
std::vector<std::vector<uint8_t>> WireTags(const dns::Message& m) {
  // The count is taken from packed bytes because a parsed message shows one OPT record and would
  // hide a second tag. If packing fails, that is recorded as a failure and the empty list then
  // trips the caller's size check too.
  auto wire = m.Pack();
  EXPECT_TRUE(wire);
  if (!wire) return {};
  return dnsfilter_test::OptionsOnWire(*wire, dnsfilter::kDeviceTagOptionCode).values;
}

TEST(DnsFilterTag, DeviceIdInTagOrder) {
  auto t = dnsfilter::UUIDv4StringToByteArray("00112233-4455-6677-8899-aabbccddeeff");
  ASSERT_TRUE(t) << t.error().Message();
  // The first three UUID fields come out byte-reversed and the last two in written order: 00112233
  // becomes 33221100, 4455 becomes 5544, 6677 becomes 7766, then 8899 and aabbccddeeff follow
  // unchanged.
  EXPECT_EQ(Hex(*t), "33221100554477668899aabbccddeeff");
  // Either case; the separators are not examined.
  auto u = dnsfilter::UUIDv4StringToByteArray("00112233x4455y6677z8899_AABBCCDDEEFF");
  ASSERT_TRUE(u);
  EXPECT_EQ(*u, *t);

  // Length is judged before content. The ids of 35, 37 and 0 characters get the general message,
  // while a 36-character id with a bad digit gets the hex error naming that byte, as with 'g',
  // 0x67.
  struct Case {
    std::string id, err;
  } refused[] = {
      {"00112233-4455-6677-8899-aabbccddeef", "invalid UUID"},
      {"00112233-4455-6677-8899-aabbccddeeff0", "invalid UUID"},
      {"", "invalid UUID"},
      {"0011223g-4455-6677-8899-aabbccddeeff", "encoding/hex: invalid byte: U+0067 'g'"},
      {"00112233-4455-6677-8899-aabbccddeeZf", "encoding/hex: invalid byte: U+005A 'Z'"},
  };
  for (const auto& c : refused) {
    auto r = dnsfilter::UUIDv4StringToByteArray(c.id);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().Message(), c.err) << c.id;
  }
}

TEST(DnsFilterTag, TagsQueryExactlyOnce) {
  auto tag = *dnsfilter::UUIDv4StringToByteArray("00112233-4455-6677-8899-aabbccddeeff");
  std::vector<uint8_t> ours(tag.begin(), tag.end());
  const dns::EdnsOption cookie{10, {1, 2, 3, 4, 5, 6, 7, 8}};
  // Same option code and same 16-byte length as the real tag, but other contents, so the final
  // comparison shows whose copy survived and not merely that one did.
  const dns::EdnsOption forged{dnsfilter::kDeviceTagOptionCode, std::vector<uint8_t>(16, 0xee)};

  // With no OPT record, one is added whose payload size is clientSize, so 1232 stays 1232 and the
  // TCP case gives 0. An OPT the client sent keeps its own 4096. Other options keep their order
  // and our tag goes last: forged, cookie, forged becomes cookie, tag, with two copies stripped.
  struct Case {
    const char* name;
    bool withOpt;
    std::vector<dns::EdnsOption> clientOptions;
    uint16_t clientSize;
    std::vector<dns::EdnsOption> want;
    uint16_t wantSize;
    int wantStripped;
  } cases[] = {
      {"no OPT over udp", false, {}, 1232, {{dnsfilter::kDeviceTagOptionCode, ours}}, 1232, 0},
      {"no OPT over tcp", false, {}, 0, {{dnsfilter::kDeviceTagOptionCode, ours}}, 0, 0},
      {"own OPT kept, tag last", true, {cookie}, 1232, {cookie, {dnsfilter::kDeviceTagOptionCode, ours}}, 4096, 0},
      {"client's tag dropped", true, {forged}, 1232, {{dnsfilter::kDeviceTagOptionCode, ours}}, 4096, 1},
      {"two client tags around a cookie", true, {forged, cookie, forged}, 1232,
       {cookie, {dnsfilter::kDeviceTagOptionCode, ours}}, 4096, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = dns::Message::NewQuery("example.test", dns::TypeA);
    if (c.withOpt) {
      q.SetEdnsUdpSize(4096);
      q.SetEdnsOptions(c.clientOptions);
    }
    // tagQuery edits q in place. The checks below therefore pack q itself, and the result only
    // reports what was done to it.
    auto res = dnsfilter::tagQuery(q, tag, c.clientSize);
    EXPECT_EQ(res.addedOpt, !c.withOpt);
    EXPECT_EQ(res.strippedCopies, c.wantStripped);
    // What goes upstream, as the resolver parses it.
    auto wire = q.Pack();
    ASSERT_TRUE(wire);
    auto back = dns::Message::Parse(*wire);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->HasEdns());
    EXPECT_EQ(back->EdnsUdpSize(), c.wantSize);
    EXPECT_FALSE(back->EdnsDo());
    EXPECT_EQ(back->EdnsOptions(), c.want);
    // The parsed options above come from a single OPT record. This second look walks every OPT
    // record in the bytes, so a tag left in another one would raise the count above 1.
    auto tags = WireTags(q);
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tags[0], ours);
  }
}

TEST(DnsFilterTag, OptRecordOutOfPlaceCarriesNoSecondTag) {
  auto tag = *dnsfilter::UUIDv4StringToByteArray("00112233-4455-6677-8899-aabbccddeeff");
  // A query with an OPT record in its authority section holding a tag of
  // its own, and a proper OPT without options.
  std::vector<uint8_t> wire = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 1, 0, 1, 1, 'a', 4, 't', 'e', 's', 't', 0,
                               0, 1, 0, 1};
  // Root owner, type 41, payload 0x04d0 = 1232, zero TTL, then 20 bytes of data: a 4-byte option
  // header with code 0xfdf4 = 65012 and length 16, and the 16 bytes added on the next line.
  std::vector<uint8_t> forgedOpt = {0, 0, 41, 0x04, 0xd0, 0, 0, 0, 0, 0, 20, 0xfd, 0xf4, 0, 16};
  forgedOpt.insert(forgedOpt.end(), 16, 0xee);
  wire.insert(wire.end(), forgedOpt.begin(), forgedOpt.end());
  wire.insert(wire.end(), {0, 0, 41, 0x04, 0xd0, 0, 0, 0, 0, 0, 0});
  auto q = dns::Message::Parse(wire);
  ASSERT_TRUE(q) << q.error().Message();
  // Shows that the misplaced tag survives parsing and packing. Without this the test could pass
  // because the library had dropped the record, not because tagQuery did.
  ASSERT_EQ(dnsfilter_test::OptionsOnWire(*q->Pack(), dnsfilter::kDeviceTagOptionCode).values.size(), 1u);
  auto res = dnsfilter::tagQuery(*q, tag, 1232);
  EXPECT_EQ(res.strayOptRecords, 1);
  auto tags = WireTags(*q);
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0], std::vector<uint8_t>(tag.begin(), tag.end()));
  // The whole stray record has to go, not just its option, so the authority section ends up empty.
  EXPECT_EQ(q->Count(dns::Section::Authority), 0u);
}

TEST(DnsFilterTag, HealthProbeOnTheWire) {
  auto tag = *dnsfilter::UUIDv4StringToByteArray("00112233-4455-6677-8899-aabbccddeeff");
  auto wire = dnsfilter::PingDnsMessage("probe.example.test.", tag).Pack();
  ASSERT_TRUE(wire);
  // The probe has the fixed id 0x03e9 = 1001 and all flag bits clear, recursion desired included.
  // It carries one question and two additional records, which are the two OPT records below.
  std::vector<uint8_t> want = {0x03, 0xe9, 0x00, 0x00, 0, 1, 0, 0, 0, 0, 0, 2};
  // Each label is preceded by its length, so "probe" becomes 5 and its letters. The zero that
  // opens the next insert is the root label ending the name, followed by type A and class IN.
  for (std::string label : {"probe", "example", "test"}) {
    want.push_back(static_cast<uint8_t>(label.size()));
    want.insert(want.end(), label.begin(), label.end());
  }
  want.insert(want.end(), {0, 0, 1, 0, 1});
  // OPT, payload 1232, no options.
  want.insert(want.end(), {0, 0, 41, 0x04, 0xd0, 0, 0, 0, 0, 0, 0});
  // OPT, payload 0, the tag.
  want.insert(want.end(), {0, 0, 41, 0, 0, 0, 0, 0, 0, 0, 20, 0xfd, 0xf4, 0, 16});
  want.insert(want.end(), tag.begin(), tag.end());
  EXPECT_EQ(*wire, want);
}

TEST(DnsFilterProtocols, BadEntriesAreSkipped) {
  textlog::Logger log;
  dnsfilter::FilterOptions opts;
  opts.rootCAsPEM = "unused";  // no look at the system's roots
  // A usable entry needs a host and a numeric port. The TLS list holds the same hosts with the
  // port replaced by 853, and a bad entry is left out of both lists without disturbing the order
  // of the rest.
  struct Case {
    const char* name;
    std::vector<std::string> servers;
    std::vector<std::string> wantTls, wantPlain;
  } cases[] = {
      {"all good", {"10.0.0.1:53", "[fd00::1]:53"}, {"10.0.0.1:853", "[fd00::1]:853"}, {"10.0.0.1:53", "[fd00::1]:53"}},
      {"bad entry first", {"10.0.0.1", "10.0.0.2:53"}, {"10.0.0.2:853"}, {"10.0.0.2:53"}},
      {"empty host and bad port", {":53", "10.0.0.3:dns", "10.0.0.4:53"}, {"10.0.0.4:853"}, {"10.0.0.4:53"}},
      {"all bad", {"nonsense", ""}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = dnsfilter::getDNSProtocolInfo(log, c.servers, opts);
    // With no usable entry the map has no keys at all, rather than three records with empty lists,
    // so the at() calls below would throw.
    if (c.wantPlain.empty()) {
      EXPECT_TRUE(m.empty());
      continue;
    }
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m.at("tcp-tls").nameServers, c.wantTls);
    EXPECT_EQ(m.at("udp").nameServers, c.wantPlain);
    EXPECT_EQ(m.at("tcp").nameServers, c.wantPlain);
    for (const auto& [proto, info] : m) {
      // Each record's client must use the transport its map key names, since the lookup is by that
      // key.
      EXPECT_EQ(info.dnsClient.Net, proto);
      EXPECT_EQ(info.dnsClient.UDPSize, 1232);
      EXPECT_EQ(info.dnsClient.ReadTimeout, std::chrono::seconds(5));
    }
    // Asserted rather than expected because the next line dereferences the TLS settings.
    ASSERT_TRUE(m.at("tcp-tls").dnsClient.TLSConfig);
    EXPECT_EQ(m.at("tcp-tls").dnsClient.TLSConfig->ServerName, constant::kFilterTLSServerName);
  }
}

TEST(DnsFilterHandler, ConstructionRefusals) {
  textlog::Logger log;
  const std::string good = "00112233-4455-6677-8899-aabbccddeeff";
  // An empty id and one of 37 characters are quoted back in the message. The id "0011" instead
  // gets the plain text that UUIDv4StringToByteArray gives for a wrong length. An empty server
  // list is refused here, unlike a list holding only bad entries, which the next test constructs
  // successfully.
  struct Case {
    std::string id;
    bool enabled;
    std::vector<std::string> servers;
    std::string err;
  } cases[] = {
      {"", true, {"10.0.0.1:53"}, "invalid deviceUUID: "},
      {good + "0", true, {"10.0.0.1:53"}, "invalid deviceUUID: " + good + "0"},
      {good, true, {}, "invalid dnsFilterNameServers, number of dns filter name servers: 0"},
      {"0011", true, {"10.0.0.1:53"}, "invalid UUID"},
  };
  for (const auto& c : cases) {
    auto h = dnsfilter::NewDNSFilterHandler(log, c.id, c.enabled, c.servers, {"127.0.0.1:53"});
    ASSERT_FALSE(h) << c.id;
    EXPECT_EQ(h.error().Message(), c.err);
  }
}

TEST(DnsFilterHandler, RefusesWithoutResolversAndStopsAtOnce) {
  textlog::Logger log;
  dnsfilter::FilterOptions opts;
  opts.rootCAsPEM = "unused";
  // Every entry bad: no protocol record, so every query is refused.
  auto h = dnsfilter::NewDNSFilterHandler(log, "00112233-4455-6677-8899-aabbccddeeff", true, {"bad"}, {}, opts);
  ASSERT_TRUE(h);
  dns::Client c;
  auto q = dns::Message::NewQuery("a.test", dns::TypeA);
  auto r = (*h)->Handle(q, c);
  EXPECT_FALSE(r.Reply);
  ASSERT_TRUE(r.Err);
  // The count is of usable entries: one was passed in, but it was skipped as malformed, so the
  // message says 0.
  EXPECT_EQ(r.Err.Message(), "dns filter is not enabled, number of dns filter name servers: 0");
  EXPECT_FALSE(q.HasEdns());  // untouched

  // With resolvers but not yet connected and no host servers: nothing to say.
  auto h2 = dnsfilter::NewDNSFilterHandler(log, "00112233-4455-6677-8899-aabbccddeeff", true, {"10.0.0.1:53"}, {},
                                           opts);
  ASSERT_TRUE(h2);
  // Neither a reply nor an error is a third outcome, distinct from the refusal above, and callers
  // have to check both fields. q is reused here, which works because the first handler left it
  // without an OPT record.
  auto r2 = (*h2)->Handle(q, c);
  EXPECT_FALSE(r2.Reply);
  EXPECT_FALSE(r2.Err);
  EXPECT_FALSE(q.HasEdns());
  EXPECT_TRUE((*h2)->IsEnabled());
  // Both updates give a true result for an empty list, whereas the non-empty lists passed after
  // Stop give a false one.
  EXPECT_TRUE((*h2)->UpdateLocalNameServers({}));
  EXPECT_TRUE((*h2)->UpdateNameServers({}));

  // Stop ends the health loop before its first probe; updates afterwards
  // neither fail nor wait.
  (*h2)->Stop();
  EXPECT_FALSE((*h2)->UpdateLocalNameServers({"127.0.0.1:53"}));
  EXPECT_FALSE((*h2)->UpdateNameServers({"10.0.0.2:53"}));
  h2->reset();  // joins the ended loop
}

}  // namespace
